#pragma once

#include <QString>
#include <array>
#include <map>
#include <optional>
#include <vector>

namespace tavrine {

// The measured stages of the capture path (and of the history window).
enum class PerformanceMetricStage {
    freezeSnapshot,
    overlayVisible,
    firstMouseDown,
    capture,
    process,
    save,
    clipboard,
    total,
    historyWindowOpen,
    piiDetection,
    beautification,
    embeddingGeneration,
    metadataGeneration,
};

// "freeze_snapshot", "overlay_visible", ... as written in the log.
QString rawValue(PerformanceMetricStage stage);
std::optional<PerformanceMetricStage> performanceMetricStageFromRawValue(const QString& raw);
const std::array<PerformanceMetricStage, 13>& allPerformanceMetricStages();

struct PerformanceMetricSummary {
    PerformanceMetricStage stage;
    int count = 0;      // samples kept
    double latest = 0;  // the value just recorded
    double p50 = 0;
    double p95 = 0;
};

// Rolling windows of durations in milliseconds, one per stage, with a summary whenever the number
// of kept samples of a stage is a multiple of reportInterval. A plain value; not thread-safe.
struct PerformanceMetricsAggregator {
    std::map<PerformanceMetricStage, std::vector<double>> samples;  // oldest first
    int maxSamplesPerStage = 200;
    int reportInterval = 20;  // > 0

    // Ignores negative, infinite and NaN values. Returns a summary when one is due.
    std::optional<PerformanceMetricSummary> record(PerformanceMetricStage stage, double value);

    // The sample at index trunc((n - 1) * p) of the sorted samples, p clamped to 0...1; 0 when
    // there are none. No interpolation.
    static double percentile(std::vector<double> samples, double p);
};

}  // namespace tavrine
