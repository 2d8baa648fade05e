/*
 * Checks that withTimeout gives its caller exactly one outcome: the operation's value, its error,
 * a timeout or a cancellation. The fixture's start() launches a coroutine that awaits withTimeout
 * and records what came back in a shared Outcome. Time is a fake clock, so nothing moves until a
 * test calls advance or runPending, and the counters are read between those steps. Operations
 * usually come from sleeper(), which counts starts, normal ends and cancellations.
 */
#include <gtest/gtest.h>

#include <QString>
#include <stdexcept>
#include <thread>

#include "FakeTime.h"
#include "platform/concurrency/WithTimeout.h"

using namespace tavrine;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    // Goes up once when the awaiting coroutine gets past withTimeout. Still 0 means it is waiting;
    // 2 would mean it was resumed twice.
    int resumes = 0;
    // The outer optional tells whether a value arrived, the inner one is the operation's own
    // result, which may be empty. The two must stay apart, since an empty result is still a
    // success.
    std::optional<std::optional<QString>> value;  // set when a value came back
    QString error;                                // "timedOut", "cancelled" or what()
};

using Operation = std::function<QCoro::Task<std::optional<QString>>(CancelToken)>;

class WithTimeoutTest : public ::testing::Test {
protected:
    // The members are still alive in this body, and suspended operations use them through this.
    // One hour reaches the end of the longest sleep in these tests, including one that ignored its
    // cancellation.
    ~WithTimeoutTest() override {
        // Let every task end, so nothing is left suspended.
        time.advance(1h);
    }

    std::shared_ptr<Outcome> start(double seconds, Operation operation, CancelToken token = {}) {
        auto outcome = std::make_shared<Outcome>();
        // The lambda captures nothing on purpose: its closure is a temporary that is gone once
        // this statement ends, whereas parameters are kept in the coroutine's frame. The task
        // starts running at once and goes on after the returned handle is dropped.
        [](Scheduler& scheduler, double secs, Operation op, CancelToken tok,
           std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
            try {
                out->value = co_await withTimeout(scheduler, secs, std::move(op), tok);
            } catch (const TimeoutError& e) {
                out->error =
                    e.value() == TimeoutError::timedOut ? QStringLiteral("timedOut") : QString();
            } catch (const CancellationError&) {
                out->error = QStringLiteral("cancelled");
            } catch (const std::exception& e) {
                out->error = QString::fromUtf8(e.what());
            }
            ++out->resumes;
        }(time, seconds, std::move(operation), token, outcome);
        return outcome;
    }

    // An operation that sleeps on the fake clock and then returns value; a cancelled sleep ends
    // it with a cancellation unless it ignores cancellation.
    Operation sleeper(Milliseconds delay, std::optional<QString> value, bool honoursCancel = true) {
        // The coroutine reads its captures through the closure, so whoever runs the operation must
        // keep that closure alive until the operation has ended.
        return [this, delay, value,
                honoursCancel](CancelToken token) -> QCoro::Task<std::optional<QString>> {
            ++started;
            // An empty token is never cancelled, so the sleep then lasts its full time whatever
            // the caller does.
            const CancelToken sleepToken = honoursCancel ? token : CancelToken();
            const bool slept = co_await time.sleep(delay, sleepToken);
            if (!slept) {
                ++sawCancellation;
                throw CancellationError();
            }
            ++finished;
            co_return value;
        };
    }

    test::FakeTime time;
    int started = 0;
    int finished = 0;
    int sawCancellation = 0;
};

}  // namespace

TEST_F(WithTimeoutTest, FastOperationWinsAndTheTimerIsCancelled) {
    auto out = start(2.0, sleeper(10ms, QStringLiteral("text")));
    time.advance(10ms);
    EXPECT_EQ(out->resumes, 1);
    ASSERT_TRUE(out->value);
    EXPECT_EQ(*out->value, QStringLiteral("text"));
    // Shows that the 2 second timer was removed and not just ignored. Moving past its deadline
    // below must not resume the caller again.
    EXPECT_EQ(time.pendingTimers(), 0);
    time.advance(5s);
    EXPECT_EQ(out->resumes, 1);
}

TEST_F(WithTimeoutTest, EmptyResultIsAResultNotAnError) {
    auto out = start(2.0, sleeper(10ms, std::nullopt));
    time.advance(10ms);
    ASSERT_TRUE(out->value);
    EXPECT_FALSE(out->value->has_value());
    EXPECT_TRUE(out->error.isEmpty());
}

TEST_F(WithTimeoutTest, OperationErrorReachesTheCallerUnchanged) {
    auto out = start(2.0, [this](CancelToken) -> QCoro::Task<std::optional<QString>> {
        co_await time.sleep(5ms);
        throw std::runtime_error("saliency failed");
    });
    time.advance(5ms);
    EXPECT_EQ(out->error, QStringLiteral("saliency failed"));
    EXPECT_EQ(out->resumes, 1);
}

