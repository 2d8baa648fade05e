/*
 * Runs one display chooser, from showing its windows to reporting a single choice or cancel.
 * present() starts the crosshair, then has the overlay presenter create the windows with callbacks
 * that lead back to the handle methods. Both of those call teardown() before they schedule the
 * stored handler, so the caller hears of the result with the chooser already closed. Unlike pooled
 * windows, these are closed at the end of the session. A shared_ptr must own the object, since the
 * callbacks use weak_from_this().
 */
#include "capture/session/FullscreenCaptureSessionCoordinator.h"

#include <QPointer>

#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

using Event = CapturePerformanceRecorder::Event;

}  // namespace

FullscreenCaptureSessionCoordinator::FullscreenCaptureSessionCoordinator(
    Session session, CapturePerformanceRecorder& performanceRecorder,
    std::shared_ptr<CaptureCursorControlling> cursorController, ScreenSelectionHandler onSelection,
    CaptureCancelHandler onCancel, OverlayPresenter overlayPresenter, Dependencies dependencies)
    : m_session(session),
      m_performanceRecorder(performanceRecorder),
      m_cursorController(std::move(cursorController)),
      m_onSelection(std::move(onSelection)),
      m_onCancel(std::move(onCancel)),
      m_overlayPresenter(overlayPresenter
                             ? std::move(overlayPresenter)
                             : OverlayPresenter([](std::weak_ptr<CaptureCursorControlling> c,
                                                   std::function<void(QScreen*)> selected,
                                                   std::function<void()> cancelled) {
                                   // Used when no presenter is passed in, as factory() does; a
                                   // caller of the constructor can supply its own to replace the
                                   // real windows.
                                   return ScreenSelectionOverlayWindow::presentOnAllScreens(
                                       std::move(c), std::move(selected), std::move(cancelled));
                               })),
      m_scheduler(dependencies.scheduler),
      m_clock(dependencies.clock) {}

FullscreenCaptureSessionCoordinator::~FullscreenCaptureSessionCoordinator() {
    // Covers a coordinator dropped without teardown(). The callbacks are cleared before close(),
    // so that closing cannot call into an object being destroyed. After a teardown() the list is
    // empty and this does nothing.
    for (const auto& window : m_overlayWindows) {
        window->onScreenSelected = nullptr;
        window->onCancelled = nullptr;
        window->close();
    }
    if (m_cursorSession) m_cursorSession->end();
}

FullscreenCaptureSessionFactory FullscreenCaptureSessionCoordinator::factory(
    CapturePerformanceRecorder& performanceRecorder,
    std::shared_ptr<CaptureCursorControlling> cursorController, Dependencies dependencies) {
    // Held by pointer in the returned function, so the recorder must outlive it, as must the
    // scheduler and clock that dependencies refers to.
    CapturePerformanceRecorder* recorder = &performanceRecorder;
    return [recorder, cursorController, dependencies](
               Session session, ScreenSelectionHandler onSelection,
               CaptureCancelHandler onCancel) -> std::shared_ptr<FullscreenCaptureSessionHandling> {
        return std::make_shared<FullscreenCaptureSessionCoordinator>(
            session, *recorder, cursorController, std::move(onSelection), std::move(onCancel),
            OverlayPresenter{}, dependencies);
    };
}

QList<ScreenSelectionOverlayWindow*> FullscreenCaptureSessionCoordinator::overlayWindows() const {
    QList<ScreenSelectionOverlayWindow*> out;
    // These pointers do not keep the windows alive; teardown() gives up this object's hold on
    // them, so callers should not use them after that.
    for (const auto& w : m_overlayWindows) out.append(w.get());
    return out;
}

void FullscreenCaptureSessionCoordinator::present() {
    assertMainThread("FullscreenCaptureSessionCoordinator::present");
    if (m_cursorSession) m_cursorSession->end();
    m_cursorSession = m_cursorController ? m_cursorController->startCrosshairSession() : nullptr;
    m_performanceRecorder.mark(Event::cursorSessionStarted, m_session);

    std::weak_ptr<FullscreenCaptureSessionCoordinator> weak = weak_from_this();
    m_overlayWindows = m_overlayPresenter(
        m_cursorController,
        [weak](QScreen* screen) {
            // The lock keeps the coordinator alive until the handler returns, even if its owner
            // lets go of it meanwhile. A callback that comes after its destruction does nothing.
            if (auto self = weak.lock()) self->handleScreenSelected(screen);
        },
        [weak] {
            if (auto self = weak.lock()) self->handleCancel();
        });
    // An empty list is not treated as an error here: the cursor steps and the overlayVisible mark
    // still follow, and a caller finds out through overlayWindows().
    for (const auto& window : m_overlayWindows)
        if (window->selectionView()) window->selectionView()->setCursor(crosshairCursor());

    const SteadyTime start = m_clock.steadyNow();
    if (m_cursorController) m_cursorController->handleCursorUpdate();
    m_performanceRecorder.record(Event::cursorPrimed, m_session,
                                 secondsBetween(start, m_clock.steadyNow()) * 1000.0);
    if (m_cursorController) m_cursorController->scheduleReprime();
    m_performanceRecorder.mark(Event::overlayVisible, m_session);
}

void FullscreenCaptureSessionCoordinator::teardown() {
    assertMainThread("FullscreenCaptureSessionCoordinator::teardown");
    const SteadyTime start = m_clock.steadyNow();
    // Clearing both callbacks before close() keeps the closing itself from being reported as a
    // choice or a cancel. A second call finds no windows and no cursor session, but records
    // another overlayTeardown time.
    for (const auto& window : m_overlayWindows) {
        window->onScreenSelected = nullptr;
        window->onCancelled = nullptr;
        window->close();
    }
    m_overlayWindows.clear();
    if (m_cursorSession) m_cursorSession->end();
    m_cursorSession.reset();
    m_performanceRecorder.record(Event::overlayTeardown, m_session,
                                 secondsBetween(start, m_clock.steadyNow()) * 1000.0);
}

void FullscreenCaptureSessionCoordinator::handleScreenSelected(QScreen* screen) {
    // The choice itself is the first interaction of this session.
    m_performanceRecorder.mark(Event::firstInteraction, m_session);
    teardown();
    // Handler, scheduler pointer and screen are copied out so that the task does not need this,
    // which may be destroyed first. The screen reaches the handler as null if the display
    // disconnects in between.
    ScreenSelectionHandler onSelection = m_onSelection;
    Scheduler* scheduler = &m_scheduler;
    QPointer<QScreen> screenRef(screen);
    spawn([onSelection, scheduler, screenRef](CancelToken) -> QCoro::Task<void> {
        // A zero sleep still gives up the current turn, so the selection handler starts only after
        // the window's callback has unwound.
        co_await scheduler->sleep(Milliseconds(0));
        if (onSelection) co_await onSelection(screenRef.data());
    });
}

void FullscreenCaptureSessionCoordinator::handleCancel() {
    teardown();
    CaptureCancelHandler onCancel = m_onCancel;
    // Posted rather than called, so that a handler which releases this session does not do so from
    // inside the window's callback.
    m_scheduler.post([onCancel] {
        if (onCancel) onCancel();
    });
}

}  // namespace tavrine
