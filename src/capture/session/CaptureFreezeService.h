#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QScreen>
#include <functional>
#include <optional>

#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {

class CaptureMetricsRecorder;
class ScreenCaptureManaging;

// Takes one still image of every display for an area capture, so the user selects on a frozen
// picture and the selection is cut from it. Displays are done one after the other, each within
// its time limit (2.0 s); a display that fails, times out or is cancelled is left out with a log
// line. On X11 the entry service runs it before the overlays are mapped, so no overlay is ever in
// a snapshot. Main thread only; keeps no state between calls.
class CaptureFreezeService final {
public:
    static constexpr double freezeSnapshotTimeoutSeconds = 2.0;

    using ScreensProvider = std::function<QList<QScreen*>()>;
    using CaptureScreenFunction = std::function<std::optional<CaptureScreen>(QScreen*)>;

    struct Dependencies {
        ScreenCaptureManaging& captureManager;
        CaptureMetricsRecorder& metricsRecorder;
        CapturePerformanceRecorder& performanceRecorder;
        // The displays in the system's order (primary first).
        ScreensProvider screensProvider;
        // The capture engine's description of a display.
        CaptureScreenFunction captureScreenFor;
        Scheduler& scheduler;
        Clock& clock;
        // The time limit of each display's snapshot.
        double snapshotTimeoutSeconds = freezeSnapshotTimeoutSeconds;
    };

    explicit CaptureFreezeService(Dependencies dependencies);

    // The timed entry point: one freeze per area request, with the request's timeline handle.
    QCoro::Task<FrozenScreenImages> preCaptureFreeze(
        std::optional<CapturePerformanceRecorder::Session> session, CancelToken token = {});
    // The loop over the displays; stops early (with what it has) when token is cancelled.
    QCoro::Task<FrozenScreenImages> captureFrozenScreens(CancelToken token = {});
    // One display; never throws.
    QCoro::Task<std::optional<QImage>> captureFrozenSnapshot(QScreen* screen,
                                                             CancelToken token = {});

private:
    Dependencies m_deps;
    Logger m_log{QStringLiteral("com.tavrine.app"), QStringLiteral("CapturePipeline")};
};

}  // namespace tavrine
