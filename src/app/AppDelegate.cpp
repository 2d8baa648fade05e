/*
 * Runs the application's lifecycle: it orders the launch steps, reacts to activation, URLs and
 * finished captures, and saves state on termination. Outside services arrive in m_services; its
 * pointers are checked on construction, while a function left unset is skipped or replaced by a
 * default. The command handler must be registered before the launch flow starts, as that flow
 * resumes a pending capture by dispatching a command. Work that outlives a call copies what it
 * needs or guards the delegate with a QPointer.
 */
#include "app/AppDelegate.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QUrl>
#include <cerrno>
#include <stdexcept>

#include "app/URLSchemeHandler.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/StatusMessageSink.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/FilePrimitives.h"

namespace tavrine {

namespace {

const Logger& onboardingLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Onboarding"));
    return logger;
}

const Logger& commandLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("AppCommand"));
    return logger;
}

// ASCII digits only, in either case; QChar::isDigit would also take decimal digits of other
// scripts.
bool isHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

}  // namespace

// The checks read m_services because dependencies has been moved from by then. After them, later
// methods may use notifications, clock and scheduler without a null test.
AppDelegate::AppDelegate(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_services(std::move(dependencies)) {
    assertMainThread("AppDelegate::init");
    if (!m_services.state || !m_services.settings || !m_services.router ||
        !m_services.notifications || !m_services.clock || !m_services.scheduler)
        throw std::invalid_argument(
            "AppDelegate needs its state, settings, router, notification "
            "centre, clock and scheduler");
    historyController.metricsRecorder = std::make_unique<CaptureMetricsRecorder>(120, 20);
}

AppDelegate::~AppDelegate() {
    if (m_captureObserver) m_services.notifications->removeObserver(*m_captureObserver);
}

const Logger& AppDelegate::launchLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Launch"));
    return logger;
}

// The sink captures the state pointer and not the delegate, so messages still reach the state
// after the delegate is gone.
void AppDelegate::applicationWillFinishLaunching() {
    assertMainThread("AppDelegate::applicationWillFinishLaunching");
    AppState* state = m_services.state;
    installStatusMessageSink([state](const QString& message) {
        if (state) state->setStatusMessage(message);
    });
}

