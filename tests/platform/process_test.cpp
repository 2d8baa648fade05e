#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QElapsedTimer>

#include "platform/foundation/ProcessRunner.h"
#include "platform/system/ProcessEnvironment.h"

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

// The application takes the hard limit of open descriptors at start (later copies connecting to
// it, files); a program it starts gets the soft limit the application found, as programs that
// still use select() need.
TEST(ProcessRunner, AProgramGetsTheDescriptorLimitTheApplicationStartedWith) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit is below 512";
    const rlimit lowered{256, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_TRUE(raiseDescriptorLimit());
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
    const ProcessResult child = runProcessBlocking({"/bin/sh", {"-c", "ulimit -Sn"}});
    EXPECT_TRUE(child.succeeded());
    EXPECT_EQ(child.standardOutput.trimmed(), "256");

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}
