#pragma once

// Suites about virtual desktops: one openbox with two desktops, started before the suite's first
// test and stopped after its last (by its PID), and what a pager reads and asks of it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "capture/overlay/X11TestSupport.h"

namespace tavrine::test::x11 {

// One CARDINAL of a window's property as another client reads it; -1 without it.
inline long long cardinalProperty(quint32 window, const char* property) {
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return -1;
    if (window == 0) window = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, internAtom(c, property), XCB_ATOM_CARDINAL, 0, 1),
        &error);
    free(error);
    long long out = -1;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const quint32*>(xcb_get_property_value(reply));
    free(reply);
    xcb_disconnect(c);
    return out;
}

// The root's _NET_NUMBER_OF_DESKTOPS and _NET_CURRENT_DESKTOP.
inline long long desktopCount() {
    return cardinalProperty(0, "_NET_NUMBER_OF_DESKTOPS");
}
inline long long userDesktop() {
    return cardinalProperty(0, "_NET_CURRENT_DESKTOP");
}
// The desktop the window manager keeps a client window on (_NET_WM_DESKTOP).
inline long long desktopOfWindow(quint32 window) {
    return window ? cardinalProperty(window, "_NET_WM_DESKTOP") : -1;
}

// Moves the user to another desktop as a pager does, and waits until the window manager is there.
inline bool switchToDesktop(int desktop) {
    if (userDesktop() == desktop) return true;
    if (xdotool({QStringLiteral("set_desktop"), QString::number(desktop)}) != 0) return false;
    const bool there = pumpUntil([desktop] { return userDesktop() == desktop; });
    pumpFor(200);  // the window manager has hidden and shown the windows of both
    return there;
}

// Openbox with two virtual desktops; each test starts on the first.
class TwoDesktopsSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_wm = new WindowManager();
        ASSERT_TRUE(s_wm->start()) << "openbox did not start";
        ASSERT_EQ(xdotool({QStringLiteral("set_num_desktops"), QStringLiteral("2")}), 0);
        ASSERT_TRUE(pumpUntil([] { return desktopCount() == 2; }))
            << "openbox did not take two desktops";
    }
    static void TearDownTestSuite() {
        delete s_wm;
        s_wm = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(switchToDesktop(0)); }

private:
    static inline WindowManager* s_wm = nullptr;
};

}  // namespace tavrine::test::x11
