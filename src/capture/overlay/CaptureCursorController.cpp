/*
 * Keeps a blank override cursor applied while a capture session runs and gives the cursor back
 * afterwards. Starting a session pushes the cursor and arms two timers, a short one for reprime
 * requests and a repeating one; both end in reassert(). Session ids tie tokens and timer callbacks
 * to the session they were made for, so late ones do nothing. The flags for pushed and hidden
 * record what has to be undone, which keeps pushes and pops paired.
 */
#include "capture/overlay/CaptureCursorController.h"

#include <QGuiApplication>

#include "platform/concurrency/Tasks.h"

namespace tavrine {

const QCursor& crosshairCursor() {
    // Built on the first call and not during static initialisation, when there would be no
    // QGuiApplication for QCursor to rely on.
    static const QCursor cursor(Qt::BlankCursor);
    return cursor;
}

void SystemCaptureCrosshairDriver::hideSystemCursor() {}

void SystemCaptureCrosshairDriver::unhideSystemCursor() {}

void SystemCaptureCrosshairDriver::pushCrosshair() {
    QGuiApplication::setOverrideCursor(crosshairCursor());
}

void SystemCaptureCrosshairDriver::popCursor() {
    QGuiApplication::restoreOverrideCursor();
}

void SystemCaptureCrosshairDriver::setCrosshair() {
    // Replaces the top entry of the override stack without changing its depth; on an empty stack
    // it has no effect.
    QGuiApplication::changeOverrideCursor(crosshairCursor());
}

std::unique_ptr<CaptureCursorScheduledAction> MainActorCaptureCursorScheduler::schedule(
    std::chrono::milliseconds delay, std::function<void()> action) {
    // The returned action cancels its timer when destroyed, so the caller must keep it until the
    // action has run.
    return std::make_unique<MainActorDeferredCaptureCursorAction>(
        m_scheduler.schedule(delay, std::move(action)));
}

void CaptureCursorSession::end() {
    // A second call does nothing, and neither does a call after the controller is gone.
    if (m_didEnd) return;
    m_didEnd = true;
    if (auto controller = m_controller.lock()) controller->endCrosshairSession(m_sessionID);
}

std::shared_ptr<CaptureCursorController> CaptureCursorController::create(
    std::unique_ptr<CaptureCrosshairDriving> driver,
    std::unique_ptr<CaptureCursorScheduling> scheduler) {
    // The constructor is private, which rules out std::make_shared. weak_from_this() works once
    // this shared_ptr owns the object.
    return std::shared_ptr<CaptureCursorController>(
        new CaptureCursorController(std::move(driver), std::move(scheduler)));
}

CaptureCursorController::CaptureCursorController(std::unique_ptr<CaptureCrosshairDriving> driver,
                                                 std::unique_ptr<CaptureCursorScheduling> scheduler)
    : m_crosshairDriver(std::move(driver)), m_scheduler(std::move(scheduler)) {
    assertMainThread("CaptureCursorController");
    // Without a QGuiApplication the cast gives null and activation changes are not followed.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) handleApplicationDidBecomeActive();
                });
    }
}

CaptureCursorController::~CaptureCursorController() {
    // Pending actions hold the controller weakly; dropping them cancels them. The cursor stack
    // is left as the last session left it: a controller lives as long as its pipeline.
    cancelPending();
}

void CaptureCursorController::cancelPending() {
    if (m_pendingReprime) m_pendingReprime->cancel();
    if (m_pendingMaintenanceReprime) m_pendingMaintenanceReprime->cancel();
    m_pendingReprime.reset();
    m_pendingMaintenanceReprime.reset();
}

// Pushes before popping so that the stack goes from 1 to 2 and back to 1; popping first would
// empty it and briefly bring back the normal cursor. If nothing was pushed, the pop is skipped and
// the depth goes from 0 to 1.
void CaptureCursorController::reassert() {
    const bool wasPushed = m_pushed;
    m_crosshairDriver->pushCrosshair();
    if (wasPushed) m_crosshairDriver->popCursor();
    m_pushed = true;
    m_crosshairDriver->setCrosshair();
}

std::shared_ptr<CaptureCursorSessionHandling> CaptureCursorController::startCrosshairSession() {
    assertMainThread("CaptureCursorController::startCrosshairSession");
    // A session still running is replaced, not nested. If session 1 is active, the new one gets id
    // 2, and ending token 1 later is ignored as stale.
    if (m_cursorActive || m_pushed) resetCursorState();
    m_nextSessionID += 1;
    m_activeSessionID = m_nextSessionID;
    m_cursorActive = true;
    if (!m_systemCursorHidden) {
        m_crosshairDriver->hideSystemCursor();
        m_systemCursorHidden = true;
    }
    if (!m_pushed) {
        m_crosshairDriver->pushCrosshair();
        m_pushed = true;
    }
    m_log.debug(QStringLiteral("startCrosshairSession: id={} pushed=true"), {pub(m_nextSessionID)});
    // Both calls need m_cursorActive and the session id set above: they return early when inactive
    // and capture the id.
    scheduleReprime();
    scheduleMaintenanceReprime();
    return std::make_shared<CaptureCursorSession>(weak_from_this(), m_nextSessionID);
}

