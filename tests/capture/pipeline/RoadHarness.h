/*
 * Wires a complete capture pipeline whose outer edges are fakes, so that a test can start a
 * capture, play the user and look at what came out. The constructor fills the dependency closures,
 * which read the harness's members when they are called; a test therefore steers a run by setting
 * those members and reads the counters and lists that the closures fill. Time moves only through
 * the shared FakeTime, so after starting work a test calls drive() or settle() to let it proceed.
 * The saved files are real ones, in a temporary folder.
 */
#pragma once

// One capture pipeline over the real services (resolver, execution, entry, distribution, artifact
// coordinator, file organizer, clipboard writers, image processor, application state, presets,
// timeline and metrics) with the platform replaced by the shared fakes (engine, clipboard, history
// worker, embedding store), those of RoadFakes.h and FakeTime.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThreadPool>
#include <QVariantMap>
#include <memory>
#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "RoadFakes.h"
#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ImageProcessor.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/pipeline/CapturePipeline.h"
#include "capture/pipeline/SaveFailureReporter.h"
#include "editing/CaptureDistributionService.h"
#include "fakes/FakeCaptureEnrichmentService.h"
#include "fakes/FakeClipboardBackend.h"
#include "fakes/FakeDesktopNotifications.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "fakes/FakeQuickAccessPresenting.h"
#include "fakes/FakeScreenCaptureManaging.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/PresetManager.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test::road {

struct PostedNotification {
    QString name;
    QVariantMap userInfo;
};

