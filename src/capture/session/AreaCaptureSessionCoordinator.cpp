/*
 * Runs one area selection over windows that the caller hands in. present() ties each window's
 * callbacks to the handle methods and starts the crosshair; applyFrozenImages() later sets the
 * snapshots and releases held windows. A selection or cancel goes through teardown() first, and
 * the stored handler runs afterwards from a later task. A shared_ptr must own the object before
 * present(), since the callbacks reach it through weak_from_this() and do nothing when that is
 * empty.
 */
#include "capture/session/AreaCaptureSessionCoordinator.h"

#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

using Event = CapturePerformanceRecorder::Event;

double elapsedMs(Clock& clock, SteadyTime start) {
    return secondsBetween(start, clock.steadyNow()) * 1000.0;
}

}  // namespace

AreaCaptureSessionCoordinator::AreaCaptureSessionCoordinator(
    Session session, CapturePerformanceRecorder& performanceRecorder,
    std::shared_ptr<CaptureCursorControlling> cursorController, AreaSelectionHandler onSelection,
    CaptureCancelHandler onCancel, FirstInteractionHandler onFirstInteraction,
    Dependencies dependencies)
    : m_session(session),
      m_performanceRecorder(performanceRecorder),
      m_cursorController(std::move(cursorController)),
      m_onSelection(std::move(onSelection)),
      m_onCancel(std::move(onCancel)),
      m_onFirstInteraction(std::move(onFirstInteraction)),
      m_scheduler(dependencies.scheduler),
      m_clock(dependencies.clock),
      m_pointerLocation(dependencies.pointerLocation ? std::move(dependencies.pointerLocation)
                                                     : [] { return QPointF(QCursor::pos()); }) {}

AreaCaptureSessionCoordinator::~AreaCaptureSessionCoordinator() {
    // A coordinator dropped while presented (a replaced session) must not leave its crosshair
    // running; its windows belong to the pool.
    if (m_cursorSession) m_cursorSession->end();
}

AreaCaptureSessionFactory AreaCaptureSessionCoordinator::factory(
    CapturePerformanceRecorder& performanceRecorder,
    std::shared_ptr<CaptureCursorControlling> cursorController, Dependencies dependencies) {
    // The returned function holds the recorder by pointer, and the scheduler and clock by
    // reference inside dependencies, so all three must outlive it and the sessions it makes.
    CapturePerformanceRecorder* recorder = &performanceRecorder;
    return [recorder, cursorController, dependencies](
               Session session, AreaSelectionHandler onSelection, CaptureCancelHandler onCancel,
               FirstInteractionHandler onFirstInteraction)
               -> std::shared_ptr<AreaCaptureSessionHandling> {
        return std::make_shared<AreaCaptureSessionCoordinator>(
            session, *recorder, cursorController, std::move(onSelection), std::move(onCancel),
            std::move(onFirstInteraction), dependencies);
    };
}

QList<CaptureOverlayWindow*> AreaCaptureSessionCoordinator::overlayWindows() const {
    QList<CaptureOverlayWindow*> out;
    for (const auto& w : m_overlayWindows)
        if (w) out.append(w.data());
    return out;
}

void AreaCaptureSessionCoordinator::present(const QList<CaptureOverlayWindow*>& windows,
                                            bool suppressDimming) {
    assertMainThread("AreaCaptureSessionCoordinator::present");
    // The state is reset so that a coordinator can be presented again; for the same reason a
    // crosshair that is still running is ended below before another starts.
    m_firstInteractionRecorded = false;
    m_frozenImages.clear();
    m_overlayWindows.clear();
    for (CaptureOverlayWindow* w : windows) m_overlayWindows.append(w);

    if (m_cursorSession) m_cursorSession->end();
    m_cursorSession = m_cursorController ? m_cursorController->startCrosshairSession() : nullptr;
    m_performanceRecorder.mark(Event::cursorSessionStarted, m_session);

    // Read once, so that the views share one global starting point even if the mouse moves while
    // the windows are being set up.
    const QPointF pointer = m_pointerLocation();
    std::weak_ptr<AreaCaptureSessionCoordinator> weak = weak_from_this();
    for (int i = 0; i < m_overlayWindows.size(); ++i) {
        CaptureOverlayWindow* window = m_overlayWindows[i];
        if (!window) continue;
        if (RegionSelectionView* view = window->selectionView()) {
            view->initialGlobalCrosshairPoint = pointer;
            view->placeCrosshairAtInitialPoint();
            if (suppressDimming) view->setDimmingSuppressed(true);
        }
        // Pooled windows outlive the session, so a strong pointer here could keep a dropped
        // coordinator alive. Once locked, self keeps it alive until the handler returns.
        window->onRegionSelected = [weak](QRectF rect, QScreen* screen) {
            if (auto self = weak.lock()) self->handleRegionSelected(rect, screen);
        };
        window->onCancelled = [weak] {
            if (auto self = weak.lock()) self->handleCancel();
        };
        window->onFirstMouseDown = [weak] {
            if (auto self = weak.lock()) self->handleFirstMouseDown();
        };
        // With the dimming suppressed the snapshots are on their way: the window stays off
        // screen until its background is in place (a window without one would paint the display
        // black, there being no compositor to show what lies beneath).
        window->setPresentationHeld(suppressDimming);
        if (i == 0) {
            window->makeKeyAndOrderFront();
        } else {
            window->orderFrontRegardless();
        }
    }
    for (const auto& window : m_overlayWindows) {
        if (window && window->selectionView())
            window->selectionView()->setCursor(crosshairCursor());
    }

    // The cursorPrimed time covers handleCursorUpdate() alone; the re-prime is scheduled after the
    // measurement. Without a controller the event is still recorded.
    const SteadyTime primeStart = m_clock.steadyNow();
    if (m_cursorController) m_cursorController->handleCursorUpdate();
    m_performanceRecorder.record(Event::cursorPrimed, m_session, elapsedMs(m_clock, primeStart));
    if (m_cursorController) m_cursorController->scheduleReprime();
    m_performanceRecorder.mark(Event::overlayVisible, m_session);
}

