#pragma once

#include <QHash>
#include <QString>
#include <QUuid>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "model/CaptureMode.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

// The timeline of each capture request: milestones written to the log and as signposts inside
// one "capture_session" interval per request, kept per mode and event in rolling windows with
// periodic medians and 95th percentiles, and checked against the latency budgets the user feels.
// Signposts are debug lines of the "CaptureTimeline" category:
//   signpost interval=capture_session id=<n> phase=begin message=<mode>
//   signpost interval=capture_session id=<n> event=capture_event message=<milestone message>
//   signpost interval=capture_session id=<n> phase=end
// Main thread only.
class CapturePerformanceRecorder final {
public:
    enum class Event {
        requestReceived,
        appActivated,
        cursorSessionStarted,
        cursorPrimed,
        overlayVisible,
        overlayTeardown,
        freezeSnapshot,
        prewarmComplete,
        pickerVisibleWarm,
        pickerVisibleCold,
        pickerSelectionReceived,
        windowCaptureComplete,
        firstInteraction,
        screenshotDuration,
        captureImageReady,
        previewPresentationDuration,
        rawPreviewVisible,
        saveComplete,
        clipboardComplete,
        sessionComplete,
    };
    static QString rawValue(Event event);
    static std::optional<Event> eventFromRawValue(const QString& raw);
    static const std::array<Event, 20>& allEvents();

    // The handle of one session, passed along by the capture code.
    struct Session {
        QUuid id;
        bool operator==(const Session&) const = default;
    };

    struct SessionState {
        CaptureMode mode;
        SteadyTime startedAt;
        quint64 signpostID = 0;
        bool intervalOpen = false;
    };

    struct MetricKey {
        CaptureMode mode;
        Event event;
        bool operator<(const MetricKey& o) const {
            return std::pair(static_cast<int>(mode), static_cast<int>(event)) <
                   std::pair(static_cast<int>(o.mode), static_cast<int>(o.event));
        }
        bool operator==(const MetricKey&) const = default;
    };

    explicit CapturePerformanceRecorder(Clock& clock);

    Session startSession(CaptureMode mode);
    // Stores the time since the session started.
    void mark(Event event, const Session& session);
    // Stores the time since `from`, a moment of the session after its start (the end of the
    // user's selection), written as mark() writes it.
    void markSince(Event event, const Session& session, SteadyTime from);
    // Stores a duration measured by the caller.
    void record(Event event, const Session& session, double milliseconds);
    // Closes the session; events of a closed or unknown session are ignored.
    void finishSession(const Session& session);

    bool isOpen(const Session& session) const { return m_sessions.contains(session.id); }
    const std::vector<double>& samples(CaptureMode mode, Event event) const;
    int budgetViolations(CaptureMode mode, Event event) const;
    static std::optional<double> budget(Event event);

    static constexpr int maxSamplesPerKey = 120;
    static constexpr int reportInterval = 20;

    // The shortest decimal text that reads back as the same number, with ".0" for whole numbers.
    static QString numberText(double value);

private:
    void storeSample(CaptureMode mode, Event event, double milliseconds);
    void checkBudget(CaptureMode mode, Event event, double milliseconds);
    void emitEvent(const SessionState& state, const QString& message);

    Clock& m_clock;
    Logger m_logger;
    QHash<QUuid, SessionState> m_sessions;
    std::map<MetricKey, std::vector<double>> m_samples;
    std::map<MetricKey, int> m_budgetViolations;
    quint64 m_nextSignpostID = 1;
};

}  // namespace tavrine