// Leaves early under tests, after handing over to an installed copy, and outside the Applications
// folder. In these cases no command handler or capture observer is registered, and handleURLEvent
// refuses any text that is not empty. The cleanup of temporary captures still runs in the last
// two.
void AppDelegate::applicationDidFinishLaunching() {
    assertMainThread("AppDelegate::applicationDidFinishLaunching");
    // Under the test harness nothing happens.
    if (m_services.isRunningTests && m_services.isRunningTests()) return;

    // Leftover temporary captures are removed in the background, not awaited.
    if (m_services.removeTemporaryCaptureFiles) {
        auto sweep = m_services.removeTemporaryCaptureFiles;
        runDetached(sweep);
    }

    // A translocated copy hands over to the installed one.
    if (m_services.relaunchInstalledCopyIfTranslocated &&
        m_services.relaunchInstalledCopyIfTranslocated())
        return;

    // Outside the Applications folder only the welcome window appears.
    if (!m_services.runsFromApplicationsFolder || !m_services.runsFromApplicationsFolder()) {
        // Set before the window opens, so that a URL arriving from now on gets the refusal that
        // tells its sender to install first.
        m_offersOnlyInstallation = true;
        showOnboarding(OnboardingFlowState::installRequired);
        return;
    }

    // Screenshots that were never saved before the last quit are offered again.
    if (m_services.offerKeptCaptures) m_services.offerKeptCaptures();

    // The synchronous part of launch is timed from here.
    Clock* clock = m_services.clock;
    // t0 is the base of two figures: the synchronous setup logged below and the whole launch
    // logged by runLaunchFlow. With t0 at 10.000 s and setup done at 10.045 s, the first reads
    // about 45 ms.
    const SteadyTime t0 = clock->steadyNow();

    // History, then the embedding store, then the storage audit; not awaited. While the history
    // cannot be read, the embedding store is left unread: kept to a history of no screenshots,
    // it would lose every stored vector, which the history needs again once it can be read.
    {
        auto loadHistory = m_services.loadHistory;
        auto loadEmbeddings = m_services.loadEmbeddingStore;
        auto audit = m_services.auditHistoryStoragePermissions;
        spawn([loadHistory, loadEmbeddings, audit](CancelToken) -> QCoro::Task<void> {
            // True by default, so that embeddings are still loaded when no loadHistory function is
            // set; only a false result holds them back.
            bool historyRead = true;
            if (loadHistory) historyRead = co_await loadHistory();
            if (historyRead && loadEmbeddings) co_await loadEmbeddings();
            // The awaited loads may resume on another thread. The audit runs even when the history
            // could not be read.
            co_await resumeOnMainThread();
            if (audit) audit();
        });
    }

    // Diagnostics start when the user allowed them; the global shortcuts are grabbed.
    if (m_services.startDiagnostics)
        m_services.startDiagnostics(m_services.settings &&
                                    m_services.settings->anonymousDiagnosticsEnabled());
    if (m_services.registerHotKeys) m_services.registerHotKeys();

    // Commands, finished captures and URLs are handled from now on.
    registerCommandHandler();
    observeCaptureCompleted();
    m_urlHandlerInstalled = true;

    // The save directory must exist; when it cannot be made, the status line says why.
    if (m_services.settings && m_services.ensureDirectory) {
        QString error;
        if (!m_services.ensureDirectory(m_services.settings->saveDirectory(), &error)) {
            const QString message = QStringLiteral("Save directory unavailable: ") + error;
            launchLogger().error("{}", {pub(message)});
            if (m_services.state) m_services.state->setStatusMessage(message);
        }
    }

    // The launch-at-login setting is brought in line with the login item.
    syncLoginItem();
    if (m_services.refreshDesktopEntry) m_services.refreshDesktopEntry();
    launchLogger().debug("Synchronous launch setup completed in {} ms",
                         {secondsBetween(t0, clock->steadyNow()) * 1000.0});

    // The rest of launch runs on as the launch flow, holding the onboarding controller only.
    const SteadyTime t2 = clock->steadyNow();
    LaunchFlowContext context = launchFlowContext();
    spawn([context, t2, t0](CancelToken) -> QCoro::Task<void> {
        co_await runLaunchFlow(context, t2, t0);
    });
}

// Gathers what runLaunchFlow needs into a value, so that the flow can outlive the delegate. State,
// settings, router and clock are plain pointers and must outlive the flow.
AppDelegate::LaunchFlowContext AppDelegate::launchFlowContext() {
    LaunchFlowContext context;
    context.services = m_services.launchFlow;
    context.state = m_services.state;
    context.settings = m_services.settings;
    context.router = m_services.router;
    context.clock = m_services.clock;
    FeatureWindowController* onboarding = &onboardingController;
    auto makeView = m_services.controllerDependencies.makeOnboardingView;
    // The raw controller pointer leads to a member of this delegate. Testing the guard first keeps
    // a flow that is still running from using it after the delegate is destroyed.
    QPointer<AppDelegate> guard(this);
    context.showOnboarding = [onboarding, makeView, guard](OnboardingFlowState step) {
        if (guard) presentOnboarding(*onboarding, makeView, step);
    };
    return context;
}

// Static, so that the launch flow can share this path with showOnboarding without holding the
// delegate. The view callback captures its arguments by reference, so the presenter has to call it
// before show returns.
void AppDelegate::presentOnboarding(
    FeatureWindowController& controller,
    const std::function<QWidget*(OnboardingFlowState, FeatureWindowController&)>& makeView,
    OnboardingFlowState step) {
    controller.presenter.show(
        AppCommandController::onboardingWindowConfiguration(), false,
        [&]() -> QWidget* { return makeView ? makeView(step, controller) : nullptr; });
}

void AppDelegate::showOnboarding(OnboardingFlowState step) {
    presentOnboarding(onboardingController, m_services.controllerDependencies.makeOnboardingView,
                      step);
}

void AppDelegate::registerCommandHandler() {
    if (!m_services.router) return;
    QPointer<AppDelegate> weak(this);
    // The handler can outlive the delegate; a command that arrives then is logged and dropped.
    m_commandHandlerID = m_services.router->registerHandler([weak](const AppCommand& command) {
        commandLogger().debug("command={}", {pub(command.name())});
        if (!weak) return;
        weak->commandController().handle(command);
    });
}