// Closures and raw pointers handed out by the constructor refer to this object, so it has to stay
// at one address; its unique_ptr members and its destructor rule out copying and moving.
class RoadHarness {
public:
    // The order follows the dependencies: the session state needs the pool, and the pipeline comes
    // last because it takes over the finished set of closures.
    RoadHarness() {
        // A folder and settings fixed here keep the tests independent of the application's
        // defaults. Smart crop is off unless a test turns it on.
        saveDirectory = makeTempFolder(QStringLiteral("shots"));
        settings.setSaveDirectory(saveDirectory);
        settings.setSmartCropEnabled(false);
        settings.setAutoSaveToDisk(true);
        settings.setPlayCaptureSound(true);

        // The harness keeps its own reference to the pool that the session state uses, so that a
        // test can count the hides.
        pool = std::make_shared<FakePool>();
        countdown = std::make_shared<FakeCountdown>();
        sessionState = std::make_shared<CaptureSessionState>(pool, nullptr);

        ScreenshotArtifactCoordinator::Dependencies env;
        env.setLastScreenshot = [this](std::shared_ptr<ProcessedScreenshot> s) {
            appState.setLastScreenshot(std::move(s));
        };
        env.addScreenshot = [this](const ProcessedScreenshot& s) { appState.addScreenshot(s); };
        env.saveDirectory = [this] { return settings.saveDirectory(); };
        env.imageFormat = [this] { return settings.imageFormat(); };
        // Both parts must hold: with automatic saving off the answer is no, even while enrichment
        // is pending.
        env.automaticSaveComing = [this](const ProcessedScreenshot& s) {
            return settings.autoSaveToDisk() &&
                   appState.previewPhasesByScreenshotID().value(s.id()) ==
                       CapturePreviewPhase::enrichmentPending;
        };
        env.presetNamed = [this](const QString& name) { return presets.preset(name); };
        env.saveFile = [this](std::shared_ptr<ProcessedScreenshot> s, QString dir,
                              std::optional<QString> sub, QString format,
                              std::optional<QString> name) -> QCoro::Task<QString> {
            // Counted before the error is thrown, so a failed save is an attempt too. As this is a
            // coroutine, the exception surfaces where the caller awaits it. The error stays set,
            // so each further attempt fails until a test clears it.
            ++saveAttempts;
            if (saveError) std::rethrow_exception(saveError);
            co_return co_await FileOrganizer::saveScreenshot(
                std::move(s), std::move(dir), std::move(sub), std::move(format), std::move(name));
        };
        env.overwriteImage = [](QImage image, QString path, QString format) {
            return FileOrganizer::writeImage(std::move(image), std::move(path), std::move(format));
        };
        // A failed save's notice keeps the version an edited image saved over the capture.
        env.imageReplaced = [this](std::shared_ptr<ProcessedScreenshot> s) {
            // The reporter is built after the coordinator that receives this closure, hence the
            // check for null.
            if (saveFailures) saveFailures->imageReplaced(s);
        };
        env.promptForSaveURL =
            [this](const QString& suggested) -> QCoro::Task<std::optional<QString>> {
            // Noted before the answer, so a test sees the suggested name even when the dialog is
            // cancelled.
            savePanelSuggestions << suggested;
            std::optional<QString> answer = savePanelAnswer;
            co_return answer;
        };
        artifacts = std::make_unique<ScreenshotArtifactCoordinator>(std::move(env));
        // Asks the coordinator at the time of the copy, so the answer reflects where the file is
        // by then.
        clipboardManager.setFileLocator(
            [this](const ProcessedScreenshot& s) { return artifacts->fileLocation(s); });
        // One fake is shared by the pipeline, the reporter's saved callback and the test, so
        // enrichment started from either side shows up in the same place.
        auto enrichment = std::make_shared<FakeCaptureEnrichmentService>(appState);
        enrichmentService = enrichment;
        // The reporter and the coordinator reach each other through closures: a failed save can be
        // repeated through the coordinator's save-as, and an image replaced there is passed on to
        // the reporter.
        saveFailures = std::make_unique<SaveFailureReporter>(SaveFailureReporter::Dependencies{
            .notifier = desktop,
            .saveDirectory = [this] { return settings.saveDirectory(); },
            .saveAs =
                [this](std::shared_ptr<ProcessedScreenshot> s) {
                    return artifacts->saveScreenshotAs(std::move(s));
                },
            .saved =
                [enrichment](std::shared_ptr<ProcessedScreenshot> s) { enrichment->enrich(s); },
            .setStatus = [this](const QString& text) { appState.setStatusMessage(text); },
            .acceptsPixelsOf =
                [this](const ProcessedScreenshot& shot) { return artifacts->acceptsEditsOf(shot); },
        });

        CapturePipeline::Dependencies c;
        // These are plain addresses of members. The members are declared before the pipeline and
        // so are destroyed after it.
        c.captureManager = &engine;
        c.capturePerformanceRecorder = &timeline;
        c.settings = &settings;
        c.appState = &appState;
        c.services.enrichmentService = enrichment;
        c.processImage = [](QImage image, CaptureContext context, bool smartCrop) {
            return ImageProcessor::process(std::move(image), std::move(context), smartCrop,
                                           SmartCropper::Dependencies::standard(Scheduler::main()));
        };
        // The preset decides the subfolder here, whereas saveCaptureAction below passes none.
        c.persistArtifact = [this](std::shared_ptr<ProcessedScreenshot> s,
                                   CapturePreset preset) -> QCoro::Task<void> {
            co_await artifacts->saveScreenshot(std::move(s), preset.subfolder);
        };
        // Copies the application's state at the moment of the hand-off, since by the time a test
        // can look it may have moved on. It shows whether the request was already closed by then.
        c.handlePermissionFailure = [this](CaptureMode mode) -> QCoro::Task<void> {
            permissionHandOffs.push_back(mode);
            capturingDuringHandOff = appState.isCapturing();
            requestIDDuringHandOff = appState.currentCaptureRequestID();
            co_return;
        };
        c.quickAccess = quickAccess;
        // The file count shows the order of events: 0 means the next capture was readied before
        // the save had landed, 1 that one file was already there.
        c.prepareNextCapture = [this] {
            ++nextCapturesPrepared;
            filesWhenNextPrepared = int(savedFiles().size());
        };
        c.postNotification = [this](const QString& name, const QVariantMap& userInfo) {
            notifications.push_back({name, userInfo});
        };
        c.reportSaveFailure = [this](std::shared_ptr<ProcessedScreenshot> s, std::exception_ptr e) {
            saveFailures->report(std::move(s), std::move(e));
        };
        // Acts as a picker that shows at once and is answered at once with windowPickerResult,
        // which says cancelled unless a test sets something else.
        c.selectWindowCapture =
            [this](std::function<void()> onPresented) -> QCoro::Task<WindowCaptureSelectionResult> {
            onPresented();
            WindowCaptureSelectionResult result = windowPickerResult;
            co_return result;
        };
        // The session goes both to the pipeline and into areaSessions, so a test can still read
        // its counters after the pipeline has let go of it.
        c.makeAreaCaptureSession =
            [this](CapturePerformanceRecorder::Session session, AreaSelectionHandler onSelection,
                   CaptureCancelHandler onCancel, FirstInteractionHandler onFirstInteraction) {
                auto s = std::make_shared<FakeAreaSession>();
                s->session = session;
                s->onSelection = std::move(onSelection);
                s->onCancel = std::move(onCancel);
                s->onFirstInteraction = std::move(onFirstInteraction);
                areaSessions.push_back(s);
                return s;
            };
        c.makeFullscreenCaptureSession = [this](CapturePerformanceRecorder::Session,
                                                ScreenSelectionHandler onSelection,
                                                CaptureCancelHandler onCancel) {
            auto s = std::make_shared<FakeFullscreenSession>();
            s->onSelection = std::move(onSelection);
            s->onCancel = std::move(onCancel);
            // Read when the session is made, so a test has to set chooserWindowCount before it
            // starts the capture.
            s->windowCount = chooserWindowCount;
            fullscreenSessions.push_back(s);
            return s;
        };
        c.makeWindowCaptureSession = [this](CapturePerformanceRecorder::Session,
                                            ContentPrewarmFunction prewarm,
                                            WindowPickerFunction pickWindow) {
            auto s = std::make_shared<FakeWindowSession>();
            s->prewarm = std::move(prewarm);
            s->pickWindow = std::move(pickWindow);
            ++windowSessions;
            return s;
        };
        // The count is separate from the list of screens, so a test can claim two screens on a
        // machine that has one.
        c.screenCountProvider = [this] { return screenCount; };
        c.screensProvider = [this] { return connectedScreens; };
        c.mainScreenProvider = [this] { return mainScreen; };
        // Capture delays sleep on the fake time, so a countdown takes no real seconds.
        c.delaySleeper = CapturePipeline::schedulerSleeper(time);
        c.metricsRecorder = &metrics;
        c.preCaptureFreeze = [this](std::optional<CapturePerformanceRecorder::Session>)
            -> QCoro::Task<FrozenScreenImages> {
            ++freezes;
            FrozenScreenImages images = frozenImages;
            co_return images;
        };
        c.sessionState = sessionState;
        c.countdownOverlay = countdown;
        // A null screen gives nullopt; otherwise name, geometry and pixel ratio come from the real
        // screen.
        c.captureScreenFor = [](QScreen* screen) -> std::optional<CaptureScreen> {
            if (!screen) return std::nullopt;
            return CaptureScreen{screen->name(), 7, QRectF(screen->geometry()),
                                 screen->devicePixelRatio(), std::nullopt};
        };
        c.prewarmWindowContent = [this] { return engine.prewarmWindowContent(); };
        // Clock and scheduler are the same object, so the time that the pipeline reads and the
        // moment its timers fire cannot drift apart.
        c.clock = &time;
        c.scheduler = &time;
        c.services.detectContext = [this] { return detected; };
        c.services.keyboardWindow = [this] { return detected.window; };
        // Notes how far the capture had come. An entry with one hide and one grab, for example,
        // says the keyboard went back after the overlays were hidden and the picture was taken.
        // Area, fullscreen and window grabs are added into one number.
        c.services.returnKeyboard = [this](quint32 window) {
            keyboardReturns.push_back(
                {window, static_cast<int>(pool->hides),
                 static_cast<int>(engine.areaCalls.size() + engine.fullscreenCalls.size()) +
                     windowGrabs});
        };
        c.services.presetForCategory = [this](AppCategory category) {
            return presets.preset(CapturePipeline::builtInPresetName(category));
        };
        c.services.presetByName = [this](const QString& name) { return presets.preset(name); };
        // Runs the pipeline's own copy routine over the real clipboard manager; only the backend
        // under it is fake, so the user's clipboard is left alone.
        c.services.copyToClipboard = [this](std::shared_ptr<ProcessedScreenshot> s, CopyMode mode) {
            return CapturePipeline::copyToClipboard(clipboardManager, std::move(s), mode);
        };
        c.services.saveCaptureAction =
            [this](std::shared_ptr<ProcessedScreenshot> s) -> QCoro::Task<QString> {
            co_return co_await artifacts->saveScreenshot(std::move(s), std::nullopt);
        };
        c.services.playSoundAction = [this] { ++sounds; };
        c.services.dispatchCommand = [this](const AppCommand& command) {
            dispatched.push_back(command);
        };
        c.services.showTip = [](ContextualOnboardingTip) {};
        // Builds the real distribution service from the dependencies the pipeline hands over, so
        // that what was set above is what gets used.
        c.services.makeDistributionService =
            [this](const CapturePipeline::ServiceDependencies& d,
                   std::function<void(std::shared_ptr<ProcessedScreenshot>)> enqueue) {
                // Copied out of d because the dismiss closure outlives this call. The pipeline has
                // to supply a panel, as dismiss() is called on it without a check.
                std::shared_ptr<QuickAccessPresenting> panel = d.quickAccess;
                return CaptureDistributionService::make(CaptureDistributionService::Dependencies{
                    .appState = *d.appState,
                    .clock = time,
                    .copyToClipboard = d.copyToClipboard,
                    .saveCapture = d.saveCaptureAction,
                    .playSound = d.playSoundAction,
                    .enqueueEnrichment = std::move(enqueue),
                    .dispatchCommand = d.dispatchCommand,
                    .showTip = d.showTip,
                    .dismissQuickAccess = [panel] { panel->dismiss(); },
                    .copyText = [this](const QString& text) { clipboardManager.copyText(text); },
                    .acceptsPixelsOf =
                        [this](const ProcessedScreenshot& shot) {
                            return artifacts->acceptsEditsOf(shot);
                        },
                });
            };
        // Moves the dependencies away, so anything set on c has to come before this line.
        pipeline = std::make_unique<CapturePipeline>(std::move(c));

        // The screen providers read these members at each call, so a test can swap them later.
        screen = QGuiApplication::primaryScreen();
        mainScreen = screen;
        connectedScreens = {screen};
    }

