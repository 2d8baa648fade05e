#pragma once

// Helpers of the capture overlay tests that run on a real (private) X server: a window manager,
// pointer and keyboard through xdotool, root grabs on a connection of our own, and checks of what
// is mapped and grabbed. Header-only: every test executable of this folder includes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "platform/x11/X11CaptureConnection.h"

namespace tavrine::test::x11 {

inline QString display() {
    return qEnvironmentVariable("DISPLAY");
}

// Processes Qt events until pred holds or timeoutMs passes; returns pred().
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = test::kEventWaitMs) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

inline void pumpFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// Runs an X client tool against the test server while Qt keeps processing events (the tool may
// wait for our windows to react).
inline int runTool(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display());
    p.setProcessEnvironment(env);
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return -1;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(path, args);
    if (!p.waitForStarted(test::kEventWaitMs)) return -1;
    pumpUntil([&] { return p.state() == QProcess::NotRunning; }, test::kEventWaitMs);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitCode();
}

inline int xdotool(const QStringList& args) {
    return runTool(QStringLiteral("xdotool"), args);
}

// A drag with the primary button from one global point to another, as a user would.
inline void drag(QPoint from, QPoint to) {
    xdotool({"mousemove", QString::number(from.x()), QString::number(from.y())});
    pumpFor(30);
    xdotool({"mousedown", "1"});
    pumpFor(30);
    const QPoint mid = (from + to) / 2;
    xdotool({"mousemove", QString::number(mid.x()), QString::number(mid.y())});
    pumpFor(30);
    xdotool({"mousemove", QString::number(to.x()), QString::number(to.y())});
    pumpFor(30);
    xdotool({"mouseup", "1"});
    pumpFor(30);
}

inline void click(QPoint at) {
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    pumpFor(40);
    xdotool({"click", "1"});
    pumpFor(40);
}

// The root window's pixels on a connection of our own (root pixels).
inline QImage grabRoot(const QRect& rect = {}) {
    static X11CaptureConnection connection;
    const QRect target = rect.isEmpty() ? connection.rootGeometry() : rect;
    return connection.grab(target).convertToFormat(QImage::Format_RGB32);
}

// Where screenshots of the overlays go, for people to look at.
inline QString screenshotPath(const QString& name) {
    QString dir = qEnvironmentVariable("TAVRINE_SCREENSHOT_DIR");
    if (dir.isEmpty()) dir = QDir::tempPath() + QStringLiteral("/tavrine-overlay-screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

inline void saveScreenshot(const QString& name) {
    grabRoot().save(screenshotPath(name));
}

// Where two images differ, for failure messages: the number of differing pixels and their bounds.
inline std::string describeDifference(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull() ? "0 pixels (both empty)" : "one is empty";
    if (a.size() != b.size())
        return QStringLiteral("sizes %1x%2 and %3x%4")
            .arg(a.width())
            .arg(a.height())
            .arg(b.width())
            .arg(b.height())
            .toStdString();
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    QRect bounds;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if ((p[col] & 0xffffff) == (q[col] & 0xffffff)) continue;
            ++count;
            bounds |= QRect(col, row, 1, 1);
        }
    }
    return QStringLiteral("%1 pixels differ within %2,%3 %4x%5")
        .arg(count)
        .arg(bounds.x())
        .arg(bounds.y())
        .arg(bounds.width())
        .arg(bounds.height())
        .toStdString();
}

// Equal colours everywhere (the unused byte of 32-bit RGB pixels is ignored).
inline bool samePixels(const QImage& a, const QImage& b) {
    return describeDifference(a, b).rfind("0 pixels", 0) == 0;
}

