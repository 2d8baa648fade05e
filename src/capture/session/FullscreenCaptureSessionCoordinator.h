#pragma once

#include <functional>
#include <memory>

#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/ScreenSelectionOverlayWindow.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

// One display chooser on screen: starts the crosshair, asks the presenter for one panel per
// display, and reports the chosen display or the cancel after closing the panels, from a new
// main-thread task. Main thread only; the presenter's callbacks hold it weakly.
class FullscreenCaptureSessionCoordinator final
    : public FullscreenCaptureSessionHandling,
      public std::enable_shared_from_this<FullscreenCaptureSessionCoordinator> {
public:
    using Session = CapturePerformanceRecorder::Session;
    using OverlayPresenter = std::function<ScreenSelectionOverlayWindowList(
        std::weak_ptr<CaptureCursorControlling> cursorController,
        std::function<void(QScreen*)> onScreenSelected, std::function<void()> onCancelled)>;

    struct Dependencies {
        Scheduler& scheduler;
        Clock& clock;
    };

    // With an empty presenter: ScreenSelectionOverlayWindow::presentOnAllScreens.
    FullscreenCaptureSessionCoordinator(Session session,
                                        CapturePerformanceRecorder& performanceRecorder,
                                        std::shared_ptr<CaptureCursorControlling> cursorController,
                                        ScreenSelectionHandler onSelection,
                                        CaptureCancelHandler onCancel,
                                        OverlayPresenter overlayPresenter,
                                        Dependencies dependencies);
    ~FullscreenCaptureSessionCoordinator() override;

    static FullscreenCaptureSessionFactory factory(
        CapturePerformanceRecorder& performanceRecorder,
        std::shared_ptr<CaptureCursorControlling> cursorController, Dependencies dependencies);

    QList<ScreenSelectionOverlayWindow*> overlayWindows() const override;
    void present() override;
    void teardown() override;

    void handleScreenSelected(QScreen* screen);
    void handleCancel();

private:
    Session m_session;
    CapturePerformanceRecorder& m_performanceRecorder;
    std::shared_ptr<CaptureCursorControlling> m_cursorController;
    ScreenSelectionHandler m_onSelection;
    CaptureCancelHandler m_onCancel;
    OverlayPresenter m_overlayPresenter;
    ScreenSelectionOverlayWindowList m_overlayWindows;
    std::shared_ptr<CaptureCursorSessionHandling> m_cursorSession;
    Scheduler& m_scheduler;
    Clock& m_clock;
};

}  // namespace tavrine
