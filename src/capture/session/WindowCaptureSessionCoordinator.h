#pragma once

#include <memory>

#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

class ScreenCaptureManaging;

// One window capture: warms the capture engine's window list (3.0 s at most; a slow or failed
// warm-up is ignored and the picker works with what the cache holds), then shows the window
// picker and passes its answer on. Records whether the picker came up warm or cold.
class WindowCaptureSessionCoordinator final : public WindowCaptureSessionHandling {
public:
    using Session = CapturePerformanceRecorder::Session;

    struct Dependencies {
        Scheduler& scheduler;
        Clock& clock;
    };

    static constexpr double prewarmTimeoutSeconds = 3.0;

    WindowCaptureSessionCoordinator(Session session,
                                    CapturePerformanceRecorder& performanceRecorder,
                                    bool hasWarmContent, ContentPrewarmFunction prewarmContent,
                                    WindowPickerFunction pickWindow, Dependencies dependencies);

    // hasWarmContent is read from the engine when each session is made.
    static WindowCaptureSessionFactory factory(CapturePerformanceRecorder& performanceRecorder,
                                               ScreenCaptureManaging& captureManager,
                                               Dependencies dependencies);

    QCoro::Task<WindowCaptureSelectionResult> selectWindow() override;
    bool hasWarmContent() const { return m_hasWarmContent; }

private:
    Session m_session;
    CapturePerformanceRecorder& m_performanceRecorder;
    bool m_hasWarmContent;
    ContentPrewarmFunction m_prewarmContent;
    WindowPickerFunction m_pickWindow;
    Scheduler& m_scheduler;
    Clock& m_clock;
};

}  // namespace tavrine
