/*
 * Turns capture commands into runs of the execution service. A command first takes the one-capture
 * lock in AppState, opens a timing session, then either shows a selection or goes straight to a
 * posted task. What was chosen is packed into a step, a function that yields the image, and passed
 * with its target to runCapture; roads that stop earlier go through endRequest to release the
 * lock. Selection sessions and overlays live in the shared CaptureSessionState, where a counter
 * tells callbacks of the current area request from late ones. Coroutines look the service up again
 * through weak pointers after long waits.
 */
#include "capture/pipeline/CaptureEntrypointService.h"

#include <cmath>

#include "capture/pipeline/CaptureExecutionService.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CaptureRequestResolver.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

using Event = CapturePerformanceRecorder::Event;

// Shared by area, fullscreen and repeat, so the three report a missing display in the same words.
const QString kNoActiveDisplay = QStringLiteral("No active display — capture cancelled.");

}  // namespace

const Logger& CaptureEntrypointService::logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("CaptureEntry"));
    return log;
}

// The reference members of Dependencies must outlive the service, and sessionState and
// executionService must be set, since they are dereferenced without a test. The service must also
// be owned by a shared_ptr: otherwise weak_from_this yields an empty pointer and the handlers
// built from it do nothing.
CaptureEntrypointService::CaptureEntrypointService(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

TaskHandle CaptureEntrypointService::startMainTask(
    std::function<QCoro::Task<void>(CancelToken)> fn) {
    Scheduler& scheduler = m_deps.scheduler;
    // Only the scheduler is captured, not the service, so a waiting task does not prolong the
    // service's life, but the scheduler has to outlive the wait.
    return spawn([fn = std::move(fn), &scheduler](CancelToken token) -> QCoro::Task<void> {
        co_await scheduler.sleep(Milliseconds(0));
        co_await fn(token);
    });
}

// A refusal changes nothing. After a true result the caller must get to runCapture or endRequest:
// while isCapturing stays set, each later command is turned away by the first test.
bool CaptureEntrypointService::beginCaptureRequest() {
    AppState& appState = m_deps.appState;
    if (appState.isCapturing()) return false;
    // The capture belongs to the window in front now, before any overlay of ours is up; a
    // countdown's request keeps the one taken when it was asked for.
    if (const auto& resolver = m_deps.executionService->dependencies().requestResolver;
        resolver && !resolver->hasTakenContext())
        resolver->takeContext();
    // The keyboard, though, goes back to the window that has it now: after a countdown that is
    // the one the user moved to meanwhile, if any.
    noteKeyboardWindow();
    // Test and set are two separate steps with no lock between them, which holds because commands
    // run on the main thread and nothing here suspends.
    appState.setIsCapturing(true);
    if (!appState.currentCaptureRequestID())
        appState.setCurrentCaptureRequestID(QUuid::createUuid());
    return true;
}

// Without a provider the old note is cleared, so a window noted for an earlier request cannot be
// given the keyboard by this one.
void CaptureEntrypointService::noteKeyboardWindow() {
    if (m_deps.keyboard.keyboardWindow)
        m_keyboardWindow = m_deps.keyboard.keyboardWindow();
    else
        m_keyboardWindow.reset();
}

void CaptureEntrypointService::returnKeyboard() {
    // The note is emptied before the callback runs, so a second call finds nothing. That lets both
    // the capture step and the end of runCapture call this, with the keyboard handed back once.
    const std::optional<quint32> window = std::exchange(m_keyboardWindow, std::nullopt);
    if (window && *window != 0 && m_deps.keyboard.returnKeyboard)
        m_deps.keyboard.returnKeyboard(*window);
}

// beginCaptureRequest skips takeContext while the resolver still holds a context, so one left
// behind here would credit the next capture to the window of this abandoned request.
void CaptureEntrypointService::forgetRequestContext() {
    returnKeyboard();
    if (const auto& resolver = m_deps.executionService->dependencies().requestResolver)
        resolver->forgetContext();
}

// The session is empty when a request stops before its timeline was started, as in a repeat
// without a display.
void CaptureEntrypointService::endRequest(const std::optional<Session>& session) {
    forgetRequestContext();
    m_deps.appState.setIsCapturing(false);
    // The ID has to go as well as the flag: beginCaptureRequest keeps an ID that is already set,
    // so a leftover one would be reused by the next request.
    m_deps.appState.setCurrentCaptureRequestID(std::nullopt);
    if (session) m_deps.capturePerformanceRecorder.finishSession(*session);
}

// Uses this again after the wait for the run, so callers keep a strong pointer to the service in
// their own coroutine until it returns.
QCoro::Task<void> CaptureEntrypointService::runCapture(CaptureMode mode,
                                                       std::optional<Session> session,
                                                       std::function<QCoro::Task<QImage>()> step,
                                                       CaptureTarget target) {
    // The local copy of the shared pointer keeps the execution service alive while its run is
    // suspended.
    const auto execution = m_deps.executionService;
    if (const auto& resolver = execution->dependencies().requestResolver)
        resolver->setCaptureTarget(std::move(target));
    // The keyboard goes back only once the picture is taken: given back earlier, the window it
    // goes to is raised into the picture, over the one the user may have moved to.
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    // The lambda is no coroutine itself: it passes copies of its captures to a static one, whose
    // frame then owns them, so the grab may be destroyed while the picture is still being taken.
    std::function<QCoro::Task<QImage>()> grab = [weakSelf, step = std::move(step)] {
        return grabThenReturnKeyboard(weakSelf, step);
    };
    co_await execution->run(mode, session, std::move(grab));
    // A run that ended before its capture step still gives the keyboard back.
    returnKeyboard();
}

QCoro::Task<QImage> CaptureEntrypointService::grabThenReturnKeyboard(
    std::weak_ptr<CaptureEntrypointService> weakSelf, std::function<QCoro::Task<QImage>()> step) {
    // Image and exception are both parked in locals so that success and failure pass through the
    // same hand-back below before the result leaves.
    QImage image;
    std::exception_ptr failure;
    try {
        // Thrown inside the try block, so that an empty step also gives the keyboard back and
        // reaches the run as an ordinary capture error.
        if (!step) throw CaptureError::captureFailed(QStringLiteral("No capture step"));
        image = co_await step();
    } catch (...) {
        failure = std::current_exception();
    }
    // Happens before the image is delivered, so whatever the run does with the picture afterwards
    // does not delay the keyboard. If the service is gone, the hand-back is skipped and the result
    // still goes out.
    if (auto self = weakSelf.lock()) self->returnKeyboard();
    if (failure) std::rethrow_exception(failure);
    co_return image;
}

// Flips the vertical axis and adds the display's offset; the size is unchanged. On a 1920x1080
// display at (1920, 0), the rectangle (100, 200, 300x400) gives x = 1920 + 100 = 2020 and y = 0 +
// 1080 - 200 - 400 = 480.
QRectF CaptureEntrypointService::globalArea(const QRectF& rect, const QScreen* screen) {
    if (!screen) return rect;
    const QRect display = screen->geometry();
    return QRectF(display.x() + rect.x(), display.y() + display.height() - rect.y() - rect.height(),
                  rect.width(), rect.height());
}

// Falls back to the main display, and to an empty rectangle when there is none either.
QRectF CaptureEntrypointService::displayArea(QScreen* screen) const {
    if (!screen && m_deps.mainScreenProvider) screen = m_deps.mainScreenProvider();
    return screen ? QRectF(screen->geometry()) : QRectF();
}

// --- Area --------------------------------------------------------------------------------------

void CaptureEntrypointService::captureArea() {
    if (!beginCaptureRequest()) return;
    CaptureSessionState& st = state();
    // A new number makes earlier area requests stale: selection, cancel and freeze each compare
    // the number they were started with and do nothing when it differs.
    st.captureSessionID += 1;
    const quint64 sessionID = st.captureSessionID;
    st.firstMouseDownLogged = false;

    // Zero point for both the overlay and the first mouse-down figures, taken before the freeze,
    // so the time spent on snapshots counts in both.
    const SteadyTime start = m_deps.clock.steadyNow();
    const Session session = m_deps.capturePerformanceRecorder.startSession(CaptureMode::area);
    m_deps.capturePerformanceRecorder.mark(Event::requestReceived, session);
    logger().debug(QStringLiteral("Capture entry: request received"));

    auto areaSession = makeAreaSession(sessionID, session, start);
    // A leftover session is torn down only after the counter has moved on, so a cancel it might
    // send carries an old number and cannot end the new request.
    if (st.areaCaptureSession) st.areaCaptureSession->teardown();
    st.areaCaptureSession = areaSession;

    if (m_deps.settings.lowProfileCaptureEnabled()) {
        // No freeze: the overlays go up at once, dimmed over the live screen.
        presentAreaSession(areaSession, session, start);
        // The result is not needed: a failed presentation has already reported itself and ended
        // the request.
        return;
    }
    // The snapshots are taken before the overlays are mapped, so that they never show our own
    // windows; the overlays then appear with the frozen images under them.
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    // The shared state is what holds the session for this task, so one that is cancelled or
    // replaced during the freeze is not kept alive by it.
    std::weak_ptr<AreaCaptureSessionHandling> weakSession = areaSession;
    startMainTask([weakSelf, weakSession, sessionID, session, start](CancelToken) {
        return freezeThenPresent(weakSelf, weakSession, sessionID, session, start);
    });
}

std::shared_ptr<AreaCaptureSessionHandling> CaptureEntrypointService::makeAreaSession(
    quint64 sessionID, Session session, SteadyTime start) {
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    // Lets the selection handler keep its own session alive while it runs.
    auto owner = std::make_shared<std::weak_ptr<AreaCaptureSessionHandling>>();
    // The selection handler must exist before the session it belongs to, so it gets a shared cell
    // that is filled once the factory returns. The cell holds a weak pointer because a strong one
    // would close a cycle: session, handler, session.
    auto onSelection = [weakSelf, owner, sessionID, session](
                           QRectF rect, QScreen* screen,
                           std::optional<QImage> frozen) -> QCoro::Task<void> {
        return handleAreaSelection(weakSelf, owner, sessionID, session, rect, screen,
                                   std::move(frozen));
    };
    auto onCancel = [weakSelf, sessionID, session] {
        if (auto self = weakSelf.lock()) self->handleAreaCancel(sessionID, session);
    };
    auto onFirstInteraction = [weakSelf, start] {
        if (auto self = weakSelf.lock()) self->recordFirstMouseDown(start);
    };
    auto areaSession =
        m_deps.makeAreaCaptureSession(session, onSelection, onCancel, onFirstInteraction);
    *owner = areaSession;
    return areaSession;
}

// On false the request is already over and the state cleared, so callers just stop.
bool CaptureEntrypointService::presentAreaSession(
    const std::shared_ptr<AreaCaptureSessionHandling>& areaSession, const Session& session,
    SteadyTime start) {
    CaptureSessionState& st = state();
    // A missing window pool gives an empty list and takes the same way out as having no display.
    const QList<CaptureOverlayWindow*> windows =
        st.overlayWindowPool ? st.overlayWindowPool->prepareWindows(st.cursorController)
                             : QList<CaptureOverlayWindow*>{};
    if (windows.empty() || !areaSession) {
        logger().error(QStringLiteral("Capture entry: no active displays — aborting area capture"));
        m_deps.appState.setStatusMessage(kNoActiveDisplay);
        st.areaCaptureSession = nullptr;
        endRequest(session);
        return false;
    }
    // The flag follows the setting alone: outside low-profile mode it is true even when the
    // snapshots failed and there are no images to apply.
    areaSession->present(windows, !m_deps.settings.lowProfileCaptureEnabled());
    st.overlayWindows = areaSession->overlayWindows();
    const double ms = secondsBetween(start, m_deps.clock.steadyNow()) * 1000.0;
    logger().info(QStringLiteral("Capture entry: overlay visible at {} ms"), {ms});
    m_deps.metricsRecorder.record(PerformanceMetricStage::overlayVisible, ms);
    return true;
}

QCoro::Task<void> CaptureEntrypointService::freezeThenPresent(
    std::weak_ptr<CaptureEntrypointService> weakSelf,
    std::weak_ptr<AreaCaptureSessionHandling> weakSession, quint64 sessionID, Session session,
    SteadyTime start) {
    // Stays empty when there is no freeze function or when it throws; the overlays are presented
    // in either case.
    FrozenScreenImages images;
    {
        auto self = weakSelf.lock();
        if (!self) co_return;
        if (self->m_deps.preCaptureFreeze) {
            // The function is copied out and the strong pointer dropped before the wait, so a slow
            // freeze does not keep the service alive.
            auto freeze = self->m_deps.preCaptureFreeze;
            self.reset();
            try {
                images = co_await freeze(session);
            } catch (...) {
                // Without snapshots the overlays dim the live screen and the capture is live.
                images.clear();
            }
        }
    }
    // Both are looked up again because either may have gone during the wait. With the session gone
    // there is nothing left to present.
    auto self = weakSelf.lock();
    auto areaSession = weakSession.lock();
    if (!self || !areaSession) co_return;
    // Only for the request the snapshots were taken for.
    if (self->state().captureSessionID != sessionID ||
        self->state().areaCaptureSession != areaSession)
        co_return;
    if (!self->presentAreaSession(areaSession, session, start)) co_return;
    // Comes after presenting because the images are applied to overlays that presentAreaSession
    // has just put up.
    areaSession->applyFrozenImages(images);
}

QCoro::Task<void> CaptureEntrypointService::handleAreaSelection(
    std::weak_ptr<CaptureEntrypointService> weakSelf,
    std::shared_ptr<std::weak_ptr<AreaCaptureSessionHandling>> owner, quint64 sessionID,
    Session session, QRectF rect, QScreen* screen, std::optional<QImage> frozen) {
    // This strong pointer lasts until the run is over, as runCapture requires.
    auto self = weakSelf.lock();
    if (!self || self->state().captureSessionID != sessionID) co_return;
    // Must be locked before the state lets go of the session below. This coroutine is started by
    // the session's own handler, and the state may hold the last other reference.
    const auto keepAlive = owner->lock();
    CaptureSessionState& st = self->state();
    // The overlays go before the step is built and run, or a live capture would have them in the
    // picture.
    if (st.overlayWindowPool) st.overlayWindowPool->hideWindows();
    st.overlayWindows.clear();
    st.areaCaptureSession = nullptr;
    // Stored for captureRepeat before the capture is tried, so an area whose capture fails can
    // still be repeated.
    self->m_deps.appState.setLastCaptureRect(rect);
    self->m_deps.appState.setLastCaptureScreen(screen);

    // The screen may be unplugged before the step runs. The QPointer then turns null and
    // captureAreaLive throws noDisplay instead of touching a deleted object.
    QPointer<QScreen> screenRef(screen);
    std::function<QCoro::Task<QImage>()> step;
    // A null image counts as no snapshot and leads to a live capture.
    if (frozen && !frozen->isNull()) {
        step = [self, rect, screenRef, image = *frozen]() -> QCoro::Task<QImage> {
            return self->cropFrozenImage(rect, screenRef.data(), image);
        };
    } else {
        step = [self, rect, screenRef]() -> QCoro::Task<QImage> {
            return self->captureAreaLive(rect, screenRef.data());
        };
    }
    // Window 0 means no picked window; the target is described by its area in global coordinates
    // instead.
    const CaptureTarget target{0, globalArea(rect, screen)};
    co_await self->runCapture(CaptureMode::area, session, std::move(step), target);
}

void CaptureEntrypointService::handleAreaCancel(quint64 sessionID, const Session& session) {
    CaptureSessionState& st = state();
    // A late cancel from an earlier session would otherwise hide the current overlays and release
    // the lock of a newer request.
    if (st.captureSessionID != sessionID) return;
    if (st.overlayWindowPool) st.overlayWindowPool->hideWindows();
    st.overlayWindows.clear();
    st.areaCaptureSession = nullptr;
    endRequest(session);
}

void CaptureEntrypointService::recordFirstMouseDown(SteadyTime start) {
    CaptureSessionState& st = state();
    // captureArea resets the flag, so one figure is recorded per area request however often the
    // user presses.
    if (st.firstMouseDownLogged) return;
    st.firstMouseDownLogged = true;
    const double ms = secondsBetween(start, m_deps.clock.steadyNow()) * 1000.0;
    logger().info(QStringLiteral("Capture entry: first mouseDown at {} ms"), {ms});
    m_deps.metricsRecorder.record(PerformanceMetricStage::firstMouseDown, ms);
}

std::optional<QRect> CaptureEntrypointService::frozenCropRect(const QRectF& rect,
                                                              const QSizeF& screenSize,
                                                              const QSize& imageSize) {
    // Keeps the division below from a zero width. The one scale, taken from the widths, serves
    // both axes.
    if (screenSize.width() <= 0 || imageSize.isEmpty()) return std::nullopt;
    const double scale = imageSize.width() / screenSize.width();
    const double left = rect.x() * scale;
    // Distance from the top edge of the screen. With a 1920x1080 screen, a 3840x2160 image and the
    // selection (100.25, 200, 300x400), scale is 2, left 200.5, top (1080 - 200 - 400) * 2 = 960,
    // right 800.5 and bottom 1760.
    const double top = (screenSize.height() - rect.y() - rect.height()) * scale;
    const double right = left + rect.width() * scale;
    const double bottom = top + rect.height() * scale;
    // Clamping does not stop a NaN, and converting one to int is undefined.
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) ||
        !std::isfinite(bottom))
        return std::nullopt;
    // Outward to whole pixels, then cut to the image.
    const double limit = 1e9;
    // Converting a double beyond the int range is undefined too. One billion fits in an int and
    // leaves room for the subtractions that follow.
    const auto clampInt = [limit](double v) {
        return static_cast<int>(std::clamp(v, -limit, limit));
    };
    const int x0 = clampInt(std::floor(left));
    const int y0 = clampInt(std::floor(top));
    const int x1 = clampInt(std::ceil(right));
    const int y1 = clampInt(std::ceil(bottom));
    // Catches negative sizes and zero sizes on a pixel boundary. A zero width at 200.5 passes,
    // since floor and ceil give 200 and 201, one pixel.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    // QRect takes its second corner as inclusive, hence the minus one: x0 = 200 and x1 = 801 give
    // the columns 200 to 800, a width of 601.
    const QRect cut =
        QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)).intersected(QRect(QPoint(0, 0), imageSize));
    // The selection lies wholly outside the image.
    if (cut.isEmpty()) return std::nullopt;
    return cut;
}

