/*
 * Captures the X11 screen or one window as a QImage, and lists the displays and windows that can
 * be captured. Every capture ends in grabHidingOwnWindows, which hides our windows when asked,
 * lets what lies beneath be drawn, reads the pixels on a background task and shows our windows
 * again. A window capture first looks the window up afresh and has it raised if another
 * application covers it. Display ids, scales and geometry come from screenEntries, which pairs
 * RandR monitors with Qt screens. Background work holds its own shared pointers to the connection
 * and the repaint watcher, so both outlive a running grab.
 */
#include "platform/x11/X11ScreenCaptureService.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

// Built on first use. Background tasks call this too, and C++ runs the initialisation of a local
// static once even when threads race for it.
const Logger& captureLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("ScreenCapture"));
    return logger;
}

double millisecondsBetween(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The rectangle of a display, as root pixels, that a display-space rectangle on it covers.
QRect pixelsOnDisplay(const QRectF& rect, const ShareableDisplay& d) {
    // Rounds outwards, so a pixel touched only in part is included: at scale 1.5, an offset of 11
    // and a width of 10 run from 16.5 to 31.5, which becomes 16 to 32. The 1e-6 absorbs
    // floating-point error: a product of 29.9999999 that stands for 30 must not floor to 29.
    const double x0 = std::floor(d.nativeGeometry.x() + (rect.x() - d.frame.x()) * d.scale + 1e-6);
    const double y0 = std::floor(d.nativeGeometry.y() + (rect.y() - d.frame.y()) * d.scale + 1e-6);
    const double x1 =
        std::ceil(d.nativeGeometry.x() + (rect.right() - d.frame.x()) * d.scale - 1e-6);
    const double y1 =
        std::ceil(d.nativeGeometry.y() + (rect.bottom() - d.frame.y()) * d.scale - 1e-6);
    // Converting NaN, infinity or a value beyond int is undefined behaviour, so these give an
    // empty rectangle, which grabHidingOwnWindows refuses with an error. The 1e9 bound also keeps
    // the width and height at 2e9 or less, within a 32-bit int.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) ||
        std::fabs(x0) > 1e9 || std::fabs(y0) > 1e9 || std::fabs(x1) > 1e9 || std::fabs(y1) > 1e9)
        return {};
    return QRect(QPoint(int(x0), int(y0)), QSize(int(x1 - x0), int(y1 - y0)));
}

// Whether a window of another application lies over part of `window` (the list front-most
// first). Ours do not count: the grab hides them.
bool isCoveredByOthers(const std::vector<X11CaptureConnection::Window>& windows,
                       const X11CaptureConnection::Window& window, qint64 ownPid) {
    // Reaching the window itself ends the search, since whatever follows lies beneath it. A window
    // with an unknown pid compares unequal to ours and so counts as another application's. Frames
    // are compared as plain rectangles.
    for (const auto& other : windows) {
        if (other.id == window.id) return false;
        if (other.viewable && other.pid != ownPid && other.frame.intersects(window.frame))
            return true;
    }
    return false;
}

// A stream over one display that yields one frame: one grab through the service.
class X11FrameSource final : public FrameSource {
public:
    // Takes the service weakly: an idle source does not keep it alive, and startCapture reports an
    // error if it has gone by then.
    X11FrameSource(std::weak_ptr<X11ScreenCaptureService> service, ContentFilter filter,
                   StreamConfiguration configuration)
        : m_state(std::make_shared<State>()) {
        m_state->service = std::move(service);
        m_state->filter = std::move(filter);
        m_state->configuration = configuration;
    }

    void addOutput(std::weak_ptr<FrameOutput> output, std::shared_ptr<FrameQueue> queue) override {
        std::lock_guard lock(m_state->mutex);
        m_state->output = std::move(output);
        m_state->queue = std::move(queue);
    }

    // Affects only what is posted from now on; a block already in the queue carries its own copy
    // of the weak pointer.
    void removeOutput() override {
        std::lock_guard lock(m_state->mutex);
        m_state->output.reset();
    }

