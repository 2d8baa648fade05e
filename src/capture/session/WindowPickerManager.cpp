/*
 * Turns the callbacks of a picker into one awaited result. pickWindow gives each pick a new id,
 * registers an observer that carries it, and starts a presentation and a timeout task before it
 * waits. Picker callbacks, the timeout and the caller's cancellation all end in completePick,
 * which drops stale ids, clears the pick's tasks and observer, and resumes the caller. A chosen
 * filter stays in m_pendingFilter until captureSelectedWindow takes it. windowPickerFunction joins
 * the pick and the later capture into one callable.
 */
#include "capture/session/WindowPickerManager.h"

#include "capture/overlay/WindowPickerOverlay.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine {

// ---- Session observer: every callback hops to the main thread with its pick id ----

void WindowPickerManager::SessionObserver::contentSharingPickerDidUpdate(
    const ContentFilter& filter) {
    // Copied out of the observer because completePick may release it before the posted task runs.
    // The weak pointer makes the task do nothing once the manager is gone.
    auto manager = m_manager;
    const quint64 id = m_sessionID;
    m_scheduler.post([manager, id, filter] {
        if (auto m = manager.lock()) m->handleSelection(id, filter);
    });
}

void WindowPickerManager::SessionObserver::contentSharingPickerDidCancel() {
    auto manager = m_manager;
    const quint64 id = m_sessionID;
    m_scheduler.post([manager, id] {
        if (auto m = manager.lock()) m->handleCancellation(id);
    });
}

void WindowPickerManager::SessionObserver::contentSharingPickerStartDidFail(
    const QString& errorDescription) {
    auto manager = m_manager;
    const quint64 id = m_sessionID;
    m_scheduler.post([manager, id, errorDescription] {
        if (auto m = manager.lock()) m->handleStartFailure(id, errorDescription);
    });
}

// ---- Manager ----

WindowPickerManager::WindowPickerManager(std::shared_ptr<WindowSharingPicking> picker,
                                         Milliseconds timeout,
                                         SchedulePresentation schedulePresentation,
                                         Scheduler& scheduler)
    : m_picker(std::move(picker)),
      m_timeout(timeout),
      m_schedulePresentation(std::move(schedulePresentation)),
      m_scheduler(scheduler) {
    // Set once here; later picks do not change it. The app's own bundle id is excluded from what
    // can be picked.
    WindowSharingPickerConfiguration configuration;
    configuration.allowedPickingModes = {WindowSharingPickerConfiguration::Mode::singleWindow};
    configuration.excludedBundleIDs = {kOwnBundleIdentifier};
    m_picker->setDefaultConfiguration(configuration);
}

std::shared_ptr<WindowPickerManager> WindowPickerManager::make(
    std::shared_ptr<WindowSharingPicking> picker, Milliseconds timeout,
    SchedulePresentation schedulePresentation, Scheduler& scheduler) {
    // The constructor is private, so std::make_shared cannot call it. Ownership by a shared_ptr is
    // required because weak_from_this is used throughout.
    return std::shared_ptr<WindowPickerManager>(new WindowPickerManager(
        std::move(picker), timeout, std::move(schedulePresentation), scheduler));
}

QCoro::Task<WindowPickerManager::Result> WindowPickerManager::pickWindow(
    std::function<void()> onPresented, CancelToken token) {
    assertMainThread("WindowPickerManager::pickWindow");
    // Tested before the id or the filter changes, so a rejected second call leaves the running
    // pick as it was.
    if (m_continuation) {
        m_log.error(QStringLiteral(
            "pickWindow called while previous pick is pending — rejecting new request"));
        co_return Result::failedToStart;
    }
    // Makes callbacks of earlier picks stale: if pick 4 has ended and this one becomes 5, a late
    // callback carrying 4 no longer matches and is ignored.
    m_pickSessionID += 1;
    const quint64 id = m_pickSessionID;
    // A window chosen earlier but not yet captured is given up when a new pick starts.
    m_pendingFilter.reset();
    m_picker->setActive(true);

    auto continuation = std::make_shared<Continuation>();
    m_continuation = continuation;
    m_sessionObserver = std::make_shared<SessionObserver>(id, weak_from_this(), m_scheduler);
    m_picker->addObserver(m_sessionObserver);
    if (m_presentationTask) m_presentationTask->cancel();
    startPresentationTask(id, std::move(onPresented));
    // The time limit starts now, so it includes the wait before the picker is shown.
    startTimeoutTask(id);

    // The waiting caller's cancellation ends the pick that is current when it is handled.
    std::weak_ptr<WindowPickerManager> weak = weak_from_this();
    Scheduler* scheduler = &m_scheduler;
    CancelRegistration registration(token, [weak, scheduler] {
        scheduler->post([weak] {
            if (auto self = weak.lock())
                self->completePick(Result::cancelled, self->m_pickSessionID);
        });
    });
    // If the pick has already completed, its result is stored without a handle to resume;
    // await_ready then returns true and the caller goes on without suspending.
    ContinuationAwaiter awaiter{std::move(continuation)};
    co_return co_await awaiter;
}