QImage CaptureEntrypointService::cutOfFrozenImage(const QImage& image, const QRect& cut) {
    if (cut == image.rect()) return image;
    // Widened before multiplying, so that the areas of large images and the doubling below do not
    // overflow an int.
    const qint64 cutArea = qint64(cut.width()) * cut.height();
    const qint64 imageArea = qint64(image.width()) * image.height();
    // Sharing needs 32-bit pixels because the offset below counts 4 bytes each. Of a 3840x2160
    // image (8,294,400 pixels), a 2000x2000 cut doubles to 8,000,000 and is copied, while
    // 2400x1800 doubles to 8,640,000 and is shared.
    if (image.depth() != 32 || cutArea * 2 < imageArea) return image.copy(cut);
    // Copying megabytes into fresh memory costs a page fault per 4 KiB, far more than the cut
    // itself. The shared cut keeps its own copy of the image (and so the pixels) alive.
    auto* owner = new QImage(image);
    // constBits is used because bits() would detach and copy all the pixels. For a cut at (200,
    // 960) in a 3840-pixel-wide image with 15,360 bytes per line, the offset is 960 * 15,360 + 200
    // * 4 = 14,746,400.
    auto* first = const_cast<uchar*>(owner->constBits()) +
                  qsizetype(cut.y()) * owner->bytesPerLine() + qsizetype(cut.x()) * 4;
    // The line length stays that of the whole snapshot, so each row of the cut steps over the
    // pixels beside it. Qt calls the cleanup function when the last image using this buffer goes,
    // which releases the owner.
    QImage shared(
        first, cut.width(), cut.height(), owner->bytesPerLine(), owner->format(),
        [](void* info) { delete static_cast<QImage*>(info); }, owner);
    // An image wrapped around raw memory knows only its size, line length and format, so the rest
    // is carried over by hand.
    shared.setColorSpace(image.colorSpace());
    shared.setDotsPerMeterX(image.dotsPerMeterX());
    shared.setDotsPerMeterY(image.dotsPerMeterY());
    shared.setDevicePixelRatio(image.devicePixelRatio());
    return shared;
}

