// A capture whose automatic save fails, in the running application under openbox with a
// notification service on its session bus: a click that only dismisses the notification leaves
// the capture and moves the notice into our window, and a quit keeps it for the next start, which
// offers it again.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <memory>
#include <optional>

#include "FakeNotificationServer.h"
#include "PrivateSessionBus.h"
#include "TavrineProcess.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;
using test::FakeNotificationServer;

const QString kNoticeTitle = QStringLiteral("Screenshot not saved");

class UnsavedCaptureX11 : public test::WindowManagerSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        ASSERT_TRUE(bus.start()) << "no private D-Bus daemon";
        server = std::make_unique<FakeNotificationServer>(
            QStringList{QStringLiteral("body"), QStringLiteral("actions")}, bus.address);
        ASSERT_TRUE(server->install());
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        app->env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
        ASSERT_TRUE(app->writeDefaults(QJsonObject{
            {QStringLiteral("hasCompletedOnboarding"), true},
            {QStringLiteral("hasSeenWelcome"), true},
            {QStringLiteral("autoSaveToDisk"), true},
            {QStringLiteral("autoCopyToClipboard"), false},
            {QStringLiteral("autoContextDetection"), false},
            // Not even root makes a folder there: every automatic save fails.
            {QStringLiteral("saveDirectory"), QStringLiteral("/proc/tavrine-shots")},
        }));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in")))
            << app->log().toStdString();
    }
    void TearDown() override {
        if (app) app->stop();
        server.reset();
        x11::pumpFor(200);
    }

    // The captures kept in the application's data folder, and what it says of them.
    QStringList keptFiles() const {
        const QDir dir(app->root +
                       QStringLiteral("/home/.local/share/Tavrine/Unsaved Screenshots"));
        return dir.entryList({QStringLiteral("tavrine-*")}, QDir::Files, QDir::Name);
    }

    PrivateSessionBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<TavrineProcess> app;
};

TEST_F(UnsavedCaptureX11, ADismissedNoticeAndAQuitKeepTheCaptureForTheNextStart) {
    app->runLaterCopy(QStringLiteral("tavrine://capture/fullscreen"));
    ASSERT_TRUE(x11::pumpUntil([&] { return !server->received.empty(); }, test::kEventWaitMs))
        << app->log().toStdString();
    const FakeNotificationServer::Received notice = server->received.front();
    EXPECT_EQ(notice.summary, kNoticeTitle);
    EXPECT_TRUE(notice.actions.contains(QStringLiteral("default")));
    ASSERT_TRUE(x11::pumpUntil([&] { return keptFiles().size() == 1; }, test::kEventWaitMs))
        << app->log().toStdString();

    // A left click that only dismisses it, as a service without the body action does.
    server->close(notice.id, 2);
    ASSERT_TRUE(x11::pumpUntil([] { return x11::viewableWindowNamed(kNoticeTitle).has_value(); },
                               test::kEventWaitMs))
        << app->log().toStdString();
    EXPECT_EQ(keptFiles().size(), 1) << "the capture is kept";

    // Quit (the session's end): the capture and what its notice said stay.
    ASSERT_TRUE(app->quit()) << app->log().toStdString();
    const QStringList kept = keptFiles();
    ASSERT_EQ(kept.size(), 2) << kept.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(kept[0].endsWith(QStringLiteral(".json")));
    EXPECT_TRUE(kept[1].endsWith(QStringLiteral(".png")));

    // The next start offers it again, in the window.
    ASSERT_TRUE(app->start());
    ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"))) << app->log().toStdString();
    std::optional<QRect> window;
    ASSERT_TRUE(x11::pumpUntil(
        [&] { return (window = x11::viewableWindowNamed(kNoticeTitle)).has_value(); },
        test::kEventWaitMs))
        << app->log().toStdString();
    EXPECT_TRUE(app->log().contains(QStringLiteral("offered again"))) << app->log().toStdString();
    x11::pumpFor(500);
    const QString shot = x11::screenshotPath(QStringLiteral("unsaved-capture-after-restart"));
    x11::grabRoot().save(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    EXPECT_EQ(keptFiles(), kept);
}

}  // namespace
}  // namespace tavrine
