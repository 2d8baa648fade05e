/*
 * Reads environment variables into a request to open onboarding at a chosen state with scripted
 * permission answers, and wraps the mover's file operations so that a copy arrives without its
 * executable. The request carries that fault only as a flag; whoever builds the operations has to
 * apply the wrapper.
 */
#include "onboarding/OnboardingHarness.h"

#include <QFile>

#include "onboarding/OnboardingFlowModel.h"
#include "onboarding/OnboardingPermission.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

std::optional<OnboardingHarnessRequest> onboardingRequestedByTestHarness(bool runningTests,
                                                                         pid_t relaunchedFrom) {
    if (!runningTests || relaunchedFrom > 0) return std::nullopt;
    const std::optional<OnboardingFlowState> state =
        onboardingFlowStateFromRawValue(qEnvironmentVariable("TAVRINE_TEST_ONBOARDING_STATE"));
    if (!state) return std::nullopt;
    OnboardingHarnessRequest request;
    request.state = *state;
    const QString script =
        qEnvironmentVariable("TAVRINE_TEST_ONBOARDING_PERMISSION", QStringLiteral("working"));
    // One unknown name makes parseScript answer nothing, so the whole script, not just that entry,
    // falls back to a single working status.
    request.permissionScript = ScriptedOnboardingPermission::parseScript(script).value_or(
        QList<ScreenRecordingState>{ScreenRecordingState::working});
    request.removeExecutableAfterCopy =
        qEnvironmentVariable("TAVRINE_TEST_INSTALL_FAULT") == QLatin1String("executableRemoved");
    return request;
}

AppMover::FileOperations withExecutableRemovedAfterCopy(AppMover::FileOperations operations) {
    auto copy = operations.copyItem;
    operations.copyItem = [copy](const QString& source,
                                 const QString& destination) -> AppMover::Failure {
        // A failed copy is passed on unchanged and nothing is removed.
        if (AppMover::Failure failure = copy(source, destination)) return failure;
        QFile::remove(destination + QLatin1Char('/') + InstallLocation::executableName);
        return std::nullopt;
    };
    return operations;
}

}  // namespace tavrine
