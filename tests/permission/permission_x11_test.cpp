// The production permission operations against a real X server (the fixture's private Xvfb).

#include <gtest/gtest.h>

#include <QCoroTask>

#include "LogCapture.h"
#include "capture_engine/PermissionSystemOperations.h"
#include "platform/x11/PermissionX11.h"

namespace tavrine {
namespace {

using R = ScreenCaptureAccessProbeResult;

// Runs the live permission dependencies against an X11 display and checks their answers as they
// are and through PermissionSystemOperations. The session type is read from the environment, so
// the tests need an X11 session to start with. A coroutine answer is driven to its end with
// QCoro::waitFor, and the repair reports back through variables the test owns.
TEST(PermissionOnX11, PreflightAndTheTwoByTwoProbeSucceed) {
    ASSERT_FALSE(x11permission::isWaylandSession());
    const auto& live = ScreenCapturePermissionDependencies::live();
    EXPECT_TRUE(live.cgPreflight());
    EXPECT_TRUE(live.cgRequest());
    EXPECT_EQ(QCoro::waitFor(live.sckAccessProbe()), R::authorized);
}

TEST(PermissionOnX11, RepairReopensTheConnectionAndProbesAgain) {
    test::LogCapture logs;
    // Both start away from their cleared values, so the checks after restartReplayd prove that a
    // successful probe resets them through the references.
    std::optional<SCKDisableReason> reason = SCKDisableReason::transientFailures;
    int failures = 3;
    PermissionSystemOperations ops(ScreenCapturePermissionDependencies::live(), reason, failures,
                                   PermissionSystemOperations::Environment::production());
    EXPECT_TRUE(ops.cgPreflight());
    EXPECT_TRUE(logs.contains("CGPreflightScreenCaptureAccess: true"));
    EXPECT_EQ(QCoro::waitFor(ops.restartReplayd()), R::authorized);
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_EQ(failures, 0);
    // No permission record exists here to reset.
    EXPECT_FALSE(QCoro::waitFor(ops.resetTCCEntry()));
}

TEST(PermissionOnX11, AWaylandSessionIsAConfigurationFailure) {
    const QByteArray old = qgetenv("XDG_SESSION_TYPE");
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto& live = ScreenCapturePermissionDependencies::live();
    // EXPECT lets the test run on after a failure, so the variable, which the whole process
    // shares, still gets its old value back.
    EXPECT_FALSE(live.cgPreflight());
    EXPECT_EQ(QCoro::waitFor(live.sckAccessProbe()), R::configurationFailure);
    qputenv("XDG_SESSION_TYPE", old);
    EXPECT_TRUE(live.cgPreflight());
}

}  // namespace
}  // namespace tavrine
