// The frontmost application as the window manager publishes it, on a private X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <cstring>

#include "capture/pipeline/DetectedContext.h"
#include "platform/x11/FrontmostApplication.h"

namespace tavrine {
namespace {

// Plays the window manager and another client: makes windows, sets their properties and the
// root's _NET_ACTIVE_WINDOW.
class X11Stage {
public:
    // Needs a running QGuiApplication on the X11 platform. The connection is borrowed from Qt, so
    // it is never closed here, and windows made through it belong to this process's own X client.
    X11Stage() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        c = x11->connection();
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    // Properties on the root outlive the windows they name, so they are removed too; otherwise the
    // next test would start with a stale active window or stacking list.
    ~X11Stage() {
        for (xcb_window_t w : windows) xcb_destroy_window(c, w);
        xcb_delete_property(c, root, atom("_NET_ACTIVE_WINDOW"));
        xcb_delete_property(c, root, atom("_NET_CLIENT_LIST_STACKING"));
        xcb_aux_sync();
    }
    // Creates the atom if the server does not know it yet. Each call waits for a reply, which must
    // be released with free.
    xcb_atom_t atom(const char* name) {
        auto reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }
    // The window stays unmapped unless asked for, which is enough for tests that only read
    // properties. It is recorded for the destructor, and the requests may still be queued on
    // return, so a sync has to follow before the server's state is relied on.
    xcb_window_t makeWindow(QRect geometry = QRect(0, 0, 10, 10), bool mapped = false) {
        const xcb_window_t w = xcb_generate_id(c);
        // Override-redirect: no window manager of another test in this process reacts to it.
        const uint32_t overrideRedirect = 1;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, int16_t(geometry.x()),
                          int16_t(geometry.y()), uint16_t(geometry.width()),
                          uint16_t(geometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        if (mapped) xcb_map_window(c, w);
        windows.push_back(w);
        return w;
    }
    // An application's window: its class, where it is, whether it is on the screen.
    xcb_window_t makeClientWindow(const QByteArray& wmClass, QRect geometry, bool mapped = true) {
        const xcb_window_t w = makeWindow(geometry, mapped);
        // WM_CLASS holds two strings, instance then class, each ended by a zero byte. Callers
        // therefore pass an explicit length: "xterm\0XTerm\0" is 12 bytes, and without the count
        // it would stop after the first five.
        setText(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        return w;
    }
    // The window manager's stacking order, bottom to top.
    void setStacking(const std::vector<xcb_window_t>& bottomToTop) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_CLIENT_LIST_STACKING"),
                            XCB_ATOM_WINDOW, 32, uint32_t(bottomToTop.size()), bottomToTop.data());
        xcb_aux_sync();
    }
    // Replaces the whole property and does not sync; the tests follow it with setActive or
    // setStacking, which do.
    void setText(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const QByteArray& bytes) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                            static_cast<uint32_t>(bytes.size()), bytes.constData());
    }
    // Changes only what the root announces, not the keyboard focus. Passing XCB_WINDOW_NONE stores
    // a zero, which is a different state from the property being absent.
    void setActive(xcb_window_t w) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_aux_sync();
    }
    // The server handles one client's requests in order, so the reply to this harmless question
    // proves that everything sent earlier on this connection has been processed.
    void xcb_aux_sync() {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_window_t> windows;
};

// Covers both ways of having no active window: first the property is missing, then it is present
// and holds zero.
TEST(FrontmostApplicationX11, NoActiveWindowMeansNoApplication) {
    X11Stage stage;
    EXPECT_FALSE(frontmostApplication().has_value());
    stage.setActive(XCB_WINDOW_NONE);
    EXPECT_FALSE(frontmostApplication().has_value());
    EXPECT_EQ(detectContext(), (DetectedContext{std::nullopt, AppCategory::other}));
}

