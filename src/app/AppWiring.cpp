/*
 * Connects the application delegate and the command controller to the process-wide shared objects.
 * The builders fill structs with pointers and small functions, and delegateServices draws the
 * others together for the delegate. Many of the functions look up their shared object when called,
 * not when the struct is built. Features that this build lacks get placeholder windows, functions
 * that only log, or empty ones. Exceptions from saving an image or making a directory are turned
 * into results here, so callers handle a value instead.
 */
#include "app/AppWiring.h"

#include <QLabel>
#include <QVBoxLayout>
#include <exception>

#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "app/HotKeyManager.h"
#include "platform/foundation/IsRunningTests.h"
#include "app/URLSchemeHandler.h"
#include "model/UpdateManaging.h"
#include "platform/concurrency/WithTimeout.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/pipeline/CapturePipeline.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "history/store/HistoryLoader.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "history/window/HistoryWindowController.h"
#include "platform/foundation/Paths.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/LoginItem.h"

namespace tavrine {

namespace {

const Logger& onboardingLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Onboarding"));
    return logger;
}

const Logger& wiringLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Launch"));
    return logger;
}

// A window's content while its feature is not part of this build: its title and one line.
QWidget* makePlaceholderView(const QString& title, const QString& detail) {
    // Created without a parent, so whoever receives the widget has to take ownership. The layout
    // and labels are its children and go with it.
    auto* view = new QWidget();
    view->setObjectName(QStringLiteral("placeholderView"));
    auto* layout = new QVBoxLayout(view);
    auto* heading = new QLabel(title, view);
    // QLabel guesses the format by default and would render text that looks like markup; plain
    // text shows it as written.
    heading->setTextFormat(Qt::PlainText);
    QFont font = heading->font();
    // Scales the platform's default font instead of fixing a size: 10 pt becomes 16 pt.
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    auto* body = new QLabel(detail, view);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(heading);
    layout->addWidget(body);
    layout->addStretch();
    return view;
}

// No release feed in this build: update checks are unavailable and the state stays idle.
class UnavailableUpdateManager final : public UpdateManaging {
public:
    UpdateState state() const override { return m_state; }
    // Setting an equal state returns without a signal, so listeners hear of real changes only and
    // checkForUpdates on an idle manager stays silent.
    void setState(const UpdateState& state) override {
        if (m_state == state) return;
        m_state = state;
        Q_EMIT stateChanged();
    }
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override { setState(UpdateState::idle()); }

private:
    UpdateState m_state;
};

SingleWindowPresenter<QWidget>& preferencesPresenter() {
    // Never deleted, so that no window is torn down during static destruction, when the
    // QApplication may already be gone. The other presenters follow the same rule.
    static auto* presenter = new SingleWindowPresenter<QWidget>();
    return *presenter;
}

SingleWindowPresenterBase& beautifyPresenter() {
    static auto* presenter = new SingleWindowPresenter<QWidget>();
    return *presenter;
}

SingleWindowPresenterBase& redactionReviewPresenter() {
    static auto* presenter = new SingleWindowPresenter<QWidget>();
    return *presenter;
}

void showPreferencesWindow() {
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine Preferences");
    c.contentSize = QSizeF(560, 520);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::miniaturizable | WindowConfiguration::resizable;
    c.minSize = QSizeF(560, 520);
    c.frameAutosaveName = QStringLiteral("PreferencesWindow");
    c.sharingType = WindowConfiguration::sharingReadOnly;
    preferencesPresenter().show(c, true, [] {
        return makePlaceholderView(QStringLiteral("Tavrine Preferences"),
                                   QStringLiteral("General"));
    });
}

// The returned function keeps the bare pointer, not a copy of the text, so operation must outlive
// it; string literals do.
std::function<void()> unavailable(const char* operation) {
    return [operation] {
        wiringLogger().info("Not available in this build: {}",
                            {pub(QString::fromLatin1(operation))});
    };
}

}  // namespace

// The text is the step's case name, followed after a blank line by the permission guidance if the
// model has some. The completed step omits the guidance, as there is no permission left to ask
// for.
QWidget* AppWiring::makeOnboardingView(OnboardingFlowState step, const PermissionUIModel& model) {
    onboardingLogger().info("onboarding_window_opened step={}", {pub(caseName(step))});
    QString detail = caseName(step);
    if (step != OnboardingFlowState::completed && model.guidanceText)
        detail += QStringLiteral("\n\n") + *model.guidanceText;
    QWidget* view = makePlaceholderView(QStringLiteral("Welcome to Tavrine"), detail);
    view->setObjectName(QStringLiteral("onboardingView"));
    // Lets the step be read back from the widget itself.
    view->setProperty("onboardingStep", caseName(step));
    return view;
}