// What a second X client sees of the pointer and keyboard: whether it can grab them (it cannot
// while someone else holds them). Grabs that succeed are given back at once.
struct InputAvailability {
    bool pointerFree = false;
    bool keyboardFree = false;
};
inline InputAvailability probeInput() {
    InputAvailability out;
    const QByteArray name = display().toLatin1();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return out;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* p = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    out.pointerFree = p && p->status == XCB_GRAB_STATUS_SUCCESS;
    free(p);
    auto* k = xcb_grab_keyboard_reply(
        c,
        xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    out.keyboardFree = k && k->status == XCB_GRAB_STATUS_SUCCESS;
    free(k);
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_disconnect(c);
    return out;
}

// The viewable override-redirect children of the root (our overlays are such windows).
inline std::vector<quint32> viewableOverrideRedirectWindows() {
    std::vector<quint32> out;
    const QByteArray name = display().toLatin1();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return out;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
        xcb_window_t* children = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        for (int i = 0; i < n; ++i) {
            auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]),
                                                      nullptr);
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect)
                out.push_back(children[i]);
            free(a);
        }
        free(tree);
    }
    xcb_disconnect(c);
    return out;
}

// Whether a viewable override-redirect window has come up that was not among `before` (a menu
// opened), whatever other such windows (a capture's overlays on their way out) went meanwhile.
inline bool newOverrideRedirectWindowSince(const std::vector<quint32>& before) {
    const std::vector<quint32> now = viewableOverrideRedirectWindows();
    return std::any_of(now.begin(), now.end(), [&before](quint32 window) {
        return std::find(before.begin(), before.end(), window) == before.end();
    });
}

// Whether a window manager has announced itself on the root window.
inline bool windowManagerRunning() {
    const QByteArray name = display().toLatin1();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return false;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* atomName = "_NET_SUPPORTING_WM_CHECK";
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(atomName)), atomName), nullptr);
    bool running = false;
    if (atom && atom->atom != XCB_NONE) {
        auto* prop = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        running = prop && xcb_get_property_value_length(prop) >= 4;
        free(prop);
    }
    free(atom);
    xcb_disconnect(c);
    return running;
}

// The X server's view of the window manager, on a connection of our own.
class WindowManagerProbe {
public:
    WindowManagerProbe() {
        const QByteArray name = display().toLatin1();
        m_c = xcb_connect(name.constData(), nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_selection = atom("WM_S0");
        m_check = atom("_NET_SUPPORTING_WM_CHECK");
    }
    ~WindowManagerProbe() { xcb_disconnect(m_c); }
    WindowManagerProbe(const WindowManagerProbe&) = delete;
    WindowManagerProbe& operator=(const WindowManagerProbe&) = delete;

    bool ok() const { return !xcb_connection_has_error(m_c) && m_selection && m_check; }

    // Whether a window manager holds the screen's selection. One whose process has ended holds
    // it until the server has dealt with the end of its connection, which a busy server does
    // later.
    bool selectionOwned() const {
        auto* r =
            xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_selection), nullptr);
        const bool owned = r && r->owner != XCB_NONE;
        free(r);
        return owned;
    }
    // A window manager that was killed leaves its announcement on the root: takes it away so
    // that only the next one's counts.
    void forgetAnnouncement() {
        xcb_delete_property(m_c, m_root, m_check);
        roundTrip();
    }
    // Whether a window manager frames a window mapped now: a small window is mapped (again
    // every 2 s while nothing framed it) until its parent is no longer the root, then destroyed.
    bool framesNewWindows(int timeoutMs) {
        const xcb_window_t w = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_root, 0, 0, 16, 16, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        QElapsedTimer mapped;
        bool framed = false;
        const bool done = pumpUntil(
            [&] {
                if (!mapped.isValid() || mapped.elapsed() > 2000) {
                    xcb_map_window(m_c, w);
                    xcb_flush(m_c);
                    mapped.start();
                }
                auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr);
                framed = tree && tree->parent != m_root;
                free(tree);
                return framed;
            },
            timeoutMs);
        xcb_destroy_window(m_c, w);
        roundTrip();
        return done;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        free(r);
        return a;
    }
    // A round trip: what was sent has been dealt with.
    void roundTrip() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_selection = XCB_NONE;
    xcb_atom_t m_check = XCB_NONE;
};

