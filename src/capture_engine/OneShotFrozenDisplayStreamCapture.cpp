/*
 * Takes a single picture of a display from a stream that it starts and stops itself.
 * captureImage() suspends in Awaiter, begin() records the waiting coroutine, and start() attaches
 * the output and requests the stream. The first deciding event, be it a usable frame, a stream
 * error, a failed start or a cancellation, goes into finish(), which sets m_finished under
 * m_stateLock so that later events are dropped. Teardown of the source then runs outside that
 * lock, and the result travels back through a slot shared with the awaiter.
 */
#include "capture_engine/OneShotFrozenDisplayStreamCapture.h"

#include <QCoreApplication>

namespace tavrine {

// The result goes into the shared slot before the resumption is posted, because await_resume()
// reads the slot without checking that it is filled. The queued connection also keeps the
// coroutine from continuing inside the call that resumes it, for example while begin() is still
// running within await_suspend().
void OneShotFrozenDisplayStreamCapture::Continuation::resume(Result result) const {
    *slot = std::move(result);
    const std::coroutine_handle<> h = handle;
    // The waiting capture continues on the main thread, never on the stream's threads.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

struct OneShotFrozenDisplayStreamCapture::Awaiter {
    OneShotFrozenDisplayStreamCapture* operation;
    std::shared_ptr<std::optional<Result>> slot = std::make_shared<std::optional<Result>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { operation->begin(Continuation{h, slot}); }
    QImage await_resume() {
        Result r = std::move(**slot);
        if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
        return std::get<QImage>(std::move(r));
    }
};

OneShotFrozenDisplayStreamCapture::OneShotFrozenDisplayStreamCapture(
    std::unique_ptr<FrameSource> stream, std::optional<QColorSpace> outputColorSpace)
    : m_source(std::move(stream)),
      m_outputColorSpace(outputColorSpace && outputColorSpace->isValid()
                             ? *outputColorSpace
                             : QColorSpace(QColorSpace::SRgb)),
      m_sampleQueue(FrameQueue::make()),
      m_log(QStringLiteral("com.tavrine.app"), QStringLiteral("ScreenCapture")) {}

// Instances must be owned by a shared_ptr, since shared_from_this() throws without one. The
// constructor is private, so make_shared cannot reach it.
std::shared_ptr<OneShotFrozenDisplayStreamCapture> OneShotFrozenDisplayStreamCapture::make(
    std::unique_ptr<FrameSource> stream, std::optional<QColorSpace> outputColorSpace) {
    return std::shared_ptr<OneShotFrozenDisplayStreamCapture>(
        new OneShotFrozenDisplayStreamCapture(std::move(stream), std::move(outputColorSpace)));
}

QCoro::Task<QImage> OneShotFrozenDisplayStreamCapture::captureImage(CancelToken token) {
    auto self = shared_from_this();  // alive while the capture waits
    if (token.isCancelled()) throw CaptureCancellationError();
    Awaiter awaiter{this};
    QImage image = co_await awaiter;
    co_return image;
}

void OneShotFrozenDisplayStreamCapture::begin(Continuation continuation) {
    {
        std::unique_lock lock(m_stateLock);
        if (m_continuation) {
            lock.unlock();
            continuation.resume(std::make_exception_ptr(CaptureError::captureFailed(
                QStringLiteral("Freeze snapshot operation was reused unexpectedly"))));
            return;
        }
        if (m_finished) {
            // A cancellation that finished the operation between the caller's cancellation check
            // and this point left its result unclaimed: the caller gets it instead of waiting for
            // a stream that will never start. Any later request is a reuse.
            std::optional<Result> unclaimed;
            // The swap empties the stored result: after a cancel() on an unused operation, the
            // first request receives the CaptureCancellationError and a second one receives
            // captureFailed.
            std::swap(unclaimed, m_unclaimedResult);
            m_everWaited = true;
            lock.unlock();
            continuation.resume(
                unclaimed
                    ? std::move(*unclaimed)
                    : Result(std::make_exception_ptr(CaptureError::captureFailed(
                          QStringLiteral("Freeze snapshot operation was reused unexpectedly")))));
            return;
        }
        // Stored before start() runs, because start() reaches finish() at once when addOutput
        // throws, and finish() needs a continuation to resume.
        m_continuation = std::move(continuation);
        m_everWaited = true;
    }
    start();
}

// The source gets only a weak reference: this object owns the source, so a strong one could form a
// cycle. Failures to attach are delivered through finish(), like every other outcome.
void OneShotFrozenDisplayStreamCapture::start() {
    try {
        m_source->addOutput(weak_from_this(), m_sampleQueue);
    } catch (...) {
        finish(std::current_exception());
        return;
    }
    std::unique_lock lock(m_stateLock);
    // A finish in this gap saw m_streamStarted still false and has already resumed the caller, so
    // all that is left is to detach the output.
    if (m_finished) {
        lock.unlock();
        try {
            m_source->removeOutput();
        } catch (...) {
            m_log.debug(QStringLiteral("Freeze-stream output removal failed before start: {}"),
                        {localizedDescription(std::current_exception())});
        }
        return;
    }
    m_streamStarted = true;
    // Started with the lock held, so that a concurrent finish sees either no stream or a stream
    // whose start has been requested.
    std::weak_ptr<OneShotFrozenDisplayStreamCapture> weak = weak_from_this();
    m_source->startCapture([weak](std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        // Handled on the queue and not in the callback itself: startCapture() is called with
        // m_stateLock held, and finish() locks the same non-recursive mutex. A successful start
        // delivers nothing; the caller goes on waiting for a frame.
        self->m_sampleQueue->post([self, error] {
            if (error) {
                self->finish(error);
                return;
            }
            bool finished = false;
            {
                std::lock_guard l(self->m_stateLock);
                finished = self->m_finished;
            }
            if (finished)
                self->m_log.debug(QStringLiteral(
                    "Freeze-stream start completed after operation already finished"));
        });
    });
}

// A frame without a status, or with a status not listed here, counts as usable.
bool OneShotFrozenDisplayStreamCapture::isUsableFrame(const StreamFrame& frame) {
    if (!frame.status) return true;
    switch (*frame.status) {
        case qint64(StreamFrameStatus::blank):
        case qint64(StreamFrameStatus::suspended):
        case qint64(StreamFrameStatus::stopped):
            return false;
        default:
            return true;
    }
}

void OneShotFrozenDisplayStreamCapture::didOutputFrame(const StreamFrame& frame,
                                                       StreamOutputType type) {
    if (type != StreamOutputType::screen) return;
    {
        std::unique_lock lock(m_stateLock);
        if (m_finished) {
            lock.unlock();
            m_log.debug(QStringLiteral("Ignoring late freeze-stream sample after completion"));
            return;
        }
    }
    // An unusable frame leaves the operation open, so the next frame gets its chance. A usable
    // frame without an image ends it with noContent.
    if (!isUsableFrame(frame)) return;
    if (!frame.image) {
        finish(std::make_exception_ptr(
            CaptureError::noContent(QStringLiteral("Freeze snapshot stream sample"))));
        return;
    }
    QImage image = *frame.image;
    if (image.isNull()) {
        finish(std::make_exception_ptr(
            CaptureError::noContent(QStringLiteral("Freeze snapshot stream image conversion"))));
        return;
    }
    // This labels the pixels with the colour space; it does not convert their values.
    image.setColorSpace(m_outputColorSpace);
    finish(std::move(image));
}

void OneShotFrozenDisplayStreamCapture::didStopWithError(std::exception_ptr error) {
    bool finished = false;
    {
        std::lock_guard lock(m_stateLock);
        finished = m_finished;
    }
    if (!finished) {
        finish(error);
        return;
    }
    m_log.debug(QStringLiteral("Ignoring late freeze-stream stop callback: {}"),
                {localizedDescription(error)});
}

void OneShotFrozenDisplayStreamCapture::cancel() {
    {
        std::lock_guard lock(m_stateLock);
        if (m_finished) return;
    }
    finish(std::make_exception_ptr(CaptureCancellationError()));
}

void OneShotFrozenDisplayStreamCapture::finish(Result result) {
    FrozenDisplaySnapshotCompletion completion{std::nullopt, result};
    bool hadStream = false;
    {
        std::lock_guard lock(m_stateLock);
        if (m_finished) return;
        m_finished = true;
        // Taking the continuation out under the lock leaves none for a second resumption. Checks
        // of m_finished in the callers are only shortcuts; the one above decides between racing
        // events.
        std::swap(completion.continuation, m_continuation);
        hadStream = m_streamStarted;
        m_streamStarted = false;
        if (!completion.continuation && !m_everWaited) m_unclaimedResult = result;
    }
    if (!hadStream) {
        if (completion.continuation) completion.continuation->resume(std::move(completion.result));
        return;
    }
    try {
        m_source->removeOutput();
    } catch (...) {
        m_log.debug(QStringLiteral("Freeze-stream output removal failed during teardown: {}"),
                    {localizedDescription(std::current_exception())});
    }
    // The caller resumes only once the stream has stopped.
    auto self = shared_from_this();
    // The callback holds a strong reference, so this object and its source live until the stop
    // completes. A stop error is logged and does not replace the result already chosen.
    m_source->stopCapture([self, completion](std::exception_ptr error) {
        if (error)
            self->m_log.debug(QStringLiteral("Freeze-stream stop failed during teardown: {}"),
                              {localizedDescription(error)});
        if (completion.continuation) completion.continuation->resume(completion.result);
    });
}

}  // namespace tavrine
