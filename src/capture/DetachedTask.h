#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrine {

// Runs fn on Qt's global thread pool and resumes the awaiting coroutine on its own thread with
// fn's value, or rethrows fn's exception unchanged (QtConcurrent alone would wrap it in
// QUnhandledException). The stand-in for a detached task that the caller awaits.
template <typename F>
auto detachedTask(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<T>) {
        std::exception_ptr error = co_await QtConcurrent::run([fn = std::move(fn)]() mutable {
            try {
                fn();
                return std::exception_ptr();
            } catch (...) {
                return std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    } else {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
        };
        Outcome outcome = co_await QtConcurrent::run([fn = std::move(fn)]() mutable {
            Outcome o;
            try {
                o.value.emplace(fn());
            } catch (...) {
                o.error = std::current_exception();
            }
            return o;
        });
        if (outcome.error) std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }
}

}  // namespace tavrine