QCoro::Task<QImage> CaptureEntrypointService::cropFrozenImage(QRectF rect, QScreen* screen,
                                                              QImage image) {
    QPointer<QScreen> screenRef(screen);
    // Without a screen there is no size to scale by; the call then falls through to
    // captureAreaLive, which throws noDisplay.
    if (screen) {
        if (const auto cut = frozenCropRect(rect, screen->geometry().size(), image.size()))
            co_return cutOfFrozenImage(image, *cut);
    }
    co_return co_await captureAreaLive(rect, screenRef.data());
}

QCoro::Task<QImage> CaptureEntrypointService::captureAreaLive(QRectF rect, QScreen* screen) {
    // The rectangle only means something on its own screen.
    if (!screen) throw CaptureError::noDisplay();
    // A missing lookup function and a screen it cannot describe end in the same error, before the
    // capture manager is called.
    std::optional<CaptureScreen> captureScreen =
        m_deps.captureScreenFor ? m_deps.captureScreenFor(screen) : std::nullopt;
    if (!captureScreen) throw CaptureError::noDisplay();
    co_return co_await m_deps.captureManager.captureArea(rect, std::move(captureScreen));
}

QCoro::Task<QImage> CaptureEntrypointService::captureFullscreenImage(QScreen* screen) {
    std::optional<CaptureScreen> captureScreen;
    // Unlike an area, a missing or undescribed screen is no error here: the manager gets an empty
    // description.
    if (screen && m_deps.captureScreenFor) captureScreen = m_deps.captureScreenFor(screen);
    co_return co_await m_deps.captureManager.captureFullscreen(std::move(captureScreen));
}

