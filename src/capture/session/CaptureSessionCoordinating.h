#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QScreen>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "platform/concurrency/Tasks.h"

// The seams between the capture entry service and the on-screen sessions it runs: the area
// overlays, the display chooser and the window picker. The real coordinators implement these
// interfaces; tests give the entry service substitutes. Everything here is main thread only.

namespace tavrine {

class CaptureOverlayWindow;
class ScreenSelectionOverlayWindow;
class CaptureCursorControlling;

// The frozen snapshot of each display that has one.
using FrozenScreenImages = QHash<QScreen*, QImage>;

// Handlers that a session reports to. Selections and cancellations are reported only after the
// session has torn itself down, from a new main-thread task.
// An area selection: the rectangle in points relative to its screen's lower-left corner (y up),
// the screen, and that screen's frozen snapshot when it has one.
using AreaSelectionHandler =
    std::function<QCoro::Task<void>(QRectF rect, QScreen* screen, std::optional<QImage> frozen)>;
using ScreenSelectionHandler = std::function<QCoro::Task<void>(QScreen* screen)>;
using CaptureCancelHandler = std::function<void()>;
using FirstInteractionHandler = std::function<void()>;

// One area capture on screen: overlay windows on every display, then a rectangle or a cancel.
class AreaCaptureSessionHandling {
public:
    virtual ~AreaCaptureSessionHandling() = default;
    // The presented windows; empty after teardown.
    virtual QList<CaptureOverlayWindow*> overlayWindows() const = 0;
    // Shows the windows (the first on the display under the pointer becomes key) and starts the
    // crosshair. With suppressDimming the overlays stay undimmed until applyFrozenImages.
    virtual void present(const QList<CaptureOverlayWindow*>& windows, bool suppressDimming) = 0;
    // Shows the snapshots under the overlays and restores the dimming on every display.
    virtual void applyFrozenImages(const FrozenScreenImages& images) = 0;
    // Hides the windows (they stay in their pool) and ends the crosshair. Harmless when repeated.
    virtual void teardown() = 0;
};

// One display chooser: a window per display, then a display or a cancel.
class FullscreenCaptureSessionHandling {
public:
    virtual ~FullscreenCaptureSessionHandling() = default;
    // The chooser's windows; empty when none could be shown, and after teardown.
    virtual QList<ScreenSelectionOverlayWindow*> overlayWindows() const = 0;
    virtual void present() = 0;
    // Closes the chooser's windows and ends the crosshair.
    virtual void teardown() = 0;
};

// What the window picker hands back.
struct WindowCaptureSelectionResult {
    enum class Kind { selected, cancelled, failedToStart };
    Kind kind = Kind::cancelled;
    // selected only: captures the picked window (throws like any capture).
    std::function<QCoro::Task<QImage>()> capture;
    // selected only: the picked client window (0: not known), whose application the capture is.
    quint32 window = 0;

    static WindowCaptureSelectionResult selected(std::function<QCoro::Task<QImage>()> capture,
                                                 quint32 window = 0) {
        return {Kind::selected, std::move(capture), window};
    }
    static WindowCaptureSelectionResult cancelled() { return {Kind::cancelled, {}, 0}; }
    static WindowCaptureSelectionResult failedToStart() { return {Kind::failedToStart, {}, 0}; }
};

// Shows the window picker and waits for the user; calls onPresented once the picker is visible.
using WindowPickerFunction =
    std::function<QCoro::Task<WindowCaptureSelectionResult>(std::function<void()> onPresented)>;
// Fills the capture engine's cache of windows.
using ContentPrewarmFunction = std::function<QCoro::Task<void>()>;

// One window capture: warm the window list, then pick.
class WindowCaptureSessionHandling {
public:
    virtual ~WindowCaptureSessionHandling() = default;
    virtual QCoro::Task<WindowCaptureSelectionResult> selectWindow() = 0;
};

// Session factories, one new coordinator per request.
using AreaCaptureSessionFactory = std::function<std::shared_ptr<AreaCaptureSessionHandling>(
    CapturePerformanceRecorder::Session session, AreaSelectionHandler onSelection,
    CaptureCancelHandler onCancel, FirstInteractionHandler onFirstInteraction)>;
using FullscreenCaptureSessionFactory =
    std::function<std::shared_ptr<FullscreenCaptureSessionHandling>(
        CapturePerformanceRecorder::Session session, ScreenSelectionHandler onSelection,
        CaptureCancelHandler onCancel)>;
using WindowCaptureSessionFactory = std::function<std::shared_ptr<WindowCaptureSessionHandling>(
    CapturePerformanceRecorder::Session session, ContentPrewarmFunction prewarm,
    WindowPickerFunction pickWindow)>;

// The reusable area overlay windows.
class CaptureOverlayWindowPooling {
public:
    virtual ~CaptureOverlayWindowPooling() = default;
    // One window per connected display, the display under the pointer first; empty without
    // displays. The windows are prepared, not shown.
    virtual QList<CaptureOverlayWindow*> prepareWindows(
        const std::shared_ptr<CaptureCursorControlling>& cursorController) = 0;
    // Hides every window of the pool (they are kept for the next capture).
    virtual void hideWindows() = 0;
    // Builds the windows for the current displays ahead of the first capture, without showing
    // them. A pool that has nothing to build ahead does nothing.
    virtual void prewarm(const std::shared_ptr<CaptureCursorControlling>& cursorController) {
        (void)cursorController;
    }
};

// The countdown badge of a delayed capture.
class CountdownPresenting {
public:
    virtual ~CountdownPresenting() = default;
    // Shows the badge with count; onCancel runs when the user presses Escape on it.
    virtual void show(int count, std::function<void()> onCancel) = 0;
    virtual void setCount(int count) = 0;
    virtual void dismiss() = 0;
};

// What outlives the sessions: the window pool, the crosshair controller, the current sessions and
// their windows, the countdown task and the area session counter. The entry service only stores
// the window pointers it is given and never dereferences them.
class CaptureSessionState {
public:
    CaptureSessionState(std::shared_ptr<CaptureOverlayWindowPooling> pool,
                        std::shared_ptr<CaptureCursorControlling> cursor)
        : overlayWindowPool(std::move(pool)), cursorController(std::move(cursor)) {}

    std::shared_ptr<CaptureOverlayWindowPooling> overlayWindowPool;
    std::shared_ptr<CaptureCursorControlling> cursorController;
    QList<CaptureOverlayWindow*> overlayWindows;
    QList<ScreenSelectionOverlayWindow*> screenOverlays;
    std::shared_ptr<AreaCaptureSessionHandling> areaCaptureSession;
    std::shared_ptr<FullscreenCaptureSessionHandling> fullscreenCaptureSession;
    std::optional<TaskHandle> delayedCaptureTask;
    // Grows by one for every area request; late callbacks of older sessions compare it.
    quint64 captureSessionID = 0;
    bool firstMouseDownLogged = false;
};

}  // namespace tavrine
