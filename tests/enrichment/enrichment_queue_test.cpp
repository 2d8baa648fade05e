// The enrichment job queue: order, the bound on running jobs, replacement of waiting jobs, jobs
// submitted while their screenshot's job runs, and the end of a job after the queue is gone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QStringList>
#include <QTest>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "TestEnvironment.h"
#include "enrichment/CaptureEnrichmentCoordinator.h"

namespace tavrine {
namespace {

// Jobs that run until the test releases them. Each records its start and end on the main
// thread, where the queue's tasks run them.
class ManualJobs {
public:
    struct Log {
        QStringList started;
        QStringList ended;
        int running = 0;
        int mostRunning = 0;
    };

    CaptureEnrichmentCoordinator::Job make(const QString& label) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        m_promises.insert(label, promise);
        QFuture<void> released = promise->future();
        std::shared_ptr<Log> log = m_log;
        return [label, released, log]() -> QCoro::Task<void> {
            log->started << label;
            log->mostRunning = std::max(log->mostRunning, ++log->running);
            QFuture<void> waiting = released;
            co_await waiting;
            --log->running;
            log->ended << label;
        };
    }

    // Lets the job end and waits until it has.
    bool release(const QString& label) {
        auto promise = m_promises.value(label);
        if (!promise) return false;
        promise->finish();
        return QTest::qWaitFor([&] { return m_log->ended.contains(label); }, test::kEventWaitMs);
    }

    // Ends every job, so that no task outlives the test. Ending one job can start another that
    // waited behind it, so the log has to stay settled for a moment before this returns.
    bool releaseAll() {
        for (const auto& promise : std::as_const(m_promises)) promise->finish();
        const auto allEnded = [&] { return m_log->ended.size() == m_log->started.size(); };
        for (int round = 0; round < 100; ++round) {
            if (!QTest::qWaitFor(allEnded, test::kEventWaitMs)) return false;
            QTest::qWait(30);
            if (allEnded()) return true;
        }
        return false;
    }

