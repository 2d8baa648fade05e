// The countdown badge of a delayed capture under openbox with two virtual desktops, while the
// keyboard stays with another application's window, as the user meets it: Escape cancels the
// countdown wherever the keyboard is and never reaches that window, and is the window's own again
// once the badge has gone.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QTest>
#include <memory>
#include <vector>

#include "VirtualDesktops.h"
#include "capture/overlay/CountdownOverlay.h"
#include "platform/x11/KeyGrabber.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// Another application's window that counts the keys it is sent: a connection and a window of its
// own, like an editor the user types in.
class KeyCountingWindow {
public:
    KeyCountingWindow(QRect geometry, const QByteArray& title) : m_geometry(geometry) {
        m_c = x11::connectToTestDisplay();
        if (!m_c) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        const uint32_t values[] = {0xf4f1e8, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(
            m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, static_cast<int16_t>(geometry.x()),
            static_cast<int16_t>(geometry.y()), static_cast<uint16_t>(geometry.width()),
            static_cast<uint16_t>(geometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                            8, static_cast<uint32_t>(title.size()), title.constData());
        const QByteArray wmClass("editor\0Editor\0", 14);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS,
                            XCB_ATOM_STRING, 8, static_cast<uint32_t>(wmClass.size()),
                            wmClass.constData());
        // It takes the keyboard when the window manager gives it (WM_HINTS input).
        const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_HINTS,
                            XCB_ATOM_WM_HINTS, 32, 9, hints);
        uint32_t normal[18] = {};
        normal[0] = 1 | 2;  // USPosition | USSize: the window manager keeps them
        normal[1] = static_cast<uint32_t>(geometry.x());
        normal[2] = static_cast<uint32_t>(geometry.y());
        normal[3] = static_cast<uint32_t>(geometry.width());
        normal[4] = static_cast<uint32_t>(geometry.height());
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, normal);
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
    }
    ~KeyCountingWindow() {
        if (!m_c) return;
        xcb_destroy_window(m_c, m_window);
        xcb_flush(m_c);
        xcb_disconnect(m_c);
    }
    KeyCountingWindow(const KeyCountingWindow&) = delete;
    KeyCountingWindow& operator=(const KeyCountingWindow&) = delete;

    quint32 id() const { return m_window; }
    QRect geometry() const { return m_geometry; }
    // The keys pressed in the window so far.
    int presses() {
        if (!m_c) return 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++m_presses;
            free(event);
        }
        return m_presses;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_window = 0;
    QRect m_geometry;
    int m_presses = 0;
};

// Another application that holds Escape on the root window, as a global shortcut does.
class EscapeHolder {
public:
    EscapeHolder() {
        m_c = x11::connectToTestDisplay();
        if (!m_c) return;
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
        // The key codes that give Escape, read from the keyboard map.
        auto* map = xcb_get_keyboard_mapping_reply(
            m_c,
            xcb_get_keyboard_mapping(
                m_c, setup->min_keycode,
                static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (!map) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        for (int code = setup->min_keycode; code <= setup->max_keycode; ++code)
            if (syms[(code - setup->min_keycode) * per] == kEscapeKeysym)
                m_held.push_back(static_cast<xcb_keycode_t>(code));
        free(map);
        // Plain Escape with any lock on (openbox holds Alt+Escape, so not AnyModifier).
        const uint16_t lockSets[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
        for (xcb_keycode_t code : m_held)
            for (const uint16_t locks : lockSets)
                xcb_grab_key(m_c, 0, root, locks, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_flush(m_c);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));  // grabbed now
    }
    ~EscapeHolder() {
        if (m_c) xcb_disconnect(m_c);  // its grabs go with it
    }
    EscapeHolder(const EscapeHolder&) = delete;
    EscapeHolder& operator=(const EscapeHolder&) = delete;
    bool holds() const { return m_c && !m_held.empty(); }
    // The Escape presses the holder was sent.
    int presses() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++m_presses;
            free(event);
        }
        return m_presses;
    }

private:
    xcb_connection_t* m_c = nullptr;
    std::vector<xcb_keycode_t> m_held;
    int m_presses = 0;
};

void flushDeferred() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class CountdownEscapeX11 : public x11::TwoDesktopsSuite {
protected:
    void SetUp() override {
        TwoDesktopsSuite::SetUp();
        if (HasFatalFailure()) return;
        grabber = X11KeyGrabber::create();
        ASSERT_NE(grabber, nullptr);
        overlay.setEscapeKeyGrabber(grabber.get());
    }
    void TearDown() override {
        overlay.dismiss();
        flushDeferred();
        x11::pumpFor(100);
    }

    // The user works in the window: a click into it gives it the keyboard.
    static void workIn(KeyCountingWindow& window) {
        const QPoint inside = window.geometry().center();
        x11::click(inside);
        if (!x11::pumpUntil([&] { return x11::activeWindow() == window.id(); }, 3000))
            x11::click(inside);
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == window.id(); }))
            << "the window never got the keyboard";
    }
    static void pressEscape() { ASSERT_EQ(x11::xdotool({"key", "Escape"}), 0); }
    // The badge is on the screen the user looks at.
    bool badgeOnScreen() {
        return x11::pumpUntil([&] {
            return overlay.panel() && overlay.panel()->windowHandle() &&
                   overlay.panel()->windowHandle()->isExposed() &&
                   x11::placementOf(overlay.panel()).viewable;
        });
    }

    std::unique_ptr<X11KeyGrabber> grabber;
    CountdownOverlay overlay;
};

