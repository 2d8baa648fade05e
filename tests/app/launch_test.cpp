/*
 * Drives AppDelegate through launching, activation, URL events, login item sync and termination
 * over fake services, and checks which services it calls and in what order. A fixture builds the
 * dependencies from its own fields: a test sets the fields, builds a delegate and compares the
 * recorded `steps`. Time is fake, so queued work runs when a test calls runPending or
 * advanceSeconds, and the checks follow such a call. The sweep of temporary files is the
 * exception: it runs on the global thread pool and is waited for in real time. The last two tests
 * need no delegate and run that sweep directly on real folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThreadPool>
#include <QUuid>
#include <atomic>
#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "app/AppDelegate.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/StatusMessageSink.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

// The delegate over fakes: every service records its call in `steps`.
class LaunchFixture : public ::testing::Test {
protected:
    // `settings` and `state` keep using `defaults` and `time`, so those two must be declared above
    // them: members are built in declaration order, not in the order of this list. The history
    // path lies in a new temporary folder, so tests share no history.
    LaunchFixture()
        : settings(defaults, time),
          state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr, nullptr,
                time, time) {}

    // Runs before any member is destroyed. The sweep's lambda writes to `swept` through `this`
    // from a pool thread, so it has to be finished by now. The status sink is global and outlives
    // the test; left in place it would still lead to this fixture's `state`.
    ~LaunchFixture() override {
        QThreadPool::globalInstance()->waitForDone();  // the background sweep
        installStatusMessageSink({});
    }

    // The lambdas capture `this` and read the fields when they are called, so a test can change an
    // answer after the delegate is built. The pointers are taken at once: a new `router` must be
    // in place before this is called.
    AppDelegate::Dependencies services() {
        AppDelegate::Dependencies s;
        s.state = &state;
        s.settings = &settings;
        s.router = router.get();
        s.notifications = &notifications;
        s.clock = &time;
        s.scheduler = &time;
        s.isRunningTests = [this] { return harness; };
        s.runsFromApplicationsFolder = [this] { return installed; };
        // Called on a pool thread, so it touches nothing but the atomic flag. Adding to `steps`
        // here would race with the test's thread and make the recorded order vary.
        s.removeTemporaryCaptureFiles = [this] { swept = true; };
        // Returning true means that another copy takes over, and launching ends there.
        s.relaunchInstalledCopyIfTranslocated = [this] {
            steps << QStringLiteral("relaunchIfTranslocated");
            return translocated;
        };
        // The coroutine fakes finish without suspending, so their step is recorded at the call and
        // the result is ready when the delegate awaits it.
        s.loadHistory = [this]() -> QCoro::Task<bool> {
            steps << QStringLiteral("loadHistory");
            co_return historyReadable;
        };
        s.loadEmbeddingStore = [this]() -> QCoro::Task<void> {
            steps << QStringLiteral("loadEmbeddingStore");
            co_return;
        };
        s.auditHistoryStoragePermissions = [this] { steps << QStringLiteral("audit"); };
        // The bool is formatted as a number: off is recorded as "diagnostics:0", on as
        // "diagnostics:1".
        s.startDiagnostics = [this](bool on) { steps << QStringLiteral("diagnostics:%1").arg(on); };
        s.registerHotKeys = [this] { steps << QStringLiteral("hotKeys"); };
        // An empty `directoryError` means success. The error text is written on failure alone,
        // which shows that the delegate goes by the return value and reads the text after a false.
        s.ensureDirectory = [this](const QString& path, QString* error) {
            steps << QStringLiteral("ensureDirectory:") + path;
            if (!directoryError.isEmpty()) *error = directoryError;
            return directoryError.isEmpty();
        };
        s.loginItemStatus = [this] {
            steps << QStringLiteral("loginItemStatus");
            return loginStatus;
        };
        s.registerLoginItem = [this](QString* error) {
            steps << QStringLiteral("registerLoginItem");
            if (!registerError.isEmpty()) *error = registerError;
            return registerError.isEmpty();
        };
        // The answer callback may be empty, as for an event nobody waits for, so it is tested
        // before the call.
        s.handleURL = [this](const QString& url, const AppDelegate::URLAnswer& answer) {
            urls << url;
            if (answer) answer(handlerAnswer);
        };
        s.flushHistory = [this] { steps << QStringLiteral("flushHistory"); };
        // Taking does not clear `pending` here: the same mode comes back until the test changes
        // the field.
        s.launchFlow.takePendingCaptureResume = [this] {
            steps << QStringLiteral("takePending");
            return pending;
        };
        s.launchFlow.refreshPassiveStatus = [this]() -> QCoro::Task<ScreenRecordingState> {
            steps << QStringLiteral("refreshPassive");
            co_return passive;
        };
        s.launchFlow.validateInteractively = [this]() -> QCoro::Task<ScreenRecordingState> {
            steps << QStringLiteral("validate");
            co_return validated;
        };
        s.launchFlow.prewarmWindowContent = [this]() -> QCoro::Task<void> {
            steps << QStringLiteral("prewarm");
            co_return;
        };
        s.launchFlow.prewarmAreaCapture = [this]() -> QCoro::Task<void> {
            steps << QStringLiteral("prewarmArea");
            co_return;
        };
        // One route is enough to show whether a dispatched command gets through to the controller.
        s.makeRouting = [this] {
            AppCommandController::Routing r;
            r.captureArea = [this] { steps << QStringLiteral("route:captureArea"); };
            return r;
        };
        s.controllerDependencies.state = &state;
        s.controllerDependencies.clock = &time;
        s.controllerDependencies.settings = &settings;
        // Called when a view is built for a step, so `onboardingSteps` counts the views built, not
        // the requests to show one. The widget has no parent and the fixture keeps no pointer to
        // it.
        s.controllerDependencies.makeOnboardingView = [this](OnboardingFlowState step,
                                                             FeatureWindowController&) {
            onboardingSteps.push_back(step);
            return new QWidget();
        };
        return s;
    }

    // Runs the launch callbacks in the order the application gives them, then the work they queued
    // on the fake scheduler. When it returns, the launch flow is done, apart from the sweep on the
    // thread pool. A delegate from an earlier call is replaced.
    void launch() {
        delegate = std::make_unique<AppDelegate>(services());
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        time.runPending();
    }

    // Null while no onboarding window is shown. Needs a delegate to have been built.
    QWidget* onboardingWindow() const { return delegate->onboardingController.presenter.window(); }

    // Serves as clock and scheduler for the settings, the state and the delegate alike, so one
    // call moves all of them.
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    AppState state;
    // Replaceable, so that a table row can start without the handlers of the row before it. A
    // delegate holds the bare pointer and must be gone before the router is replaced.
    std::unique_ptr<AppCommandRouter> router = std::make_unique<AppCommandRouter>();
    NotificationCenter notifications;
    test::LogCapture logs;

    bool harness = false;
    bool installed = true;
    bool translocated = false;
    bool historyReadable = true;
    // Set on a pool thread and read on the test's thread, hence atomic.
    std::atomic<bool> swept{false};
    QString directoryError;
    LoginItem::Status loginStatus = LoginItem::Status::notRegistered;
    // Empty means that registering succeeds; otherwise it fails with this text.
    QString registerError;
    std::optional<CaptureMode> pending;
    ScreenRecordingState passive = ScreenRecordingState::working;
    ScreenRecordingState validated = ScreenRecordingState::working;

    // The calls to the fakes in order. The sweep is left out, because its thread makes its place
    // in the order uncertain.
    QStringList steps;
    QStringList urls;
    // What the URL handler answers.
    instance::Answer handlerAnswer = instance::Answer::partlyAccepted("the handler's note");
    std::vector<OnboardingFlowState> onboardingSteps;
    // Declared last, so destroyed first: the delegate holds pointers to the members above.
    std::unique_ptr<AppDelegate> delegate;
};

// Four ways through launching, each ending earlier or later. Under a test harness nothing runs,
// although the copy counts as installed. A translocated copy stops after the relaunch step, and
// one outside the Applications folder goes on from there to the install window. The installed copy
// alone loads its data, registers its handlers and runs the launch flow.
TEST_F(LaunchFixture, LaunchPathTable) {
    // The expected ensureDirectory step includes the path, so it is read from the settings before
    // the table is built.
    const QString save = settings.saveDirectory();
    const struct {
        const char* name;
        bool harness, translocated, installed;
        QStringList steps;
        // Whether the temporary files are swept, whether the command, capture and URL handlers are
        // installed, and whether the install window opens. The translocated row sweeps but has
        // neither of the others.
        bool sweep, handler, welcome;
    } cases[] = {
        {"test harness", true, false, true, {}, false, false, false},
        {"translocated",
         false,
         true,
         true,
         {QStringLiteral("relaunchIfTranslocated")},
         true,
         false,
         false},
        {"outside the Applications folder",
         false,
         false,
         false,
         {QStringLiteral("relaunchIfTranslocated")},
         true,
         false,
         true},
        {"installed",
         false,
         false,
         true,
         {QStringLiteral("relaunchIfTranslocated"), QStringLiteral("loadHistory"),
          QStringLiteral("loadEmbeddingStore"), QStringLiteral("audit"),
          QStringLiteral("diagnostics:0"), QStringLiteral("hotKeys"),
          QStringLiteral("ensureDirectory:") + save, QStringLiteral("loginItemStatus"),
          QStringLiteral("takePending"), QStringLiteral("refreshPassive"),
          QStringLiteral("prewarm"), QStringLiteral("prewarmArea")},
         true,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness = c.harness;
        translocated = c.translocated;
        installed = c.installed;
        // A row that sweeps has waited for its flag to be set before the loop comes back here, so
        // its background thread does not set the flag again after this reset.
        swept = false;
        steps.clear();
        onboardingSteps.clear();
        settings.setHasCompletedOnboarding(true);  // so the launch flow itself opens nothing
        // The number of handlers is checked below, so each row needs an empty router. It has to be
        // made before launch(), which hands its address to the delegate.
        router = std::make_unique<AppCommandRouter>();
        launch();
        EXPECT_EQ(steps, c.steps);
        // The launch does not wait for the sweep, so the flag may still be false when launch()
        // returns.
        if (c.sweep)
            EXPECT_TRUE(QTest::qWaitFor([&] { return swept.load(); }, test::kEventWaitMs));
        else
            EXPECT_FALSE(swept.load());
        EXPECT_EQ(router->handlers().size(), c.handler ? 1u : 0u);
        EXPECT_EQ(delegate->commandHandlerID().has_value(), c.handler);
        EXPECT_EQ(delegate->captureObserver().has_value(), c.handler);
        EXPECT_EQ(delegate->isURLHandlerInstalled(), c.handler);
        // Only the copy that shows the install window offers nothing else in its menu.
        EXPECT_EQ(delegate->offersOnlyInstallation(), c.welcome);
        if (c.welcome) {
            ASSERT_NE(onboardingWindow(), nullptr);
            EXPECT_EQ(onboardingWindow()->windowTitle(), QStringLiteral("Welcome to Tavrine"));
            EXPECT_EQ(onboardingSteps,
                      std::vector<OnboardingFlowState>{OnboardingFlowState::installRequired});
        } else {
            EXPECT_EQ(onboardingWindow(), nullptr);
        }
        // Commands reach the controller only through a registered handler.
        steps.clear();
        // With no handler registered the command is dropped and not kept for later, so `steps`
        // stays empty.
        router->dispatch(AppCommand::captureArea);
        EXPECT_EQ(steps,
                  c.handler ? QStringList{QStringLiteral("route:captureArea")} : QStringList{});
        // The delegate goes before the next row replaces the router it points to.
        delegate.reset();
    }
}

// A history that cannot be read (keyring locked, file damaged) leaves the embedding store unread:
// kept to no screenshots, it would lose what the history needs once it can be read again.
TEST_F(LaunchFixture, AnUnreadableHistoryLeavesTheEmbeddingStoreUnread) {
    settings.setHasCompletedOnboarding(true);
    historyReadable = false;
    launch();
    // The audit comes after both loads in a normal launch. Its presence shows that launching went
    // on past the unreadable history, so that the absence checked next means the store was skipped
    // and not that launching stopped.
    ASSERT_TRUE(steps.contains(QStringLiteral("audit")));
    EXPECT_FALSE(steps.contains(QStringLiteral("loadEmbeddingStore")));
    EXPECT_LT(steps.indexOf(QStringLiteral("loadHistory")), steps.indexOf(QStringLiteral("audit")));
}

TEST_F(LaunchFixture, StatusSinkIsInstalledWhenLaunchingIsAboutToFinish) {
    // No delegate exists yet and the previous fixture removed its sink, so this message reaches no
    // state.
    statusMessageSink(QStringLiteral("before"));
    EXPECT_EQ(state.statusMessage(), QString());
    delegate = std::make_unique<AppDelegate>(services());
    // Building the delegate alone installs nothing; this callback does. Launching is not finished
    // here, so messages from the rest of the launch already reach the state.
    delegate->applicationWillFinishLaunching();
    statusMessageSink(QStringLiteral("Countdown cancelled"));
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Countdown cancelled"));
}

TEST_F(LaunchFixture, SaveDirectoryFailureIsReportedAndLaunchingGoesOn) {
    directoryError = QStringLiteral("Permission denied");
    settings.setHasCompletedOnboarding(true);
    launch();
    EXPECT_EQ(state.statusMessage(),
              QStringLiteral("Save directory unavailable: Permission denied"));
    EXPECT_TRUE(logs.contains(QStringLiteral("Save directory unavailable: Permission denied")));
    // Prewarming belongs to the launch flow, which runs after the directory check, so this step
    // shows that the failure stopped nothing.
    EXPECT_TRUE(steps.contains(QStringLiteral("prewarm")));
}

// The first four values after the name are what the flow finds: the capture to resume, the passive
// state, whether onboarding is completed, and the validation result. The rest is what must follow
// from them.
struct FlowCase {
    const char* name;
    std::optional<CaptureMode> pending;
    ScreenRecordingState passive;
    bool completed;
    // Matters when a capture is pending and the passive state is grantedNeedsValidation; in the
    // other rows validation does not run.
    ScreenRecordingState validated;
    std::optional<OnboardingFlowState> onboarding;
    std::optional<AppCommand> resumed;
    // Follows the passive state: false for denied, true otherwise. A validation that is denied
    // later does not undo it, so "validation denied" expects prewarming together with a false
    // permission flag.
    bool prewarm;
    bool validate;
    // Follows the last state known, passive or validated: false for denied, true for every other
    // state in the table, stale and repairing ones included.
    bool permissionFlag;
};

// Without a pending capture, an uncompleted onboarding opens at readyForFirstCapture whatever the
// state, and a completed one opens for denied alone. With one, working resumes the capture even
// before onboarding is completed, denied asks for the permission, and the broken states ask for a
// repair. If validation still ends in grantedNeedsValidation, the completed flag decides: true
// gives the repair step, false gives readyForFirstCapture.
TEST_F(LaunchFixture, LaunchFlowDecisionTable) {
    using S = ScreenRecordingState;
    using O = OnboardingFlowState;
    // Fills the validation column of rows that must not validate; the `validate` check catches a
    // row that does.
    const S any = S::working;
    const FlowCase cases[] = {
        {"first launch, working", std::nullopt, S::working, false, any, O::readyForFirstCapture,
         std::nullopt, true, false, true},
        {"first launch, denied", std::nullopt, S::denied, false, any, O::readyForFirstCapture,
         std::nullopt, false, false, false},
        {"first launch, stale", std::nullopt, S::staleRecord, false, any, O::readyForFirstCapture,
         std::nullopt, true, false, true},
        {"completed, denied", std::nullopt, S::denied, true, any, O::grantScreenRecording,
         std::nullopt, false, false, false},
        {"completed, working", std::nullopt, S::working, true, any, std::nullopt, std::nullopt,
         true, false, true},
        {"completed, needs validation", std::nullopt, S::grantedNeedsValidation, true, any,
         std::nullopt, std::nullopt, true, false, true},
        {"pending window, working", CaptureMode::window, S::working, true, any, std::nullopt,
         AppCommand::captureWindow, true, false, true},
        {"pending area, working, not completed", CaptureMode::area, S::working, false, any,
         std::nullopt, AppCommand::captureArea, true, false, true},
        {"pending, denied", CaptureMode::area, S::denied, true, any, O::grantScreenRecording,
         std::nullopt, false, false, false},
        {"pending, needs relaunch", CaptureMode::area, S::needsRelaunch, true, any,
         O::repairStalePermissionRecord, std::nullopt, true, false, true},
        {"pending, stale", CaptureMode::fullscreen, S::staleRecord, false, any,
         O::repairStalePermissionRecord, std::nullopt, true, false, true},
        {"pending, repairing", CaptureMode::area, S::repairing, true, any,
         O::repairStalePermissionRecord, std::nullopt, true, false, true},
        {"pending, configuration failed", CaptureMode::area, S::configurationFailed, true, any,
         O::repairStalePermissionRecord, std::nullopt, true, false, true},
        {"validation works", CaptureMode::fullscreen, S::grantedNeedsValidation, true, S::working,
         std::nullopt, AppCommand::captureFullscreen, true, true, true},
        {"validation denied", CaptureMode::area, S::grantedNeedsValidation, true, S::denied,
         O::grantScreenRecording, std::nullopt, true, true, false},
        {"validation again, completed", CaptureMode::area, S::grantedNeedsValidation, true,
         S::grantedNeedsValidation, O::repairStalePermissionRecord, std::nullopt, true, true, true},
        {"validation again, first launch", CaptureMode::area, S::grantedNeedsValidation, false,
         S::grantedNeedsValidation, O::readyForFirstCapture, std::nullopt, true, true, true},
        {"validation stale", CaptureMode::area, S::grantedNeedsValidation, false, S::staleRecord,
         O::repairStalePermissionRecord, std::nullopt, true, true, true},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        pending = c.pending;
        passive = c.passive;
        validated = c.validated;
        settings.setHasCompletedOnboarding(c.completed);
        settings.setHasSeenWelcome(false);
        // Starts as the opposite of what is expected, so the check passes only if the flow really
        // writes the flag.
        state.setHasScreenRecordingPermission(!c.permissionFlag);
        steps.clear();
        onboardingSteps.clear();
        logs.clear();
        std::vector<AppCommand> sent;
        router = std::make_unique<AppCommandRouter>();
        // Stands in for the controller, so a resumed capture shows up as the command that was
        // sent.
        router->registerHandler([&](const AppCommand& cmd) { sent.push_back(cmd); });
        // This delegate is not launched. It is here to show onboarding steps, and the flow under
        // test is started by hand below, so `steps` holds the flow's calls and none from the rest
        // of a launch.
        delegate = std::make_unique<AppDelegate>(services());

        AppDelegate::LaunchFlowContext context;
        context.services = services().launchFlow;
        context.state = &state;
        context.settings = &settings;
        context.router = router.get();
        context.clock = &time;
        context.showOnboarding = [&](OnboardingFlowState step) { delegate->showOnboarding(step); };
        const SteadyTime t = time.steadyNow();
        spawn([context, t](CancelToken) -> QCoro::Task<void> {
            co_await AppDelegate::runLaunchFlow(context, t, t);
        });
        // Runs the flow to its end on fake time, so the checks below need no waiting.
        time.runPending();

        // The pending capture is taken before any permission is looked at, because it decides
        // whether validation is needed.
        EXPECT_EQ(steps.first(), QStringLiteral("takePending"));
        EXPECT_EQ(steps.contains(QStringLiteral("prewarm")), c.prewarm);
        EXPECT_EQ(steps.contains(QStringLiteral("prewarmArea")), c.prewarm)
            << "the area capture is readied exactly when the content is";
        EXPECT_EQ(steps.contains(QStringLiteral("validate")), c.validate);
        EXPECT_EQ(state.hasScreenRecordingPermission(), c.permissionFlag);
        // Comparing the whole list also rules out a second step shown after the first.
        if (c.onboarding)
            EXPECT_EQ(onboardingSteps, std::vector<OnboardingFlowState>{*c.onboarding});
        else
            EXPECT_TRUE(onboardingSteps.empty());
        // Resuming a capture also marks the welcome as seen; opening an onboarding step does not.
        if (c.resumed) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], *c.resumed);
            EXPECT_TRUE(settings.hasSeenWelcome());
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(settings.hasSeenWelcome());
        }
        EXPECT_TRUE(logs.contains(QStringLiteral("Passive permission diagnostics completed in")));
        EXPECT_TRUE(logs.contains(QStringLiteral("Launch flow ready in")));
        delegate.reset();
    }
}

TEST_F(LaunchFixture, OnboardingWindowAlreadyVisibleKeepsItsStep) {
    delegate = std::make_unique<AppDelegate>(services());
    delegate->showOnboarding(OnboardingFlowState::readyForFirstCapture);
    QWidget* first = onboardingWindow();
    ASSERT_NE(first, nullptr);
    // A different step is asked for, but the window is already up: it stays the same widget and no
    // second view is built, so the list below still holds the first step alone.
    delegate->showOnboarding(OnboardingFlowState::grantScreenRecording);
    EXPECT_EQ(onboardingWindow(), first);
    EXPECT_EQ(onboardingSteps,
              std::vector<OnboardingFlowState>{OnboardingFlowState::readyForFirstCapture});
    EXPECT_EQ(first->property(windowSharingTypeProperty).toInt(),
              WindowConfiguration::sharingReadOnly);
    EXPECT_EQ(first->size(), QSize(560, 480));
}

// The system's status wins over the saved setting. Enabled turns it on, and notRegistered and
// notFound turn it off. With requiresApproval a setting that is on is registered again: it stays
// on if that works and goes off, with a log line, if it fails. A setting that is off is left
// alone.
TEST_F(LaunchFixture, LoginItemReconciliationTable) {
    using St = LoginItem::Status;
    const struct {
        St status;
        bool before;
        bool registerFails;
        bool after;
        bool registers;
        bool logsFailure;
    } cases[] = {
        {St::enabled, false, false, true, false, false},
        {St::enabled, true, false, true, false, false},
        {St::notRegistered, true, false, false, false, false},
        {St::notRegistered, false, false, false, false, false},
        {St::notFound, true, false, false, false, false},
        {St::requiresApproval, false, false, false, false, false},
        {St::requiresApproval, true, false, true, true, false},
        {St::requiresApproval, true, true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.status) << " " << c.before << " " << c.registerFails);
        loginStatus = c.status;
        registerError = c.registerFails ? QStringLiteral("not allowed") : QString();
        settings.setLaunchAtLogin(c.before);
        steps.clear();
        logs.clear();
        // syncLoginItem needs no launch, so the recorded steps are its own.
        delegate = std::make_unique<AppDelegate>(services());
        delegate->syncLoginItem();
        EXPECT_EQ(settings.launchAtLogin(), c.after);
        EXPECT_EQ(steps.contains(QStringLiteral("registerLoginItem")), c.registers);
        EXPECT_EQ(logs.contains(QStringLiteral("Login item registration failed: not allowed")),
                  c.logsFailure);
        // Fake time stands still in this test, so the debounced write has not happened yet.
        EXPECT_TRUE(settings.hasPendingSave());
    }
}

TEST_F(LaunchFixture, FirstCompletedCaptureEndsOnboardingOnce) {
    settings.setHasCompletedOnboarding(false);
    launch();
    ASSERT_NE(onboardingWindow(), nullptr);
    // Lets that write happen now, so that the pending save checked below can come only from the
    // completed capture.
    time.advanceSeconds(1);  // the settings' debounced write from the launch
    logs.clear();
    notifications.post(NotificationName::captureCompleted,
                       captureCompletedUserInfo(QUuid::createUuid()));
    EXPECT_TRUE(settings.hasCompletedOnboarding());
    EXPECT_TRUE(settings.hasSeenWelcome());
    EXPECT_TRUE(settings.hasPendingSave());  // debounced, not written at once
    // A key that is absent and one that holds false both mean that the new value has not been
    // written.
    EXPECT_FALSE(defaults.boolValue(QStringLiteral("hasCompletedOnboarding")).value_or(false));
    EXPECT_EQ(logs.messages(QStringLiteral("Onboarding")),
              QStringList{QStringLiteral("funnel_event=first_capture_completed")});
    EXPECT_EQ(onboardingWindow(), nullptr);
    logs.clear();
    // Onboarding is completed by now, so a further capture logs no second event, even when it
    // comes without user info.
    notifications.post(NotificationName::captureCompleted, {});
    EXPECT_TRUE(logs.messages(QStringLiteral("Onboarding")).isEmpty());
}

TEST_F(LaunchFixture, ActivationSkipsTheFirstAndRefreshesOnlyWhenInstalled) {
    settings.setHasCompletedOnboarding(true);
    launch();
    steps.clear();
    // Changed after the launch, which saw a working state. The fake reads the field at the next
    // refresh, so the permission flag must turn from true to false.
    passive = ScreenRecordingState::denied;
    state.setHasScreenRecordingPermission(true);
    // This activation is used up by clearing the initial-launch mark: the launch flow has just
    // read the permission, and a refresh would repeat it.
    delegate->applicationDidBecomeActive();  // the one that follows launch
    EXPECT_TRUE(steps.isEmpty());
    EXPECT_FALSE(delegate->isInitialLaunch());
    delegate->applicationDidBecomeActive();
    time.runPending();
    EXPECT_EQ(steps, QStringList{QStringLiteral("refreshPassive")});
    EXPECT_FALSE(state.hasScreenRecordingPermission());

    installed = false;
    // A new delegate starts with its own initial-launch mark, so it takes two activations to get
    // past the skipped one. The second would refresh if the copy were installed.
    delegate = std::make_unique<AppDelegate>(services());
    steps.clear();
    delegate->applicationDidBecomeActive();
    delegate->applicationDidBecomeActive();
    EXPECT_TRUE(steps.isEmpty());
}

TEST_F(LaunchFixture, TerminationWritesHistoryThenSettings) {
    settings.setHasCompletedOnboarding(true);
    launch();
    steps.clear();
    // Leaves a change in memory with its write still waiting for the debounce. Time does not move
    // before termination, so finding the value in `defaults` shows that termination wrote it at
    // once.
    settings.setActivePreset(QStringLiteral("Code Snippet"));
    delegate->applicationWillTerminate();
    EXPECT_EQ(steps, QStringList{QStringLiteral("flushHistory")});
    EXPECT_EQ(defaults.string(QStringLiteral("activePreset")), QStringLiteral("Code Snippet"));
    EXPECT_EQ(notifications.observerCount(NotificationName::captureCompleted), 0);

    harness = true;
    // Separate defaults, because the first half has already written activePreset to the fixture's
    // own and the check at the end needs a store without it.
    UserDefaults other;
    AppSettings otherSettings(other, time);
    auto s = services();
    s.settings = &otherSettings;
    // Declared after the settings it points to, so it is destroyed before them.
    AppDelegate underHarness(s);
    steps.clear();
    underHarness.applicationWillTerminate();
    EXPECT_TRUE(steps.isEmpty());
    EXPECT_FALSE(other.contains(QStringLiteral("activePreset")));
}

// Every URL event gets its answer, also one that is not handled: the sender is waiting for it.
TEST_F(LaunchFixture, URLEventsAreHandledOnlyOnceTheHandlerIsInstalled) {
    std::vector<instance::Answer> answers;
    const AppDelegate::URLAnswer record = [&answers](const instance::Answer& a) {
        answers.push_back(a);
    };
    // Built but not launched, so its URL handler is not installed: the event is refused and does
    // not reach the fake handler.
    delegate = std::make_unique<AppDelegate>(services());
    delegate->handleURLEvent(QStringLiteral("tavrine://settings"), record);
    time.runPending();
    EXPECT_TRUE(urls.isEmpty());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, instance::Answer::Kind::refused);

    settings.setHasCompletedOnboarding(true);
    launch();
    answers.clear();
    delegate->handleURLEvent(QStringLiteral("tavrine://history"), record);
    EXPECT_TRUE(urls.isEmpty());  // on a later turn of the main loop
    EXPECT_TRUE(answers.empty()) << "answered before it was handled";
    time.runPending();
    EXPECT_EQ(urls, QStringList{QStringLiteral("tavrine://history")});
    // The handler's own answer reaches the sender unchanged. It is a partly accepted one, so it
    // cannot be mixed up with a plain acceptance made by the delegate.
    EXPECT_EQ(answers, std::vector<instance::Answer>{handlerAnswer});

    answers.clear();
    delegate->handleURLEvent(QString(), record);
    delegate->handleURLEvent(QStringLiteral("not a url"), record);
    delegate->handleURLEvent(QStringLiteral("tavrine://capture/a b"), record);
    delegate->handleURLEvent(QStringLiteral("tavrine://history"));  // nobody waits for this one
    time.runPending();
    // `urls` was not cleared: one from the event before these four and one from the last of them.
    EXPECT_EQ(urls.size(), 2);
    // Three answers for four events, in the order of the events, since the last one passed no
    // callback.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], instance::Answer::accepted());
    EXPECT_EQ(answers[1].kind, instance::Answer::Kind::refused);
    EXPECT_NE(answers[1].reason.find("not a Tavrine URL"), std::string::npos) << answers[1].reason;
    EXPECT_EQ(answers[2].kind, instance::Answer::Kind::refused);
    EXPECT_NE(answers[2].reason.find("not a valid URL"), std::string::npos) << answers[2].reason;
}

class TemporarySweep : public ::testing::Test {
protected:
    // The name may include a subfolder, which must exist. A failed assertion here leaves this
    // helper but does not end the test that called it.
    void touch(const QString& name) {
        QFile f(dir + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // Uses lstat so that a symbolic link counts as itself: QFile::exists follows links and would
    // report on the target instead.
    bool exists(const QString& name) const {
        struct stat st {};
        return ::lstat(QFile::encodeName(dir + QLatin1Char('/') + name).constData(), &st) == 0;
    }
    QString dir = test::makeTempFolder(QStringLiteral("sweep"));
    // Upper case, so that toLower() gives a second, different file name for the same UUID.
    QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
};

TEST_F(TemporarySweep, RemovesOnlyOurOwnCaptureImagesDirectlyInTheFolder) {
    const QString ours = QStringLiteral("tavrine-") + uuid + QStringLiteral(".png");
    const QString lower = QStringLiteral("tavrine-") + uuid.toLower() + QStringLiteral(".png");
    touch(ours);
    touch(lower);
    // Each name misses the pattern in one way: the case of the extension, the case of the prefix,
    // another image type, no UUID, nothing at all in its place, and a leading dot.
    const QStringList kept = {QStringLiteral("tavrine-") + uuid + QStringLiteral(".PNG"),
                              QStringLiteral("Tavrine-") + uuid + QStringLiteral(".png"),
                              QStringLiteral("tavrine-") + uuid + QStringLiteral(".jpg"),
                              QStringLiteral("tavrine-notauuid.png"),
                              QStringLiteral("tavrine-.png"),
                              QStringLiteral(".tavrine-") + uuid + QStringLiteral(".png")};
    for (const QString& k : kept) touch(k);
    // A folder and a link with our name, and our name inside a subfolder, stay.
    const QString folderName = QStringLiteral("tavrine-") +
                               QUuid::createUuid().toString(QUuid::WithoutBraces) +
                               QStringLiteral(".png");
    ASSERT_TRUE(QDir(dir).mkdir(folderName));
    // Has a matching name but lies one level down, so it stays only if the sweep neither enters
    // subfolders nor removes the folder around it.
    touch(folderName + QStringLiteral("/tavrine-") + uuid + QStringLiteral(".png"));
    const QString target =
        test::makeTempFolder(QStringLiteral("outside")) + QStringLiteral("/victim.txt");
    {
        // The block closes the file, which leaves an empty target in place before the link is
        // made.
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString linkName = QStringLiteral("tavrine-") +
                             QUuid::createUuid().toString(QUuid::WithoutBraces) +
                             QStringLiteral(".png");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(dir + QLatin1Char('/') + linkName).constData()),
              0);

    AppDelegate::removeTemporaryCaptureFiles(dir);

    EXPECT_FALSE(exists(ours));
    EXPECT_FALSE(exists(lower));
    for (const QString& k : kept) EXPECT_TRUE(exists(k)) << k.toStdString();
    EXPECT_TRUE(exists(folderName + QStringLiteral("/tavrine-") + uuid + QStringLiteral(".png")));
    // Both ends of the link are checked: the sweep must neither remove the link nor follow it to
    // the file outside.
    EXPECT_TRUE(exists(linkName));
    EXPECT_TRUE(QFile::exists(target));
}

TEST_F(TemporarySweep, MissingOrLinkedFolderIsIgnored) {
    // There is nothing to check afterwards: the call just has to return without failing.
    AppDelegate::removeTemporaryCaptureFiles(dir + QStringLiteral("/missing"));
    touch(QStringLiteral("tavrine-") + uuid + QStringLiteral(".png"));
    const QString link = test::makeTempFolder(QStringLiteral("l")) + QStringLiteral("/dirlink");
    ASSERT_EQ(::symlink(QFile::encodeName(dir).constData(), QFile::encodeName(link).constData()),
              0);
    // The folder behind the link holds a file that would be removed if the sweep were given the
    // real path, so its survival shows that a linked folder is not entered.
    AppDelegate::removeTemporaryCaptureFiles(link);
    EXPECT_TRUE(exists(QStringLiteral("tavrine-") + uuid + QStringLiteral(".png")));
}

}  // namespace
}  // namespace tavrine
