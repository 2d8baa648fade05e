// The frozen display snapshot of ScreenCaptureManager: one frame of one display, taken before the
// selection overlay is shown.
#include <QCoreApplication>

#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

// Matches the wanted screen to a display of the shareable content, then runs a one-frame operation
// on it with this application's windows filtered out. A failed content lookup or operation goes to
// recordSCKFailure and then to mapSCKError, whose result, if there is one, replaces the original
// exception. A cancelled operation is not recorded. The command-line tool is not tried here, so a
// disabled service refuses the snapshot at once.
ScreenCaptureManager::FreezeTarget ScreenCaptureManager::resolveFreezeTarget(
    const ShareableContent& content, const std::optional<CaptureScreen>& screen) const {
    const auto [used, id] = screenDisplayID(screen);
    const ShareableDisplay* display = nullptr;
    for (const auto& d : content.displays) {
        if (d.displayID == id) {
            display = &d;
            break;
        }
    }
    if (!display)
        throw CaptureError::captureFailed(
            QStringLiteral("Failed to resolve shareable display for freeze snapshot"));
    // The application list may be empty; the snapshot then goes ahead without leaving anything
    // out, unlike sckCaptureExcludingSelf, which gives up in that case.
    return FreezeTarget{
        used, *display,
        ownShareableApplications(content.applications, m_c.ownProcessID, m_c.ownBundleIdentifier)};
}

QCoro::Task<QImage> ScreenCaptureManager::runFrozenSnapshotOperation(
    ContentFilter filter, StreamConfiguration configuration, std::optional<QColorSpace> colorSpace,
    CancelToken token) {
    std::shared_ptr<FrozenDisplaySnapshotOperation> operation =
        m_c.makeFrozenDisplaySnapshotOperation(std::move(filter), configuration,
                                               std::move(colorSpace));
    // Stops before any capture starts; captureFrozenDisplaySnapshot turns this exception into
    // CaptureError::cancelled.
    if (token.isCancelled()) throw CaptureCancellationError();
    // A cancellation of the caller asks the operation to stop, from the main thread.
    CancelRegistration onCancel(token, [operation] {
        // Queued, so cancel() runs in a later turn of the event loop and not inside the cancelling
        // call. The lambda holds its own reference, which keeps the operation alive even if this
        // coroutine has ended by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [operation] { operation->cancel(); },
            Qt::QueuedConnection);
    });
    QCoro::Task<QImage> capture = operation->captureImage(token);
    co_return co_await std::move(capture);
}

QCoro::Task<QImage> ScreenCaptureManager::captureFrozenDisplaySnapshot(
    std::optional<CaptureScreen> screen, CancelToken token) {
    assertMainThread("ScreenCaptureManager::captureFrozenDisplaySnapshot");
    if (m_sckDisableReason)
        throw CaptureError::captureFailed(
            QStringLiteral("Freeze snapshot unavailable while X server capture is disabled"));

    std::shared_ptr<const ShareableContent> content;
    std::exception_ptr error;
    try {
        content = co_await shareableContent(false);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        recordSCKFailure(error, ScreenCaptureFailureContext::shareableContentLookup);
        if (std::optional<CaptureError> mapped = mapSCKError(error)) throw *mapped;
        std::rethrow_exception(error);
    }

    // Outside the try blocks: a display that cannot be found throws straight to the caller and is
    // not recorded as a service failure.
    FreezeTarget target = resolveFreezeTarget(*content, screen);
    const ContentFilter filter = ContentFilter::forDisplay(target.display, target.ownApplications);
    const StreamConfiguration configuration = makeDisplayStreamConfiguration(target.screen);
    try {
        QCoro::Task<QImage> capture =
            runFrozenSnapshotOperation(filter, configuration, target.screen.colorSpace, token);
        co_return co_await std::move(capture);
    } catch (...) {
        error = std::current_exception();
    }
    // Rethrown only to tell a cancellation from a failure. A cancellation leaves here, before
    // recordSCKFailure; anything else falls through the empty handler to be logged and recorded.
    try {
        std::rethrow_exception(error);
    } catch (const CaptureCancellationError&) {
        m_log.debug(QStringLiteral("Freeze snapshot cancelled before completion"));
        throw CaptureError::cancelled();
    } catch (...) {
    }
    m_log.error(QStringLiteral("X server captureFrozenDisplaySnapshot failed: {}"),
                {describe(error)});
    recordSCKFailure(error, ScreenCaptureFailureContext::freezeSnapshot);
    if (std::optional<CaptureError> mapped = mapSCKError(error)) throw *mapped;
    std::rethrow_exception(error);
}

}  // namespace tavrine
