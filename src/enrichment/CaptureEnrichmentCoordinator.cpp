#include "enrichment/CaptureEnrichmentCoordinator.h"

#include <algorithm>
#include <mutex>

namespace tavrine {

struct CaptureEnrichmentCoordinator::Anchor {
    std::mutex mutex;
    CaptureEnrichmentCoordinator* owner = nullptr;
};

CaptureEnrichmentCoordinator::CaptureEnrichmentCoordinator(int maxConcurrentJobs,
                                                           std::function<void()> whenIdle)
    : maxConcurrentJobs(std::max(1, maxConcurrentJobs)),
      m_whenIdle(std::move(whenIdle)),
      m_anchor(std::make_shared<Anchor>()),
      m_executor(QStringLiteral("CaptureEnrichmentCoordinator")) {
    m_anchor->owner = this;
}

CaptureEnrichmentCoordinator::~CaptureEnrichmentCoordinator() {
    // From here on no job starts. A job that ends later finds no owner; one that is handing its
    // end to the executor right now finishes that first, under the anchor's lock.
    m_released.store(true);
    {
        std::lock_guard lock(m_anchor->mutex);
        m_anchor->owner = nullptr;
    }
    // m_executor is destroyed next and runs the steps already queued on it.
}

QCoro::Task<void> CaptureEnrichmentCoordinator::enqueue(QUuid id, Job operation) {
    QCoro::Task<void> recording =
        m_executor.run([this, id, operation] { enqueueOnExecutor(id, operation); });
    co_await recording;
}

void CaptureEnrichmentCoordinator::enqueueOnExecutor(QUuid id, Job operation) {
    // An id that is already waiting keeps its place; one whose job is running gets its place
    // when that job ends (jobFinished).
    if (!pendingOperations.contains(id) && !runningTasks.contains(id)) pendingOrder.append(id);
    pendingOperations.insert(id, std::move(operation));
    startPendingJobs();
}

void CaptureEnrichmentCoordinator::startPendingJobs() {
    while (!m_released.load() && runningTasks.size() < maxConcurrentJobs &&
           !pendingOrder.isEmpty()) {
        const QUuid id = pendingOrder.takeFirst();
        auto waiting = pendingOperations.find(id);
        if (waiting == pendingOperations.end()) continue;
        Job operation = std::move(waiting.value());
        pendingOperations.erase(waiting);
        runningTasks.insert(id, startJobTask(id, std::move(operation)));
    }
}

void CaptureEnrichmentCoordinator::jobFinished(QUuid id) {
    runningTasks.remove(id);
    if (m_released.load()) return;
    // A job submitted while this one ran has waited without a place in the queue until now.
    if (pendingOperations.contains(id) && !pendingOrder.contains(id)) pendingOrder.append(id);
    startPendingJobs();
    if (runningTasks.isEmpty() && pendingOperations.isEmpty() && m_whenIdle) m_whenIdle();
}

TaskHandle CaptureEnrichmentCoordinator::startJobTask(QUuid id, Job operation) {
    std::weak_ptr<Anchor> anchor = m_anchor;
    return spawn([anchor, id, operation = std::move(operation)](CancelToken) -> QCoro::Task<void> {
        // Leave the executor at once: the job runs where the tasks it awaits can resume.
        co_await resumeOnMainThread();
        if (operation) {
            try {
                QCoro::Task<void> job = operation();
                co_await job;
            } catch (...) {
                // Jobs do not fail; one that throws anyway still gives its slot back.
            }
        }
        reportJobEnd(anchor, id);
    });
}

void CaptureEnrichmentCoordinator::reportJobEnd(const std::weak_ptr<Anchor>& anchor, QUuid id) {
    std::shared_ptr<Anchor> held = anchor.lock();
    if (!held) return;
    std::lock_guard lock(held->mutex);
    CaptureEnrichmentCoordinator* owner = held->owner;
    if (!owner) return;
    owner->m_executor.submit([owner, id] { owner->jobFinished(id); });
}

}  // namespace tavrine
