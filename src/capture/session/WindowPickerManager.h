#pragma once

#include <QCoroTask>
#include <QImage>
#include <QStringList>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {

class ScreenCaptureManaging;

// What a window picker may offer and leave out.
struct WindowSharingPickerConfiguration {
    enum class Mode { singleWindow };
    std::vector<Mode> allowedPickingModes;
    QStringList excludedBundleIDs;
    bool operator==(const WindowSharingPickerConfiguration&) const = default;
};

enum class WindowSharingPickerContentStyle { window };

// Told what the user did in the picker. Calls may arrive on any thread.
class WindowSharingPickerObserver {
public:
    virtual ~WindowSharingPickerObserver() = default;
    virtual void contentSharingPickerDidUpdate(const ContentFilter& filter) = 0;
    virtual void contentSharingPickerDidCancel() = 0;
    virtual void contentSharingPickerStartDidFail(const QString& errorDescription) = 0;
};

// The picker the manager drives (on X11: WindowPickerOverlay, our own).
class WindowSharingPicking {
public:
    virtual ~WindowSharingPicking() = default;
    virtual bool isActive() const = 0;
    virtual void setActive(bool active) = 0;
    virtual WindowSharingPickerConfiguration defaultConfiguration() const = 0;
    virtual void setDefaultConfiguration(WindowSharingPickerConfiguration configuration) = 0;
    virtual void addObserver(std::shared_ptr<WindowSharingPickerObserver> observer) = 0;
    virtual void removeObserver(const std::shared_ptr<WindowSharingPickerObserver>& observer) = 0;
    virtual void present(WindowSharingPickerContentStyle style) = 0;
};

// Runs at most one window pick at a time: turns the picker's callbacks into exactly one result
// for the waiting caller, gives up after 30 s, and keeps the chosen window until the capture takes
// it. Main thread only (callbacks from other threads hop to it first).
class WindowPickerManager final : public std::enable_shared_from_this<WindowPickerManager> {
public:
    enum class Result { selected, cancelled, failedToStart };
    using SchedulePresentation = std::function<QCoro::Task<void>()>;

    // The id of a pick and the manager it belongs to; registered with the picker for that pick.
    class SessionObserver final : public WindowSharingPickerObserver {
    public:
        SessionObserver(quint64 sessionID, std::weak_ptr<WindowPickerManager> manager,
                        Scheduler& scheduler)
            : m_sessionID(sessionID), m_manager(std::move(manager)), m_scheduler(scheduler) {}
        quint64 sessionID() const { return m_sessionID; }
        void contentSharingPickerDidUpdate(const ContentFilter& filter) override;
        void contentSharingPickerDidCancel() override;
        void contentSharingPickerStartDidFail(const QString& errorDescription) override;

    private:
        quint64 m_sessionID;
        std::weak_ptr<WindowPickerManager> m_manager;
        Scheduler& m_scheduler;
    };

    static constexpr double captureTimeoutSeconds = 15.0;
    static inline const QString kOwnBundleIdentifier = QStringLiteral("com.tavrine.app");

    // schedulePresentation: awaited before the picker is shown (default: one turn of the loop).
    static std::shared_ptr<WindowPickerManager> make(std::shared_ptr<WindowSharingPicking> picker,
                                                     Milliseconds timeout,
                                                     SchedulePresentation schedulePresentation,
                                                     Scheduler& scheduler);

    // Shows the picker and waits for the user. Cancelling token ends the pick as cancelled.
    QCoro::Task<Result> pickWindow(std::function<void()> onPresented = {}, CancelToken token = {});
    // Captures the window of the last selected pick, once.
    QCoro::Task<QImage> captureSelectedWindow(ScreenCaptureManaging& engine);

    // The pipeline's window selection over this manager and an engine.
    WindowPickerFunction windowPickerFunction(ScreenCaptureManaging& engine);

    bool isPicking() const { return static_cast<bool>(m_continuation); }
    const std::optional<ContentFilter>& pendingFilter() const { return m_pendingFilter; }
    quint64 pickSessionID() const { return m_pickSessionID; }
    WindowSharingPicking& picker() const { return *m_picker; }

    // The observer's callbacks, on the main thread.
    void handleSelection(quint64 sessionID, const ContentFilter& filter);
    void handleCancellation(quint64 sessionID);
    void handleStartFailure(quint64 sessionID, const QString& errorDescription);

private:
    struct Continuation {
        std::optional<Result> result;
        std::coroutine_handle<> handle;
    };
    struct ContinuationAwaiter {
        std::shared_ptr<Continuation> continuation;
        bool await_ready() const { return continuation->result.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { continuation->handle = h; }
        Result await_resume() const { return *continuation->result; }
    };

    WindowPickerManager(std::shared_ptr<WindowSharingPicking> picker, Milliseconds timeout,
                        SchedulePresentation schedulePresentation, Scheduler& scheduler);
    void completePick(Result result, quint64 sessionID);
    void startPresentationTask(quint64 id, std::function<void()> onPresented);
    void startTimeoutTask(quint64 id);

    std::shared_ptr<Continuation> m_continuation;
    std::optional<TaskHandle> m_timeoutTask;
    std::optional<TaskHandle> m_presentationTask;
    std::optional<ContentFilter> m_pendingFilter;
    std::shared_ptr<SessionObserver> m_sessionObserver;
    quint64 m_pickSessionID = 0;
    std::shared_ptr<WindowSharingPicking> m_picker;
    Milliseconds m_timeout;
    SchedulePresentation m_schedulePresentation;
    Scheduler& m_scheduler;
    Logger m_log{QStringLiteral("com.tavrine.app"), QStringLiteral("WindowPicker")};
};

}  // namespace tavrine
