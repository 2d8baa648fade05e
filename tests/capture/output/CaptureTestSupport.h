#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <coroutine>
#include <exception>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "TestEnvironment.h"

namespace tavrine::test {

// Drives a task to its end: runs Qt events (thread-pool results come back through them) and the
// fake scheduler's posted work, until the task finished. Rethrows the task's error. Fails loudly
// instead of hanging when the task never ends.
template <typename T>
T runToEnd(QCoro::Task<T> task, FakeTime* time = nullptr, int maxWallMs = kEventWaitMs) {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    std::exception_ptr error;
    auto wrapper = [](QCoro::Task<T> t, bool& d, auto& v,
                      std::exception_ptr& e) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                v.emplace(0);
            } else {
                v.emplace(co_await std::move(t));
            }
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    }(std::move(task), done, value, error);
    QElapsedTimer clock;
    clock.start();
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (time) time->runPending();
        if (clock.elapsed() > maxWallMs) throw std::runtime_error("task did not finish");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// A point a fake collaborator waits at until the test opens it.
class Gate {
public:
    bool isOpen() const { return m_open; }
    void open() {
        m_open = true;
        auto waiting = std::move(m_waiting);
        for (auto h : waiting) h.resume();
    }
    int waiting() const { return static_cast<int>(m_waiting.size()); }

    struct Awaiter {
        Gate& gate;
        bool await_ready() const { return gate.m_open; }
        void await_suspend(std::coroutine_handle<> h) { gate.m_waiting.push_back(h); }
        void await_resume() const {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiting;
};

// A screenshot-like test picture: a uniform background with a filled rectangle.
inline QImage pictureWithRect(QSize size, QColor background, QRect rect, QColor fill,
                              QImage::Format format = QImage::Format_RGB32) {
    QImage image(size, format);
    image.fill(background);
    QPainter p(&image);
    p.fillRect(rect, fill);
    return image;
}

// A picture with detail everywhere (gradients and stripes), so lossy codecs have work to do.
inline QImage busyPicture(QSize size, QImage::Format format = QImage::Format_RGB32) {
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y,
                           qRgb((x * 255) / std::max(1, size.width() - 1),
                                (y * 255) / std::max(1, size.height() - 1),
                                ((x / 16 + y / 16) % 2) ? 200 : 40));
    return image;
}

// Largest per-channel difference between two images of the same size (alpha ignored).
inline int maxChannelDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// Mean per-channel difference.
inline double meanChannelDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * x.width() * x.height());
}

}  // namespace tavrine::test
