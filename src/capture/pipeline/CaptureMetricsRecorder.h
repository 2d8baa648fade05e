#pragma once

#include "capture/pipeline/PerformanceMetricsAggregator.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

// Stage durations of the capture path, written to the log as "metric_sample" lines with periodic
// "metric_summary" and "metric_percentiles" lines. Main thread only.
class CaptureMetricsRecorder final {
public:
    CaptureMetricsRecorder(int maxSamplesPerStage = 200, int reportInterval = 20);

    void record(PerformanceMetricStage stage, double milliseconds);

    const PerformanceMetricsAggregator& performanceMetrics() const { return m_performanceMetrics; }

private:
    PerformanceMetricsAggregator m_performanceMetrics;
};

}  // namespace tavrine
