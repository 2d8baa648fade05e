#pragma once

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroTask>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/concurrency/CancelToken.h"
#include "platform/concurrency/ThreadPriority.h"

namespace tavrine {

bool isMainThread();
// Aborts in debug builds, logs in release builds, when called off the main thread.
void assertMainThread(const char* where);

// A started, unstructured task: nobody awaits it, the handle can cancel it. Dropping the handle
// does not cancel the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<CancelSource> source, std::shared_ptr<bool> finished)
        : m_source(std::move(source)), m_finished(std::move(finished)) {}
    void cancel() {
        if (m_source) m_source->cancel();
    }
    bool isFinished() const { return !m_finished || *m_finished; }
    bool isValid() const { return static_cast<bool>(m_source); }

private:
    std::shared_ptr<CancelSource> m_source;
    std::shared_ptr<bool> m_finished;
};

// Starts fn(CancelToken) -> QCoro::Task<void> and keeps it and everything it captured alive until
// it ends. fn runs at once on the calling thread up to its first suspension.
template <typename F>
TaskHandle spawn(F fn) {
    auto source = std::make_shared<CancelSource>();
    auto finished = std::make_shared<bool>(false);
    // The callable is a parameter of the wrapper coroutine, so it lives in the coroutine frame.
    [](F f, std::shared_ptr<CancelSource> s, std::shared_ptr<bool> done) -> QCoro::Task<void> {
        co_await f(s->token());
        *done = true;
    }(std::move(fn), source, finished);
    return TaskHandle(source, finished);
}

// co_await resumeOnMainThread(): continues the coroutine on the main thread's event loop.
struct MainThreadAwaiter {
    bool await_ready() const noexcept { return isMainThread(); }
    void await_suspend(std::coroutine_handle<> h) const {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};
inline MainThreadAwaiter resumeOnMainThread() {
    return {};
}

namespace detail {

// What a background job hands back across the thread boundary: its value or its exception.
// QtConcurrent alone would wrap exceptions that are not QExceptions in QUnhandledException.
template <typename T>
struct BackgroundOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct BackgroundOutcome<void> {
    std::exception_ptr error;
};

}  // namespace detail

namespace detail {

// Runs fn on the pool and resumes the awaiting coroutine on its own thread (through that thread's
// event loop) with fn's value, or rethrows fn's exception unchanged; fn runs at idle priority
// when asked.
template <typename F>
auto runOnPool(QThreadPool* pool, bool idle, F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto job = [fn = std::move(fn), idle]() mutable {
        if (idle) runThisThreadAtIdlePriority();
        detail::BackgroundOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                outcome.value.emplace(fn());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
    QFuture<detail::BackgroundOutcome<T>> future = QtConcurrent::run(pool, std::move(job));
    detail::BackgroundOutcome<T> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) {
        T value = std::move(*outcome.value);
        co_return value;
    }
}

}  // namespace detail

// Runs fn on Qt's global thread pool and resumes the awaiting coroutine on its own thread (through
// that thread's event loop) with fn's value, or rethrows fn's exception unchanged.
template <typename F>
auto runInBackground(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    return detail::runOnPool(QThreadPool::globalInstance(), false, std::move(fn));
}

// As runInBackground, on the pool of idle priority (idlePriorityPool): for the enrichment of
// screenshots, which must never hold up a capture.
template <typename F>
auto runAtIdlePriority(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
    return detail::runOnPool(&idlePriorityPool(), true, std::move(fn));
}

// Runs fn on Qt's global thread pool and forgets it: nobody waits for it, and an exception it
// throws ends it quietly.
template <typename F>
void runDetached(F fn) {
    auto job = [fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (...) {
        }
    };
    (void)QtConcurrent::run(std::move(job));
}

}  // namespace tavrine