// --- Fullscreen --------------------------------------------------------------------------------

void CaptureEntrypointService::captureFullscreen() {
    if (!beginCaptureRequest()) return;
    const Session session = m_deps.capturePerformanceRecorder.startSession(CaptureMode::fullscreen);
    m_deps.capturePerformanceRecorder.mark(Event::requestReceived, session);
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();

    // Without a provider the count is 0, which is treated like a single display: no chooser,
    // straight to the capture.
    const int screenCount = m_deps.screenCountProvider ? m_deps.screenCountProvider() : 0;
    if (screenCount < 2) {
        m_deps.capturePerformanceRecorder.mark(Event::appActivated, session);
        startMainTask([weakSelf, session](CancelToken) -> QCoro::Task<void> {
            auto self = weakSelf.lock();
            if (!self) co_return;
            std::function<QCoro::Task<QImage>()> step = [self]() {
                return self->captureFullscreenImage(nullptr);
            };
            const CaptureTarget target{0, self->displayArea(nullptr)};
            co_await self->runCapture(CaptureMode::fullscreen, session, std::move(step), target);
        });
        return;
    }

    CaptureSessionState& st = state();
    auto owner = std::make_shared<std::weak_ptr<FullscreenCaptureSessionHandling>>();
    auto onSelection = [weakSelf, owner, session](QScreen* screen) -> QCoro::Task<void> {
        return handleFullscreenSelection(weakSelf, owner, session, screen);
    };
    auto onCancel = [weakSelf, session] {
        if (auto self = weakSelf.lock()) self->handleFullscreenCancel(session);
    };
    auto chooser = m_deps.makeFullscreenCaptureSession(session, onSelection, onCancel);
    *owner = chooser;
    // The chooser from an earlier request is torn down before its slot is overwritten, and the new
    // one is stored before it is presented.
    if (st.fullscreenCaptureSession) st.fullscreenCaptureSession->teardown();
    st.fullscreenCaptureSession = chooser;
    if (chooser) chooser->present();

    // No chooser, or one that put up no windows, means nobody could select or cancel, so the
    // request has to be ended here.
    const auto windows =
        chooser ? chooser->overlayWindows() : QList<ScreenSelectionOverlayWindow*>{};
    if (!windows.empty()) {
        st.screenOverlays = windows;
        return;
    }
    logger().error(
        QStringLiteral("Capture entry: no active displays — aborting fullscreen capture"));
    m_deps.appState.setStatusMessage(kNoActiveDisplay);
    if (chooser) chooser->teardown();
    st.fullscreenCaptureSession = nullptr;
    endRequest(session);
}

