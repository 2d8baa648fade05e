// runInBackground and runDetached: the work runs on Qt's global pool, the awaiting coroutine
// resumes on its own thread with the value, or with the work's own exception. runAtIdlePriority
// and executors of idle priority: the work runs at the lowest priority, on threads of its own.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "EventLoopWait.h"
#include "LoweredBackgroundWork.h"
#include "PoolHold.h"
#include "TestEnvironment.h"
#include "platform/concurrency/SerialExecutor.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/foundation/IsRunningTests.h"

using namespace tavrine;

namespace {

// Checks on which thread and at which scheduling priority background work runs, and how its result
// gets back. Small coroutines await runInBackground and note what they saw in an Observed, while
// the test thread runs the event loop until the done flag is set. The priority tests measure from
// inside the work itself, since policy and niceness belong to the thread that asks. Tests that
// need lowered priority hold a LoweredBackgroundWork for their scope, as the harness otherwise
// leaves priority alone. Tests that block pool threads must release them before their locals go.
class ParseError : public std::runtime_error {
public:
    explicit ParseError(int where) : std::runtime_error("parse error"), where(where) {}
    int where;
};

// The work writes workThread on a pool thread; the coroutine fills in the rest after it has
// resumed. The test must keep this object alive until done is set, because both hold a reference
// to it.
struct Observed {
    QThread* workThread = nullptr;
    QThread* resumedOn = nullptr;
    std::optional<std::string> value;
    std::optional<int> parseErrorAt;
    bool done = false;
};

QCoro::Task<void> awaitValue(Observed& seen) {
    auto work = [&seen] {
        seen.workThread = QThread::currentThread();
        return std::string("forty-two");
    };
    QCoro::Task<std::string> running = runInBackground(std::move(work));
    const std::string value = co_await running;
    seen.resumedOn = QThread::currentThread();
    seen.value = value;
    // Set last, so that a test which sees done also finds the other fields filled in.
    seen.done = true;
}

QCoro::Task<void> awaitVoid(Observed& seen) {
    auto work = [&seen] { seen.workThread = QThread::currentThread(); };
    QCoro::Task<void> running = runInBackground(std::move(work));
    co_await running;
    seen.resumedOn = QThread::currentThread();
    seen.done = true;
}

QCoro::Task<void> awaitFailure(Observed& seen) {
    // The return type is spelled out because the body only throws: without it the lambda would
    // return void and the task would not be a Task<int>.
    auto work = [&seen]() -> int {
        seen.workThread = QThread::currentThread();
        throw ParseError(17);
    };
    QCoro::Task<int> running = runInBackground(std::move(work));
    try {
        (void)co_await running;
    } catch (const ParseError& error) {
        // The handler takes ParseError alone. Had the exception arrived as another type, it would
        // leave the coroutine here, done would stay false and the wait in the test would fail.
        seen.parseErrorAt = error.where;
    }
    seen.resumedOn = QThread::currentThread();
    seen.done = true;
}

TEST(RunInBackground, WorksOnThePoolAndResumesOnTheAwaitingThread) {
    struct Row {
        const char* name;
        QCoro::Task<void> (*run)(Observed&);
        std::optional<std::string> value;
        std::optional<int> parseErrorAt;
    };
    // Each row names the fields its coroutine should fill. The value row expects the text and no
    // error, the void row neither, and the failing row just the 17 that was carried inside the
    // exception.
    const Row rows[] = {
        {"value", &awaitValue, "forty-two", std::nullopt},
        {"void", &awaitVoid, std::nullopt, std::nullopt},
        {"exception of its own type", &awaitFailure, std::nullopt, 17},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Observed seen;
        QCoro::Task<void> task = row.run(seen);
        // Resuming needs the event loop of this thread, so the wait processes events instead of
        // blocking.
        ASSERT_TRUE(test::processEventsUntil([&] { return seen.done; }));
        ASSERT_NE(seen.workThread, nullptr);
        EXPECT_NE(seen.workThread, QThread::currentThread());
        EXPECT_EQ(seen.resumedOn, QThread::currentThread());
        EXPECT_EQ(seen.value, row.value);
        EXPECT_EQ(seen.parseErrorAt, row.parseErrorAt);
    }
}

TEST(RunInBackground, UsesQtsGlobalPool) {
    // With every thread of the global pool held, the work waits for one to come free.
    test::PoolHold hold;
    Observed seen;
    QCoro::Task<void> task = awaitVoid(seen);
    // Gives the work a fair chance to start wrongly: 20 rounds of up to 5 ms, so about 100 ms at
    // most. A null workThread afterwards shows that it was still queued.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(seen.workThread, nullptr);
    hold.release();
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.done; }));
    EXPECT_NE(seen.workThread, QThread::currentThread());
}

TEST(RunDetached, RunsOnThePoolAndSwallowsItsException) {
    // Atomic because the pool thread writes them while this thread polls, with no awaited task in
    // between to order the accesses.
    std::atomic<QThread*> ranOn = nullptr;
    std::atomic<bool> threw = false;
    runDetached([&] {
        ranOn = QThread::currentThread();
        threw = true;
        throw std::runtime_error("nobody is listening");
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return threw.load(); }));
    // threw is set just before the throw, so the poll can end while the work is still unwinding.
    // Waiting for the pool lets the exception run its course and keeps the captured locals alive
    // until then.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_NE(ranOn.load(), QThread::currentThread());
}

