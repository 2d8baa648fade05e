#pragma once

// Holding every thread of a thread pool, so that work queued on it meanwhile cannot start before
// the test has acted, however the machine schedules its threads.
#include <QSemaphore>
#include <QThreadPool>
#include <memory>

namespace tavrine::test {

// Takes every thread of `pool` (Qt's global pool unless named) on construction, returning once
// all are held, and gives them back on release() or destruction. The holders share the
// semaphores, so the hold may end before they have left them.
class PoolHold {
public:
    explicit PoolHold(QThreadPool& pool = *QThreadPool::globalInstance())
        : m_threads(pool.maxThreadCount()) {
        for (int i = 0; i < m_threads; ++i)
            pool.start([held = m_held, release = m_release] {
                held->release();
                release->acquire();
            });
        m_held->acquire(m_threads);
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    ~PoolHold() { release(); }

    void release() {
        m_release->release(m_threads - m_released);
        m_released = m_threads;
    }

private:
    const int m_threads;
    int m_released = 0;
    std::shared_ptr<QSemaphore> m_held = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> m_release = std::make_shared<QSemaphore>();
};

}  // namespace tavrine::test