// Openbox as a child of the test, stopped by its PID. start() returns once it frames new windows:
// a window shown earlier, while the window manager of an earlier test was still going away or
// this one was still starting, would never be framed nor shown.
class WindowManager {
public:
    bool start() {
        WindowManagerProbe probe;
        if (!probe.ok()) return false;
        if (!pumpUntil([&] { return !probe.selectionOwned(); }, test::kEventWaitMs)) return false;
        probe.forgetAnnouncement();
        m_pid = startChild(QStringLiteral("/usr/bin/openbox"), {},
                           {QStringLiteral("DISPLAY=") + display()});
        if (m_pid <= 0) return false;
        const bool running = pumpUntil([] { return windowManagerRunning(); }, test::kEventWaitMs);
        if (!running || !probe.framesNewWindows(test::kEventWaitMs)) return false;
        pumpFor(1000);
        return true;
    }
    ~WindowManager() { stopChild(m_pid, 1000); }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A busy, static desktop: a full-screen window (managed, undecorated) with gradients, shapes and
// text, so that pixel comparisons mean something. Not registered as an own window: captures
// include it.
class Scene : public QWidget {
public:
    // One row short of the display: the window manager takes an undecorated window of exactly
    // the display's size for a full-screen one and stacks it above everything else.
    explicit Scene(const QRect& display)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(display.adjusted(0, 0, 0, -1));
    }
    bool showAndWait() {
        show();
        const bool painted = pumpUntil([this] { return m_painted > 0; });
        if (!painted)
            qWarning("scene not painted: visible=%d exposed=%d geometry=%d,%d %dx%d", isVisible(),
                     windowHandle() && windowHandle()->isExposed(), geometry().x(), geometry().y(),
                     width(), height());
        if (!painted) runTool(QStringLiteral("xwininfo"), {"-root", "-tree"});
        pumpFor(150);
        return painted;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        ++m_painted;
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(32, 64, 120));
        g.setColorAt(0.5, QColor(180, 90, 40));
        g.setColorAt(1, QColor(20, 140, 100));
        p.fillRect(rect(), g);
        p.setPen(QPen(QColor(240, 240, 200), 3));
        for (int x = 0; x < width(); x += 97) p.drawLine(x, 0, width() - x, height());
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 28, QFont::Bold));
        for (int y = 80; y < height(); y += 160)
            p.drawText(40, y, QStringLiteral("Quarterly report  \u2014  draft %1").arg(y));
        p.fillRect(QRect(width() / 3, height() / 3, 260, 180), QColor(250, 250, 250));
        p.setPen(Qt::black);
        p.drawText(QRect(width() / 3, height() / 3, 260, 180), Qt::AlignCenter,
                   QStringLiteral("Notes"));
    }

private:
    int m_painted = 0;
};

// ---- Windows of another client ----
//
// The test executable doubles as a tiny X client: started with TAVRINE_TEST_COLOR_WINDOW set to
// "x,y,width,height,rrggbb,class,title" it shows one solid window (its own process, so it is not
// one of ours) and runs until it is stopped. With TAVRINE_TEST_COLOR_WINDOW_REPAINT_MS set, the
// window has no background for the server to paint: the client paints it whenever it is
// uncovered, at once until it is told (SIGUSR1, ForeignWindow::slowDown) to paint that many
// milliseconds late from then on, as a slow application does. With
// TAVRINE_TEST_COLOR_WINDOW_BACKGROUND=rrggbb as well, the window has that background, which the
// server fills in first whenever it is uncovered, and the client paints its colour over it (at
// once, or that late once slowed down), as a toolkit application painting on its next frame does.

inline xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_NONE;
    free(r);
    return atom;
}

// A connection of our own to the test's display; null when none can be made.
inline xcb_connection_t* connectToTestDisplay() {
    const QByteArray name = display().toLatin1();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    if (c && xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return c;
}

// _NET_ACTIVE_WINDOW of the root, as the window manager publishes it (0 when there is none).
inline quint32 activeWindow() {
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return 0;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, internAtom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr);
    quint32 out = 0;
    if (reply && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const quint32*>(xcb_get_property_value(reply));
    free(reply);
    xcb_disconnect(c);
    return out;
}

// The window's title (_NET_WM_NAME, else WM_NAME); empty when it has none.
inline QString windowName(xcb_connection_t* c, xcb_window_t window) {
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        auto* reply = xcb_get_property_reply(c,
                                             xcb_get_property(c, 0, window, internAtom(c, property),
                                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                             nullptr);
        QString name;
        if (reply && xcb_get_property_value_length(reply) > 0)
            name = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                     xcb_get_property_value_length(reply));
        free(reply);
        if (!name.isEmpty()) return name;
    }
    return {};
}