QCoro::Task<void> CaptureEntrypointService::handleFullscreenSelection(
    std::weak_ptr<CaptureEntrypointService> weakSelf,
    std::shared_ptr<std::weak_ptr<FullscreenCaptureSessionHandling>> owner, Session session,
    QScreen* screen) {
    auto self = weakSelf.lock();
    if (!self) co_return;
    // Taken before the state drops the chooser, whose handler started this coroutine.
    const auto keepAlive = owner->lock();
    self->state().screenOverlays.clear();
    self->state().fullscreenCaptureSession = nullptr;
    // The pause below lasts 100,000,000 ns, a tenth of a second, in which the screen may
    // disappear. A null pointer then makes both the step and its target fall back to the main
    // display.
    QPointer<QScreen> screenRef(screen);
    // Lets the chooser's windows leave the screen before it is captured.
    if (self->m_deps.delaySleeper)
        co_await self->m_deps.delaySleeper(100'000'000ULL, CancelToken());
    std::function<QCoro::Task<QImage>()> step = [self, screenRef]() {
        return self->captureFullscreenImage(screenRef.data());
    };
    const CaptureTarget target{0, self->displayArea(screenRef.data())};
    co_await self->runCapture(CaptureMode::fullscreen, session, std::move(step), target);
}

void CaptureEntrypointService::handleFullscreenCancel(const Session& session) {
    state().screenOverlays.clear();
    state().fullscreenCaptureSession = nullptr;
    endRequest(session);
}