    const Log& log() const { return *m_log; }

private:
    std::shared_ptr<Log> m_log = std::make_shared<Log>();
    QHash<QString, std::shared_ptr<QPromise<void>>> m_promises;
};

QUuid screenshot(char name) {
    // Stable ids per letter, so a case reads as "A", "B", ...
    return QUuid::fromString(QStringLiteral("{00000000-0000-0000-0000-0000000000%1}")
                                 .arg(static_cast<int>(name), 2, 16, QLatin1Char('0')));
}

// Waits until at least `count` jobs have started, then a little longer, so that a job that
// should not have started has the chance to show up.
void settle(const ManualJobs& jobs, qsizetype count) {
    // A shortfall shows in the comparison that follows.
    static_cast<void>(
        QTest::qWaitFor([&] { return jobs.log().started.size() >= count; }, test::kEventWaitMs));
    QTest::qWait(30);
}

struct Step {
    enum class Kind { submit, release };
    Kind kind;
    char id;            // submit: the screenshot
    const char* label;  // the job
    // Every job started so far, in start order, once the step has had its effect.
    std::vector<const char*> startedAfter;
};

struct QueueCase {
    const char* name;
    std::vector<Step> steps;  // jobs still running at the end are released afterwards
};

std::ostream& operator<<(std::ostream& os, const QueueCase& c) {
    return os << c.name;
}

Step submit(char id, const char* label, std::vector<const char*> startedAfter) {
    return {Step::Kind::submit, id, label, std::move(startedAfter)};
}
Step release(const char* label, std::vector<const char*> startedAfter) {
    return {Step::Kind::release, 0, label, std::move(startedAfter)};
}

class EnrichmentQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(EnrichmentQueueTest, StartsJobsInOrderWithinTheBound) {
    ManualJobs jobs;
    {
        CaptureEnrichmentCoordinator coordinator(2);
        EXPECT_EQ(coordinator.maxConcurrentJobs, 2);
        int index = 0;
        for (const Step& step : GetParam().steps) {
            SCOPED_TRACE(::testing::Message() << "step " << index++ << " " << step.label);
            const QString label = QString::fromUtf8(step.label);
            if (step.kind == Step::Kind::submit) {
                QCoro::waitFor(coordinator.enqueue(screenshot(step.id), jobs.make(label)));
            } else {
                ASSERT_TRUE(jobs.release(label));
            }
            settle(jobs, static_cast<qsizetype>(step.startedAfter.size()));
            QStringList expected;
            for (const char* s : step.startedAfter) expected << QString::fromUtf8(s);
            EXPECT_EQ(jobs.log().started, expected);
        }
        EXPECT_LE(jobs.log().mostRunning, 2);
        EXPECT_TRUE(jobs.releaseAll());
    }
    // A job started just before the queue went away still has its first step queued on the
    // event loop; let it run to its end.
    QTest::qWait(30);
    EXPECT_EQ(jobs.log().ended.size(), jobs.log().started.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrichmentQueueTest,
    ::testing::Values(
        QueueCase{"three ids: the third starts when the second ends",
                  {submit('A', "a", {"a"}), submit('B', "b", {"a", "b"}),
                   submit('C', "c", {"a", "b"}), release("b", {"a", "b", "c"})}},
        QueueCase{"three ids: the third starts when the first ends",
                  {submit('A', "a", {"a"}), submit('B', "b", {"a", "b"}),
                   submit('C', "c", {"a", "b"}), release("a", {"a", "b", "c"})}},
        QueueCase{
            "a newer job for a waiting id runs in the place of the older one",
            {submit('A', "a", {"a"}), submit('B', "b", {"a", "b"}), submit('C', "c1", {"a", "b"}),
             submit('D', "d", {"a", "b"}), submit('C', "c2", {"a", "b"}),
             release("a", {"a", "b", "c2"}), release("b", {"a", "b", "c2", "d"}),
             release("c2", {"a", "b", "c2", "d"}), release("d", {"a", "b", "c2", "d"})}},
        QueueCase{"a job for a running id runs after it ends; a later one replaces it",
                  {submit('A', "a1", {"a1"}), submit('A', "a2", {"a1"}), submit('A', "a3", {"a1"}),
                   release("a1", {"a1", "a3"}), release("a3", {"a1", "a3"}),
                   submit('A', "a4", {"a1", "a3", "a4"})}},
        QueueCase{
            "a job for a running id does not block the slot beside it",
            {submit('A', "a1", {"a1"}), submit('A', "a2", {"a1"}), submit('B', "b", {"a1", "b"})}},
        QueueCase{"a job for a running id queues behind the ids waiting when it ends",
                  {submit('A', "a1", {"a1"}), submit('B', "b", {"a1", "b"}),
                   submit('C', "c", {"a1", "b"}), submit('A', "a2", {"a1", "b"}),
                   release("a1", {"a1", "b", "c"}), release("b", {"a1", "b", "c", "a2"})}},
        QueueCase{"a job that never ends keeps its slot",
                  {submit('A', "never", {"never"}), submit('B', "b", {"never", "b"}),
                   submit('C', "c", {"never", "b"}), submit('D', "d", {"never", "b"}),
                   release("b", {"never", "b", "c"}), release("c", {"never", "b", "c", "d"}),
                   submit('E', "e", {"never", "b", "c", "d"}),
                   release("d", {"never", "b", "c", "d", "e"})}}));

TEST(EnrichmentQueue, AJobEndingAfterTheQueueIsReleasedChangesNothing) {
    ManualJobs jobs;
    auto coordinator = std::make_unique<CaptureEnrichmentCoordinator>(2);
    QCoro::waitFor(coordinator->enqueue(screenshot('A'), jobs.make(QStringLiteral("a"))));
    QCoro::waitFor(coordinator->enqueue(screenshot('B'), jobs.make(QStringLiteral("b"))));
    QCoro::waitFor(coordinator->enqueue(screenshot('C'), jobs.make(QStringLiteral("c"))));
    settle(jobs, 2);
    ASSERT_EQ(jobs.log().started, (QStringList{"a", "b"}));

    coordinator.reset();
    ASSERT_TRUE(jobs.release(QStringLiteral("a")));
    ASSERT_TRUE(jobs.release(QStringLiteral("b")));
    QTest::qWait(30);
    EXPECT_EQ(jobs.log().started, (QStringList{"a", "b"}));
    EXPECT_EQ(jobs.log().ended, (QStringList{"a", "b"}));
}

TEST(EnrichmentQueue, ReportsIdleWhenTheLastJobEndsWithNoneWaiting) {
    ManualJobs jobs;
    std::atomic<int> idle = 0;
    CaptureEnrichmentCoordinator coordinator(1, [&idle] { ++idle; });
    QCoro::waitFor(coordinator.enqueue(screenshot('A'), jobs.make(QStringLiteral("a"))));
    QCoro::waitFor(coordinator.enqueue(screenshot('B'), jobs.make(QStringLiteral("b"))));
    settle(jobs, 1);
    // "b" starts when "a" ends: not idle yet.
    ASSERT_TRUE(jobs.release(QStringLiteral("a")));
    settle(jobs, 2);
    EXPECT_EQ(idle.load(), 0);
    // Resubmitted while it runs: it runs again before the queue is idle.
    QCoro::waitFor(coordinator.enqueue(screenshot('B'), jobs.make(QStringLiteral("b2"))));
    ASSERT_TRUE(jobs.release(QStringLiteral("b")));
    settle(jobs, 3);
    EXPECT_EQ(idle.load(), 0);
    ASSERT_TRUE(jobs.release(QStringLiteral("b2")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return idle.load() == 1; }, test::kEventWaitMs));
    // A later burst ends idle again.
    QCoro::waitFor(coordinator.enqueue(screenshot('C'), jobs.make(QStringLiteral("c"))));
    settle(jobs, 4);
    ASSERT_TRUE(jobs.release(QStringLiteral("c")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return idle.load() == 2; }, test::kEventWaitMs));
    QTest::qWait(30);
    EXPECT_EQ(idle.load(), 2);
    EXPECT_EQ(jobs.log().started, (QStringList{"a", "b", "b2", "c"}));
}

TEST(EnrichmentQueue, AJobThatThrowsStillGivesItsSlotBack) {
    ManualJobs jobs;
    CaptureEnrichmentCoordinator coordinator(1);
    bool threwStarted = false;
    CaptureEnrichmentCoordinator::Job throwing = [&threwStarted]() -> QCoro::Task<void> {
        threwStarted = true;
        throw std::runtime_error("job failed");
        co_return;
    };
    QCoro::waitFor(coordinator.enqueue(screenshot('A'), throwing));
    QCoro::waitFor(coordinator.enqueue(screenshot('B'), jobs.make(QStringLiteral("b"))));
    settle(jobs, 1);
    EXPECT_TRUE(threwStarted);
    EXPECT_EQ(jobs.log().started, (QStringList{"b"}));
    EXPECT_TRUE(jobs.releaseAll());
}

}  // namespace
}  // namespace tavrine
