// The delayed capture of CaptureEntrypointService: a countdown of 1 to 10 seconds on the badge and
// in AppState, then the capture of the chosen mode under the same request id.
#include <algorithm>

#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"

namespace tavrine {

int CaptureEntrypointService::clampedCountdownSeconds(int seconds) {
    return std::max(std::min(seconds, 10), 1);
}

QString CaptureEntrypointService::countdownStatusText(int seconds) {
    return QStringLiteral("Capturing in ") + QString::number(seconds) + QStringLiteral("s...");
}

void CaptureEntrypointService::captureDelayed(int seconds, CaptureMode mode) {
    if (!beginCaptureRequest()) return;
    const int n = clampedCountdownSeconds(seconds);
    AppState& appState = m_deps.appState;
    appState.setIsCountingDown(true);
    appState.setCountdownRemaining(n);
    appState.setStatusMessage(countdownStatusText(n));

    std::weak_ptr<CaptureEntrypointService> weakSelf = weak_from_this();
    if (m_deps.countdownOverlay) {
        // Escape on the badge.
        m_deps.countdownOverlay->show(n, [weakSelf] {
            if (auto self = weakSelf.lock()) self->cancelDelayedCapture();
        });
    }
    // The badge takes the keyboard only when the user clicks it, and then gives it up to the
    // window manager when it goes: the keyboard is looked for again when the countdown ends.
    m_keyboardWindow.reset();
    const std::optional<QUuid> requestID = appState.currentCaptureRequestID();
    TaskHandle task = startMainTask([weakSelf, requestID, n, mode](CancelToken token) {
        return runCountdown(weakSelf, requestID, n, mode, token);
    });
    CaptureSessionState& st = state();
    if (st.delayedCaptureTask) st.delayedCaptureTask->cancel();
    st.delayedCaptureTask = task;
}

QCoro::Task<void> CaptureEntrypointService::runCountdown(
    std::weak_ptr<CaptureEntrypointService> weakSelf, std::optional<QUuid> requestID, int seconds,
    CaptureMode mode, CancelToken token) {
    auto self = weakSelf.lock();
    if (!self) co_return;
    AppState& appState = self->m_deps.appState;

    bool exitedEarly = false;
    for (int k = seconds; k >= 1; --k) {
        if (token.isCancelled()) {
            exitedEarly = true;
            break;
        }
        // Recent activity keeps the row of the countdown's start, not one per second.
        appState.setTransientStatusMessage(countdownStatusText(k));
        appState.setCountdownRemaining(k);
        if (self->m_deps.countdownOverlay) self->m_deps.countdownOverlay->setCount(k);
        if (self->m_deps.delaySleeper) co_await self->m_deps.delaySleeper(1'000'000'000ULL, token);
    }
    if (exitedEarly || token.isCancelled()) {
        self->resetCountdownState(requestID);
        co_return;
    }
    appState.setIsCountingDown(false);
    appState.setCountdownRemaining(0);
    if (self->m_deps.countdownOverlay) self->m_deps.countdownOverlay->dismiss();
    self->state().delayedCaptureTask.reset();
    if (token.isCancelled()) {
        self->resetCountdownState(requestID);
        co_return;
    }

    switch (mode) {
        case CaptureMode::area:
            appState.setIsCapturing(false);
            self->captureArea();
            break;
        case CaptureMode::window:
            appState.setIsCapturing(false);
            self->captureWindow();
            // Refused (low-profile mode): the request this countdown opened is over, so its id
            // must not linger for the next capture to post.
            if (!appState.isCapturing() && appState.currentCaptureRequestID() == requestID) {
                appState.setCurrentCaptureRequestID(std::nullopt);
                self->forgetRequestContext();
            }
            break;
        case CaptureMode::fullscreen:
            // The request stays open; the execution run closes it. Never the chooser: the
            // engine takes the main screen.
            self->noteKeyboardWindow();
            if (self->m_deps.delaySleeper)
                co_await self->m_deps.delaySleeper(100'000'000ULL, CancelToken());
            std::function<QCoro::Task<QImage>()> step = [self]() {
                return self->captureFullscreenImage(nullptr);
            };
            const CaptureTarget target{0, self->displayArea(nullptr)};
            co_await self->runCapture(CaptureMode::fullscreen, std::nullopt, std::move(step),
                                      target);
            break;
    }
}

void CaptureEntrypointService::resetCountdownState(const std::optional<QUuid>& requestID) {
    AppState& appState = m_deps.appState;
    // Someone else already ended or replaced the request (the cancel command, for example).
    if (appState.currentCaptureRequestID() != requestID) return;
    logger().debug(
        QStringLiteral("Delayed capture: countdown task exited early — resetting countdown state"));
    state().delayedCaptureTask.reset();
    appState.setIsCountingDown(false);
    appState.setCountdownRemaining(0);
    appState.setIsCapturing(false);
    appState.setCurrentCaptureRequestID(std::nullopt);
    if (m_deps.countdownOverlay) m_deps.countdownOverlay->dismiss();
    forgetRequestContext();
}

void CaptureEntrypointService::cancelDelayedCapture() {
    CaptureSessionState& st = state();
    AppState& appState = m_deps.appState;
    const bool taskRunning = st.delayedCaptureTask && !st.delayedCaptureTask->isFinished();
    // Only a running countdown is cancelled: a capture already under way keeps its lock.
    if (!taskRunning && !appState.isCountingDown()) return;
    if (st.delayedCaptureTask) st.delayedCaptureTask->cancel();
    st.delayedCaptureTask.reset();
    appState.setIsCountingDown(false);
    appState.setCountdownRemaining(0);
    appState.setIsCapturing(false);
    appState.setCurrentCaptureRequestID(std::nullopt);
    appState.setStatusMessage(QStringLiteral("Countdown cancelled"));
    if (m_deps.countdownOverlay) m_deps.countdownOverlay->dismiss();
    forgetRequestContext();
}

}  // namespace tavrine