// --- Window ------------------------------------------------------------------------------------

void CaptureEntrypointService::captureWindow() {
    // Tested before the request is opened, so this refusal has nothing to release.
    if (m_deps.settings.lowProfileCaptureEnabled()) {
        m_deps.appState.reportOutcome(
            QStringLiteral("Window capture unavailable in low-profile mode"));
        return;
    }
    if (!beginCaptureRequest()) return;
    const Session session = m_deps.capturePerformanceRecorder.startSession(CaptureMode::window);
    m_deps.capturePerformanceRecorder.mark(Event::requestReceived, session);
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    startMainTask([weakSelf, session](CancelToken) { return runWindowCapture(weakSelf, session); });
}

QCoro::Task<void> CaptureEntrypointService::runWindowCapture(
    std::weak_ptr<CaptureEntrypointService> weakSelf, Session session) {
    auto self = weakSelf.lock();
    if (!self) co_return;
    // Holds the service weakly and lets go of it before awaiting the copied function, so
    // prewarming may outlast the service.
    ContentPrewarmFunction prewarm = [weakSelf]() -> QCoro::Task<void> {
        auto service = weakSelf.lock();
        if (!service || !service->m_deps.prewarmWindowContent) co_return;
        auto fn = service->m_deps.prewarmWindowContent;
        service.reset();
        co_await fn();
    };
    auto windowSession =
        self->m_deps.makeWindowCaptureSession(session, prewarm, self->m_deps.selectWindowCapture);
    // Starts as a failure, so a factory that returns no session ends the same way as a picker that
    // throws.
    WindowCaptureSelectionResult result = WindowCaptureSelectionResult::failedToStart();
    if (windowSession) {
        try {
            result = co_await windowSession->selectWindow();
        } catch (...) {
            result = WindowCaptureSelectionResult::failedToStart();
        }
    }
    switch (result.kind) {
        case WindowCaptureSelectionResult::Kind::selected:
            // A selection without a capture function cannot be run and falls through to the
            // failure case.
            if (result.capture) {
                // The picked window identifies the target, so its area stays empty.
                const CaptureTarget target{result.window, {}};
                co_await self->runCapture(CaptureMode::window, session, result.capture, target);
                co_return;
            }
            [[fallthrough]];
        case WindowCaptureSelectionResult::Kind::failedToStart:
            self->m_deps.appState.setStatusMessage(
                QStringLiteral("Window picker unavailable. Try again."));
            self->endRequest(session);
            co_return;
        // Ends the request like a failure, but leaves the status line as it is.
        case WindowCaptureSelectionResult::Kind::cancelled:
            self->endRequest(session);
            co_return;
    }
}

