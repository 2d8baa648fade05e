#pragma once

#include <QCoroTask>
#include <QObject>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/permission/PermissionIdentity.h"
#include "capture_engine/permission/PermissionRecovery.h"
#include "capture_engine/permission/PermissionStore.h"
#include "model/CaptureMode.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

// The thirteen operations through which the coordinator reaches the system. Fixed when the
// coordinator is made; the composition root gives the capture engine's operations.
struct PermissionCoordinatorOperations {
    // The preflight check, without prompting.
    std::function<bool()> passiveCheck;
    // The live probe of the prime validation (leaves the engine's failure state alone).
    std::function<QCoro::Task<ScreenCaptureAccessProbeResult>()> primeCheck;
    // The live probe of interactive checks, the repair gate and the settings-return poll.
    std::function<QCoro::Task<ScreenCaptureAccessProbeResult>()> interactiveCheck;
    // Shows a permission alert and acts on the chosen button. Main thread.
    std::function<QCoro::Task<void>(PermissionState)> alertPresenter;
    // Whether the last alert's choice was to restart the app. Main thread.
    std::function<bool()> alertRequestedRelaunch;
    // Asks the system for the permission.
    std::function<bool()> permissionRequester;
    // The running copy's identity.
    std::function<QCoro::Task<PermissionIdentity>()> identityProvider;
    // The application's status line.
    std::function<void(QString)> statusMessageSink;
    // Required: every time comparison of the coordinator and its store uses it.
    Clock* clock = nullptr;
    // Repairs the capture path and probes again.
    std::function<QCoro::Task<ScreenCaptureAccessProbeResult>()> repairSCKAccess;
    // Resets this app's permission record; true on success.
    std::function<QCoro::Task<bool>()> resetTCCEntry;
    // Starts a new instance of the app and ends this one.
    std::function<void()> relaunchApp;
    // Clears the capture engine's service-failure state.
    std::function<void()> sckStateResetter;
};

// What publish() is given: a full status for an identity, or the alert-cooldown flag alone.
struct PermissionPublication {
    enum class Kind { model, cooldown };
    Kind kind = Kind::model;
    ScreenRecordingState status = ScreenRecordingState::grantedNeedsValidation;
    PermissionIdentity identity;
    bool cooldownFlag = false;

    static PermissionPublication model(ScreenRecordingState status, PermissionIdentity identity) {
        return {Kind::model, status, std::move(identity), false};
    }
    static PermissionPublication cooldown(bool flag) {
        return {Kind::cooldown, ScreenRecordingState::grantedNeedsValidation, {}, flag};
    }
};

// The evidence of a model publication deferred while a validation ran.
struct DeferredPassiveEvidence {
    PermissionIdentity identity;
    bool cgGranted = false;
};

// The screen-capture permission's state machine: gathers the evidence (preflight, live probes, the
// running copy's identity, what the store remembers), decides a ScreenRecordingState, publishes it
// with guidance as a PermissionUIModel and repairs what can be repaired. Validations (interactive
// check, capture-failure handling, settings-return poll) run one at a time through validate();
// publications from outside a running validation are deferred and recomputed when it ends.
// Main thread only.
class PermissionCoordinator : public QObject {
    Q_OBJECT

public:
    using ValidationOperation = std::function<QCoro::Task<ScreenRecordingState>()>;

    static constexpr double kPendingCaptureResumeTTLSeconds = 120.0;
    static constexpr double kAlertCooldownResetSeconds = 45.0;

    // waylandSession (optional) tells the store whether the desktop runs a session that X11 capture
    // cannot serve; the default reads the environment.
    PermissionCoordinator(UserDefaults& defaults, PermissionCoordinatorOperations operations,
                          Scheduler& scheduler, std::function<bool()> waylandSession = {},
                          QObject* parent = nullptr);
    ~PermissionCoordinator() override;

    // Observable state.
    const PermissionUIModel& permissionUIModel() const { return m_permissionUIModel; }
    void setPermissionUIModel(const PermissionUIModel& model);
    bool isShowingAlert() const { return m_isShowingAlert; }
    bool pendingCaptureResumeRequiresRelaunch() const {
        return m_pendingCaptureResumeRequiresRelaunch;
    }
    bool isValidationInFlight() const { return static_cast<bool>(m_inFlightValidation); }
    const std::optional<DeferredPassiveEvidence>& deferredPassiveEvidence() const {
        return m_deferredPassiveEvidence;
    }
    bool hasDeferredCooldownRefresh() const { return m_hasDeferredCooldownRefresh; }
    PermissionStore& store() { return m_store; }
    QDateTime now() const { return m_operations.clock->now(); }
    double pendingCaptureResumeTTLSeconds() const { return kPendingCaptureResumeTTLSeconds; }

    // The status-line message for a status.
    static QString statusMessage(ScreenRecordingState status) {
        return permissionStatusMessage(status);
    }

