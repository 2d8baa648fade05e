/*
 * Checks and completes the collaborators of a capture, then wires them into the services that
 * carry it out. The constructor builds the resolver, enrichment and distribution services at once
 * through makeServices(). The execution and entry services wait for their first read, and
 * entrypointService() calls executionService(), so the captures it starts and direct callers share
 * one instance. The session state is shared as well: prewarmAreaCapture() fills its overlay pool,
 * and the entry service is given the same state. The static functions work from their arguments
 * alone, without a pipeline.
 */
#include "capture/pipeline/CapturePipeline.h"

#include <stdexcept>

#include "capture/output/ClipboardManager.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

// The text is a key for a preset lookup by name, so it must match the stored preset's name
// exactly. The switch has no default: chat, other and a value outside the list all leave through
// the last return, so the result is never empty.
QString CapturePipeline::builtInPresetName(AppCategory category) {
    switch (category) {
        case AppCategory::code:
            return QStringLiteral("Code Snippet");
        case AppCategory::lecture:
            return QStringLiteral("Lecture Notes");
        case AppCategory::web:
        case AppCategory::document:
            return QStringLiteral("Assignment");
        case AppCategory::chat:
        case AppCategory::other:
            break;
    }
    return QStringLiteral("Quick Capture");
}

// Settings and clock are dereferenced without a check, so a direct caller must set both; the
// constructor tests them before it calls.
CapturePipeline::Services CapturePipeline::makeServices(const ServiceDependencies& deps) {
    Services services;
    services.requestResolver = std::make_shared<CaptureRequestResolver>(
        *deps.settings, deps.detectContext, deps.presetForCategory, deps.presetByName, *deps.clock);
    services.requestResolver->setDetectContextAt(deps.detectContextAt);

    // Tested before the distribution builder runs, so the builder never gets a queue function with
    // no service behind it.
    std::shared_ptr<CaptureEnrichmentServicing> enrichment = deps.enrichmentService;
    if (!enrichment) throw std::invalid_argument("CapturePipeline has no enrichment service");
    services.enrichmentService = enrichment;

    // The distribution service will hold this function, so a strong pointer here would keep the
    // enrichment service alive through it, and would form a cycle if enrichment ever held
    // distribution. Once the enrichment service is gone, the lock fails and the screenshot is
    // dropped without an error.
    std::weak_ptr<CaptureEnrichmentServicing> weakEnrichment = enrichment;
    auto enqueueEnrichment = [weakEnrichment](std::shared_ptr<ProcessedScreenshot> screenshot) {
        if (auto service = weakEnrichment.lock()) service->enrich(std::move(screenshot));
    };
    // Calling an empty std::function would throw std::bad_function_call. With this test, a missing
    // builder and a builder that returns null both end in the same std::invalid_argument below.
    if (deps.makeDistributionService)
        services.distributionService = deps.makeDistributionService(deps, enqueueEnrichment);
    if (!services.distributionService)
        throw std::invalid_argument("CapturePipeline has no distribution service");
    return services;
}

// The parameter has been moved from by the time the body runs, so every check reads m_config.
// These seven pointers are dereferenced later without another test.
CapturePipeline::CapturePipeline(Dependencies dependencies) : m_config(std::move(dependencies)) {
    if (!m_config.captureManager || !m_config.capturePerformanceRecorder || !m_config.settings ||
        !m_config.appState || !m_config.metricsRecorder || !m_config.clock || !m_config.scheduler)
        throw std::invalid_argument("CapturePipeline is missing a required collaborator");
    // A copy is completed here, so m_config.services keeps what the caller put in. Code that needs
    // settings, state or clock later must read them from m_config itself, as both service getters
    // do.
    ServiceDependencies deps = m_config.services;
    deps.settings = m_config.settings;
    deps.appState = m_config.appState;
    deps.clock = m_config.clock;
    // A panel set in the service inputs wins for distribution. The execution service takes
    // m_config.quickAccess in either case, so the two can differ when both are set.
    if (!deps.quickAccess) deps.quickAccess = m_config.quickAccess;
    m_services = makeServices(deps);
}

// Resolver, distribution and enrichment are the instances made by the constructor, so state kept
// in them, such as a context taken by the resolver, is seen by the execution service too.
std::shared_ptr<CaptureExecutionService> CapturePipeline::executionService() {
    if (m_executionService) return m_executionService;
    // The function below holds its own reference to the panel and not the pipeline, so the panel
    // lives as long as the function does.
    std::shared_ptr<QuickAccessPresenting> quickAccess = m_config.quickAccess;
    CaptureExecutionService::Dependencies deps{
        .settings = *m_config.settings,
        .appState = *m_config.appState,
        .requestResolver = m_services.requestResolver,
        .distributionService = m_services.distributionService,
        .enrichmentService = m_services.enrichmentService,
        .capturePerformanceRecorder = *m_config.capturePerformanceRecorder,
        .processImage = m_config.processImage,
        .persistArtifact = m_config.persistArtifact,
        .handlePermissionFailure = m_config.handlePermissionFailure,
        .showQuickAccess =
            [quickAccess](std::shared_ptr<ProcessedScreenshot> screenshot) {
                if (quickAccess) quickAccess->show(std::move(screenshot));
            },
        .postNotification = m_config.postNotification,
        .metricsRecorder = *m_config.metricsRecorder,
        .logger = Logger(QStringLiteral("com.tavrine.app"), QStringLiteral("CapturePipeline")),
        .clock = *m_config.clock,
        .scheduler = *m_config.scheduler,
        .reportSaveFailure = m_config.reportSaveFailure,
        .prepareNextCapture = m_config.prepareNextCapture,
    };
    m_executionService = std::make_shared<CaptureExecutionService>(std::move(deps));
    return m_executionService;
}