void WindowPickerManager::startPresentationTask(quint64 id, std::function<void()> onPresented) {
    std::weak_ptr<WindowPickerManager> weak = weak_from_this();
    SchedulePresentation schedule = m_schedulePresentation;
    Scheduler* scheduler = &m_scheduler;
    m_presentationTask = spawn([weak, id, onPresented, schedule,
                                scheduler](CancelToken token) -> QCoro::Task<void> {
        // The custom schedule gets no token, so a cancellation during it is noticed only by the
        // test that follows.
        if (schedule) {
            co_await schedule();
        } else {
            co_await scheduler->sleep(Milliseconds(0), token);
        }
        auto self = weak.lock();
        // While this task waited, the manager may have gone, the pick may have ended, or a newer
        // pick may have begun. In each case the picker must not be shown for this id.
        if (!self || token.isCancelled() || self->m_pickSessionID != id || !self->m_continuation)
            co_return;
        self->m_picker->present(WindowSharingPickerContentStyle::window);
        if (onPresented) onPresented();
    });
}

void WindowPickerManager::startTimeoutTask(quint64 id) {
    std::weak_ptr<WindowPickerManager> weak = weak_from_this();
    Scheduler* scheduler = &m_scheduler;
    const Milliseconds timeout = m_timeout;
    m_timeoutTask = spawn([weak, id, scheduler, timeout](CancelToken token) -> QCoro::Task<void> {
        co_await scheduler->sleep(timeout, token);
        if (token.isCancelled()) co_return;
        auto self = weak.lock();
        if (!self || !self->m_continuation) co_return;
        self->m_log.error(
            QStringLiteral("Window picker timed out — cancelling pending picker session"));
        // The caller sees a timeout as a plain cancellation; only the log tells the two apart.
        self->completePick(Result::cancelled, id);
    });
}

void WindowPickerManager::handleSelection(quint64 sessionID, const ContentFilter& filter) {
    // The id alone is not enough, since it stays current after a pick ends. If pick 3 is selected
    // and a second update for 3 arrives, the id matches but nobody waits, and the stored filter
    // must not be replaced.
    if (!m_continuation) {
        m_log.debug(QStringLiteral("Ignoring picker selection with no active continuation"));
        return;
    }
    if (sessionID != m_pickSessionID) {
        m_log.debug(QStringLiteral("Ignoring stale picker selection for session {}"),
                    {pub(sessionID)});
        return;
    }
    // Stored before completing, because the resumed caller reads it through pendingFilter.
    // completePick keeps it for a selected result only.
    m_pendingFilter = filter;
    completePick(Result::selected, sessionID);
}

void WindowPickerManager::handleCancellation(quint64 sessionID) {
    if (sessionID != m_pickSessionID) {
        m_log.debug(QStringLiteral("Ignoring stale picker cancellation for session {}"),
                    {pub(sessionID)});
        return;
    }
    completePick(Result::cancelled, sessionID);
}

void WindowPickerManager::handleStartFailure(quint64 sessionID, const QString& errorDescription) {
    if (sessionID != m_pickSessionID) {
        m_log.debug(QStringLiteral("Ignoring stale picker start failure for session {}"),
                    {pub(sessionID)});
        return;
    }
    m_log.error(QStringLiteral("Window picker failed to start: {}"), {pub(errorDescription)});
    completePick(Result::failedToStart, sessionID);
}

