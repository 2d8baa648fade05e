#include "app/CompositionRoot.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSet>
#include <QTimer>
#include <QWindow>
#include <exception>
#include <stdexcept>

#include "app/HotKeyManager.h"
#include "app/URLSchemeHandler.h"
#include "capture/output/AnnotatedFilesRecord.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ImageProcessor.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/CaptureOverlayWindowPool.h"
#include "capture/overlay/CountdownOverlay.h"
#include "capture/overlay/ScreenSelectionOverlayWindow.h"
#include "capture/overlay/WindowPickerOverlay.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/pipeline/CapturePipeline.h"
#include "capture/pipeline/SaveFailureReporter.h"
#include "capture/session/AreaCaptureSessionCoordinator.h"
#include "capture/session/CaptureFreezeService.h"
#include "capture/session/FullscreenCaptureSessionCoordinator.h"
#include "capture/session/WindowCaptureSessionCoordinator.h"
#include "capture/session/WindowPickerManager.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "capture_engine/permission/PermissionIdentity.h"
#include "diagnostics/DiagnosticsReporter.h"
#include "editing/AnnotationWindowController.h"
#include "editing/BeautifyPreviewView.h"
#include "editing/CaptureDistributionService.h"
#include "editing/PinnedScreenshotManager.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/RedactionReviewView.h"
#include "editing/SaveFailureWindow.h"
#include "enrichment/CaptureEnrichmentCoordinator.h"
#include "enrichment/CaptureEnrichmentService.h"
#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingSemanticSearch.h"
#include "enrichment/EmbeddingStore.h"
#include "enrichment/OCRTextRecognizer.h"
#include "enrichment/PIIDetector.h"
#include "enrichment/SmartMetadataGenerator.h"
#include "history/store/HistoryKeyAccess.h"
#include "history/store/HistoryLoader.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "history/window/HistoryThumbnailStore.h"
#include "history/window/HistoryWindowController.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/PresetManager.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"
#include "model/StatusMessageSink.h"
#include "onboarding/OnboardingPermission.h"
#include "onboarding/OnboardingTipsController.h"
#include "onboarding/OnboardingView.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/diagnostics/CrashRecordSource.h"
#include "platform/foundation/IsRunningTests.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/language/LanguageModelSession.h"
#include "platform/language/MetadataModel.h"
#include "platform/language/SentenceEncoder.h"
#include "platform/language/WordVectors.h"
#include "platform/security/KeychainHelper.h"
#include "platform/system/CaptureSound.h"
#include "platform/system/ClipboardBackend.h"
#include "platform/system/DesktopEntry.h"
#include "platform/system/DesktopNotifications.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/LoginItem.h"
#include "platform/system/MemoryRelease.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/updates/UpdaterWindows.h"
#include "platform/vision/TextRecognitionEngine.h"
#include "platform/x11/KeyGrabber.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/ShortcutCenter.h"
#include "platform/x11/X11ScreenCaptureService.h"
#include "preferences/GeneralPreferencesView.h"
#include "preferences/PreferencesWindowController.h"
#include "updates/UpdateManager.h"

namespace tavrine {

namespace {

// A time limit the test harness asks for in place of the users' one, in milliseconds: read only
// while tests run, and only a positive whole number counts.
std::optional<int> testTimeLimitMs(const char* variable) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    if (!isRunningTests() || !ok || value <= 0) return std::nullopt;
    return value;
}

// The alert presenter writes the chosen action, the relaunch question reads it.
struct AlertDecisionBox {
    ScreenCapturePermissionAlertAction lastAction = ScreenCapturePermissionAlertAction::cancel;
};

// The coordinator's operations over the capture engine.
PermissionCoordinatorOperations permissionOperations(ScreenCaptureManager& engine, Clock& clock) {
    ScreenCaptureManager* e = &engine;
    auto box = std::make_shared<AlertDecisionBox>();
    PermissionCoordinatorOperations ops;
    ops.passiveCheck = [e] { return e->cgPreflight(); };
    ops.primeCheck = [e]() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await e->probeSCKAccess(false);
    };
    ops.interactiveCheck = [e]() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await e->probeSCKAccess(true);
    };
    ops.alertPresenter = [e, box](PermissionState kind) -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        box->lastAction = co_await e->handlePermissionAlert(kind);
    };
    ops.alertRequestedRelaunch = [box] {
        return box->lastAction == ScreenCapturePermissionAlertAction::restartApp;
    };
    ops.permissionRequester = [e] {
        const auto& request = e->permissionDependencies().cgRequest;
        return request ? request() : false;
    };
    ops.identityProvider = []() -> QCoro::Task<PermissionIdentity> {
        co_await resumeOnMainThread();
        PermissionIdentity identity = co_await PermissionIdentityProvider::shared().identity();
        co_return identity;
    };
    ops.statusMessageSink = [](QString text) { tavrine::statusMessageSink(text); };
    ops.clock = &clock;
    ops.repairSCKAccess = [e]() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
        co_await resumeOnMainThread();
        co_return co_await e->restartReplayd();
    };
    ops.resetTCCEntry = [e]() -> QCoro::Task<bool> {
        co_await resumeOnMainThread();
        co_return co_await e->resetTCCEntry();
    };
    ops.relaunchApp = [e] { e->relaunchApplication(); };
    ops.sckStateResetter = [e] { e->resetSCKFailureFlag(); };
    return ops;
}

// The save of an edited image, its outcome told apart: saved, cancelled by the user (the save
// dialog dismissed) or failed with the error's description.
QCoro::Task<AppCommandController::DerivedImageSave> saveDerivedImageReporting(
    ScreenshotArtifactCoordinator& artifacts, QImage image,
    std::shared_ptr<ProcessedScreenshot> shot, QString kind) {
    using Save = AppCommandController::DerivedImageSave;
    try {
        co_await artifacts.saveDerivedImage(std::move(image), std::move(shot), std::move(kind));
        co_return Save{Save::Outcome::saved, {}};
    } catch (const CancellationError&) {
        co_return Save{Save::Outcome::cancelled, {}};
    } catch (const FileSystemError& e) {
        co_return Save{Save::Outcome::failed, e.localizedDescription()};
    } catch (const std::exception& e) {
        co_return Save{Save::Outcome::failed, QString::fromUtf8(e.what())};
    }
}

