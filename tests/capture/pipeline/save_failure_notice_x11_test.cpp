// A failed automatic save told on the desktop: the notice goes over a session bus to a
// notification service (a fake one, as a desktop's would answer), which draws it for the
// screenshot a person looks at; its Save As comes back as the service's signal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <memory>

#include "FakeNotificationServer.h"
#include "PrivateSessionBus.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "capture/output/CaptureTestSupport.h"
#include "capture/output/FileOrganizer.h"
#include "capture/overlay/X11TestSupport.h"
#include "capture/pipeline/SaveFailureReporter.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/system/DesktopNotifications.h"

namespace tavrine {
namespace {

using test::FakeNotificationServer;

// A folder name with what markup would swallow.
const QString kFolder = QStringLiteral("/media/sam/USB <Shots & Notes>");

class SaveFailureNoticeX11 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()) << "no private D-Bus daemon"; }

    PrivateSessionBus bus;

    // The reporter over the real notifier; Save As answers with `savedPath` (or cancels) once
    // the dialog gate lets it; its window only counts how often it was made.
    std::unique_ptr<SaveFailureReporter> reporter(DesktopNotifying& notifier) {
        return std::make_unique<SaveFailureReporter>(SaveFailureReporter::Dependencies{
            .notifier = notifier,
            .saveDirectory = [] { return QStringLiteral("/home/sam/Pictures/Tavrine"); },
            .saveAs = [this](std::shared_ptr<ProcessedScreenshot> s) -> QCoro::Task<QString> {
                savedByHand.push_back(s);
                if (dialogGate) co_await *dialogGate;
                if (cancels) throw CancellationError();
                QString path = savedPath;
                co_return path;
            },
            .saved = [](std::shared_ptr<ProcessedScreenshot>) {},
            .setStatus = [this](const QString& text) { statuses << text; },
            .makeWindow = [this](SaveFailureNoticeWindow::Actions)
                -> std::unique_ptr<SaveFailureNoticeWindow> {
                ++windowsMade;
                return std::make_unique<CountingWindow>();
            },
        });
    }
    struct CountingWindow final : SaveFailureNoticeWindow {
        void present(const QString&, const QString&) override {}
        void setOutcome(const QString&) override {}
        void setNote(const QString&) override {}
        void setSaveAsEnabled(bool) override {}
    };
    static std::exception_ptr goneFolder() {
        return std::make_exception_ptr(
            FileSystemError::aboutFolder(ENOENT, QStringLiteral("open the save folder"), kFolder,
                                         QStringLiteral("No such file or directory")));
    }

    std::shared_ptr<ProcessedScreenshot> shot = [] {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return ProcessedScreenshot::make(image, CaptureContext{});
    }();
    std::vector<std::shared_ptr<ProcessedScreenshot>> savedByHand;
    QString savedPath = QStringLiteral("/home/sam/Desktop/Kept.png");
    QStringList statuses;
    int windowsMade = 0;
    bool cancels = false;
    std::optional<test::Gate> dialogGate;
};

TEST_F(SaveFailureNoticeX11, TheNoticeReachesTheServiceAndItsSaveAsSavesTheCapture) {
    FakeNotificationServer server(
        {QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions")},
        bus.address);
    ASSERT_TRUE(server.install());
    server.showsBubbles = true;
    FreedesktopNotifications notifier(bus.connection);
    const auto r = reporter(notifier);

    r->report(shot, goneFolder());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.size() == 1; }, test::kEventWaitMs));
    const FakeNotificationServer::Received& n = server.received[0];
    EXPECT_EQ(n.applicationName, QStringLiteral("Tavrine"));
    EXPECT_EQ(n.icon, QStringLiteral("dialog-warning"));
    EXPECT_EQ(n.summary, QStringLiteral("Screenshot not saved"));
    // Escaped for a service that reads markup: the folder shows as it is named.
    const QString written = QStringLiteral("Tavrine could not save it in \u201c") + kFolder +
                            QStringLiteral(
                                "\u201d: No such file or directory. Choose Save As... to "
                                "save it somewhere else.");
    EXPECT_EQ(n.body, written.toHtmlEscaped());
    // Save As as a button, and as the click on the notification's body.
    EXPECT_EQ(n.actions, (QStringList{QStringLiteral("save-as"), QStringLiteral("Save As..."),
                                      QStringLiteral("default"), QStringLiteral("Save As...")}));
    // The only way back to the capture: critical, and never taken away unasked.
    EXPECT_EQ(n.hints.value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_EQ(n.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("tavrine"));
    EXPECT_EQ(n.timeout, 0);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return notifier.pendingActionCount() == 1; }, test::kEventWaitMs));

    // What the user reads, drawn as the desktop would.
    QWidget* bubble = server.lastBubble();
    ASSERT_NE(bubble, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bubble, test::kEventWaitMs));
    test::x11::pumpFor(300);
    const QString png = test::x11::screenshotPath(QStringLiteral("save-failure-notification"));
    test::x11::grabRoot(bubble->frameGeometry().adjusted(-12, -12, 12, 12)).save(png);
    std::printf("screenshot: %s\n", qPrintable(png));

    // The user picks Save As: the capture the notice kept is saved by hand.
    server.invokeAction(n.id, QStringLiteral("save-as"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 1; }, test::kEventWaitMs));
    ASSERT_EQ(savedByHand.size(), 1u);
    EXPECT_EQ(savedByHand[0], shot);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return notifier.pendingActionCount() == 0; }, test::kEventWaitMs));
    // A second click on a notification already acted on does nothing.
    server.invokeAction(n.id, QStringLiteral("save-as"));
    test::x11::pumpFor(200);
    EXPECT_EQ(savedByHand.size(), 1u);
}

