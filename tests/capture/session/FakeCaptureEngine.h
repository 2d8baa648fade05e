/*
 * Stands in for the screen capture engine in tests, so that no real screen is read. Frozen
 * snapshots look up a script by screen name and then return an image, throw, or wait on the
 * scheduler passed in. Window captures go through a replaceable function, and the remaining calls
 * answer at once with empty results. Tests set the public fields before a call and read the
 * recorded calls afterwards.
 */
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine::test {

// A capture engine whose frozen snapshots follow a script per screen name: an image, an error,
// or a hang (a sleep on the given scheduler that only ends when cancelled).
class FakeCaptureEngine final : public ScreenCaptureManaging {
public:
    enum class Behaviour { image, fail, hang, cancelled };
    struct Script {
        // The image counts only for the image behaviour; left null there, a red 4x4 picture is
        // returned instead.
        Behaviour behaviour = Behaviour::image;
        QImage image;
    };

    explicit FakeCaptureEngine(Scheduler& scheduler) : m_scheduler(scheduler) {}

    std::map<QString, Script> scripts;  // by screen name; missing: a 4x4 image
    std::vector<QString> snapshotCalls;
    int cancelledSnapshots = 0;
    bool warm = false;
    // While this is empty, captureWindow returns a null image.
    std::function<QCoro::Task<QImage>(ContentFilter)> windowCapture;

    bool hasWarmShareableContent() const override { return warm; }
    QCoro::Task<void> prewarmWindowContent() override { co_return; }
    QCoro::Task<QImage> captureArea(QRectF, std::optional<CaptureScreen>, CancelToken) override {
        co_return QImage();
    }
    QCoro::Task<QImage> captureFullscreen(std::optional<CaptureScreen>, CancelToken) override {
        co_return QImage();
    }
    void resetSCKFailureFlag() override {}
    QCoro::Task<QImage> captureWindow(ContentFilter filter) override {
        if (windowCapture) co_return co_await windowCapture(filter);
        co_return QImage();
    }
    QCoro::Task<QImage> captureFrozenDisplaySnapshot(std::optional<CaptureScreen> screen,
                                                     CancelToken token) override {
        const QString name = screen ? screen->name : QString();
        // Noted before the script is looked up, so calls that fail or hang are listed too. A call
        // without a screen is listed under an empty name.
        snapshotCalls.push_back(name);
        Script script;
        // The script is copied, so editing the map while a snapshot hangs does not change that
        // snapshot.
        if (auto it = scripts.find(name); it != scripts.end()) script = it->second;
        switch (script.behaviour) {
            case Behaviour::image:
                if (script.image.isNull()) {
                    QImage img(4, 4, QImage::Format_RGB32);
                    img.fill(Qt::red);
                    co_return img;
                }
                co_return script.image;
            case Behaviour::fail:
                throw CaptureError::captureFailed(QStringLiteral("frame source failed"));
            case Behaviour::cancelled:
                throw CaptureCancellationError();
            case Behaviour::hang:
                // Sleeps for 1,000 seconds of scheduler time, so a test that advances less than
                // that leaves only the token to end it.
                co_await m_scheduler.sleep(Milliseconds(1'000'000), token);
                // Reached only when the sleep returns normally instead of throwing.
                ++cancelledSnapshots;
                throw CaptureCancellationError();
        }
        // Each case above returns or throws, so control gets here only with a value outside the
        // enum.
        co_return QImage();
    }
    QCoro::Task<std::shared_ptr<const ShareableContent>> shareableContent(bool) override {
        co_return std::make_shared<ShareableContent>();
    }

private:
    // Held by reference, so the scheduler must outlive the engine and any snapshot still sleeping
    // on it.
    Scheduler& m_scheduler;
};

}  // namespace tavrine::test