// Members are read again after the first wait, so the pipeline must outlive the returned task. The
// three steps run one after another; an error in one reaches the caller and skips the rest.
QCoro::Task<void> CapturePipeline::prewarmAreaCapture() {
    assertMainThread("CapturePipeline::prewarmAreaCapture");
    // The grabs are readied in the background first; the windows are built on a later turn of
    // the event loop, so that whoever started this goes on at once.
    if (m_config.prepareForCaptures) {
        // The copy lives in the coroutine frame, so the function and its captures stay valid while
        // its task is suspended.
        auto prepare = m_config.prepareForCaptures;
        QCoro::Task<void> preparing = prepare();
        co_await std::move(preparing);
    }
    // Without a session state or a pool this step is skipped, and the encoder is still warmed up.
    if (const auto& state = m_config.sessionState; state && state->overlayWindowPool)
        state->overlayWindowPool->prewarm(state->cursorController);
    // The first PNG of a run starts the writer's threads and gives them their working memory;
    // one blank screen's worth here keeps that out of the first capture.
    QCoro::Task<void> encoding = runInBackground([] {
        // At four bytes a pixel this is 1920 × 1080 × 4 = 8,294,400 bytes of pixels. The image is
        // made inside the background function, so no pixel data is shared with the main thread.
        QImage blank(1920, 1080, QImage::Format_RGB32);
        blank.fill(Qt::white);
        (void)imaging::encodePNG(blank);
    });
    co_await std::move(encoding);
}

// The keyboard functions come from m_config.services, while the other operations come from
// m_config. Both getters store their result before returning it, so a later change to the
// configuration would not reach a service already made.
std::shared_ptr<CaptureEntrypointService> CapturePipeline::entrypointService() {
    if (m_entrypointService) return m_entrypointService;
    CaptureEntrypointService::Dependencies deps{
        .appState = *m_config.appState,
        .capturePerformanceRecorder = *m_config.capturePerformanceRecorder,
        .sessionState = m_config.sessionState,
        .handlePermissionFailure = m_config.handlePermissionFailure,
        .selectWindowCapture = m_config.selectWindowCapture,
        .makeAreaCaptureSession = m_config.makeAreaCaptureSession,
        .makeFullscreenCaptureSession = m_config.makeFullscreenCaptureSession,
        .makeWindowCaptureSession = m_config.makeWindowCaptureSession,
        .executionService = executionService(),
        .captureManager = *m_config.captureManager,
        .preCaptureFreeze = m_config.preCaptureFreeze,
        .prewarmWindowContent = m_config.prewarmWindowContent,
        .metricsRecorder = *m_config.metricsRecorder,
        .screenCountProvider = m_config.screenCountProvider,
        .screensProvider = m_config.screensProvider,
        .mainScreenProvider = m_config.mainScreenProvider,
        .delaySleeper = m_config.delaySleeper,
        .settings = *m_config.settings,
        .countdownOverlay = m_config.countdownOverlay,
        .captureScreenFor = m_config.captureScreenFor,
        .clock = *m_config.clock,
        .scheduler = *m_config.scheduler,
        .keyboard = {.keyboardWindow = m_config.services.keyboardWindow,
                     .returnKeyboard = m_config.services.returnKeyboard},
    };
    m_entrypointService = std::make_shared<CaptureEntrypointService>(std::move(deps));
    return m_entrypointService;
}

// The task owns its share of the screenshot, but holds the clipboard manager by reference, so the
// manager must live until the copy ends.
QCoro::Task<void> CapturePipeline::copyToClipboard(ClipboardManager& clipboard,
                                                   std::shared_ptr<ProcessedScreenshot> screenshot,
                                                   CopyMode mode) {
    QCoro::Task<void> copying = clipboard.copyScreenshot(std::move(screenshot), mode);
    co_await std::move(copying);
}

// The mode is stored before the validation starts, so the capture is already remembered if the
// repair leads to a relaunch.
QCoro::Task<void> CapturePipeline::handOffPermissionFailure(PermissionCoordinator& coordinator,
                                                            CaptureMode mode) {
    // Clears the relaunch flag, then stores the mode with the coordinator's current time.
    coordinator.savePendingCaptureResume(mode);
    // The operation keeps a plain pointer and owns nothing, so the coordinator must live until the
    // validation has ended.
    PermissionCoordinator* target = &coordinator;
    PermissionCoordinator::ValidationOperation operation = [target]() {
        return target->handleCaptureFailure();
    };
    co_await coordinator.validate(std::move(operation));
}

// The returned function refers to the scheduler, which must outlive it and each sleep it starts.
CaptureEntrypointService::DelaySleeper CapturePipeline::schedulerSleeper(Scheduler& scheduler) {
    return [&scheduler](quint64 nanoseconds, CancelToken token) -> QCoro::Task<void> {
        // Whole milliseconds only, rounded down: 1,500,000 ns becomes 1 ms, and anything under
        // 1,000,000 ns becomes 0.
        const auto ms = static_cast<long long>(nanoseconds / 1'000'000ULL);
        co_await scheduler.sleep(Milliseconds(ms), std::move(token));
    };
}

}  // namespace tavrine