// The title of a window, on a connection of our own.
inline QString windowName(quint32 window) {
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return {};
    const QString name = windowName(c, window);
    xcb_disconnect(c);
    return name;
}

// Where the viewable window with this title is on the root (its inside, without the window
// manager's frame); nothing while there is none.
inline std::optional<QRect> viewableWindowNamed(const QString& name) {
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::optional<QRect> found;
    std::vector<xcb_window_t> pending{root};
    while (!pending.empty() && !found) {
        const xcb_window_t parent = pending.back();
        pending.pop_back();
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count && !found; ++i) {
            auto* attributes = xcb_get_window_attributes_reply(
                c, xcb_get_window_attributes(c, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (!viewable) continue;
            if (windowName(c, children[i]) == name) {
                auto* geometry =
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
                auto* where = xcb_translate_coordinates_reply(
                    c, xcb_translate_coordinates(c, children[i], root, 0, 0), nullptr);
                if (geometry && where)
                    found = QRect(where->dst_x, where->dst_y, geometry->width, geometry->height);
                free(geometry);
                free(where);
            } else {
                pending.push_back(children[i]);
            }
        }
        free(tree);
    }
    xcb_disconnect(c);
    return found;
}

// Where a widget's window really is on the root, and whether it is mapped and viewable.
struct RootPlacement {
    QRect rect;
    bool viewable = false;
};
inline RootPlacement placementOf(QWidget* widget) {
    RootPlacement out;
    if (!widget || !widget->windowHandle()) return out;
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return out;
    const auto window = static_cast<xcb_window_t>(widget->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* where = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    auto* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (geometry && where)
        out.rect = QRect(where->dst_x, where->dst_y, geometry->width, geometry->height);
    out.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(geometry);
    free(where);
    free(attributes);
    xcb_disconnect(c);
    return out;
}

// What another client reads from the clipboard as `type`, through xclip (empty when nothing). The
// event loop runs meanwhile, so that this process can answer when it owns the clipboard.
inline QByteArray clipboardAs(const QString& type, int timeoutMs = test::kEventWaitMs) {
    QProcess xclip;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display());
    xclip.setProcessEnvironment(env);
    xclip.start(QStringLiteral("/usr/bin/xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                 QStringLiteral("-t"), type});
    if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, timeoutMs)) {
        xclip.kill();
        xclip.waitForFinished();
        return {};
    }
    return xclip.exitCode() == 0 ? xclip.readAllStandardOutput() : QByteArray();
}

// The PNG the clipboard offers (null when there is none).
inline QImage clipboardPng() {
    QImage image;
    image.loadFromData(clipboardAs(QStringLiteral("image/png")), "PNG");
    return image;
}

inline QPoint centreOf(const QWidget* widget) {
    return widget->mapToGlobal(widget->rect().center());
}

inline volatile sig_atomic_t colorWindowIsSlow = 0;

[[noreturn]] inline void runColorWindow(const QByteArray& spec) {
    struct sigaction slow {};
    slow.sa_handler = [](int) { colorWindowIsSlow = 1; };
    slow.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &slow, nullptr);
    const QList<QByteArray> parts = spec.split(',');
    if (parts.size() < 7) ::_exit(2);
    const int x = parts[0].toInt(), y = parts[1].toInt(), w = parts[2].toInt(),
              h = parts[3].toInt();
    const uint32_t colour = parts[4].toUInt(nullptr, 16);
    const QByteArray cls = parts[5];
    const QByteArray title = parts.mid(6).join(',');
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) ::_exit(3);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const int repaintDelay = qEnvironmentVariableIntValue("TAVRINE_TEST_COLOR_WINDOW_REPAINT_MS");
    const QByteArray background = qgetenv("TAVRINE_TEST_COLOR_WINDOW_BACKGROUND");
    const bool serverFills = !background.isEmpty();
    const bool clientPaints = repaintDelay > 0 || serverFills;
    const uint32_t values[] = {serverFills        ? background.toUInt(nullptr, 16)
                               : repaintDelay > 0 ? uint32_t(XCB_BACK_PIXMAP_NONE)
                                                  : colour,
                               // A client that never paints does not ask to be told when to.
                               clientPaints ? uint32_t(XCB_EVENT_MASK_EXPOSURE) : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      (serverFills || repaintDelay <= 0 ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) |
                          XCB_CW_EVENT_MASK,
                      values);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, XCB_GC_FOREGROUND, &colour);
    QByteArray wmClass = cls + '\0' + cls + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmClass.size()), wmClass.constData());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.constData());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, internAtom(c, "_NET_WM_NAME"),
                        internAtom(c, "UTF8_STRING"), 8, static_cast<uint32_t>(title.size()),
                        title.constData());
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, internAtom(c, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_NORMAL_HINTS with a user-given position and size, so the window manager keeps them.
    uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = static_cast<uint32_t>(x);
    hints[2] = static_cast<uint32_t>(y);
    hints[3] = static_cast<uint32_t>(w);
    hints[4] = static_cast<uint32_t>(h);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c, win);
    xcb_flush(c);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        const bool exposed = (e->response_type & 0x7f) == XCB_EXPOSE &&
                             reinterpret_cast<xcb_expose_event_t*>(e)->count == 0;
        free(e);
        if (!exposed || !clientPaints) continue;
        if (colorWindowIsSlow && repaintDelay > 0)
            QThread::msleep(static_cast<unsigned long>(repaintDelay));
        const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &all);
        xcb_flush(c);
    }
    ::_exit(0);
}