// An observer from an earlier call is removed first; with two registered, one finished capture
// would be handled twice.
void AppDelegate::observeCaptureCompleted() {
    if (m_captureObserver) m_services.notifications->removeObserver(*m_captureObserver);
    QPointer<AppDelegate> weak(this);
    m_captureObserver = m_services.notifications->addObserver(
        NotificationName::captureCompleted, [weak](const QVariantMap&) {
            assertMainThread("AppDelegate captureCompleted observer");
            if (weak) weak->handleCaptureCompleted();
        });
}

// Commands get the delegate's own window controllers and so act on the same onboarding window as
// the launch flow. Those members are declared ahead of m_commandController and, being destroyed in
// reverse order, outlive it.
AppCommandController& AppDelegate::commandController() {
    if (!m_commandController) {
        AppCommandController::Routing routing =
            m_services.makeRouting ? m_services.makeRouting() : AppCommandController::Routing{};
        m_commandController = std::make_unique<AppCommandController>(
            onboardingController, historyController, annotationController, std::move(routing),
            m_services.controllerDependencies);
    }
    return *m_commandController;
}

// A definite system status overrides the stored setting: enabled switches it on, notRegistered and
// notFound switch it off. requiresApproval leaves the setting alone for the step after the switch.
void AppDelegate::syncLoginItem() {
    AppSettings* settings = m_services.settings;
    if (!settings || !m_services.loginItemStatus) return;
    const LoginItem::Status status = m_services.loginItemStatus();
    switch (status) {
        case LoginItem::Status::enabled:
            if (!settings->launchAtLogin()) settings->setLaunchAtLogin(true);
            break;
        case LoginItem::Status::requiresApproval:
            break;
        case LoginItem::Status::notRegistered:
        case LoginItem::Status::notFound:
            if (settings->launchAtLogin()) settings->setLaunchAtLogin(false);
            break;
    }
    // Of the four cases only requiresApproval can still have the setting on here, as the two
    // missing states have just cleared it. Registration is then tried: success leaves the setting
    // on, while failure, or no function to register with, switches it off.
    if (status != LoginItem::Status::enabled && settings->launchAtLogin()) {
        QString error;
        if (m_services.registerLoginItem && m_services.registerLoginItem(&error)) return;
        launchLogger().error("Login item registration failed: {}", {pub(error)});
        settings->setLaunchAtLogin(false);
    }
}

// Acts on the first finished capture only: the completed flag set here makes later notifications
// return at the guard. There may be no onboarding window to close.
void AppDelegate::handleCaptureCompleted() {
    AppSettings* settings = m_services.settings;
    if (!settings || settings->hasCompletedOnboarding()) return;
    settings->setHasCompletedOnboarding(true);
    settings->setHasSeenWelcome(true);
    onboardingLogger().info("funnel_event=first_capture_completed");
    if (QWidget* window = onboardingController.presenter.window()) window->close();
}

void AppDelegate::applicationDidBecomeActive() {
    assertMainThread("AppDelegate::applicationDidBecomeActive");
    if (m_services.isRunningTests && m_services.isRunningTests()) return;
    // The first activation is part of launch, where runLaunchFlow reads the permission state
    // itself. Later ones refresh it, since the permission may have changed while another
    // application was in front.
    if (m_isInitialLaunch) {
        m_isInitialLaunch = false;
        return;
    }
    if (!m_services.runsFromApplicationsFolder || !m_services.runsFromApplicationsFolder()) return;
    auto refresh = m_services.launchFlow.refreshPassiveStatus;
    AppState* state = m_services.state;
    if (!refresh) return;
    // The task holds the function and the state pointer, not the delegate. Any status other than
    // denied sets the flag, as in runLaunchFlow.
    spawn([refresh, state](CancelToken) -> QCoro::Task<void> {
        const ScreenRecordingState status = co_await refresh();
        if (state) state->setHasScreenRecordingPermission(status != ScreenRecordingState::denied);
    });
}

void AppDelegate::applicationWillTerminate() {
    assertMainThread("AppDelegate::applicationWillTerminate");
    if (m_services.isRunningTests && m_services.isRunningTests()) return;
    // Removed before the settings are written, so that a capture finishing from here on no longer
    // changes the onboarding flags.
    if (m_captureObserver) m_services.notifications->removeObserver(*m_captureObserver);
    if (m_services.flushHistory) m_services.flushHistory();
    if (m_services.settings) m_services.settings->saveImmediately();
}

