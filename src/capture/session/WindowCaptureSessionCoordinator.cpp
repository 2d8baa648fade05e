/*
 * Gets one window selection in two steps: an optional warm-up with a time limit, then the picker
 * function the session was given. The factory binds the recorder and engine once, and each call of
 * the function it returns builds a session with its own warm flag. selectWindow records how long
 * the first step took and hands the picker's answer on unchanged.
 */
#include "capture/session/WindowCaptureSessionCoordinator.h"

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine {

WindowCaptureSessionCoordinator::WindowCaptureSessionCoordinator(
    Session session, CapturePerformanceRecorder& performanceRecorder, bool hasWarmContent,
    ContentPrewarmFunction prewarmContent, WindowPickerFunction pickWindow,
    Dependencies dependencies)
    : m_session(session),
      m_performanceRecorder(performanceRecorder),
      m_hasWarmContent(hasWarmContent),
      m_prewarmContent(std::move(prewarmContent)),
      m_pickWindow(std::move(pickWindow)),
      m_scheduler(dependencies.scheduler),
      m_clock(dependencies.clock) {}

WindowCaptureSessionFactory WindowCaptureSessionCoordinator::factory(
    CapturePerformanceRecorder& performanceRecorder, ScreenCaptureManaging& captureManager,
    Dependencies dependencies) {
    CapturePerformanceRecorder* recorder = &performanceRecorder;
    ScreenCaptureManaging* engine = &captureManager;
    // The function keeps pointers and references only, so the recorder, engine, scheduler and
    // clock must outlive it and the sessions it makes.
    return [recorder, engine, dependencies](
               Session session, ContentPrewarmFunction prewarm,
               WindowPickerFunction pickWindow) -> std::shared_ptr<WindowCaptureSessionHandling> {
        return std::make_shared<WindowCaptureSessionCoordinator>(
            session, *recorder, engine->hasWarmShareableContent(), std::move(prewarm),
            std::move(pickWindow), dependencies);
    };
}

QCoro::Task<WindowCaptureSelectionResult> WindowCaptureSessionCoordinator::selectWindow() {
    assertMainThread("WindowCaptureSessionCoordinator::selectWindow");
    using Event = CapturePerformanceRecorder::Event;
    // The flag dates from construction: a session made cold is marked pickerVisibleCold even if
    // the warm-up below succeeds.
    const bool warm = m_hasWarmContent;
    const Session session = m_session;
    CapturePerformanceRecorder* recorder = &m_performanceRecorder;
    Clock& clock = m_clock;
    const SteadyTime start = clock.steadyNow();
    if (m_prewarmContent) {
        ContentPrewarmFunction prewarm = m_prewarmContent;
        auto operation = [prewarm](CancelToken) -> QCoro::Task<void> { co_await prewarm(); };
        try {
            co_await withTimeout(m_scheduler, prewarmTimeoutSeconds, operation);
        } catch (...) {
            // Too slow or failed: the picker works with whatever the cache holds.
        }
    }
    // Also reached after a timeout or failure. The value is in milliseconds: 0.25 s is recorded as
    // 250.
    recorder->record(Event::prewarmComplete, session,
                     secondsBetween(start, clock.steadyNow()) * 1000.0);
    if (!m_pickWindow) co_return WindowCaptureSelectionResult::failedToStart();
    // A coroutine lambda reads its captures from the closure object, so this copy stays in the
    // frame until the awaited pick ends.
    WindowPickerFunction pick = m_pickWindow;
    std::function<void()> onPresented = [recorder, session, warm] {
        recorder->mark(warm ? Event::pickerVisibleWarm : Event::pickerVisibleCold, session);
    };
    co_return co_await pick(onPresented);
}

}  // namespace tavrine