// The redaction command's scan of a screenshot without stored findings: the findings, or nothing
// when the text could not be recognised. Only the engine's own error text is logged.
QCoro::Task<std::optional<QList<PIIDetection>>> scanImageForPII(
    std::shared_ptr<const TextLineRecognizing> recognizer, QImage image) {
    std::optional<QList<PIIDetection>> found;
    try {
        QCoro::Task<QList<PIIDetection>> scan =
            PIIDetector::detectInImage(std::move(recognizer), std::move(image));
        found = co_await scan;
    } catch (const std::exception& e) {
        static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("PIIDetection"));
        log.error(QStringLiteral("PII detection failed: {}"), {pub(QString::fromUtf8(e.what()))});
    } catch (...) {
        static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("PIIDetection"));
        log.error(QStringLiteral("PII detection failed: {}"), {pub("unknown error")});
    }
    co_return found;
}

}  // namespace

CompositionRoot::CompositionRoot()
    : m_defaults(UserDefaults::standard()),
      m_clock(Clock::system()),
      m_scheduler(Scheduler::main()),
      m_notifications(NotificationCenter::defaultCenter()) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw std::logic_error("The composition root needs the application object");
    assertMainThread("CompositionRoot");

    // Commands, shortcuts, settings, presets and the shared state.
    m_router = std::make_unique<AppCommandRouter>();
    m_shortcutCenter = new ShortcutCenter(m_defaults, ShortcutCenter::makeSystemBackend(),
                                          &m_notifications, QCoreApplication::instance());
    m_shortcutStore = std::make_unique<ShortcutCenterStore>(*m_shortcutCenter);
    m_settings = std::make_unique<AppSettings>(m_defaults, m_scheduler, *m_shortcutStore);
    m_hotKeys = std::make_unique<HotKeyManager>(*m_shortcutCenter, *m_router);
    m_presets = std::make_unique<PresetManager>(m_defaults);

    // Software updates from the build's release feed, one-time tips and local diagnostics.
    m_updaterWindows = std::make_unique<UpdaterWindows>();
    {
        UpdaterController::Configuration configuration;
        configuration.feedUrl = QUrl(QStringLiteral(TAVRINE_UPDATE_FEED_URL), QUrl::StrictMode);
        if (!ReleaseFeed::isAllowedFeedUrl(configuration.feedUrl))
            m_updateChecksUnavailableReason = updateChecksUnavailableExplanation();
        configuration.currentVersion = QStringLiteral(TAVRINE_VERSION);
        // Under the test harness a shorter time-out may be asked for; 15 s otherwise.
        if (const auto testTimeout = testTimeLimitMs("TAVRINE_UPDATE_TIMEOUT_MS"))
            configuration.timeout = Milliseconds(*testTimeout);
        UpdaterController::Dependencies updater;
        updater.defaults = &m_defaults;
        updater.clock = &m_clock;
        updater.scheduler = &m_scheduler;
        updater.userInterface = m_updaterWindows.get();
        updater.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        m_updates = UpdateManager::make(*m_settings, std::move(configuration), std::move(updater),
                                        m_scheduler);
    }
    m_tips = std::make_unique<OnboardingTipsController>(*m_settings);
    m_crashRecords = std::make_unique<CrashRecordSource>(
        CrashRecordSource::Configuration{.appVersion = QStringLiteral(TAVRINE_VERSION)});
    m_diagnostics = std::make_unique<DiagnosticsReporter>(DiagnosticsReporter::Dependencies{
        .source = m_crashRecords.get(),
        .clock = &m_clock,
        .applicationSupportDirectory = &DiagnosticsReporter::dataFolder,
        .makeUUID = &DiagnosticsReporter::newUUID});
    // After the launch has started them, diagnostics follow the setting at once.
    QObject::connect(m_settings.get(), &AppSettings::anonymousDiagnosticsEnabledChanged,
                     m_diagnostics.get(),
                     [settings = m_settings.get(), diagnostics = m_diagnostics.get()] {
                         diagnostics->setEnabled(settings->anonymousDiagnosticsEnabled());
                     });
    m_state = std::make_unique<AppState>(
        m_defaults, std::nullopt,
        std::make_shared<HistoryPersistenceWorker>(m_defaults, AppState::historyDefaultsKey,
                                                   AppState::legacyHistoryDefaultsKey),
        std::make_shared<EmbeddingStore>(std::nullopt, EmbeddingEngine::modelVersion), m_clock,
        m_scheduler);
    m_historyKeyAccess = std::make_unique<HistoryKeyAccess>(*m_state, &KeychainHelper::keyStore);

    // The capture service of this platform, the engine over it and the permission coordinator.
    // Under the test harness a longer limit of the wait for the screen under our hidden windows
    // may be asked for (the wait ends when the screen is repainted; a loaded machine repaints
    // late); 50 ms otherwise.
    X11ScreenCaptureService::Options captureOptions{.scheduler = &m_scheduler,
                                                    .registry = &OwnWindowRegistry::shared()};
    if (const auto testSettle = testTimeLimitMs("TAVRINE_HIDE_SETTLE_MS"))
        captureOptions.hideSettle = std::chrono::milliseconds(*testSettle);
    const std::shared_ptr<X11ScreenCaptureService> x11Capture =
        X11ScreenCaptureService::make(captureOptions);
    m_captureService = x11Capture;
    {
        ScreenCaptureManager::Dependencies d;
        d.permissionDependencies = ScreenCapturePermissionDependencies::live(m_captureService);
        // A negative preflight counts as missing permission only while no permission request is
        // fresh and nothing has been live-validated in this run.
        d.cgPreflightAuthorityProvider = [this] {
            return !m_permission || !m_permission->store().hasFreshRequestOrLiveValidation();
        };
        d.service = m_captureService;
        d.clock = &m_clock;
        d.scheduler = &m_scheduler;
        m_engine = std::make_unique<ScreenCaptureManager>(std::move(d));
    }
    m_permission = std::make_unique<PermissionCoordinator>(
        m_defaults, permissionOperations(*m_engine, m_clock), m_scheduler);
    m_onboardingPermission = std::make_unique<PermissionCoordinatorOnboarding>(*m_permission);

    // What a capture goes through.
    m_metrics = std::make_unique<CaptureMetricsRecorder>(200, 20);
    m_timeline = std::make_unique<CapturePerformanceRecorder>(m_clock);
    std::shared_ptr<ScreenCaptureService> service = m_captureService;
    auto captureScreenFor = [service](QScreen* screen) -> std::optional<CaptureScreen> {
        if (!screen) return std::nullopt;
        return service->captureScreen(screen);
    };
    // Under the test harness a longer time limit for each display's snapshot may be asked for,
    // so that a loaded machine does not make a test's capture lose a display; 2.0 s otherwise.
    double freezeTimeoutSeconds = CaptureFreezeService::freezeSnapshotTimeoutSeconds;
    if (const auto testTimeout = testTimeLimitMs("TAVRINE_FREEZE_TIMEOUT_MS"))
        freezeTimeoutSeconds = *testTimeout / 1000.0;
    m_freeze = std::make_unique<CaptureFreezeService>(CaptureFreezeService::Dependencies{
        .captureManager = *m_engine,
        .metricsRecorder = *m_metrics,
        .performanceRecorder = *m_timeline,
        .screensProvider = [] { return QGuiApplication::screens(); },
        .captureScreenFor = captureScreenFor,
        .scheduler = m_scheduler,
        .clock = m_clock,
        .snapshotTimeoutSeconds = freezeTimeoutSeconds,
    });
    AppSettings* settings = m_settings.get();
    m_clipboard =
        std::make_unique<ClipboardManager>(QtClipboardBackend::shared(), m_scheduler,
                                           [settings] { return settings->autoClearClipboard(); });
    {
        auto d = ScreenshotArtifactCoordinator::Dependencies::standard(*m_state, *m_settings,
                                                                       *m_presets);
        // An edited image over a screenshot's file: what was read from the old pixels goes, and
        // the new ones are read again (the enrichment service exists before any save runs).
        d.imageReplaced = [this](std::shared_ptr<ProcessedScreenshot> saved) {
            // A failed save's notice of the capture saves this version from now on.
            if (m_saveFailures) m_saveFailures->imageReplaced(saved);
            if (m_enrichment) m_enrichment->reenrichRedacted(std::move(saved));
        };
        // Which files hold an annotation outlives the run: a later annotation after a restart
        // still goes beside the earlier one.
        m_annotatedFiles = std::make_unique<AnnotatedFilesRecord>(m_defaults);
        AnnotatedFilesRecord* annotated = m_annotatedFiles.get();
        d.holdsAnnotation = [annotated](const QString& path) {
            return annotated->holdsAnnotation(path);
        };
        d.annotationWritten = [annotated](const QString& path) {
            annotated->annotationWritten(path);
        };
        m_artifacts = std::make_unique<ScreenshotArtifactCoordinator>(std::move(d));
        // A snippet copied at capture time names the file the automatic save then writes.
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        m_clipboard->setFileLocator(
            [artifacts](const ProcessedScreenshot& shot) { return artifacts->fileLocation(shot); });
    }
    {
        // The beautify window: the theme setting is read as each window opens; copies go through
        // the clipboard manager, saves through the same derived-image save as the other editors.
        ClipboardManager* clipboard = m_clipboard.get();
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        AppState* state = m_state.get();
        BeautifyPreviewController::Dependencies d;
        d.themeName = [settings] { return settings->beautifyThemeName(); };
        d.copyImage = [clipboard](const QImage& image) { clipboard->copyImage(image); };
        d.saveDerivedImage = [artifacts](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                                         QString kind) -> QCoro::Task<DerivedImageSaveOutcome> {
            QCoro::Task<AppCommandController::DerivedImageSave> saving = saveDerivedImageReporting(
                *artifacts, std::move(image), std::move(shot), std::move(kind));
            const AppCommandController::DerivedImageSave result = co_await std::move(saving);
            using Outcome = AppCommandController::DerivedImageSave::Outcome;
            DerivedImageSaveOutcome outcome;
            outcome.kind = result.outcome == Outcome::saved ? DerivedImageSaveOutcome::Kind::saved
                           : result.outcome == Outcome::cancelled
                               ? DerivedImageSaveOutcome::Kind::cancelled
                               : DerivedImageSaveOutcome::Kind::failed;
            outcome.errorDescription = result.errorDescription;
            co_return outcome;
        };
        d.setStatus = [state](const QString& text) { state->setStatusMessage(text); };
        d.acceptsPixelsOf = [artifacts](const ProcessedScreenshot& shot) {
            return artifacts->acceptsEditsOf(shot);
        };
        m_beautify = std::make_unique<BeautifyPreviewController>(std::move(d));
    }
    ScreenCaptureManager* engine = m_engine.get();
    // The root lives as long as the process, so the picker does too; a test's root takes its
    // picker with it.
    // The picker reads the windows afresh each time it comes up: a list kept from earlier (up to
    // a minute old) lacks the windows opened since and has those moved since in their old
    // places, so nothing lights up under the pointer.
    m_picker = std::make_shared<WindowPickerOverlay>(
        [engine]() -> QCoro::Task<std::shared_ptr<const ShareableContent>> {
            co_return co_await engine->shareableContent(true);
        },
        &ScreenSelectionOverlayWindow::defaultSnapshot);
    m_pickerManager = WindowPickerManager::make(m_picker, Milliseconds(30'000), {}, m_scheduler);

    // The panel after every capture hands a picked action to the distribution service, which
    // the pipeline below builds.
    m_quickAccess = QuickAccessOverlay::make(QuickAccessOverlay::Dependencies{
        .appState = *m_state,
        .scheduler = m_scheduler,
        .handleAction =
            [this](CaptureQuickAction action, std::shared_ptr<ProcessedScreenshot> screenshot) {
                if (m_pipeline && m_pipeline->distributionService())
                    m_pipeline->distributionService()->handle(action, std::move(screenshot));
            },
        .screens = [] { return QGuiApplication::screens(); },
        .mainScreen = [] { return QGuiApplication::primaryScreen(); },
        .ownWindows = &OwnWindowRegistry::shared(),
    });
    {
        ClipboardManager* clipboard = m_clipboard.get();
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        m_pinned = std::make_unique<PinnedScreenshotManager>(PinnedScreenshotManager::Dependencies{
            .appState = *m_state,
            .copyImage = [clipboard](const QImage& image) { clipboard->copyImage(image); },
            .mainScreen = [] { return QGuiApplication::primaryScreen(); },
            .ownWindows = &OwnWindowRegistry::shared(),
            .acceptsPixelsOf =
                [artifacts](const QUuid& id, quint64 generation) {
                    return artifacts->acceptsEditsOf(id, generation);
                },
        });
    }

    // On-device enrichment of saved screenshots through one queue of two jobs. The recognition
    // engines and the word vectors are loaded when they are first used, not here.
    const auto recognitionEngine = std::make_shared<const TesseractTextRecognitionEngine>();
    m_textRecognizer = std::make_shared<const OCRTextRecognizer>(recognitionEngine);
    m_metadataGenerator =
        std::make_shared<const SmartMetadataGenerator>(SmartMetadataGenerator::Dependencies{
            .session =
                std::make_shared<SharedLanguageModelSession>(OnDeviceMetadataSession::factory(
                    std::make_shared<const WordVectors>(WordVectors::defaultPath()))),
            .scheduler = &m_scheduler,
            .runningTests = isRunningTests(),
        });
    // What the recognition workers freed goes back to the system once the last job has ended, so
    // the resident size after a burst of captures does not depend on how the burst went.
    m_enrichmentQueue = std::make_shared<CaptureEnrichmentCoordinator>(2, &releaseFreeMemory);
    {
        std::shared_ptr<const OCRTextRecognizer> recognizer = m_textRecognizer;
        std::shared_ptr<const SmartMetadataGenerator> generator = m_metadataGenerator;
        CaptureEnrichmentService::Work work;
        work.recognizeText = [recognizer](QImage image) {
            return recognizer->recognizeText(std::move(image));
        };
        work.recognizeTextObservations = [recognizer](QImage image) {
            return recognizer->recognizeObservations(std::move(image));
        };
        // Each finding carries the box of the words it lies in, not that of its whole line.
        work.detectPII = [](QList<OCRObservation> observations) {
            return runAtIdlePriority([observations = std::move(observations)] {
                return PIIDetector::detect(observations);
            });
        };
        work.embedText = [](QString text) { return EmbeddingEngine::embed(std::move(text)); };
        work.generateMetadata = [generator](QString text, std::optional<QString> application,
                                            std::optional<QString> window) {
            return generator->generate(std::move(text), std::move(application), std::move(window));
        };
        m_enrichment = std::make_shared<CaptureEnrichmentService>(
            *m_state, *m_settings, m_clock, m_enrichmentQueue, std::move(work));
    }

    // A failed automatic save is told on the desktop at once; its Save As puts the capture where
    // the user picks.
    m_desktopNotifications =
        std::make_unique<FreedesktopNotifications>(QDBusConnection::sessionBus());
    {
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        AppState* state = m_state.get();
        AppSettings* settings = m_settings.get();
        std::weak_ptr<CaptureEnrichmentService> enrichment = m_enrichment;
        m_saveFailures = std::make_unique<SaveFailureReporter>(SaveFailureReporter::Dependencies{
            .notifier = *m_desktopNotifications,
            .saveDirectory = [settings] { return settings->saveDirectory(); },
            .saveAs =
                [artifacts](std::shared_ptr<ProcessedScreenshot> screenshot) {
                    return artifacts->saveScreenshotAs(std::move(screenshot));
                },
            .saved =
                [state, enrichment](std::shared_ptr<ProcessedScreenshot> screenshot) {
                    // Saved at last: enriched as an automatic save would have had it.
                    state->setPreviewPhase(CapturePreviewPhase::enrichmentPending,
                                           screenshot->id());
                    if (const auto service = enrichment.lock()) service->enrich(screenshot);
                },
            .setStatus = [state](const QString& text) { state->setStatusMessage(text); },
            // A desktop without a notification service is told in a window of our own.
            .makeWindow =
                [](SaveFailureNoticeWindow::Actions actions) {
                    return SaveFailureWindow::make(std::move(actions),
                                                   &OwnWindowRegistry::shared());
                },
            // Kept across restarts (a logout empties the runtime folder).
            .keptFolder = &paths::keptCapturesDirectory,
            .acceptsPixelsOf =
                [artifacts](const ProcessedScreenshot& shot) {
                    return artifacts->acceptsEditsOf(shot);
                },
        });
        // The object graph outlives the event loop: the notices go when the application quits,
        // and the captures they kept stay for the next start.
        SaveFailureReporter* saveFailures = m_saveFailures.get();
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, m_desktopNotifications.get(),
                             [saveFailures] { saveFailures->keepForNextStart(); });
    }

    const auto overlayPool = std::make_shared<CaptureOverlayWindowPool>();
    {
        auto cursorController = CaptureCursorController::create(m_scheduler);
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        PermissionCoordinator* permission = m_permission.get();
        NotificationCenter* notifications = &m_notifications;
        Scheduler* scheduler = &m_scheduler;
        PresetManager* presets = m_presets.get();
        ClipboardManager* clipboard = m_clipboard.get();
        AppCommandRouter* router = m_router.get();
        OnboardingTipsController* tips = m_tips.get();
        CaptureFreezeService* freeze = m_freeze.get();

        CapturePipeline::Dependencies c;
        c.captureManager = engine;
        c.capturePerformanceRecorder = m_timeline.get();
        c.settings = settings;
        c.appState = m_state.get();
        c.processImage = [scheduler](QImage image, CaptureContext context, bool smartCrop) {
            return ImageProcessor::process(std::move(image), std::move(context), smartCrop,
                                           SmartCropper::Dependencies::standard(*scheduler));
        };
        // Into the preset's subfolder (none: the save folder itself); the location is not needed.
        c.persistArtifact = [artifacts](std::shared_ptr<ProcessedScreenshot> screenshot,
                                        CapturePreset preset) -> QCoro::Task<void> {
            const std::optional<QString> subfolder = preset.subfolder.value_or(QString());
            co_await artifacts->saveScreenshot(std::move(screenshot), subfolder);
        };
        c.handlePermissionFailure = [permission](CaptureMode mode) {
            return CapturePipeline::handOffPermissionFailure(*permission, mode);
        };
        c.quickAccess = m_quickAccess;
        c.postNotification = [notifications](const QString& name, const QVariantMap& userInfo) {
            notifications->post(name, userInfo);
        };
        SaveFailureReporter* saveFailures = m_saveFailures.get();
        c.reportSaveFailure = [saveFailures](std::shared_ptr<ProcessedScreenshot> screenshot,
                                             std::exception_ptr error) {
            saveFailures->report(std::move(screenshot), std::move(error));
        };
        c.selectWindowCapture = m_pickerManager->windowPickerFunction(*engine);
        c.makeAreaCaptureSession = AreaCaptureSessionCoordinator::factory(
            *m_timeline, cursorController, {.scheduler = m_scheduler, .clock = m_clock});
        c.makeFullscreenCaptureSession = FullscreenCaptureSessionCoordinator::factory(
            *m_timeline, cursorController, {.scheduler = m_scheduler, .clock = m_clock});
        c.makeWindowCaptureSession = WindowCaptureSessionCoordinator::factory(
            *m_timeline, *engine, {.scheduler = m_scheduler, .clock = m_clock});
        c.screenCountProvider = [] { return static_cast<int>(QGuiApplication::screens().size()); };
        c.screensProvider = [] { return QGuiApplication::screens(); };
        // The screen of the window with the keyboard focus, else the primary screen.
        c.mainScreenProvider = []() -> QScreen* {
            if (QWindow* focus = QGuiApplication::focusWindow())
                if (focus->screen()) return focus->screen();
            return QGuiApplication::primaryScreen();
        };
        c.delaySleeper = CapturePipeline::schedulerSleeper(m_scheduler);
        c.metricsRecorder = m_metrics.get();
        c.preCaptureFreeze = [freeze](std::optional<CapturePerformanceRecorder::Session> session) {
            return freeze->preCaptureFreeze(session);
        };
        c.sessionState = std::make_shared<CaptureSessionState>(overlayPool, cursorController);
        if (std::unique_ptr<X11KeyGrabber> x11 =
                X11KeyGrabber::create(QCoreApplication::instance()))
            m_countdownEscapeKeys = x11.release();
        else
            m_countdownEscapeKeys = new NullKeyGrabBackend(QCoreApplication::instance());
        CountdownOverlay::shared()->setEscapeKeyGrabber(m_countdownEscapeKeys.data());
        c.countdownOverlay = CountdownOverlay::shared();
        c.captureScreenFor = captureScreenFor;
        c.prewarmWindowContent = [engine] { return engine->prewarmWindowContent(); };
        c.prepareForCaptures = [service] { return service->prepareForCaptures(); };
        c.prepareNextCapture = [service] { service->prepareNextCapture(); };
        c.clock = &m_clock;
        c.scheduler = &m_scheduler;

        CapturePipeline::ServiceDependencies& s = c.services;
        s.detectContext = [] { return detectContext(); };
        s.detectContextAt = [](const CaptureTarget& target) { return detectContextAt(target); };
        s.keyboardWindow = [] { return activeWindow(); };
        s.returnKeyboard = [](quint32 window) { returnKeyboardTo(window); };
        s.presetForCategory = [presets](AppCategory category) {
            return presets->preset(CapturePipeline::builtInPresetName(category));
        };
        s.presetByName = [presets](const QString& name) { return presets->preset(name); };
        s.copyToClipboard = [clipboard](std::shared_ptr<ProcessedScreenshot> screenshot,
                                        CopyMode mode) {
            return CapturePipeline::copyToClipboard(*clipboard, std::move(screenshot), mode);
        };
        // A save the user asks for goes into the save folder itself.
        s.saveCaptureAction = [artifacts](std::shared_ptr<ProcessedScreenshot> screenshot) {
            return artifacts->saveScreenshot(std::move(screenshot), QString());
        };
        s.playSoundAction = [] { CaptureSound::play(); };
        s.dispatchCommand = [router](const AppCommand& command) { router->dispatch(command); };
        s.showTip = [tips](ContextualOnboardingTip tip) { tips->show(tip); };
        s.quickAccess = c.quickAccess;
        s.enrichmentService = m_enrichment;
        {
            std::shared_ptr<const OCRTextRecognizer> recognizer = m_textRecognizer;
            s.recognizeText = [recognizer](QImage image) {
                return recognizer->recognizeText(std::move(image));
            };
        }
        Clock* clock = &m_clock;
        std::shared_ptr<const TextLineRecognizing> textRecognizer = m_textRecognizer;
        s.makeDistributionService =
            [clock, clipboard, saveFailures, artifacts, textRecognizer](
                const CapturePipeline::ServiceDependencies& d,
                std::function<void(std::shared_ptr<ProcessedScreenshot>)> enqueue) {
                std::shared_ptr<QuickAccessPresenting> panel = d.quickAccess;
                return CaptureDistributionService::make(CaptureDistributionService::Dependencies{
                    .appState = *d.appState,
                    .clock = *clock,
                    .copyToClipboard = d.copyToClipboard,
                    .saveCapture = d.saveCaptureAction,
                    .playSound = d.playSoundAction,
                    .enqueueEnrichment = std::move(enqueue),
                    .dispatchCommand = d.dispatchCommand,
                    .showTip = d.showTip,
                    .dismissQuickAccess =
                        [panel] {
                            if (panel) panel->dismiss();
                        },
                    .copyText = [clipboard](const QString& text) { clipboard->copyText(text); },
                    .reportSaveFailure =
                        [saveFailures](std::shared_ptr<ProcessedScreenshot> screenshot,
                                       std::exception_ptr error) {
                            saveFailures->reportPickedSave(std::move(screenshot), std::move(error));
                        },
                    .acceptsPixelsOf =
                        [artifacts](const ProcessedScreenshot& shot) {
                            return artifacts->acceptsEditsOf(shot);
                        },
                    .textRecognizer = textRecognizer,
                });
            };
        m_pipeline = std::make_unique<CapturePipeline>(std::move(c));
        m_distribution = std::dynamic_pointer_cast<CaptureDistributionService>(
            m_pipeline->distributionService());
    }

    // Once the last screenshot is let go (300 s after the last capture), an idle application
    // gives back what captures and their enrichment loaded: the grab buffers nobody holds, what
    // the hidden overlay windows drew (a screen-sized buffer per display), the recognition
    // engines with their models, the word vectors' pages, the sentence encoder's weights, and the
    // heap's free pages. The next capture and the next enrichment load them again.
    // The release off the main thread is this graph's own: its destruction waits for it.
    m_idleRelease =
        std::make_shared<IdleMemoryRelease>([weakEngine = std::weak_ptr(recognitionEngine)] {
            if (const auto engine = weakEngine.lock()) engine->releaseEngines();
            WordVectors::releaseAllPages();
            SentenceEncoder::releaseAll();
            releaseFreeMemory();
        });
    QObject::connect(
        m_state.get(), &AppState::lastScreenshotChanged, m_state.get(),
        [state = m_state.get(), weakCapture = std::weak_ptr(x11Capture),
         weakRelease = std::weak_ptr(m_idleRelease), weakOverlays = std::weak_ptr(overlayPool)] {
            if (state->lastScreenshot()) return;
            QTimer::singleShot(0, state, [state, weakCapture, weakRelease, weakOverlays] {
                if (const auto capture = weakCapture.lock())
                    capture->connection().releaseIdleBuffers();
                if (const auto overlays = weakOverlays.lock(); overlays && !state->isCapturing())
                    overlays->renew();
                if (const auto release = weakRelease.lock()) release->request();
            });
        });

    m_thumbnails = std::make_unique<HistoryThumbnailStore>();

    // The review of a screenshot's personal data: the masked image goes over the screenshot's
    // file (whose record then forgets what was read from the unmasked pixels) and onto the
    // clipboard, in place of the capture's copy there whether or not the file is written.
    {
        ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
        ClipboardManager* clipboard = m_clipboard.get();
        RedactionReviewView::Dependencies d;
        d.appState = m_state.get();
        d.saveDerivedImage = [artifacts](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                                         QString kind) {
            return artifacts->saveDerivedImage(std::move(image), std::move(shot), std::move(kind));
        };
        d.copyImage = [clipboard](const QImage& image) { clipboard->copyImage(image); };
        d.replaceCopiedCapture = [clipboard](std::shared_ptr<ProcessedScreenshot> masked) {
            return clipboard->replaceScreenshotCopy(std::move(masked));
        };
        m_redactionReview = std::make_unique<RedactionReviewController>(std::move(d));
    }

    {
        AppCommandRouter* router = m_router.get();
        AppState* state = m_state.get();
        URLSchemeHandler::Dependencies d;
        d.dispatch = [router](const AppCommand& command) { router->dispatch(command); };
        d.isCapturing = [state] { return state->isCapturing(); };
        d.currentCaptureRequestID = [state] { return state->currentCaptureRequestID(); };
        d.setActivePreset = [settings](const QString& preset) {
            settings->setActivePreset(preset);
        };
        d.isLowProfileCapture = [settings] { return settings->lowProfileCaptureEnabled(); };
        d.hasAreaToRepeat = [state] { return state->lastCaptureRect().has_value(); };
        d.clock = &m_clock;
        d.scheduler = &m_scheduler;
        d.notifications = &m_notifications;
        m_urlHandler = std::make_unique<URLSchemeHandler>(std::move(d));
    }

    // The preferences window.
    m_loginItem = std::make_unique<LoginItem>(LoginItem::defaultAutostartFile(),
                                              InstallLocation::bundlePath());
    {
        PreferencesDependencies d;
        d.settings = m_settings.get();
        d.presets = m_presets.get();
        d.shortcuts = m_shortcutCenter.data();
        d.loginItem = m_loginItem.get();
        d.chooseDirectory = [settings](QWidget* parent) {
            return GeneralPreferencesView::runFolderChooser(parent, settings->saveDirectory());
        };
        d.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        d.about = AboutInfo::fromBuild();
        d.applicationIcon = [] { return QGuiApplication::windowIcon(); };
        d.beautifyThemeNames = GeneralPreferencesView::builtInBeautifyThemeNames();
        d.applicationsDirectory = InstallLocation::applicationsDirectory();
        d.updateChecksUnavailableReason = m_updateChecksUnavailableReason;
        m_preferences = std::make_unique<PreferencesWindowController>(std::move(d));
    }
}