    void startCapture(FrameCompletion completion) override {
        // Copied out so that the completion runs without the mutex. It may call back into this
        // source, and std::mutex cannot be locked twice by one thread.
        std::shared_ptr<FrameQueue> queue;
        {
            std::lock_guard lock(m_state->mutex);
            queue = m_state->queue;
        }
        // Success here means only that the start was accepted; the grab has not begun. A later
        // failure reaches the output through didStopWithError.
        if (queue)
            queue->post([completion] { completion(nullptr); });
        else
            completion(nullptr);
        // The task holds the state, not the source, so the source may be destroyed while the grab
        // is still running.
        spawn([state = m_state](CancelToken) -> QCoro::Task<void> {
            auto service = state->service.lock();
            if (!service) {
                state->stop(std::make_exception_ptr(
                    ScreenCaptureServiceError(ScreenCaptureServiceError::kSystemStoppedStream,
                                              QStringLiteral("The capture service went away"))));
                co_return;
            }
            try {
                QCoro::Task<QImage> capture =
                    service->captureImage(state->filter, state->configuration);
                QImage image = co_await std::move(capture);
                // A window that has gone away gives a null image without an exception, so it
                // arrives here as a complete frame holding a null image.
                state->deliver(std::move(image));
            } catch (...) {
                state->stop(std::current_exception());
            }
        });
    }

    void stopCapture(FrameCompletion completion) override {
        {
            std::lock_guard lock(m_state->mutex);
            // Does not interrupt a grab in progress: the flag makes deliver and stop drop its
            // result. Nothing clears it, so a stopped source yields no frame if started again.
            m_state->stopped = true;
        }
        completion(nullptr);
    }

private:
    // Shared by the source and its running task. The mutex guards the output, the queue and the
    // stopped flag; the service, filter and configuration are set in the constructor and then only
    // read, so the task uses them without locking.
    struct State {
        std::mutex mutex;
        std::weak_ptr<X11ScreenCaptureService> service;
        ContentFilter filter;
        StreamConfiguration configuration;
        std::weak_ptr<FrameOutput> output;
        std::shared_ptr<FrameQueue> queue;
        bool stopped = false;

        void deliver(QImage image) {
            std::lock_guard lock(mutex);
            if (stopped || !queue) return;
            StreamFrame frame;
            frame.status = qint64(StreamFrameStatus::complete);
            frame.image = std::move(image);
            // The weak pointer is locked only when the block runs, so a frame waiting in the queue
            // does not keep its output alive, and an output destroyed meanwhile gets nothing.
            queue->post([out = output, frame] {
                if (auto o = out.lock()) o->didOutputFrame(frame, StreamOutputType::screen);
            });
        }
        // The stop is reported from the queue, never from the caller's stack.
        void stop(std::exception_ptr error) {
            std::lock_guard lock(mutex);
            if (stopped || !queue) return;
            queue->post([out = output, error] {
                if (auto o = out.lock()) o->didStopWithError(error);
            });
        }
    };
    std::shared_ptr<State> m_state;
};

}  // namespace

X11ScreenCaptureService::X11ScreenCaptureService(Options options)
    : m_options(options),
      m_connection(std::make_shared<X11CaptureConnection>()),
      m_repaint(std::make_shared<X11RepaintWatcher>()) {
    // Checked once here because the capture coroutines use both without testing them: the registry
    // to hide our windows, the scheduler for the fixed wait.
    if (!m_options.scheduler || !m_options.registry)
        throw std::invalid_argument("X11ScreenCaptureService needs a scheduler and a registry");
}

// The service must be owned by a shared_ptr: its coroutines call shared_from_this, which throws
// std::bad_weak_ptr otherwise.
std::shared_ptr<X11ScreenCaptureService> X11ScreenCaptureService::make(Options options) {
    return std::shared_ptr<X11ScreenCaptureService>(new X11ScreenCaptureService(options));
}