    // Status checks.
    QCoro::Task<ScreenRecordingState> refreshPassiveStatus(bool force = false);
    QCoro::Task<ScreenRecordingState> runInteractiveCheck();
    QCoro::Task<ScreenRecordingState> runPrimeValidation();
    // The status to show someone who asks how screen capture stands: the passive status, except
    // that "granted but not validated" (all that a restart leaves of a copy whose captures work)
    // is settled by the prime validation's live probe. On X11 that probe grabs a pixel and prompts
    // nothing, so it, not the remembered evidence, tells whether capture works.
    QCoro::Task<ScreenRecordingState> refreshStatusWithLiveCheck();
    void requestPermission();

    // Runs one validation at a time: a caller that arrives while one runs gets that one's answer
    // and its own operation never runs. Not tied to the caller: the validation runs to its end.
    QCoro::Task<ScreenRecordingState> validate(ValidationOperation operation);

    void publish(const PermissionPublication& publication, bool force);
    QCoro::Task<ScreenRecordingState> diagnoseTransientFailure(PermissionIdentity identity,
                                                               bool endRequestSession, bool force);

    // Repair flows (run handleCaptureFailure and pollAfterSettingsReturn through validate()).
    QCoro::Task<ScreenRecordingState> handleCaptureFailure();
    // A poll cancelled through the token stops with the current published status.
    QCoro::Task<ScreenRecordingState> pollAfterSettingsReturn(std::uint64_t finalDelayNanoseconds,
                                                              std::uint64_t pollIntervalNanoseconds,
                                                              int attempts,
                                                              double pollWindowSeconds,
                                                              CancelToken token = {});
    QCoro::Task<bool> resetAndRelaunch();

    // Pending capture across a relaunch.
    void savePendingCaptureResume(CaptureMode mode);
    std::optional<CaptureMode> takePendingCaptureResume();
    void clearPendingCaptureResume();

    // Runs one recovery step of the settings-return poll; unplanned steps are logged and answered
    // with grantedNeedsValidation.
    ScreenRecordingState executeRecoveryStep(const PermissionRecoveryStep& step,
                                             const PermissionIdentity& identity);

    // The passive status rule over a context and a preflight answer.
    static ScreenRecordingState passiveStatus(const PermissionStatusContext& context,
                                              bool cgGranted);

Q_SIGNALS:
    void permissionUIModelChanged();
    void isShowingAlertChanged();
    void pendingCaptureResumeRequiresRelaunchChanged();
    void validationInFlightChanged();

private:
    struct ValidationFlight;
    struct FlightAwaiter;

    QCoro::Task<ScreenRecordingState> awaitFlight(std::shared_ptr<ValidationFlight> flight);
    void deferPublication(const PermissionPublication& publication);
    void republishDeferredEvidence();
    void scheduleCooldownReset();
    // Steps 2 to 5 of the transient-failure diagnosis: records and answers, publishes nothing.
    ScreenRecordingState transientDiagnosis(const PermissionIdentity& identity);
    // denied, or configurationFailed when the session cannot serve X11 capture at all.
    ScreenRecordingState negativePreflightStatus();
    void sendStatusMessage(ScreenRecordingState status);
    void setShowingAlert(bool showing);
    void setPendingCaptureResumeRequiresRelaunch(bool value);
    void logUnplannedStep(const PermissionRecoveryStep& step);
    void markSessionAutoRelaunched();

    QCoro::Task<ScreenRecordingState> attemptSilentRepair(PermissionIdentity identity);
    QCoro::Task<ScreenRecordingState> runRepairGate(PermissionIdentity identity,
                                                    ScreenRecordingState status);
    QCoro::Task<ScreenRecordingState> confirmRepairRelaunch(PermissionIdentity identity,
                                                            ScreenRecordingState status);
    QCoro::Task<ScreenRecordingState> presentBlockingAlert(PermissionIdentity identity,
                                                           ScreenRecordingState status);
    QCoro::Task<std::optional<ScreenRecordingState>> attemptSettingsReturnRepair(
        PermissionIdentity identity);
    QCoro::Task<ScreenRecordingState> autoRelaunchAfterSettingsReturn(PermissionIdentity identity);

    Clock& clock() const { return *m_operations.clock; }

    PermissionUIModel m_permissionUIModel;
    PermissionCoordinatorOperations m_operations;
    PermissionStore m_store;
    Scheduler& m_scheduler;
    Logger m_logger;
    std::shared_ptr<ValidationFlight> m_inFlightValidation;
    std::optional<DeferredPassiveEvidence> m_deferredPassiveEvidence;
    bool m_hasDeferredCooldownRefresh = false;
    bool m_isShowingAlert = false;
    TaskHandle m_cooldownResetTask;
    bool m_pendingCaptureResumeRequiresRelaunch = false;
};

}  // namespace tavrine
