/*
 * Checks how the freeze service gathers one snapshot per display before a capture, and what it
 * does when a display fails, hangs or is cancelled. The fixture wires the service to a scripted
 * engine, real metric and timeline recorders and a fake clock. A test scripts the engine, starts
 * the freeze as a task, moves time and then inspects the result, the log and the samples. In each
 * case the freeze completes with a map, possibly empty, and does not let the failure out.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/session/CaptureFreezeService.h"
#include "fakes/FakeScreenCaptureManaging.h"

using namespace tavrine;
using Behaviour = test::FakeScreenCaptureManaging::Behaviour;

namespace {

class FreezeServiceTest : public ::testing::Test {
protected:
    // The service is built from the members declared before it, so their order matters. The
    // metrics recorder is missing from this list but is still constructed before the service,
    // because members follow declaration order.
    FreezeServiceTest()
        : engine(time),
          timeline(time),
          service(CaptureFreezeService::Dependencies{
              .captureManager = engine,
              .metricsRecorder = metrics,
              .performanceRecorder = timeline,
              .screensProvider = [] { return QGuiApplication::screens(); },
              .captureScreenFor = [](QScreen* s) -> std::optional<CaptureScreen> {
                  CaptureScreen c;
                  c.name = s->name();
                  c.frame = QRectF(s->geometry());
                  return c;
              },
              .scheduler = time,
              .clock = time,
          }) {}

    // Runs the freeze as a task; time moves only when the test says so.
    void start(std::optional<CapturePerformanceRecorder::Session> session) {
        // The session is captured by value, but the result is written through the fixture, which
        // therefore has to outlive the task.
        spawn([this, session](CancelToken) -> QCoro::Task<void> {
            result = co_await service.preCaptureFreeze(session, cancel.token());
        });
    }
    QString screenName() const { return QGuiApplication::primaryScreen()->name(); }
    std::size_t metricSamples() const {
        const auto& all = metrics.performanceMetrics().samples;
        const auto it = all.find(PerformanceMetricStage::freezeSnapshot);
        // A stage without samples has no entry in the map, which counts as zero.
        return it == all.end() ? 0 : it->second.size();
    }

    test::FakeTime time;
    test::FakeScreenCaptureManaging engine;
    CaptureMetricsRecorder metrics;
    CapturePerformanceRecorder timeline;
    CaptureFreezeService service;
    CancelSource cancel;
    // Stays empty until the freeze has ended, so an unfinished freeze can be told from one that
    // ended with no images.
    std::optional<FrozenScreenImages> result;
    test::LogCapture logs;
};

}  // namespace

TEST_F(FreezeServiceTest, ADisplayThatAnswersIsInTheResultWithMetricAndTimeline) {
    const auto session = timeline.startSession(CaptureMode::area);
    start(session);
    time.runPending();
    ASSERT_TRUE(result);
    // Expects a test platform with exactly one screen.
    EXPECT_EQ(result->size(), 1);
    EXPECT_TRUE(result->contains(QGuiApplication::primaryScreen()));
    EXPECT_TRUE(logs.contains("(1 screens)"));
    EXPECT_EQ(metricSamples(), 1u);
    EXPECT_EQ(timeline.samples(CaptureMode::area, CapturePerformanceRecorder::Event::freezeSnapshot)
                  .size(),
              1u);
}

TEST_F(FreezeServiceTest, AFailingDisplayIsSkippedWithItsNameAndReason) {
    engine.scripts[screenName()] = {Behaviour::fail, {}};
    // Without a session there is no timeline to write to, but the metric must still be recorded.
    start(std::nullopt);
    time.runPending();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isEmpty());
    const QString expected =
        QStringLiteral("Freeze snapshot skipped for ") + screenName() + QStringLiteral(": ");
    EXPECT_TRUE(logs.contains(expected))
        << logs.messages("CapturePipeline").join('\n').toStdString();
    EXPECT_EQ(metricSamples(), 1u) << "the metric is recorded without a timeline handle too";
}

TEST_F(FreezeServiceTest, AHangingDisplayTimesOutAfterTwoSeconds) {
    engine.scripts[screenName()] = {Behaviour::hang, {}};
    const auto session = timeline.startSession(CaptureMode::area);
    start(session);
    // Together with the single millisecond below this adds up to the 2,000 ms limit, so both sides
    // of the boundary are checked.
    time.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(result) << "still waiting just before the limit";
    time.advance(std::chrono::milliseconds(1));
    // Lets the tasks woken by the timeout run to their end before the result is read.
    time.runPending();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("Freeze snapshot timed out for ") + screenName() +
                              QStringLiteral(" after 2.0s")));
    const auto& samples =
        timeline.samples(CaptureMode::area, CapturePerformanceRecorder::Event::freezeSnapshot);
    ASSERT_EQ(samples.size(), 1u);
    // A display that timed out still yields a sample, with the full waiting time in it.
    EXPECT_NEAR(samples[0], 2000, 1);
    EXPECT_EQ(engine.cancelledSnapshots, 1) << "the late snapshot is cancelled";
}

TEST_F(FreezeServiceTest, CancelledBeforeTheFirstDisplayGivesNothingButStillMeasures) {
    // The token is already cancelled when the freeze starts, so the engine must not be asked even
    // once.
    cancel.cancel();
    start(std::nullopt);
    time.runPending();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isEmpty());
    EXPECT_TRUE(engine.snapshotCalls.empty());
    EXPECT_TRUE(logs.contains("(0 screens)"));
    EXPECT_EQ(metricSamples(), 1u);
}

TEST_F(FreezeServiceTest, CancelledDuringASnapshotLogsTheCancellation) {
    engine.scripts[screenName()] = {Behaviour::hang, {}};
    start(std::nullopt);
    // Brings the freeze as far as the hanging snapshot; cancelling earlier would test the case
    // above instead.
    time.runPending();
    cancel.cancel();
    time.runPending();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isEmpty());
    // A cancelled snapshot has its own message, distinct from those for a failure and a timeout.
    EXPECT_TRUE(logs.contains(QStringLiteral("Freeze snapshot cancelled for ") + screenName()));
}