std::vector<X11ScreenCaptureService::ScreenEntry> X11ScreenCaptureService::screenEntries() const {
    QList<QScreen*> qscreens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    // Puts the primary screen first. mainDisplayID and mainScreen rely on this order, taking the
    // front entry as the main display.
    if (primary && qscreens.removeOne(primary)) qscreens.prepend(primary);

    std::vector<X11CaptureConnection::Monitor> monitors;
    try {
        // Monitors are asked for only when Qt itself runs on X11. In other cases, and when the
        // query fails, the list stays empty and the Qt screens are used instead.
        if (!X11CaptureConnection::isWaylandSession() &&
            QGuiApplication::platformName() == QLatin1String("xcb"))
            monitors = m_connection->monitors();
    } catch (const ScreenCaptureServiceError&) {
        monitors.clear();
    }

    // Native geometry Qt gives a screen: its top-left corner unscaled, its size times its scale.
    auto nativeOf = [](QScreen* s) {
        // For example, 1280x720 at scale 1.5 gives 1920x1080. A ratio of zero or less counts as 1.
        const double scale = s->devicePixelRatio() > 0 ? s->devicePixelRatio() : 1.0;
        return QRect(s->geometry().topLeft(),
                     QSize(int(std::lround(s->geometry().width() * scale)),
                           int(std::lround(s->geometry().height() * scale))));
    };

    std::vector<ScreenEntry> out;
    if (monitors.empty()) {
        // No RandR (or not on X11): the Qt screens as they are.
        for (int i = 0; i < qscreens.size(); ++i) {
            DisplayMapping m;
            // Ids are positions counted from 1, so the primary screen gets 1 and an id may pass to
            // another screen when the list changes.
            m.displayID = quint32(i + 1);
            m.points = QRectF(qscreens[i]->geometry());
            m.scale = qscreens[i]->devicePixelRatio() > 0 ? qscreens[i]->devicePixelRatio() : 1.0;
            m.native = nativeOf(qscreens[i]);
            out.push_back({qscreens[i], m});
        }
        return out;
    }

    // The RandR monitors are the displays; each takes the scale of the Qt screen that shows it.
    std::stable_sort(monitors.begin(), monitors.end(),
                     [](const auto& a, const auto& b) { return a.primary && !b.primary; });
    std::set<quint32> usedIDs;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& mon = monitors[i];
        // Tries the surest match first: the same name, then the same native geometry, then, with a
        // single monitor and a single screen, the only pairing possible. It stays null when none
        // fits.
        QScreen* match = nullptr;
        for (QScreen* s : qscreens)
            if (!mon.name.isEmpty() && s->name() == mon.name) match = s;
        if (!match)
            for (QScreen* s : qscreens)
                if (nativeOf(s) == mon.geometry) match = s;
        if (!match && monitors.size() == 1 && qscreens.size() == 1) match = qscreens.front();
        DisplayMapping m;
        m.native = mon.geometry;
        m.scale = match && match->devicePixelRatio() > 0 ? match->devicePixelRatio() : 1.0;
        // Without a matching Qt screen the scale is 1, so points and pixels are the same there.
        m.points =
            match ? QRectF(match->geometry())
                  : QRectF(QPointF(mon.geometry.topLeft()), QSizeF(mon.geometry.size()) / m.scale);
        // The atom does not depend on the order of the list, unlike the index used when it is
        // zero.
        m.displayID = mon.atom ? mon.atom : quint32(i + 1);
        // Two displays must not share an id, as displayBounds returns the first that fits. X atoms
        // leave their top three bits clear, so ids from 0x40000000 up cannot meet one, and adding
        // the index keeps them apart: a repeat at index 2 becomes 0x40000002.
        if (!usedIDs.insert(m.displayID).second) m.displayID = quint32(0x40000000u + i);
        out.push_back({match, m});
    }
    return out;
}

std::vector<DisplayMapping> X11ScreenCaptureService::displayMappings() const {
    std::vector<DisplayMapping> out;
    for (const auto& e : screenEntries()) out.push_back(e.mapping);
    return out;
}

