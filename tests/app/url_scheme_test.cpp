/*
 * Drives the URL handler with fakes for time, notifications and logging, and checks what each
 * request leads to: the command sent, the preset written, the error line logged and the answer its
 * sender gets. The fakes share their state through one fixture, so a capture command that is sent
 * marks a capture as running, and a test must clear that before the next capture request.
 * Post-capture actions are followed further, from the request through the completion notification
 * or the timeout that ends the wait. The same URLs also go through the check that works without
 * Qt, whose verdicts must match the handler's answers.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QUuid>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "app/URLSchemeHandler.h"
#include "app/URLSchemeRequest.h"

namespace tavrine {
namespace {

// The fixture's handler is given this as its token. The tables below spell the same text out
// inside their URLs, so a change here must be made there too. It needs letters in upper case,
// because one test lowers them and expects a mismatch.
const QString kToken = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

// A handler over fakes: records the commands and preset writes; the capture entry service is
// imitated by marking the state as capturing with a request UUID when a capture command arrives.
class URLSchemeFixture : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its fields when they are called, not when they
    // are set up. A test can therefore change capturing, lowProfile or hasEarlierArea at any time
    // and the next request sees the new value.
    URLSchemeFixture() {
        URLSchemeHandler::Dependencies env;
        env.dispatch = [this](const AppCommand& c) {
            commands.push_back(c);
            // The comparison relies on the order of the enumerators: every kind up to and
            // including captureRepeat counts as a capture. A new kind put before captureRepeat
            // would mark the state as capturing too.
            if (c.kind() <= AppCommand::Kind::captureRepeat && startsCaptures) {
                capturing = true;
                // An id that is already set is kept, so captures in one test share it unless the
                // test resets requestID in between.
                if (!requestID) requestID = QUuid::createUuid();
            }
        };
        env.isCapturing = [this] { return capturing; };
        env.currentCaptureRequestID = [this] { return requestID; };
        env.setActivePreset = [this](const QString& p) { presets.push_back(p); };
        env.isLowProfileCapture = [this] { return lowProfile; };
        env.hasAreaToRepeat = [this] { return hasEarlierArea; };
        env.makeToken = [] { return kToken; };
        // One fake serves as clock and as scheduler, so a single advanceSeconds moves the throttle
        // window and the timers together.
        env.clock = &time;
        env.scheduler = &time;
        env.notifications = &notifications;
        handler = std::make_unique<URLSchemeHandler>(std::move(env));
    }

    // Each request in its own throttle window; the answer its sender gets.
    instance::Answer handle(const QString& url) {
        // One second is past the throttle: the throttle test below sees a request refused 0.3 s
        // after the last one and taken after 0.6 s. Tests that call handler->handle directly skip
        // this step and must advance the time themselves.
        time.advanceSeconds(1.0);
        return handler->handle(url);
    }
    // Gathers the messages of the handler's own log category, in order, and checks level and
    // subsystem on the way. A line of that category at another level therefore fails the test even
    // where only the texts are compared. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    QStringList errors() const {
        QStringList out;
        for (const auto& r : logs.records())
            if (r.category == QLatin1String("URLSchemeHandler")) {
                EXPECT_EQ(r.level, LogLevel::Error);
                EXPECT_EQ(r.subsystem, QLatin1String("com.tavrine.app"));
                out << r.message;
            }
        return out;
    }

    test::FakeTime time;
    NotificationCenter notifications;
    test::LogCapture logs;
    std::vector<AppCommand> commands;
    QStringList presets;
    // Stays true once a capture command has been sent, since nothing here ends the capture. Until
    // a test sets it back to false, the handler refuses further capture requests.
    bool capturing = false;
    // When false, a capture command is still recorded but changes no state, as if the capture had
    // been turned down: not capturing, and no request id.
    bool startsCaptures = true;
    // This default and that of hasEarlierArea let window and repeat captures through, which the
    // grammar table and the comparison with the Qt-free check count on.
    bool lowProfile = false;
    bool hasEarlierArea = true;
    std::optional<QUuid> requestID;
    // Declared last so that it is destroyed first: the handler holds pointers to time and
    // notifications and callbacks into the other fields, which must outlive it.
    std::unique_ptr<URLSchemeHandler> handler;
};

using Kind = instance::Answer::Kind;
constexpr Kind taken = Kind::accepted;
constexpr Kind inPart = Kind::partlyAccepted;
constexpr Kind refused = Kind::refused;

// One row of the grammar table: a URL and everything it must bring about. A row may expect a
// command together with a log line or a reason, since a partly accepted request still runs.
struct URLCase {
    const char* url;
    // An empty value means that no command at all may be sent.
    std::optional<AppCommand> command;
    const char* logLine;  // expected error line, or nullptr for none
    Kind answer;
    const char* reason;  // the whole reason of the answer, or nullptr when taken
};

// Runs each URL from a clean state and compares command, log lines and answer. For the delay, a
// whole number outside 1 to 10 is clamped, so 25 becomes 10 and -2 becomes 1. Text that is no
// number, or has too many digits to be read as one, falls back to 3 instead. "%2B4" decodes to
// "+4" and counts as 4, and of two seconds values the last one wins, so 2 and then 7 gives 7.
TEST_F(URLSchemeFixture, GrammarTable) {
    // The result when no usable delay is given: an area capture after 3 seconds. Rows with a bad
    // number or an unknown mode expect it too.
    const AppCommand area3 = AppCommand::captureDelayed(CaptureMode::area, 3);
    const URLCase cases[] = {
        {"tavrine://capture", AppCommand::captureArea, nullptr, taken, nullptr},
        {"tavrine://capture/area", AppCommand::captureArea, nullptr, taken, nullptr},
        {"tavrine://capture/WINDOW", AppCommand::captureWindow, nullptr, taken, nullptr},
        {"tavrine://Capture/fullscreen", AppCommand::captureFullscreen, nullptr, taken, nullptr},
        {"tavrine://capture/repeat/extra", AppCommand::captureRepeat, nullptr, taken, nullptr},
        {"tavrine://capture/scroll", std::nullopt, "Unknown capture mode ignored: scroll", refused,
         "unknown capture mode 'scroll': tavrine://capture takes area, fullscreen, window, repeat "
         "or delayed"},
        {"tavrine://capture/bogus", std::nullopt, "Unknown capture mode ignored: bogus", refused,
         "unknown capture mode 'bogus': tavrine://capture takes area, fullscreen, window, repeat "
         "or delayed"},
        {"tavrine://capture/delayed", area3, nullptr, taken, nullptr},
        {"tavrine://capture/delayed?seconds=0", AppCommand::captureDelayed(CaptureMode::area, 1),
         nullptr, inPart, "seconds='0' is outside 1 to 10: counting down 1 second"},
        {"tavrine://capture/delayed?seconds=25", AppCommand::captureDelayed(CaptureMode::area, 10),
         nullptr, inPart, "seconds='25' is outside 1 to 10: counting down 10 seconds"},
        {"tavrine://capture/delayed?seconds=-2", AppCommand::captureDelayed(CaptureMode::area, 1),
         nullptr, inPart, "seconds='-2' is outside 1 to 10: counting down 1 second"},
        {"tavrine://capture/delayed?seconds=%2B4", AppCommand::captureDelayed(CaptureMode::area, 4),
         nullptr, taken, nullptr},
        {"tavrine://capture/delayed?seconds=4.5", area3, nullptr, inPart,
         "seconds='4.5' is not a whole number: counting down 3 seconds"},
        {"tavrine://capture/delayed?seconds=abc", area3, nullptr, inPart,
         "seconds='abc' is not a whole number: counting down 3 seconds"},
        {"tavrine://capture/delayed?seconds=", area3, nullptr, inPart,
         "seconds='' is not a whole number: counting down 3 seconds"},
        {"tavrine://capture/delayed?seconds=99999999999999999999999", area3, nullptr, inPart,
         "seconds='99999999999999999999999' is not a whole number: counting down 3 seconds"},
        {"tavrine://capture/delayed?seconds=2&seconds=7",
         AppCommand::captureDelayed(CaptureMode::area, 7), nullptr, taken, nullptr},
        {"tavrine://capture/delayed?mode=Window&seconds=5",
         AppCommand::captureDelayed(CaptureMode::window, 5), nullptr, taken, nullptr},
        {"tavrine://capture/delayed?mode=fullscreen",
         AppCommand::captureDelayed(CaptureMode::fullscreen, 3), nullptr, taken, nullptr},
        {"tavrine://capture/delayed?mode=screen", area3,
         "Unknown delay mode 'screen', defaulting to area", inPart,
         "unknown delay mode 'screen': capturing an area after the countdown"},
        {"tavrine://capture/delayed?mode=screen&seconds=x", area3,
         "Unknown delay mode 'screen', defaulting to area", inPart,
         "seconds='x' is not a whole number: counting down 3 seconds; unknown delay mode "
         "'screen': capturing an area after the countdown"},
        // Only ASCII letters change case: the Kelvin sign is no "k".
        {"tavrine://capture?preset=quic%E2%84%AA-capture", AppCommand::captureArea, nullptr, inPart,
         "unknown preset 'quic\u212a-capture': the active preset stays (presets: quick-capture, "
         "lecture-notes, code-snippet, assignment)"},
        // "%0" and a letter beyond ASCII is no escape, though URL parsing takes one whose low
        // byte is a hexadecimal digit (U+0410 CYRILLIC CAPITAL LETTER A).
        {"tavrine://history?x=%0\u0410", std::nullopt, nullptr, refused,
         "not a valid URL: 'tavrine://history?x=%0\u0410'"},
        {"tavrine://capture/area?preset=%0\u0410", std::nullopt, nullptr, refused,
         "not a valid URL: 'tavrine://capture/area?preset=%0\u0410'"},
        {"tavrine://copy/image", std::nullopt, "copy_url_rejected reason=missing_or_invalid_token",
         refused, "tavrine://copy is taken only from within Tavrine (missing or invalid token)"},
        {"tavrine://copy?token=wrong", std::nullopt,
         "copy_url_rejected reason=missing_or_invalid_token", refused,
         "tavrine://copy is taken only from within Tavrine (missing or invalid token)"},
        {"tavrine://copy?token=", std::nullopt, "copy_url_rejected reason=missing_or_invalid_token",
         refused, "tavrine://copy is taken only from within Tavrine (missing or invalid token)"},
        {"tavrine://copy/image?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastImage, nullptr, taken, nullptr},
        {"tavrine://copy?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastAsMarkdown, nullptr, taken, nullptr},
        {"tavrine://copy/CITATION?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastWithCitation, nullptr, taken, nullptr},
        {"tavrine://copy/ocr?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastOCRText, nullptr, taken, nullptr},
        {"tavrine://copy/pdf?token=0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt, nullptr,
         refused,
         "unknown copy format 'pdf': tavrine://copy takes image, markdown, citation or ocr"},
        {"tavrine://history/x?y=z", AppCommand::showHistory, nullptr, taken, nullptr},
        {"tavrine://settings", AppCommand::showSettings, nullptr, taken, nullptr},
        {"tavrine://SETTINGS/general", AppCommand::showSettings, nullptr, taken, nullptr},
        {"tavrine://elsewhere", std::nullopt, nullptr, refused,
         "unknown request 'elsewhere': Tavrine takes tavrine://capture, tavrine://history and "
         "tavrine://settings"},
        {"tavrine:settings", std::nullopt, nullptr, refused,
         "the URL names no request: Tavrine takes tavrine://capture, tavrine://history and "
         "tavrine://settings (with two slashes)"},
        {"tavrine://capture/a b", std::nullopt, nullptr, refused,
         "not a valid URL: 'tavrine://capture/a b'"},
        // The scheme in any case is ours.
        {"TAVRINE://settings", AppCommand::showSettings, nullptr, taken, nullptr},
        {"Tavrine://capture/FULLSCREEN", AppCommand::captureFullscreen, nullptr, taken, nullptr},
        {"TAVRINE://capture/bogus", std::nullopt, "Unknown capture mode ignored: bogus", refused,
         "unknown capture mode 'bogus': tavrine://capture takes area, fullscreen, window, repeat "
         "or delayed"},
        {"TAVRINE:settings", std::nullopt, nullptr, refused,
         "the URL names no request: Tavrine takes tavrine://capture, tavrine://history and "
         "tavrine://settings (with two slashes)"},
        {"tavrinex://settings", std::nullopt, nullptr, refused,
         "not a Tavrine URL: 'tavrinex://settings' (Tavrine URLs begin with tavrine://; tavrine "
         "--help lists them)"},
        {"https://settings", std::nullopt, nullptr, refused,
         "not a Tavrine URL: 'https://settings' (Tavrine URLs begin with tavrine://; tavrine "
         "--help lists them)"},
        {"settings", std::nullopt, nullptr, refused,
         "not a Tavrine URL: 'settings' (Tavrine URLs begin with tavrine://; tavrine --help lists "
         "them)"},
    };
    for (const URLCase& c : cases) {
        SCOPED_TRACE(c.url);
        commands.clear();
        logs.clear();
        // Without this, the row after an accepted capture would be refused because a capture is
        // already running, whatever its URL says.
        capturing = false;
        requestID.reset();
        const instance::Answer answer = handle(QString::fromUtf8(c.url));
        if (c.command) {
            // ASSERT, because the next line reads the first element, which an empty list does not
            // have.
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0], *c.command) << commands[0].name().toStdString();
        } else {
            EXPECT_TRUE(commands.empty());
        }
        // The whole list is compared, so an extra line fails as well as a missing one. A row
        // without a log line must leave the category silent, even when its URL is refused.
        if (c.logLine)
            EXPECT_EQ(errors(), QStringList{QString::fromUtf8(c.logLine)});
        else
            EXPECT_TRUE(errors().isEmpty()) << errors().join('|').toStdString();
        EXPECT_EQ(answer.kind, c.answer) << answer.reason;
        // A null reason is compared as an empty string: an accepted answer must carry no text.
        EXPECT_EQ(answer.reason, c.reason ? std::string(c.reason) : std::string());

        // The command judges the URL alike without Qt, where it judges it at all; the launch
        // token it never holds.
        if (QString::fromUtf8(c.url).contains(kToken)) continue;
        // Rows with the right token have been skipped above, since this function gets the URL
        // alone and cannot tell that the token is right. Rows with a wrong or missing token do
        // come here and must be refused alike.
        const urlscheme::Verdict verdict = urlscheme::check(c.url);
        // A row added to the table must be one that the check is able to judge, or contain the
        // token; otherwise the test stops here.
        ASSERT_TRUE(verdict.judged);
        EXPECT_EQ(verdict.answer, answer) << verdict.answer.reason;
    }
}

// A preset is matched by name in any letter case, with a space standing for a hyphen:
// "quick%20capture" gives "Quick Capture". Hyphens are not merged, so "lecture--notes" matches
// nothing.
TEST_F(URLSchemeFixture, PresetsByNameOnlyBuiltIn) {
    const struct {
        const char* value;
        // The display name handed to setActivePreset, or nullptr when the active preset must be
        // left alone.
        const char* applied;
    } cases[] = {
        {"lecture-notes", "Lecture Notes"}, {"LECTURE-NOTES", "Lecture Notes"},
        {"code-snippet", "Code Snippet"},   {"quick%20capture", "Quick Capture"},
        {"assignment", "Assignment"},       {"my-own", nullptr},
        {"lecture--notes", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        presets.clear();
        // The capture of the row before still counts as running, and a request refused for that
        // reason applies no preset.
        capturing = false;
        handle(QStringLiteral("tavrine://capture?preset=") + QString::fromUtf8(c.value));
        if (c.applied)
            EXPECT_EQ(presets, QStringList{QString::fromUtf8(c.applied)});
        else
            EXPECT_TRUE(presets.isEmpty());
    }
}

// Calls the handler directly, because the fixture's handle would advance a full second and never
// meet the throttle. On the fake clock the requests come at 0, 0.3, 0.6 and 0.7 s. The second is
// refused; the third is taken because it is measured from 0 and not from 0.3.
TEST_F(URLSchemeFixture, ThrottleCountsOnlyAcceptedRequests) {
    handler->handle(QStringLiteral("tavrine://unknown-host"));  // counts, sends nothing
    time.advanceSeconds(0.3);
    EXPECT_EQ(handler->handle(QStringLiteral("tavrine://history")),
              instance::Answer::refused(urlscheme::reasons::throttled()));
    // The list holds the throttle line alone, so the unknown host before it was refused without an
    // error line.
    EXPECT_EQ(errors(), QStringList{QStringLiteral("URL scheme request throttled (too frequent)")});
    EXPECT_TRUE(commands.empty());
    time.advanceSeconds(0.3);  // 0.6 s after the first: the throttled one did not move the mark
    EXPECT_EQ(handler->handle(QStringLiteral("tavrine://history")), instance::Answer::accepted());
    ASSERT_EQ(commands.size(), 1u);
    // Another scheme is not a request at all.
    time.advanceSeconds(0.1);
    // Comes 0.1 s after an accepted request, well inside the window, yet adds no second throttle
    // line: the scheme is looked at before the throttle.
    handler->handle(QStringLiteral("other://history"));
    EXPECT_EQ(errors().size(), 1);
}

TEST_F(URLSchemeFixture, CaptureWhileCapturingIsRefusedWithoutPreset) {
    // Set by hand, so no capture command has been sent and the command list must still be empty
    // afterwards.
    capturing = true;
    EXPECT_EQ(handle(QStringLiteral("tavrine://capture?preset=code-snippet")),
              instance::Answer::refused("a capture is already running: finish or cancel it first"));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(presets.isEmpty());
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("capture_url_rejected reason=capture_already_active")});
}

// What the capture refuses at once is refused in the answer too, not taken: window capture in
// low-profile mode, a repeat with no earlier area. The capture command still goes out, after the
// answer, so that the running copy shows why where the user looks; no preset is applied and no
// post-capture action waits.
TEST_F(URLSchemeFixture, ACaptureTheRunningCopyRefusesAtOnceIsAnsweredRefused) {
    const std::string lowProfileReason = "window capture is unavailable in low-profile mode";
    const std::string noAreaReason = "no previous area capture to repeat";
    const struct {
        const char* url;
        bool lowProfile;
        bool hasEarlierArea;
        // Expected in refused rows as well, because the command is sent there too.
        AppCommand command;
        instance::Answer answer;
        // Read in refused rows only, so those must set it; accepted rows leave it null.
        const char* logLine;
    } cases[] = {
        {"tavrine://capture/window", true, true, AppCommand::captureWindow,
         instance::Answer::refused(lowProfileReason),
         "capture_url_rejected reason=window_capture_in_low_profile_mode"},
        {"tavrine://capture/window?preset=code-snippet&then=copy&token=0F8FAD5B-D9CB-469F-A165-"
         "70867728950E",
         true, true, AppCommand::captureWindow, instance::Answer::refused(lowProfileReason),
         "capture_url_rejected reason=window_capture_in_low_profile_mode"},
        {"tavrine://capture/window", false, false, AppCommand::captureWindow,
         instance::Answer::accepted(), nullptr},
        {"tavrine://capture/area", true, false, AppCommand::captureArea,
         instance::Answer::accepted(), nullptr},
        {"tavrine://capture/repeat", false, false, AppCommand::captureRepeat,
         instance::Answer::refused(noAreaReason), "capture_url_rejected reason=no_previous_area"},
        {"tavrine://capture/repeat?preset=assignment", true, false, AppCommand::captureRepeat,
         instance::Answer::refused(noAreaReason), "capture_url_rejected reason=no_previous_area"},
        {"tavrine://capture/repeat", true, true, AppCommand::captureRepeat,
         instance::Answer::accepted(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        commands.clear();
        presets.clear();
        logs.clear();
        capturing = false;
        requestID.reset();
        lowProfile = c.lowProfile;
        hasEarlierArea = c.hasEarlierArea;
        // Here refused is the answer kind defined above. The row's expected answer thus also
        // decides whether the imitated capture starts.
        const bool refusedHere = c.answer.kind == refused;
        // The refused capture does not start.
        startsCaptures = !refusedHere;
        // The callback notes how many commands had been sent at the moment it ran. A count of 0
        // there together with one command at the end shows that the answer came first.
        std::vector<std::pair<instance::Answer, size_t>> told;  // answer, commands sent by then
        time.advanceSeconds(1.0);
        // The fixture's handle takes no callback, so this calls the handler itself, after
        // advancing the clock past the throttle by hand.
        const instance::Answer returned = handler->handle(
            QString::fromUtf8(c.url),
            [&](const instance::Answer& a) { told.emplace_back(a, commands.size()); });
        EXPECT_EQ(returned, c.answer) << returned.reason;
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, c.answer);
        EXPECT_EQ(told[0].second, 0u) << "answered after the command";
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0], c.command);
        if (refusedHere) {
            EXPECT_TRUE(presets.isEmpty());
            // One refused row asks for then=copy with the right token. No observer may wait there
            // either, and that is due to the refusal, not to a missing token.
            EXPECT_EQ(handler->pendingObserverCount(), 0);
            EXPECT_EQ(errors(), QStringList{QString::fromUtf8(c.logLine)});
        }
    }
}

// Tries no token, one that differs from the right one in its last character only (F for E), and
// one that is too short. All three cost the request its actions but not its capture, hence a
// partly accepted answer and one command.
TEST_F(URLSchemeFixture, PostCaptureActionsNeedTheToken) {
    for (const QString& suffix :
         {QString(), QStringLiteral("&token=0F8FAD5B-D9CB-469F-A165-70867728950F"),
          QStringLiteral("&token=short")}) {
        SCOPED_TRACE(suffix.toStdString());
        commands.clear();
        logs.clear();
        capturing = false;
        EXPECT_EQ(handle(QStringLiteral("tavrine://capture?then=copy") + suffix),
                  instance::Answer::partlyAccepted(
                      "actions after the capture (then=) are taken only from within Tavrine "
                      "(missing or invalid token): the capture runs without them"));
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0], AppCommand::captureArea);
        EXPECT_EQ(errors(), QStringList{QStringLiteral(
                                "post_capture_actions_rejected reason=missing_or_invalid_token")});
        EXPECT_EQ(handler->pendingObserverCount(), 0);
    }
}

// The list "copy, ,save,Copy" has four entries. The blank one is trimmed to nothing and skipped,
// and "Copy" is skipped because action names, unlike capture modes, must match in case. That
// leaves copy and save, which wait for the completion of this very capture.
TEST_F(URLSchemeFixture, PostCaptureActionsRunOnTheirCaptureOnly) {
    EXPECT_EQ(handle(QStringLiteral("tavrine://capture?then=copy,%20,save,Copy&token=") + kToken),
              instance::Answer::partlyAccepted(
                  "unknown action after the capture '' skipped; unknown action after the capture "
                  "'Copy' skipped"));
    // Only the capture has been sent so far; the actions must not run before it completes.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(errors(), (QStringList{QStringLiteral("Unknown post-capture action ignored: "),
                                     QStringLiteral("Unknown post-capture action ignored: Copy")}));
    // One observer stands for the whole request, not one for each action.
    ASSERT_EQ(handler->pendingObserverCount(), 1);

    // Another request's completion and one without an id are ignored.
    notifications.post(NotificationName::captureCompleted,
                       captureCompletedUserInfo(QUuid::createUuid()));
    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(std::nullopt));
    EXPECT_EQ(commands.size(), 1u);

    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(requestID));
    // The capture and the two actions, which follow in the order the URL gave them.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1], AppCommand::copyLastImage);
    EXPECT_EQ(commands[2], AppCommand::saveLastCapture);
    EXPECT_EQ(handler->pendingObserverCount(), 0);
    // The subscription itself must be gone, not just the handler's own count of it.
    EXPECT_EQ(notifications.observerCount(NotificationName::captureCompleted), 0);

    // Runs once only.
    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(requestID));
    EXPECT_EQ(commands.size(), 3u);
    // Completion also does away with the timer that would have discarded the observer after thirty
    // seconds.
    EXPECT_EQ(time.pendingTimers(), 0);
}

// Checks both sides of the limit: at 29.9 s the observer is still waiting, at 30.1 s it is gone. A
// completion that arrives later runs nothing, so the capture remains the only command, and the
// expiry leaves no error line.
TEST_F(URLSchemeFixture, PostCaptureObserverIsDiscardedAfterThirtySeconds) {
    handle(QStringLiteral("tavrine://capture/window?then=copy-markdown&token=") + kToken);
    ASSERT_EQ(handler->pendingObserverCount(), 1);
    time.advanceSeconds(29.9);
    EXPECT_EQ(handler->pendingObserverCount(), 1);
    time.advanceSeconds(0.2);
    EXPECT_EQ(handler->pendingObserverCount(), 0);
    EXPECT_EQ(notifications.observerCount(NotificationName::captureCompleted), 0);
    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(requestID));
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_TRUE(errors().isEmpty());
}

// Without a request id there is no completion to match, so the actions are dropped even though the
// token is right and the command went out.
TEST_F(URLSchemeFixture, NoObserverWhenTheCaptureDidNotStart) {
    startsCaptures = false;  // the entry service refused: not capturing, no request id
    handle(QStringLiteral("tavrine://capture?then=copy&token=") + kToken);
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_EQ(handler->pendingObserverCount(), 0);
}

TEST_F(URLSchemeFixture, CallerTextInLogLinesIsEscapedAndCut) {
    handle(QStringLiteral("tavrine://capture/") + QString(200, QLatin1Char('x')));
    handle(QStringLiteral("tavrine://capture/delayed?mode=a%0Aforged%20line"));
    const QStringList lines = errors();
    ASSERT_EQ(lines.size(), 2);
    // Of the 200 characters sent, at most 65 may follow the fixed words of the line.
    EXPECT_LE(lines[0].size(), QStringLiteral("Unknown capture mode ignored: ").size() + 65);
    // "%0A" decodes to a line break. Written out as it is, it would let a caller add a line of its
    // own to the log, so it must show as a backslash and an "n".
    EXPECT_FALSE(lines[1].contains(QLatin1Char('\n')));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("a\\nforged line")));
    // Composed lines carry the caller's words publicly (not redacted), already made harmless.
    for (const auto& r : logs.records())
        EXPECT_FALSE(r.message.contains(QStringLiteral("<private>")));
}

// The sender hears once, and before the command goes out: a capture keeps the main thread a
// while before it lets go, and the sender need not wait for that.
TEST_F(URLSchemeFixture, TheSenderIsAnsweredOnceBeforeTheCommandIsSent) {
    // Covers each kind of outcome: accepted, partly accepted, refused, and a URL of another
    // scheme, which gets its answer through the callback too.
    for (const char* url : {"tavrine://capture/fullscreen", "tavrine://capture/delayed?mode=screen",
                            "tavrine://history", "tavrine://capture/bogus", "https://elsewhere"}) {
        SCOPED_TRACE(url);
        commands.clear();
        capturing = false;
        std::vector<std::pair<instance::Answer, size_t>> told;  // answer, commands sent by then
        time.advanceSeconds(1.0);
        const instance::Answer returned = handler->handle(
            QString::fromUtf8(url),
            [&](const instance::Answer& a) { told.emplace_back(a, commands.size()); });
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, returned);
        EXPECT_EQ(told[0].second, 0u) << "answered after the command";
    }
}

// Caller text in answers: quoted, made harmless for a terminal, cut short.
TEST(URLSchemeAnswers, CallerTextIsQuotedEscapedAndCut) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"bogus", "'bogus'"},
        {"", "''"},
        {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        {"\x1b[31mred", "'\\x1b[31mred'"},
        {"del\x7f", "'del\\x7f'"},
        {"c1\xc2\x9b", "'c1\\u009b'"},
        {"bidi\xe2\x80\xae", "'bidi\\u202e'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"bad\xff", "'bad\xef\xbf\xbd'"},
        {std::string(64, 'x'), "'" + std::string(64, 'x') + "'"},
        {std::string(65, 'x'), "'" + std::string(64, 'x') + "...'"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlscheme::quoted(c.text), c.shown) << c.text;
}

// The command and the running copy read URLs apart (plain C++ there, QUrl here); wherever the
// command passes judgement it must be the running copy's when idle. Built from the grammar's
// pieces and what strict URL parsing refuses, a few thousand URLs, always the same.
TEST_F(URLSchemeFixture, TheCommandJudgesURLsAsTheRunningCopyDoes) {
    // Pieces are joined without separators, so they also form new ones: "%2" before "0" is a
    // complete escape, and "seconds=" before "25" a delay to be clamped. Broken escapes, brackets,
    // a tab and an invalid byte are there for the strict parsing.
    const std::vector<std::string> pieces = {"capture",
                                             "CAPTURE",
                                             "copy",
                                             "history",
                                             "settings",
                                             "elsewhere",
                                             "/",
                                             "//",
                                             "?",
                                             "&",
                                             "=",
                                             "#",
                                             "%",
                                             "%2",
                                             "%2F",
                                             "%41",
                                             "%2B",
                                             "%C3",
                                             "%E2%84%AA",
                                             "@",
                                             ":",
                                             ":80",
                                             "[",
                                             "]",
                                             " ",
                                             "|",
                                             "~",
                                             "_",
                                             ".",
                                             "+",
                                             "-",
                                             "area",
                                             "window",
                                             "fullscreen",
                                             "repeat",
                                             "delayed",
                                             "scroll",
                                             "seconds=",
                                             "mode=",
                                             "preset=",
                                             "then=",
                                             "token=",
                                             "lecture-notes",
                                             "my-own",
                                             "screen",
                                             "0",
                                             "4",
                                             "25",
                                             "abc",
                                             "\xc3\xa9",
                                             "\xff",
                                             "\t",
                                             ",",
                                             "copy,save"};
    const std::vector<std::string> starts = {
        "tavrine://", "tavrine:", "tavrine://capture", "tavrine://capture/delayed?",
        "https://",   ""};
    // The fixed seed gives the same URLs on each run, so a failure can be repeated. Adding or
    // removing a piece or a start changes the whole sequence.
    QRandomGenerator random(46);
    int judged = 0;
    for (int n = 0; n < 4000; ++n) {
        std::string url = starts[random.bounded(static_cast<int>(starts.size()))];
        // The upper bound is excluded: 1 to 6 pieces are added.
        const int count = random.bounded(1, 7);
        for (int k = 0; k < count; ++k)
            url += pieces[random.bounded(static_cast<int>(pieces.size()))];
        const urlscheme::Verdict verdict = urlscheme::check(url);
        // The check sees only the URL and cannot know of a running capture, so the handler has to
        // be idle for the two to be comparable.
        capturing = false;
        requestID.reset();
        const instance::Answer answer = handle(QString::fromStdString(url));
        // The check may decline to judge a URL; the handler has still had to get through it.
        if (!verdict.judged) continue;
        ++judged;
        // Stops at the first URL on which the two disagree, since one difference in the grammar
        // could show up in a great many of them.
        ASSERT_EQ(verdict.answer.kind, answer.kind)
            << url << "\n  command: " << verdict.answer.reason
            << "\n  running copy: " << answer.reason;
        // A host that is none of ours is refused by both, but URL parsing normalises it there
        // ("25" is "0.0.0.25") and refuses some spellings outright.
        const auto unknownHost = [](const std::string& reason) {
            return reason.rfind("unknown request", 0) == 0;
        };
        // If either side speaks of an unknown request, the wording may differ; the kind of answer
        // has already been found equal.
        if (!unknownHost(verdict.answer.reason) && !unknownHost(answer.reason)) {
            EXPECT_EQ(verdict.answer.reason, answer.reason) << url;
        }
    }
    // Guards the test itself: a check that declined nearly every URL would otherwise pass without
    // comparing anything.
    EXPECT_GT(judged, 3000);
}

// The comparison is exact: lower case, a copy one character short and an empty string all fail. A
// generated token is a random (version 4) UUID in upper case without braces, which makes 32 digits
// and 4 hyphens, 36 characters.
TEST(URLSchemeToken, ComparisonAndGeneration) {
    EXPECT_TRUE(URLSchemeHandler::isValidToken(kToken, kToken));
    EXPECT_FALSE(URLSchemeHandler::isValidToken(kToken.toLower(), kToken));
    EXPECT_FALSE(URLSchemeHandler::isValidToken(kToken.left(35), kToken));
    EXPECT_FALSE(URLSchemeHandler::isValidToken(QString(), kToken));
    const QString a = URLSchemeHandler::makeRandomToken();
    const QString b = URLSchemeHandler::makeRandomToken();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36);
    EXPECT_EQ(a, a.toUpper());
    // Parsing gives a null UUID for malformed text, so this checks the form beyond length and
    // case.
    const QUuid parsed(a);
    EXPECT_FALSE(parsed.isNull());
    EXPECT_EQ(parsed.version(), QUuid::Random);
}

TEST(URLSchemeToken, TheHandlerNeverRevealsItsToken) {
    // With the default generator nobody outside knows the token: a copy request always fails.
    NotificationCenter notifications;
    test::FakeTime time;
    std::vector<AppCommand> commands;
    // makeToken is left unset, unlike in the fixture, so the handler makes a token of its own and
    // kToken is just a well-formed wrong one.
    URLSchemeHandler::Dependencies env;
    env.dispatch = [&](const AppCommand& c) { commands.push_back(c); };
    env.clock = &time;
    env.scheduler = &time;
    env.notifications = &notifications;
    URLSchemeHandler handler(std::move(env));
    handler.handle(QStringLiteral("tavrine://copy/image?token=") + kToken);
    EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace tavrine