CompositionRoot::~CompositionRoot() {
    // In reverse order of construction; the shortcut centre goes after everything that holds it.
    m_idleRelease.reset();
    m_preferences.reset();
    m_loginItem.reset();
    m_urlHandler.reset();
    m_diagnostics.reset();
    m_crashRecords.reset();
    m_tips.reset();
    m_updates.reset();
    m_updaterWindows.reset();
    m_redactionReview.reset();
    m_thumbnails.reset();
    m_distribution.reset();
    m_pipeline.reset();
    m_saveFailures.reset();
    m_desktopNotifications.reset();
    m_enrichment.reset();
    m_enrichmentQueue.reset();
    m_metadataGenerator.reset();
    m_textRecognizer.reset();
    m_pinned.reset();
    m_quickAccess.reset();
    m_pickerManager.reset();
    m_picker.reset();
    m_beautify.reset();
    if (m_clipboard) m_clipboard->setFileLocator({});
    m_artifacts.reset();
    m_clipboard.reset();
    m_freeze.reset();
    m_timeline.reset();
    m_metrics.reset();
    m_onboardingPermission.reset();
    m_permission.reset();
    m_engine.reset();
    m_captureService.reset();
    m_historyKeyAccess.reset();
    m_state.reset();
    m_presets.reset();
    m_hotKeys.reset();
    m_settings.reset();
    m_shortcutStore.reset();
    delete m_shortcutCenter.data();
    delete m_countdownEscapeKeys.data();
    m_router.reset();
}

