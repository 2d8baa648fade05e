/*
 * Translates onboarding and permission states into what the user reads and can press. The flow
 * states collapse into four step numbers, and the captions are derived from those numbers.
 * Separately, OnboardingPermissionPresentation::make turns the permission model into a headline, a
 * message and a set of visible buttons. The functions keep no state, so their results follow from
 * the arguments alone.
 */
#include "onboarding/OnboardingFlowModel.h"

namespace tavrine {

// Goes through the states and compares their caseName, so reading uses the same names as writing
// and needs no second table. The match is exact and case-sensitive; text that fits no name gives
// nothing.
std::optional<OnboardingFlowState> onboardingFlowStateFromRawValue(const QString& rawValue) {
    // The list is kept by hand and the compiler does not check it: a new state must be added here,
    // or its name will not be recognised.
    for (const OnboardingFlowState state :
         {OnboardingFlowState::installRequired, OnboardingFlowState::readyForFirstCapture,
          OnboardingFlowState::grantScreenRecording, OnboardingFlowState::waitingForSettingsReturn,
          OnboardingFlowState::repairStalePermissionRecord, OnboardingFlowState::completed}) {
        if (caseName(state) == rawValue) return state;
    }
    return std::nullopt;
}

int stepIndex(OnboardingFlowState state) {
    switch (state) {
        case OnboardingFlowState::installRequired:
            return 0;
        case OnboardingFlowState::readyForFirstCapture:
            return 1;
        // The three permission states are one step to the user, so moving among them, for example
        // from grantScreenRecording to waitingForSettingsReturn, leaves the index at 2.
        case OnboardingFlowState::grantScreenRecording:
        case OnboardingFlowState::waitingForSettingsReturn:
        case OnboardingFlowState::repairStalePermissionRecord:
            return 2;
        case OnboardingFlowState::completed:
            return 3;
    }
    return 0;
}

QString stepCaption(OnboardingFlowState state) {
    // Switching on the index and not on the state keeps caption and step in agreement:
    // repairStalePermissionRecord gives 2 and so "Permissions", completed gives 3 and falls to the
    // default, "Ready". A fifth step would also read "Ready" until it gets a case.
    switch (stepIndex(state)) {
        case 0:
            return QStringLiteral("Install");
        case 1:
            return QStringLiteral("First Capture");
        case 2:
            return QStringLiteral("Permissions");
        default:
            return QStringLiteral("Ready");
    }
}

QString caseName(PermissionDetail detail) {
    switch (detail) {
        case PermissionDetail::working:
            return QStringLiteral("working");
        case PermissionDetail::grantedNeedsValidation:
            return QStringLiteral("grantedNeedsValidation");
        case PermissionDetail::needsRelaunch:
            return QStringLiteral("needsRelaunch");
        case PermissionDetail::notGranted:
            return QStringLiteral("notGranted");
        case PermissionDetail::staleRecord:
            return QStringLiteral("staleRecord");
        case PermissionDetail::repairing:
            return QStringLiteral("repairing");
        case PermissionDetail::configurationFailed:
            return QStringLiteral("configurationFailed");
    }
    // Only a value outside the enumeration gets here; it is named as if access had not been
    // granted.
    return QStringLiteral("notGranted");
}

// Each case sets the detail, the headline and a default message, and switches on the buttons it
// needs. Flags that a case does not mention keep the initial values of the presentation type;
// working and repairing switch on none.
OnboardingPermissionPresentation OnboardingPermissionPresentation::make(
    const PermissionUIModel& model, const QString& installedBundlePath) {
    OnboardingPermissionPresentation p;
    // Held apart from the presentation because guidance may replace it at the end. Denied with the
    // guidance "Open Settings" shows that text, denied without guidance shows the default, and
    // working shows its default whatever the guidance says.
    QString defaultMessage;
    switch (model.status) {
        case ScreenRecordingState::denied:
            p.detail = PermissionDetail::notGranted;
            p.statusHeadline = QStringLiteral("Screen Recording not granted yet");
            defaultMessage =
                QStringLiteral("Grant Screen Recording when you take your first screenshot.");
            p.showsGrantButton = true;
            break;
        case ScreenRecordingState::grantedNeedsValidation:
            p.detail = PermissionDetail::grantedNeedsValidation;
            p.statusHeadline = QStringLiteral("Finish validation with a capture");
            defaultMessage =
                QStringLiteral("Start a capture to confirm Screen Recording is fully available.");
            p.showsCheckAgainButton = true;
            break;
        case ScreenRecordingState::working:
            p.detail = PermissionDetail::working;
            p.statusHeadline = QStringLiteral("Screen Recording ready");
            defaultMessage = QStringLiteral("Tavrine is ready to capture screenshots.");
            break;
        case ScreenRecordingState::needsRelaunch:
            p.detail = PermissionDetail::needsRelaunch;
            p.statusHeadline = QStringLiteral("One relaunch still needed");
            defaultMessage =
                QStringLiteral("Relaunch Tavrine to finish applying Screen Recording access.");
            p.showsRepairButton = true;
            p.showsResetRelaunchButton = true;
            break;
        case ScreenRecordingState::staleRecord:
            p.detail = PermissionDetail::staleRecord;
            p.statusHeadline = QStringLiteral("The system trusts a different Tavrine copy");
            // The only use of installedBundlePath. It goes into the sentence unchanged, as in "Use
            // /home/u/Applications/Tavrine, then refresh Screen Recording for that copy.", so it
            // must not be empty in this state.
            defaultMessage = QStringLiteral("Use ") + installedBundlePath +
                             QStringLiteral(", then refresh Screen Recording for that copy.");
            p.showsCheckAgainButton = true;
            p.showsRepairButton = true;
            p.showsResetRelaunchButton = true;
            break;
        case ScreenRecordingState::repairing:
            p.detail = PermissionDetail::repairing;
            p.statusHeadline = QStringLiteral("Repairing Screen Recording");
            defaultMessage = QStringLiteral("Restarting the screen recording service.");
            break;
        case ScreenRecordingState::configurationFailed:
            p.detail = PermissionDetail::configurationFailed;
            p.statusHeadline = QStringLiteral("Screen capture unavailable");
            defaultMessage = QStringLiteral("Launch the signed Tavrine app or reinstall it.");
            p.showsCheckAgainButton = true;
            break;
    }
    // The coordinator's guidance, even an empty one, replaces the default, except when working.
    p.statusMessage = model.status != ScreenRecordingState::working && model.guidanceText
                          ? *model.guidanceText
                          : defaultMessage;
    // Taken from the model as it is: the staleRecord status alone does not turn the banner on, and
    // another status does not turn it off.
    p.shouldShowStaleRecordBanner = model.shouldShowStaleRecordBanner;
    return p;
}

}  // namespace tavrine