CaptureScreen X11ScreenCaptureService::captureScreen(QScreen* screen) const {
    CaptureScreen out;
    for (const auto& e : screenEntries()) {
        // The test for null matters: an entry whose monitor matched no Qt screen has a null screen
        // too, and would otherwise equal a null argument.
        if (!screen || e.screen != screen) continue;
        out.name = screen->name();
        out.displayID = e.mapping.displayID;
        out.frame = e.mapping.points;
        out.backingScaleFactor = e.mapping.scale;
        return out;
    }
    // A Qt screen paired with no monitor still gets its name, frame and scale, but displayID keeps
    // its default.
    if (screen) {
        out.name = screen->name();
        out.frame = QRectF(screen->geometry());
        out.backingScaleFactor = screen->devicePixelRatio();
    }
    return out;
}

std::vector<CaptureScreen> X11ScreenCaptureService::screens() const {
    std::vector<CaptureScreen> out;
    for (const auto& e : screenEntries()) {
        CaptureScreen c;
        c.name = e.screen ? e.screen->name() : QString::number(e.mapping.displayID);
        c.displayID = e.mapping.displayID;
        c.frame = e.mapping.points;
        c.backingScaleFactor = e.mapping.scale;
        out.push_back(c);
    }
    return out;
}

// Prefers the screen of our focused window, found by name because CaptureScreen carries no
// QScreen. With no focus or no match it is the first display; with no displays, nothing.
std::optional<CaptureScreen> X11ScreenCaptureService::mainScreen() const {
    QScreen* focus = nullptr;
    if (QWindow* w = QGuiApplication::focusWindow()) focus = w->screen();
    const auto all = screens();
    if (all.empty()) return std::nullopt;
    if (focus)
        for (const auto& c : all)
            if (c.name == focus->name()) return c;
    return all.front();
}

QRectF X11ScreenCaptureService::displayBounds(quint32 displayID) const {
    for (const auto& e : screenEntries())
        if (e.mapping.displayID == displayID) return e.mapping.points;
    return {};
}

// Returns 0 when there is no display.
quint32 X11ScreenCaptureService::mainDisplayID() const {
    const auto entries = screenEntries();
    return entries.empty() ? 0 : entries.front().mapping.displayID;
}

bool X11ScreenCaptureService::isSessionUsable() {
    return !X11CaptureConnection::isWaylandSession() && m_connection->isUsable();
}

void X11ScreenCaptureService::reconnect() {
    try {
        m_connection->reconnect();
    } catch (const ScreenCaptureServiceError&) {
        // The next capture or probe reports it.
    }
}

QRect X11ScreenCaptureService::rootPixelRect(const QRectF& displayRect) const {
    return x11geometry::toRootPixels(displayRect, displayMappings());
}

QCoro::Task<ShareableContent> X11ScreenCaptureService::shareableContent() {
    auto self = shared_from_this();
    ShareableContent content;
    // Read before the coroutine suspends, while still on the caller's thread, as this goes through
    // Qt's screen list. The same mappings then place the windows, so displays and windows agree
    // even if a monitor changes meanwhile.
    const auto mappings = displayMappings();
    for (const auto& m : mappings)
        content.displays.push_back(ShareableDisplay{m.displayID, m.points, m.scale, m.native});
    auto conn = m_connection;
    auto listWindows = [conn] { return conn->topLevelWindows(); };
    QCoro::Task<std::vector<X11CaptureConnection::Window>> lookup =
        runInBackground(std::move(listWindows));
    const auto windows = co_await lookup;
    const qint64 ownPid = ::getpid();
    std::set<qint64> seen;
    // Our application is listed even when it has no window, so a filter can name it as excluded,
    // which is what makes captureImage hide our windows. Entering its pid in the set keeps our own
    // windows from adding it again.
    content.applications.push_back(ShareableApplication{
        ownPid, QString::fromLatin1(kOwnBundleIdentifier), QStringLiteral("Tavrine")});
    seen.insert(ownPid);
    for (const auto& w : windows) {
        ShareableWindow sw;
        sw.windowID = w.id;
        sw.frame = x11geometry::toPoints(w.frame, mappings);
        sw.title = w.title;
        sw.owningProcessID = w.pid;
        sw.owningApplicationClass = w.wmClass;
        sw.isOnScreen = w.viewable;
        // Unmapped windows are listed too, with isOnScreen false.
        content.windows.push_back(sw);
        // The first window of each process names the application. A window without a pid is listed
        // but adds no application.
        if (w.pid && seen.insert(*w.pid).second)
            content.applications.push_back(
                ShareableApplication{*w.pid, w.wmClass.toLower(), w.wmClass});
    }
    co_return content;
}