// --- Repeat ------------------------------------------------------------------------------------

void CaptureEntrypointService::captureRepeat() {
    AppState& appState = m_deps.appState;
    const std::optional<QRectF> rect = appState.lastCaptureRect();
    if (!rect) {
        appState.setStatusMessage(QStringLiteral("No previous area capture to repeat."));
        return;
    }
    if (!beginCaptureRequest()) return;

    // A remembered pointer that may be stale, so it is only compared with the current screens by
    // address until the list confirms it. Without a screens provider the list is empty and the
    // screen counts as gone.
    QScreen* screen = appState.lastCaptureScreen();
    if (screen) {
        const QList<QScreen*> screens =
            m_deps.screensProvider ? m_deps.screensProvider() : QList<QScreen*>{};
        if (!screens.contains(screen)) {
            appState.setLastCaptureScreen(nullptr);
            screen = nullptr;
        }
    }
    // The same rectangle is then read against the main display, from that display's lower-left
    // corner.
    if (!screen && m_deps.mainScreenProvider) screen = m_deps.mainScreenProvider();
    if (!screen) {
        // A rectangle without a screen cannot be captured.
        logger().error(
            QStringLiteral("Capture entry: no active displays — aborting repeat capture"));
        appState.setStatusMessage(kNoActiveDisplay);
        // The timeline starts further down, so there is no session to finish yet.
        endRequest(std::nullopt);
        return;
    }

    // A repeat is timed and run as an area capture.
    const Session session = m_deps.capturePerformanceRecorder.startSession(CaptureMode::area);
    m_deps.capturePerformanceRecorder.mark(Event::requestReceived, session);
    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    QPointer<QScreen> screenRef(screen);
    const QRectF area = *rect;
    startMainTask([weakSelf, session, screenRef, area](CancelToken) -> QCoro::Task<void> {
        auto self = weakSelf.lock();
        if (!self) co_return;
        // Goes live each time: no snapshot is kept from the first capture. If the screen vanishes
        // before the step runs, captureAreaLive throws noDisplay.
        std::function<QCoro::Task<QImage>()> step = [self, area, screenRef]() {
            return self->captureAreaLive(area, screenRef.data());
        };
        const CaptureTarget target{0, globalArea(area, screenRef.data())};
        co_await self->runCapture(CaptureMode::area, session, std::move(step), target);
    });
}

}  // namespace tavrine