TEST_F(SaveFailureNoticeX11, AServiceWithoutActionsOrMarkupGetsThePlainWayToSaveByHand) {
    FakeNotificationServer server({QStringLiteral("body")}, bus.address);
    ASSERT_TRUE(server.install());
    FreedesktopNotifications notifier(bus.connection);
    const auto r = reporter(notifier);
    r->report(shot, goneFolder());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.size() == 1; }, test::kEventWaitMs));
    EXPECT_EQ(server.received[0].body,
              QStringLiteral("Tavrine could not save it in \u201c") + kFolder +
                  QStringLiteral("\u201d: No such file or directory. Choose another save folder in "
                                 "Preferences, then Save in the Quick Access panel."));
    EXPECT_TRUE(server.received[0].actions.isEmpty());
    test::x11::pumpFor(200);
    EXPECT_EQ(notifier.pendingActionCount(), 0);
}

// A notification the user dismisses (dunst's left click without a default action, its close) is
// no choice about the capture: it stays, and the notice moves into our window. The body click
// (the "default" action) is Save As.
TEST_F(SaveFailureNoticeX11, ADismissedNoticeMovesIntoTheWindowAndTheBodyClickSaves) {
    FakeNotificationServer server({QStringLiteral("body"), QStringLiteral("actions")}, bus.address);
    ASSERT_TRUE(server.install());
    FreedesktopNotifications notifier(bus.connection);
    const auto r = reporter(notifier);
    std::weak_ptr<ProcessedScreenshot> kept = shot;
    r->report(shot, goneFolder());
    shot.reset();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return notifier.pendingActionCount() == 1; }, test::kEventWaitMs));
    server.close(server.received[0].id, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowsMade == 1; }, test::kEventWaitMs));
    EXPECT_EQ(r->noticeCount(), 1);
    EXPECT_FALSE(kept.expired()) << "the capture stays with its notice";
    // The closed notification's buttons are gone; the window's Save As is the way now.
    server.invokeAction(server.received[0].id, QStringLiteral("save-as"));
    test::x11::pumpFor(200);
    EXPECT_TRUE(savedByHand.empty());

    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    shot = ProcessedScreenshot::make(image, CaptureContext{});
    r->report(shot, goneFolder());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.size() == 2; }, test::kEventWaitMs));
    server.invokeAction(server.received[1].id, QStringLiteral("default"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 1; }, test::kEventWaitMs));
    ASSERT_EQ(savedByHand.size(), 1u);
    EXPECT_EQ(savedByHand[0], shot);
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
}

TEST_F(SaveFailureNoticeX11, WithoutANotificationServiceOurWindowTellsIt) {
    FreedesktopNotifications notifier(bus.connection);
    const auto r = reporter(notifier);
    r->report(shot, goneFolder());
    // The call to an absent service fails quickly (no owner of the name); nothing waits on it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowsMade == 1; }, test::kEventWaitMs));
    EXPECT_EQ(notifier.pendingActionCount(), 0);
    EXPECT_EQ(r->noticeCount(), 1);
}

// A notification service that starts after us (a desktop's session still coming up) is asked for
// its capabilities when it appears: the notifications after that offer Save As.
TEST_F(SaveFailureNoticeX11, AServiceThatAppearsLaterIsAskedAgainAndOffersSaveAs) {
    FreedesktopNotifications notifier(bus.connection);
    const auto r = reporter(notifier);
    r->report(shot, goneFolder());
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowsMade == 1; }, test::kEventWaitMs));
    EXPECT_FALSE(notifier.knowsCapabilities());

    FakeNotificationServer server({QStringLiteral("body"), QStringLiteral("actions")}, bus.address);
    ASSERT_TRUE(server.install());
    QImage other(32, 24, QImage::Format_RGB32);
    other.fill(Qt::darkRed);
    const auto later = ProcessedScreenshot::make(other, CaptureContext{});
    r->report(later, goneFolder());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.received.size() == 1; }, test::kEventWaitMs));
    EXPECT_EQ(server.received[0].actions,
              (QStringList{QStringLiteral("save-as"), QStringLiteral("Save As..."),
                           QStringLiteral("default"), QStringLiteral("Save As...")}));
    EXPECT_TRUE(server.received[0].body.endsWith(
        QStringLiteral("Choose Save As... to save it somewhere else.")));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return notifier.pendingActionCount() == 1; }, test::kEventWaitMs));
    server.invokeAction(server.received[0].id, QStringLiteral("save-as"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return savedByHand.size() == 1; }, test::kEventWaitMs));
    EXPECT_EQ(savedByHand[0], later);
    EXPECT_EQ(windowsMade, 1);
}

