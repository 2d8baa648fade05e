#pragma once

#include <QColorSpace>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/foundation/Logger.h"
#include "platform/screen/FrameSource.h"

namespace tavrine {

// One frame of one display through a stream that is started, yields its first usable frame and is
// stopped again. The waiting capture resumes exactly once, on the main thread, after the stream
// has stopped (when it was started).
class OneShotFrozenDisplayStreamCapture final
    : public FrozenDisplaySnapshotOperation,
      public FrameOutput,
      public std::enable_shared_from_this<OneShotFrozenDisplayStreamCapture> {
public:
    // The stream is the frame source made for the filter and configuration of the snapshot.
    static std::shared_ptr<OneShotFrozenDisplayStreamCapture> make(
        std::unique_ptr<FrameSource> stream, std::optional<QColorSpace> outputColorSpace);

    QCoro::Task<QImage> captureImage(CancelToken token = {}) override;
    void cancel() override;

    // Stream output and delegate.
    void didOutputFrame(const StreamFrame& frame, StreamOutputType type) override;
    void didStopWithError(std::exception_ptr error) override;

    const QColorSpace& outputColorSpace() const { return m_outputColorSpace; }

    // Whether a frame of this status may be used (blank, suspended and stopped frames are not).
    static bool isUsableFrame(const StreamFrame& frame);

private:
    using Result = std::variant<QImage, std::exception_ptr>;
    // The resumption point of the waiting captureImage() call.
    struct Continuation {
        std::coroutine_handle<> handle;
        std::shared_ptr<std::optional<Result>> slot;
        void resume(Result result) const;
    };
    // What one finish carries out of the lock.
    struct FrozenDisplaySnapshotCompletion {
        std::optional<Continuation> continuation;
        Result result;
    };
    struct Awaiter;

    OneShotFrozenDisplayStreamCapture(std::unique_ptr<FrameSource> stream,
                                      std::optional<QColorSpace> outputColorSpace);
    void begin(Continuation continuation);
    void start();
    void finish(Result result);

    const std::unique_ptr<FrameSource> m_source;
    const QColorSpace m_outputColorSpace;
    const std::shared_ptr<FrameQueue> m_sampleQueue;
    const Logger m_log;

    std::mutex m_stateLock;  // guards the fields below
    bool m_streamStarted = false;
    std::optional<Continuation> m_continuation;
    bool m_finished = false;
    bool m_everWaited = false;
    // The result of a finish that found nobody waiting (a cancellation that came first).
    std::optional<Result> m_unclaimedResult;
};

}  // namespace tavrine
