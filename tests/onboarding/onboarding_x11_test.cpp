// The first run end to end under Xvfb with openbox, driven as a user would with the keyboard and
// pointer: a copy started from a temporary folder installs itself into the Applications folder
// (the older copy goes to the Trash), hands over to the installed copy and ends, leaving exactly
// one copy running; a move whose copy loses its executable rolls back; the installed copy walks
// through the first capture, whose completion sets the onboarding flags, and the next launch shows
// no onboarding. All test folders lie on one file system, so the Trash move is a rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>

#include "WindowManagerSuite.h"
#include "app/TavrineProcess.h"
#include "capture/overlay/X11TestSupport.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const QString kWindowTitle = QStringLiteral("Welcome to Tavrine");

const bool s_colorWindow = x11::runColorWindowIfRequested();

// The X window shown with this title, else 0.
quint32 windowIdNamed(const QString& title) {
    QProcess search;
    search.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')});
    search.waitForFinished(test::kEventWaitMs);
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n').value(0).toUInt();
}

// The client windows the window manager manages, bottom to top.
QList<quint32> stackingOrder() {
    QList<quint32> out;
    xcb_connection_t* c = x11::connectToTestDisplay();
    if (!c) return out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_get_property_reply(
        c,
        xcb_get_property(c, 0, root, x11::internAtom(c, "_NET_CLIENT_LIST_STACKING"),
                         XCB_ATOM_WINDOW, 0, 1024),
        nullptr);
    if (reply) {
        const auto* windows = static_cast<const quint32*>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) out << windows[i];
    }
    std::free(reply);
    xcb_disconnect(c);
    return out;
}

// A window's frame on the screen: the client's rectangle and the window manager's decoration.
QRect frameOf(quint32 window) {
    xcb_connection_t* c = x11::connectToTestDisplay();
    if (!c) return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    QRect rect;
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* where = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (geometry && where)
        rect = QRect(where->dst_x, where->dst_y, geometry->width, geometry->height);
    auto* extents = xcb_get_property_reply(
        c,
        xcb_get_property(c, 0, window, x11::internAtom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL,
                         0, 4),
        nullptr);
    if (extents && xcb_get_property_value_length(extents) >= 16) {
        const auto* e = static_cast<const quint32*>(xcb_get_property_value(extents));
        rect = rect.marginsAdded(QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3])));
    }
    std::free(geometry);
    std::free(where);
    std::free(extents);
    xcb_disconnect(c);
    return rect;
}

QString opened(const char* state) {
    return QStringLiteral("funnel_event=onboarding_opened state=") + QLatin1String(state);
}

// A bundle made from the build's: the executable and the version file, plus any extra files.
bool makeBundle(const QString& path, const QStringList& extraFiles = {}) {
    if (!QDir().mkpath(path)) return false;
    const QString built = bundleDirectory() + QStringLiteral("/Tavrine.app/");
    for (const QString& name : {QStringLiteral("tavrine"), QStringLiteral("tavrine-app"),
                                QStringLiteral("version.json")}) {
        QFile::remove(path + QLatin1Char('/') + name);
        if (!QFile::copy(built + name, path + QLatin1Char('/') + name)) return false;
    }
    for (const QString& name : extraFiles) {
        QFile f(path + QLatin1Char('/') + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(name.toUtf8()) <= 0) return false;
    }
    return true;
}

// Every running process whose executable is one of paths.
QList<pid_t> processesRunning(const QStringList& paths) {
    QStringList wanted;
    for (const QString& p : paths) wanted << QFileInfo(p).canonicalFilePath();
    QList<pid_t> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool ok = false;
        const pid_t pid = it.fileName().toInt(&ok);
        if (!ok) continue;
        const QString exe = QFileInfo(it.filePath() + QStringLiteral("/exe")).symLinkTarget();
        if (!exe.isEmpty() && wanted.contains(exe)) {
            // A process that has ended but not been reaped is not running.
            QFile stat(it.filePath() + QStringLiteral("/stat"));
            if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ")) continue;
            found << pid;
        }
    }
    return found;
}

