// The production collaborators of the capture pipeline.
#include <QGuiApplication>
#include <QWindow>

#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/PresetManager.h"
#include "capture/session/AreaCaptureSessionCoordinator.h"
#include "capture/overlay/CaptureCursorController.h"
#include "capture/session/CaptureFreezeService.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/overlay/CaptureOverlayWindowPool.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/pipeline/CapturePipeline.h"
#include "capture/output/ClipboardManager.h"
#include "capture/overlay/CountdownOverlay.h"
#include "capture/session/FullscreenCaptureSessionCoordinator.h"
#include "capture/output/ImageProcessor.h"
#include "model/ProcessedScreenshot.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/session/WindowCaptureSessionCoordinator.h"
#include "capture/session/WindowPickerManager.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/system/CaptureSound.h"
#include "platform/x11/X11ScreenCaptureService.h"

namespace tavrine {

// Gathers the process-wide instances and wraps their calls as the replaceable operations of the
// pipeline. Plain pointers are taken to the shared objects, so nothing here owns them. Many
// functions look up their shared instance when they are called, so that instance need not be
// touched while the configuration is being built.
CapturePipeline::Configuration CapturePipeline::Configuration::production() {
    ScreenCaptureManager& engine = ScreenCaptureManager::shared();
    CapturePerformanceRecorder& timeline = CapturePerformanceRecorder::shared();
    // One controller serves the area factory, the fullscreen factory and the session state, so
    // prewarmed overlay windows and live sessions work with the same cursor.
    auto cursorController = CaptureCursorController::create();

    Configuration c;
    c.captureManager = &engine;
    c.capturePerformanceRecorder = &timeline;
    c.settings = &AppSettings::shared();
    c.appState = &AppState::shared();
    // Image and context arrive by value and are moved on, so the processing step gets its own
    // without an extra copy.
    c.processImage = [](QImage image, CaptureContext context, bool smartCrop) {
        return ImageProcessor::process(std::move(image), std::move(context), smartCrop);
    };
    // Into the preset's subfolder (none: the save folder itself); the location is not needed.
    c.persistArtifact = [](std::shared_ptr<ProcessedScreenshot> screenshot,
                           CapturePreset preset) -> QCoro::Task<void> {
        // The optional passed on always holds a value: a preset with subfolder "Notes" gives
        // "Notes", and one without gives an empty text instead of no value. The lambda is a
        // coroutine, so its parameters are taken by value to live in the frame across the wait; it
        // captures nothing, because captures would live in the function object and not in the
        // frame.
        const std::optional<QString> subfolder = preset.subfolder.value_or(QString());
        co_await ScreenshotArtifactCoordinator::shared().saveScreenshot(std::move(screenshot),
                                                                        subfolder);
    };
    // Returns the task of the static hand-off directly, so the caller that awaits it also receives
    // its errors.
    c.handlePermissionFailure = [](CaptureMode mode) {
        return handOffPermissionFailure(PermissionCoordinator::shared(), mode);
    };
    // The quick-access panel comes with the post-capture actions; until then nothing is shown.
    c.quickAccess = std::make_shared<NoQuickAccessPanel>();
    c.postNotification = [](const QString& name, const QVariantMap& userInfo) {
        NotificationCenter::defaultCenter().post(name, userInfo);
    };
    // The picker and the window session factory get the same engine that the pipeline uses as its
    // capture manager.
    c.selectWindowCapture = WindowPickerManager::shared()->windowPickerFunction(engine);
    // All three session factories write to the timeline that is also given to the pipeline, so
    // their milestones can join the session opened for the request.
    c.makeAreaCaptureSession = AreaCaptureSessionCoordinator::factory(timeline, cursorController);
    c.makeFullscreenCaptureSession =
        FullscreenCaptureSessionCoordinator::factory(timeline, cursorController);
    c.makeWindowCaptureSession = WindowCaptureSessionCoordinator::factory(timeline, engine);
    // Screens are asked for at each call, so a display plugged in or removed since launch is
    // counted.
    c.screenCountProvider = [] { return static_cast<int>(QGuiApplication::screens().size()); };
    c.screensProvider = [] { return QGuiApplication::screens(); };
    // The screen of the window with the keyboard focus, else the primary screen.
    c.mainScreenProvider = []() -> QScreen* {
        // There is no focus window while another application has the keyboard, so the primary
        // screen is the usual answer then. The result can be null when no screen is connected.
        if (QWindow* focus = QGuiApplication::focusWindow())
            if (focus->screen()) return focus->screen();
        return QGuiApplication::primaryScreen();
    };
    // Sleeps run on the same scheduler that is handed over as c.scheduler below, so delays and the
    // services' other timed work share one source of time.
    c.delaySleeper = schedulerSleeper(Scheduler::main());
    c.metricsRecorder = &CaptureMetricsRecorder::shared();
    c.preCaptureFreeze = [](std::optional<CapturePerformanceRecorder::Session> session) {
        return CaptureFreezeService::shared().preCaptureFreeze(session);
    };
    // The pool starts out new here and is reached only through this state; prewarmAreaCapture()
    // passes it the controller stored beside it.
    c.sessionState = std::make_shared<CaptureSessionState>(
        std::make_shared<CaptureOverlayWindowPool>(), cursorController);
    c.countdownOverlay = CountdownOverlay::shared();
    c.captureScreenFor = [](QScreen* screen) -> std::optional<CaptureScreen> {
        // A null screen, which the main screen provider can return, ends here as no value and
        // never reaches the X11 service.
        if (!screen) return std::nullopt;
        return X11ScreenCaptureService::shared()->captureScreen(screen);
    };
    c.prewarmWindowContent = [] { return ScreenCaptureManager::shared().prewarmWindowContent(); };
    c.prepareForCaptures = [] { return X11ScreenCaptureService::shared()->prepareForCaptures(); };
    c.clock = &Clock::system();
    c.scheduler = &Scheduler::main();

    ServiceDependencies& s = c.services;
    s.detectContext = [] { return detectContext(); };
    // The category becomes a preset name first and a preset second: a code editor in category code
    // is looked up as "Code Snippet". When the lookup finds nothing, the resolver goes on to the
    // active preset.
    s.presetForCategory = [](AppCategory category) {
        return PresetManager::shared().preset(builtInPresetName(category));
    };
    s.presetByName = [](const QString& name) { return PresetManager::shared().preset(name); };
    s.copyToClipboard = [](std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode) {
        return copyToClipboard(ClipboardManager::shared(), std::move(screenshot), mode);
    };
    // A save the user asks for goes into the save folder itself.
    s.saveCaptureAction = [](std::shared_ptr<ProcessedScreenshot> screenshot) {
        return ScreenshotArtifactCoordinator::shared().saveScreenshot(std::move(screenshot),
                                                                      QString());
    };
    s.playSoundAction = [] { CaptureSound::play(); };
    s.dispatchCommand = [](const AppCommand& command) {
        AppCommandRouter::shared().dispatch(command);
    };
    // The same panel object as the one given to the execution service, so both paths show captures
    // in one place.
    s.quickAccess = c.quickAccess;
    return c;
}

// The object is never deleted, so its destructor does not run during static destruction, when Qt's
// application object may already be gone. If construction throws, the static stays unset and the
// next call tries again.
CapturePipeline& CapturePipeline::shared() {
    // Made on the main thread on first use and kept until the process ends.
    static CapturePipeline* pipeline = new CapturePipeline(Configuration::production());
    return *pipeline;
}

}  // namespace tavrine
