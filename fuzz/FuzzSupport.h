#pragma once

// What every fuzz target shares: the application object, a clock and scheduler that nothing
// outside the input drives, the input cut into texts, and a check that stops the run.

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine::fuzz {

// Stops the run with the failed condition named: the fuzzer keeps the input, a replay fails.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The processor time this thread has used so far, in seconds.
inline double threadProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A bound on the work one input makes: under the fuzzing engine, the thread's processor time
// from construction to check() must stay within `seconds`, or the run stops with the input kept,
// like a failed check. Processor time rather than wall time, which a loaded machine stretches
// for every input alike. The replay tests judge no time at all.
class ProcessorTimeLimit {
public:
    explicit ProcessorTimeLimit(double seconds)
        : m_seconds(seconds), m_start(threadProcessorSeconds()) {}
    void check(const char* what) const {
#ifdef TAVRINE_FUZZING_ENGINE
        const double spent = threadProcessorSeconds() - m_start;
        if (spent > m_seconds) {
            std::fprintf(stderr, "slow input: %s took %.3f s of processor time (limit %.3f s)\n",
                         what, spent, m_seconds);
            std::abort();
        }
#else
        (void)what;
#endif
    }

private:
    double m_seconds;
    double m_start;
};

// The one application object of the process (headless), made on first use.
inline void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tavrine-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

inline QByteArray bytes(const uint8_t* data, size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The input as UTF-8 texts separated by NUL bytes; at most `count`, the last takes the rest.
inline QStringList fields(const uint8_t* data, size_t size, int count) {
    const QByteArray all = bytes(data, size);
    QStringList out;
    qsizetype start = 0;
    while (out.size() + 1 < count) {
        const qsizetype nul = all.indexOf('\0', start);
        if (nul < 0) break;
        out << QString::fromUtf8(all.mid(start, nul - start));
        start = nul + 1;
    }
    out << QString::fromUtf8(all.mid(start));
    return out;
}

// A clock that moves one second per reading, so no request is ever throttled.
class SteppingClock final : public Clock {
public:
    QDateTime now() const override {
        return QDateTime::fromSecsSinceEpoch(1'700'000'000 + m_ticks, Qt::UTC);
    }
    SteadyTime steadyNow() const override {
        ++m_ticks;
        return SteadyTime(std::chrono::seconds(m_ticks));
    }

private:
    mutable long long m_ticks = 0;
};

// A scheduler whose timers never fire: the inputs, not time, drive a target.
class StillScheduler final : public Scheduler {
public:
    TimerHandle schedule(Milliseconds, std::function<void()>) override {
        return TimerHandle([] {});
    }
    void post(std::function<void()>) override {}
};

}  // namespace tavrine::fuzz
