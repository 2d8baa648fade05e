#pragma once

// Substitutes for everything around the capture road's services: the capture engine, the on-screen
// sessions, the window pool, the countdown badge, the clipboard, the history worker and the
// embedding store. They record what they were asked and let a test play the user.

#include <QByteArray>
#include <QCoroTask>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QList>
#include <QScreen>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/EmbeddingStoring.h"
#include "model/HistoryPersistence.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "platform/system/ClipboardBackend.h"

namespace tavrine::test::road {

// A solid image whose pixels encode their position, so that crops can be checked exactly.
inline QImage patternImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 251, y % 241, (x + y) % 239));
    return image;
}

class FakeEngine final : public ScreenCaptureManaging {
public:
    QImage areaImage = patternImage(64, 48);
    QImage fullscreenImage = patternImage(80, 60);
    // Thrown by the next capture (then cleared).
    std::exception_ptr nextError;
    std::vector<std::pair<QRectF, std::optional<CaptureScreen>>> areaCalls;
    std::vector<std::optional<CaptureScreen>> fullscreenCalls;
    int prewarms = 0;

    bool hasWarmShareableContent() const override { return false; }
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
    QCoro::Task<QImage> captureWindow(ContentFilter) override {
        throw CaptureError::windowUnavailable(QStringLiteral("not used"));
        co_return QImage();
    }
    QCoro::Task<QImage> captureFrozenDisplaySnapshot(std::optional<CaptureScreen>,
                                                     CancelToken) override {
        throw CaptureError::cancelled();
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
};

// An area session whose "user" is the test: it reports through the handlers it was made with.
class FakeAreaSession final : public AreaCaptureSessionHandling {
public:
    CapturePerformanceRecorder::Session session;
    AreaSelectionHandler onSelection;
    CaptureCancelHandler onCancel;
    FirstInteractionHandler onFirstInteraction;
    QList<CaptureOverlayWindow*> windows;
    int presents = 0;
    int teardowns = 0;
    std::optional<bool> suppressDimming;
    std::optional<FrozenScreenImages> frozenImages;

    QList<CaptureOverlayWindow*> overlayWindows() const override { return windows; }
    void present(const QList<CaptureOverlayWindow*>& w, bool suppress) override {
        ++presents;
        windows = w;
        suppressDimming = suppress;
    }
    void applyFrozenImages(const FrozenScreenImages& images) override { frozenImages = images; }
    void teardown() override {
        ++teardowns;
        windows.clear();
    }
    // As the real coordinator: teardown, then the handler from a new task.
    QCoro::Task<void> select(QRectF rect, QScreen* screen) {
        teardown();
        std::optional<QImage> frozen;
        if (frozenImages && frozenImages->contains(screen)) frozen = frozenImages->value(screen);
        auto handler = onSelection;
        co_await handler(rect, screen, frozen);
    }
    void cancel() {
        teardown();
        onCancel();
    }
};

class FakeFullscreenSession final : public FullscreenCaptureSessionHandling {
public:
    ScreenSelectionHandler onSelection;
    CaptureCancelHandler onCancel;
    int windowCount = 2;
    QList<ScreenSelectionOverlayWindow*> windows;
    int presents = 0;
    int teardowns = 0;

    QList<ScreenSelectionOverlayWindow*> overlayWindows() const override { return windows; }
    void present() override {
        ++presents;
        windows = QList<ScreenSelectionOverlayWindow*>(windowCount, nullptr);
    }
    void teardown() override {
        ++teardowns;
        windows.clear();
    }
    QCoro::Task<void> choose(QScreen* screen) {
        teardown();
        auto handler = onSelection;
        co_await handler(screen);
    }
};

class FakeWindowSession final : public WindowCaptureSessionHandling {
public:
    ContentPrewarmFunction prewarm;
    WindowPickerFunction pickWindow;
    QCoro::Task<WindowCaptureSelectionResult> selectWindow() override {
        co_await prewarm();
        std::function<void()> onPresented = [] {};
        co_return co_await pickWindow(std::move(onPresented));
    }
};

// Hands out `windowCount` placeholder windows (the entry service never looks inside them).
class FakePool final : public CaptureOverlayWindowPooling {
public:
    int windowCount = 2;
    int hides = 0;
    QList<CaptureOverlayWindow*> prepareWindows(
        const std::shared_ptr<CaptureCursorControlling>&) override {
        return QList<CaptureOverlayWindow*>(windowCount, nullptr);
    }
    void hideWindows() override { ++hides; }
};

class FakeCountdown final : public CountdownPresenting {
public:
    std::vector<int> shown;
    std::vector<int> counts;
    int dismissals = 0;
    std::function<void()> onCancel;
    bool visible = false;
    void show(int count, std::function<void()> cancel) override {
        shown.push_back(count);
        onCancel = std::move(cancel);
        visible = true;
    }
    void setCount(int count) override { counts.push_back(count); }
    void dismiss() override {
        ++dismissals;
        visible = false;
    }
};

// The clipboard as offered: one representation per MIME type.
class FakeClipboard final : public ClipboardBackend {
public:
    QHash<QString, QByteArray> contents;
    bool refuse = false;
    quint64 changeCount() const override { return m_count; }
    bool ownsContents() const override { return true; }
    void clearContents() override {
        contents.clear();
        m_pending.clear();
        ++m_count;
    }
    bool addData(const QString& mimeType, const QByteArray& data) override {
        if (refuse) return false;
        m_pending.insert(mimeType, data);
        return true;
    }
    bool addImage(const QImage&) override { return !refuse; }
    bool publish() override {
        if (refuse) return false;
        contents = m_pending;
        ++m_count;
        return true;
    }

private:
    QHash<QString, QByteArray> m_pending;
    quint64 m_count = 0;
};

class NullHistoryWorker final : public HistoryPersisting {
public:
    int writes = 0;
    QCoro::Task<void> persist(QByteArray, QString, quint64) override {
        ++writes;
        co_return;
    }
    bool persistSynchronously(const QByteArray&, const QString&, quint64, QString*) override {
        return true;
    }
};

class NullEmbeddingStore final : public EmbeddingStoring {
public:
    QCoro::Task<void> load() override { co_return; }
    QCoro::Task<void> remove(QSet<QUuid>) override { co_return; }
    QCoro::Task<void> reset() override { co_return; }
};

}  // namespace tavrine::test::road
