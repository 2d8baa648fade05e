#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/concurrency/ThreadPriority.h"

namespace tavrine::test {

// Background work of idle priority lowers its threads while this lives, as in a user's copy; the
// test harness leaves them at normal priority otherwise.
//
// `staying`: a thread once lowered stays so, as in a user's copy. Only for tests whose lowered
// work is tiny: a lowered thread gets a core only when nothing else on the machine wants one.
// `raisedOnceSeen`: each thread is checked right after its lowering (SCHED_IDLE at niceness 19,
// as the kernel reports it), remembered, and put back to normal priority, so that the test's work
// ends in its own time on a loaded machine. onLoweredThread tells either kind apart from a thread
// that was never lowered.
class LoweredBackgroundWork {
public:
    enum class Mode { staying, raisedOnceSeen };

    explicit LoweredBackgroundWork(Mode mode = Mode::staying)
        : m_before(backgroundWorkIsLowered()), m_mode(mode) {
        if (m_mode == Mode::raisedOnceSeen) {
            std::lock_guard lock(registry().mutex);
            registry().seen.clear();
            setLoweredThreadHook(&raiseOnceSeen);
        }
        setBackgroundWorkLowered(true);
    }
    ~LoweredBackgroundWork() {
        setBackgroundWorkLowered(m_before);
        if (m_mode == Mode::raisedOnceSeen) setLoweredThreadHook(nullptr);
    }
    LoweredBackgroundWork(const LoweredBackgroundWork&) = delete;
    LoweredBackgroundWork& operator=(const LoweredBackgroundWork&) = delete;

    // Whether the calling thread was lowered: it runs under SCHED_IDLE, or it was seen so right
    // after its lowering and raised back, by this test or an earlier one (a pool's thread lowers
    // itself once, as in a user's copy, and serves the later tests raised).
    static bool onLoweredThread() {
        if (runsAtIdlePriority() || raisedHere()) return true;
        std::lock_guard lock(registry().mutex);
        return registry().seen.count(::gettid()) > 0;
    }

    // How many threads were seen lowered and raised back while this lived.
    static int raisedThreads() {
        std::lock_guard lock(registry().mutex);
        return static_cast<int>(registry().seen.size());
    }

private:
    struct Registry {
        std::mutex mutex;
        std::set<pid_t> seen;
    };
    static Registry& registry() {
        static Registry r;
        return r;
    }

    // Set on a thread once raiseOnceSeen raised it: it was lowered. Kept for the thread's life.
    static bool& raisedHere() {
        thread_local bool raised = false;
        return raised;
    }

    static void raiseOnceSeen() {
        const pid_t self = ::gettid();
        errno = 0;
        const int niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
        // Not really lowered: left as it is, for the test to see.
        if (errno != 0 || niceness != 19 || ::sched_getscheduler(0) != SCHED_IDLE) return;
        raisedHere() = true;
        {
            std::lock_guard lock(registry().mutex);
            registry().seen.insert(self);
        }
        const sched_param normal{};
        static_cast<void>(::sched_setscheduler(0, SCHED_OTHER, &normal));
        // Refused without the right to raise niceness; SCHED_OTHER at 19 still gets its share.
        static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(self), 0));
    }

    bool m_before;
    Mode m_mode;
};

}  // namespace tavrine::test
