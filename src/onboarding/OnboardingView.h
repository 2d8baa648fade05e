#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "model/OnboardingFlowState.h"
#include "model/ShortcutStore.h"
#include "onboarding/AppMover.h"
#include "onboarding/OnboardingFlowModel.h"
#include "onboarding/OnboardingPermission.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

class QBoxLayout;
class QLayout;
class QVBoxLayout;

namespace tavrine {

class AppSettings;

// The first-run window's content: the flow state, the step caption and the step view of the
// current state, and every action the step views call. It drives the permission coordinator, the
// move into the Applications folder and the first capture, and logs the first-run funnel.
// Main thread.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    // What the window reaches outside itself. settings, permission and scheduler are required.
    struct Dependencies {
        AppSettings* settings = nullptr;
        OnboardingPermissionCoordinating* permission = nullptr;
        Scheduler* scheduler = nullptr;
        // The stored global shortcuts; without them the keycaps show the defaults.
        ShortcutStore* shortcuts = nullptr;
        // The running bundle, the Applications folder, and whether the one lies inside the other;
        // read afresh at each use.
        std::function<QString()> bundlePath;
        std::function<QString()> applicationsDirectory;
        std::function<bool()> runsFromApplicationsFolder;
        AppMover::FileOperations fileOperations;
        // Closes the window (the controller's presenter).
        std::function<void()> onDismiss;
        // Sends the area capture through the command router.
        std::function<void()> onStartFirstCapture;
        // "Quit": asks the application to end.
        std::function<void()> quit;
    };

    // Throws std::invalid_argument when a required dependency is missing.
    OnboardingView(Dependencies dependencies, OnboardingFlowState initialState,
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    // "com.tavrine.app" / "Onboarding".
    static const Logger& onboardingLogger();

    // State.
    const OnboardingFlowModel& flow() const { return m_flow; }
    const AppInstallState& installState() const { return m_installState; }
    bool isCheckingPermission() const { return m_isCheckingPermission; }
    bool iconAppeared() const { return m_iconAppeared; }
    bool shouldResumePendingCapture() const { return m_shouldResumePendingCapture; }
    bool isAutoValidatingAfterSettings() const { return m_isAutoValidatingAfterSettings; }
    bool hasAutoValidatePollTask() const { return m_autoValidatePollTask.isValid(); }
    OnboardingFlowState initialState() const { return m_initialState; }
    // Whether the move's file work is still running.
    bool isMoveRunning() const { return m_moveRunning; }
    // Whether no task of this view is still running (the checks, the polls, the move).
    bool isIdle() const;

    // Hooks.
    void handleAppear();
    void handleAppDidBecomeActive();

    // Actions of the step views.
    void moveToApplications();
    void quitApplication();
    void openInstalledCopy();
    void startFirstCapture();
    void requestScreenRecording();
    void checkAgain(bool forceComplete);
    void handleSettingsReturn();
    void dismissOnboarding();
    void finishOnboarding();
    void repairPrimaryAction();
    void resetAndRelaunch();

    // Internal steps, public for the tests that drive the state machine.
    void applyPermissionStatus(ScreenRecordingState status, bool forceComplete);
    void transition(OnboardingFlowState target);
    void refreshInstallState();
    void startAutoValidatePoll();
    void cancelAutoValidatePoll();

    // What the permission step shows.
    OnboardingPermissionPresentation presentation() const;
    QString permissionTitle() const;
    QString permissionGuidance() const;

    // The keycaps of the first-capture step.
    static QString shortcutDisplayText(const ShortcutStore* shortcuts, ShortcutName name,
                                       const QString& fallback);
    static QStringList keycapTokens(const QString& text);

    // The installed bundle's path shown in the install step and in the permission texts.
    QString installedBundlePath() const;

Q_SIGNALS:
    // The state any step reads changed: the view redraws.
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setFlowState(OnboardingFlowState target);
    void checkPermissionOnAppear();
    void applyPendingCaptureRule(ScreenRecordingState result);
    void autoDismissWhenCompleted();
    void setChecking(bool checking);
    void setAutoValidating(bool validating);
    void setInstallState(AppInstallState state);
    QString applicationsDirectory() const;
    QString bundlePath() const;
    bool runsFromApplicationsFolder() const;
    void trackTask(TaskHandle handle);

    // Drawing (OnboardingViewSteps.cpp).
    void rebuild(bool slide);
    QWidget* makeStepContent();
    QWidget* installStep();
    QWidget* firstCaptureStep();
    QWidget* permissionStep();
    QWidget* readyStep();
    QWidget* permissionStatusCard(QWidget* parent);
    QLayout* permissionActions();

    Dependencies m_deps;
    OnboardingFlowState m_initialState;
    OnboardingFlowModel m_flow;
    AppInstallState m_installState;
    bool m_isCheckingPermission = false;
    bool m_iconAppeared = false;
    bool m_shouldResumePendingCapture = false;
    bool m_isAutoValidatingAfterSettings = false;
    bool m_moveRunning = false;
    bool m_appeared = false;
    TaskHandle m_autoValidatePollTask;
    TaskHandle m_autoDismissTask;
    std::vector<TaskHandle> m_tasks;

    QVBoxLayout* m_root = nullptr;
    QPointer<QWidget> m_caption;
    QPointer<QWidget> m_content;
    bool m_rebuildQueued = false;
};

}  // namespace tavrine
