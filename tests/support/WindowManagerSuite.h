#pragma once

// The base of end-to-end suites that need a window manager: one openbox, started before the
// suite's first test and stopped after its last.
#include <gtest/gtest.h>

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

}  // namespace tavrine::test