void WindowPickerManager::completePick(Result result, quint64 sessionID) {
    if (sessionID != m_pickSessionID) {
        m_log.debug(QStringLiteral("Ignoring stale picker completion for session {}"),
                    {pub(sessionID)});
        return;
    }
    // When the timeout completes the pick, this cancels the very task that is making the call;
    // that task has nothing left to do afterwards.
    if (m_presentationTask) m_presentationTask->cancel();
    m_presentationTask.reset();
    if (m_timeoutTask) m_timeoutTask->cancel();
    m_timeoutTask.reset();
    if (m_sessionObserver) {
        // Done before setActive(false), so this pick's observer is no longer registered when the
        // picker is deactivated.
        m_picker->removeObserver(m_sessionObserver);
        m_sessionObserver.reset();
    }
    // Emptying the member first means a second completion with the same id finds no caller, so the
    // coroutine is resumed once at most. It also lets a new pick start.
    if (auto continuation = std::exchange(m_continuation, nullptr)) {
        continuation->result = result;
        // The caller continues on a later turn, after this completion has finished.
        if (continuation->handle) {
            // The captured pointer keeps the continuation alive until the resume has run.
            m_scheduler.post([continuation] { continuation->handle.resume(); });
        }
    }
    if (result != Result::selected) m_pendingFilter.reset();
    m_picker->setActive(false);
}

QCoro::Task<QImage> WindowPickerManager::captureSelectedWindow(ScreenCaptureManaging& engine) {
    assertMainThread("WindowPickerManager::captureSelectedWindow");
    if (!m_pendingFilter)
        throw CaptureError::windowUnavailable(
            QStringLiteral("Window selection expired before capture started"));
    // Taken and cleared before the first suspension, so one selection allows one capture. A second
    // call throws windowUnavailable even if the first capture failed, and a retry needs a new
    // pick.
    const ContentFilter filter = *m_pendingFilter;
    m_pendingFilter.reset();
    ScreenCaptureManaging* target = &engine;
    QImage image;
    auto capture = [target, filter](CancelToken) -> QCoro::Task<QImage> {
        co_return co_await target->captureWindow(filter);
    };
    try {
        image = co_await withTimeout(m_scheduler, captureTimeoutSeconds, capture);
    } catch (const TimeoutError&) {
        // Only the timeout is translated; other errors of the engine reach the caller unchanged.
        throw CaptureError::timeout(QStringLiteral("Window capture"));
    }
    if (image.isNull())
        throw CaptureError::captureFailed(QStringLiteral("Window capture returned no image"));
    co_return image;
}

WindowPickerFunction WindowPickerManager::windowPickerFunction(ScreenCaptureManaging& engine) {
    std::weak_ptr<WindowPickerManager> weak = weak_from_this();
    ScreenCaptureManaging* target = &engine;
    return [weak, target](
               std::function<void()> onPresented) -> QCoro::Task<WindowCaptureSelectionResult> {
        // The strong pointer keeps the manager alive during the pick. The returned function itself
        // holds it weakly, and the engine must outlive that function.
        auto self = weak.lock();
        if (!self) co_return WindowCaptureSelectionResult::failedToStart();
        const Result result = co_await self->pickWindow(std::move(onPresented));
        switch (result) {
            case Result::selected: {
                const std::optional<ContentFilter>& picked = self->pendingFilter();
                // The id is 0 when there is no filter or the filter names no window.
                const quint32 window =
                    picked && picked->window ? picked->window->windowID : quint32(0);
                // The capture is deferred: it runs when the receiver calls this function. A
                // manager destroyed in between gives the same error as a selection that was
                // already used.
                co_return WindowCaptureSelectionResult::selected(
                    [weak, target]() -> QCoro::Task<QImage> {
                        auto manager = weak.lock();
                        if (!manager)
                            throw CaptureError::windowUnavailable(
                                QStringLiteral("Window selection expired before capture started"));
                        co_return co_await manager->captureSelectedWindow(*target);
                    },
                    window);
            }
            case Result::cancelled:
                co_return WindowCaptureSelectionResult::cancelled();
            case Result::failedToStart:
                break;
        }
        co_return WindowCaptureSelectionResult::failedToStart();
    };
}

}  // namespace tavrine
