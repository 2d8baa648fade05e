#pragma once

#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "app/AppCommandController.h"
#include "app/AppDelegate.h"
#include "onboarding/OnboardingHarness.h"
#include "platform/x11/ShortcutCenter.h"

namespace tavrine {

class AppCommandRouter;
class AppSettings;
class BeautifyPreviewController;
class AppState;
class CaptureFreezeService;
class CaptureMetricsRecorder;
class CapturePerformanceRecorder;
class CapturePipeline;
class ClipboardManager;
class HistoryKeyAccess;
class HistoryThumbnailStore;
class HotKeyManager;
class IdleMemoryRelease;
class CaptureDistributionService;
class CaptureEnrichmentCoordinator;
class CaptureEnrichmentService;
class OCRTextRecognizer;
class SmartMetadataGenerator;
class LoginItem;
class OnboardingPermissionCoordinating;
class PinnedScreenshotManager;
class PermissionCoordinator;
class PreferencesWindowController;
class QuickAccessOverlay;
class RedactionReviewController;
class PresetManager;
class ScreenCaptureManager;
class ScreenCaptureService;
class ScreenshotArtifactCoordinator;
class KeyGrabBackend;
class ShortcutCenter;
class ShortcutCenterStore;
class URLSchemeHandler;
class UserDefaults;
class WindowPickerManager;
class WindowPickerOverlay;
class CrashRecordSource;
class FreedesktopNotifications;
class SaveFailureReporter;
class AnnotatedFilesRecord;
class DiagnosticsReporter;
class OnboardingTipsController;
class UpdateManager;
class UpdateManaging;
class UpdaterWindows;

// The production object graph, built once at launch after the application object exists: the
// shared state and settings, the capture service (X11, chosen here and nowhere else), the capture
// engine, the permission coordinator, the capture pipeline, the global shortcuts, the URL handler,
// enrichment and the editing windows. Everything is built in the constructor, in
// dependency order; every collaborator is passed explicitly. Main thread.
class CompositionRoot {
public:
    CompositionRoot();
    ~CompositionRoot();
    CompositionRoot(const CompositionRoot&) = delete;
    CompositionRoot& operator=(const CompositionRoot&) = delete;

    // What the application delegate is made from.
    AppDelegate::Dependencies delegateDependencies();
    // The command controller's routing and dependencies.
    AppCommandController::Routing routing();
    AppCommandController::Dependencies controllerDependencies();

    UserDefaults& defaults() { return m_defaults; }
    Clock& clock() { return m_clock; }
    Scheduler& scheduler() { return m_scheduler; }
    NotificationCenter& notifications() { return m_notifications; }
    AppCommandRouter& router() { return *m_router; }
    ShortcutCenter& shortcuts() { return *m_shortcutCenter; }
    AppSettings& settings() { return *m_settings; }
    AppState& state() { return *m_state; }
    PresetManager& presets() { return *m_presets; }
    HotKeyManager& hotKeys() { return *m_hotKeys; }
    ScreenCaptureService& captureService() { return *m_captureService; }
    ScreenCaptureManager& engine() { return *m_engine; }
    PermissionCoordinator& permission() { return *m_permission; }
    ClipboardManager& clipboard() { return *m_clipboard; }
    ScreenshotArtifactCoordinator& artifacts() { return *m_artifacts; }
    BeautifyPreviewController& beautifyPreview() { return *m_beautify; }
    CapturePipeline& pipeline() { return *m_pipeline; }
    CaptureDistributionService& distribution() { return *m_distribution; }
    QuickAccessOverlay& quickAccess() { return *m_quickAccess; }
    PinnedScreenshotManager& pinnedScreenshots() { return *m_pinned; }
    URLSchemeHandler& urlHandler() { return *m_urlHandler; }
    PreferencesWindowController& preferences() { return *m_preferences; }
    RedactionReviewController& redactionReview() { return *m_redactionReview; }
    OnboardingPermissionCoordinating& onboardingPermission() { return *m_onboardingPermission; }

