#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "model/UpdateManaging.h"
#include "platform/updates/UpdaterController.h"

namespace tavrine {

class AppSettings;
class Scheduler;
class UpdateManager;

// The manager's view of the updater: its can-check flag (observed), its automatic-check flag and
// the user's check.
class UpdateControlling {
public:
    virtual ~UpdateControlling() = default;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // Calls onChange with every new value of the can-check flag while context lives.
    virtual QMetaObject::Connection observeCanCheckForUpdates(
        QObject* context, std::function<void(bool)> onChange) = 0;
    virtual void checkForUpdates() = 0;
};

// The adapter over our updater controller, which it owns.
class UpdateFrameworkController final : public UpdateControlling {
public:
    explicit UpdateFrameworkController(std::unique_ptr<UpdaterController> controller)
        : controller(std::move(controller)) {}
    bool canCheckForUpdates() const override { return controller->canCheckForUpdates(); }
    bool automaticallyChecksForUpdates() const override {
        return controller->automaticallyChecksForUpdates();
    }
    void setAutomaticallyChecksForUpdates(bool on) override {
        controller->setAutomaticallyChecksForUpdates(on);
    }
    QMetaObject::Connection observeCanCheckForUpdates(QObject* context,
                                                      std::function<void(bool)> onChange) override {
        return QObject::connect(controller.get(), &UpdaterController::canCheckForUpdatesChanged,
                                context, std::move(onChange));
    }
    void checkForUpdates() override { controller->checkForUpdates(); }

    std::unique_ptr<UpdaterController> controller;
};

// The manager, held weakly by the delegate handler's actions.
class WeakUpdateManagerBox {
public:
    QPointer<UpdateManager> manager;
};

// The updater's delegate: every callback becomes a main-thread task that calls one action.
class UpdateDelegateHandler final : public UpdaterDelegate {
public:
    struct Actions {
        std::function<void(std::optional<QString> version)> onUpdateFound;
        std::function<void(UpdateState)> onNoUpdateFound;
        std::function<void()> onUpdateDismissed;
        std::function<void(UpdateState)> onUpdateFailed;
        std::function<void(std::optional<UpdateState>)> onUpdateCycleFinished;
    };
    UpdateDelegateHandler(Actions actions, Scheduler& scheduler);
    UpdateDelegateHandler() = delete;

    void didFindValidUpdate(const ReleaseItem& item) override;
    void didNotFindUpdate(const UpdaterError& error) override;
    void didAbort(const UpdaterError& error) override;
    void didFinishUpdateCycle(UpdateCheckKind kind,
                              const std::optional<UpdaterError>& error) override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(const ReleaseItem&, bool) const override {
        return true;
    }

    const Actions& actions() const { return m_actions; }

private:
    Actions m_actions;
    Scheduler& m_scheduler;
};

// The software-update state the menu shows, over the updater: whether a check is possible, the
// last outcome, and the automatic-check flag kept equal to the setting. Main thread.
class UpdateManager final : public UpdateManaging {
    Q_OBJECT
public:
    // An error's facts as the mapping reads them.
    struct ErrorDetails {
        QString domain;
        qint64 code = 0;
        QString localizedDescription;
        std::optional<qint64> noUpdateReason;
    };

    UpdateManager(AppSettings& settings, std::unique_ptr<UpdateControlling> controller,
                  std::unique_ptr<UpdateDelegateHandler> delegateHandler);
    ~UpdateManager() override;

    // The production chain: box, handler, our updater controller with the handler as its
    // delegate, then the manager, which the box then refers to.
    static std::unique_ptr<UpdateManager> make(AppSettings& settings,
                                               UpdaterController::Configuration configuration,
                                               UpdaterController::Dependencies dependencies,
                                               Scheduler& scheduler);
    // The five actions of the handler over a box.
    static UpdateDelegateHandler::Actions actionsFor(std::shared_ptr<WeakUpdateManagerBox> box);

    UpdateState state() const override { return m_state; }
    void setState(const UpdateState& state) override;
    bool canCheckForUpdates() const override { return m_canCheckForUpdates; }
    void checkForUpdates() override;

    static ErrorDetails errorDetails(const UpdaterError& error);
    static UpdateState stateForNoUpdateError(const ErrorDetails& details);

    UpdateControlling& controller() { return *m_controller; }
    UpdateDelegateHandler& delegateHandler() { return *m_delegateHandler; }

private:
    void setCanCheckForUpdates(bool value);
    void syncAutomaticChecks();

    AppSettings& m_settings;
    std::unique_ptr<UpdateControlling> m_controller;
    std::unique_ptr<UpdateDelegateHandler> m_delegateHandler;
    QList<QMetaObject::Connection> m_cancellables;
    bool m_canCheckForUpdates = false;
    UpdateState m_state;
};

}  // namespace tavrine
