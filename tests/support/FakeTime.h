#pragma once

#include <QMutex>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine::test {

// A clock and scheduler that only move when the test says so. advance() fires due timers in time
// order (each at its own due time) and runs posted work; nothing runs on its own.
class FakeTime final : public Clock, public Scheduler {
public:
    explicit FakeTime(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));

    QDateTime now() const override;
    SteadyTime steadyNow() const override;

    TimerHandle schedule(Milliseconds delay, std::function<void()> fn) override;
    void post(std::function<void()> fn) override;

    // Moves time forward by delta, firing every timer that falls due on the way.
    void advance(Milliseconds delta);
    void advanceSeconds(double seconds) {
        advance(Milliseconds(static_cast<long long>(seconds * 1000.0)));
    }
    // Runs posted work and zero-delay timers until nothing more is ready.
    void runPending();
    // Changes the wall clock only (the clock was set back or forward); steady time is unchanged.
    void setWallClock(const QDateTime& t);

    int pendingTimers() const;

private:
    struct Timer {
        SteadyTime due;
        quint64 seq;
        std::function<void()> fn;
    };
    bool runOne(SteadyTime limit);

    mutable QMutex m_mutex;
    QDateTime m_wall;
    SteadyTime m_steady;
    std::map<quint64, Timer> m_timers;
    std::deque<std::function<void()>> m_posted;
    quint64 m_seq = 1;
};

}  // namespace tavrine::test
