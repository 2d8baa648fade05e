/*
 * Checks the rules for the update feed, then whole update checks against a server on the loopback
 * interface. The first tests call the parser, the version comparison and the address rule
 * directly. The fixture's make() joins a controller to the feed server, a recording delegate and a
 * recording user interface; checkForUpdates() starts a cycle, waitForCycle() runs the event loop
 * until it ends, and the recordings are compared. They belong to the fixture, so they are cleared
 * before another cycle in the same test. Plain http feeds on this machine pass only while
 * TAVRINE_TEST_HARNESS is set, and the daily schedule runs on fake time.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "FakeTime.h"
#include "LoopbackFeedServer.h"
#include "TestEnvironment.h"
#include "fakes/FakeUpdater.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/updates/ReleaseFeed.h"
#include "platform/updates/UpdaterController.h"

namespace tavrine {
namespace {

using Mode = test::LoopbackFeedServer::Mode;

TEST(ReleaseFeed, Parsing) {
    // Only version and releasePage are required. A version is a string of dotted numbers, so 1.2
    // as a JSON number is refused, and so are five parts. The page must be an https address
    // without user information, and an optional key that is present must have the right type.
    const struct {
        const char* what;
        QByteArray json;
        bool valid;
    } cases[] = {
        {"complete", test::LoopbackFeedServer::feed(QStringLiteral("1.4.0")), true},
        {"only the required keys", R"({"version":"2","releasePage":"https://example.org/r"})",
         true},
        {"platforms and Qt",
         R"({"version":"2","releasePage":"https://example.org/r","platforms":["linux-x86_64"],"minimumQtVersion":"6.2"})",
         true},
        {"truncated", R"({"version":"2","releasePage":"https://ex)", false},
        {"not an object", R"(["1.0"])", false},
        {"empty", "", false},
        {"no version", R"({"releasePage":"https://example.org/r"})", false},
        {"version with letters", R"({"version":"1.0-beta","releasePage":"https://e.org/r"})",
         false},
        {"five parts", R"({"version":"1.2.3.4.5","releasePage":"https://e.org/r"})", false},
        {"version as a number", R"({"version":1.2,"releasePage":"https://e.org/r"})", false},
        {"plain http page", R"({"version":"2","releasePage":"http://example.org/r"})", false},
        {"page with user information",
         R"({"version":"2","releasePage":"https://user:pw@example.org/r"})", false},
        {"file page", R"({"version":"2","releasePage":"file:///etc/passwd"})", false},
        {"platforms not a list",
         R"({"version":"2","releasePage":"https://e.org/r","platforms":"linux"})", false},
        {"Qt version not a version",
         R"({"version":"2","releasePage":"https://e.org/r","minimumQtVersion":"new"})", false},
    };
    for (const auto& c : cases) {
        QString reason;
        EXPECT_EQ(ReleaseFeed::parse(c.json, &reason).has_value(), c.valid) << c.what;
        EXPECT_EQ(reason.isEmpty(), c.valid) << c.what;
    }
    EXPECT_FALSE(ReleaseFeed::parse(QByteArray(ReleaseFeed::maxFeedBytes + 1, ' ')));
}

TEST(ReleaseFeed, VersionOrder) {
    // Parts are compared as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.4
    // equals 1.4.0 while 1 is below 1.0.0.1.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.4", "1.4.0", 0},    {"1.10", "1.9", 1},  {"2", "1.99.99", 1},
        {"0.1.0", "0.1.1", -1}, {"1.0.0.1", "1", 1},
    };
    for (const auto& c : cases) {
        const auto a = ReleaseVersion::parse(QString::fromLatin1(c.a));
        const auto b = ReleaseVersion::parse(QString::fromLatin1(c.b));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->compare(*b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(b->compare(*a), -c.order);
    }
}

// The rest of the scope runs as a process outside the test harness does.
class OutsideTheTestHarness {
public:
    OutsideTheTestHarness() : m_saved(qgetenv("TAVRINE_TEST_HARNESS")) {
        qunsetenv("TAVRINE_TEST_HARNESS");
    }
    // Runs also when a failed ASSERT returns from the test early, so the tests that follow are
    // under the harness again.
    ~OutsideTheTestHarness() { qputenv("TAVRINE_TEST_HARNESS", m_saved); }
    OutsideTheTestHarness(const OutsideTheTestHarness&) = delete;
    OutsideTheTestHarness& operator=(const OutsideTheTestHarness&) = delete;

private:
    QByteArray m_saved;
};

TEST(ReleaseFeed, FeedAddresses) {
    const struct {
        const char* url;
        bool underTheHarness;
        bool outside;
    } cases[] = {
        {"https://tavrine.example/feed.json", true, true},
        {"https://127.0.0.1/feed.json", true, true},
        {"http://127.0.0.1:8080/f", true, false},
        {"http://[::1]:8080/f", true, false},
        {"http://localhost/f", true, false},
        {"http://tavrine.example/feed.json", false, false},
        {"http://10.0.0.1/f", false, false},
        {"ftp://tavrine.example/f", false, false},
        {"file:///tmp/feed.json", false, false},
        {"", false, false},
        {"https://user@tavrine.example/f", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReleaseFeed::isAllowedFeedUrl(QUrl(QString::fromLatin1(c.url))),
                  c.underTheHarness)
            << c.url;
    OutsideTheTestHarness outside;
    for (const auto& c : cases)
        EXPECT_EQ(ReleaseFeed::isAllowedFeedUrl(QUrl(QString::fromLatin1(c.url))), c.outside)
            << c.url << " outside the harness";
}

// Our updater against a feed on the loopback interface.
class UpdaterTest : public ::testing::Test {
protected:
    // The controller gets plain pointers to the fixture's members, which outlive it because each
    // test holds the updater in a local variable. It runs on the system clock and the main
    // scheduler, so a time-out here takes real time. Addresses to open are recorded in opened and
    // no browser starts.
    std::unique_ptr<UpdaterController> make(QUrl feed, QString version = QStringLiteral("1.4.0"),
                                            Milliseconds timeout = Milliseconds(15'000)) {
        UpdaterController::Configuration c;
        c.feedUrl = std::move(feed);
        c.currentVersion = std::move(version);
        c.timeout = timeout;
        UpdaterController::Dependencies d;
        d.defaults = &defaults;
        d.clock = &Clock::system();
        d.scheduler = &Scheduler::main();
        d.userInterface = &ui;
        d.openUrl = [this](const QUrl& url) { opened << url; };
        return std::make_unique<UpdaterController>(c, d, &delegate);
    }
    bool waitForCycle() {
        return QTest::qWaitFor([this] { return delegate.finished(); }, test::kEventWaitMs);
    }

    test::LoopbackFeedServer server;
    UserDefaults defaults;
    test::FakeUpdaterDelegate delegate;
    test::FakeUpdaterUserInterface ui;
    QList<QUrl> opened;
};

TEST_F(UpdaterTest, UserChecksReportEveryOutcome) {
    const QString platform = ReleaseFeed::currentPlatform();
    // The installed version is make()'s default 1.4.0, so a feed with 1.4 counts as the same
    // version and 1.3.9 as older. The reason tells the refusals apart: 1 the same, 2 older, 3 a
    // later Qt needed, 4 another platform. Code 1001 ends a check that found nothing to offer;
    // 2002 covers both a cut-off answer and a server error, 2003 a malformed feed and 2004 one
    // that is too large.
    const struct Case {
        const char* what;
        Mode mode;
        QByteArray body;
        int status;
        QStringList events;
        QString window;
    } cases[] = {
        {"newer",
         Mode::answer,
         server.feed(QStringLiteral("1.5")),
         200,
         {QStringLiteral("found 1.5"), QStringLiteral("finished")},
         QStringLiteral("found 1.5")},
        {"the same",
         Mode::answer,
         server.feed(QStringLiteral("1.4")),
         200,
         {QStringLiteral("notFound reason=1"), QStringLiteral("finished code=1001")},
         QStringLiteral("notFound")},
        {"older",
         Mode::answer,
         server.feed(QStringLiteral("1.3.9")),
         200,
         {QStringLiteral("notFound reason=2"), QStringLiteral("finished code=1001")},
         QStringLiteral("notFound")},
        {"newer for another platform",
         Mode::answer,
         server.feed(QStringLiteral("2.0"), QStringLiteral(",\"platforms\":[\"plan9-mips\"]")),
         200,
         {QStringLiteral("notFound reason=4"), QStringLiteral("finished code=1001")},
         QStringLiteral("notFound")},
        {"newer for this platform",
         Mode::answer,
         server.feed(QStringLiteral("2.0"),
                     QStringLiteral(",\"platforms\":[\"plan9-mips\",\"%1\"]").arg(platform)),
         200,
         {QStringLiteral("found 2.0"), QStringLiteral("finished")},
         QStringLiteral("found 2.0")},
        {"newer for a later Qt",
         Mode::answer,
         server.feed(QStringLiteral("2.0"), QStringLiteral(",\"minimumQtVersion\":\"99\"")),
         200,
         {QStringLiteral("notFound reason=3"), QStringLiteral("finished code=1001")},
         QStringLiteral("notFound")},
        {"malformed",
         Mode::answer,
         "{\"version\": ",
         200,
         {QStringLiteral("abort code=2003"), QStringLiteral("finished code=2003")},
         QStringLiteral("error")},
        {"truncated",
         Mode::truncated,
         server.feed(QStringLiteral("9.0")),
         200,
         {QStringLiteral("abort code=2002"), QStringLiteral("finished code=2002")},
         QStringLiteral("error")},
        {"server error",
         Mode::answer,
         "oops",
         500,
         {QStringLiteral("abort code=2002"), QStringLiteral("finished code=2002")},
         QStringLiteral("error")},
        {"larger than 1 MB",
         Mode::oversized,
         {},
         200,
         {QStringLiteral("abort code=2004"), QStringLiteral("finished code=2004")},
         QStringLiteral("error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delegate.events.clear();
        ui.windows.clear();
        server.serve(c.body, c.status);
        server.mode = c.mode;
        auto updater = make(server.url());
        // The spy is attached before the check starts, so it sees both changes: to unavailable at
        // the start and back to available at the end.
        QSignalSpy canCheck(updater.get(), &UpdaterController::canCheckForUpdatesChanged);
        ASSERT_TRUE(updater->canCheckForUpdates());
        updater->checkForUpdates();
        EXPECT_FALSE(updater->canCheckForUpdates()) << "not while a check runs";
        ASSERT_TRUE(waitForCycle()) << delegate.events.join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(delegate.events, c.events);
        EXPECT_EQ(ui.windows, (QStringList{QStringLiteral("checking"),
                                           QStringLiteral("dismissChecking"), c.window}));
        EXPECT_TRUE(updater->canCheckForUpdates());
        EXPECT_EQ(canCheck.count(), 2);
    }
    EXPECT_TRUE(opened.isEmpty()) << "nothing opens by itself";
}

TEST_F(UpdaterTest, TheFoundUpdateOffersItsReleasePage) {
    server.serve(server.feed(QStringLiteral("1.5")));
    auto updater = make(server.url());
    updater->checkForUpdates();
    ASSERT_TRUE(waitForCycle());
    ASSERT_TRUE(ui.openPage);
    // The release page opens only through the callback handed to the user interface, and the
    // address comes from the feed: version 1.5 gives a page ending in releases/1.5.
    ui.openPage();
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://tavrine.example/releases/1.5"))});
}

TEST_F(UpdaterTest, AServerThatNeverAnswersTimesOut) {
    server.mode = Mode::silent;
    auto updater = make(server.url(), QStringLiteral("1.4.0"), Milliseconds(300));
    updater->checkForUpdates();
    ASSERT_TRUE(waitForCycle());
    EXPECT_EQ(delegate.events, (QStringList{QStringLiteral("abort code=2005"),
                                            QStringLiteral("finished code=2005")}));
    // The time-out of 300 ms is shown as 1 second, not as 0.
    EXPECT_EQ(ui.lastMessage, QStringLiteral("The update server did not answer within 1 second."));
}

TEST_F(UpdaterTest, ARedirectMustStayOnAnAllowedAddress) {
    test::LoopbackFeedServer target;
    target.serve(target.feed(QStringLiteral("1.5")));
    server.mode = Mode::redirect;
    // The first target is plain http on the loopback interface, which the harness allows. The
    // second, further down, is plain http to another host and ends the check with code 2002.
    server.redirectTo = target.url();
    auto updater = make(server.url());
    updater->checkForUpdates();
    ASSERT_TRUE(waitForCycle());
    EXPECT_EQ(delegate.events.first(), QStringLiteral("found 1.5"));

    delegate.events.clear();
    server.redirectTo = QUrl(QStringLiteral("http://tavrine.example/feed.json"));
    updater->checkForUpdates();
    ASSERT_TRUE(waitForCycle());
    EXPECT_EQ(delegate.events.first(), QStringLiteral("abort code=2002"));
}

TEST_F(UpdaterTest, CancellingEndsTheCycleWithoutAnError) {
    server.mode = Mode::silent;
    auto updater = make(server.url());
    updater->checkForUpdates();
    // Waiting for the request makes sure the cancel meets a check that has already reached the
    // server.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests == 1; }, test::kEventWaitMs));
    ASSERT_TRUE(ui.cancelCheck);
    ui.cancelCheck();
    // The cycle ends inside the cancel call, with no wait for events, and finished carries no code
    // because a cancel is not an error.
    EXPECT_EQ(delegate.events, QStringList{QStringLiteral("finished")});
    EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(UpdaterTest, WithoutAUsableFeedChecksAreUnavailable) {
    for (const QString& url : {QString(), QStringLiteral("http://tavrine.example/feed.json")}) {
        delegate.events.clear();
        auto updater = make(QUrl(url));
        EXPECT_FALSE(updater->canCheckForUpdates()) << url.toStdString();
        updater->checkForUpdates();
        // Both events are there as soon as the call returns, without the event loop running, since
        // an unusable feed is refused at once.
        EXPECT_EQ(delegate.events, (QStringList{QStringLiteral("abort code=2001"),
                                                QStringLiteral("finished code=2001")}));
    }
    EXPECT_EQ(server.requests, 0);
}

TEST_F(UpdaterTest, OutsideTheTestHarnessNoLocalServiceIsReadAsTheFeed) {
    server.serve(server.feed(QStringLiteral("9.0")));
    {
        // A build set to a feed on this computer has no update checks.
        OutsideTheTestHarness outside;
        auto updater = make(server.url());
        EXPECT_FALSE(updater->canCheckForUpdates());
        updater->checkForUpdates();
        EXPECT_EQ(delegate.events, (QStringList{QStringLiteral("abort code=2001"),
                                                QStringLiteral("finished code=2001")}));
    }
    EXPECT_EQ(server.requests, 0);

    // A feed that sends the check on to a local service is refused there.
    test::LoopbackFeedServer local;
    local.serve(local.feed(QStringLiteral("9.0")));
    server.mode = Mode::redirect;
    server.redirectTo = local.url();
    delegate.events.clear();
    auto updater = make(server.url());
    ASSERT_TRUE(updater->canCheckForUpdates());
    // The harness is left only after the controller has been made, so its own feed address is
    // already accepted and the redirect is what gets refused. Code 2002 shows that; a refused feed
    // address would give 2001, as above.
    OutsideTheTestHarness outside;
    updater->checkForUpdates();
    ASSERT_TRUE(waitForCycle());
    EXPECT_EQ(delegate.events.first(), QStringLiteral("abort code=2002"));
    EXPECT_EQ(local.requests, 0);
}

TEST(UpdaterControllerTest, MissingCollaboratorsAreRefused) {
    test::FakeTime time;
    test::FakeUpdaterDelegate delegate;
    UpdaterController::Configuration c;
    c.feedUrl = QUrl(QStringLiteral("https://tavrine.example/feed.json"));
    // FakeTime serves as both clock and scheduler, and the first two cases each leave one of them
    // out. User defaults, user interface and openUrl are missing in all three, so the last case
    // shows that the constructor does without them.
    UpdaterController::Dependencies noClock;
    noClock.scheduler = &time;
    EXPECT_THROW(std::make_unique<UpdaterController>(c, noClock, &delegate), std::invalid_argument);
    UpdaterController::Dependencies noScheduler;
    noScheduler.clock = &time;
    EXPECT_THROW(std::make_unique<UpdaterController>(c, noScheduler, &delegate),
                 std::invalid_argument);
    UpdaterController::Dependencies both;
    both.clock = &time;
    both.scheduler = &time;
    EXPECT_NO_THROW(std::make_unique<UpdaterController>(c, both, &delegate));
}

TEST_F(UpdaterTest, AutomaticChecksRunAtMostOnceADayWhileOn) {
    test::FakeTime time;
    server.mode = Mode::silent;
    UpdaterController::Configuration c;
    c.feedUrl = server.url();
    c.currentVersion = QStringLiteral("1.0");
    UpdaterController::Dependencies d;
    d.defaults = &defaults;
    d.clock = &time;
    d.scheduler = &time;
    d.userInterface = &ui;
    // The last check was 23 hours ago.
    defaults.set(UpdaterController::lastCheckTimeKey, time.now().addSecs(-23 * 3600));
    UpdaterController updater(c, d, &delegate);
    updater.setAutomaticallyChecksForUpdates(true);
    time.advance(Milliseconds(3600'000 - 1));
    EXPECT_FALSE(updater.isChecking());
    time.advance(Milliseconds(1));
    EXPECT_TRUE(updater.isChecking()) << "a day after the last check";
    EXPECT_TRUE(ui.windows.isEmpty()) << "a scheduled check shows no progress";
    time.advance(Milliseconds(15'000));  // the time-out ends it
    EXPECT_FALSE(updater.isChecking());
    EXPECT_TRUE(ui.windows.isEmpty()) << "nor its failure";
    // The time kept is that of the check's start, 15 seconds before now, and it is kept although
    // the check failed.
    EXPECT_EQ(defaults.date(UpdaterController::lastCheckTimeKey), time.now().addMSecs(-15'000));

    // The next one a day later; none once turned off.
    time.advance(Milliseconds(24LL * 3600'000 - 15'001));
    // The last check began 15,000 ms before this advance of 86,400,000 - 15,001 ms, so the clock
    // stands 86,399,999 ms after its start, 1 ms before the next is due.
    EXPECT_FALSE(updater.isChecking());
    updater.setAutomaticallyChecksForUpdates(false);
    time.advance(Milliseconds(48LL * 3600'000));
    // The 48 hours run past the moment the next check was due, so turning the setting off has to
    // stop a check that was already being waited for.
    EXPECT_FALSE(updater.isChecking());
}

}  // namespace
}  // namespace tavrine
