/*
 * Turns the updater's callbacks into one UpdateState that the interface can watch. The delegate
 * handler works out a state from each callback and posts an action to the scheduler; the action
 * finds the manager through a shared box and calls setState(), which signals real changes only. In
 * the other direction the manager passes the automatic-check setting and the user's checks to the
 * controller. make() wires these objects together, and the destructor takes them apart in a fixed
 * order.
 */
#include "updates/UpdateManager.h"

#include "model/AppSettings.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

namespace {

QString failureSummary(const UpdateManager::ErrorDetails& details) {
    return userFacingMessage(ErrorInfo{details.domain, details.code, details.localizedDescription});
}

}  // namespace

UpdateDelegateHandler::UpdateDelegateHandler(Actions actions, Scheduler& scheduler)
    : m_actions(std::move(actions)), m_scheduler(scheduler) {}

void UpdateDelegateHandler::didFindValidUpdate(const ReleaseItem& item) {
    // The action and the version are copied into the posted task, so it needs neither this handler
    // nor the item when it runs later. The other callbacks do the same.
    auto action = m_actions.onUpdateFound;
    std::optional<QString> version = item.displayVersion;
    m_scheduler.post([action, version] {
        if (action) action(version);
    });
}

void UpdateDelegateHandler::didNotFindUpdate(const UpdaterError& error) {
    auto action = m_actions.onNoUpdateFound;
    // The error is mapped before posting, while the reference is still valid; only the finished
    // state travels to the task.
    const UpdateState state =
        UpdateManager::stateForNoUpdateError(UpdateManager::errorDetails(error));
    m_scheduler.post([action, state] {
        if (action) action(state);
    });
}

void UpdateDelegateHandler::didAbort(const UpdaterError& error) {
    auto action = m_actions.onUpdateFailed;
    const UpdateState state =
        UpdateState::failed(failureSummary(UpdateManager::errorDetails(error)));
    m_scheduler.post([action, state] {
        if (action) action(state);
    });
}

void UpdateDelegateHandler::didFinishUpdateCycle(UpdateCheckKind,
                                                 const std::optional<UpdaterError>& error) {
    auto action = m_actions.onUpdateCycleFinished;
    // Left empty when the cycle ended without an error; the action then decides from the manager's
    // current state.
    std::optional<UpdateState> state;
    if (error) {
        const UpdateManager::ErrorDetails details = UpdateManager::errorDetails(*error);
        // Only the up-to-date outcome of the no-update mapping is kept here.
        if (UpdateManager::stateForNoUpdateError(details) == UpdateState::upToDate())
            state = UpdateState::upToDate();
        else
            state = UpdateState::failed(failureSummary(details));
    }
    m_scheduler.post([action, state] {
        if (action) action(state);
    });
}

UpdateDelegateHandler::Actions UpdateManager::actionsFor(
    std::shared_ptr<WeakUpdateManagerBox> box) {
    UpdateDelegateHandler::Actions a;
    // The actions are made before the manager exists, so they hold the box and look the manager up
    // when they run. While the box has none, they do nothing.
    a.onUpdateFound = [box](std::optional<QString> version) {
        if (UpdateManager* m = box->manager) m->setState(UpdateState::updateAvailable(version));
    };
    a.onNoUpdateFound = [box](UpdateState state) {
        if (UpdateManager* m = box->manager) m->setState(state);
    };
    a.onUpdateDismissed = [box] {
        if (UpdateManager* m = box->manager) m->setState(UpdateState::idle());
    };
    a.onUpdateFailed = [box](UpdateState state) {
        if (UpdateManager* m = box->manager) m->setState(state);
    };
    a.onUpdateCycleFinished = [box](std::optional<UpdateState> state) {
        UpdateManager* m = box->manager;
        if (!m) return;
        // A cycle without an error resets only a state still at checking. If an update was found
        // on the way, the state is updateAvailable by now and has to survive the end of the cycle.
        if (state)
            m->setState(*state);
        else if (m->state() == UpdateState::checking())
            m->setState(UpdateState::idle());
    };
    return a;
}

