#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/x11/FrameSource.h"
#include "platform/x11/ScreenCaptureService.h"
#include "platform/x11/X11DisplayGeometry.h"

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
OutcomeOf<T> runTask(QCoro::Task<T> task, int guardMs = 20000) {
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
        QThreadPool::globalInstance()->waitForDone(2000);
        spin(5);
    }
}

// An image of solid blocks whose colours depend on the block position: every crop is recognisable.
inline QImage patternImage(QSize size, int block = 16) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x / block * 37) & 0xff, (y / block * 53) & 0xff,
                           ((x / block + y / block) * 29) & 0xff);
    }
    return image;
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

// A screen-capture service whose screens, content and grabs the test sets.
class FakeScreenCaptureService final : public ScreenCaptureService {
public:
    std::vector<CaptureScreen> screenList;
    std::map<quint32, QRectF> bounds;
    quint32 mainID = 1;
    bool sessionUsable = true;

    ShareableContent content;
    std::exception_ptr contentError;
    std::function<void()> duringContentQuery;  // e.g. let time pass while the query runs
    int contentQueries = 0;

    // Grabs: an image of the requested size filled by the pattern, unless a hook says otherwise.
    std::function<QImage(const QRectF&)> unfiltered;
    std::function<QImage(const ContentFilter&, const StreamConfiguration&)> filtered;
    std::vector<QRectF> unfilteredRects;
    std::vector<std::pair<ContentFilter, StreamConfiguration>> filteredRequests;
    std::function<std::unique_ptr<FrameSource>(const ContentFilter&, const StreamConfiguration&)>
        frameSources;

    // One 1920x1080 display at the origin with id 1.
    static std::shared_ptr<FakeScreenCaptureService> singleDisplay() {
        auto s = std::make_shared<FakeScreenCaptureService>();
        s->addDisplay(1, QRectF(0, 0, 1920, 1080), 1.0, QStringLiteral("A"));
        return s;
    }

    void addDisplay(quint32 id, QRectF frame, double scale, QString name) {
        CaptureScreen c;
        c.name = std::move(name);
        c.displayID = id;
        c.frame = frame;
        c.backingScaleFactor = scale;
        screenList.push_back(c);
        bounds[id] = frame;
        const QRect native(frame.topLeft().toPoint(),
                           QSize(int(frame.width() * scale), int(frame.height() * scale)));
        content.displays.push_back(ShareableDisplay{id, frame, scale, native});
    }

    std::vector<CaptureScreen> screens() const override { return screenList; }
    std::optional<CaptureScreen> mainScreen() const override {
        if (screenList.empty()) return std::nullopt;
        return screenList.front();
    }
    QRectF displayBounds(quint32 id) const override {
        auto it = bounds.find(id);
        return it == bounds.end() ? QRectF() : it->second;
    }
    quint32 mainDisplayID() const override { return mainID; }
    bool isSessionUsable() override { return sessionUsable; }
    void reconnect() override {}

    QCoro::Task<ShareableContent> shareableContent() override {
        ++contentQueries;
        if (duringContentQuery) duringContentQuery();
        if (contentError) std::rethrow_exception(contentError);
        ShareableContent copy = content;
        co_return copy;
    }
    QCoro::Task<QImage> captureImage(ContentFilter filter,
                                     StreamConfiguration configuration) override {
        filteredRequests.emplace_back(filter, configuration);
        if (filtered) co_return filtered(filter, configuration);
        co_return patternImage(QSize(int(configuration.width), int(configuration.height)));
    }
    QCoro::Task<QImage> captureImage(QRectF displayRect) override {
        unfilteredRects.push_back(displayRect);
        if (unfiltered) co_return unfiltered(displayRect);
        co_return patternImage(displayRect.size().toSize());
    }
    std::unique_ptr<FrameSource> makeFrameSource(ContentFilter filter,
                                                 StreamConfiguration configuration) override {
        return frameSources ? frameSources(filter, configuration) : nullptr;
    }
    QRect rootPixelRect(const QRectF& displayRect) const override {
        std::vector<DisplayMapping> mappings;
        for (const auto& d : content.displays)
            mappings.push_back({d.displayID, d.frame, d.nativeGeometry, d.scale});
        return x11geometry::toRootPixels(displayRect, mappings);
    }
};

}  // namespace tavrine::test