    // Test harness only: the onboarding window answers from a scripted permission model and, when
    // asked, its move loses the copied executable before verification.
    void useOnboardingHarness(const OnboardingHarnessRequest& request);
    // The first-run window's content at a step, closing through the controller's presenter.
    QWidget* makeOnboardingView(OnboardingFlowState step, FeatureWindowController& controller);
    UpdateManaging& updateManager();
    // Why update checks can never run in this build (no usable release feed), or nothing.
    const std::optional<QString>& updateChecksUnavailableReason() const {
        return m_updateChecksUnavailableReason;
    }
    OnboardingTipsController& tips() { return *m_tips; }
    DiagnosticsReporter& diagnostics() { return *m_diagnostics; }

private:
    AppDelegate::LaunchFlowServices launchFlowServices();

    UserDefaults& m_defaults;
    Clock& m_clock;
    Scheduler& m_scheduler;
    NotificationCenter& m_notifications;
    std::unique_ptr<AppCommandRouter> m_router;
    // Parented to the application object too, so that the grabs are released while the X
    // connection is still there however long this graph lives.
    QPointer<ShortcutCenter> m_shortcutCenter;
    // Escape, grabbed while a countdown badge is up. Parented to the application object as well.
    QPointer<KeyGrabBackend> m_countdownEscapeKeys;
    std::unique_ptr<ShortcutCenterStore> m_shortcutStore;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<HotKeyManager> m_hotKeys;
    std::unique_ptr<PresetManager> m_presets;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<HistoryKeyAccess> m_historyKeyAccess;
    std::shared_ptr<ScreenCaptureService> m_captureService;
    std::unique_ptr<ScreenCaptureManager> m_engine;
    std::unique_ptr<PermissionCoordinator> m_permission;
    std::unique_ptr<OnboardingPermissionCoordinating> m_onboardingPermission;
    bool m_removeExecutableAfterCopy = false;
    std::unique_ptr<CaptureMetricsRecorder> m_metrics;
    std::unique_ptr<CapturePerformanceRecorder> m_timeline;
    std::unique_ptr<CaptureFreezeService> m_freeze;
    std::unique_ptr<ClipboardManager> m_clipboard;
    std::unique_ptr<ScreenshotArtifactCoordinator> m_artifacts;
    std::unique_ptr<BeautifyPreviewController> m_beautify;
    std::shared_ptr<WindowPickerOverlay> m_picker;
    std::shared_ptr<WindowPickerManager> m_pickerManager;
    std::shared_ptr<QuickAccessOverlay> m_quickAccess;
    std::unique_ptr<PinnedScreenshotManager> m_pinned;
    // The text recogniser (its engines start on first use), the one enrichment queue of the
    // process and the service that feeds it.
    std::shared_ptr<const OCRTextRecognizer> m_textRecognizer;
    std::shared_ptr<const SmartMetadataGenerator> m_metadataGenerator;
    std::shared_ptr<CaptureEnrichmentCoordinator> m_enrichmentQueue;
    std::shared_ptr<IdleMemoryRelease> m_idleRelease;
    std::shared_ptr<CaptureEnrichmentService> m_enrichment;
    // The desktop's notifications, and what tells them that an automatic save failed.
    std::unique_ptr<FreedesktopNotifications> m_desktopNotifications;
    std::unique_ptr<SaveFailureReporter> m_saveFailures;
    std::unique_ptr<AnnotatedFilesRecord> m_annotatedFiles;
    std::unique_ptr<CapturePipeline> m_pipeline;
    std::shared_ptr<CaptureDistributionService> m_distribution;
    std::unique_ptr<HistoryThumbnailStore> m_thumbnails;
    std::unique_ptr<RedactionReviewController> m_redactionReview;
    std::unique_ptr<URLSchemeHandler> m_urlHandler;
    std::unique_ptr<LoginItem> m_loginItem;
    std::unique_ptr<PreferencesWindowController> m_preferences;
    std::unique_ptr<UpdaterWindows> m_updaterWindows;
    std::unique_ptr<UpdateManager> m_updates;
    std::optional<QString> m_updateChecksUnavailableReason;
    std::unique_ptr<OnboardingTipsController> m_tips;
    std::unique_ptr<CrashRecordSource> m_crashRecords;
    std::unique_ptr<DiagnosticsReporter> m_diagnostics;
};

}  // namespace tavrine
