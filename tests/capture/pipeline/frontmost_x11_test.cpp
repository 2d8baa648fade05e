// The frontmost application as the window manager publishes it, on a private X server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstring>

#include "capture/pipeline/DetectedContext.h"
#include "platform/x11/FrontmostApplication.h"

namespace tavrine {
namespace {

// Plays the window manager and another client: makes windows, sets their properties and the
// root's _NET_ACTIVE_WINDOW.
class X11Stage {
public:
    X11Stage() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        c = x11->connection();
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~X11Stage() {
        for (xcb_window_t w : windows) xcb_destroy_window(c, w);
        xcb_delete_property(c, root, atom("_NET_ACTIVE_WINDOW"));
        xcb_aux_sync();
    }
    xcb_atom_t atom(const char* name) {
        auto reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }
    xcb_window_t makeWindow() {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        windows.push_back(w);
        return w;
    }
    void setText(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const QByteArray& bytes) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                            static_cast<uint32_t>(bytes.size()), bytes.constData());
    }
    void setActive(xcb_window_t w) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_aux_sync();
    }
    void xcb_aux_sync() {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_window_t> windows;
};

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
    EXPECT_EQ(frontmostApplication(),
              (FrontmostApplicationInfo{QStringLiteral("XTerm"), QStringLiteral("xterm")}));
    EXPECT_EQ(detectContext(), (DetectedContext{QStringLiteral("XTerm"), AppCategory::code}));

    const xcb_window_t gtk = stage.makeWindow();
    stage.setText(gtk, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                  QByteArray("gnome-terminal-server\0Gnome-terminal\0", 38));
    stage.setText(gtk, stage.atom("_GTK_APPLICATION_ID"), stage.atom("UTF8_STRING"),
                  QByteArray("org.gnome.Terminal"));
    stage.setActive(gtk);
    EXPECT_EQ(frontmostApplication(),
              (FrontmostApplicationInfo{QStringLiteral("Gnome-terminal"),
                                        QStringLiteral("org.gnome.Terminal")}));

    const xcb_window_t bare = stage.makeWindow();
    stage.setActive(bare);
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
    EXPECT_TRUE(app->localizedName->startsWith(QStringLiteral("[31mEvilName")));
    EXPECT_EQ(app->localizedName->size(), 128);
    for (const QChar ch : *app->localizedName) EXPECT_GE(ch.unicode(), 0x20);
    EXPECT_EQ(app->bundleIdentifier, app->localizedName->toLower());
}

// The keyboard goes back after a capture only while one of our windows holds it, or nobody does
// (ours just went): a window of another application that has it keeps it.
TEST(FrontmostApplicationX11, TheKeyboardGoesBackOnlyFromOurWindowsOrFromNobody) {
    X11Stage stage;
    // Another application: a connection of its own with two windows on the screen.
    xcb_connection_t* other = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    auto otherWindow = [&] {
        const xcb_window_t w = xcb_generate_id(other);
        xcb_create_window(other, XCB_COPY_FROM_PARENT, w, stage.root, 0, 0, 40, 40, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(other, w);
        return w;
    };
    const xcb_window_t worksIn = otherWindow();
    const xcb_window_t movedTo = otherWindow();
    const xcb_window_t hidden = xcb_generate_id(other);
    xcb_create_window(other, XCB_COPY_FROM_PARENT, hidden, stage.root, 0, 0, 40, 40, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    // One of ours, as an overlay that took the keyboard.
    const xcb_window_t ours = stage.makeWindow();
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
        xcb_set_input_focus(stage.c, XCB_INPUT_FOCUS_NONE, c.focus, XCB_CURRENT_TIME);
        stage.xcb_aux_sync();
        EXPECT_EQ(keyboardWithUsOrNobody(), c.focus != movedTo && c.focus != worksIn);
        EXPECT_EQ(returnKeyboardTo(c.target), c.returned);
    }
    xcb_set_input_focus(stage.c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
    stage.xcb_aux_sync();
    xcb_disconnect(other);
}

}  // namespace
}  // namespace tavrine