// The onboarding window, brought to the front, and a key pressed in it (its focused button is the
// step's main action).
bool pressInOnboardingWindow(const QString& key) {
    QString id;
    if (!x11::pumpUntil(
            [&] {
                QProcess search;
                search.start(
                    QStandardPaths::findExecutable(QStringLiteral("xdotool")),
                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--name"), QLatin1Char('^') + kWindowTitle + QLatin1Char('$')});
                search.waitForFinished(test::kEventWaitMs);
                id = QString::fromUtf8(search.readAllStandardOutput()).split('\n').value(0);
                return !id.trimmed().isEmpty();
            },
            test::kEventWaitMs))
        return false;
    x11::xdotool({"windowactivate", "--sync", id.trimmed()});
    x11::pumpFor(300);
    return x11::xdotool({"key", "--window", id.trimmed(), key}) == 0;
}

class OnboardingX11 : public test::WindowManagerSuite {
protected:
    void SetUp() override {
        root = test::makeTempFolder(QStringLiteral("install"));
        downloads = root + QStringLiteral("/Downloads/Tavrine.app");
        applications = root + QStringLiteral("/Applications");
        installed = applications + QStringLiteral("/Tavrine.app");
        ASSERT_TRUE(makeBundle(downloads));
        ASSERT_TRUE(makeBundle(installed, {QStringLiteral("older-copy.txt")}));
    }
    void TearDown() override { stopEveryCopy(); }
    // Every copy running from either bundle, relaunched ones included.
    void stopEveryCopy() {
        for (const pid_t pid : processesRunning({downloads + QStringLiteral("/tavrine-app"),
                                                 installed + QStringLiteral("/tavrine-app")}))
            ::kill(pid, SIGKILL);
        x11::pumpUntil(
            [&] {
                return processesRunning({downloads + QStringLiteral("/tavrine-app"),
                                         installed + QStringLiteral("/tavrine-app")})
                    .isEmpty();
            },
            test::kEventWaitMs);
    }
    std::unique_ptr<TavrineProcess> makeApp(const QString& bundle) {
        auto app = std::make_unique<TavrineProcess>(applications);
        app->executable = bundle + QStringLiteral("/tavrine");
        return app;
    }
    QString trash(const TavrineProcess& app) const {
        return app.root + QStringLiteral("/home/.local/share/Trash");
    }

    QString root, downloads, applications, installed;
};

TEST_F(OnboardingX11, MoveToApplicationsInstallsRelaunchesAndWalksThroughTheFirstCapture) {
    const auto owned = makeApp(downloads);
    TavrineProcess& app = *owned;
    ASSERT_TRUE(app.start());
    const pid_t first = app.pid();
    ASSERT_TRUE(app.waitFor(opened("installRequired"))) << app.log().toStdString();
    ASSERT_TRUE(x11::pumpUntil([] { return windowNamed(kWindowTitle); }, test::kEventWaitMs));
    x11::pumpFor(800);
    x11::saveScreenshot(QStringLiteral("onboarding-e2e-install"));

    // "Move to Applications".
    ASSERT_TRUE(pressInOnboardingWindow(QStringLiteral("space")));
    ASSERT_TRUE(app.waitFor(QStringLiteral("Post-copy verification passed")))
        << app.log().toStdString();
    ASSERT_TRUE(x11::pumpUntil([&] { return app.process.state() == QProcess::NotRunning; },
                               test::kEventWaitMs))
        << app.log().toStdString();
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
    const QString log = app.log();
    EXPECT_TRUE(log.contains(QStringLiteral("funnel_event=move_to_applications_requested")));
    EXPECT_TRUE(log.contains(QStringLiteral("Trashed existing copy in the Applications folder")));
    EXPECT_TRUE(log.contains(QStringLiteral("Copied app to the Applications folder")));

    // The installed copy is the new one; the older copy lies in the Trash with its record.
    EXPECT_FALSE(QFile::exists(installed + QStringLiteral("/older-copy.txt")));
    EXPECT_TRUE(QFile::exists(installed + QStringLiteral("/tavrine")));
    EXPECT_TRUE(QFile::exists(trash(app) + QStringLiteral("/files/Tavrine.app/older-copy.txt")));
    EXPECT_TRUE(QFile::exists(trash(app) + QStringLiteral("/info/Tavrine.app.trashinfo")));

    // Exactly one copy runs: a new process, from the Applications folder.
    ASSERT_TRUE(app.waitFor(opened("readyForFirstCapture"), test::kEventWaitMs))
        << app.log().toStdString();
    const QList<pid_t> running = processesRunning(
        {downloads + QStringLiteral("/tavrine-app"), installed + QStringLiteral("/tavrine-app")});
    ASSERT_EQ(running.size(), 1) << app.log().toStdString();
    const pid_t second = running.constFirst();
    EXPECT_NE(second, first);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(second)).symLinkTarget(),
              QFileInfo(installed + QStringLiteral("/tavrine-app")).canonicalFilePath());
    ASSERT_TRUE(x11::pumpUntil([] { return windowNamed(kWindowTitle); }, test::kEventWaitMs));
    x11::pumpFor(800);
    x11::saveScreenshot(QStringLiteral("onboarding-e2e-first-capture"));

    // "Take Your First Screenshot" closes the window and starts an area capture.
    ASSERT_TRUE(pressInOnboardingWindow(QStringLiteral("space")));
    ASSERT_TRUE(app.waitFor(QStringLiteral("funnel_event=first_capture_requested")));
    ASSERT_TRUE(app.waitFor(QStringLiteral("command=captureArea"))) << app.log().toStdString();
    EXPECT_TRUE(x11::pumpUntil([] { return !windowNamed(kWindowTitle); }, test::kEventWaitMs));
    x11::pumpFor(1200);
    x11::drag(QPoint(300, 300), QPoint(700, 600));
    ASSERT_TRUE(app.waitFor(QStringLiteral("funnel_event=first_capture_completed")))
        << app.log().toStdString();
    EXPECT_TRUE(x11::pumpUntil(
        [&] {
            const QJsonObject d = app.readDefaults();
            return d.value(QStringLiteral("hasCompletedOnboarding")).toBool() &&
                   d.value(QStringLiteral("hasSeenWelcome")).toBool();
        },
        test::kEventWaitMs));

    // The installed copy ends; the next launch shows no onboarding.
    ::kill(second, SIGTERM);
    const QString installedExecutable = installed + QStringLiteral("/tavrine");
    ASSERT_TRUE(x11::pumpUntil(
        [&] { return processesRunning({installed + QStringLiteral("/tavrine-app")}).isEmpty(); },
        test::kEventWaitMs));
    EXPECT_TRUE(app.readDefaults().value(QStringLiteral("hasCompletedOnboarding")).toBool());
    // The same user's next launch (its log starts afresh).
    app.executable = installedExecutable;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
        << app.log().toStdString();
    x11::pumpFor(1500);
    EXPECT_FALSE(app.log().contains(QStringLiteral("funnel_event=onboarding_opened")))
        << app.log().toStdString();
    EXPECT_FALSE(windowNamed(kWindowTitle));
    app.stop();
}

