/*
 * Keeps a wall clock, a steady clock, timers and posted work under one mutex, and moves time only
 * when a test asks. Both advance and runPending drain the work through runOne, which takes one
 * piece under the lock and runs it after letting go. Work run this way can therefore schedule,
 * post or cancel more, and the same drain picks up what is due.
 */
#include "FakeTime.h"

namespace tavrine::test {

FakeTime::FakeTime(QDateTime start)
    : m_wall(std::move(start)), m_steady(std::chrono::hours(1000)) {}

QDateTime FakeTime::now() const {
    QMutexLocker l(&m_mutex);
    return m_wall;
}

SteadyTime FakeTime::steadyNow() const {
    QMutexLocker l(&m_mutex);
    return m_steady;
}

TimerHandle FakeTime::schedule(Milliseconds delay, std::function<void()> fn) {
    QMutexLocker l(&m_mutex);
    const quint64 id = m_seq++;
    m_timers.emplace(id, Timer{m_steady + std::max(delay, Milliseconds(0)), id, std::move(fn)});
    // Ids are not reused, so a handle whose timer has already fired erases nothing.
    return TimerHandle([this, id] {
        QMutexLocker l2(&m_mutex);
        m_timers.erase(id);
    });
}

void FakeTime::post(std::function<void()> fn) {
    QMutexLocker l(&m_mutex);
    m_posted.push_back(std::move(fn));
}

bool FakeTime::runOne(SteadyTime limit) {
    std::function<void()> fn;
    {
        QMutexLocker l(&m_mutex);
        // Posted work goes before timers, in the order posted, and moves no time.
        if (!m_posted.empty()) {
            fn = std::move(m_posted.front());
            m_posted.pop_front();
        } else {
            auto best = m_timers.end();
            // The strict comparison keeps the first of equal due times and the map runs by id, so
            // timers due together fire in the order scheduled.
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->second.due <= limit &&
                    (best == m_timers.end() || it->second.due < best->second.due))
                    best = it;
            if (best == m_timers.end()) return false;
            if (best->second.due > m_steady) {
                const auto delta = best->second.due - m_steady;
                m_steady = best->second.due;
                m_wall = m_wall.addMSecs(
                    std::chrono::duration_cast<std::chrono::milliseconds>(delta).count());
            }
            fn = std::move(best->second.fn);
            m_timers.erase(best);
        }
    }
    fn();
    return true;
}

void FakeTime::advance(Milliseconds delta) {
    SteadyTime target;
    {
        QMutexLocker l(&m_mutex);
        target = m_steady + delta;
    }
    // In an advance of 25 ms, a timer that reschedules itself every 10 ms fires at 10 and 20; the
    // remaining 5 ms are added below.
    while (runOne(target)) {
    }
    QMutexLocker l(&m_mutex);
    const auto rest = target - m_steady;
    m_steady = target;
    m_wall = m_wall.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(rest).count());
}

void FakeTime::runPending() {
    SteadyTime now;
    {
        QMutexLocker l(&m_mutex);
        now = m_steady;
    }
    while (runOne(now)) {
    }
}

void FakeTime::setWallClock(const QDateTime& t) {
    QMutexLocker l(&m_mutex);
    m_wall = t;
}

int FakeTime::pendingTimers() const {
    QMutexLocker l(&m_mutex);
    return static_cast<int>(m_timers.size());
}

}  // namespace tavrine::test
