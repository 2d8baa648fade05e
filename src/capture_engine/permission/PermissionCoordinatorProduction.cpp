// The process-wide coordinator and its production operations over the shared capture engine. Kept
// apart so that code that builds its own coordinator does not pull in the engine.
#include "model/StatusMessageSink.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "capture_engine/ScreenCaptureManager.h"

namespace tavrine {

namespace {

// The alert presenter writes the chosen action, the relaunch question reads it.
struct AlertDecisionBox {
    ScreenCapturePermissionAlertAction lastAction = ScreenCapturePermissionAlertAction::cancel;
};

ScreenCaptureManager& engine() {
    return ScreenCaptureManager::shared();
}

}  // namespace

PermissionCoordinatorOperations PermissionCoordinatorOperations::production() {
    auto box = std::make_shared<AlertDecisionBox>();
    PermissionCoordinatorOperations ops;
    ops.passiveCheck = [] { return engine().cgPreflight(); };
    ops.primeCheck = []() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await engine().probeSCKAccess(false);
    };
    ops.interactiveCheck = []() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await engine().probeSCKAccess(true);
    };
    ops.alertPresenter = [box](PermissionState kind) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        box->lastAction = co_await engine().handlePermissionAlert(kind);
    };
    ops.alertRequestedRelaunch = [box] {
        return box->lastAction == ScreenCapturePermissionAlertAction::restartApp;
    };
    ops.permissionRequester = [] {
        const auto& request = engine().permissionDependencies().cgRequest;
        return request ? request() : false;
    };
    ops.identityProvider = []() -> QCoro::Task<PermissionIdentity> {
        co_await resumeOnMainThread();
        PermissionIdentity identity = co_await PermissionIdentityProvider::shared().identity();
        co_return identity;
    };
    ops.statusMessageSink = [](QString text) { tavrine::statusMessageSink(text); };
    ops.clock = &Clock::system();
    ops.repairSCKAccess = []() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await engine().restartReplayd();
    };
    ops.resetTCCEntry = []() -> QCoro::Task<bool> {
        co_await resumeOnMainThread();
        co_return co_await engine().resetTCCEntry();
    };
    ops.relaunchApp = [] { engine().relaunchApplication(); };
    ops.sckStateResetter = [] { engine().resetSCKFailureFlag(); };
    return ops;
}

PermissionCoordinator& PermissionCoordinator::shared() {
    static PermissionCoordinator* coordinator = [] {
        auto* c = new PermissionCoordinator(UserDefaults::standard(),
                                            PermissionCoordinatorOperations::production(),
                                            Scheduler::main());
        // A negative preflight counts as missing permission only while no permission request is
        // fresh and nothing has been live-validated in this run.
        ScreenCaptureManager::setSharedPreflightAuthority(
            [c] { return !c->store().hasFreshRequestOrLiveValidation(); });
        return c;
    }();
    return *coordinator;
}

}  // namespace tavrine
