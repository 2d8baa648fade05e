#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "capture/pipeline/AppCategory.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "capture/pipeline/CaptureRequestResolver.h"
#include "capture/pipeline/DistributionServicing.h"
#include "capture/pipeline/EnrichmentServicing.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "model/AppCommand.h"
#include "model/CapturePreset.h"
#include "model/ContextualOnboardingTip.h"

namespace tavrine {

class AppSettings;
class AppState;
class CaptureMetricsRecorder;
class CapturePerformanceRecorder;
class ClipboardManager;
class PermissionCoordinator;
class ScreenCaptureManaging;

// The capture road: holds every collaborator of a capture (engine, timeline and metrics, settings
// and state, freeze, session state, resolver, enrichment and distribution) and a set of
// replaceable operations, and builds from them, on first use, the execution service and the entry
// service. The application reaches
// captures only through entrypointService() and the copy and save actions through
// distributionService(). Main thread only.
class CapturePipeline final {
public:
    // The inputs of makeServices.
    struct ServiceDependencies {
        AppSettings* settings = nullptr;
        AppState* appState = nullptr;
        Clock* clock = nullptr;
        std::function<DetectedContext()> detectContext;
        // The application of a capture's target (a picked window, an area): see
        // CaptureRequestResolver::setCaptureTarget. May be empty.
        std::function<DetectedContext(const CaptureTarget&)> detectContextAt;
        // The window that has the keyboard now (0: none), read when a capture is about to take it.
        std::function<quint32()> keyboardWindow;
        // Gives the keyboard back to a window once our overlays are gone, unless the user has
        // moved to a window of another application meanwhile.
        std::function<void(quint32 window)> returnKeyboard;
        std::function<std::optional<CapturePreset>(AppCategory)> presetForCategory;
        std::function<std::optional<CapturePreset>(const QString&)> presetByName;
        std::function<QCoro::Task<void>(std::shared_ptr<ProcessedScreenshot>, CopyMode)>
            copyToClipboard;
        std::function<QCoro::Task<QString>(std::shared_ptr<ProcessedScreenshot>)> saveCaptureAction;
        std::function<void()> playSoundAction;
        RecognizeTextFunction recognizeText;
        std::function<void(const AppCommand&)> dispatchCommand;
        std::function<void(ContextualOnboardingTip)> showTip;
        std::shared_ptr<QuickAccessPresenting> quickAccess;
        // The composition's enrichment service, with its job queue. Required.
        std::shared_ptr<CaptureEnrichmentServicing> enrichmentService;
        // Builds the distribution service from these inputs and the enrichment queue of the same
        // composition. Required.
        std::function<std::shared_ptr<CaptureDistributionServicing>(
            const ServiceDependencies&,
            std::function<void(std::shared_ptr<ProcessedScreenshot>)> enqueueEnrichment)>
            makeDistributionService;
    };

    struct Services {
        std::shared_ptr<CaptureRequestResolver> requestResolver;
        std::shared_ptr<CaptureEnrichmentServicing> enrichmentService;
        std::shared_ptr<CaptureDistributionServicing> distributionService;
    };