// Each path either answers directly through tell or passes answer on to handleURL, never both.
// Empty text is accepted with nothing to open, even when only installation is offered.
void AppDelegate::handleURLEvent(const QString& text, URLAnswer answer) {
    assertMainThread("AppDelegate::handleURLEvent");
    const auto tell = [&answer](const instance::Answer& a) {
        if (answer) answer(a);
    };
    if (text.isEmpty()) return tell(instance::Answer::accepted());
    if (m_offersOnlyInstallation)
        return tell(instance::Answer::refused(
            "Tavrine takes URLs only when it runs from the Applications folder; install it from "
            "the window it shows"));
    if (!m_urlHandlerInstalled)
        return tell(instance::Answer::refused("Tavrine is not ready to take URLs"));
    // StrictMode refuses malformed text that the default mode would try to correct. The scheme is
    // tested too, because a relative reference such as "capture/area" is a valid QUrl without one.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return tell(URLSchemeHandler::answerForUnreadable(text));
    auto handle = m_services.handleURL;
    if (!handle) return tell(instance::Answer::refused("Tavrine is not ready to take URLs"));
    // Handled on a later turn of the main loop; the event returns at once.
    m_services.scheduler->post([handle, text, answer] { handle(text, answer); });
}

// A match has 8 characters of prefix, 36 of UUID and 4 of suffix, 48 in all. Prefix and suffix
// cannot overlap, so the middle never has a negative length; "tavrine-.png" leaves 0 characters
// and fails.
bool AppDelegate::isTemporaryCaptureFileName(const QString& name) {
    static const QString prefix = QStringLiteral("tavrine-");
    static const QString suffix = QStringLiteral(".png");
    if (!name.startsWith(prefix) || !name.endsWith(suffix)) return false;
    const QString uuid = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (uuid.size() != 36) return false;
    for (int i = 0; i < uuid.size(); ++i) {
        // A UUID is written in groups of 8, 4, 4, 4 and 12 digits, which puts its dashes at 8, 13,
        // 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uuid[i] != QLatin1Char('-') : !isHexDigit(uuid[i])) return false;
    }
    return true;
}

// Entries are listed, inspected and removed relative to one open folder, so a path that is renamed
// or replaced midway does not lead the removal elsewhere. A folder that cannot be opened or listed
// ends the cleanup quietly.
void AppDelegate::removeTemporaryCaptureFiles(const QString& directory) {
    if (directory.isEmpty()) return;
    const UniqueFd folder = openFolder(directory, Links::refuse);
    if (!folder.valid()) return;
    const std::optional<QList<QByteArray>> names = folderEntryNames(folder);
    if (!names) return;
    for (const QByteArray& name : *names) {
        if (!isTemporaryCaptureFileName(QFile::decodeName(name))) continue;
        // A matching name is not enough: a folder, a link, another user's file or an entry without
        // info is left in place.
        const std::optional<EntryInfo> info = entryInfo(folder, name);
        if (!info || info->kind != EntryInfo::Kind::regularFile || !info->ownedByCurrentUser)
            continue;
        removeEntry(folder, name);  // a failure is ignored
    }
}

