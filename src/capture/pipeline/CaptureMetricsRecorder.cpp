/*
 * Writes every stage duration to the log and feeds it to an aggregator, whose occasional summaries
 * add two more lines.
 */
#include "capture/pipeline/CaptureMetricsRecorder.h"

namespace tavrine {

namespace {

// Created at the first call and then shared, which avoids depending on the initialization order of
// globals.
const Logger& metricsLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"),
                            QStringLiteral("CapturePerformance"));
    return log;
}

}  // namespace

CaptureMetricsRecorder::CaptureMetricsRecorder(int maxSamplesPerStage, int reportInterval) {
    m_performanceMetrics.maxSamplesPerStage = maxSamplesPerStage;
    m_performanceMetrics.reportInterval = reportInterval;
}

void CaptureMetricsRecorder::record(PerformanceMetricStage stage, double milliseconds) {
    const QString name = rawValue(stage);
    metricsLog().info(QStringLiteral("metric_sample stage={} ms={}"), {pub(name), milliseconds});
    const auto summary = m_performanceMetrics.record(stage, milliseconds);
    // The aggregator decides when a summary is due; on other calls the optional is empty and the
    // sample line is all.
    if (!summary) return;
    metricsLog().info(QStringLiteral("metric_summary {} n={} latest={}"),
                      {pub(name), summary->count, summary->latest});
    metricsLog().info(QStringLiteral("metric_percentiles {} p50={} p95={}"),
                      {pub(name), summary->p50, summary->p95});
}

}  // namespace tavrine
