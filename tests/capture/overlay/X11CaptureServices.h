#pragma once

#include <QGuiApplication>
#include <memory>

#include "capture/overlay/ScreenSelectionOverlayWindow.h"
#include "capture/overlay/WindowPickerOverlay.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/session/CaptureFreezeService.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/X11ScreenCaptureService.h"

namespace tavrine::test {

// The capture engine, the freeze service and the window picker over the real X11 service, wired as
// the application wires them, on the system clock and the main scheduler. One per test process,
// never destroyed (the picker's windows may outlive the application object).
struct X11CaptureServices {
    static constexpr double kSnapshotTimeLimitSeconds = 60.0;

    // The wait for the screen under our hidden windows ends when the server shows it repainted;
    // its limit, 50 ms for users, is one no loaded machine reaches here.
    std::shared_ptr<X11ScreenCaptureService> service =
        X11ScreenCaptureService::make({.hideSettle = std::chrono::seconds(10),
                                       .scheduler = &Scheduler::main(),
                                       .registry = &OwnWindowRegistry::shared()});
    std::unique_ptr<ScreenCaptureManager> engine = makeEngine(service);
    CaptureMetricsRecorder metrics{200, 20};
    CapturePerformanceRecorder timeline{Clock::system()};
    CaptureFreezeService freeze{CaptureFreezeService::Dependencies{
        .captureManager = *engine,
        .metricsRecorder = metrics,
        .performanceRecorder = timeline,
        .screensProvider = [] { return QGuiApplication::screens(); },
        .captureScreenFor = [s = service](QScreen* screen) -> std::optional<CaptureScreen> {
            if (!screen) return std::nullopt;
            return s->captureScreen(screen);
        },
        .scheduler = Scheduler::main(),
        .clock = Clock::system(),
        // A loaded machine may take far longer than a user's to grab a display: the tests wait
        // for the snapshots, whatever they take.
        .snapshotTimeoutSeconds = kSnapshotTimeLimitSeconds,
    }};
    std::shared_ptr<WindowPickerOverlay> picker = WindowPickerOverlay::makeLasting(
        [e = engine.get()]() -> QCoro::Task<std::shared_ptr<const ShareableContent>> {
            co_return co_await e->shareableContent(true);
        },
        &ScreenSelectionOverlayWindow::defaultSnapshot);

    static X11CaptureServices& instance() {
        static auto* services = new X11CaptureServices();
        return *services;
    }

private:
    static std::unique_ptr<ScreenCaptureManager> makeEngine(
        std::shared_ptr<ScreenCaptureService> service) {
        ScreenCaptureManager::Dependencies c;
        c.permissionDependencies = ScreenCapturePermissionDependencies::live(service);
        c.service = std::move(service);
        c.clock = &Clock::system();
        c.scheduler = &Scheduler::main();
        return std::make_unique<ScreenCaptureManager>(std::move(c));
    }
};

}  // namespace tavrine::test