UpdateManaging& CompositionRoot::updateManager() {
    return *m_updates;
}

AppCommandController::Routing CompositionRoot::routing() {
    auto entry = m_pipeline->entrypointService();
    std::shared_ptr<CaptureDistributionService> distribution = m_distribution;
    OnboardingTipsController* tips = m_tips.get();
    AppCommandController::Routing r;
    r.captureArea = [entry] { entry->captureArea(); };
    r.captureWindow = [entry] { entry->captureWindow(); };
    r.captureFullscreen = [entry] { entry->captureFullscreen(); };
    r.captureRepeat = [entry] { entry->captureRepeat(); };
    r.captureDelayed = [entry](CaptureMode mode, int seconds) {
        entry->captureDelayed(seconds, mode);
    };
    r.cancelDelayedCapture = [entry] { entry->cancelDelayedCapture(); };
    r.copyLastImage = [distribution] { distribution->copyLastImage(); };
    r.copyLastAsMarkdown = [distribution] { distribution->copyLastAsMarkdown(); };
    r.copyLastWithCitation = [distribution] { distribution->copyLastWithCitation(); };
    r.copyLastOCRText = [distribution] { distribution->copyLastOCRText(); };
    r.saveLastCapture = [distribution] { distribution->saveLastCapture(); };
    r.showTip = [tips](ContextualOnboardingTip tip) { tips->show(tip); };
    return r;
}

