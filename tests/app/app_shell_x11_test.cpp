// End-to-end checks of the running application under the private Xvfb: the built executable is
// started as a child with its own home, runtime folder and Applications folder, driven with
// xdotool and later copies of itself, and observed through its log and the screen.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "TavrineProcess.h"
#include "TestEnvironment.h"
#include "TrayHost.h"
#include "XvfbServer.h"
#include "platform/x11/KeyGrabber.h"

namespace tavrine {
namespace {

class AppShellX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());
    }
    void startTrayHost() { ASSERT_TRUE(trayHost.start()); }
    TrayHost trayHost;
};

QImage grabScreen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

TEST_F(AppShellX11, InstalledCopyEndToEnd) {
    startTrayHost();
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();

    // The tray icon shows in the tray host, and a click opens the menu.
    QRect icon;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(icon = iconInTray(grabScreen())).isNull(); },
                                test::kEventWaitMs))
        << app.log().toStdString();
    EXPECT_LE(icon.width(), 32);
    const QImage before = grabScreen();
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(icon.center().x()),
             QString::number(icon.center().y()), QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The menu opens below the icon: a light, wide block appears under the tray strip.
            const QImage now = grabScreen();
            int changed = 0;
            for (int y = 40; y < 200; y += 4)
                for (int x = now.width() - 300; x < now.width(); x += 4)
                    if (now.pixel(x, y) != before.pixel(x, y)) ++changed;
            return changed > 500;
        },
        test::kEventWaitMs));
    const QString shot =
        QCoreApplication::applicationDirPath() + QStringLiteral("/app_shell_tray_menu.png");
    grabScreen().save(shot);
    std::printf("screenshot of the tray menu: %s\n", qPrintable(shot));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    settle(300);

    // Global shortcut: one command per press, with Num Lock on, and when held down. Each command
    // starts an area capture, whose selection Escape cancels before the next press.
    const QString area = QStringLiteral("command=captureArea");
    auto endCaptures = [&app] {
        const auto open = [&app] {
            return app.count(QStringLiteral("phase=begin")) -
                   app.count(QStringLiteral("phase=end"));
        };
        if (!QTest::qWaitFor([&] { return open() == 0; }, 1500)) {
            runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
            (void)QTest::qWaitFor([&] { return open() == 0; }, test::kEventWaitMs);
        }
        return open() == 0;
    };
    ASSERT_EQ(
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+c")}),
        0);
    ASSERT_TRUE(app.waitForCount(area, 1));
    settle();
    EXPECT_EQ(app.count(area), 1);
    ASSERT_TRUE(endCaptures()) << app.log().toStdString();
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Num_Lock")});
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+c")});
    ASSERT_TRUE(app.waitForCount(area, 2));
    settle();
    EXPECT_EQ(app.count(area), 2);
    ASSERT_TRUE(endCaptures());
    runTool(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("ctrl+alt+c")});
    settle(1500);  // longer than the server's repeat delay
    EXPECT_EQ(app.count(area), 2) << "pressing alone must not fire";
    runTool(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("ctrl+alt+c")});
    ASSERT_TRUE(app.waitForCount(area, 3));
    settle();
    EXPECT_EQ(app.count(area), 3);
    ASSERT_TRUE(endCaptures());
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Num_Lock")});

    // A later copy hands its URL over and ends at once; the settings window opens.
    EXPECT_EQ(app.runLaterCopy(QStringLiteral("tavrine://settings")), 0);
    ASSERT_TRUE(app.waitFor(QStringLiteral("command=showSettings")));
    EXPECT_TRUE(QTest::qWaitFor([] { return windowNamed(QStringLiteral("Tavrine Preferences")); },
                                test::kEventWaitMs));
    settle();

    // Two requests within 0.5 s, handed over the way later copies do: the second is throttled,
    // and its sender is told so.
    const auto [firstAnswer, secondAnswer] = app.handOverTogether(
        QStringLiteral("tavrine://history"), QStringLiteral("tavrine://history"));
    EXPECT_EQ(firstAnswer, QByteArray("ok"));
    EXPECT_EQ(secondAnswer,
              QByteArray("refused too many requests: Tavrine takes one URL each half second; try "
                         "again"));
    ASSERT_TRUE(app.waitFor(QStringLiteral("URL scheme request throttled (too frequent)")));
    ASSERT_TRUE(app.waitFor(QStringLiteral("command=showHistory")));
    settle();
    EXPECT_EQ(app.count(QStringLiteral("command=showHistory")), 1);
    EXPECT_EQ(app.count(QStringLiteral("URL scheme request throttled (too frequent)")), 1);

    // A copy request from outside has no token: the command refuses it without asking, and the
    // running copy refuses it when asked all the same.
    const auto [copyStatus, copyPrinted] =
        app.runLaterCopyWithOutput(QStringLiteral("tavrine://copy/image"));
    EXPECT_EQ(copyStatus, 2);
    EXPECT_EQ(copyPrinted, QStringLiteral("tavrine: tavrine://copy is taken only from within "
                                          "Tavrine (missing or invalid token)\n"));
    EXPECT_EQ(app.answerTo(QStringLiteral("tavrine://copy/image")),
              QByteArray("refused tavrine://copy is taken only from within Tavrine (missing or "
                         "invalid token)"));
    ASSERT_TRUE(app.waitFor(QStringLiteral("copy_url_rejected reason=missing_or_invalid_token")));
    EXPECT_FALSE(app.log().contains(QStringLiteral("command=copyLastImage")));

    // A URL Tavrine does not know ends the command with status 2 and the reason.
    const auto [bogusStatus, bogusPrinted] =
        app.runLaterCopyWithOutput(QStringLiteral("tavrine://capture/bogus"));
    EXPECT_EQ(bogusStatus, 2);
    EXPECT_EQ(bogusPrinted, QStringLiteral("tavrine: unknown capture mode 'bogus': "
                                           "tavrine://capture takes area, fullscreen, window, "
                                           "repeat or delayed\n"));

    // While a capture waits for its selection, the running copy refuses another: status 1 and
    // its reason.
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+c")});
    ASSERT_TRUE(app.waitForCount(area, 4));
    settle(600);  // clear of the throttle
    const auto [busyStatus, busyPrinted] =
        app.runLaterCopyWithOutput(QStringLiteral("tavrine://capture/fullscreen"));
    EXPECT_EQ(busyStatus, 1);
    EXPECT_EQ(busyPrinted,
              QStringLiteral("tavrine: a capture is already running: finish or cancel it first\n"));
    EXPECT_TRUE(app.waitFor(QStringLiteral("capture_url_rejected reason=capture_already_active")));
    ASSERT_TRUE(endCaptures());

    // A preset chosen by URL, then SIGTERM at once: the termination sequence writes it.
    settle(600);
    EXPECT_EQ(app.runLaterCopy(QStringLiteral("tavrine://capture?preset=code-snippet")), 0);
    ASSERT_TRUE(app.waitForCount(area, 5));
    ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
    ASSERT_TRUE(app.process.waitForFinished(test::kEventWaitMs));
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process.exitCode(), 0);
    QFile defaults(app.root + QStringLiteral("/home/.config/Tavrine/defaults.json"));
    ASSERT_TRUE(defaults.open(QIODevice::ReadOnly));
    const QByteArray json = defaults.readAll();
    EXPECT_TRUE(json.contains("\"activePreset\": \"Code Snippet\"")) << json.toStdString();
    EXPECT_TRUE(json.contains("\"launchAtLogin\": false"));
    EXPECT_FALSE(QFile::exists(app.root + QStringLiteral("/run/tavrine/instance.sock")));
}

