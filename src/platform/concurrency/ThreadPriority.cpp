/*
 * Lowers the threads of background work to idle scheduling and supplies the pool for such work. A
 * setting stored by setBackgroundWorkLowered takes precedence over the default drawn from the test
 * harness and the environment.
 */
#include "platform/concurrency/ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <atomic>

#include "platform/foundation/IsRunningTests.h"

namespace tavrine {

namespace {

// -1 until set: lowered unless under the test harness.
std::atomic<int> loweredSetting{-1};
std::atomic<LoweredThreadHook> loweredThreadHook{nullptr};

}  // namespace

bool backgroundWorkIsLowered() {
    const int setting = loweredSetting.load(std::memory_order_relaxed);
    if (setting >= 0) return setting > 0;
    // Worked out once per process, so later changes to the environment have no effect.
    static const bool lowered =
        !isRunningTests() && !qEnvironmentVariableIsSet("TAVRINE_BACKGROUND_AT_NORMAL_PRIORITY");
    return lowered;
}

void setBackgroundWorkLowered(bool lowered) {
    loweredSetting.store(lowered ? 1 : 0, std::memory_order_relaxed);
}

void setLoweredThreadHook(LoweredThreadHook hook) {
    loweredThreadHook.store(hook);
}

void runThisThreadAtIdlePriority() {
    thread_local bool done = false;
    if (done || !backgroundWorkIsLowered()) return;
    // Set only past the check above, so a thread that asked while lowering was off can still be
    // lowered later.
    done = true;
    const auto self = static_cast<id_t>(::gettid());
    // On Linux a thread id here changes the niceness of that thread alone.
    static_cast<void>(::setpriority(PRIO_PROCESS, self, 19));
    sched_param parameters{};
    parameters.sched_priority = 0;
    static_cast<void>(::sched_setscheduler(0, SCHED_IDLE, &parameters));
    if (const LoweredThreadHook hook = loweredThreadHook.load()) hook();
}

bool runsAtIdlePriority() {
    return ::sched_getscheduler(0) == SCHED_IDLE;
}

QThreadPool& idlePriorityPool() {
    // Never destroyed: work may still be queued on it while the process ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("IdlePriorityPool"));
        // An ideal count of 1 gives 2 threads, 16 gives 4.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

}  // namespace tavrine
