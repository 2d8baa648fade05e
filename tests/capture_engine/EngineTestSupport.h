#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "TestEnvironment.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "fakes/FakeScreenCaptureService.h"

namespace tavrine::test {

// The end of a coroutine run to completion from a test: its value or its exception. `finished` is
// false when it did not end within the guard time (the task is then leaked, not destroyed).
template <typename T>
struct Outcome {
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;

    bool succeeded() const { return finished && !error; }
    std::optional<CaptureError> captureError() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const CaptureError& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
    template <typename E>
    bool threw() const {
        if (!error) return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

struct Unit {};

template <typename T>
using OutcomeOf = Outcome<std::conditional_t<std::is_void_v<T>, Unit, T>>;

// Runs the task on the main thread's event loop until it ends (or guardMs passes).
template <typename T>
OutcomeOf<T> runTask(QCoro::Task<T> task, int guardMs = kEventWaitMs) {
    struct State {
        OutcomeOf<T> outcome;
        QEventLoop* loop = nullptr;
    };
    auto state = std::make_shared<State>();
    QEventLoop loop;
    state->loop = &loop;
    [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                s->outcome.value = Unit{};
            } else {
                s->outcome.value = co_await std::move(t);
            }
        } catch (...) {
            s->outcome.error = std::current_exception();
        }
        s->outcome.finished = true;
        if (s->loop) s->loop->quit();
    }(std::move(task), state);
    if (!state->outcome.finished) {
        QTimer::singleShot(guardMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    state->loop = nullptr;
    return state->outcome;
}

// Runs the event loop for a while (lets queued work and pool threads finish).
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Lets late work on the stream queues and the thread pool finish (before log sinks go away).
inline void drainBackgroundWork() {
    for (int i = 0; i < 3; ++i) {
        QThreadPool::globalInstance()->waitForDone(kEventWaitMs);
        spin(5);
    }
}

// Whether two images hold the same colours pixel for pixel (alpha ignored).
inline bool samePixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return false;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            if ((p[col] & 0xffffff) != (q[col] & 0xffffff)) return false;
    }
    return true;
}

}  // namespace tavrine::test
