#pragma once

#include <QCoroTask>
#include <cmath>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/concurrency/CancelToken.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

// Thrown by withTimeout when the limit passes before the operation ends. Internal: callers turn
// it into their own messages.
class TimeoutError : public std::exception {
public:
    enum Case { timedOut };
    TimeoutError(Case value = timedOut) noexcept : m_case(value) {}  // NOLINT
    Case value() const noexcept { return m_case; }
    const char* what() const noexcept override { return "The operation timed out."; }
    friend bool operator==(const TimeoutError& a, const TimeoutError& b) {
        return a.m_case == b.m_case;
    }

private:
    Case m_case;
};

// Thrown when the waiting caller itself was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

namespace detail {

template <typename T>
struct TaskResult;
template <typename T>
struct TaskResult<QCoro::Task<T>> {
    using type = T;
};

// Shared by the caller, the operation and the timer of one withTimeout call. The first outcome
// wins; later ones are dropped. The caller and the timer belong to the scheduler's (main) thread;
// the operation and the caller's cancellation may finish it from any thread.
template <typename T>
class TimeoutCoordinator : public std::enable_shared_from_this<TimeoutCoordinator<T>> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Value, std::exception_ptr>;

    explicit TimeoutCoordinator(Scheduler& scheduler) : m_scheduler(scheduler) {}

    CancelToken operationToken() const { return m_operation.token(); }

    bool isFinished() const {
        std::lock_guard lock(m_lock);
        return m_finished;
    }

    // Records the first outcome and resumes the caller once, on the scheduler's thread.
    void finish(Outcome outcome) {
        std::coroutine_handle<> continuation;
        TimerHandle timer;
        {
            std::lock_guard lock(m_lock);
            if (m_finished) return;
            m_finished = true;
            m_outcome.emplace(std::move(outcome));
            continuation = std::exchange(m_continuation, {});
            timer = std::exchange(m_timer, TimerHandle());
        }
        m_operation.cancel();
        auto self = this->shared_from_this();
        m_scheduler.post([self, timer, continuation]() mutable {
            timer.cancel();
            if (continuation) continuation.resume();
        });
    }

    // Keeps the timer, or cancels it at once when the call has already finished.
    void setTimer(TimerHandle timer) {
        {
            std::lock_guard lock(m_lock);
            if (!m_finished) {
                m_timer = std::move(timer);
                return;
            }
        }
        timer.cancel();
    }

    struct Awaiter {
        std::shared_ptr<TimeoutCoordinator> coordinator;
        bool await_ready() const { return coordinator->isFinished(); }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard lock(coordinator->m_lock);
            if (coordinator->m_finished) return false;
            coordinator->m_continuation = handle;
            return true;
        }
        Value await_resume() {
            Outcome& outcome = *coordinator->m_outcome;
            if (auto* error = std::get_if<std::exception_ptr>(&outcome))
                std::rethrow_exception(*error);
            return std::move(std::get<Value>(outcome));
        }
    };
    Awaiter wait() { return Awaiter{this->shared_from_this()}; }

private:
    Scheduler& m_scheduler;
    mutable std::mutex m_lock;
    std::coroutine_handle<> m_continuation;
    TimerHandle m_timer;
    CancelSource m_operation;
    bool m_finished = false;
    std::optional<Outcome> m_outcome;
};

// The operation's own task, not a child of the caller: it reports its value or error and ends.
template <typename T, typename Operation>
QCoro::Task<void> runTimedOperation(std::shared_ptr<TimeoutCoordinator<T>> coordinator,
                                    Operation operation) {
    using Coordinator = TimeoutCoordinator<T>;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await operation(coordinator->operationToken());
            coordinator->finish(typename Coordinator::Outcome(std::in_place_index<0>));
        } else {
            auto value = co_await operation(coordinator->operationToken());
            coordinator->finish(
                typename Coordinator::Outcome(std::in_place_index<0>, std::move(value)));
        }
    } catch (...) {
        coordinator->finish(std::current_exception());
    }
}

inline Milliseconds timeoutDelay(double seconds) {
    if (!(seconds > 0.0)) return Milliseconds(0);
    constexpr double maxSeconds = 24.0 * 24 * 3600;  // beyond any limit the program uses
    return Milliseconds(std::llround(std::min(seconds, maxSeconds) * 1000.0));
}

}  // namespace detail

// Runs operation(CancelToken) -> QCoro::Task<T> against a limit of `seconds` on the scheduler's
// clock. The first to end decides: the operation's value (returned as is, an empty optional
// included), its error (rethrown unchanged), TimeoutError::timedOut when the limit passes, or
// CancellationError when callerToken is cancelled (also when it already was). The loser is
// cancelled: the operation's token is cancelled and its late outcome dropped; the caller never
// waits for it and resumes exactly once, on the scheduler's thread. Call on the main thread.
template <typename Operation>
auto withTimeout(Scheduler& scheduler, double seconds, Operation operation,
                 CancelToken callerToken = {})
    -> QCoro::Task<
        typename detail::TaskResult<std::invoke_result_t<Operation&, CancelToken>>::type> {
    using T = typename detail::TaskResult<std::invoke_result_t<Operation&, CancelToken>>::type;
    auto coordinator = std::make_shared<detail::TimeoutCoordinator<T>>(scheduler);
    CancelRegistration registration(callerToken, [coordinator] {
        coordinator->finish(std::make_exception_ptr(CancellationError()));
    });
    if (!coordinator->isFinished()) {
        detail::runTimedOperation<T>(coordinator, std::move(operation));
        coordinator->setTimer(scheduler.schedule(detail::timeoutDelay(seconds), [coordinator] {
            coordinator->finish(std::make_exception_ptr(TimeoutError(TimeoutError::timedOut)));
        }));
    }
    if constexpr (std::is_void_v<T>) {
        co_await coordinator->wait();
    } else {
        co_return co_await coordinator->wait();
    }
}

}  // namespace tavrine
