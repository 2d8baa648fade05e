// The production permission operations against a real X server (the fixture's private Xvfb).

#include <gtest/gtest.h>

#include <QCoroTask>

#include "LogCapture.h"
#include "capture_engine/permission/PermissionSystemOperations.h"
#include "platform/x11/PermissionX11.h"
#include "platform/x11/X11ScreenCaptureService.h"

namespace tavrine {
namespace {

using R = ScreenCaptureAccessProbeResult;

// The real service over the fixture's display.
std::shared_ptr<ScreenCaptureService> service() {
    // A function-local static, so the tests share one service and its connection instead of
    // opening a new one for each call.
    static const std::shared_ptr<ScreenCaptureService> instance = X11ScreenCaptureService::make(
        {.scheduler = &Scheduler::main(), .registry = &OwnWindowRegistry::shared()});
    return instance;
}

TEST(PermissionOnX11, PreflightAndTheTwoByTwoProbeSucceed) {
    // Fatal on purpose: in a Wayland session the checks below would fail for a reason that has
    // nothing to do with them.
    ASSERT_FALSE(x11permission::isWaylandSession());
    const auto& live = ScreenCapturePermissionDependencies::live(service());
    EXPECT_TRUE(live.cgPreflight());
    EXPECT_TRUE(live.cgRequest());
    EXPECT_EQ(QCoro::waitFor(live.sckAccessProbe()), R::authorized);
}

TEST(PermissionOnX11, RepairReopensTheConnectionAndProbesAgain) {
    test::LogCapture logs;
    // Starts from the switched-off state, so the cleared reason and count below prove that the
    // probe after the repair updated them.
    std::optional<SCKDisableReason> reason = SCKDisableReason::transientFailures;
    int failures = 3;
    PermissionSystemOperations ops(
        ScreenCapturePermissionDependencies::live(service()), reason, failures,
        PermissionSystemOperations::Environment::production(service(), Scheduler::main()));
    EXPECT_TRUE(ops.cgPreflight());
    EXPECT_TRUE(logs.contains("X server reachable: true"));
    EXPECT_EQ(QCoro::waitFor(ops.restartReplayd()), R::authorized);
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_EQ(failures, 0);
    // No permission record exists here to reset.
    EXPECT_FALSE(QCoro::waitFor(ops.resetTCCEntry()));
}

TEST(PermissionOnX11, AWaylandSessionIsAConfigurationFailure) {
    const QByteArray old = qgetenv("XDG_SESSION_TYPE");
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto& live = ScreenCapturePermissionDependencies::live(service());
    EXPECT_FALSE(live.cgPreflight());
    EXPECT_EQ(QCoro::waitFor(live.sckAccessProbe()), R::configurationFailure);
    qputenv("XDG_SESSION_TYPE", old);
    // The same live object answers differently once the variable is restored, so the session type
    // is read at each call and not remembered.
    EXPECT_TRUE(live.cgPreflight());
}

// Whether an X server answers, and what the session type alone says, for the environments a
// desktop can start the program in.
TEST(PermissionOnX11, TheDisplayCheckFollowsTheEnvironment) {
    // These copies serve the restore at the end, and the first two cases point into display's
    // data, so it must outlive the loop that changes the variable.
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    struct Case {
        const char* display;  // nullptr: unset
        const char* sessionType;
        bool reachable;
        bool wayland;
        bool waylandSessionType;
    };
    // The session type is compared without regard to case. With DISPLAY unset or empty the session
    // counts as Wayland even when the type says x11, while a display that is set but does not
    // answer is merely unreachable.
    const Case cases[] = {
        {display.constData(), "x11", true, false, false},
        {display.constData(), "Wayland", true, true, true},  // a Wayland session lending X
        {nullptr, "wayland", false, true, true},
        {"", "x11", false, true, false},
        {":4093", "x11", false, false, false},  // no server listens there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " " + c.sessionType);
        if (c.display)
            qputenv("DISPLAY", c.display);
        else
            qunsetenv("DISPLAY");
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        EXPECT_EQ(x11permission::canReachX11Display(), c.reachable);
        EXPECT_EQ(x11permission::isWaylandSession(), c.wayland);
        EXPECT_EQ(x11permission::sessionTypeIsWayland(), c.waylandSessionType);
    }
    // Later tests need the fixture's display, so both variables are put back. The checks in the
    // loop are non-fatal, so a failed case still gets here.
    qputenv("DISPLAY", display);
    qputenv("XDG_SESSION_TYPE", session);
    EXPECT_TRUE(x11permission::canReachX11Display());
}

}  // namespace
}  // namespace tavrine
