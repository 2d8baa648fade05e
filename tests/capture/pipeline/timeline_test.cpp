/*
 * Drives the performance recorder on a fake clock and checks what it logs, stores and counts. A
 * test starts a session for one mode, then either marks an event, timed from the session start, or
 * records a duration it supplies itself. Each result is read back through the captured log lines,
 * the stored samples or the violation counters. The tests compare whole log lines, so changing a
 * field, its order or its number format breaks them.
 */
#include <gtest/gtest.h>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/pipeline/CapturePerformanceRecorder.h"

namespace tavrine {
namespace {

using Rec = CapturePerformanceRecorder;
using E = Rec::Event;

class TimelineTest : public ::testing::Test {
protected:
    // Keeps only records of the timeline category at exactly the given level, in logging order.
    // Info holds the readable lines, Debug the signposts and Error the budget violations, so a
    // test can check one stream without the others.
    QStringList lines(LogLevel level) const {
        QStringList out;
        for (const auto& r : logs.records())
            if (r.category == QLatin1String("CaptureTimeline") && r.level == level)
                out << r.fullMessage;
        return out;
    }
    test::FakeTime time;
    // Constructed from the clock, so the clock must stay declared above it.
    Rec recorder{time};
    test::LogCapture logs;
};

TEST(TimelineNumbers, ShortestRoundTripWithPointZero) {
    EXPECT_EQ(Rec::numberText(42.5), "42.5");
    EXPECT_EQ(Rec::numberText(50), "50.0");
    EXPECT_EQ(Rec::numberText(16.7), "16.7");
    EXPECT_EQ(Rec::numberText(0), "0.0");
    // The sum is not the same double as 0.3, so all 17 digits are needed to read the same value
    // back.
    EXPECT_EQ(Rec::numberText(0.1 + 0.2), "0.30000000000000004");
    // Large values are written out in full digits, never with an exponent.
    EXPECT_EQ(Rec::numberText(1e21), "1000000000000000000000.0");
}

TEST(TimelineEvents, RawValuesRoundTrip) {
    EXPECT_EQ(Rec::rawValue(E::previewPresentationDuration), "preview_presentation_duration");
    // Covers each listed event, so two events sharing one raw value would fail here: the lookup
    // could return only one of them.
    for (E e : Rec::allEvents()) EXPECT_EQ(Rec::eventFromRawValue(Rec::rawValue(e)), e);
    EXPECT_FALSE(Rec::eventFromRawValue(QStringLiteral("requestReceived")));
}

TEST_F(TimelineTest, SessionWritesItsLinesAndSignpostsOnce) {
    const auto session = recorder.startSession(CaptureMode::fullscreen);
    time.advance(Milliseconds(42));
    recorder.mark(E::overlayVisible, session);
    recorder.record(E::screenshotDuration, session, 0);
    // A negative duration is dropped, while the zero before it is kept. That is why the expected
    // lines hold a single screenshot_duration entry.
    recorder.record(E::screenshotDuration, session, -1);
    // 42 ms before the mark plus 8 ms here give the 50 ms that the finish line reports.
    time.advance(Milliseconds(8));
    recorder.finishSession(session);
    // The second finish and the two calls after it must leave no trace, because the session is
    // already closed.
    recorder.finishSession(session);
    recorder.mark(E::rawPreviewVisible, session);
    recorder.record(E::saveComplete, session, 3);

    EXPECT_EQ(lines(LogLevel::Info),
              QStringList({"capture_timeline session_started mode=fullscreen",
                           "capture_timeline mode=fullscreen event=overlay_visible ms=42.0",
                           "capture_timeline mode=fullscreen event=screenshot_duration "
                           "duration_ms=0.0",
                           "capture_timeline session_finished mode=fullscreen ms=50.000000"}));
    // Four signposts are expected: begin, one for each of the two accepted events, and end.
    const QStringList signposts = lines(LogLevel::Debug);
    ASSERT_EQ(signposts.size(), 4);
    EXPECT_TRUE(signposts[0].startsWith("signpost interval=capture_session id="));
    EXPECT_TRUE(signposts[0].endsWith(" phase=begin message=fullscreen"));
    EXPECT_TRUE(signposts[1].endsWith(
        " event=capture_event message=mode=fullscreen event=overlay_visible ms=42.0"));
    EXPECT_TRUE(signposts[3].endsWith(" phase=end"));
    EXPECT_FALSE(recorder.isOpen(session));
    // Finishing also stores the total length as a sample, under an event the test never records
    // itself.
    EXPECT_EQ(recorder.samples(CaptureMode::fullscreen, E::sessionComplete),
              std::vector<double>{50.0});
    EXPECT_TRUE(recorder.samples(CaptureMode::fullscreen, E::saveComplete).empty());
}

TEST_F(TimelineTest, BudgetsAreStrictlyExceeded) {
    const auto session = recorder.startSession(CaptureMode::area);
    struct Case {
        E event;
        double ms;
        const char* violation;  // nullptr: none
    };
    // Each limit is tried at or just above its value. With a budget of 50.0, a reading of 50.0
    // passes and 50.1 is reported. saveComplete has no budget, so even 100000 ms raises nothing.
    const Case cases[] = {
        {E::overlayVisible, 50.0, nullptr},
        {E::overlayVisible, 50.1,
         "capture_timeline_budget_violation mode=area event=overlay_visible ms=50.1 "
         "budget_ms=50.0"},
        {E::overlayTeardown, 63.2,
         "capture_timeline_budget_violation mode=area event=overlay_teardown ms=63.2 "
         "budget_ms=50.0"},
        {E::cursorPrimed, 17,
         "capture_timeline_budget_violation mode=area event=cursor_primed ms=17.0 budget_ms=16.7"},
        {E::cursorPrimed, 16.7, nullptr},
        {E::rawPreviewVisible, 500, nullptr},
        {E::rawPreviewVisible, 500.5,
         "capture_timeline_budget_violation mode=area event=raw_preview_visible ms=500.5 "
         "budget_ms=500.0"},
        {E::saveComplete, 100000, nullptr},
    };
    for (const Case& c : cases) {
        // Clearing first ties each error line to its own case. The violation counters are kept in
        // the recorder and go on adding up.
        logs.clear();
        recorder.record(c.event, session, c.ms);
        const QStringList errors = lines(LogLevel::Error);
        if (c.violation)
            EXPECT_EQ(errors, QStringList{c.violation});
        else
            EXPECT_TRUE(errors.isEmpty()) << errors.join(',').toStdString();
    }
    // Two overlayVisible values were recorded, 50.0 and 50.1, and only the second counts.
    EXPECT_EQ(recorder.budgetViolations(CaptureMode::area, E::overlayVisible), 1);
    EXPECT_EQ(recorder.budgetViolations(CaptureMode::area, E::cursorPrimed), 1);
    EXPECT_EQ(recorder.budgetViolations(CaptureMode::fullscreen, E::overlayVisible), 0);
}

TEST_F(TimelineTest, SummariesArePerModeAndEveryValueOnceFull) {
    auto summaries = [&] {
        QStringList out;
        for (const QString& l : lines(LogLevel::Info))
            if (l.startsWith("capture_timeline_summary")) out << l;
        return out;
    };
    const auto area = recorder.startSession(CaptureMode::area);
    const auto full = recorder.startSession(CaptureMode::fullscreen);
    for (int i = 1; i <= 20; ++i) {
        // Both modes get their 20th value in the same round, area first, which fixes the order of
        // the two expected lines.
        recorder.record(E::firstInteraction, area, i);
        recorder.record(E::firstInteraction, full, i);
    }
    EXPECT_EQ(summaries(),
              QStringList({"capture_timeline_summary mode=area event=first_interaction n=20 "
                           "p50=10.0 p95=19.0",
                           "capture_timeline_summary mode=fullscreen event=first_interaction n=20 "
                           "p50=10.0 p95=19.0"}));
    logs.clear();
    // Carries area from 20 to 123 values. Summaries come at every 20th value until 120 are held,
    // and from then on with each new one.
    for (int i = 21; i <= 123; ++i) recorder.record(E::firstInteraction, area, i);
    const QStringList after = summaries();
    // 40, 60, 80, 100, 120, then every value: 121, 122, 123.
    ASSERT_EQ(after.size(), 8);
    // Only the newest 120 values remain, 4 to 123. The 60th smallest is 4 + 59 = 63 and the 114th
    // is 4 + 113 = 117.
    EXPECT_EQ(
        after.last(),
        "capture_timeline_summary mode=area event=first_interaction n=120 p50=63.0 p95=117.0");
    EXPECT_EQ(recorder.samples(CaptureMode::area, E::firstInteraction).size(), 120u);
}

}  // namespace
}  // namespace tavrine