    // Everything the pipeline holds; the composition root gives the real collaborators, tests
    // fakes. The pointers are required.
    struct Dependencies {
        ScreenCaptureManaging* captureManager = nullptr;
        CapturePerformanceRecorder* capturePerformanceRecorder = nullptr;
        AppSettings* settings = nullptr;
        AppState* appState = nullptr;
        CaptureExecutionService::ProcessImageFunction processImage;
        CaptureExecutionService::PersistArtifactFunction persistArtifact;
        CaptureExecutionService::PermissionFailureHandler handlePermissionFailure;
        std::shared_ptr<QuickAccessPresenting> quickAccess;
        CaptureExecutionService::PostNotificationFunction postNotification;
        // Tells the user that an automatic save failed; may be empty.
        CaptureExecutionService::ReportSaveFailureFunction reportSaveFailure;
        WindowPickerFunction selectWindowCapture;
        AreaCaptureSessionFactory makeAreaCaptureSession;
        FullscreenCaptureSessionFactory makeFullscreenCaptureSession;
        WindowCaptureSessionFactory makeWindowCaptureSession;
        std::function<int()> screenCountProvider;
        std::function<QList<QScreen*>()> screensProvider;
        std::function<QScreen*()> mainScreenProvider;
        CaptureEntrypointService::DelaySleeper delaySleeper;
        CaptureMetricsRecorder* metricsRecorder = nullptr;
        CaptureEntrypointService::PreCaptureFreezeFunction preCaptureFreeze;
        std::shared_ptr<CaptureSessionState> sessionState;
        std::shared_ptr<CountdownPresenting> countdownOverlay;
        CaptureEntrypointService::CaptureScreenFunction captureScreenFor;
        ContentPrewarmFunction prewarmWindowContent;
        // Readies the display grabs ahead of the first frozen snapshot; may be empty.
        std::function<QCoro::Task<void>()> prepareForCaptures;
        // Readies the next capture after each one has ended; may be empty.
        std::function<void()> prepareNextCapture;
        Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;
        // The inputs of makeServices (settings, state and clock are filled in from above).
        ServiceDependencies services;
    };

    // Throws std::invalid_argument when a required pointer is missing.
    explicit CapturePipeline(Dependencies dependencies);
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    // Made on first read; the same instance afterwards. The entry service holds the execution
    // service that executionService() returns.
    std::shared_ptr<CaptureEntrypointService> entrypointService();
    std::shared_ptr<CaptureExecutionService> executionService();
    const std::shared_ptr<CaptureDistributionServicing>& distributionService() const {
        return m_services.distributionService;
    }
    const std::shared_ptr<CaptureEnrichmentServicing>& enrichmentService() const {
        return m_services.enrichmentService;
    }
    const std::shared_ptr<CaptureRequestResolver>& requestResolver() const {
        return m_services.requestResolver;
    }
    const std::shared_ptr<CaptureSessionState>& sessionState() const {
        return m_config.sessionState;
    }
    const Dependencies& dependencies() const { return m_config; }
    // Builds the area overlay windows for the current displays and readies the display grabs,
    // so that the first capture after launch shows its overlay as quickly as the later ones.
    // Nothing is shown or captured.
    QCoro::Task<void> prewarmAreaCapture();

    // Always true; the freeze decision rests on the low-profile setting alone.
    bool freezeScreensEnabled() const { return true; }

    // Builds the resolver, the enrichment service and the distribution service from one set of
    // inputs, without the pipeline. Throws std::invalid_argument when the distribution service
    // cannot be made.
    static Services makeServices(const ServiceDependencies& dependencies);

    // The built-in preset a category maps to: "Code Snippet", "Lecture Notes", "Assignment" (web
    // and document) or "Quick Capture" (chat and other).
    static QString builtInPresetName(AppCategory category);

    // The copy of a screenshot in a copy mode: PNG bytes, Markdown, citation or all formats, which
    // the clipboard manager remembers as the clipboard's capture. Errors reach the caller
    // unchanged.
    static QCoro::Task<void> copyToClipboard(ClipboardManager& clipboard,
                                             std::shared_ptr<ProcessedScreenshot> screenshot,
                                             CopyMode mode);

    // The hand-off of a capture refused for missing permission: clears the relaunch flag,
    // remembers the capture for a resume after a relaunch, then runs the coordinator's diagnosis
    // and repair as the one validation in flight.
    static QCoro::Task<void> handOffPermissionFailure(PermissionCoordinator& coordinator,
                                                      CaptureMode mode);

    // A sleep on the scheduler that ends at once, without an error, when the token is cancelled.
    static CaptureEntrypointService::DelaySleeper schedulerSleeper(Scheduler& scheduler);

private:
    Dependencies m_config;
    Services m_services;
    std::shared_ptr<CaptureExecutionService> m_executionService;
    std::shared_ptr<CaptureEntrypointService> m_entrypointService;
};

}  // namespace tavrine