AppCommandController::Dependencies CompositionRoot::controllerDependencies() {
    PermissionCoordinator* permission = m_permission.get();
    ScreenshotArtifactCoordinator* artifacts = m_artifacts.get();
    ClipboardManager* clipboard = m_clipboard.get();

    AppCommandController::Dependencies env;
    env.state = m_state.get();
    env.settings = m_settings.get();
    env.clock = &m_clock;
    env.makeOnboardingView = [this](OnboardingFlowState step,
                                    FeatureWindowController& controller) -> QWidget* {
        return makeOnboardingView(step, controller);
    };
    HistoryView::Dependencies history;
    history.scheduler = &m_scheduler;
    history.settings = m_settings.get();
    history.thumbnails = m_thumbnails.get();
    history.keyAccess = m_historyKeyAccess.get();
    history.copyImage = [clipboard](const QImage& image) { clipboard->copyImage(image); };
    {
        AppState* state = m_state.get();
        // The query is embedded at the priority of what the user waits for.
        history.semanticSearch = std::make_shared<EmbeddingSemanticSearch>(
            [](QString text, CancelToken cancel) {
                return EmbeddingEngine::embedForSearch(std::move(text), std::move(cancel));
            },
            [state] { return state->embeddingStore(); });
    }
    env.makeHistoryView = HistoryWindowController::viewFactory(*m_state, std::move(history));
    env.makeAnnotationView =
        [artifacts](std::shared_ptr<ProcessedScreenshot> shot, FeatureWindowController& controller,
                    AppCommandController::AnnotationSaveHandler save) -> QWidget* {
        // A capture without a file is saved where the user picks, so the editor steps aside.
        std::weak_ptr<ProcessedScreenshot> weakShot = shot;
        auto asksWhereToSave = [weakShot] {
            const auto screenshot = weakShot.lock();
            return screenshot && !screenshot->filePath().has_value();
        };
        // An ending that cannot ask (logout, a relaunch) keeps the marks as a file beside the
        // capture's.
        auto keepUnsaved = [artifacts, weakShot](QImage flattened) {
            if (const auto screenshot = weakShot.lock())
                artifacts->keepEditedImageNow(flattened, *screenshot,
                                              ScreenshotArtifactCoordinator::annotatedKind);
        };
        return AnnotationWindowController::makeView(shot->image(), controller.presenter,
                                                    std::move(save), std::move(asksWhereToSave),
                                                    std::move(keepUnsaved));
    };
    BeautifyPreviewController* beautify = m_beautify.get();
    env.makeBeautifyView = [beautify](std::shared_ptr<ProcessedScreenshot> shot) -> QWidget* {
        return beautify->makeView(std::move(shot));
    };
    {
        RedactionReviewController* review = m_redactionReview.get();
        env.makeRedactionReviewView = [review](std::shared_ptr<ProcessedScreenshot> shot,
                                               QList<PIIDetection> detections) -> QWidget* {
            return review->makeView(std::move(shot), std::move(detections));
        };
        env.redactionReviewPresenter = &review->presenter();
    }
    env.beautifyPresenter = &m_beautify->presenter;
    PreferencesWindowController* preferences = m_preferences.get();
    env.showPreferences = [preferences] { preferences->show(); };
    PinnedScreenshotManager* pinned = m_pinned.get();
    env.pin = [pinned](std::shared_ptr<ProcessedScreenshot> shot) { pinned->pin(shot); };
    // A scan of the whole image when no findings are stored; nothing means the scan failed.
    env.detectPII = [recognizer = std::shared_ptr<const TextLineRecognizing>(m_textRecognizer)](
                        QImage image) { return scanImageForPII(recognizer, std::move(image)); };
    env.saveDerivedImage = [artifacts](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                                       QString kind) {
        return saveDerivedImageReporting(*artifacts, std::move(image), std::move(shot),
                                         std::move(kind));
    };
    env.publishedPermissionStatus = [permission] { return permission->permissionUIModel().status; };
    // The Screen Recording item opens the step for how capture stands now: a live check settles
    // what the passive evidence leaves open.
    env.refreshPassiveStatus = [permission] { return permission->refreshStatusWithLiveCheck(); };
    env.runsFromApplicationsFolder = &InstallLocation::runsFromApplicationsFolder;
    return env;
}

