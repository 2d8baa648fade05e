#pragma once

#include <QCursor>
#include <QList>
#include <QPointer>
#include <functional>
#include <memory>

#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/CaptureOverlayWindow.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

// One area capture on screen: shows the pooled overlay windows on every display, runs the
// crosshair session, shows the frozen snapshots under the overlays, and turns the windows' events
// into one selection or one cancellation, reported after its own teardown from a new main-thread
// task. Records the session's timeline events. Main thread only; callbacks hold it weakly.
class AreaCaptureSessionCoordinator final
    : public AreaCaptureSessionHandling,
      public std::enable_shared_from_this<AreaCaptureSessionCoordinator> {
public:
    using Session = CapturePerformanceRecorder::Session;
    // The pointer's position in global coordinates (Qt's virtual desktop, y downwards).
    using PointerLocation = std::function<QPointF()>;

    struct Dependencies {
        Scheduler& scheduler;
        Clock& clock;
        PointerLocation pointerLocation = {};  // empty: QCursor::pos()
    };

    AreaCaptureSessionCoordinator(Session session, CapturePerformanceRecorder& performanceRecorder,
                                  std::shared_ptr<CaptureCursorControlling> cursorController,
                                  AreaSelectionHandler onSelection, CaptureCancelHandler onCancel,
                                  FirstInteractionHandler onFirstInteraction,
                                  Dependencies dependencies);
    ~AreaCaptureSessionCoordinator() override;

    // The factory the pipeline gives the entry service: a new coordinator per request, over the
    // shared timeline and the session state's cursor controller.
    static AreaCaptureSessionFactory factory(
        CapturePerformanceRecorder& performanceRecorder,
        std::shared_ptr<CaptureCursorControlling> cursorController, Dependencies dependencies);

    QList<CaptureOverlayWindow*> overlayWindows() const override;
    void present(const QList<CaptureOverlayWindow*>& windows, bool suppressDimming) override;
    void applyFrozenImages(const FrozenScreenImages& images) override;
    void teardown() override;

    const FrozenScreenImages& frozenImages() const { return m_frozenImages; }
    bool firstInteractionRecorded() const { return m_firstInteractionRecorded; }
    bool hasCursorSession() const { return m_cursorSession != nullptr; }

    // The window callbacks (public for tests that drive a coordinator without windows).
    void handleRegionSelected(QRectF rect, QScreen* screen);
    void handleCancel();
    void handleFirstMouseDown();

private:
    Session m_session;
    CapturePerformanceRecorder& m_performanceRecorder;
    std::shared_ptr<CaptureCursorControlling> m_cursorController;
    AreaSelectionHandler m_onSelection;
    CaptureCancelHandler m_onCancel;
    FirstInteractionHandler m_onFirstInteraction;
    QList<QPointer<CaptureOverlayWindow>> m_overlayWindows;
    FrozenScreenImages m_frozenImages;
    bool m_firstInteractionRecorded = false;
    std::shared_ptr<CaptureCursorSessionHandling> m_cursorSession;
    Scheduler& m_scheduler;
    Clock& m_clock;
    PointerLocation m_pointerLocation;
};

}  // namespace tavrine