TEST_F(AppShellX11, CopyOutsideTheApplicationsFolderShowsOnlyTheWelcomeWindow) {
    const QString elsewhere = test::makeTempFolder(QStringLiteral("Applications"));
    TavrineProcess app(elsewhere);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(QTest::qWaitFor([] { return windowNamed(QStringLiteral("Welcome to Tavrine")); },
                                test::kEventWaitMs))
        << app.log().toStdString();
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+c")});
    // The later copy is told why nothing happens.
    const auto [status, printed] = app.runLaterCopyWithOutput(QStringLiteral("tavrine://settings"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed,
              QStringLiteral("tavrine: Tavrine takes URLs only when it runs from the "
                             "Applications folder; install it from the window it shows\n"));
    settle(1500);
    EXPECT_FALSE(app.log().contains(QStringLiteral("command=")));
    EXPECT_FALSE(app.log().contains(QStringLiteral("Launch flow ready")));
    EXPECT_FALSE(windowNamed(QStringLiteral("Tavrine Preferences")));
    EXPECT_TRUE(windowNamed(QStringLiteral("Welcome to Tavrine")));
    app.stop();
}

TEST_F(AppShellX11, WithoutATrayHostURLsAndShortcutsStillWork) {
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in")));
    EXPECT_TRUE(app.log().contains(QStringLiteral("No system tray available")));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+w")});
    EXPECT_TRUE(app.waitFor(QStringLiteral("command=captureWindow")));
    EXPECT_EQ(app.runLaterCopy(QStringLiteral("tavrine://history")), 0);
    EXPECT_TRUE(app.waitFor(QStringLiteral("command=showHistory")));
    app.stop();
}

// Started with the common soft limit of 1,024 descriptors, the running copy takes its hard limit:
// more idle connections of the same user than that do not close its listener, and the command
// is answered afterwards; a window capture in low-profile mode is answered as refused.
TEST_F(AppShellX11, ARunningCopyStartedWithTheCommonDescriptorLimitOutlastsAFlood) {
    constexpr int kFlood = 1100;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2 * kFlood) GTEST_SKIP() << "the hard limit of descriptors is too low";
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(app.writeDefaults(QJsonObject{{QStringLiteral("lowProfileCaptureEnabled"), true}}));
    // The copy starts with 1,024; this process holds the flood with its hard limit.
    const rlimit common{1024, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &common), 0);
    const bool started = app.start();
    const rlimit all{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &all), 0);
    const std::shared_ptr<void> restore(nullptr,
                                        [saved](void*) { ::setrlimit(RLIMIT_NOFILE, &saved); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();

    const QByteArray path =
        QFile::encodeName(app.root + QStringLiteral("/run/tavrine/instance.sock"));
    std::vector<int> flood;
    const std::shared_ptr<void> closeFlood(nullptr, [&flood](void*) {
        for (const int fd : flood) ::close(fd);
    });
    for (int i = 0; i < kFlood; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        flood.push_back(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << "connection " << i << ": " << std::strerror(errno);
    }
    const auto [status, printed] =
        app.runLaterCopyWithOutput(QStringLiteral("tavrine://capture/window"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed,
              QStringLiteral("tavrine: window capture is unavailable in low-profile mode\n"));
    // The running copy still says so where the user looks.
    EXPECT_TRUE(app.waitFor(QStringLiteral("command=captureWindow"))) << app.log().toStdString();
    app.stop();
}

TEST_F(AppShellX11, ANormalStartShowsWarningsAndErrorsOnly) {
    TavrineProcess app(bundleDirectory());
    app.env.remove(QStringLiteral("QT_LOGGING_RULES"));
    ASSERT_TRUE(app.start());
    // No tray host here: that error shows; the settings window proves the copy is up.
    ASSERT_TRUE(app.waitFor(QStringLiteral("No system tray available"))) << app.log().toStdString();
    EXPECT_EQ(app.runLaterCopy(QStringLiteral("tavrine://settings")), 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return windowNamed(QStringLiteral("Tavrine Preferences")); },
                                test::kEventWaitMs));
    const QString log = app.log();
    EXPECT_FALSE(log.contains(QStringLiteral("Launch flow ready in"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("command=showSettings"))) << log.toStdString();
    app.stop();
}

TEST_F(AppShellX11, TheStartWithoutAThreadLimitKeepsTheProgramsName) {
    TavrineProcess app(bundleDirectory());
    app.env.remove(QStringLiteral("OMP_THREAD_LIMIT"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    // The same process, re-executed with the limit set, under its own name.
    const QString proc = QStringLiteral("/proc/") + QString::number(app.pid());
    QFile comm(proc + QStringLiteral("/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    // The application's own file name in the bundle, never the "exe" of /proc/self/exe.
    EXPECT_EQ(comm.readAll().trimmed(), QByteArray("tavrine-app"));
    QFile environment(proc + QStringLiteral("/environ"));
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    EXPECT_TRUE(environment.readAll().split('\0').contains(QByteArray("OMP_THREAD_LIMIT=1")));
    app.stop();
}

// The grabber itself, in this process: a chord another client holds answers BadAccess, is
// reported, and the other chords still work.
class KeyGrabberX11 : public ::testing::Test {
protected:
    void SetUp() override {
        grabber = X11KeyGrabber::create();
        ASSERT_NE(grabber, nullptr);
        EXPECT_TRUE(grabber->hasDetectableAutoRepeat());
    }
    std::unique_ptr<X11KeyGrabber> grabber;
};

TEST_F(KeyGrabberX11, ReleasesOncePerPressWithLocksAndHeldKeys) {
    const KeyChord chord{XK_f, 0x0004 | 0x0008};  // Control + Alt
    QSignalSpy released(grabber.get(), &KeyGrabBackend::released);
    ASSERT_TRUE(grabber->grab(chord));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+f")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return released.count() == 1; }, test::kEventWaitMs));
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QLatin1String(lock)});
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+f")});
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QLatin1String(lock)});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return released.count() == 3; }, test::kEventWaitMs));
    runTool(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("ctrl+alt+f")});
    QTest::qWait(1200);
    EXPECT_EQ(released.count(), 3);
    runTool(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("ctrl+alt+f")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return released.count() == 4; }, test::kEventWaitMs));
    QTest::qWait(300);
    EXPECT_EQ(released.count(), 4);
    // Other keys and other modifiers are not ours.
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+f")});
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+g")});
    QTest::qWait(300);
    EXPECT_EQ(released.count(), 4);
    grabber->ungrab(chord);
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+f")});
    QTest::qWait(300);
    EXPECT_EQ(released.count(), 4);
}

TEST_F(KeyGrabberX11, AChordHeldByAnotherClientIsReportedAndOthersWork) {
    // Another client takes Ctrl+Alt+W first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, XK_w);
    ASSERT_NE(codes, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    ASSERT_EQ(xcb_request_check(
                  other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                              codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);

    QSignalSpy failed(grabber.get(), &KeyGrabBackend::grabFailed);
    QSignalSpy released(grabber.get(), &KeyGrabBackend::released);
    const KeyChord taken{XK_w, 0x0004 | 0x0008};
    const KeyChord free{XK_c, 0x0004 | 0x0008};
    EXPECT_TRUE(grabber->grab(taken));
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(grabber->grab(free));
    EXPECT_EQ(failed.count(), 1);
    runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+c")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return released.count() == 1; }, test::kEventWaitMs));
    EXPECT_EQ(released.at(0).at(0).value<KeyChord>(), free);

    std::free(codes);
    xcb_key_symbols_free(symbols);
    xcb_disconnect(other);
}

}  // namespace
}  // namespace tavrine
