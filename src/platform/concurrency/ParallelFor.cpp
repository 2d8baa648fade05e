#include "platform/concurrency/ParallelFor.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace tavrine {

namespace {

// The helpers of every parallelFor without a pool of its own. Never destroyed: a helper may still
// be ending while the process exits.
QThreadPool& sharedHelpers() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("ParallelForHelpers"));
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

// One call's indices and who still works on them. Shared with the helpers, which may outlive the
// call's stack frame by the few instructions after their last decrement.
struct Run {
    explicit Run(int count, const std::function<void(int)>& work) : count(count), work(work) {}

    const int count;
    const std::function<void(int)>& work;
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable idle;
    int helpersRunning = 0;
    std::exception_ptr error;

    // Takes indices until none is left.
    void take() {
        for (int i = next.fetch_add(1); i < count && !stopped; i = next.fetch_add(1)) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                stopped = true;
            }
        }
    }
};

void runOn(int count, const std::function<void(int)>& work, QThreadPool& helpers, int maxHelpers) {
    if (count <= 0) return;
    if (count == 1) {
        work(0);
        return;
    }
    auto run = std::make_shared<Run>(count, work);
    const int wanted = std::min({count - 1, maxHelpers, helpers.maxThreadCount()});
    for (int i = 0; i < wanted; ++i) {
        {
            std::lock_guard lock(run->mutex);
            ++run->helpersRunning;
        }
        // tryStart hands the work to a thread of its own or refuses it; it never queues it.
        const bool started = helpers.tryStart([run] {
            run->take();
            std::lock_guard lock(run->mutex);
            if (--run->helpersRunning == 0) run->idle.notify_all();
        });
        if (!started) {
            std::lock_guard lock(run->mutex);
            --run->helpersRunning;
            break;
        }
    }
    run->take();
    std::unique_lock lock(run->mutex);
    run->idle.wait(lock, [&run] { return run->helpersRunning == 0; });
    if (run->error) std::rethrow_exception(run->error);
}

}  // namespace

void parallelFor(int count, const std::function<void(int)>& work) {
    // As many threads at work as Qt's global pool may run at once, the caller's among them.
    // Once the application is closing down there is no global pool; work still running then
    // (an enrichment on the idle pool) takes the machine's count.
    const QThreadPool* global = QThreadPool::globalInstance();
    const int threads = global != nullptr ? global->maxThreadCount() : QThread::idealThreadCount();
    runOn(count, work, sharedHelpers(), threads - 1);
}

void parallelFor(int count, const std::function<void(int)>& work, QThreadPool& helpers) {
    runOn(count, work, helpers, helpers.maxThreadCount());
}

}  // namespace tavrine
