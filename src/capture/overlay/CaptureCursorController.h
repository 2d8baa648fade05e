#pragma once

#include <QCursor>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

// The token of one crosshair session. Destroying it does not end the session.
class CaptureCursorSessionHandling {
public:
    virtual ~CaptureCursorSessionHandling() = default;
    virtual void end() = 0;
};

// What sessions, overlay windows and views need of the cursor controller. Windows and views hold
// it weakly (std::weak_ptr); coordinators hold it strongly.
class CaptureCursorControlling {
public:
    virtual ~CaptureCursorControlling() = default;
    virtual std::shared_ptr<CaptureCursorSessionHandling> startCrosshairSession() = 0;
    virtual void handleCursorUpdate() = 0;
    virtual void scheduleReprime() = 0;
    virtual void resetCursorState() = 0;
};

// A deferred action; destroying it cancels it.
class CaptureCursorScheduledAction {
public:
    virtual ~CaptureCursorScheduledAction() = default;
    virtual void cancel() = 0;
};

class CaptureCursorScheduling {
public:
    virtual ~CaptureCursorScheduling() = default;
    virtual std::unique_ptr<CaptureCursorScheduledAction> schedule(
        std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// The five cursor operations the controller performs.
class CaptureCrosshairDriving {
public:
    virtual ~CaptureCrosshairDriving() = default;
    virtual void hideSystemCursor() = 0;
    virtual void unhideSystemCursor() = 0;
    virtual void pushCrosshair() = 0;
    virtual void popCursor() = 0;
    virtual void setCrosshair() = 0;
};

// The blank cursor shown over the overlays; the visible crosshair is drawn by the views.
const QCursor& crosshairCursor();

// Drives the application's override cursor. Hiding the system pointer is left to the blank
// crosshair cursor: over our covering overlays the override cursor is what X shows.
class SystemCaptureCrosshairDriver final : public CaptureCrosshairDriving {
public:
    void hideSystemCursor() override;
    void unhideSystemCursor() override;
    void pushCrosshair() override;
    void popCursor() override;
    void setCrosshair() override;
};

// Runs actions on the main thread through a Scheduler (the Qt event loop in production).
class MainActorDeferredCaptureCursorAction final : public CaptureCursorScheduledAction {
public:
    explicit MainActorDeferredCaptureCursorAction(TimerHandle timer) : m_timer(std::move(timer)) {}
    ~MainActorDeferredCaptureCursorAction() override { cancel(); }
    void cancel() override { m_timer.cancel(); }

private:
    TimerHandle m_timer;
};

class MainActorCaptureCursorScheduler final : public CaptureCursorScheduling {
public:
    explicit MainActorCaptureCursorScheduler(Scheduler& scheduler) : m_scheduler(scheduler) {}
    std::unique_ptr<CaptureCursorScheduledAction> schedule(std::chrono::milliseconds delay,
                                                           std::function<void()> action) override;

private:
    Scheduler& m_scheduler;
};

class CaptureCursorController;

class CaptureCursorSession final : public CaptureCursorSessionHandling {
public:
    CaptureCursorSession(std::weak_ptr<CaptureCursorController> controller, std::uint64_t sessionID)
        : m_controller(std::move(controller)), m_sessionID(sessionID) {}
    void end() override;
    std::uint64_t sessionID() const { return m_sessionID; }
    bool didEnd() const { return m_didEnd; }

private:
    std::weak_ptr<CaptureCursorController> m_controller;
    std::uint64_t m_sessionID;
    bool m_didEnd = false;
};

// Owns the cursor state across capture sessions: hides the pointer, keeps exactly one blank
// crosshair cursor on the override stack while a session runs, re-applies it on request, 1 ms
// after a reprime request and every 50 ms while the session lasts. Main thread only.
// Always owned by a std::shared_ptr (make it with create()).
class CaptureCursorController final : public QObject,
                                      public CaptureCursorControlling,
                                      public std::enable_shared_from_this<CaptureCursorController> {
    Q_OBJECT
public:
    static std::shared_ptr<CaptureCursorController> create(
        std::unique_ptr<CaptureCrosshairDriving> driver,
        std::unique_ptr<CaptureCursorScheduling> scheduler);
    // Over the system's crosshair and timers of the scheduler.
    static std::shared_ptr<CaptureCursorController> create(Scheduler& scheduler) {
        return create(std::make_unique<SystemCaptureCrosshairDriver>(),
                      std::make_unique<MainActorCaptureCursorScheduler>(scheduler));
    }
    ~CaptureCursorController() override;

    std::shared_ptr<CaptureCursorSessionHandling> startCrosshairSession() override;
    void handleCursorUpdate() override;
    void scheduleReprime() override;
    void resetCursorState() override;

    // Called when the application becomes active and when the active workspace changes.
    void handleApplicationDidBecomeActive();
    void handleSpaceDidChange();

    bool cursorActive() const { return m_cursorActive; }
    bool pushed() const { return m_pushed; }
    bool systemCursorHidden() const { return m_systemCursorHidden; }
    std::optional<std::uint64_t> activeSessionID() const { return m_activeSessionID; }
    bool hasPendingReprime() const { return m_pendingReprime != nullptr; }
    bool hasPendingMaintenanceReprime() const { return m_pendingMaintenanceReprime != nullptr; }

private:
    friend class CaptureCursorSession;
    CaptureCursorController(std::unique_ptr<CaptureCrosshairDriving> driver,
                            std::unique_ptr<CaptureCursorScheduling> scheduler);
    void endCrosshairSession(std::uint64_t id);
    void scheduleMaintenanceReprime();
    void reassert();
    void cancelPending();
    // Ends the session: nothing pending, the crosshair popped and the system cursor shown again.
    void giveBackCursor();

    std::unique_ptr<CaptureCrosshairDriving> m_crosshairDriver;
    std::unique_ptr<CaptureCursorScheduling> m_scheduler;
    bool m_cursorActive = false;
    bool m_pushed = false;
    bool m_systemCursorHidden = false;
    std::unique_ptr<CaptureCursorScheduledAction> m_pendingReprime;
    std::unique_ptr<CaptureCursorScheduledAction> m_pendingMaintenanceReprime;
    std::optional<std::uint64_t> m_activeSessionID;
    std::uint64_t m_nextSessionID = 0;
    Logger m_log{QStringLiteral("com.tavrine.app"), QStringLiteral("Cursor")};
};

}  // namespace tavrine
