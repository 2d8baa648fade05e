#include <gtest/gtest.h>

#include <QUuid>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "app/URLSchemeHandler.h"

namespace tavrine {
namespace {

const QString kToken = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

// A handler over fakes: records the commands and preset writes; the capture entry service is
// imitated by marking the state as capturing with a request UUID when a capture command arrives.
class URLSchemeFixture : public ::testing::Test {
protected:
    URLSchemeFixture() {
        URLSchemeHandler::Dependencies env;
        env.dispatch = [this](const AppCommand& c) {
            commands.push_back(c);
            if (c.kind() <= AppCommand::Kind::captureRepeat && startsCaptures) {
                capturing = true;
                if (!requestID) requestID = QUuid::createUuid();
            }
        };
        env.isCapturing = [this] { return capturing; };
        env.currentCaptureRequestID = [this] { return requestID; };
        env.setActivePreset = [this](const QString& p) { presets.push_back(p); };
        env.makeToken = [] { return kToken; };
        env.clock = &time;
        env.scheduler = &time;
        env.notifications = &notifications;
        handler = std::make_unique<URLSchemeHandler>(std::move(env));
    }

    // Each request in its own throttle window.
    void handle(const QString& url) {
        time.advanceSeconds(1.0);
        handler->handle(url);
    }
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
    bool capturing = false;
    bool startsCaptures = true;
    std::optional<QUuid> requestID;
    std::unique_ptr<URLSchemeHandler> handler;
};

struct URLCase {
    const char* url;
    std::optional<AppCommand> command;
    const char* logLine;  // expected error line, or nullptr for none
};

TEST_F(URLSchemeFixture, GrammarTable) {
    const URLCase cases[] = {
        {"tavrine://capture", AppCommand::captureArea, nullptr},
        {"tavrine://capture/area", AppCommand::captureArea, nullptr},
        {"tavrine://capture/WINDOW", AppCommand::captureWindow, nullptr},
        {"tavrine://Capture/fullscreen", AppCommand::captureFullscreen, nullptr},
        {"tavrine://capture/repeat/extra", AppCommand::captureRepeat, nullptr},
        {"tavrine://capture/scroll", std::nullopt, "Unknown capture mode ignored: scroll"},
        {"tavrine://capture/delayed", AppCommand::captureDelayed(CaptureMode::area, 3), nullptr},
        {"tavrine://capture/delayed?seconds=0", AppCommand::captureDelayed(CaptureMode::area, 1),
         nullptr},
        {"tavrine://capture/delayed?seconds=25", AppCommand::captureDelayed(CaptureMode::area, 10),
         nullptr},
        {"tavrine://capture/delayed?seconds=-2", AppCommand::captureDelayed(CaptureMode::area, 1),
         nullptr},
        {"tavrine://capture/delayed?seconds=%2B4", AppCommand::captureDelayed(CaptureMode::area, 4),
         nullptr},
        {"tavrine://capture/delayed?seconds=4.5", AppCommand::captureDelayed(CaptureMode::area, 3),
         nullptr},
        {"tavrine://capture/delayed?seconds=abc", AppCommand::captureDelayed(CaptureMode::area, 3),
         nullptr},
        {"tavrine://capture/delayed?seconds=", AppCommand::captureDelayed(CaptureMode::area, 3),
         nullptr},
        {"tavrine://capture/delayed?seconds=99999999999999999999999",
         AppCommand::captureDelayed(CaptureMode::area, 3), nullptr},
        {"tavrine://capture/delayed?seconds=2&seconds=7",
         AppCommand::captureDelayed(CaptureMode::area, 7), nullptr},
        {"tavrine://capture/delayed?mode=Window&seconds=5",
         AppCommand::captureDelayed(CaptureMode::window, 5), nullptr},
        {"tavrine://capture/delayed?mode=fullscreen",
         AppCommand::captureDelayed(CaptureMode::fullscreen, 3), nullptr},
        {"tavrine://capture/delayed?mode=screen", AppCommand::captureDelayed(CaptureMode::area, 3),
         "Unknown delay mode 'screen', defaulting to area"},
        {"tavrine://copy/image", std::nullopt, "copy_url_rejected reason=missing_or_invalid_token"},
        {"tavrine://copy?token=wrong", std::nullopt,
         "copy_url_rejected reason=missing_or_invalid_token"},
        {"tavrine://copy?token=", std::nullopt,
         "copy_url_rejected reason=missing_or_invalid_token"},
        {"tavrine://copy/image?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastImage, nullptr},
        {"tavrine://copy?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastAsMarkdown, nullptr},
        {"tavrine://copy/CITATION?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastWithCitation, nullptr},
        {"tavrine://copy/ocr?token=0F8FAD5B-D9CB-469F-A165-70867728950E",
         AppCommand::copyLastOCRText, nullptr},
        {"tavrine://copy/pdf?token=0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt, nullptr},
        {"tavrine://history/x?y=z", AppCommand::showHistory, nullptr},
        {"tavrine://settings", AppCommand::showSettings, nullptr},
        {"tavrine://SETTINGS/general", AppCommand::showSettings, nullptr},
        {"tavrine://elsewhere", std::nullopt, nullptr},
        {"tavrine:settings", std::nullopt, nullptr},
        {"TAVRINE://settings", std::nullopt, nullptr},
        {"Tavrine://settings", std::nullopt, nullptr},
        {"https://settings", std::nullopt, nullptr},
        {"settings", std::nullopt, nullptr},
    };
    for (const URLCase& c : cases) {
        SCOPED_TRACE(c.url);
        commands.clear();
        logs.clear();
        capturing = false;
        requestID.reset();
        handle(QString::fromUtf8(c.url));
        if (c.command) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0], *c.command) << commands[0].name().toStdString();
        } else {
            EXPECT_TRUE(commands.empty());
        }
        if (c.logLine)
            EXPECT_EQ(errors(), QStringList{QString::fromUtf8(c.logLine)});
        else
            EXPECT_TRUE(errors().isEmpty()) << errors().join('|').toStdString();
    }
}

TEST_F(URLSchemeFixture, PresetsByNameOnlyBuiltIn) {
    const struct {
        const char* value;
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
        capturing = false;
        handle(QStringLiteral("tavrine://capture?preset=") + QString::fromUtf8(c.value));
        if (c.applied)
            EXPECT_EQ(presets, QStringList{QString::fromUtf8(c.applied)});
        else
            EXPECT_TRUE(presets.isEmpty());
    }
}

TEST_F(URLSchemeFixture, ThrottleCountsOnlyAcceptedRequests) {
    handler->handle(QStringLiteral("tavrine://unknown-host"));  // counts, sends nothing
    time.advanceSeconds(0.3);
    handler->handle(QStringLiteral("tavrine://history"));
    EXPECT_EQ(errors(), QStringList{QStringLiteral("URL scheme request throttled (too frequent)")});
    EXPECT_TRUE(commands.empty());
    time.advanceSeconds(0.3);  // 0.6 s after the first: the throttled one did not move the mark
    handler->handle(QStringLiteral("tavrine://history"));
    ASSERT_EQ(commands.size(), 1u);
    // Another scheme is not a request at all.
    time.advanceSeconds(0.1);
    handler->handle(QStringLiteral("other://history"));
    EXPECT_EQ(errors().size(), 1);
}

TEST_F(URLSchemeFixture, CaptureWhileCapturingIsRefusedWithoutPreset) {
    capturing = true;
    handle(QStringLiteral("tavrine://capture?preset=code-snippet"));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(presets.isEmpty());
    EXPECT_EQ(errors(),
              QStringList{QStringLiteral("capture_url_rejected reason=capture_already_active")});
}

TEST_F(URLSchemeFixture, PostCaptureActionsNeedTheToken) {
    for (const QString& suffix :
         {QString(), QStringLiteral("&token=0F8FAD5B-D9CB-469F-A165-70867728950F"),
          QStringLiteral("&token=short")}) {
        SCOPED_TRACE(suffix.toStdString());
        commands.clear();
        logs.clear();
        capturing = false;
        handle(QStringLiteral("tavrine://capture?then=copy") + suffix);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0], AppCommand::captureArea);
        EXPECT_EQ(errors(), QStringList{QStringLiteral(
                                "post_capture_actions_rejected reason=missing_or_invalid_token")});
        EXPECT_EQ(handler->pendingObserverCount(), 0);
    }
}

TEST_F(URLSchemeFixture, PostCaptureActionsRunOnTheirCaptureOnly) {
    handle(QStringLiteral("tavrine://capture?then=copy,%20,save,Copy&token=") + kToken);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(errors(), (QStringList{QStringLiteral("Unknown post-capture action ignored: "),
                                     QStringLiteral("Unknown post-capture action ignored: Copy")}));
    ASSERT_EQ(handler->pendingObserverCount(), 1);

    // Another request's completion and one without an id are ignored.
    notifications.post(NotificationName::captureCompleted,
                       captureCompletedUserInfo(QUuid::createUuid()));
    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(std::nullopt));
    EXPECT_EQ(commands.size(), 1u);

    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(requestID));
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1], AppCommand::copyLastImage);
    EXPECT_EQ(commands[2], AppCommand::saveLastCapture);
    EXPECT_EQ(handler->pendingObserverCount(), 0);
    EXPECT_EQ(notifications.observerCount(NotificationName::captureCompleted), 0);

    // Runs once only.
    notifications.post(NotificationName::captureCompleted, captureCompletedUserInfo(requestID));
    EXPECT_EQ(commands.size(), 3u);
    EXPECT_EQ(time.pendingTimers(), 0);
}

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
    EXPECT_LE(lines[0].size(), QStringLiteral("Unknown capture mode ignored: ").size() + 65);
    EXPECT_FALSE(lines[1].contains(QLatin1Char('\n')));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("a\\nforged line")));
    // Composed lines carry the caller's words publicly (not redacted), already made harmless.
    for (const auto& r : logs.records())
        EXPECT_FALSE(r.message.contains(QStringLiteral("<private>")));
}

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
    const QUuid parsed(a);
    EXPECT_FALSE(parsed.isNull());
    EXPECT_EQ(parsed.version(), QUuid::Random);
}

TEST(URLSchemeToken, TheHandlerNeverRevealsItsToken) {
    // With the default generator nobody outside knows the token: a copy request always fails.
    NotificationCenter notifications;
    test::FakeTime time;
    std::vector<AppCommand> commands;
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
