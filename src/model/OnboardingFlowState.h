#pragma once

#include <QString>

namespace tavrine {

// The steps of the first-run window, in order. The launch code and the command controller open the
// onboarding window at one of them.
enum class OnboardingFlowState {
    installRequired,
    readyForFirstCapture,
    grantScreenRecording,
    waitingForSettingsReturn,
    repairStalePermissionRecord,
    completed,
};

inline QString caseName(OnboardingFlowState state) {
    switch (state) {
        case OnboardingFlowState::installRequired:
            return QStringLiteral("installRequired");
        case OnboardingFlowState::readyForFirstCapture:
            return QStringLiteral("readyForFirstCapture");
        case OnboardingFlowState::grantScreenRecording:
            return QStringLiteral("grantScreenRecording");
        case OnboardingFlowState::waitingForSettingsReturn:
            return QStringLiteral("waitingForSettingsReturn");
        case OnboardingFlowState::repairStalePermissionRecord:
            return QStringLiteral("repairStalePermissionRecord");
        case OnboardingFlowState::completed:
            return QStringLiteral("completed");
    }
    return QStringLiteral("installRequired");
}

}  // namespace tavrine
