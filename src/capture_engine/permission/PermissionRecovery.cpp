/*
 * Represents recovery decisions as comparable step values and turns permission states into text
 * for logs and the user. The factories put each payload into one of a few shared member slots, and
 * description() reads the same slots back according to the kind, so the two sides have to agree on
 * which slot holds what. The longer guidance is chosen from a status plus the evidence in a
 * PermissionStatusContext, while the short status message needs only the status and a Wayland
 * flag. Nothing here carries out a step or keeps state between calls.
 */
#include "capture_engine/permission/PermissionRecovery.h"

#include "platform/system/InstallLocation.h"

namespace tavrine {

// Inverse of permissionAlertSuppressionReason(): each text returned here must be accepted there,
// so a new reason needs an entry in both functions. The same text also appears inside
// PermissionRecoveryStep::description().
QString rawValue(PermissionAlertSuppressionReason reason) {
    switch (reason) {
        case PermissionAlertSuppressionReason::alertInFlight:
            return QStringLiteral("inflight");
        case PermissionAlertSuppressionReason::cooldownActive:
            return QStringLiteral("cooldown");
    }
    // Reached only by a value outside the enumerators. The null string it gives is not a text the
    // parser accepts, so it reads back as no reason.
    return {};
}

// Compares the whole text without trimming or case folding: "cooldown" gives cooldownActive, while
// "Cooldown", "cooldown " and an empty string all give nullopt.
std::optional<PermissionAlertSuppressionReason> permissionAlertSuppressionReason(
    const QString& raw) {
    if (raw == QLatin1String("inflight")) return PermissionAlertSuppressionReason::alertInFlight;
    if (raw == QLatin1String("cooldown")) return PermissionAlertSuppressionReason::cooldownActive;
    return std::nullopt;
}

// The first slot holds clearRequestSession and the second clearPendingResume, the order in which
// description() labels them. Because equality compares the slots one by one, publishWorking(true,
// false) and publishWorking(false, true) are different steps.
PermissionRecoveryStep PermissionRecoveryStep::publishWorking(bool clearRequestSession,
                                                              bool clearPendingResume) {
    PermissionRecoveryStep step(Kind::publishWorking);
    step.m_first = clearRequestSession;
    step.m_second = clearPendingResume;
    return step;
}

// Reuses the first slot that publishWorking and surfaceConfigurationFailed also use. The kind
// takes part in equality, so a true here never makes this step equal to one of those.
PermissionRecoveryStep PermissionRecoveryStep::publishGrantedNeedsValidationAndRetry(
    bool attemptRepair) {
    PermissionRecoveryStep step(Kind::publishGrantedNeedsValidationAndRetry);
    step.m_first = attemptRepair;
    return step;
}

PermissionRecoveryStep PermissionRecoveryStep::surfaceConfigurationFailed(bool publishFirst) {
    PermissionRecoveryStep step(Kind::surfaceConfigurationFailed);
    step.m_first = publishFirst;
    return step;
}

// The slot's default is alertInFlight, so a step built with that reason equals
// plain(Kind::surfaceStatusWithoutAlert), and one built with cooldownActive does not.
PermissionRecoveryStep PermissionRecoveryStep::surfaceStatusWithoutAlert(
    PermissionAlertSuppressionReason reason) {
    PermissionRecoveryStep step(Kind::surfaceStatusWithoutAlert);
    step.m_reason = reason;
    return step;
}

PermissionRecoveryStep PermissionRecoveryStep::presentBlockingAlert(PermissionState state) {
    PermissionRecoveryStep step(Kind::presentBlockingAlert);
    step.m_alertState = state;
    return step;
}

// Also accepts the kinds that carry a payload and gives them the default values:
// plain(Kind::publishWorking) equals publishWorking(false, false). These arguments must match the
// member initializers in the class, or a plain step would differ from one whose payload was left
// untouched.
PermissionRecoveryStep PermissionRecoveryStep::plain(Kind kind) {
    switch (kind) {
        case Kind::publishWorking:
            return publishWorking(false, false);
        case Kind::publishGrantedNeedsValidationAndRetry:
            return publishGrantedNeedsValidationAndRetry(false);
        case Kind::surfaceConfigurationFailed:
            return surfaceConfigurationFailed(false);
        case Kind::surfaceStatusWithoutAlert:
            return surfaceStatusWithoutAlert(PermissionAlertSuppressionReason::alertInFlight);
        case Kind::presentBlockingAlert:
            return presentBlockingAlert(PermissionState::neverGranted);
        // Covers the kinds without a payload. A new kind that does carry one also lands here, with
        // default slots, until it gets its own case above.
        default:
            return PermissionRecoveryStep(kind);
    }
}

// Each text repeats the spelling of its enumerator, so renaming one means changing the other.
// There is no default branch, which lets a compiler with switch warnings point out a kind that has
// no name yet; at run time such a kind gives a null string.
QString PermissionRecoveryStep::caseName(Kind kind) {
    switch (kind) {
        case Kind::publishWorking:
            return QStringLiteral("publishWorking");
        case Kind::publishGrantedNeedsValidationAndRetry:
            return QStringLiteral("publishGrantedNeedsValidationAndRetry");
        case Kind::surfaceConfigurationFailed:
            return QStringLiteral("surfaceConfigurationFailed");
        case Kind::surfaceStatusWithoutAlert:
            return QStringLiteral("surfaceStatusWithoutAlert");
        case Kind::presentBlockingAlert:
            return QStringLiteral("presentBlockingAlert");
        case Kind::probeSCK:
            return QStringLiteral("probeSCK");
        case Kind::restartReplayd:
            return QStringLiteral("restartReplayd");
        case Kind::probeSCKAfterReplaydSettle:
            return QStringLiteral("probeSCKAfterReplaydSettle");
        case Kind::skipReplaydProbe:
            return QStringLiteral("skipReplaydProbe");
        case Kind::publishWorkingAlreadyValidated:
            return QStringLiteral("publishWorkingAlreadyValidated");
        case Kind::publishDenied:
            return QStringLiteral("publishDenied");
        case Kind::publishConfigurationFailed:
            return QStringLiteral("publishConfigurationFailed");
        case Kind::publishExplicitFailureEndingRequest:
            return QStringLiteral("publishExplicitFailureEndingRequest");
        case Kind::surfaceExplicitFailure:
            return QStringLiteral("surfaceExplicitFailure");
        case Kind::surfaceStatusAfterDeclinedRepair:
            return QStringLiteral("surfaceStatusAfterDeclinedRepair");
        case Kind::escalateToBlockingAlert:
            return QStringLiteral("escalateToBlockingAlert");
        case Kind::presentRepairRelaunchConfirmation:
            return QStringLiteral("presentRepairRelaunchConfirmation");
        case Kind::keepPendingResumeForRelaunch:
            return QStringLiteral("keepPendingResumeForRelaunch");
        case Kind::clearPendingResumeAfterAlert:
            return QStringLiteral("clearPendingResumeAfterAlert");
        case Kind::performTCCResetAndRelaunch:
            return QStringLiteral("performTCCResetAndRelaunch");
        case Kind::finishRepairing:
            return QStringLiteral("finishRepairing");
        case Kind::relaunch:
            return QStringLiteral("relaunch");
        case Kind::abortAutoRelaunch:
            return QStringLiteral("abortAutoRelaunch");
        case Kind::autoRelaunchWithTCCReset:
            return QStringLiteral("autoRelaunchWithTCCReset");
        case Kind::fallBackToPassiveRefresh:
            return QStringLiteral("fallBackToPassiveRefresh");
        case Kind::pollForValidation:
            return QStringLiteral("pollForValidation");
    }
    return {};
}

// Starts from the case name and appends the payload in parentheses for the five kinds that have
// one. For example, surfaceStatusWithoutAlert with cooldownActive reads
// "surfaceStatusWithoutAlert(reason: cooldown)".
QString PermissionRecoveryStep::description() const {
    const auto boolText = [](bool b) {
        return b ? QStringLiteral("true") : QStringLiteral("false");
    };
    const QString name = caseName(m_kind);
    switch (m_kind) {
        case Kind::publishWorking:
            return name + QStringLiteral("(clearRequestSession: ") + boolText(m_first) +
                   QStringLiteral(", clearPendingResume: ") + boolText(m_second) +
                   QStringLiteral(")");
        case Kind::publishGrantedNeedsValidationAndRetry:
            return name + QStringLiteral("(attemptRepair: ") + boolText(m_first) +
                   QStringLiteral(")");
        case Kind::surfaceConfigurationFailed:
            return name + QStringLiteral("(publishFirst: ") + boolText(m_first) +
                   QStringLiteral(")");
        case Kind::surfaceStatusWithoutAlert:
            return name + QStringLiteral("(reason: ") + rawValue(m_reason) + QStringLiteral(")");
        case Kind::presentBlockingAlert:
            // The namespace has to be written out: inside the class, the member caseName(Kind)
            // hides the free function that takes a PermissionState, and the unqualified call would
            // not compile.
            return name + QStringLiteral("(") + tavrine::caseName(m_alertState) +
                   QStringLiteral(")");
        // A kind that gains a payload must get a case above, otherwise two unequal steps would
        // print the same text.
        default:
            return name;
    }
}

// Only builds the text of the path and does not look at the disk, so the messages below name this
// location whether or not a copy is installed there.
QString installedTavrineBundlePath() {
    return InstallLocation::applicationsDirectory() + QStringLiteral("/Tavrine.app");
}

// Chooses by status first and looks at the evidence only where one status has several
// explanations. The live validation, diagnosed failure and mismatch fields play no part in the
// choice.
std::optional<QString> PermissionStatusContext::guidanceText(ScreenRecordingState status) const {
    switch (status) {
        case ScreenRecordingState::denied:
            return QStringLiteral("Tavrine needs Screen Recording access to capture screenshots.");
        case ScreenRecordingState::grantedNeedsValidation:
            // The order of these checks matters: a fresh request wins over earlier proof. With
            // both hasFreshPermissionRequest and isKnownWorkingIdentity true, the user is told to
            // wait for the display, not to run a capture check.
            if (hasFreshPermissionRequest) {
                return QStringLiteral(
                    "Tavrine is waiting for the X11 display to accept screen captures. Keep "
                    "your X11 session running and return here.");
            }
            // Either sign is enough. A copy whose fingerprint no longer matches but whose
            // executable path equals the last working one still gets the re-validation text.
            if (isKnownWorkingIdentity || lastWorkingExecutablePathMatches) {
                return QStringLiteral(
                    "Tavrine is re-validating Screen Recording for this app copy. Run one live "
                    "capture check to finish confirming access.");
            }
            return QStringLiteral(
                "Screen Recording looks granted. Start a capture to finish validation.");
        case ScreenRecordingState::working:
            // Nothing is left for the user to do, so callers must handle the absence of a
            // paragraph.
            return std::nullopt;
        case ScreenRecordingState::needsRelaunch:
            return QStringLiteral(
                "Screen Recording is granted, but Tavrine needs a relaunch to fully apply it. If "
                "restarting doesn't help, try logging out and back in.");
        // Shows both locations, the running executable from the context and the installed bundle,
        // so the user can tell which copy to quit or start. The identity in the context therefore
        // has to be that of the running app.
        case ScreenRecordingState::staleRecord:
            return QStringLiteral("Current app: ") + identity.executablePath +
                   QStringLiteral("\n\n") +
                   QStringLiteral("A different Tavrine copy captured last. ") +
                   QStringLiteral("Quit the other copy and run one live capture check here, ") +
                   QStringLiteral("or start the installed copy in ") +
                   installedTavrineBundlePath() + QStringLiteral(".");
        case ScreenRecordingState::repairing:
            // The flag separates two waits under one status: a restart of the whole app after a
            // request, and a repair that leaves the app running.
            if (didAutoRelaunchAfterRequest) {
                return QStringLiteral("Restarting Tavrine so it can reconnect to the display.");
            }
            return QStringLiteral("Restarting screen recording service.");
        case ScreenRecordingState::configurationFailed:
            // Reinstalling cannot help in a Wayland session, so that case is told to change the
            // session only; the other text offers both ways out.
            if (isWaylandSession) {
                return QStringLiteral(
                    "This desktop runs a Wayland session, which Tavrine does not support yet. "
                    "Log in to an X11 (Xorg) session to capture screenshots.");
            }
            return QStringLiteral("Tavrine cannot capture the screen in this session. Start ") +
                   installedTavrineBundlePath() +
                   QStringLiteral(" in an X11 session, or reinstall Tavrine.");
    }
    return std::nullopt;
}

// The flag changes the text for configurationFailed alone; denied, for instance, reads the same
// with or without it. Unlike guidanceText(), working also gets a message here.
QString permissionStatusMessage(ScreenRecordingState status, bool isWaylandSession) {
    switch (status) {
        case ScreenRecordingState::denied:
            return QStringLiteral(
                "Cannot reach the X11 display. Start Tavrine in an X11 session to continue "
                "capturing.");
        case ScreenRecordingState::grantedNeedsValidation:
            return QStringLiteral("Screen Recording is still initializing. Try again in a moment.");
        case ScreenRecordingState::working:
            return QStringLiteral("Screen Recording is ready.");
        case ScreenRecordingState::needsRelaunch:
            return QStringLiteral("Tavrine still needs to relaunch before capture is available.");
        case ScreenRecordingState::staleRecord:
            return QStringLiteral(
                       "Screen Recording appears tied to a different Tavrine copy. Open ") +
                   installedTavrineBundlePath() + QStringLiteral(" and try again.");
        case ScreenRecordingState::repairing:
            return QStringLiteral("Screen Recording is still initializing. Try again in a moment.");
        case ScreenRecordingState::configurationFailed:
            if (isWaylandSession) {
                return QStringLiteral(
                    "Screen capture is unavailable in a Wayland session. Log in to an X11 "
                    "session to capture.");
            }
            return QStringLiteral(
                "Screen capture is unavailable in this session. Start Tavrine in an X11 "
                "session or reinstall it.");
    }
    // Only a value outside the enumerators gets here, and the caller then receives a null string.
    return {};
}

QString permissionResetFailedMessage() {
    return QStringLiteral("Screen Recording reset failed. Restart Tavrine and try again.");
}

}  // namespace tavrine
