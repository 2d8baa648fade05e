#pragma once

#include <QString>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/permission/PermissionIdentity.h"

namespace tavrine {

// Why a blocking permission alert was not shown.
enum class PermissionAlertSuppressionReason {
    alertInFlight,   // "inflight": another permission alert is on screen
    cooldownActive,  // "cooldown": a blocking alert was shown less than 45 s ago
};
QString rawValue(PermissionAlertSuppressionReason reason);
// Exactly "inflight" or "cooldown" (case-sensitive); anything else gives none.
std::optional<PermissionAlertSuppressionReason> permissionAlertSuppressionReason(
    const QString& rawValue);

// The vocabulary of the coordinator's recovery decisions. Values are made through the factories,
// which leave every payload a case does not carry at its default, so equality compares the case
// and its own payload.
class PermissionRecoveryStep {
public:
    enum class Kind {
        publishWorking,
        publishGrantedNeedsValidationAndRetry,
        surfaceConfigurationFailed,
        surfaceStatusWithoutAlert,
        presentBlockingAlert,
        probeSCK,
        restartReplayd,
        probeSCKAfterReplaydSettle,
        skipReplaydProbe,
        publishWorkingAlreadyValidated,
        publishDenied,
        publishConfigurationFailed,
        publishExplicitFailureEndingRequest,
        surfaceExplicitFailure,
        surfaceStatusAfterDeclinedRepair,
        escalateToBlockingAlert,
        presentRepairRelaunchConfirmation,
        keepPendingResumeForRelaunch,
        clearPendingResumeAfterAlert,
        performTCCResetAndRelaunch,
        finishRepairing,
        relaunch,
        abortAutoRelaunch,
        autoRelaunchWithTCCReset,
        fallBackToPassiveRefresh,
        pollForValidation,
    };

    static PermissionRecoveryStep publishWorking(bool clearRequestSession, bool clearPendingResume);
    static PermissionRecoveryStep publishGrantedNeedsValidationAndRetry(bool attemptRepair);
    static PermissionRecoveryStep surfaceConfigurationFailed(bool publishFirst);
    static PermissionRecoveryStep surfaceStatusWithoutAlert(
        PermissionAlertSuppressionReason reason);
    static PermissionRecoveryStep presentBlockingAlert(PermissionState state);
    // Any case without a payload.
    static PermissionRecoveryStep plain(Kind kind);

    Kind kind() const { return m_kind; }
    // The case name with the payload values in parentheses, for example
    // "publishWorking(clearRequestSession: true, clearPendingResume: false)".
    QString description() const;
    static QString caseName(Kind kind);

    bool operator==(const PermissionRecoveryStep&) const = default;

private:
    explicit PermissionRecoveryStep(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    bool m_first = false;   // clearRequestSession, attemptRepair, publishFirst
    bool m_second = false;  // clearPendingResume
    PermissionAlertSuppressionReason m_reason = PermissionAlertSuppressionReason::alertInFlight;
    PermissionState m_alertState = PermissionState::neverGranted;
};

// The permission evidence about one identity at one moment.
struct PermissionStatusContext {
    PermissionIdentity identity;
    bool hasFreshPermissionRequest = false;
    bool hasLiveValidatedIdentity = false;
    bool isKnownWorkingIdentity = false;
    bool lastWorkingExecutablePathMatches = false;
    std::optional<ScreenRecordingState> diagnosedFailureStatus;
    bool hasKnownWorkingMismatch = false;
    bool didAutoRelaunchAfterRequest = false;
    // The desktop runs a Wayland session (or has no X display at all): screen capture through X11
    // cannot work, whatever else the evidence says.
    bool isWaylandSession = false;

    // The guidance paragraph for the status read against this context; none for working.
    std::optional<QString> guidanceText(ScreenRecordingState status) const;
};

// The status-line message for a status. The Wayland flag selects the configuration message of a
// Wayland session.
QString permissionStatusMessage(ScreenRecordingState status, bool isWaylandSession = false);

// The message after a failed reset of the permission record.
QString permissionResetFailedMessage();

// Where the installed copy lives: the Applications folder's Tavrine.app, written out.
QString installedTavrineBundlePath();

}  // namespace tavrine