// Call from a static initialiser of a test file: turns this process into a window when asked.
inline bool runColorWindowIfRequested() {
    const QByteArray spec = qgetenv("TAVRINE_TEST_COLOR_WINDOW");
    if (!spec.isEmpty()) runColorWindow(spec);
    return false;
}

// A window of another process; stopped by its PID when this object goes.
class ForeignWindow {
public:
    // repaintDelayMs > 0: a window that repaints that late once slowed down (see runColorWindow);
    // serverBackground: the background the server fills in before the client paints.
    ForeignWindow(QRect geometry, QRgb colour, const QString& cls, const QString& title,
                  int repaintDelayMs = 0, std::optional<QRgb> serverBackground = std::nullopt) {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        const QString spec = QStringLiteral("%1,%2,%3,%4,%5,%6,%7")
                                 .arg(geometry.x())
                                 .arg(geometry.y())
                                 .arg(geometry.width())
                                 .arg(geometry.height())
                                 .arg(colour & 0xffffff, 6, 16, QLatin1Char('0'))
                                 .arg(cls, title);
        m_pid = startChild(
            QString::fromLocal8Bit(self, n), {},
            {QStringLiteral("DISPLAY=") + display(),
             QStringLiteral("TAVRINE_TEST_COLOR_WINDOW=") + spec,
             QStringLiteral("TAVRINE_TEST_COLOR_WINDOW_REPAINT_MS=%1").arg(repaintDelayMs),
             QStringLiteral("TAVRINE_TEST_COLOR_WINDOW_BACKGROUND=%1")
                 .arg(serverBackground ? QStringLiteral("%1").arg(*serverBackground & 0xffffff, 6,
                                                                  16, QLatin1Char('0'))
                                       : QString()),
             QStringLiteral("ASAN_OPTIONS=detect_leaks=0")});
    }
    ~ForeignWindow() { stopChild(m_pid, 500); }
    pid_t pid() const { return m_pid; }
    // A window made with a repaint delay paints that late from now on.
    void slowDown() const {
        if (m_pid > 0) ::kill(m_pid, SIGUSR1);
    }

private:
    pid_t m_pid = -1;
};

