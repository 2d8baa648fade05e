#pragma once

// The bases of end-to-end suites that need a window manager: one openbox, or the whole desk
// (x11::Desk), started before the suite's first test and stopped after its last.
#include <gtest/gtest.h>

#include <QRect>
#include <optional>

#include "capture/overlay/X11TestSupport.h"

namespace tavrine::test {

class WindowManagerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_wm = new x11::WindowManager();
        ASSERT_TRUE(s_wm->start()) << "openbox did not start";
    }
    static void TearDownTestSuite() {
        delete s_wm;
        s_wm = nullptr;
    }
    static pid_t windowManagerPid() { return s_wm ? s_wm->pid() : -1; }

private:
    static inline x11::WindowManager* s_wm = nullptr;
};

// The desk most suites act on: openbox, the scene and, for a suite that starts it with a
// `front` rectangle, another application's window there holding the focus. A suite whose desk
// has such a window starts it in its own SetUpTestSuite through startDesk.
class DeskSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startDesk(); }
    static void TearDownTestSuite() {
        delete s_desk;
        s_desk = nullptr;
    }
    static void startDesk(std::optional<QRect> front = std::nullopt) {
        s_desk = new x11::Desk();
        ASSERT_TRUE(s_desk->start(front));
    }
    static pid_t windowManagerPid() { return s_desk ? s_desk->windowManagerPid() : -1; }

private:
    static inline x11::Desk* s_desk = nullptr;
};

}  // namespace tavrine::test