TEST(FrontmostApplicationX11, ClassNameAndIdentifierOfTheActiveWindow) {
    X11Stage stage;
    const xcb_window_t xterm = stage.makeWindow();
    stage.setText(xterm, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, QByteArray("xterm\0XTerm\0", 12));
    stage.setActive(xterm);
    // The displayed name is the second WM_CLASS string. The identifier could come from either
    // string here; the test with foreign text settles that it is the class in lower case.
    EXPECT_EQ(frontmostApplication(),
              (FrontmostApplicationInfo{QStringLiteral("XTerm"), QStringLiteral("xterm")}));
    EXPECT_EQ(detectContext(), (DetectedContext{QStringLiteral("XTerm"), AppCategory::code}));

    const xcb_window_t gtk = stage.makeWindow();
    stage.setText(gtk, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                  QByteArray("gnome-terminal-server\0Gnome-terminal\0", 38));
    // An application id takes the place of the class as identifier and keeps its capitals, while
    // the name still comes from WM_CLASS.
    stage.setText(gtk, stage.atom("_GTK_APPLICATION_ID"), stage.atom("UTF8_STRING"),
                  QByteArray("org.gnome.Terminal"));
    stage.setActive(gtk);
    EXPECT_EQ(frontmostApplication(),
              (FrontmostApplicationInfo{QStringLiteral("Gnome-terminal"),
                                        QStringLiteral("org.gnome.Terminal")}));

    const xcb_window_t bare = stage.makeWindow();
    stage.setActive(bare);
    // A window without these properties still counts as an application, with both fields empty,
    // unlike the missing result when no window is active.
    EXPECT_EQ(frontmostApplication(), (FrontmostApplicationInfo{std::nullopt, std::nullopt}));
    EXPECT_EQ(detectContext(), (DetectedContext{std::nullopt, AppCategory::other}));
}

TEST(FrontmostApplicationX11, ForeignTextIsCleanedAndBounded) {
    X11Stage stage;
    const xcb_window_t w = stage.makeWindow();
    QByteArray hostile("x\0", 2);
    hostile += "\x1b[31mEvil\nName\r\t";
    hostile += QByteArray(2000, 'A');
    hostile += '\0';
    stage.setText(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, hostile);
    stage.setActive(w);
    const auto app = frontmostApplication();
    ASSERT_TRUE(app && app->localizedName);
    // The escape, newline, return and tab are dropped, leaving the 12 characters "[31mEvilName".
    // The limit counts what remains: 116 letters A fill it up to 128, whereas cutting first would
    // have left 124.
    EXPECT_TRUE(app->localizedName->startsWith(QStringLiteral("[31mEvilName")));
    EXPECT_EQ(app->localizedName->size(), 128);
    for (const QChar ch : *app->localizedName) EXPECT_GE(ch.unicode(), 0x20);
    // The instance here is just "x", so this shows the identifier is made from the cleaned and
    // shortened class.
    EXPECT_EQ(app->bundleIdentifier, app->localizedName->toLower());
}

// With one of our windows in front, a capture is credited to the topmost window of another
// application in its area: ours, windows off the screen and docks are passed over.
TEST(FrontmostApplicationX11, TheTopmostOtherWindowInAnArea) {
    X11Stage stage;
    QWidget history;
    history.setGeometry(300, 200, 500, 400);
    history.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&history));
    const auto ours = static_cast<xcb_window_t>(history.winId());
    EXPECT_TRUE(isOwnWindow(ours));

    // The terminal spans x 100 to 700 and y 100 to 500, the editor x 900 to 1300 and y 100 to 400.
    // Our own window, at x 300 to 800 and y 200 to 600, partly covers the terminal, and the areas
    // below rely on these numbers.
    const xcb_window_t terminal =
        stage.makeClientWindow(QByteArray("xterm\0XTerm\0", 12), QRect(100, 100, 600, 400));
    const xcb_window_t editor =
        stage.makeClientWindow(QByteArray("gedit\0Gedit\0", 12), QRect(900, 100, 400, 300));
    const xcb_window_t minimised =
        stage.makeClientWindow(QByteArray("files\0Files\0", 12), QRect(100, 100, 800, 600), false);
    const xcb_window_t panel =
        stage.makeClientWindow(QByteArray("tint2\0Tint2\0", 12), QRect(0, 0, 1920, 30));
    const xcb_atom_t dock = stage.atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(stage.c, XCB_PROP_MODE_REPLACE, panel, stage.atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &dock);
    // The terminal was made on our own connection and is still not ours, so sharing the connection
    // is not enough for isOwnWindow.
    EXPECT_FALSE(isOwnWindow(terminal));
    EXPECT_FALSE(isOwnWindow(0));
    stage.setStacking({terminal, editor, minimised, ours, panel});
    // Polls until some window is found, giving the newly shown windows time to count as on the
    // screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return topmostOtherWindowIn(QRect(0, 0, 1920, 1080)); }));

    struct Case {
        const char* name;
        QRect area;
        xcb_window_t expected;
    };
    // Overlap is enough; the area need not lie inside the window. The first area meets the panel,
    // our window and the unmapped one, all passed over, misses the editor at x 900, and so reaches
    // the terminal. The fourth lies inside our window and the unmapped one but beyond the
    // terminal's right edge at 700, so nothing is left.
    const Case cases[] = {
        {"under our window and the panel", QRect(350, 0, 200, 300), terminal},
        {"the whole display", QRect(0, 0, 1920, 1080), editor},
        {"the editor alone", QRect(1000, 200, 50, 50), editor},
        {"only our window there", QRect(750, 550, 40, 40), 0},
        {"the desktop alone", QRect(1500, 700, 100, 100), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topmostOtherWindowIn(c.area), c.expected);
    }
    EXPECT_EQ(applicationOfWindow(terminal),
              (FrontmostApplicationInfo{QStringLiteral("XTerm"), QStringLiteral("xterm")}));
    // A target that names a window is resolved from it, even with an empty area. With window 0,
    // the area decides, using the same rectangles as in the table above.
    EXPECT_EQ(detectContextAt(CaptureTarget{terminal, {}}).appName, QStringLiteral("XTerm"));
    EXPECT_EQ(detectContextAt(CaptureTarget{0, QRectF(350, 0, 200, 300)}),
              (DetectedContext{QStringLiteral("XTerm"), AppCategory::code}));
    EXPECT_EQ(detectContextAt(CaptureTarget{0, QRectF(1500, 700, 100, 100)}),
              (DetectedContext{std::nullopt, AppCategory::other}));

    // The active window being ours is what makes a capture look past it.
    stage.setActive(ours);
    EXPECT_TRUE(detectContext().ownWindowInFront);
    stage.setActive(terminal);
    EXPECT_FALSE(detectContext().ownWindowInFront);
}

