#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <type_traits>

#include "platform/concurrency/ThreadPriority.h"

namespace tavrine {

// One background thread that runs submitted work strictly in order: the stand-in for an actor.
// Awaiting run() from the main thread resumes there with the result. An executor of idle priority
// runs its work at the lowest priority (runThisThreadAtIdlePriority), for work that must never
// hold up a capture.
class SerialExecutor {
public:
    enum class Priority { normal, idle };

    explicit SerialExecutor(const QString& name, Priority priority = Priority::normal)
        : m_idle(priority == Priority::idle) {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
        m_pool.setObjectName(name);
    }
    ~SerialExecutor() { m_pool.waitForDone(); }

    template <typename F>
    auto run(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
        auto future = QtConcurrent::run(&m_pool, prioritized(std::move(fn)));
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            co_await future;
        } else {
            std::invoke_result_t<F> result = co_await future;
            co_return result;
        }
    }

    template <typename F>
    auto submit(F fn) -> QFuture<std::invoke_result_t<F>> {
        return QtConcurrent::run(&m_pool, prioritized(std::move(fn)));
    }

    // Blocks until everything submitted so far has run (termination paths only).
    void waitForIdle() { m_pool.waitForDone(); }

private:
    template <typename F>
    auto prioritized(F fn) {
        return [fn = std::move(fn), idle = m_idle]() mutable {
            if (idle) runThisThreadAtIdlePriority();
            return fn();
        };
    }

    bool m_idle = false;
    QThreadPool m_pool;
};

}  // namespace tavrine