// Undoes the start in reverse order. Each flag is cleared with its driver call, so calling this
// again pops nothing twice.
void CaptureCursorController::giveBackCursor() {
    cancelPending();
    m_activeSessionID.reset();
    m_cursorActive = false;
    if (m_pushed) {
        m_crosshairDriver->popCursor();
        m_pushed = false;
    }
    if (m_systemCursorHidden) {
        m_crosshairDriver->unhideSystemCursor();
        m_systemCursorHidden = false;
    }
}

void CaptureCursorController::endCrosshairSession(std::uint64_t id) {
    assertMainThread("CaptureCursorController::endCrosshairSession");
    if (!m_activeSessionID || *m_activeSessionID != id) {
        m_log.debug(QStringLiteral("endCrosshairSession: stale token id={}"), {pub(id)});
        return;
    }
    giveBackCursor();
    m_log.debug(QStringLiteral("endCrosshairSession: cursorActive=false, pushed=false"));
}

void CaptureCursorController::resetCursorState() {
    assertMainThread("CaptureCursorController::resetCursorState");
    // Read before giveBackCursor() clears them, so that the error is logged just when something
    // was still held.
    const bool oldActive = m_cursorActive;
    const bool oldPushed = m_pushed;
    giveBackCursor();
    if (oldActive || oldPushed) {
        m_log.error(QStringLiteral("resetCursorState leaked: active={} pushed={}"),
                    {pub(oldActive), pub(oldPushed)});
    }
}

void CaptureCursorController::handleCursorUpdate() {
    assertMainThread("CaptureCursorController::handleCursorUpdate");
    // Without this test a late update would push a crosshair that no session is left to pop.
    if (m_cursorActive) {
        reassert();
    } else {
        m_log.debug(
            QStringLiteral("handleCursorUpdate: cursorActive=false, dropping cursor update"));
    }
}

void CaptureCursorController::scheduleReprime() {
    assertMainThread("CaptureCursorController::scheduleReprime");
    if (!m_cursorActive) {
        m_log.debug(QStringLiteral("scheduleReprime: cursorActive=false, dropping reprime"));
        return;
    }
    // Requests made while one is pending are merged into it and do not postpone it.
    if (m_pendingReprime) return;
    // The id stops a callback of an earlier session from acting on a later one. The weak pointer
    // avoids a cycle, since the controller owns the action that holds the callback.
    const auto id = m_activeSessionID;
    std::weak_ptr<CaptureCursorController> weak = weak_from_this();
    m_pendingReprime = m_scheduler->schedule(std::chrono::milliseconds(1), [weak, id] {
        auto self = weak.lock();
        if (!self || !self->m_cursorActive || self->m_activeSessionID != id) return;
        // This action is the one running: dropping it cancels nothing that is still due.
        self->m_pendingReprime.reset();
        self->reassert();
    });
}

void CaptureCursorController::scheduleMaintenanceReprime() {
    if (!m_cursorActive || m_pendingMaintenanceReprime) return;
    const auto id = m_activeSessionID;
    std::weak_ptr<CaptureCursorController> weak = weak_from_this();
    m_pendingMaintenanceReprime = m_scheduler->schedule(std::chrono::milliseconds(50), [weak, id] {
        auto self = weak.lock();
        if (!self || !self->m_cursorActive || self->m_activeSessionID != id) return;
        // The slot must be empty before rescheduling, or the guard at the top would return and the
        // repetition would stop after one round.
        self->m_pendingMaintenanceReprime.reset();
        self->reassert();
        // Each round arms the next, so the 50 ms count starts after reassert(). The chain ends
        // when the session does, because giveBackCursor() cancels the pending action.
        self->scheduleMaintenanceReprime();
    });
}

void CaptureCursorController::handleApplicationDidBecomeActive() {
    assertMainThread("CaptureCursorController::handleApplicationDidBecomeActive");
    // Outside a session this ends in a debug message, with no timer armed.
    scheduleReprime();
}

void CaptureCursorController::handleSpaceDidChange() {
    assertMainThread("CaptureCursorController::handleSpaceDidChange");
    scheduleReprime();
}

}  // namespace tavrine