QCoro::Task<void> X11ScreenCaptureService::prepareForCaptures() {
    auto self = shared_from_this();
    if (X11CaptureConnection::isWaylandSession()) co_return;
    std::vector<QSize> sizes;
    // Native sizes, because grabs are measured in root pixels and not in Qt's scaled points.
    for (const DisplayMapping& m : displayMappings()) sizes.push_back(m.native.size());
    auto conn = m_connection;
    auto repaint = m_repaint;
    auto prepare = [conn, repaint, sizes] {
        repaint->prepare();
        conn->prepareForGrabs(sizes);
    };
    QCoro::Task<void> preparing = runInBackground(std::move(prepare));
    try {
        co_await preparing;
    } catch (...) {
        // A failure shows again, and is reported, at the first capture.
    }
}

void X11ScreenCaptureService::prepareNextCapture() {
    if (X11CaptureConnection::isWaylandSession()) return;
    std::vector<QSize> sizes;
    for (const DisplayMapping& m : displayMappings()) sizes.push_back(m.native.size());
    auto conn = m_connection;
    // Nobody waits for this work; the lambda's copy of the pointer keeps the connection alive
    // until it is done.
    runDetached([conn, sizes] {
        for (const QSize& size : sizes) conn->prepareSpareBuffer(size);
    });
}

// Makes a round trip on Qt's own connection. The server handles one connection's requests in
// order, so once this reply is back, everything Qt sent before it, such as the unmapping of our
// windows, has been processed. Only its arrival matters, so the reply is freed unread.
void X11ScreenCaptureService::syncQtConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // On a platform other than X11 there is no connection to wait for.
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

