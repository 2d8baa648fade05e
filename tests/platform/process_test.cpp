#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "platform/foundation/ProcessRunner.h"

using namespace tavrine;

TEST(ProcessRunner, RunsWithoutAShellAndCollectsOutput) {
    ProcessRequest r{"/bin/echo", {"a;b", "$HOME"}};
    const ProcessResult res = runProcessBlocking(r);
    EXPECT_TRUE(res.succeeded());
    EXPECT_EQ(res.standardOutput, "a;b $HOME\n");
}

TEST(ProcessRunner, RefusesRelativeProgramPaths) {
    const ProcessResult res = runProcessBlocking({"echo", {"x"}});
    EXPECT_EQ(res.outcome, ProcessResult::Outcome::FailedToStart);
}

TEST(ProcessRunner, KillsAToolThatIgnoresTerminationAfterTheGrace) {
    ProcessRequest r{"/bin/sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"}};
    r.timeout = std::chrono::milliseconds(200);
    r.killGrace = std::chrono::milliseconds(200);
    QElapsedTimer t;
    t.start();
    const ProcessResult res = runProcessBlocking(r);
    EXPECT_EQ(res.outcome, ProcessResult::Outcome::TimedOut);
    EXPECT_LT(t.elapsed(), 3000);
}

TEST(ProcessRunner, DrainsAChattyErrorStreamWhileWaiting) {
    // Far more than a pipe buffer holds: a runner that only reads at the end would deadlock.
    ProcessRequest r{"/bin/sh", {"-c", "head -c 2000000 /dev/zero >&2; exit 3"}};
    r.timeout = std::chrono::milliseconds(10000);
    r.maxOutputBytes = 1000;
    const ProcessResult res = runProcessBlocking(r);
    EXPECT_EQ(res.outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(res.exitCode, 3);
    EXPECT_EQ(res.standardError.size(), 1000);
}

TEST(ProcessRunner, CancellationStopsTheChild) {
    CancelSource cancel;
    cancel.cancel();
    ProcessRequest r{"/bin/sleep", {"10"}};
    const ProcessResult res = runProcessBlocking(r, cancel.token());
    EXPECT_EQ(res.outcome, ProcessResult::Outcome::Cancelled);
}