    // Work still on the thread pool (a save, an encoding) finishes before the fakes go away.
    ~RoadHarness() {
        // Work finishing on the pool may post a result to the event loop, and handling that may
        // start new pool work. Several rounds let such chains run out while the members are still
        // alive.
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }

    // Runs the fake scheduler and Qt's event loop (for work on the thread pool) until done()
    // holds. False when it never does.
    template <typename Done>
    bool drive(Done done) {
        // The limit is measured in real time, because the work on the thread pool takes real time
        // while the fake clock stands still. done() is tested before anything runs, so a condition
        // that already holds returns at once, after the single pass below.
        QElapsedTimer guard;
        guard.start();
        while (!done()) {
            time.runPending();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (guard.elapsed() > kEventWaitMs) return false;
        }
        // Lets what the last step queued run too, before the test looks at the outcome.
        time.runPending();
        return true;
    }
    // Lets everything that can run now run.
    void settle() {
        // A fixed number of rounds, since there is no condition to wait for: what one round
        // schedules gets its turn in the next. It does not wait for the thread pool; use drive()
        // for results that come from there.
        for (int i = 0; i < 20; ++i) {
            time.runPending();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
    }
    // Runs a coroutine the way a session's task would.
    template <typename F>
    void startTask(F f) {
        // The callable is moved into the spawned closure, because a coroutine lambda reads its
        // captures from the closure object and a temporary would be gone at its first suspension.
        // mutable allows callables that change their own state.
        spawn([f = std::move(f)](CancelToken) mutable -> QCoro::Task<void> { co_await f(); });
    }

    // Both are checked, so a request whose flag was cleared but whose id lingers still counts as
    // open.
    bool requestClosed() const {
        return !appState.isCapturing() && !appState.currentCaptureRequestID().has_value();
    }
    CaptureEntrypointService& entry() { return *pipeline->entrypointService(); }
    // Walks the subfolders too, since a preset may save into one. The order is whatever the file
    // system gives, so compare counts or sort first.
    QStringList savedFiles() const {
        QStringList out;
        QDirIterator it(saveDirectory, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) out << it.next();
        return out;
    }

    // Declared first because the initialisers further down bind to it; members are initialised in
    // the order of declaration, whatever the constructor does.
    FakeTime time;
    LogCapture logs;
    // Kept in memory, so a run neither reads nor changes the user's settings and each harness
    // starts afresh.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{*defaults, time};
    std::shared_ptr<FakeHistoryPersisting> historyWorker =
        std::make_shared<FakeHistoryPersisting>();
    // The history path lies in a temporary folder of its own, apart from the screenshots, so it
    // does not show up in savedFiles().
    AppState appState{
        *defaults,     makeTempFolder(QStringLiteral("data")) + QStringLiteral("/history.enc"),
        historyWorker, std::make_shared<FakeEmbeddingStoring>(),
        time,          time};
    PresetManager presets{*defaults};
    FakeClipboardBackend clipboard;
    ClipboardManager clipboardManager{clipboard, time, [] { return false; }};
    FakeScreenCaptureManaging engine;
    CapturePerformanceRecorder timeline{time};
    CaptureMetricsRecorder metrics;
    std::shared_ptr<FakePool> pool;
    std::shared_ptr<FakeCountdown> countdown;
    std::shared_ptr<CaptureSessionState> sessionState;
    std::shared_ptr<FakeQuickAccessPresenting> quickAccess =
        std::make_shared<FakeQuickAccessPresenting>();
    std::unique_ptr<ScreenshotArtifactCoordinator> artifacts;
    std::shared_ptr<FakeCaptureEnrichmentService> enrichmentService;
    FakeDesktopNotifications desktop;
    std::unique_ptr<SaveFailureReporter> saveFailures;
    std::unique_ptr<CapturePipeline> pipeline;

    QString saveDirectory;
    // Replace it before a capture to choose which application, and through its category which
    // built-in preset, the pipeline sees.
    DetectedContext detected{QStringLiteral("Code"), AppCategory::code};
    // Each time the keyboard was given back: to which window, how often the overlays had been
    // hidden and how many live grabs had been taken by then (the engine's, and the picked
    // windows' that a test counts in windowGrabs).
    struct KeyboardReturn {
        quint32 window;
        int overlayHides;
        int grabs;
    };
    std::vector<KeyboardReturn> keyboardReturns;
    int windowGrabs = 0;
    QScreen* screen = nullptr;
    QScreen* mainScreen = nullptr;
    QList<QScreen*> connectedScreens;
    int screenCount = 1;
    int chooserWindowCount = 2;
    FrozenScreenImages frozenImages;
    WindowCaptureSelectionResult windowPickerResult = WindowCaptureSelectionResult::cancelled();
    // Null means that saves go through to the real file organizer.
    std::exception_ptr saveError;
    // What the save dialog answers (nothing: cancelled), and the names it was offered.
    std::optional<QString> savePanelAnswer;
    QStringList savePanelSuggestions;

    // In the order they were made, so back() is the session of the latest capture.
    std::vector<std::shared_ptr<FakeAreaSession>> areaSessions;
    std::vector<std::shared_ptr<FakeFullscreenSession>> fullscreenSessions;
    int windowSessions = 0;
    int freezes = 0;
    int saveAttempts = 0;
    // How often the next capture was readied, and how many files were saved by the last time.
    int nextCapturesPrepared = 0;
    // The initial -1 tells "never readied" apart from "readied with no file saved yet", which is
    // 0.
    int filesWhenNextPrepared = -1;
    int sounds = 0;
    std::vector<PostedNotification> notifications;
    std::vector<AppCommand> dispatched;
    std::vector<CaptureMode> permissionHandOffs;
    // Starts as true so that a test expecting false passes only if the hand-off really ran.
    bool capturingDuringHandOff = true;
    std::optional<QUuid> requestIDDuringHandOff;
};

}  // namespace tavrine::test::road
