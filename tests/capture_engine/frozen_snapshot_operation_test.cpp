/*
 * Drives a one-shot display capture over a scripted stream and checks how it ends. A test fills
 * the shared stream record with frames, errors or a held stop, makes an operation over it and runs
 * captureImage() on the event loop through runTask(). The capture ends with the first usable
 * frame, an error or a cancellation, and counters in the same record show what was done to the
 * stream. An operation serves a single capture, so a fresh one is made for each run except where
 * reuse itself is tested.
 */
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "capture_engine/OneShotFrozenDisplayStreamCapture.h"
#include "fakes/FakeFrameSource.h"

using namespace tavrine;
using namespace tavrine::test;

namespace {

// Of these statuses, kBlank, kSuspended and kStopped make the capture skip a frame; kComplete,
// kIdle and kStarted let it be used.
constexpr qint64 kComplete = 0, kIdle = 1, kBlank = 2, kSuspended = 3, kStarted = 4, kStopped = 5;

QImage solid(QRgb colour) {
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

class FrozenOperationTest : public ::testing::Test {
protected:
    // Shared with the fake source, so a test can still script the stream and read its counters
    // after the source has moved into the operation. make() uses the record held at that moment,
    // so a replacement must be assigned before make() is called.
    std::shared_ptr<FakeFrameSource::Shared> stream = std::make_shared<FakeFrameSource::Shared>();
    LogCapture logs;

    // Runs while logs still exists; work left on other threads could otherwise log after the
    // fixture's members are destroyed.
    void TearDown() override { drainBackgroundWork(); }

    std::shared_ptr<OneShotFrozenDisplayStreamCapture> make(
        std::optional<QColorSpace> cs = std::nullopt) {
        return OneShotFrozenDisplayStreamCapture::make(std::make_unique<FakeFrameSource>(stream),
                                                       cs);
    }
};

// Which frame a stream's sequence of statuses ends with.
TEST_F(FrozenOperationTest, SkipsBlankSuspendedAndStoppedFramesAndTakesTheFirstUsable) {
    // expectedIndex is the position of the frame whose picture must come back, counted from 0 with
    // the skipped frames included.
    struct Case {
        std::vector<std::optional<qint64>> statuses;
        int expectedIndex;
    } cases[] = {
        {{kBlank, kSuspended, kComplete}, 2},
        {{kStopped, kIdle}, 1},
        {{kBlank, kStarted, kComplete}, 1},
        {{std::nullopt}, 0},  // no status attachment at all: usable
        {{kBlank, 99}, 1},    // an unknown status is usable
    };
    for (const auto& c : cases) {
        // A new record per row starts the frame list empty and the counters afresh, so the checks
        // for exactly one stop hold for each row.
        stream = std::make_shared<FakeFrameSource::Shared>();
        // The red value encodes the frame's position: in the first row the frames have red 0, 40
        // and 80, and expectedIndex 2 asks for 80.
        for (size_t i = 0; i < c.statuses.size(); ++i)
            stream->frames.push_back(frameWith(c.statuses[i], solid(qRgb(int(i) * 40, 0, 0))));
        auto op = make();
        auto out = runTask(op->captureImage());
        ASSERT_TRUE(out.succeeded());
        EXPECT_EQ(out.value->pixel(0, 0) & 0xffffff, qRgb(c.expectedIndex * 40, 0, 0) & 0xffffff);
        // The stream is already torn down, exactly once, when the caller gets its image.
        EXPECT_EQ(stream->stops, 1);
        EXPECT_EQ(stream->removeOutputs, 1);
    }
}

TEST_F(FrozenOperationTest, UsableFrameWithoutImageBufferEndsWithNoContent) {
    // The status alone makes a frame usable. One without a picture therefore ends the capture with
    // an error instead of waiting for the next frame.
    stream->frames = {frameWith(kIdle, std::nullopt)};
    auto out = runTask(make()->captureImage());
    ASSERT_TRUE(out.captureError());
    EXPECT_EQ(*out.captureError(),
              CaptureError::noContent(QStringLiteral("Freeze snapshot stream sample")));
    stream = std::make_shared<FakeFrameSource::Shared>();
    // Here a picture is present but null, which is reported as a failed conversion and not as a
    // missing sample.
    stream->frames = {frameWith(kComplete, QImage())};
    out = runTask(make()->captureImage());
    EXPECT_EQ(*out.captureError(),
              CaptureError::noContent(QStringLiteral("Freeze snapshot stream image conversion")));
}

TEST_F(FrozenOperationTest, LateSamplesAndStopCallbacksOnlyLog) {
    stream->frames = {frameWith(kComplete, solid(qRgb(1, 2, 3))),
                      frameWith(kComplete, solid(qRgb(9, 9, 9)))};
    stream->stopBySystem = std::make_exception_ptr(ScreenCaptureServiceError(
        ScreenCaptureServiceError::kSystemStoppedStream, QStringLiteral("stopped")));
    auto out = runTask(make()->captureImage());
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(out.value->pixel(0, 0) & 0xffffff, qRgb(1, 2, 3) & 0xffffff);
    // The capture returns after the first frame, so the second frame and the stop callback may
    // still be on their way; the loop must run before the log is read.
    spin(50);
    EXPECT_TRUE(
        logs.contains(QStringLiteral("Ignoring late freeze-stream sample after completion")));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("Ignoring late freeze-stream stop callback: stopped")));
}

