#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "app/AppCommandController.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "model/CaptureMode.h"
#include "model/OnboardingFlowState.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Scheduler.h"
#include "platform/system/LoginItem.h"
#include "platform/system/SingleInstancePosix.h"

namespace tavrine {

class AppCommandRouter;
class AppSettings;
class AppState;

// The owner of the process-level lifecycle: the launch, activation and termination sequences,
// the command handler, the capture-completed observer, URL events, the login item and the
// onboarding window shown at launch. Main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the launch flow asks of the permission system and the capture engine.
    struct LaunchFlowServices {
        std::function<std::optional<CaptureMode>()> takePendingCaptureResume;
        std::function<QCoro::Task<ScreenRecordingState>()> refreshPassiveStatus;
        // The single-flight interactive check.
        std::function<QCoro::Task<ScreenRecordingState>()> validateInteractively;
        std::function<QCoro::Task<void>()> prewarmWindowContent;
        // Readies the area capture (overlay windows, display grabs) while the app is idle, so
        // that the first capture is as quick as the later ones. Started, not awaited.
        std::function<QCoro::Task<void>()> prewarmAreaCapture;
    };

    // Everything the lifecycle reaches outside this class; the composition root wires the real
    // services, tests wire fakes. The six pointers are required.
    struct Dependencies {
        AppState* state = nullptr;
        AppSettings* settings = nullptr;
        AppCommandRouter* router = nullptr;
        NotificationCenter* notifications = nullptr;
        Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;

        std::function<bool()> isRunningTests;
        std::function<bool()> runsFromApplicationsFolder;
        // Runs on a background thread.
        std::function<void()> removeTemporaryCaptureFiles;
        std::function<bool()> relaunchInstalledCopyIfTranslocated;
        // Offers again the captures whose save failed that were kept when the application last
        // ended.
        std::function<void()> offerKeptCaptures;
        // Whether the history was read (or there was none).
        std::function<QCoro::Task<bool>()> loadHistory;
        // Keeps the stored embeddings to the history's screenshots: asked only once the history
        // was read.
        std::function<QCoro::Task<void>()> loadEmbeddingStore;
        std::function<void()> auditHistoryStoragePermissions;
        std::function<void(bool enabled)> startDiagnostics;
        std::function<void()> registerHotKeys;
        std::function<bool(const QString& path, QString* error)> ensureDirectory;
        std::function<LoginItem::Status()> loginItemStatus;
        std::function<bool(QString* error)> registerLoginItem;
        // At launch of an installed copy: its entry in the application menu is written when
        // missing or left by a moved copy, and it handles tavrine: links when nothing does.
        std::function<void()> refreshDesktopEntry;
        // Handles the URL and tells answer the outcome for its sender, once.
        std::function<void(const QString& url,
                           const std::function<void(const instance::Answer&)>& answer)>
            handleURL;
        std::function<void()> flushHistory;
        LaunchFlowServices launchFlow;
        std::function<AppCommandController::Routing()> makeRouting;
        AppCommandController::Dependencies controllerDependencies;
    };

    // Throws std::invalid_argument when a required dependency is missing.
    explicit AppDelegate(Dependencies dependencies, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch logger: "com.tavrine.app" / "Launch".
    static const Logger& launchLogger();

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationWillTerminate();

    // What the sender of a URL is told: taken, taken in part, or refused and why.
    using URLAnswer = std::function<void(const instance::Answer&)>;
    // A URL open event with the URL's text. Ignored unless the handler was installed at launch.
    // answer (when given) is called once with the outcome, also for a URL that is ignored.
    void handleURLEvent(const QString& text, URLAnswer answer = {});
    void showOnboarding(OnboardingFlowState step);
    void handleCaptureCompleted();
    void syncLoginItem();
    void registerCommandHandler();
    void observeCaptureCompleted();

    // Built on first use and kept.
    AppCommandController& commandController();

    // Removes leftover temporary capture images "tavrine-<UUID>.png" from directory: regular
    // files owned by this user, directly in it (nothing is entered, links are left alone).
    static void removeTemporaryCaptureFiles(const QString& directory);
    static bool isTemporaryCaptureFileName(const QString& name);

    // The launch flow. Holds the onboarding controller, not the delegate.
    struct LaunchFlowContext {
        LaunchFlowServices services;
        AppState* state = nullptr;
        AppSettings* settings = nullptr;
        AppCommandRouter* router = nullptr;
        Clock* clock = nullptr;
        std::function<void(OnboardingFlowState)> showOnboarding;
    };
    static QCoro::Task<void> runLaunchFlow(LaunchFlowContext context, SteadyTime t2, SteadyTime t0);

    FeatureWindowController onboardingController;
    FeatureWindowController historyController;
    FeatureWindowController annotationController;

    bool isInitialLaunch() const { return m_isInitialLaunch; }
    const std::optional<QUuid>& commandHandlerID() const { return m_commandHandlerID; }
    const std::optional<ObserverToken>& captureObserver() const { return m_captureObserver; }
    bool isURLHandlerInstalled() const { return m_urlHandlerInstalled; }
    bool hasCommandController() const { return static_cast<bool>(m_commandController); }
    // Launched outside the Applications folder: only the install window is offered.
    bool offersOnlyInstallation() const { return m_offersOnlyInstallation; }

private:
    static void presentOnboarding(
        FeatureWindowController& controller,
        const std::function<QWidget*(OnboardingFlowState, FeatureWindowController&)>& makeView,
        OnboardingFlowState step);
    LaunchFlowContext launchFlowContext();

    Dependencies m_services;
    std::unique_ptr<AppCommandController> m_commandController;
    bool m_isInitialLaunch = true;
    std::optional<QUuid> m_commandHandlerID;
    std::optional<ObserverToken> m_captureObserver;
    bool m_urlHandlerInstalled = false;
    bool m_offersOnlyInstallation = false;
};

}  // namespace tavrine
