/*
 * Measures captures as timeline sessions and keeps the durations for statistics. Starting a
 * session stores its mode and start time under a new UUID, and the caller's handle carries only
 * that id. Marking or recording an event looks the session up, logs a line and passes the duration
 * on to a sample list per mode and event, where it is checked against a budget and now and then
 * summarized. Finishing removes the session, after which calls with its handle do nothing, but the
 * samples and violation counts stay.
 */
#include "capture/pipeline/CapturePerformanceRecorder.h"

#include <charconv>
#include <cmath>

#include "capture/pipeline/PerformanceMetricsAggregator.h"

namespace tavrine {

using Event = CapturePerformanceRecorder::Event;

// The list is kept by hand. A new event must be added here, with the array size raised, as well as
// in rawValue(), or eventFromRawValue() will not find it.
const std::array<Event, 20>& CapturePerformanceRecorder::allEvents() {
    static const std::array<Event, 20> all{
        Event::requestReceived,         Event::appActivated,
        Event::cursorSessionStarted,    Event::cursorPrimed,
        Event::overlayVisible,          Event::overlayTeardown,
        Event::freezeSnapshot,          Event::prewarmComplete,
        Event::pickerVisibleWarm,       Event::pickerVisibleCold,
        Event::pickerSelectionReceived, Event::windowCaptureComplete,
        Event::firstInteraction,        Event::screenshotDuration,
        Event::captureImageReady,       Event::previewPresentationDuration,
        Event::rawPreviewVisible,       Event::saveComplete,
        Event::clipboardComplete,       Event::sessionComplete};
    return all;
}

// These names go into the log lines and are what eventFromRawValue() matches, so changing one
// changes both. The switch has no default, which lets compilers warn about an event left out; a
// value outside the enum gives an empty string.
QString CapturePerformanceRecorder::rawValue(Event event) {
    switch (event) {
        case Event::requestReceived:
            return QStringLiteral("request_received");
        case Event::appActivated:
            return QStringLiteral("app_activated");
        case Event::cursorSessionStarted:
            return QStringLiteral("cursor_session_started");
        case Event::cursorPrimed:
            return QStringLiteral("cursor_primed");
        case Event::overlayVisible:
            return QStringLiteral("overlay_visible");
        case Event::overlayTeardown:
            return QStringLiteral("overlay_teardown");
        case Event::freezeSnapshot:
            return QStringLiteral("freeze_snapshot");
        case Event::prewarmComplete:
            return QStringLiteral("prewarm_complete");
        case Event::pickerVisibleWarm:
            return QStringLiteral("picker_visible_warm");
        case Event::pickerVisibleCold:
            return QStringLiteral("picker_visible_cold");
        case Event::pickerSelectionReceived:
            return QStringLiteral("picker_selection_received");
        case Event::windowCaptureComplete:
            return QStringLiteral("window_capture_complete");
        case Event::firstInteraction:
            return QStringLiteral("first_interaction");
        case Event::screenshotDuration:
            return QStringLiteral("screenshot_duration");
        case Event::captureImageReady:
            return QStringLiteral("capture_image_ready");
        case Event::previewPresentationDuration:
            return QStringLiteral("preview_presentation_duration");
        case Event::rawPreviewVisible:
            return QStringLiteral("raw_preview_visible");
        case Event::saveComplete:
            return QStringLiteral("save_complete");
        case Event::clipboardComplete:
            return QStringLiteral("clipboard_complete");
        case Event::sessionComplete:
            return QStringLiteral("session_complete");
    }
    return {};
}

// Compares against each event's name exactly, including case, so "save_complete" is found and
// "Save_Complete" gives nullopt.
std::optional<Event> CapturePerformanceRecorder::eventFromRawValue(const QString& raw) {
    for (Event e : allEvents())
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

// Limits are in milliseconds. An event without one is still sampled but can never count as a
// violation.
std::optional<double> CapturePerformanceRecorder::budget(Event event) {
    switch (event) {
        case Event::overlayVisible:
        case Event::overlayTeardown:
            return 50.0;
        case Event::rawPreviewVisible:
            return 500.0;
        case Event::cursorPrimed:
            return 16.7;
        default:
            return std::nullopt;
    }
}

QString CapturePerformanceRecorder::numberText(double value) {
    if (!std::isfinite(value)) return QString::number(value);
    // The largest finite double has 309 digits before the point in fixed notation, so the buffer
    // has room for it. If the conversion still failed, 17 significant digits would be enough to
    // identify the value.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) return QString::number(value, 'g', 17);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

CapturePerformanceRecorder::CapturePerformanceRecorder(Clock& clock)
    : m_clock(clock),
      m_logger(QStringLiteral("com.tavrine.app"), QStringLiteral("CaptureTimeline")) {}

CapturePerformanceRecorder::Session CapturePerformanceRecorder::startSession(CaptureMode mode) {
    const QUuid id = QUuid::createUuid();
    // The signpost number ties together the begin, event and end lines of one session in the log;
    // each new session takes the next number.
    SessionState state{mode, m_clock.steadyNow(), m_nextSignpostID++, true};
    m_logger.debug(QStringLiteral("signpost interval=capture_session id={} phase=begin message={}"),
                   {pub(QString::number(state.signpostID)), pub(mode.rawValue())});
    m_sessions.insert(id, state);
    m_logger.info(QStringLiteral("capture_timeline session_started mode={}"),
                  {pub(mode.rawValue())});
    return Session{id};
}

void CapturePerformanceRecorder::emitEvent(const SessionState& state, const QString& message) {
    m_logger.debug(
        QStringLiteral("signpost interval=capture_session id={} event=capture_event message={}"),
        {pub(QString::number(state.signpostID)), pub(message)});
    m_logger.info(QStringLiteral("capture_timeline {}"), {pub(message)});
}

// Measures from the start of the session. The lookup is needed for that start time, and an unknown
// or finished session is silently ignored.
void CapturePerformanceRecorder::mark(Event event, const Session& session) {
    const auto it = m_sessions.constFind(session.id);
    if (it == m_sessions.constEnd()) return;
    markSince(event, session, it.value().startedAt);
}

// Measures from a moment the caller chooses, though the session must still be open. With a start
// at 2 s and the clock at 2.5 s, the sample is 500 ms.
void CapturePerformanceRecorder::markSince(Event event, const Session& session, SteadyTime from) {
    const auto it = m_sessions.constFind(session.id);
    if (it == m_sessions.constEnd()) return;
    const SessionState state = it.value();
    const double ms = secondsBetween(from, m_clock.steadyNow()) * 1000.0;
    emitEvent(state, QStringLiteral("mode=") + state.mode.rawValue() + QStringLiteral(" event=") +
                         rawValue(event) + QStringLiteral(" ms=") + numberText(ms));
    storeSample(state.mode, event, ms);
}

void CapturePerformanceRecorder::record(Event event, const Session& session, double milliseconds) {
    const auto it = m_sessions.constFind(session.id);
    if (it == m_sessions.constEnd()) return;
    // Checked before logging, so a negative or non-finite duration leaves neither a line nor a
    // sample. Accepted ones are logged as "duration_ms", which sets them apart from the "ms" of
    // marked moments.
    if (!std::isfinite(milliseconds) || milliseconds < 0) return;
    const SessionState state = it.value();
    emitEvent(state, QStringLiteral("mode=") + state.mode.rawValue() + QStringLiteral(" event=") +
                         rawValue(event) + QStringLiteral(" duration_ms=") +
                         numberText(milliseconds));
    storeSample(state.mode, event, milliseconds);
}

void CapturePerformanceRecorder::finishSession(const Session& session) {
    const auto it = m_sessions.constFind(session.id);
    if (it == m_sessions.constEnd()) return;
    // Copied because removing the entry invalidates the iterator, and the mode, start time and
    // signpost number are still needed below.
    const SessionState state = it.value();
    // Removing the entry first makes a second call return early, so a session adds at most one
    // sessionComplete sample.
    m_sessions.remove(session.id);
    const double ms = secondsBetween(state.startedAt, m_clock.steadyNow()) * 1000.0;
    storeSample(state.mode, Event::sessionComplete, ms);
    if (state.intervalOpen)
        m_logger.debug(QStringLiteral("signpost interval=capture_session id={} phase=end"),
                       {pub(QString::number(state.signpostID))});
    m_logger.info(QStringLiteral("capture_timeline session_finished mode={} ms={}"),
                  {pub(state.mode.rawValue()), ms});
}

void CapturePerformanceRecorder::storeSample(CaptureMode mode, Event event, double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds < 0) return;
    const MetricKey key{mode, event};
    // Creates an empty list at the first sample of this mode and event. The reference stays valid
    // below, since checkBudget() touches only the violation counts.
    std::vector<double>& list = m_samples[key];
    list.push_back(milliseconds);
    // Drops the oldest samples from the front, so the list holds the newest maxSamplesPerKey
    // values.
    if (list.size() > static_cast<std::size_t>(maxSamplesPerKey))
        list.erase(list.begin(), list.end() - maxSamplesPerKey);
    // Comes before the early return below, so every accepted sample is checked and not only those
    // that trigger a summary.
    checkBudget(mode, event, milliseconds);
    const auto count = static_cast<int>(list.size());
    if (count % reportInterval != 0) return;
    // Percentiles cover only the samples still kept for this mode and event, so an old slow
    // capture stops counting once it has been trimmed.
    const double p50 = PerformanceMetricsAggregator::percentile(list, 0.5);
    const double p95 = PerformanceMetricsAggregator::percentile(list, 0.95);
    const QString line = QStringLiteral("capture_timeline_summary mode=") + mode.rawValue() +
                         QStringLiteral(" event=") + rawValue(event) + QStringLiteral(" n=") +
                         QString::number(count) + QStringLiteral(" p50=") + numberText(p50) +
                         QStringLiteral(" p95=") + numberText(p95);
    m_logger.info(QStringLiteral("{}"), {pub(line)});
}

void CapturePerformanceRecorder::checkBudget(CaptureMode mode, Event event, double milliseconds) {
    const auto limit = budget(event);
    // The limit itself is allowed: for overlayVisible 50.0 passes and 50.1 is a violation.
    if (!limit || !(milliseconds > *limit)) return;
    ++m_budgetViolations[MetricKey{mode, event}];
    const QString line = QStringLiteral("capture_timeline_budget_violation mode=") +
                         mode.rawValue() + QStringLiteral(" event=") + rawValue(event) +
                         QStringLiteral(" ms=") + numberText(milliseconds) +
                         QStringLiteral(" budget_ms=") + numberText(*limit);
    m_logger.error(QStringLiteral("{}"), {pub(line)});
}

// Returns a reference to the live list, so later samples show through it; copy it for a fixed
// snapshot. A pair without samples gets a shared empty vector, and the lookup adds no entry to the
// map.
const std::vector<double>& CapturePerformanceRecorder::samples(CaptureMode mode,
                                                               Event event) const {
    static const std::vector<double> none;
    const auto it = m_samples.find(MetricKey{mode, event});
    return it == m_samples.end() ? none : it->second;
}

// A pair that never went over its budget has no entry and counts as 0.
int CapturePerformanceRecorder::budgetViolations(CaptureMode mode, Event event) const {
    const auto it = m_budgetViolations.find(MetricKey{mode, event});
    return it == m_budgetViolations.end() ? 0 : it->second;
}

}  // namespace tavrine
