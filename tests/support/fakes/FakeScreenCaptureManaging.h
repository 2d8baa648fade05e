#pragma once

#include <QCoroTask>
#include <QImage>
#include <QRectF>
#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine::test {

// An image whose pixels encode their position, so that crops can be checked exactly.
inline QImage positionPatternImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 251, y % 241, (x + y) % 239));
    return image;
}

// A capture engine that records what it was asked and answers from what the test set.
// Area and full-screen captures return `areaImage` and `fullscreenImage` (or throw `nextError`
// once). Frozen snapshots follow a script per screen name: an image, an error, a cancellation, or
// a hang (a sleep on the scheduler given at construction that only ends when cancelled); a screen
// without a script gets a 4x4 image. Window captures go to `windowCapture` (unset: a null image).
class FakeScreenCaptureManaging final : public ScreenCaptureManaging {
public:
    enum class Behaviour { image, fail, hang, cancelled };
    struct Script {
        Behaviour behaviour = Behaviour::image;
        QImage image;  // null: a 4x4 red image
    };

    FakeScreenCaptureManaging() = default;
    explicit FakeScreenCaptureManaging(Scheduler& scheduler) : m_scheduler(&scheduler) {}

    QImage areaImage = positionPatternImage(64, 48);
    QImage fullscreenImage = positionPatternImage(80, 60);
    std::exception_ptr nextError;       // thrown by the next area or full-screen capture
    std::map<QString, Script> scripts;  // frozen snapshots, by screen name
    std::function<QCoro::Task<QImage>(ContentFilter)> windowCapture;
    bool warm = false;

    std::vector<std::pair<QRectF, std::optional<CaptureScreen>>> areaCalls;
    std::vector<std::optional<CaptureScreen>> fullscreenCalls;
    std::vector<QString> snapshotCalls;
    int cancelledSnapshots = 0;
    int prewarms = 0;

    bool hasWarmShareableContent() const override { return warm; }
    QCoro::Task<void> prewarmWindowContent() override {
        ++prewarms;
        co_return;
    }
    QCoro::Task<QImage> captureArea(QRectF rect, std::optional<CaptureScreen> screen,
                                    CancelToken) override {
        areaCalls.emplace_back(rect, screen);
        throwIfAsked();
        QImage copy = areaImage;
        co_return copy;
    }
    QCoro::Task<QImage> captureFullscreen(std::optional<CaptureScreen> screen,
                                          CancelToken) override {
        fullscreenCalls.push_back(screen);
        throwIfAsked();
        QImage copy = fullscreenImage;
        co_return copy;
    }
    void resetSCKFailureFlag() override {}
    QCoro::Task<QImage> captureWindow(ContentFilter filter) override {
        if (!windowCapture) co_return QImage();
        auto capture = windowCapture;
        QCoro::Task<QImage> capturing = capture(std::move(filter));
        QImage image = co_await std::move(capturing);
        co_return image;
    }
    QCoro::Task<QImage> captureFrozenDisplaySnapshot(std::optional<CaptureScreen> screen,
                                                     CancelToken token) override {
        const QString name = screen ? screen->name : QString();
        snapshotCalls.push_back(name);
        Script script;
        if (auto it = scripts.find(name); it != scripts.end()) script = it->second;
        switch (script.behaviour) {
            case Behaviour::image: {
                QImage image = script.image;
                if (image.isNull()) {
                    image = QImage(4, 4, QImage::Format_RGB32);
                    image.fill(Qt::red);
                }
                co_return image;
            }
            case Behaviour::fail:
                throw CaptureError::captureFailed(QStringLiteral("frame source failed"));
            case Behaviour::cancelled:
                throw CaptureCancellationError();
            case Behaviour::hang: {
                if (!m_scheduler) throw std::logic_error("a hanging snapshot needs a scheduler");
                QCoro::Task<bool> sleeping = m_scheduler->sleep(Milliseconds(1'000'000), token);
                co_await std::move(sleeping);
                ++cancelledSnapshots;
                throw CaptureCancellationError();
            }
        }
        co_return QImage();
    }
    QCoro::Task<std::shared_ptr<const ShareableContent>> shareableContent(bool) override {
        co_return std::make_shared<const ShareableContent>();
    }

private:
    void throwIfAsked() {
        if (nextError) {
            auto e = nextError;
            nextError = nullptr;
            std::rethrow_exception(e);
        }
    }

    Scheduler* m_scheduler = nullptr;
};

}  // namespace tavrine::test
