#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrine {

// What a detached job hands back across the thread boundary: its value or its exception.
template <typename T>
struct DetachedOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct DetachedOutcome<void> {
    std::exception_ptr error;
};

// Starts fn on Qt's global thread pool; exceptions are caught there and carried in the outcome
// (QtConcurrent alone would wrap them in QUnhandledException). Not a coroutine.
template <typename F>
QFuture<DetachedOutcome<std::invoke_result_t<F>>> startDetached(F fn) {
    using T = std::invoke_result_t<F>;
    return QtConcurrent::run([fn = std::move(fn)]() mutable {
        DetachedOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                outcome.value.emplace(fn());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

// Runs fn on Qt's global thread pool and resumes the awaiting coroutine on its own thread with
// fn's value, or rethrows fn's exception unchanged. The stand-in for a detached task that the
// caller awaits.
template <typename F>
auto detachedTask(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    QFuture<DetachedOutcome<T>> future = startDetached(std::move(fn));
    DetachedOutcome<T> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) {
        T value = std::move(*outcome.value);
        co_return value;
    }
}

}  // namespace tavrine
