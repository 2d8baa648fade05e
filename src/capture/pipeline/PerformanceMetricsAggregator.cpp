/*
 * Keeps the latest durations of each stage and sums them up as the count, the newest value and two
 * percentiles. record() filters, appends and trims before it decides whether a summary is due. A
 * new stage has to go into the enum, the list and the name switch together, since the lookup by
 * name walks the list and compares names.
 */
#include "capture/pipeline/PerformanceMetricsAggregator.h"

#include <algorithm>
#include <cmath>

namespace tavrine {

const std::array<PerformanceMetricStage, 13>& allPerformanceMetricStages() {
    using S = PerformanceMetricStage;
    static const std::array<S, 13> all{
        S::freezeSnapshot,    S::overlayVisible, S::firstMouseDown, S::capture,
        S::process,           S::save,           S::clipboard,      S::total,
        S::historyWindowOpen, S::piiDetection,   S::beautification, S::embeddingGeneration,
        S::metadataGeneration};
    return all;
}

QString rawValue(PerformanceMetricStage stage) {
    using S = PerformanceMetricStage;
    switch (stage) {
        case S::freezeSnapshot:
            return QStringLiteral("freeze_snapshot");
        case S::overlayVisible:
            return QStringLiteral("overlay_visible");
        case S::firstMouseDown:
            return QStringLiteral("first_mouse_down");
        case S::capture:
            return QStringLiteral("capture");
        case S::process:
            return QStringLiteral("process");
        case S::save:
            return QStringLiteral("save");
        case S::clipboard:
            return QStringLiteral("clipboard");
        case S::total:
            return QStringLiteral("total");
        case S::historyWindowOpen:
            return QStringLiteral("history_window_open");
        case S::piiDetection:
            return QStringLiteral("pii_detection");
        case S::beautification:
            return QStringLiteral("beautification");
        case S::embeddingGeneration:
            return QStringLiteral("embedding_generation");
        case S::metadataGeneration:
            return QStringLiteral("metadata_generation");
    }
    return {};
}

std::optional<PerformanceMetricStage> performanceMetricStageFromRawValue(const QString& raw) {
    for (PerformanceMetricStage s : allPerformanceMetricStages())
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::optional<PerformanceMetricSummary> PerformanceMetricsAggregator::record(
    PerformanceMetricStage stage, double value) {
    // NaN must stay out: it has no place in the order std::sort relies on in percentile().
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    std::vector<double>& list = samples[stage];
    list.push_back(value);
    const auto limit = static_cast<std::size_t>(std::max(0, maxSamplesPerStage));
    // Drops the oldest samples from the front. With the defaults, the 201st sample trims the list
    // back to 200; as 200 is a multiple of 20, every accepted sample from then on gives a summary.
    // A limit of 0 empties the list, and the count check below then returns nothing.
    if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<long>(limit));
    const int count = static_cast<int>(list.size());
    if (reportInterval <= 0 || count == 0 || count % reportInterval != 0) return std::nullopt;
    return PerformanceMetricSummary{stage, count, value, percentile(list, 0.5),
                                    percentile(list, 0.95)};
}

double PerformanceMetricsAggregator::percentile(std::vector<double> values, double p) {
    // Also keeps size() - 1 below from wrapping around. The samples arrive as a copy, so sorting
    // leaves the caller's oldest-first order alone.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // std::clamp would let NaN through, and converting it to an index is undefined.
    if (std::isnan(p)) p = 0;
    p = std::clamp(p, 0.0, 1.0);
    // With 20 samples, p = 0.95 gives 19 * 0.95 = 18.05, so index 18, the second largest; p = 0.5
    // gives 9.5, so index 9.
    const auto index = static_cast<std::size_t>(static_cast<double>(values.size() - 1) * p);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace tavrine