UpdateManaging& AppWiring::updateManager() {
    static auto* manager = new UnavailableUpdateManager();
    return *manager;
}

AppCommandController::Routing AppWiring::routing() {
    // Every call looks the shared pipeline and its entry service up anew. Copying and saving the
    // last capture belong to the post-capture actions, which this build does not have yet.
    auto entry = [] { return CapturePipeline::shared().entrypointService(); };
    AppCommandController::Routing r;
    r.captureArea = [entry] { entry()->captureArea(); };
    r.captureWindow = [entry] { entry()->captureWindow(); };
    r.captureFullscreen = [entry] { entry()->captureFullscreen(); };
    r.captureRepeat = [entry] { entry()->captureRepeat(); };
    // The argument order changes here: the controller passes mode, then seconds, while the service
    // takes seconds first. A window capture after 5 seconds arrives as captureDelayed(5, window).
    r.captureDelayed = [entry](CaptureMode mode, int seconds) {
        entry()->captureDelayed(seconds, mode);
    };
    r.cancelDelayedCapture = [entry] { entry()->cancelDelayedCapture(); };
    r.copyLastImage = unavailable("copyLastImage");
    r.copyLastAsMarkdown = unavailable("copyLastAsMarkdown");
    r.copyLastWithCitation = unavailable("copyLastWithCitation");
    r.copyLastOCRText = unavailable("copyLastOCRText");
    r.saveLastCapture = unavailable("saveLastCapture");
    // An empty body rather than an unset function: calling an unset std::function throws
    // std::bad_function_call.
    r.showTip = [](ContextualOnboardingTip) {};
    return r;
}

AppCommandController::Environment AppWiring::controllerEnvironment() {
    AppCommandController::Environment env;
    env.state = &AppState::shared();
    env.settings = &AppSettings::shared();
    env.clock = &Clock::system();
    // The permission model is fetched when the view is made, so the guidance matches the state at
    // that moment and not at wiring time.
    env.makeOnboardingView = [](OnboardingFlowState step, FeatureWindowController&) {
        return makeOnboardingView(step, PermissionCoordinator::shared().permissionUIModel());
    };
    env.makeHistoryView = HistoryWindowController::viewFactory(AppState::shared());
    env.makeAnnotationView = [](std::shared_ptr<ProcessedScreenshot>, FeatureWindowController&,
                                std::function<void(QImage)>) {
        return makePlaceholderView(QStringLiteral("Annotate Screenshot"), QString());
    };
    env.makeBeautifyView = [](std::shared_ptr<ProcessedScreenshot>) {
        return makePlaceholderView(QStringLiteral("Beautify Screenshot"), QString());
    };
    env.makeRedactionReviewView = [](std::shared_ptr<ProcessedScreenshot>, QList<PIIDetection>) {
        return makePlaceholderView(QStringLiteral("Review Detected PII"), QString());
    };
    env.beautifyPresenter = &beautifyPresenter();
    env.redactionReviewPresenter = &redactionReviewPresenter();
    env.showPreferences = &showPreferencesWindow;
    // The arguments are taken by value and so live in the coroutine frame while the save is
    // suspended. The lambda captures nothing, hence nothing is lost if the lambda object goes
    // first.
    env.saveDerivedImage = [](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                              QString kind) -> QCoro::Task<AppCommandController::DerivedImageSave> {
        using Save = AppCommandController::DerivedImageSave;
        // Turns each expected exception into an outcome, with cancellation kept apart from failure
        // and given no message. std::exception comes last, being the broadest: placed earlier, it
        // would also catch any of the others that derive from it.
        try {
            co_await ScreenshotArtifactCoordinator::shared().saveDerivedImage(
                std::move(image), std::move(shot), std::move(kind));
            co_return Save{Save::Outcome::saved, {}};
        } catch (const CancellationError&) {
            co_return Save{Save::Outcome::cancelled, {}};
        } catch (const FileSystemError& e) {
            co_return Save{Save::Outcome::failed, e.localizedDescription()};
        } catch (const std::exception& e) {
            co_return Save{Save::Outcome::failed, QString::fromUtf8(e.what())};
        }
    };
    // Takes the status from the UI model as it stands, while refreshPassiveStatus below asks the
    // coordinator for a new reading.
    env.publishedPermissionStatus = [] {
        return PermissionCoordinator::shared().permissionUIModel().status;
    };
    env.refreshPassiveStatus = [] {
        return PermissionCoordinator::shared().refreshPassiveStatus(false);
    };
    env.runsFromApplicationsFolder = &InstallLocation::runsFromApplicationsFolder;
    return env;
}