TEST_F(FrozenOperationTest, StopBeforeAnyFrameAndStartFailureReachTheCaller) {
    stream->stopBySystem = std::make_exception_ptr(ScreenCaptureServiceError(
        ScreenCaptureServiceError::kSystemStoppedStream, QStringLiteral("stopped")));
    auto out = runTask(make()->captureImage());
    // The service's own error type reaches the caller; it is not turned into a CaptureError.
    ASSERT_TRUE(out.threw<ScreenCaptureServiceError>());

    stream = std::make_shared<FakeFrameSource::Shared>();
    stream->startError = std::make_exception_ptr(ScreenCaptureServiceError(
        ScreenCaptureServiceError::kFailedToStart, QStringLiteral("no start")));
    out = runTask(make()->captureImage());
    ASSERT_TRUE(out.threw<ScreenCaptureServiceError>());
    // A stream that failed to start is still stopped once.
    EXPECT_EQ(stream->stops, 1);

    stream = std::make_shared<FakeFrameSource::Shared>();
    stream->addOutputError = std::make_exception_ptr(ScreenCaptureServiceError(
        ScreenCaptureServiceError::kFailedToStart, QStringLiteral("no output")));
    out = runTask(make()->captureImage());
    ASSERT_TRUE(out.threw<ScreenCaptureServiceError>());
    // Adding the output comes before starting, so a failure there means that the stream is never
    // started.
    EXPECT_EQ(stream->starts, 0);
}

// Awaits the capture and notes whether the stream's stop had completed when it resumed.
QCoro::Task<void> captureNotingStop(std::shared_ptr<OneShotFrozenDisplayStreamCapture> op,
                                    CancelToken token, const bool* stopReleased,
                                    bool* resumedAfterStop) {
    // A cancelled capture ends by throwing, so the flag is copied in the handler. If the capture
    // returned an image, resumedAfterStop would keep its initial false.
    try {
        QCoro::Task<QImage> capture = op->captureImage(token);
        co_await std::move(capture);
    } catch (...) {
        *resumedAfterStop = *stopReleased;
        // Passes the error on, so that runTask() still records it for the threw() check.
        throw;
    }
}

