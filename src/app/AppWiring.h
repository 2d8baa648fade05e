#pragma once

#include "app/AppCommandController.h"
#include "app/AppDelegate.h"

namespace tavrine {

class UpdateManaging;

// The production wiring of the application core to the other subsystems: the services of the
// application delegate, the command controller's routing and windows, and the update manager the
// menu reads.
class AppWiring {
public:
    AppWiring() = delete;

    static AppDelegate::Services delegateServices();
    static AppCommandController::Routing routing();
    static AppCommandController::Environment controllerEnvironment();
    static AppDelegate::LaunchFlowServices launchFlowServices();
    static UpdateManaging& updateManager();
    // How the shared application state makes its history worker; before its first use.
    static void installSharedServices();
    // The first-run window's content while the first-run flow is not built: the step, and the
    // permission guidance of the model for every step but the last.
    static QWidget* makeOnboardingView(OnboardingFlowState step, const PermissionUIModel& model);
};

}  // namespace tavrine