AppDelegate::LaunchFlowServices AppWiring::launchFlowServices() {
    AppDelegate::LaunchFlowServices s;
    s.takePendingCaptureResume = [] {
        return PermissionCoordinator::shared().takePendingCaptureResume();
    };
    s.refreshPassiveStatus = [] {
        return PermissionCoordinator::shared().refreshPassiveStatus(false);
    };
    s.validateInteractively = [] {
        PermissionCoordinator& coordinator = PermissionCoordinator::shared();
        // The captured reference names the shared coordinator and not a local object, so the check
        // can still run after this function has returned its task.
        return coordinator.validate([&coordinator] { return coordinator.runInteractiveCheck(); });
    };
    s.prewarmWindowContent = [] { return ScreenCaptureManager::shared().prewarmWindowContent(); };
    s.prewarmAreaCapture = [] { return CapturePipeline::shared().prewarmAreaCapture(); };
    return s;
}

void AppWiring::installSharedServices() {
    AppState::SharedServices services;
    // Only a factory is handed over; no worker is made here. Whoever calls it supplies the
    // defaults store and both keys.
    services.makeHistoryPersistence =
        [](UserDefaults& defaults, const QString& encryptedKey,
           const QString& legacyKey) -> std::shared_ptr<HistoryPersisting> {
        return std::make_shared<HistoryPersistenceWorker>(defaults, encryptedKey, legacyKey);
    };
    AppState::setSharedServices(std::move(services));
}

// The first six fields are the pointers the AppDelegate constructor insists on; a null one makes
// it throw. They refer to shared objects that the delegate does not own.
AppDelegate::Services AppWiring::delegateServices() {
    AppDelegate::Services s;
    s.state = &AppState::shared();
    s.settings = &AppSettings::shared();
    s.router = &AppCommandRouter::shared();
    s.notifications = &NotificationCenter::defaultCenter();
    s.clock = &Clock::system();
    s.scheduler = &Scheduler::main();
    s.isRunningTests = &isRunningTests;
    s.runsFromApplicationsFolder = &InstallLocation::runsFromApplicationsFolder;
    // The directory is looked up inside the function, when the background cleanup runs.
    s.removeTemporaryCaptureFiles = [] {
        AppDelegate::removeTemporaryCaptureFiles(paths::privateTemporaryDirectory());
    };
    // There is no translocation here: a copy always runs where it lies.
    s.relaunchInstalledCopyIfTranslocated = [] { return false; };
    // The task's result matters: on false the delegate leaves the embedding store unloaded.
    s.loadHistory = [] { return HistoryLoader::loadHistory(AppState::shared()); };
    // Finishes at once when the state has no embedding store. The store stays in a named variable
    // for the whole of the awaited load.
    s.loadEmbeddingStore = []() -> QCoro::Task<void> {
        if (auto store = AppState::shared().embeddingStore()) co_await store->load();
    };
    s.auditHistoryStoragePermissions = [] {
        HistoryLoader::auditHistoryStoragePermissions(AppState::shared());
    };
    // Does nothing whatever the user's diagnostics setting is, as the argument is ignored.
    s.startDiagnostics = [](bool) {};
    s.registerHotKeys = [] { HotKeyManager::shared().registerShortcuts(); };
    // Converts exceptions into the false result and error text that the delegate shows in its
    // status line. FileSystemError is caught first for the sake of its localized description;
    // error may be null, so it is tested before each write.
    s.ensureDirectory = [](const QString& path, QString* error) {
        try {
            FileOrganizer::ensureDirectory(path);
            return true;
        } catch (const FileSystemError& e) {
            if (error) *error = e.localizedDescription();
        } catch (const std::exception& e) {
            if (error) *error = QString::fromLocal8Bit(e.what());
        }
        return false;
    };
    // A new LoginItem is built for each call, so no status is kept here between calls.
    s.loginItemStatus = [] { return LoginItem().status(); };
    s.registerLoginItem = [](QString* error) { return LoginItem().registerItem(error); };
    s.handleURL = [](const QString& url) { URLSchemeHandler::shared().handle(url); };
    // Called by applicationWillTerminate ahead of the final save of the settings.
    s.flushHistory = [] { AppState::shared().flushHistoryOnTermination(); };
    s.launchFlow = launchFlowServices();
    s.makeRouting = &AppWiring::routing;
    s.controllerEnvironment = controllerEnvironment();
    return s;
}

}  // namespace tavrine
