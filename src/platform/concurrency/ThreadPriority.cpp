#include "platform/concurrency/ThreadPriority.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QThread>
#include <algorithm>

namespace tavrine {

void runThisThreadAtIdlePriority() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    const auto self = static_cast<id_t>(::gettid());
    static_cast<void>(::setpriority(PRIO_PROCESS, self, 19));
    sched_param parameters{};
    parameters.sched_priority = 0;
    static_cast<void>(::sched_setscheduler(0, SCHED_IDLE, &parameters));
}

bool runsAtIdlePriority() {
    return ::sched_getscheduler(0) == SCHED_IDLE;
}

QThreadPool& idlePriorityPool() {
    // Never destroyed: work may still be queued on it while the process ends.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setObjectName(QStringLiteral("IdlePriorityPool"));
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
        p->setExpiryTimeout(30000);
        // Qt starts the threads under SCHED_IDLE already where it can; every task makes sure,
        // with niceness 19 too.
        p->setThreadPriority(QThread::IdlePriority);
        return p;
    }();
    return *pool;
}

}  // namespace tavrine