// Over another application's window that holds the keyboard, the first-run window comes up in
// front with the keyboard, outside the Applications folder (the welcome step) and inside it (the
// first-capture step): Tab and Return work at once, without a click into it.
TEST_F(OnboardingX11, TheWindowOpensWithTheKeyboard) {
    struct Case {
        const char* name;
        bool installed;
        const char* step;
        const char* returnDoes;
    };
    const Case cases[] = {
        // Inside first: the move outside replaces the installed copy.
        {"inside the Applications folder", true, "readyForFirstCapture",
         "funnel_event=first_capture_requested"},
        {"outside the Applications folder", false, "installRequired",
         "funnel_event=move_to_applications_requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x11::ForeignWindow editor(QRect(120, 120, 520, 380), 0x3c7dd9, QStringLiteral("Editor"),
                                  QStringLiteral("Draft"));
        quint32 front = 0;
        ASSERT_TRUE(
            x11::pumpUntil([&] { return (front = windowIdNamed(QStringLiteral("Draft"))) != 0; },
                           test::kEventWaitMs));
        // Openbox gives a new window the keyboard; where it did not, the user clicks into it.
        if (!x11::pumpUntil([&] { return x11::activeWindow() == front; }, 3000))
            x11::click(QPoint(300, 300));
        ASSERT_TRUE(
            x11::pumpUntil([&] { return x11::activeWindow() == front; }, test::kEventWaitMs))
            << "the other application never got the keyboard";

        const auto owned = makeApp(c.installed ? installed : downloads);
        TavrineProcess& app = *owned;
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitFor(opened(c.step))) << app.log().toStdString();
        quint32 window = 0;
        ASSERT_TRUE(x11::pumpUntil([&] { return (window = windowIdNamed(kWindowTitle)) != 0; },
                                   test::kEventWaitMs));
        EXPECT_TRUE(
            x11::pumpUntil([&] { return x11::activeWindow() == window; }, test::kEventWaitMs))
            << "the window opened without the keyboard (active: " << x11::activeWindow()
            << ", the other application's: " << front << ")";
        x11::pumpFor(800);  // the step fades in
        x11::saveScreenshot(QStringLiteral("onboarding-key-") + QLatin1String(c.step));
        // Tab goes round the buttons and back; Return presses the step's main action.
        x11::xdotool({"key", "Tab"});
        x11::xdotool({"key", "shift+Tab"});
        x11::xdotool({"key", "Return"});
        EXPECT_TRUE(app.waitFor(QLatin1String(c.returnDoes), test::kEventWaitMs))
            << app.log().toStdString();
        stopEveryCopy();
        x11::pumpFor(300);
    }
}

