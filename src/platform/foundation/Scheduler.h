#pragma once

#include <QCoroTask>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

#include "platform/concurrency/CancelToken.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

// A scheduled one-shot callback. Cancelling is idempotent and safe after it fired.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    void cancel() {
        if (m_cancel) {
            auto c = std::move(m_cancel);
            m_cancel = nullptr;
            c();
        }
    }
    bool isValid() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

// Timers and sleeps on the main thread. Production uses Qt timers; tests use FakeTime from
// tests/support, which fires timers only when the test advances it.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Runs fn on the main thread after delay (zero: on the next turn of the event loop).
    virtual TimerHandle schedule(Milliseconds delay, std::function<void()> fn) = 0;
    // Runs fn on the main thread soon. Safe to call from any thread.
    virtual void post(std::function<void()> fn) = 0;

    // Suspends the caller for delay. Resumes on the main thread with true when the time passed,
    // false at once when the token was (or becomes) cancelled.
    QCoro::Task<bool> sleep(Milliseconds delay, CancelToken token = {});
    QCoro::Task<bool> sleepSeconds(double seconds, CancelToken token = {}) {
        return sleep(Milliseconds(static_cast<long long>(seconds * 1000.0)), std::move(token));
    }

    // The process-wide scheduler over Qt's event loop.
    static Scheduler& main();
};

class QtScheduler final : public Scheduler {
public:
    TimerHandle schedule(Milliseconds delay, std::function<void()> fn) override;
    void post(std::function<void()> fn) override;
};

}  // namespace tavrine