TEST_F(FrozenOperationTest, CancelStopsTheStreamAndTheCallerResumesOnlyAfterTheStop) {
    stream->holdStop = true;  // no frames: the capture waits
    auto op = make();
    // This source is never cancelled: the cancellation comes from op->cancel() alone.
    CancelSource source;
    bool stopReleased = false, resumedAfterStop = false;
    // Both timers fire inside runTask()'s loop. Cancelling at 30 ms and releasing the stop at 80
    // ms leaves a gap in which a caller that resumed too early would copy stopReleased as false
    // and fail the test.
    QTimer::singleShot(30, [&] { op->cancel(); });
    QTimer::singleShot(80, [&] {
        EXPECT_EQ(stream->stops, 1);
        EXPECT_EQ(stream->removeOutputs, 1);
        // Must be set before releaseStop(), which may resume the caller before it returns.
        stopReleased = true;
        stream->releaseStop();
    });
    auto out = runTask(captureNotingStop(op, source.token(), &stopReleased, &resumedAfterStop));
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.threw<CaptureCancellationError>());
    EXPECT_TRUE(resumedAfterStop);
    EXPECT_EQ(stream->stops, 1);
}

TEST_F(FrozenOperationTest, CancellationBeforeTheContinuationIsStoredStillEndsTheCapture) {
    // The caller has passed its cancellation check (its token is not cancelled) when cancel()
    // finishes the operation; the capture must end with the cancellation error, not wait forever.
    auto op = make();
    op->cancel();
    auto out = runTask(op->captureImage());
    ASSERT_TRUE(out.finished) << "the capture hung";
    EXPECT_TRUE(out.threw<CaptureCancellationError>());
    EXPECT_EQ(stream->starts, 0);  // the stream never runs
    // Any later request is refused as a reuse.
    auto again = runTask(op->captureImage());
    // The cancelled attempt used up the operation, so this request gets the reuse error and not a
    // second cancellation.
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(*again.captureError(), CaptureError::captureFailed(QStringLiteral(
                                         "Freeze snapshot operation was reused unexpectedly")));
}

TEST_F(FrozenOperationTest, SecondCaptureWhileTheFirstWaitsIsRefusedAtOnce) {
    auto op = make();  // no frames: the first capture waits
    // A QCoro task starts running when it is called, so the first capture already occupies the
    // operation when the second one asks. Keeping the task lets it be awaited later.
    auto first = op->captureImage();
    auto second = runTask(op->captureImage());
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(*second.captureError(), CaptureError::captureFailed(QStringLiteral(
                                          "Freeze snapshot operation was reused unexpectedly")));
    // Delivered after the refusal, this frame shows that the second request left the first capture
    // intact.
    stream->deliverLate(frameWith(kComplete, solid(qRgb(5, 6, 7))));
    auto out = runTask(std::move(first));
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(out.value->pixel(0, 0) & 0xffffff, qRgb(5, 6, 7) & 0xffffff);
}

TEST_F(FrozenOperationTest, AlreadyCancelledTokenNeverStartsTheStream) {
    CancelSource source;
    source.cancel();
    auto out = runTask(make()->captureImage(source.token()));
    EXPECT_TRUE(out.threw<CaptureCancellationError>());
    // The token is checked before the stream is touched at all: not even an output is added.
    EXPECT_EQ(stream->addOutputs, 0);
}

TEST_F(FrozenOperationTest, ImageCarriesTheColourSpaceOrSrgb) {
    stream->frames = {frameWith(kComplete, solid(qRgb(1, 1, 1)))};
    // make() without an argument passes no colour space, and the image must then be tagged as
    // sRGB; the second run passes Display P3 and must get that back.
    auto out = runTask(make()->captureImage());
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(out.value->colorSpace(), QColorSpace(QColorSpace::SRgb));
    stream = std::make_shared<FakeFrameSource::Shared>();
    stream->frames = {frameWith(kComplete, solid(qRgb(1, 1, 1)))};
    out = runTask(make(QColorSpace(QColorSpace::DisplayP3))->captureImage());
    EXPECT_EQ(out.value->colorSpace(), QColorSpace(QColorSpace::DisplayP3));
}

}  // namespace