// After the install and the relaunch the welcome window is up. The user opens Preferences (from a
// URL, as the tray does through the same command), then History: each window asked for comes up
// in front of our other windows with the keyboard, and where the one before it stays in sight
// (its title bar uncovered), not exactly under or over it.
TEST_F(OnboardingX11, AWindowAskedForOpensInFrontOfOurOthersAndLeavesThemInSight) {
    const auto owned = makeApp(installed);
    TavrineProcess& app = *owned;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(opened("readyForFirstCapture"))) << app.log().toStdString();
    quint32 welcome = 0;
    ASSERT_TRUE(x11::pumpUntil([&] { return (welcome = windowIdNamed(kWindowTitle)) != 0; }));
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == welcome; }));
    x11::pumpFor(500);

    struct Step {
        const char* url;
        QString title;
    };
    const Step steps[] = {
        {"tavrine://settings", QStringLiteral("Tavrine Preferences")},
        {"tavrine://history", QStringLiteral("Tavrine History")},
    };
    // The user works in another application between the requests, as one does who types the
    // command in a terminal: its clicks are newer than anything our application has seen.
    const QRect editorFrame(40, 40, 300, 200);
    x11::ForeignWindow editor(editorFrame, 0x3c7dd9, QStringLiteral("Editor"),
                              QStringLiteral("Draft"));
    quint32 editorWindow = 0;
    ASSERT_TRUE(x11::pumpUntil(
        [&] { return (editorWindow = windowIdNamed(QStringLiteral("Draft"))) != 0; }));
    QList<quint32> before{welcome};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.url);
        x11::click(editorFrame.center());
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == editorWindow; }));
        ASSERT_EQ(app.runLaterCopy(QLatin1String(step.url)), 0);
        quint32 asked = 0;
        ASSERT_TRUE(x11::pumpUntil([&] { return (asked = windowIdNamed(step.title)) != 0; }))
            << app.log().toStdString();
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == asked; }))
            << "the window asked for did not get the keyboard";
        x11::pumpFor(500);  // the window manager has framed and stacked it
        const QList<quint32> stacking = stackingOrder();
        const QRect frame = frameOf(asked);
        for (const quint32 other : before) {
            EXPECT_GT(stacking.indexOf(asked), stacking.indexOf(other))
                << "the window asked for lies under one of ours";
            const QRect otherFrame = frameOf(other);
            const QRect titleBar(otherFrame.topLeft(), QSize(otherFrame.width(), 20));
            EXPECT_FALSE(frame.contains(titleBar))
                << "it hides an earlier window: " << frame.x() << "," << frame.y() << " "
                << frame.width() << "x" << frame.height() << " over " << otherFrame.x() << ","
                << otherFrame.y() << " " << otherFrame.width() << "x" << otherFrame.height();
        }
        x11::saveScreenshot(QStringLiteral("windows-asked-for-") + step.title.section(' ', 1));
        before << asked;
    }
}