// Save As picked, then cancelled in its dialog: the notice still offers it, whether the service
// keeps the notification after an action (it is asked to) or takes it down (it is shown again).
TEST_F(SaveFailureNoticeX11, AfterACancelledSaveAsTheNotificationStillOffersIt) {
    for (bool keepsResident : {true, false}) {
        SCOPED_TRACE(keepsResident);
        savedByHand.clear();
        statuses.clear();
        FakeNotificationServer server({QStringLiteral("body"), QStringLiteral("actions")},
                                      bus.address);
        server.keepsResident = keepsResident;
        ASSERT_TRUE(server.install());
        FreedesktopNotifications notifier(bus.connection);
        const auto r = reporter(notifier);
        r->report(shot, goneFolder());
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifier.pendingActionCount() == 1; },
                                    test::kEventWaitMs));
        EXPECT_TRUE(server.received[0].hints.value(QStringLiteral("resident")).toBool());

        cancels = true;
        dialogGate.emplace();
        server.invokeAction(server.received[0].id, QStringLiteral("save-as"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return savedByHand.size() == 1; }, test::kEventWaitMs));
        // The service's close after the action reaches us while the dialog is up.
        if (keepsResident)
            test::x11::pumpFor(200);
        else
            ASSERT_TRUE(QTest::qWaitFor([&] { return notifier.pendingActionCount() == 0; },
                                        test::kEventWaitMs));
        dialogGate->open();
        const size_t shown = keepsResident ? 1 : 2;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.received.size() == shown && notifier.pendingActionCount() == 1; },
            test::kEventWaitMs));
        test::x11::pumpFor(200);
        EXPECT_EQ(server.received.size(), shown);

        cancels = false;
        dialogGate.reset();
        server.invokeAction(server.received.back().id, QStringLiteral("save-as"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 1; }, test::kEventWaitMs));
        EXPECT_EQ(savedByHand.size(), 2u);
        EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
        // Saved: the notification is taken down.
        EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.pendingActionCount() == 0; },
                                    test::kEventWaitMs));
        EXPECT_EQ(r->noticeCount(), 0);
    }
}

// A service that takes notifications away after its own time (dunst: 10 s) keeps the notice of
// a failed save until the user acts on it, however long that takes; a service that lets it
// expire all the same leaves the notice to our window, so the capture is never lost unseen.
TEST_F(SaveFailureNoticeX11, TheNoticeOfAFailedSaveStaysUntilTheUserActsOnIt) {
    for (bool honoursRequestedTimeout : {true, false}) {
        SCOPED_TRACE(honoursRequestedTimeout);
        savedByHand.clear();
        statuses.clear();
        windowsMade = 0;
        FakeNotificationServer server({QStringLiteral("body"), QStringLiteral("actions")},
                                      bus.address);
        server.honoursRequestedTimeout = honoursRequestedTimeout;
        ASSERT_TRUE(server.install());
        FreedesktopNotifications notifier(bus.connection);
        const auto r = reporter(notifier);
        r->report(shot, goneFolder());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.received.size() == 1 && notifier.pendingActionCount() == 1; },
            test::kEventWaitMs));
        const uint id = server.received[0].id;

        // An hour later.
        server.passTime(60 * 60 * 1000);
        if (honoursRequestedTimeout) {
            EXPECT_TRUE(server.expired.empty());
            // The service's signals come in order: a close would reach us before the action.
            server.invokeAction(id, QStringLiteral("save-as"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 1; }, test::kEventWaitMs));
            EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
            ASSERT_EQ(savedByHand.size(), 1u);
            EXPECT_EQ(savedByHand[0], shot);
            EXPECT_EQ(windowsMade, 0);
        } else {
            EXPECT_EQ(server.expired, std::vector<uint>{id});
            ASSERT_TRUE(QTest::qWaitFor([&] { return windowsMade == 1; }, test::kEventWaitMs));
            EXPECT_EQ(r->noticeCount(), 1);
            EXPECT_EQ(notifier.pendingActionCount(), 0);
        }
    }
}

}  // namespace
}  // namespace tavrine
