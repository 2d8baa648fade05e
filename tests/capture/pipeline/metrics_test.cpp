/*
 * Checks how capture stage timings are named, collected and summed up, from the bare sample store
 * to the log lines. The aggregator keeps a bounded list of samples for a stage and returns a
 * summary only when one is due. The recorder feeds an aggregator and logs both the raw sample and
 * a due summary. An invalid sample is logged by the recorder but not stored, so the two layers
 * count differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LogCapture.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"

namespace tavrine {
namespace {

using S = PerformanceMetricStage;

TEST(PerformanceMetricStage, RawValuesAreTheLogWords) {
    EXPECT_EQ(rawValue(S::freezeSnapshot), "freeze_snapshot");
    EXPECT_EQ(rawValue(S::historyWindowOpen), "history_window_open");
    EXPECT_EQ(rawValue(S::metadataGeneration), "metadata_generation");
    for (S s : allPerformanceMetricStages())
        EXPECT_EQ(performanceMetricStageFromRawValue(rawValue(s)), s);
    EXPECT_FALSE(performanceMetricStageFromRawValue(QStringLiteral("Capture")).has_value());
}

// The expected values fit an index of (n - 1) * p, cut to a whole number, into the sorted list:
// for four values and 0.5 it is 1.5, cut to 1, which picks 2. A p outside 0 to 1 is held to the
// nearer end, and an empty list gives 0.
TEST(PerformanceMetricsAggregator, PercentileTruncatesTheIndex) {
    EXPECT_EQ(PerformanceMetricsAggregator::percentile({}, 0.5), 0);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile({4, 1, 3, 2}, 0.5), 2);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile({4, 1, 3, 2}, 0.95), 3);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile({4, 1, 3, 2}, 7), 4);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile({4, 1, 3, 2}, -1), 1);
    std::vector<double> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(i);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile(twenty, 0.5), 10);
    EXPECT_EQ(PerformanceMetricsAggregator::percentile(twenty, 0.95), 19);
}

TEST(PerformanceMetricsAggregator, ReportsAtMultiplesAndEverySampleOnceFull) {
    PerformanceMetricsAggregator agg;
    agg.maxSamplesPerStage = 200;
    agg.reportInterval = 20;
    std::vector<int> reportedAt;
    for (int i = 1; i <= 205; ++i) {
        if (auto s = agg.record(S::capture, i)) {
            reportedAt.push_back(i);
            EXPECT_EQ(s->latest, i);
            EXPECT_EQ(s->stage, S::capture);
        }
        // Another stage is independent of the first.
        EXPECT_FALSE(i < 20 && agg.record(S::save, 1).has_value());
    }
    // Once the list is full its size stays at 200, a multiple of 20, so from then on each new
    // sample is due for a report.
    const std::vector<int> expected{20,  40,  60,  80,  100, 120, 140, 160,
                                    180, 200, 201, 202, 203, 204, 205};
    EXPECT_EQ(reportedAt, expected);
    EXPECT_EQ(agg.samples[S::capture].size(), 200u);
    EXPECT_EQ(agg.samples[S::capture].front(), 6);  // oldest dropped
    EXPECT_EQ(agg.samples[S::save].size(), 19u);
}

TEST(PerformanceMetricsAggregator, IgnoresInvalidValues) {
    PerformanceMetricsAggregator agg;
    agg.reportInterval = 1;
    EXPECT_FALSE(agg.record(S::total, -1));
    EXPECT_FALSE(agg.record(S::total, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(agg.record(S::total, std::nan("")));
    EXPECT_TRUE(agg.samples[S::total].empty());
    EXPECT_TRUE(agg.record(S::total, 0).has_value());
}

TEST(CaptureMetricsRecorder, LogsEverySampleAndSummariesWhenDue) {
    test::LogCapture logs;
    CaptureMetricsRecorder recorder(200, 20);
    recorder.record(S::capture, -1);
    for (int i = 1; i <= 20; ++i) recorder.record(S::capture, i);
    const QStringList lines = logs.messages(QStringLiteral("CapturePerformance"));
    // One line for the refused -1, twenty for the valid samples and two for the summary at the
    // twentieth.
    ASSERT_EQ(lines.size(), 23);
    EXPECT_EQ(lines[0], "metric_sample stage=capture ms=-1.000000");
    EXPECT_EQ(lines[20], "metric_sample stage=capture ms=20.000000");
    EXPECT_EQ(lines[21], "metric_summary capture n=20 latest=20.000000");
    EXPECT_EQ(lines[22], "metric_percentiles capture p50=10.000000 p95=19.000000");
    EXPECT_EQ(recorder.performanceMetrics().samples.at(S::capture).size(), 20u);
}

}  // namespace
}  // namespace tavrine