// A program of another client on the test's display; stopped by its PID when this object goes.
class Program {
public:
    Program() = default;
    // `environment` adds to ours (the display is always ours).
    Program(const QString& path, const QStringList& args, const QStringList& environment = {}) {
        start(path, args, environment);
    }
    ~Program() { stopChild(m_pid, 1000); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool start(const QString& path, const QStringList& args, QStringList environment = {}) {
        environment << QStringLiteral("DISPLAY=") + display();
        m_pid = startChild(path, args, environment);
        return started();
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// How a terminal draws its text: in a font (an Xft pattern, which may name its pixel size and
// smoothing) of `points` (none when empty), black on white, its window named `title`
// (xterm's own name when empty).
struct TerminalLook {
    QString font = QStringLiteral("DejaVu Sans Mono");
    QString points = QStringLiteral("12");
    QString title;
};

// An xterm at `geometry` ("COLUMNSxROWS+X+Y") showing `text`, which it reads from `file`, with its
// cursor hidden; stopped by its PID when this object goes.
class Terminal {
public:
    Terminal(const QString& file, const QString& text, const QString& geometry,
             const TerminalLook& look = {}) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly)) return;
        // The escape sequence that hides the cursor, then the text.
        out.write("\x1b[?25l" + text.toUtf8());
        out.close();
        QStringList args{QStringLiteral("-hold"), QStringLiteral("-geometry"), geometry};
        if (!look.title.isEmpty()) args << QStringLiteral("-T") << look.title;
        args << QStringLiteral("-fa") << look.font;
        if (!look.points.isEmpty()) args << QStringLiteral("-fs") << look.points;
        args << QStringLiteral("-bg") << QStringLiteral("white") << QStringLiteral("-fg")
             << QStringLiteral("black") << QStringLiteral("-e") << QStringLiteral("/bin/cat")
             << file;
        m_program.start(QStringLiteral("/usr/bin/xterm"), args);
    }
    bool started() const { return m_program.started(); }

private:
    Program m_program;
};

// How many pixels of `image` (of `area` of it, when given) are darker than `grey`.
inline int darkPixels(const QImage& image, int grey, const QRect& area = {}) {
    const QRect inside = area.isEmpty() ? image.rect() : area.intersected(image.rect());
    const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) n += qGray(row[x]) < grey ? 1 : 0;
    }
    return n;
}

// The screen's pixels in `area` (all of the root when empty) once programs have drawn there:
// once `drawn` holds of them and two grabs a moment apart agree. Null when that did not happen
// within test::kEventWaitMs.
inline QImage settledGrab(const std::function<bool(const QImage&)>& drawn, const QRect& area = {}) {
    QImage last;
    QImage settled;
    pumpUntil([&] {
        pumpFor(200);
        const QImage now = grabRoot(area);
        if (now.isNull() || !drawn(now)) return false;
        const bool same = now == last;
        last = now;
        if (same) settled = now;
        return same;
    });
    return settled;
}

// The desk most suites act on: openbox, the scene over the primary screen and, for suites about
// windows that must never take the focus, another application's window in front holding it.
// Taken down in reverse order: that window, the scene, then openbox.
class Desk {
public:
    ::testing::AssertionResult start(std::optional<QRect> front = std::nullopt) {
        if (!m_wm.start()) return ::testing::AssertionFailure() << "openbox did not start";
        m_scene = std::make_unique<Scene>(QGuiApplication::primaryScreen()->geometry());
        if (!m_scene->showAndWait())
            return ::testing::AssertionFailure() << "the scene was not painted";
        if (!front) return ::testing::AssertionSuccess();
        m_front = std::make_unique<ForeignWindow>(*front, 0x3c7dd9, QStringLiteral("Editor"),
                                                  QStringLiteral("Draft"));
        const auto scene = static_cast<quint32>(m_scene->winId());
        auto otherIsActive = [scene] { return activeWindow() != 0 && activeWindow() != scene; };
        // Openbox gives a new window the focus; where it did not, the user clicks into it.
        if (!pumpUntil(otherIsActive, 3000)) click(front->center());
        if (!pumpUntil(otherIsActive, test::kEventWaitMs))
            return ::testing::AssertionFailure() << "the other application never got the focus";
        return ::testing::AssertionSuccess();
    }

    pid_t windowManagerPid() const { return m_wm.pid(); }

private:
    WindowManager m_wm;
    std::unique_ptr<Scene> m_scene;
    std::unique_ptr<ForeignWindow> m_front;
};

}  // namespace tavrine::test::x11