// The keyboard goes back after a capture only while one of our windows holds it, or nobody does
// (ours just went): a window of another application that has it keeps it.
TEST(FrontmostApplicationX11, TheKeyboardGoesBackOnlyFromOurWindowsOrFromNobody) {
    X11Stage stage;
    // Another application: a connection of its own with two windows on the screen.
    xcb_connection_t* other = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    // xcb_connect returns an object even when it fails, so the error has to be asked for.
    ASSERT_FALSE(xcb_connection_has_error(other));
    // These windows belong to the second connection and are not in the stage's list; closing that
    // connection removes them.
    auto otherWindow = [&] {
        const xcb_window_t w = xcb_generate_id(other);
        xcb_create_window(other, XCB_COPY_FROM_PARENT, w, stage.root, 0, 0, 40, 40, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(other, w);
        return w;
    };
    const xcb_window_t worksIn = otherWindow();
    const xcb_window_t movedTo = otherWindow();
    // Never mapped: X refuses the focus to a window that is not viewable, so handing the keyboard
    // to it has to report false.
    const xcb_window_t hidden = xcb_generate_id(other);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, hidden, stage.root, 0, 0, 40, 40, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // Requests on two connections have no order between them. Without this wait, the stage could
    // set the focus to a window the server has not created yet.
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    // One of ours, as an overlay that took the keyboard.
    const xcb_window_t ours = stage.makeWindow();
    // Has to be mapped, or the server would reject the focus request for it in the rows below.
    xcb_map_window(stage.c, ours);
    stage.xcb_aux_sync();

    struct Case {
        const char* name;
        xcb_window_t focus;
        xcb_window_t target;
        bool returned;
    };
    const Case cases[] = {
        {"from our window", ours, worksIn, true},
        {"from nobody", XCB_NONE, worksIn, true},
        {"from the pointer root", XCB_INPUT_FOCUS_POINTER_ROOT, worksIn, true},
        {"from the root", stage.root, worksIn, true},
        {"from the window the user moved to", movedTo, worksIn, false},
        {"to the window that has it", worksIn, worksIn, false},
        {"to a window not on the screen", ours, hidden, false},
        {"to no window", ours, XCB_WINDOW_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each row because a successful return moves the focus: after the first row
        // it sits on worksIn.
        xcb_set_input_focus(stage.c, XCB_INPUT_FOCUS_NONE, c.focus, XCB_CURRENT_TIME);
        stage.xcb_aux_sync();
        // Asked before returnKeyboardTo, which may change the answer. It stays true in the last
        // two rows, where only the target stands in the way of a return.
        EXPECT_EQ(keyboardWithUsOrNobody(), c.focus != movedTo && c.focus != worksIn);
        EXPECT_EQ(returnKeyboardTo(c.target), c.returned);
    }
    // Puts the focus back to following the pointer before the windows go, so later tests do not
    // inherit a focus left on one of them.
    xcb_set_input_focus(stage.c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
    stage.xcb_aux_sync();
    xcb_disconnect(other);
}

}  // namespace
}  // namespace tavrine
