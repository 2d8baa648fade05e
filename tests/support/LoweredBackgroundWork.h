#pragma once

#include "platform/concurrency/ThreadPriority.h"

namespace tavrine::test {

// Background work of idle priority lowers its threads while this lives, as in a user's copy; the
// test harness leaves them at normal priority otherwise. A thread once lowered stays so.
class LoweredBackgroundWork {
public:
    LoweredBackgroundWork() : m_before(backgroundWorkIsLowered()) {
        setBackgroundWorkLowered(true);
    }
    ~LoweredBackgroundWork() { setBackgroundWorkLowered(m_before); }
    LoweredBackgroundWork(const LoweredBackgroundWork&) = delete;
    LoweredBackgroundWork& operator=(const LoweredBackgroundWork&) = delete;

private:
    bool m_before;
};

}  // namespace tavrine::test
