#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QUuid>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/concurrency/SerialExecutor.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

// The queue every enrichment job of a screenshot passes through: first in, first out, keyed by
// the screenshot's id, at most `maxConcurrentJobs` jobs running at once and at most one job
// waiting per screenshot. A newer job for a waiting screenshot replaces the older one in its
// place; the replaced job is dropped without running. A job submitted while the screenshot's job
// is running waits for that job's end and then joins the end of the queue; later submissions
// replace it while it waits.
//
// The queue knows nothing of what a job does and holds no reference to anything but the jobs.
// Its state lives on its own serial executor. Jobs run outside that executor as unstructured
// tasks started on the main thread's event loop, so that everything they await resumes; a job
// moves its heavy work to the pool of idle priority itself (runAtIdlePriority), where it never
// holds up a capture, and hops to whatever thread it needs. Nothing cancels, awaits, lists or
// persists jobs, and the queue sets no time limit: a job that never ends keeps its slot.
//
// Releasing the coordinator while jobs run is safe: their ends then change nothing and start
// nothing. Waiting jobs are dropped with it.
class CaptureEnrichmentCoordinator {
public:
    // An asynchronous operation that takes nothing, returns nothing and cannot fail. It carries
    // everything it needs.
    using Job = std::function<QCoro::Task<void>()>;

    // `whenIdle`, if set, runs on the coordinator's executor each time a job ends and leaves no
    // job running or waiting: the end of a burst of captures.
    explicit CaptureEnrichmentCoordinator(int maxConcurrentJobs = 2,
                                          std::function<void()> whenIdle = {});
    ~CaptureEnrichmentCoordinator();
    CaptureEnrichmentCoordinator(const CaptureEnrichmentCoordinator&) = delete;
    CaptureEnrichmentCoordinator& operator=(const CaptureEnrichmentCoordinator&) = delete;

    // Records the job and starts as many waiting jobs as the bound allows; never waits for a job.
    // Runs on the coordinator's executor; awaiting it from the main thread resumes there.
    QCoro::Task<void> enqueue(QUuid id, Job operation);

    const int maxConcurrentJobs;

private:
    // What a running job's task holds of the coordinator: a reference that the coordinator
    // clears when it is released.
    struct Anchor;

    // Executor only.
    void enqueueOnExecutor(QUuid id, Job operation);
    void startPendingJobs();
    void jobFinished(QUuid id);
    // The one place a job is started.
    TaskHandle startJobTask(QUuid id, Job operation);
    // Called where the job ended; reaches jobFinished on the executor if the coordinator exists.
    static void reportJobEnd(const std::weak_ptr<Anchor>& anchor, QUuid id);

    // Executor-only state. The handles only count running jobs.
    QHash<QUuid, TaskHandle> runningTasks;
    QList<QUuid> pendingOrder;
    QHash<QUuid, Job> pendingOperations;

    std::function<void()> m_whenIdle;
    std::atomic<bool> m_released{false};
    std::shared_ptr<Anchor> m_anchor;
    // Declared last: destroyed first, after the steps already queued on it have run.
    SerialExecutor m_executor;
};

}  // namespace tavrine