// The copy loses its executable before verification (the harness's fault): the move fails with
// its message, the older copy is back from the Trash, and this copy keeps running.
TEST_F(OnboardingX11, AnIncompleteCopyRollsBackToTheOlderCopy) {
    const auto owned = makeApp(downloads);
    TavrineProcess& app = *owned;
    app.env.insert(QStringLiteral("TAVRINE_TEST_HARNESS"), QStringLiteral("1"));
    app.env.insert(QStringLiteral("TAVRINE_TEST_ONBOARDING_STATE"),
                   QStringLiteral("installRequired"));
    app.env.insert(QStringLiteral("TAVRINE_TEST_INSTALL_FAULT"),
                   QStringLiteral("executableRemoved"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(opened("installRequired"))) << app.log().toStdString();
    ASSERT_TRUE(pressInOnboardingWindow(QStringLiteral("space")));
    ASSERT_TRUE(app.waitFor(QStringLiteral("funnel_event=move_to_applications_failed")))
        << app.log().toStdString();
    const QString log = app.log();
    EXPECT_TRUE(log.contains(
        QStringLiteral("Post-copy verification failed: destination bundle is incomplete")));
    EXPECT_TRUE(log.contains(QStringLiteral("Restored previous copy from trash")));
    EXPECT_TRUE(QFile::exists(installed + QStringLiteral("/older-copy.txt")));
    EXPECT_TRUE(QFile::exists(installed + QStringLiteral("/tavrine")));
    EXPECT_FALSE(QFile::exists(trash(app) + QStringLiteral("/files/Tavrine.app")));
    EXPECT_FALSE(QFile::exists(trash(app) + QStringLiteral("/info/Tavrine.app.trashinfo")));
    EXPECT_EQ(app.process.state(), QProcess::Running);
    x11::pumpFor(800);
    x11::saveScreenshot(QStringLiteral("onboarding-e2e-failure"));
    app.stop();
}

// Outside the harness the switch is ignored: a copy in the Applications folder that finished its
// first run opens nothing.
TEST_F(OnboardingX11, TheSwitchIsIgnoredOutsideTheHarness) {
    const auto owned = makeApp(installed);
    TavrineProcess& app = *owned;
    app.env.insert(QStringLiteral("TAVRINE_TEST_ONBOARDING_STATE"),
                   QStringLiteral("grantScreenRecording"));
    ASSERT_TRUE(app.writeDefaults(QJsonObject{{QStringLiteral("hasCompletedOnboarding"), true},
                                              {QStringLiteral("hasSeenWelcome"), true}}));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    x11::pumpFor(1000);
    EXPECT_FALSE(app.log().contains(QStringLiteral("test_onboarding")));
    EXPECT_FALSE(app.log().contains(QStringLiteral("funnel_event=onboarding_opened")));
    app.stop();
}

// Through the harness switch, over a scripted permission model: the first capture meets no access,
// the window waits, the return is checked, the auto-poll finds access and the window closes.
TEST_F(OnboardingX11, TheSwitchWalksThroughThePermissionSteps) {
    const auto owned = makeApp(installed);
    TavrineProcess& app = *owned;
    app.env.insert(QStringLiteral("TAVRINE_TEST_HARNESS"), QStringLiteral("1"));
    app.env.insert(QStringLiteral("TAVRINE_TEST_ONBOARDING_STATE"),
                   QStringLiteral("readyForFirstCapture"));
    app.env.insert(QStringLiteral("TAVRINE_TEST_ONBOARDING_PERMISSION"),
                   QStringLiteral("grantedNeedsValidation,denied,grantedNeedsValidation,working"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(opened("readyForFirstCapture"))) << app.log().toStdString();
    ASSERT_TRUE(pressInOnboardingWindow(QStringLiteral("space")));  // Take Your First Screenshot
    ASSERT_TRUE(app.waitFor(QStringLiteral("funnel_event=screen_recording_prompt_requested")));
    x11::pumpFor(800);
    x11::saveScreenshot(QStringLiteral("onboarding-e2e-waiting"));
    // Check Again (bringing the window to the front may already have started the check).
    pressInOnboardingWindow(QStringLiteral("space"));
    ASSERT_TRUE(
        app.waitFor(QStringLiteral("funnel_event=screen_recording_working"), test::kEventWaitMs))
        << app.log().toStdString();
    EXPECT_TRUE(x11::pumpUntil([] { return !windowNamed(kWindowTitle); }, test::kEventWaitMs));
    const QString log = app.log();
    const QStringList order = {
        opened("readyForFirstCapture"),
        QStringLiteral("funnel_event=first_capture_requested"),
        QStringLiteral("funnel_event=screen_recording_prompt_requested"),
        QStringLiteral("funnel_event=screen_recording_settings_returned"),
        QStringLiteral("funnel_event=settings_return_auto_poll_started"),
        QStringLiteral("funnel_event=screen_recording_working"),
    };
    qsizetype at = 0;
    for (const QString& line : order) {
        const qsizetype found = log.indexOf(line, at);
        EXPECT_GE(found, 0) << line.toStdString() << "\n" << log.toStdString();
        if (found >= 0) at = found;
    }
    app.stop();
}

}  // namespace
}  // namespace tavrine
