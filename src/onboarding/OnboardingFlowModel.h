#pragma once

#include <QString>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "model/OnboardingFlowState.h"

namespace tavrine {

// The raw value of a state is its case name (caseName); parsing accepts exactly those six texts.
std::optional<OnboardingFlowState> onboardingFlowStateFromRawValue(const QString& rawValue);
// Orders the states for the direction of a step change; the three permission states share 2.
int stepIndex(OnboardingFlowState state);
// The caption drawn above the step: "Install", "First Capture", "Permissions" or "Ready".
QString stepCaption(OnboardingFlowState state);

// The state the first-run window shows and the one it showed before the last change.
struct OnboardingFlowModel {
    explicit OnboardingFlowModel(OnboardingFlowState initial)
        : currentState(initial), previousState(initial) {}

    // A different state moves the current one into previousState; the same state changes nothing.
    void setState(OnboardingFlowState state) {
        if (state == currentState) return;
        previousState = currentState;
        currentState = state;
    }

    OnboardingFlowState currentState;
    OnboardingFlowState previousState;

    bool operator==(const OnboardingFlowModel&) const = default;
};

// Which status card the permission step shows.
enum class PermissionDetail {
    working,
    grantedNeedsValidation,
    needsRelaunch,
    notGranted,
    staleRecord,
    repairing,
    configurationFailed,
};
QString caseName(PermissionDetail detail);

// The permission step's headline, message, banner and buttons for a published permission model.
struct OnboardingPermissionPresentation {
    PermissionDetail detail = PermissionDetail::notGranted;
    bool shouldShowStaleRecordBanner = false;
    bool showsGrantButton = false;
    bool showsCheckAgainButton = false;
    bool showsRepairButton = false;
    bool showsResetRelaunchButton = false;
    QString statusHeadline;
    QString statusMessage;

    // Pure. installedBundlePath is the bundle's place in the Applications folder, which the
    // stale-record text names.
    static OnboardingPermissionPresentation make(const PermissionUIModel& model,
                                                 const QString& installedBundlePath);

    bool operator==(const OnboardingPermissionPresentation&) const = default;
};

}  // namespace tavrine