QCoro::Task<QImage> X11ScreenCaptureService::grabHidingOwnWindows(QRect rootPixels, bool hideOwn,
                                                                  QSize outputSize) {
    auto self = shared_from_this();
    // Checked before anything is hidden, so this error leaves no window to bring back.
    if (rootPixels.isEmpty())
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("The capture rectangle lies on no display"));
    OwnWindowRegistry::HiddenWindows hidden;
    std::shared_ptr<X11RepaintWatcher::Watch> watch;
    // Taken before the windows are hidden: the time they have to leave, and the wait that is
    // logged, both count from here.
    const auto hiddenAt = std::chrono::steady_clock::now();
    if (hideOwn) hidden = m_options.registry->visibleWindows();
    if (!hidden.empty()) {
        // Watched from before they go, so that no step of their going is missed.
        watch = m_repaint->watch(hidden.nativeWindows);
        m_options.registry->hide(hidden);
        // Without this the hide requests could still sit in Qt's buffer while the wait below runs,
        // and the grab would show our windows.
        syncQtConnection();
        if (!watch) {
            // With no watch to tell when the screen is repainted, a fixed time has to do.
            QCoro::Task<bool> settle =
                m_options.scheduler->sleep(m_options.hideSettle, CancelToken());
            co_await std::move(settle);
        }
    }
    auto conn = m_connection;
    // The windows never get less time than the fixed wait: limits of 50 ms and 200 ms would give
    // 200 ms. The repaint limit comes on top, once they have left.
    const auto goneBy = hiddenAt + std::max(m_options.unmapLimit, m_options.hideSettle);
    const std::chrono::microseconds repaintLimit = m_options.hideSettle;
    const auto quiet = m_options.repaintQuiet;
    // Watch::wait blocks, so it runs in the background together with the grab, which then follows
    // at once, with no hop between threads in which the screen could change.
    auto grabPixels = [conn, rootPixels, watch, goneBy, repaintLimit, quiet, hiddenAt] {
        using Outcome = X11RepaintWatcher::Watch::Outcome;
        // The grab is made whatever the outcome, which only decides the log line. There is no
        // outcome, and no line, when nothing was hidden or the fixed wait was used.
        const std::optional<Outcome> outcome =
            watch ? std::optional(watch->wait(goneBy, repaintLimit, quiet)) : std::nullopt;
        const auto grabAt = std::chrono::steady_clock::now();
        QImage pixels = conn->grab(rootPixels);
        if (outcome) {
            const QString why = *outcome == Outcome::repainted      ? QStringLiteral("repainted")
                                : *outcome == Outcome::repaintLimit ? QStringLiteral("time limit")
                                                                    : QStringLiteral("still shown");
            // Our window is in the picture: worth a line in every log.
            captureLogger().log(
                *outcome == Outcome::stillShown ? LogLevel::Error : LogLevel::Debug,
                QStringLiteral(
                    "Grab after hiding our windows: waited {} ms ({}), grabbed in {} ms"),
                {millisecondsBetween(hiddenAt, grabAt), pub(why),
                 millisecondsBetween(grabAt, std::chrono::steady_clock::now())});
        }
        return pixels;
    };
    QCoro::Task<QImage> grabbing = runInBackground(std::move(grabPixels));
    QImage image;
    std::exception_ptr error;
    try {
        image = co_await grabbing;
    } catch (...) {
        // The exception is held back so that our windows are shown again after a failed grab as
        // well as a good one; only then is it thrown on.
        error = std::current_exception();
    }
    if (!hidden.empty()) m_options.registry->showAgain(hidden);
    if (error) std::rethrow_exception(error);
    // An invalid or empty output size means the pixels are returned at native size. Otherwise the
    // image is stretched to exactly that size, even if its proportions differ.
    if (outputSize.isValid() && !outputSize.isEmpty() && image.size() != outputSize)
        image = image.scaled(outputSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    co_return image;
}

QCoro::Task<void> X11ScreenCaptureService::raiseCoveredWindow(quint32 window) {
    auto self = shared_from_this();
    auto conn = m_connection;
    auto repaint = m_repaint;
    const auto raiseLimit = std::max(m_options.unmapLimit, m_options.hideSettle);
    const std::chrono::microseconds repaintLimit = m_options.hideSettle;
    const auto quiet = m_options.repaintQuiet;
    // True when the wait was watched, false when the server cannot tell.
    auto raise = [conn, repaint, window, raiseLimit, repaintLimit, quiet] {
        // The watch has to exist before the window is raised, or the server's report of the
        // restacking could be missed.
        std::unique_ptr<X11RepaintWatcher::RaiseWatch> watch = repaint->watchRaise(window);
        // Nothing covers the window any more, so it is neither raised nor waited for. True keeps
        // the caller from sleeping.
        if (watch && watch->covered().isEmpty()) return true;
        const auto raisedAt = std::chrono::steady_clock::now();
        conn->raise(window);
        // The window has been raised all the same; false makes the caller wait the fixed time.
        if (!watch) return false;
        using Outcome = X11RepaintWatcher::RaiseWatch::Outcome;
        // This also ends the watch. That matters because only one runs at a time and
        // grabHidingOwnWindows starts its own for the same capture.
        const Outcome outcome = watch->wait(raisedAt + raiseLimit, repaintLimit, quiet);
        const QString why = outcome == Outcome::repainted      ? QStringLiteral("repainted")
                            : outcome == Outcome::repaintLimit ? QStringLiteral("time limit")
                                                               : QStringLiteral("not raised");
        // Another window in the picture: worth a line in every log.
        captureLogger().log(
            outcome == Outcome::notRaised ? LogLevel::Error : LogLevel::Debug,
            QStringLiteral("Raised the covered window before its grab: waited {} "
                           "ms ({})"),
            {millisecondsBetween(raisedAt, std::chrono::steady_clock::now()), pub(why)});
        return true;
    };
    QCoro::Task<bool> raising = runInBackground(std::move(raise));
    const bool watched = co_await raising;
    if (!watched) {
        QCoro::Task<bool> settle = m_options.scheduler->sleep(m_options.hideSettle, CancelToken());
        co_await std::move(settle);
    }
}