std::unique_ptr<UpdateManager> UpdateManager::make(AppSettings& settings,
                                                   UpdaterController::Configuration configuration,
                                                   UpdaterController::Dependencies dependencies,
                                                   Scheduler& scheduler) {
    // Each object needs the one before it: the handler takes the box, the controller a plain
    // pointer to the handler, and the manager owns both. The handler's address stays the same when
    // its unique_ptr moves, so the controller's pointer holds. The box can be filled only last.
    auto box = std::make_shared<WeakUpdateManagerBox>();
    auto handler = std::make_unique<UpdateDelegateHandler>(actionsFor(box), scheduler);
    auto controller = std::make_unique<UpdaterController>(std::move(configuration),
                                                          std::move(dependencies), handler.get());
    auto manager = std::make_unique<UpdateManager>(
        settings, std::make_unique<UpdateFrameworkController>(std::move(controller)),
        std::move(handler));
    box->manager = manager.get();
    return manager;
}

UpdateManager::UpdateManager(AppSettings& settings, std::unique_ptr<UpdateControlling> controller,
                             std::unique_ptr<UpdateDelegateHandler> delegateHandler)
    : m_settings(settings),
      m_controller(std::move(controller)),
      m_delegateHandler(std::move(delegateHandler)) {
    // The first value is read directly, without a signal; the observer reports later changes.
    m_canCheckForUpdates = m_controller->canCheckForUpdates();
    m_cancellables.append(m_controller->observeCanCheckForUpdates(
        this, [this](bool canCheck) { setCanCheckForUpdates(canCheck); }));
    // The current setting is handed over once here, because the connection made next reacts only
    // to changes.
    m_controller->setAutomaticallyChecksForUpdates(m_settings.checkForUpdatesAutomatically());
    syncAutomaticChecks();
}

UpdateManager::~UpdateManager() {
    // Cutting the connections first keeps both observers from calling into the manager while its
    // parts are being released.
    for (const QMetaObject::Connection& c : m_cancellables) disconnect(c);
    // The updater goes before its delegate, so it cannot call a handler that is gone.
    m_controller.reset();
    m_delegateHandler.reset();
}

void UpdateManager::setState(const UpdateState& state) {
    // Repeated reports of the same state stay silent. Otherwise the new state is stored before the
    // signal, so listeners that read it back see the new one.
    if (m_state == state) return;
    m_state = state;
    Q_EMIT stateChanged();
}

void UpdateManager::setCanCheckForUpdates(bool value) {
    if (m_canCheckForUpdates == value) return;
    m_canCheckForUpdates = value;
    Q_EMIT canCheckForUpdatesChanged();
}

void UpdateManager::syncAutomaticChecks() {
    // Each change of the setting reaches the updater in a main-thread task of its own.
    m_cancellables.append(connect(
        &m_settings, &AppSettings::checkForUpdatesAutomaticallyChanged, this,
        [this] {
            // The setting is read when the task runs, not when it changed. Switched on and off
            // again before the event loop gets there, it is passed on twice as off.
            m_controller->setAutomaticallyChecksForUpdates(
                m_settings.checkForUpdatesAutomatically());
        },
        Qt::QueuedConnection));
}

void UpdateManager::checkForUpdates() {
    assertMainThread("UpdateManager::checkForUpdates");
    // Set before the controller is asked, so any outcome it reports replaces checking and is not
    // overwritten by it.
    setState(UpdateState::checking());
    m_controller->checkForUpdates();
}

UpdateManager::ErrorDetails UpdateManager::errorDetails(const UpdaterError& error) {
    ErrorDetails details{error.domain, error.code, error.localizedDescription, std::nullopt};
    const QVariant reason = error.userInfo.value(updateNotFoundReasonKey);
    // A missing key gives an invalid QVariant and leaves the reason empty. Only the number types
    // listed are taken: 4 or 4.0 is stored as 4, while the string "4" is ignored even though
    // QVariant could convert it.
    if (reason.isValid()) {
        switch (reason.typeId()) {
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Double:
            case QMetaType::Float:
                details.noUpdateReason = reason.toLongLong();
                break;
            default:
                break;
        }
    }
    return details;
}

UpdateState UpdateManager::stateForNoUpdateError(const ErrorDetails& details) {
    // Reasons count only for the updater's own no-update error, so another domain or code is an
    // ordinary failure whatever reason it carries.
    if (details.domain != updaterErrorDomain) return UpdateState::failed(failureSummary(details));
    if (details.code != updaterErrorCode::noUpdateFound)
        return UpdateState::failed(failureSummary(details));
    if (details.noUpdateReason == 4)
        return UpdateState::failed(QStringLiteral("Update metadata does not support this system."));
    if (details.noUpdateReason == 3)
        return UpdateState::failed(QStringLiteral("Update requires a newer version of Qt."));
    // Reached with any other reason and with none, since an empty optional equals neither 4 nor 3.
    return UpdateState::upToDate();
}

}  // namespace tavrine
