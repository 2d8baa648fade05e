/*
 * Follows a command from its creation to the handlers of a router, and covers two neighbours: the
 * user info of a finished capture and the check for a test run. A command is a value compared by
 * kind and payload. The router calls its handlers before dispatch returns, so their effects can be
 * checked on the next line. A request id goes into a notification's map and is read back out by
 * the observer. The last test changes the process environment and puts it back.
 */
#include <gtest/gtest.h>

#include <QtGlobal>
#include <vector>

#include "model/AppCommand.h"
#include "model/AppCommandRouter.h"
#include "platform/foundation/IsRunningTests.h"
#include "platform/foundation/NotificationCenter.h"

using namespace tavrine;

TEST(AppCommand, EqualityComparesCaseAndDelayedPayload) {
    struct Case {
        AppCommand a;
        AppCommand b;
        bool equal;
    };
    // Rows two to four change one thing at a time: the delay, then the mode, then the kind. The
    // last row shows that the named constant and a command built from its Kind are the same value.
    const std::vector<Case> cases = {
        {AppCommand::captureDelayed(CaptureMode::area, 3),
         AppCommand::captureDelayed(CaptureMode::area, 3), true},
        {AppCommand::captureDelayed(CaptureMode::area, 3),
         AppCommand::captureDelayed(CaptureMode::area, 5), false},
        {AppCommand::captureDelayed(CaptureMode::area, 3),
         AppCommand::captureDelayed(CaptureMode::window, 3), false},
        {AppCommand::captureDelayed(CaptureMode::area, 3), AppCommand::captureArea, false},
        {AppCommand::captureArea, AppCommand::captureArea, true},
        {AppCommand::captureArea, AppCommand::captureWindow, false},
        {AppCommand::showHistory, AppCommand(AppCommand::Kind::showHistory), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal)
            << c.a.name().toStdString() << " vs " << c.b.name().toStdString();
        // Both orders are tried because a delayed command may stand on either side of one that has
        // no delay.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

TEST(AppCommand, NamesAreTheCaseNames) {
    EXPECT_EQ(AppCommand::captureArea.name(), QStringLiteral("captureArea"));
    EXPECT_EQ(AppCommand::copyLastOCRText.name(), QStringLiteral("copyLastOCRText"));
    EXPECT_EQ(AppCommand::captureDelayed(CaptureMode::fullscreen, 4).name(),
              QStringLiteral("captureDelayed"));
    EXPECT_EQ(AppCommand::showPermissionRepair.name(), QStringLiteral("showPermissionRepair"));
}

TEST(AppCommandRouter, DispatchWithoutHandlersDoesNothing) {
    AppCommandRouter router;
    router.dispatch(AppCommand::captureArea);  // no crash, no effect
    EXPECT_TRUE(router.handlers().empty());
}

TEST(AppCommandRouter, EveryHandlerReceivesTheCommand) {
    AppCommandRouter router;
    std::vector<QString> seenA, seenB;
    router.registerHandler([&](const AppCommand& c) { seenA.push_back(c.name()); });
    router.registerHandler([&](const AppCommand& c) { seenB.push_back(c.name()); });
    router.dispatch(AppCommand::captureDelayed(CaptureMode::window, 2));
    EXPECT_EQ(seenA, std::vector<QString>{QStringLiteral("captureDelayed")});
    EXPECT_EQ(seenB, std::vector<QString>{QStringLiteral("captureDelayed")});
}

TEST(AppCommandRouter, HandlerAddedDuringDispatchWaitsForTheNextCommand) {
    AppCommandRouter router;
    int lateCalls = 0;
    // Keeps the outer handler from registering another late handler on the second dispatch, so
    // exactly one exists and lateCalls goes from 0 to 1.
    bool added = false;
    router.registerHandler([&](const AppCommand&) {
        if (added) return;
        added = true;
        router.registerHandler([&](const AppCommand&) { ++lateCalls; });
    });
    router.dispatch(AppCommand::captureArea);
    EXPECT_EQ(lateCalls, 0);
    router.dispatch(AppCommand::captureArea);
    EXPECT_EQ(lateCalls, 1);
}

TEST(AppCommandRouter, NestedDispatchIsHandledBeforeTheOuterCallReturns) {
    AppCommandRouter router;
    std::vector<QString> log;
    router.registerHandler([&](const AppCommand& c) {
        log.push_back(QStringLiteral("begin ") + c.name());
        // The condition ends the recursion: the inner showHistory command reaches this same
        // handler but dispatches nothing more. A router that queued nested commands would log "end
        // annotateLastCapture" before "begin showHistory".
        if (c == AppCommand::annotateLastCapture) router.dispatch(AppCommand::showHistory);
        log.push_back(QStringLiteral("end ") + c.name());
    });
    router.dispatch(AppCommand::annotateLastCapture);
    const std::vector<QString> expected = {
        QStringLiteral("begin annotateLastCapture"), QStringLiteral("begin showHistory"),
        QStringLiteral("end showHistory"), QStringLiteral("end annotateLastCapture")};
    EXPECT_EQ(log, expected);
}

TEST(CaptureCompleted, UserInfoCarriesTheRequestOnlyWhenThereIsOne) {
    const QUuid request = QUuid::createUuid();
    EXPECT_TRUE(captureCompletedUserInfo(std::nullopt).isEmpty());
    const QVariantMap info = captureCompletedUserInfo(request);
    EXPECT_EQ(info.size(), 1);
    EXPECT_EQ(captureRequestID(info), request);
    EXPECT_FALSE(captureRequestID({}).has_value());

    // An observer waiting for one request ignores a notification without it.
    NotificationCenter center;
    int matched = 0;
    center.addObserver(NotificationName::captureCompleted, [&](const QVariantMap& userInfo) {
        // captureRequestID gives an optional. An empty one is unequal to any id, so a notification
        // without a request needs no separate test here.
        if (captureRequestID(userInfo) == request) ++matched;
    });
    // Posts by plain text while the observer registered through the constant, so the test also
    // ties the two together.
    center.post(QStringLiteral("captureCompleted"), captureCompletedUserInfo(std::nullopt));
    EXPECT_EQ(matched, 0);
    center.post(QStringLiteral("captureCompleted"), captureCompletedUserInfo(request));
    EXPECT_EQ(matched, 1);
}

TEST(IsRunningTests, PresenceCountsAndTheFirstAnswerSticks) {
    const QByteArray saved = qgetenv("TAVRINE_TEST_HARNESS");
    // qgetenv returns an empty array both for an unset and for an empty variable, so presence has
    // to be remembered separately.
    const bool wasSet = qEnvironmentVariableIsSet("TAVRINE_TEST_HARNESS");

    qputenv("TAVRINE_TEST_HARNESS", "");
    EXPECT_TRUE(testHarnessDetected());  // an empty value counts
    // The answer sticks for the whole process, so this check relies on no earlier call having
    // answered false.
    const bool first = isRunningTests();
    EXPECT_TRUE(first);

    qunsetenv("TAVRINE_TEST_HARNESS");
    EXPECT_FALSE(testHarnessDetected());
    EXPECT_EQ(isRunningTests(), first);  // computed once

    // If the variable was absent at the start, the qunsetenv above has already restored that
    // state.
    if (wasSet) qputenv("TAVRINE_TEST_HARNESS", saved);
}