TEST_F(CountdownEscapeX11, EscapeCancelsWhereverTheKeyboardIsAndNeverReachesTheWindow) {
    x11::Scene desktop(QGuiApplication::primaryScreen()->geometry());
    ASSERT_TRUE(desktop.showAndWait());
    KeyCountingWindow editor(QRect(240, 160, 640, 420), "Draft");
    workIn(editor);
    // Without a countdown, Escape is the window's.
    pressEscape();
    ASSERT_TRUE(x11::pumpUntil([&] { return editor.presses() == 1; }));

    int cancels = 0;
    overlay.show(5, [&] { ++cancels; });
    ASSERT_TRUE(badgeOnScreen());
    x11::pumpFor(300);
    EXPECT_EQ(overlay.panel()->view()->caption(), QStringLiteral("ESC to cancel"));
    EXPECT_EQ(x11::activeWindow(), editor.id()) << "the keyboard stays with the user's window";
    x11::saveScreenshot(QStringLiteral("countdown-badge-escape-caption"));
    x11::grabRoot(overlay.panel()->frameGeometry().adjusted(-60, -40, 60, 40))
        .save(x11::screenshotPath(QStringLiteral("countdown-badge-escape-caption-close")));

    pressEscape();
    EXPECT_TRUE(x11::pumpUntil([&] { return cancels == 1; })) << "Escape did not cancel";
    EXPECT_EQ(overlay.panel(), nullptr);
    EXPECT_FALSE(overlay.holdsEscape());
    // The next Escape is the window's again; the one that cancelled never reached it (the
    // server delivers them in order).
    pressEscape();
    ASSERT_TRUE(x11::pumpUntil([&] { return editor.presses() >= 2; }));
    EXPECT_EQ(editor.presses(), 2);
    EXPECT_EQ(cancels, 1);
}

TEST_F(CountdownEscapeX11, OnTheOtherDesktopTheBadgeShowsAndEscapeCancels) {
    KeyCountingWindow first(QRect(240, 160, 640, 420), "Draft");
    workIn(first);
    int cancels = 0;
    overlay.show(5, [&] { ++cancels; });
    ASSERT_TRUE(badgeOnScreen());

    // The user moves to the second desktop and works in a window there.
    ASSERT_TRUE(x11::switchToDesktop(1));
    KeyCountingWindow second(QRect(1000, 500, 600, 400), "Notes");
    workIn(second);
    EXPECT_EQ(x11::desktopOfWindow(second.id()), 1);
    ASSERT_NE(overlay.panel(), nullptr);
    EXPECT_TRUE(x11::pumpUntil([&] { return x11::placementOf(overlay.panel()).viewable; }))
        << "the badge stayed behind on the first desktop";
    x11::pumpFor(300);
    x11::saveScreenshot(QStringLiteral("countdown-badge-second-desktop"));

    pressEscape();
    EXPECT_TRUE(x11::pumpUntil([&] { return cancels == 1; })) << "Escape did not cancel";
    pressEscape();
    ASSERT_TRUE(x11::pumpUntil([&] { return second.presses() >= 1; }));
    EXPECT_EQ(second.presses(), 1);
    EXPECT_EQ(first.presses(), 0);
}

// However the countdown ends (it runs out and the capture follows, it fails, or it is cancelled
// from the menu), the badge is dismissed and Escape is the user's again.
TEST_F(CountdownEscapeX11, WhenTheCountdownEndsEscapeIsTheWindowsAgain) {
    KeyCountingWindow editor(QRect(240, 160, 640, 420), "Draft");
    workIn(editor);
    int cancels = 0;
    int expected = 0;
    for (const bool replacedFirst : {false, true}) {
        SCOPED_TRACE(replacedFirst ? "a second badge replaced the first" : "one badge");
        overlay.show(3, [&] { ++cancels; });
        if (replacedFirst) overlay.show(2, [&] { ++cancels; });
        ASSERT_TRUE(badgeOnScreen());
        overlay.dismiss();
        flushDeferred();
        pressEscape();
        ++expected;
        EXPECT_TRUE(x11::pumpUntil([&] { return editor.presses() == expected; }))
            << "Escape stayed grabbed after the countdown";
    }
    EXPECT_EQ(cancels, 0);
}

// Another application holds Escape, so it gets the key whatever has the keyboard: the caption says
// a click cancels, and it does.
TEST_F(CountdownEscapeX11, WhileAnotherApplicationHoldsEscapeAClickCancels) {
    x11::Scene desktop(QGuiApplication::primaryScreen()->geometry());
    ASSERT_TRUE(desktop.showAndWait());
    KeyCountingWindow editor(QRect(240, 160, 640, 420), "Draft");
    workIn(editor);
    EscapeHolder holder;
    ASSERT_TRUE(holder.holds());
    int cancels = 0;
    overlay.show(5, [&] { ++cancels; });
    ASSERT_TRUE(badgeOnScreen());
    EXPECT_FALSE(overlay.holdsEscape());
    EXPECT_EQ(overlay.panel()->view()->caption(), QStringLiteral("Click to cancel"));
    x11::pumpFor(300);
    x11::grabRoot(overlay.panel()->frameGeometry().adjusted(-60, -40, 60, 40))
        .save(x11::screenshotPath(QStringLiteral("countdown-badge-click-caption")));

    pressEscape();
    ASSERT_TRUE(x11::pumpUntil([&] { return holder.presses() == 1; }));
    flushDeferred();
    EXPECT_EQ(cancels, 0);
    x11::click(x11::centreOf(overlay.panel()->view()) - QPoint(0, 10));
    EXPECT_TRUE(x11::pumpUntil([&] { return cancels == 1; })) << "the click did not cancel";
    EXPECT_EQ(overlay.panel(), nullptr);
}

}  // namespace
}  // namespace tavrine