TEST_F(WithTimeoutTest, SlowOperationTimesOutAndIsCancelled) {
    auto out = start(2.0, sleeper(1h, QStringLiteral("late")));
    // One millisecond short of the 2 second limit nothing may have happened yet; the next step
    // reaches it exactly.
    time.advance(1999ms);
    EXPECT_EQ(out->resumes, 0);
    time.advance(1ms);
    EXPECT_EQ(out->error, QStringLiteral("timedOut"));
    EXPECT_EQ(out->resumes, 1);
    // Lets queued work run, so the cancelled sleep has ended before its counter is read.
    time.runPending();
    EXPECT_EQ(sawCancellation, 1);
}

TEST_F(WithTimeoutTest, LateValueOfAnOperationIgnoringCancellationIsDropped) {
    auto out = start(0.3, sleeper(2s, QStringLiteral("late"), /*honoursCancel=*/false));
    time.advance(300ms);
    EXPECT_EQ(out->error, QStringLiteral("timedOut"));
    // The clock now stands at 2300 milliseconds, past the end of the 2 second sleep. The operation
    // returns "late", but the caller already has its timeout and must not see it.
    time.advance(2s);
    EXPECT_EQ(finished, 1);  // it ran on
    EXPECT_EQ(out->resumes, 1);
    EXPECT_FALSE(out->value);
}

TEST_F(WithTimeoutTest, CancellingTheCallerEndsTheWaitAtOnce) {
    CancelSource caller;
    auto out = start(15.0, sleeper(1h, QStringLiteral("x")), caller.token());
    time.advance(100ms);
    caller.cancel();
    time.runPending();
    EXPECT_EQ(out->error, QStringLiteral("cancelled"));
    EXPECT_EQ(out->resumes, 1);
    EXPECT_EQ(sawCancellation, 1);
    // Neither the 15 second limit nor the one hour sleep may leave a timer behind.
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST_F(WithTimeoutTest, CancellationFromAnotherThreadResumesTheCallerOnce) {
    CancelSource caller;
    auto out = start(15.0, sleeper(1h, QStringLiteral("x")), caller.token());
    std::thread other([&caller] { caller.cancel(); });
    // After the join, cancel() has surely returned, so the count of 0 below is not a matter of
    // thread timing.
    other.join();
    EXPECT_EQ(out->resumes, 0);  // the resumption waits for the scheduler's thread
    time.runPending();
    EXPECT_EQ(out->error, QStringLiteral("cancelled"));
    EXPECT_EQ(out->resumes, 1);
}

TEST_F(WithTimeoutTest, AlreadyCancelledCallerStartsNothing) {
    CancelSource caller;
    caller.cancel();
    auto out = start(2.0, sleeper(10ms, QStringLiteral("x")), caller.token());
    // The outcome is there without moving the clock, and started stays 0 because the operation was
    // not even called.
    EXPECT_EQ(out->error, QStringLiteral("cancelled"));
    EXPECT_EQ(out->resumes, 1);
    EXPECT_EQ(started, 0);
    time.advance(5s);
    EXPECT_EQ(out->resumes, 1);
}

TEST_F(WithTimeoutTest, OperationAndTimerEndingTogetherGiveOneOutcome) {
    auto out = start(2.0, sleeper(2000ms, QStringLiteral("tie")));
    time.advance(2000ms);
    time.runPending();
    EXPECT_EQ(out->resumes, 1);
    // Either side may win the tie. The two flags must differ, so there is a value or an error, but
    // not both and not neither.
    EXPECT_NE(out->value.has_value(), !out->error.isEmpty());
}

TEST_F(WithTimeoutTest, ImmediateOperationAndNothingResults) {
    // This operation never suspends, so the caller is finished before start() returns.
    auto out = start(2.0, [](CancelToken) -> QCoro::Task<std::optional<QString>> {
        co_return QStringLiteral("now");
    });
    EXPECT_EQ(out->resumes, 1);
    EXPECT_EQ(**out->value, QStringLiteral("now"));

    int done = 0;
    QString error;
    // The same limit around an operation without a result. References to the local counters are
    // fine here because the coroutine ends within this test, at the 3 second timeout.
    [](Scheduler& s, int& d, QString& err) -> QCoro::Task<void> {
        try {
            // Kept as a named local, so the closure stays in the coroutine's frame during the
            // wait.
            auto sleepLong = [&s](CancelToken t) -> QCoro::Task<void> { co_await s.sleep(10s, t); };
            QCoro::Task<void> waiting = withTimeout(s, 3.0, sleepLong);
            co_await waiting;
        } catch (const TimeoutError&) {
            err = QStringLiteral("timedOut");
        }
        ++d;
    }(time, done, error);
    time.advance(3s);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(error, QStringLiteral("timedOut"));
}

TEST(TimeoutError, ComparesByCase) {
    // A default-constructed error is the timedOut case.
    EXPECT_EQ(TimeoutError(), TimeoutError(TimeoutError::timedOut));
    EXPECT_STREQ(TimeoutError().what(), "The operation timed out.");
}