void AreaCaptureSessionCoordinator::applyFrozenImages(const FrozenScreenImages& images) {
    assertMainThread("AreaCaptureSessionCoordinator::applyFrozenImages");
    m_frozenImages = images;
    for (const auto& window : m_overlayWindows) {
        if (!window) continue;
        RegionSelectionView* view = window->selectionView();
        if (!view) continue;
        QScreen* screen = window->currentScreen();
        // A window with no current screen gets the end iterator and takes the live branch, as does
        // a display with no entry or a null image. With two displays and one snapshot, one view
        // gets the frozen picture and the other only has its dimming restored.
        const auto it = screen ? images.constFind(screen) : images.constEnd();
        if (it != images.constEnd() && !it->isNull()) {
            view->setFrozenBackground(*it);
            view->setDimmingSuppressed(false);
            view->updateSelectionVisuals();
            view->announceCaptureMode();
        } else {
            // No snapshot of this display: it is shown live.
            view->setDimmingSuppressed(false);
        }
    }
    // Map the key window first, so that it takes the pointer and the keyboard.
    for (const auto& window : m_overlayWindows)
        if (window && window->isPresentationHeld()) window->setPresentationHeld(false);
}

void AreaCaptureSessionCoordinator::teardown() {
    assertMainThread("AreaCaptureSessionCoordinator::teardown");
    const SteadyTime start = m_clock.steadyNow();
    for (const auto& window : m_overlayWindows) {
        if (!window) continue;
        // Callbacks are cleared before the window is hidden, so that hiding it cannot report a
        // selection or cancel from a session that is ending. The hold is lifted too, so the window
        // does not go back to its pool with one.
        window->clearCallbacks();
        window->orderOut();
        window->setPresentationHeld(false);
    }
    // With the list emptied and the cursor session reset, a repeated call changes no window,
    // though it records another overlayTeardown time. m_frozenImages stays filled, because
    // handleRegionSelected() reads it after calling this.
    m_overlayWindows.clear();
    if (m_cursorSession) m_cursorSession->end();
    m_cursorSession.reset();
    m_performanceRecorder.record(Event::overlayTeardown, m_session, elapsedMs(m_clock, start));
}

void AreaCaptureSessionCoordinator::handleRegionSelected(QRectF rect, QScreen* screen) {
    teardown();
    std::optional<QImage> frozen;
    if (screen) {
        const auto it = m_frozenImages.constFind(screen);
        if (it != m_frozenImages.constEnd()) frozen = *it;
    }
    // The task uses copies and never touches this, since the coordinator may be gone by the time
    // it runs. The scheduler must still exist then.
    AreaSelectionHandler onSelection = m_onSelection;
    Scheduler* scheduler = &m_scheduler;
    // Turns null if the display goes away before the task runs, so the handler can receive a null
    // screen together with a valid image.
    QPointer<QScreen> screenRef(screen);
    // After the handler that got here has returned.
    spawn([onSelection, scheduler, rect, screenRef,
           frozen = std::move(frozen)](CancelToken) -> QCoro::Task<void> {
        co_await scheduler->sleep(Milliseconds(0));
        if (onSelection) co_await onSelection(rect, screenRef.data(), frozen);
    });
}

void AreaCaptureSessionCoordinator::handleCancel() {
    teardown();
    CaptureCancelHandler onCancel = m_onCancel;
    // The cancel handler is a plain function rather than a coroutine, so a posted call is enough
    // to run it outside the window's callback.
    m_scheduler.post([onCancel] {
        if (onCancel) onCancel();
    });
}

void AreaCaptureSessionCoordinator::handleFirstMouseDown() {
    // Reported once per present(). Unlike the other two handlers, this one is called directly,
    // while the session is still on screen.
    if (m_firstInteractionRecorded) return;
    m_firstInteractionRecorded = true;
    m_performanceRecorder.mark(Event::firstInteraction, m_session);
    if (m_onFirstInteraction) m_onFirstInteraction();
}

}  // namespace tavrine