void CompositionRoot::useOnboardingHarness(const OnboardingHarnessRequest& request) {
    m_onboardingPermission =
        std::make_unique<ScriptedOnboardingPermission>(request.permissionScript);
    m_removeExecutableAfterCopy = request.removeExecutableAfterCopy;
}

QWidget* CompositionRoot::makeOnboardingView(OnboardingFlowState step,
                                             FeatureWindowController& controller) {
    FeatureWindowController* owner = &controller;
    AppCommandRouter* router = m_router.get();
    OnboardingView::Dependencies d;
    d.settings = m_settings.get();
    d.permission = m_onboardingPermission.get();
    d.scheduler = &m_scheduler;
    d.shortcuts = m_shortcutStore.get();
    d.bundlePath = &InstallLocation::bundlePath;
    d.applicationsDirectory = &InstallLocation::applicationsDirectory;
    d.runsFromApplicationsFolder = &InstallLocation::runsFromApplicationsFolder;
    d.fileOperations = m_removeExecutableAfterCopy
                           ? withExecutableRemovedAfterCopy(AppMover::live())
                           : AppMover::live();
    d.onDismiss = [owner] {
        if (QWidget* window = owner->presenter.window()) window->close();
    };
    d.onStartFirstCapture = [router] { router->dispatch(AppCommand::captureArea); };
    d.quit = [] { applicationQuit::askingFirst(); };
    return new OnboardingView(std::move(d), step);
}

