#pragma once

#include <QDateTime>
#include <QTimeZone>
#include <chrono>

namespace tavrine {

using SteadyTime = std::chrono::steady_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// Wall time for dates that are stored and shown; steady time for ages and time-outs.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    virtual SteadyTime steadyNow() const = 0;

    // The process-wide real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

// Seconds between two steady times as a double, the unit most rules are written in.
inline double secondsBetween(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace tavrine