// Where a piece of work ran and at which priority.
struct Placement {
    bool idlePolicy = false;
    int niceness = 0;
    bool onGlobalPool = false;
    bool onIdlePool = false;
};

// Must be called on the thread to be measured: a zero pid means the calling thread, and the pool
// checks use the current thread as well.
Placement placementHere() {
    Placement here;
    here.idlePolicy = ::sched_getscheduler(0) == SCHED_IDLE;
    // On Linux niceness is kept per thread, so the thread id is passed; the process id would give
    // the main thread's value.
    here.niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    here.onGlobalPool = QThreadPool::globalInstance()->contains(QThread::currentThread());
    here.onIdlePool = idlePriorityPool().contains(QThread::currentThread());
    return here;
}

// Under the test harness the work stays at the caller's priority unless a test lowers it: a loaded
// machine would hold up every test that waits for it.
TEST(RunAtIdlePriority, UnderTheTestHarnessLowersNothingUnlessATestAsks) {
    ASSERT_TRUE(isRunningTests());
    EXPECT_FALSE(backgroundWorkIsLowered());
    // Empty until the coroutine has resumed with the answer, so it serves both as the result and
    // as the sign that it arrived.
    std::optional<Placement> work;
    auto measure = [] { return placementHere(); };
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<Placement> running = runAtIdlePriority(std::move(measure));
        work = co_await running;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return work.has_value(); }));
    EXPECT_FALSE(work->idlePolicy);
    // The pool is the same whether or not priority is lowered; only the policy of its threads
    // differs.
    EXPECT_TRUE(work->onIdlePool);
    {
        test::LoweredBackgroundWork lowered;
        EXPECT_TRUE(backgroundWorkIsLowered());
    }
    // The lowering ends with the guard's scope, so it does not leak into the tests that follow.
    EXPECT_FALSE(backgroundWorkIsLowered());
}

TEST(RunAtIdlePriority, WorksAtTheLowestPriorityOnAPoolOfItsOwnAndLeavesTheCallerAlone) {
    test::LoweredBackgroundWork lowered;
    // Measured before the work and again after it, since lowering must touch the pool's thread and
    // not the one that asked.
    const Placement caller = placementHere();
    ASSERT_FALSE(caller.idlePolicy) << "this test already runs at idle priority";
    std::optional<Placement> work;
    auto measure = [] { return placementHere(); };
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<Placement> running = runAtIdlePriority(std::move(measure));
        work = co_await running;
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return work.has_value(); }));
    EXPECT_TRUE(work->idlePolicy);
    // 19 is the weakest niceness Linux has.
    EXPECT_EQ(work->niceness, 19);
    EXPECT_TRUE(work->onIdlePool);
    EXPECT_FALSE(work->onGlobalPool);
    const Placement after = placementHere();
    EXPECT_FALSE(after.idlePolicy);
    EXPECT_EQ(after.niceness, caller.niceness);
}

TEST(RunAtIdlePriority, NeverHoldsUpTheWorkOfTheGlobalPool) {
    // Every thread of the idle pool busy: the global pool's work still runs at once.
    QThreadPool& idle = idlePriorityPool();
    const int threads = idle.maxThreadCount();
    QSemaphore release;
    std::atomic<int> holding = 0;
    // One holder for each thread the pool may have, so that no idle thread is left over to take
    // other work.
    for (int i = 0; i < threads; ++i)
        idle.start([&] {
            ++holding;
            release.acquire();
        });
    // Kept in a variable instead of asserted: leaving the test here would destroy the semaphore
    // while the holders still wait on it.
    const bool allHeld = test::processEventsUntil([&] { return holding == threads; });
    Observed seen;
    QCoro::Task<void> task = awaitVoid(seen);
    const bool done = test::processEventsUntil([&] { return seen.done; });
    // One permit for each holder, given before the checks so that a failed one cannot leave
    // threads blocked.
    release.release(threads);
    idle.waitForDone();  // the holders leave the semaphore before it goes
    EXPECT_TRUE(allHeld);
    EXPECT_TRUE(done) << "the global pool's work waited for the idle pool";
}

TEST(SerialExecutor, OfIdlePriorityRunsItsWorkAtTheLowestPriorityAndTheOtherAtTheCallers) {
    test::LoweredBackgroundWork lowered;
    const Placement caller = placementHere();
    SerialExecutor idle(QStringLiteral("idle"), SerialExecutor::Priority::idle);
    SerialExecutor normal(QStringLiteral("normal"));
    // result() blocks this thread until the executor's thread has answered, so no event loop is
    // needed here.
    const Placement inIdle = idle.submit([] { return placementHere(); }).result();
    const Placement inNormal = normal.submit([] { return placementHere(); }).result();
    EXPECT_TRUE(inIdle.idlePolicy);
    EXPECT_EQ(inIdle.niceness, 19);
    // Compared with the caller and not with fixed numbers, because the test process may itself
    // have been started with another niceness.
    EXPECT_EQ(inNormal.idlePolicy, caller.idlePolicy);
    EXPECT_EQ(inNormal.niceness, caller.niceness);
}

}  // namespace