AppDelegate::LaunchFlowServices CompositionRoot::launchFlowServices() {
    PermissionCoordinator* permission = m_permission.get();
    ScreenCaptureManager* engine = m_engine.get();
    CapturePipeline* pipeline = m_pipeline.get();
    AppDelegate::LaunchFlowServices s;
    s.takePendingCaptureResume = [permission] { return permission->takePendingCaptureResume(); };
    s.refreshPassiveStatus = [permission] { return permission->refreshPassiveStatus(false); };
    s.validateInteractively = [permission] {
        return permission->validate([permission] { return permission->runInteractiveCheck(); });
    };
    s.prewarmWindowContent = [engine] { return engine->prewarmWindowContent(); };
    s.prewarmAreaCapture = [pipeline] { return pipeline->prewarmAreaCapture(); };
    return s;
}

AppDelegate::Dependencies CompositionRoot::delegateDependencies() {
    AppState* state = m_state.get();
    HotKeyManager* hotKeys = m_hotKeys.get();
    URLSchemeHandler* urls = m_urlHandler.get();
    DiagnosticsReporter* diagnostics = m_diagnostics.get();
    LoginItem* loginItem = m_loginItem.get();

    AppDelegate::Dependencies s;
    s.state = state;
    s.settings = m_settings.get();
    s.router = m_router.get();
    s.notifications = &m_notifications;
    s.clock = &m_clock;
    s.scheduler = &m_scheduler;
    s.isRunningTests = &isRunningTests;
    s.runsFromApplicationsFolder = &InstallLocation::runsFromApplicationsFolder;
    s.removeTemporaryCaptureFiles = [] {
        AppDelegate::removeTemporaryCaptureFiles(paths::privateTemporaryDirectory());
    };
    SaveFailureReporter* saveFailures = m_saveFailures.get();
    s.offerKeptCaptures = [saveFailures] { saveFailures->offerKeptCaptures(); };
    // There is no translocation here: a copy always runs where it lies.
    s.relaunchInstalledCopyIfTranslocated = [] { return false; };
    s.loadHistory = [state] { return HistoryLoader::loadHistory(*state); };
    std::weak_ptr<CaptureEnrichmentService> enrichment = m_enrichment;
    s.loadEmbeddingStore = [state, enrichment]() -> QCoro::Task<void> {
        co_await resumeOnMainThread();
        std::shared_ptr<EmbeddingStoring> store = state->embeddingStore();
        if (!store) co_return;
        // The store keeps the entries of the history's screenshots only: the ids are taken and
        // the load handed to the store in one go, so that every later change comes after it.
        QSet<QUuid> history;
        for (const ScreenshotItem& item : state->recentScreenshots()) history.insert(item.id);
        QCoro::Task<void> loading = store->loadForHistory(std::move(history));
        co_await loading;
        // The vectors it lacks (of an earlier model, or not written before the last quit) are
        // computed again in the background, not awaited.
        co_await resumeOnMainThread();
        spawn([enrichment](CancelToken) -> QCoro::Task<void> {
            std::shared_ptr<CaptureEnrichmentService> service = enrichment.lock();
            if (!service) co_return;
            QCoro::Task<int> recompute = service->recomputeEmbeddings();
            service.reset();
            co_await recompute;
        });
    };
    s.auditHistoryStoragePermissions = [state] {
        HistoryLoader::auditHistoryStoragePermissions(*state);
    };
    s.startDiagnostics = [diagnostics](bool enabled) { diagnostics->start(enabled); };
    s.registerHotKeys = [hotKeys] { hotKeys->registerShortcuts(); };
    s.ensureDirectory = [](const QString& path, QString* error) {
        try {
            FileOrganizer::ensureDirectory(path);
            return true;
        } catch (const FileSystemError& e) {
            // The status line says which folder; the text also goes to the log, which names
            // no place of the user's.
            if (error) *error = e.descriptionWithoutFolder();
        } catch (const std::exception& e) {
            if (error) *error = QString::fromLocal8Bit(e.what());
        }
        return false;
    };
    // An entry of ours left behind by a moved or renamed copy starts this one again.
    s.loginItemStatus = [loginItem] {
        loginItem->repairEntry();
        return loginItem->status();
    };
    s.registerLoginItem = [loginItem](QString* error) { return loginItem->registerItem(error); };
    s.refreshDesktopEntry = [] { DesktopEntry(InstallLocation::bundlePath()).refresh(); };
    s.handleURL = [urls](const QString& url, const AppDelegate::URLAnswer& answer) {
        urls->handle(url, answer);
    };
    s.flushHistory = [state] { state->flushHistoryOnTermination(); };
    s.launchFlow = launchFlowServices();
    s.makeRouting = [this] { return routing(); };
    s.controllerDependencies = controllerDependencies();
    return s;
}

}  // namespace tavrine