// Decides from the pending capture and the permission state whether to resume, show onboarding or
// do neither. The context is taken by value, so the coroutine owns it, and the references and
// lambdas below stay valid across each co_await.
QCoro::Task<void> AppDelegate::runLaunchFlow(LaunchFlowContext context, SteadyTime t2,
                                             SteadyTime t0) {
    const LaunchFlowServices& s = context.services;
    // The pending capture is taken first, on every path.
    const std::optional<CaptureMode> pending =
        s.takePendingCaptureResume ? s.takePendingCaptureResume() : std::nullopt;

    // The permission state, read without prompting, goes into the app state.
    const ScreenRecordingState passive =
        s.refreshPassiveStatus ? co_await s.refreshPassiveStatus() : ScreenRecordingState::working;
    // Used for the passive state and again after an interactive check. Only denied clears the
    // flag; grantedNeedsValidation sets it although access is still unproven.
    const auto setPermissionFlag = [&context](ScreenRecordingState status) {
        if (!context.state) return;
        context.state->setHasScreenRecordingPermission(status != ScreenRecordingState::denied);
        launchLogger().info("screen_recording_permission status={} hasScreenRecordingPermission={}",
                            {pub(caseName(status)), context.state->hasScreenRecordingPermission()});
    };
    setPermissionFlag(passive);

    // With access, window contents are warmed up (awaited) and the area capture (not awaited).
    if (passive != ScreenRecordingState::denied && s.prewarmWindowContent)
        co_await s.prewarmWindowContent();
    // The function is copied because the spawned task may outlast this flow and its context.
    if (passive != ScreenRecordingState::denied && s.prewarmAreaCapture) {
        auto prewarm = s.prewarmAreaCapture;
        spawn([prewarm](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<void> warming = prewarm();
            co_await std::move(warming);
        });
    }

    auto onboarding = [&](OnboardingFlowState step) {
        if (context.showOnboarding) context.showOnboarding(step);
    };
    // The command travels through the router to the handler that registerCommandHandler installed.
    // The welcome is marked as seen even without a router.
    auto resume = [&](CaptureMode mode) {
        if (context.settings) context.settings->setHasSeenWelcome(true);
        if (!context.router) return;
        switch (mode) {
            case CaptureMode::area:
                context.router->dispatch(AppCommand::captureArea);
                break;
            case CaptureMode::window:
                context.router->dispatch(AppCommand::captureWindow);
                break;
            case CaptureMode::fullscreen:
                context.router->dispatch(AppCommand::captureFullscreen);
                break;
        }
    };
    auto completed = [&] { return context.settings && context.settings->hasCompletedOnboarding(); };

    // Resume the pending capture, or show the onboarding step the state calls for.
    if (!pending) {
        // Unfinished onboarding comes first, even when access is denied: a new user then sees
        // readyForFirstCapture and not grantScreenRecording. With onboarding completed and access
        // not denied, nothing is shown.
        if (!completed())
            onboarding(OnboardingFlowState::readyForFirstCapture);
        else if (passive == ScreenRecordingState::denied)
            onboarding(OnboardingFlowState::grantScreenRecording);
    } else {
        // With a capture waiting, only working resumes it at once; grantedNeedsValidation has to
        // reach working through the check first.
        switch (passive) {
            case ScreenRecordingState::working:
                resume(*pending);
                break;
            case ScreenRecordingState::denied:
                onboarding(OnboardingFlowState::grantScreenRecording);
                break;
            case ScreenRecordingState::needsRelaunch:
            case ScreenRecordingState::staleRecord:
            case ScreenRecordingState::repairing:
            case ScreenRecordingState::configurationFailed:
                onboarding(OnboardingFlowState::repairStalePermissionRecord);
                break;
            case ScreenRecordingState::grantedNeedsValidation: {
                // Validate before resuming.
                const ScreenRecordingState validated =
                    s.validateInteractively ? co_await s.validateInteractively() : passive;
                // The app state follows the new reading before anything is resumed. Without a
                // validateInteractively function the passive state comes back unchanged, so the
                // flow ends in grantedNeedsValidation below and the capture is not resumed.
                setPermissionFlag(validated);
                switch (validated) {
                    case ScreenRecordingState::working:
                        resume(*pending);
                        break;
                    case ScreenRecordingState::denied:
                        onboarding(OnboardingFlowState::grantScreenRecording);
                        break;
                    case ScreenRecordingState::grantedNeedsValidation:
                        onboarding(completed() ? OnboardingFlowState::repairStalePermissionRecord
                                               : OnboardingFlowState::readyForFirstCapture);
                        break;
                    default:
                        onboarding(OnboardingFlowState::repairStalePermissionRecord);
                        break;
                }
                break;
            }
        }
    }

    // How long the permission check and the whole launch took.
    Clock* clock = context.clock;
    // The first figure counts from t2 and so includes the awaited window warm-up and any
    // interactive check; the second counts from t0. With t0 at 10.00 s, t2 at 10.05 s and both
    // readings at 10.35 s, they are about 300 and 350 ms.
    const SteadyTime now1 = clock->steadyNow();
    const SteadyTime now2 = clock->steadyNow();
    launchLogger().debug("Passive permission diagnostics completed in {} ms",
                         {secondsBetween(t2, now1) * 1000.0});
    launchLogger().info("Launch flow ready in {} ms", {secondsBetween(t0, now2) * 1000.0});
}

}  // namespace tavrine
