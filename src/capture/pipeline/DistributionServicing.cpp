/*
 * Carries out what follows a capture through a set of callbacks, where an unset one turns its step
 * into a no-op. handle() records the screenshot as the last one, then sends a command, closes the
 * panel, or spawns a copy or save. The spawned tasks have no caller to throw to, so they catch
 * failures themselves and put them in the log and the status message.
 */
#include "capture/pipeline/DistributionServicing.h"

#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

BasicCaptureDistributionService::BasicCaptureDistributionService(
    AppState& appState, CaptureDistributionOperations operations)
    : m_appState(appState),
      m_operations(std::move(operations)),
      m_logger(QStringLiteral("com.tavrine.app"), QStringLiteral("CaptureDistribution")) {}

QCoro::Task<void> BasicCaptureDistributionService::copyToClipboard(
    std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode) {
    // Without a clipboard operation this completes normally, so the awaiting caller sees no error.
    // A failure inside the operation does reach that caller, unlike in startCopy().
    if (!m_operations.copyToClipboard) co_return;
    co_await m_operations.copyToClipboard(std::move(screenshot), mode);
}

void BasicCaptureDistributionService::playSound() {
    if (m_operations.playSound) m_operations.playSound();
}

void BasicCaptureDistributionService::handle(CaptureQuickAction action,
                                             std::shared_ptr<ProcessedScreenshot> screenshot) {
    if (!screenshot) return;
    // Comes before the switch because the commands sent below carry no screenshot of their own. It
    // happens for every action, dismiss included.
    m_appState.setLastScreenshot(screenshot);
    auto dispatch = [this](const AppCommand& command) {
        if (m_operations.dispatchCommand) m_operations.dispatchCommand(command);
    };
    switch (action) {
        case CaptureQuickAction::copy:
            startCopy(screenshot, CopyMode::image);
            break;
        case CaptureQuickAction::markdown:
            startCopy(screenshot, CopyMode::markdown);
            break;
        case CaptureQuickAction::citation:
            startCopy(screenshot, CopyMode::citation);
            break;
        case CaptureQuickAction::save:
            startSave(screenshot);
            break;
        case CaptureQuickAction::annotate:
            dispatch(AppCommand::annotateLastCapture);
            break;
        case CaptureQuickAction::pin:
            dispatch(AppCommand::pinScreenshot);
            break;
        case CaptureQuickAction::beautify:
            dispatch(AppCommand::beautifyLastCapture);
            break;
        case CaptureQuickAction::redact:
            dispatch(AppCommand::redactLastCapture);
            break;
        case CaptureQuickAction::dismiss:
            if (m_operations.dismissQuickAccess) m_operations.dismissQuickAccess();
            break;
    }
}

void BasicCaptureDistributionService::startCopy(std::shared_ptr<ProcessedScreenshot> screenshot,
                                                CopyMode mode) {
    // The service must be owned by a shared_ptr: otherwise the weak pointer is empty and the task
    // ends without copying. Once locked, `self` keeps the service alive across the co_await, while
    // the captured screenshot is held strongly from the start.
    std::weak_ptr<BasicCaptureDistributionService> weakSelf = weak_from_this();
    spawn([weakSelf, screenshot, mode](CancelToken) -> QCoro::Task<void> {
        auto self = weakSelf.lock();
        if (!self || !self->m_operations.copyToClipboard) co_return;
        // The exception is stored rather than handled in the catch block, so that the cached PNG
        // data is released after success and failure alike.
        std::exception_ptr failure;
        try {
            co_await self->m_operations.copyToClipboard(screenshot, mode);
        } catch (...) {
            failure = std::current_exception();
        }
        screenshot->releaseCachedPNGData();
        if (failure) {
            const QString description = CaptureExecutionService::localizedDescription(failure);
            self->m_logger.error(QStringLiteral("Clipboard copy failed: {}"), {pub(description)});
            self->m_appState.setStatusMessage(QStringLiteral("Clipboard failed: ") + description);
        }
    });
}

void BasicCaptureDistributionService::startSave(std::shared_ptr<ProcessedScreenshot> screenshot) {
    std::weak_ptr<BasicCaptureDistributionService> weakSelf = weak_from_this();
    spawn([weakSelf, screenshot](CancelToken) -> QCoro::Task<void> {
        auto self = weakSelf.lock();
        // Without a save operation the task ends here, so no enrichment is queued either.
        if (!self || !self->m_operations.saveCapture) co_return;
        std::exception_ptr failure;
        try {
            co_await self->m_operations.saveCapture(screenshot);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // This branch returns early and so needs its own release; the successful path releases
            // at the end, after enrichment has been queued.
            screenshot->releaseCachedPNGData();
            const QString description = CaptureExecutionService::localizedDescription(failure);
            self->m_logger.error(QStringLiteral("File save failed: {}"), {pub(description)});
            self->m_appState.setStatusMessage(QStringLiteral("Save failed: ") + description);
            co_return;
        }
        // A user save queues enrichment once, unless it is under way, done or already has text.
        const auto& phases = self->m_appState.previewPhasesByScreenshotID();
        // A screenshot with no recorded phase counts as rawPreviewReady, which leaves it open to
        // enrichment.
        const CapturePreviewPhase phase =
            phases.value(screenshot->id(), CapturePreviewPhase::rawPreviewReady);
        // A failed personal-data scan counts as settled too, so saving again does not retry it.
        const bool settled = phase == CapturePreviewPhase::enrichmentPending ||
                             phase == CapturePreviewPhase::enrichmentComplete ||
                             phase == CapturePreviewPhase::piiScanFailed;
        // Recognised but empty text counts as no text.
        const bool hasText = screenshot->ocrText().has_value() && !screenshot->ocrText()->isEmpty();
        if (!settled && !hasText) {
            // The phase is set before the job is queued, so it already reads as settled for a
            // later save. For example, a first save with no phase and no text sets
            // enrichmentPending and queues the job; a second save finds enrichmentPending and
            // queues nothing.
            self->m_appState.setPreviewPhase(CapturePreviewPhase::enrichmentPending,
                                             screenshot->id());
            if (self->m_operations.enqueueEnrichment)
                self->m_operations.enqueueEnrichment(screenshot);
        }
        screenshot->releaseCachedPNGData();
    });
}

}  // namespace tavrine
