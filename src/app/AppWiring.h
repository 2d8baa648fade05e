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
};

}  // namespace tavrine
