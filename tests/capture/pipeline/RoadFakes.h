/*
 * Stands in for the user-facing parts of a capture, so that a test can play the user without any
 * window on screen. A session is given its handlers, the code under test presents it, and the test
 * then calls select, cancel or choose, which tear the session down before they report back. The
 * window session has no such call and runs its two functions by itself. Window lists made here
 * hold null pointers: they may be counted but not dereferenced.
 */
#pragma once

// Substitutes for the on-screen parts around the capture road's services: the sessions, the window
// pool and the countdown badge. They record what they were asked and let a test play the user.

#include <QCoroTask>
#include <QGuiApplication>
#include <QImage>
#include <QList>
#include <QScreen>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capture/session/CaptureSessionCoordinating.h"

namespace tavrine::test::road {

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
    // Empty until present() has run, so a test can tell "not presented" from "presented with
    // dimming".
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
        // Comes first so that the handler finds no overlay windows left, and so that teardowns is
        // already counted when it runs.
        teardown();
        std::optional<QImage> frozen;
        // Stays empty when no frozen images were applied or when they hold none for this screen.
        if (frozenImages && frozenImages->contains(screen)) frozen = frozenImages->value(screen);
        // The copy lives in this coroutine's frame until the handler has finished, so the
        // handler's captures survive even if onSelection is replaced or cleared meanwhile.
        auto handler = onSelection;
        QCoro::Task<void> handling = handler(rect, screen, frozen);
        co_await std::move(handling);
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
        // Only the length carries meaning: two by default, all null.
        windows = QList<ScreenSelectionOverlayWindow*>(windowCount, nullptr);
    }
    void teardown() override {
        ++teardowns;
        windows.clear();
    }
    QCoro::Task<void> choose(QScreen* screen) {
        teardown();
        auto handler = onSelection;
        QCoro::Task<void> handling = handler(screen);
        co_await std::move(handling);
    }
};

class FakeWindowSession final : public WindowCaptureSessionHandling {
public:
    ContentPrewarmFunction prewarm;
    WindowPickerFunction pickWindow;
    // The prewarm is awaited to its end before the picker starts. The presented callback does
    // nothing, but it has to be callable, as the picker may invoke it.
    QCoro::Task<WindowCaptureSelectionResult> selectWindow() override {
        QCoro::Task<void> prewarming = prewarm();
        co_await std::move(prewarming);
        std::function<void()> onPresented = [] {};
        QCoro::Task<WindowCaptureSelectionResult> picking = pickWindow(std::move(onPresented));
        WindowCaptureSelectionResult result = co_await std::move(picking);
        co_return result;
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
    // Keeps the cancel callback so that a test can press cancel itself. dismiss() leaves it in
    // place; only visible changes.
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

}  // namespace tavrine::test::road