QCoro::Task<QImage> X11ScreenCaptureService::captureImage(ContentFilter filter,
                                                          StreamConfiguration configuration) {
    const qint64 ownPid = ::getpid();
    QRect pixels;
    bool hideOwn = false;
    if (filter.kind == ContentFilter::Kind::display) {
        if (!filter.display)
            throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                            QStringLiteral("A display filter without a display"));
        const ShareableDisplay& d = *filter.display;
        QRectF rect = d.frame;
        // The source rectangle counts from the display's corner: on a display whose frame starts
        // at (1920, 0), one at (100, 50) becomes (2020, 50).
        if (configuration.sourceRect)
            rect = configuration.sourceRect->translated(d.frame.topLeft());
        pixels = pixelsOnDisplay(rect, d);
        // Our windows stay in the picture unless the filter excludes our process.
        for (const auto& app : filter.excludedApplications)
            if (app.processID == ownPid) hideOwn = true;
    } else {
        if (!filter.window)
            throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                            QStringLiteral("A window filter without a window"));
        // The window as it is now: gone or unmapped gives no image; moved, its new place.
        auto conn = m_connection;
        auto listWindows = [conn] { return conn->topLevelWindows(); };
        QCoro::Task<std::vector<X11CaptureConnection::Window>> lookup =
            runInBackground(std::move(listWindows));
        const auto windows = co_await lookup;
        // Points into the list above, which must stay unchanged for as long as this is used; it
        // lives in the coroutine's frame across the suspensions.
        const X11CaptureConnection::Window* current = nullptr;
        for (const auto& w : windows)
            if (w.id == filter.window->windowID) current = &w;
        if (!current || !current->viewable) co_return QImage();
        // A window that another application's windows cover is raised first, and grabbed once
        // it shows all of itself: the grab takes the screen, where the window lying over it
        // would be.
        if (filter.window->owningProcessID != ownPid &&
            isCoveredByOthers(windows, *current, ownPid))
            co_await raiseCoveredWindow(current->id);
        // Already in root pixels, so this needs no display mapping.
        pixels = current->frame;
        // The picked frame is in points and is converted before comparing. Picked at 400x300 on a
        // display of scale 2 it was 800x600 pixels; if it is now 1000x600, the output becomes
        // 1000x600. At an unchanged size the requested output size stands.
        if (pixels.size() != rootPixelRect(filter.window->frame).size()) {
            // Resized since it was picked: take it at its new size.
            configuration.width = pixels.width();
            configuration.height = pixels.height();
        }
        // When the target is our own window, hiding our windows would take it off the screen too,
        // so they stay.
        hideOwn = filter.window->owningProcessID != ownPid;
    }
    // Limits each side to 32768, compared in 64 bits before narrowing to int: 40000 becomes 32768.
    // A zero side makes the size empty, which leaves the image unscaled.
    const QSize outputSize(int(std::min<qint64>(configuration.width, 1 << 15)),
                           int(std::min<qint64>(configuration.height, 1 << 15)));
    co_return co_await grabHidingOwnWindows(pixels, hideOwn, outputSize);
}

// Takes the area as it stands, our windows included, at native size. A rectangle that maps to no
// pixels ends in an error.
QCoro::Task<QImage> X11ScreenCaptureService::captureImage(QRectF displayRect) {
    co_return co_await grabHidingOwnWindows(rootPixelRect(displayRect), false, QSize());
}

std::unique_ptr<FrameSource> X11ScreenCaptureService::makeFrameSource(
    ContentFilter filter, StreamConfiguration configuration) {
    // The weak pointer is empty unless a shared_ptr owns the service, which make sees to.
    return std::make_unique<X11FrameSource>(weak_from_this(), std::move(filter), configuration);
}

}  // namespace tavrine
