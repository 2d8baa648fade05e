#pragma once

#include <sys/types.h>

#include <QList>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "model/OnboardingFlowState.h"
#include "onboarding/AppMover.h"

namespace tavrine {

// Test harness only. TAVRINE_TEST_ONBOARDING_STATE names a flow state (its raw value) at which the
// first copy opens the onboarding window itself right after launching, over a permission model
// scripted by TAVRINE_TEST_ONBOARDING_PERMISSION (case names, comma-separated; "working" when
// absent). TAVRINE_TEST_INSTALL_FAULT=executableRemoved removes the copied executable before the
// move verifies it. Nothing of this is read outside the harness or in a relaunched copy.
struct OnboardingHarnessRequest {
    OnboardingFlowState state = OnboardingFlowState::installRequired;
    QList<ScreenRecordingState> permissionScript;
    bool removeExecutableAfterCopy = false;
};

std::optional<OnboardingHarnessRequest> onboardingRequestedByTestHarness(bool runningTests,
                                                                         pid_t relaunchedFrom);

// The fault of the harness: each copy loses its executable once it has been copied.
AppMover::FileOperations withExecutableRemovedAfterCopy(AppMover::FileOperations operations);

}  // namespace tavrine
