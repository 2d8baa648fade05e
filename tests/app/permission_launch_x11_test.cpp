// The screen-recording permission in the running application, end to end under the private Xvfb:
// what the launch finds and publishes, the menu's Screen Recording item, a capture left pending
// across a relaunch, a session without an X server, and the restart offered by a permission alert.
// The application is driven through its real inputs: its user-defaults file, its environment, the
// tray menu over D-Bus and the keyboard.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScreen>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>

#include "PrivateSessionBus.h"
#include "TavrineProcess.h"
#include "XvfbServer.h"
#include "capture_engine/permission/PermissionRecovery.h"

namespace tavrine {
namespace {

const QString kPendingModeKey = QStringLiteral("permissionPendingCaptureResumeMode");
const QString kPendingAtKey = QStringLiteral("permissionPendingCaptureResumeRequestedAt");

QJsonObject dateValue(const QDateTime& at) {
    return QJsonObject{{QStringLiteral("$date"), at.toMSecsSinceEpoch() / 1000.0}};
}

// Defaults of a user who finished the first run: the launch shows no window of its own.
QJsonObject onboardedDefaults() {
    return QJsonObject{{QStringLiteral("hasCompletedOnboarding"), true},
                       {QStringLiteral("hasSeenWelcome"), true}};
}

QString statusLine(ScreenRecordingState status) {
    return QStringLiteral("permission_model status=") + caseName(status) + QLatin1Char(' ');
}
QString flagLine(ScreenRecordingState status, bool flag) {
    return QStringLiteral("screen_recording_permission status=") + caseName(status) +
           QStringLiteral(" hasScreenRecordingPermission=") +
           (flag ? QStringLiteral("true") : QStringLiteral("false"));
}
QString onboardingLine(const QString& step) {
    return QStringLiteral("funnel_event=onboarding_opened state=") + step;
}

// The desktop's tray host as far as a StatusNotifierItem client sees it: the application then
// exports its tray menu over D-Bus (com.canonical.dbusmenu), where the test reads and clicks it.
class StatusNotifierWatcher final : public QDBusVirtualObject {
public:
    static constexpr const char* kService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kPath = "/StatusNotifierWatcher";

    explicit StatusNotifierWatcher(QDBusConnection bus) : m_bus(std::move(bus)) {}
    bool install() {
        return m_bus.isConnected() &&
               m_bus.registerVirtualObject(QLatin1String(kPath), this,
                                           QDBusConnection::SingleNode) &&
               m_bus.registerService(QLatin1String(kService));
    }
    ~StatusNotifierWatcher() override {
        m_bus.unregisterService(QLatin1String(kService));
        m_bus.unregisterObject(QLatin1String(kPath));
    }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/>"
            "</method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/>"
            "</method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            const QVariantMap all{{QStringLiteral("RegisteredStatusNotifierItems"), items},
                                  {QStringLiteral("IsStatusNotifierHostRegistered"), true},
                                  {QStringLiteral("ProtocolVersion"), 0}};
            if (member == QLatin1String("GetAll")) {
                connection.send(message.createReply(QVariant::fromValue(all)));
                return true;
            }
            if (member == QLatin1String("Get") && message.arguments().size() == 2) {
                const QVariant value = all.value(message.arguments().at(1).toString());
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
                return true;
            }
            return false;
        }
        if (member == QLatin1String("RegisterStatusNotifierItem")) {
            // The sender's unique name reaches the item and its menu whatever name it chose.
            items << message.service();
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("RegisterStatusNotifierHost")) {
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    QStringList items;

private:
    QDBusConnection m_bus;
};

struct MenuEntry {
    int id = 0;
    QString label;
    bool enabled = true;
};

void collectMenu(const QDBusArgument& node, QList<MenuEntry>& out) {
    node.beginStructure();
    MenuEntry entry;
    QVariantMap properties;
    node >> entry.id >> properties;
    entry.label = properties.value(QStringLiteral("label")).toString();
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    out << entry;
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        collectMenu(child.variant().value<QDBusArgument>(), out);
    }
    node.endArray();
    node.endStructure();
}

// Every item of the tray menu that the application at `service` exports.
QList<MenuEntry> trayMenu(QDBusConnection bus, const QString& service) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = bus.call(call, QDBus::Block, test::kEventWaitMs);
    QList<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return entries;
    collectMenu(reply.arguments().at(1).value<QDBusArgument>(), entries);
    return entries;
}

// Chooses the menu item with this label, as a click in the desktop's tray would.
bool clickMenuItem(QDBusConnection bus, const QString& service, const QString& label) {
    std::optional<int> id;
    for (const MenuEntry& e : trayMenu(bus, service))
        if (e.label == label && e.enabled) id = e.id;
    if (!id) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("Event"));
    call << *id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
         << uint(QDateTime::currentSecsSinceEpoch());
    return bus.call(call, QDBus::Block, test::kEventWaitMs).type() == QDBusMessage::ReplyMessage;
}

// A desktop notification service that keeps what it is asked to show.
class NotificationServer final : public QDBusVirtualObject {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    explicit NotificationServer(QDBusConnection bus) : m_bus(std::move(bus)) {}
    bool install() {
        return m_bus.isConnected() &&
               m_bus.registerVirtualObject(QLatin1String(kPath), this,
                                           QDBusConnection::SingleNode) &&
               m_bus.registerService(QLatin1String(kService));
    }
    ~NotificationServer() override {
        m_bus.unregisterService(QLatin1String(kService));
        m_bus.unregisterObject(QLatin1String(kPath));
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QStringList{QStringLiteral("body")}));
            return true;
        }
        if (member == QLatin1String("Notify") && message.arguments().size() == 8) {
            summaries << message.arguments().at(3).toString();
            bodies << message.arguments().at(4).toString();
            connection.send(message.createReply(uint(bodies.size())));
            return true;
        }
        return false;
    }
    QStringList summaries;
    QStringList bodies;

private:
    QDBusConnection m_bus;
};

// The file a process runs, as the kernel names it; a file unlinked since it was started keeps its
// old path.
QString runningExecutable(pid_t pid) {
    const QString target = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    const QString deleted = QStringLiteral(" (deleted)");
    return target.endsWith(deleted) ? target.chopped(deleted.size()) : target;
}

// The processes of this copy's application (tavrine-app beside the command it was started with)
// that run with its runtime folder.
std::set<pid_t> runningCopies(const TavrineProcess& app) {
    const QString executable =
        QFileInfo(QFileInfo(app.executable).absolutePath() + QStringLiteral("/tavrine-app"))
            .canonicalFilePath();
    const QByteArray marker = "XDG_RUNTIME_DIR=" + QFile::encodeName(app.root) + "/run";
    std::set<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok || runningExecutable(pid) != executable) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (!environ.readAll().split('\0').contains(marker)) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z') continue;
        }
        pids.insert(pid);
    }
    return pids;
}

// Puts the build's command at path and its application beside it as new files, the way an update
// installs a new build: hard links where the file system allows it, else copies.
bool installExecutable(const QString& path) {
    const QString app = QFileInfo(path).absolutePath() + QStringLiteral("/tavrine-app");
    const QString builtApp =
        QFileInfo(tavrineExecutable()).absolutePath() + QStringLiteral("/tavrine-app");
    for (const auto& [from, to] :
         {std::pair(tavrineExecutable(), path), std::pair(builtApp, app)}) {
        QFile::remove(to);
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 &&
            !QFile::copy(from, to))
            return false;
    }
    return true;
}

bool pendingCaptureKeysGone(const TavrineProcess& app) {
    const QJsonObject defaults = app.readDefaults();
    return !defaults.isEmpty() && !defaults.contains(kPendingModeKey) &&
           !defaults.contains(kPendingAtKey);
}

class PermissionLaunchX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        ASSERT_TRUE(bus.start()) << "cannot start a private session bus";
        watcher.emplace(bus.connection);
    }

    // A copy of the application on the test's own session bus.
    std::unique_ptr<TavrineProcess> makeApp() {
        auto app = std::make_unique<TavrineProcess>(bundleDirectory());
        app->env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
        return app;
    }

    // The tray menu of a copy that has registered its item with the watcher.
    QString menuService(const TavrineProcess& app) {
        if (!QTest::qWaitFor([&] { return !watcher->items.isEmpty(); }, test::kEventWaitMs)) {
            ADD_FAILURE() << "the tray item never registered\n" << app.log().toStdString();
            return {};
        }
        return watcher->items.constLast();
    }

    PrivateSessionBus bus;
    std::optional<StatusNotifierWatcher> watcher;
};

// What the launch publishes in an X11 session and in a Wayland session that lends an X server
// (where X11 capture cannot see the other programs' windows), and the onboarding step that the
// launch and then the menu's Screen Recording item open for it. In an X11 session the item's live
// check finds that capture works, so a restarted copy that finished its first run shows the ready
// step (which closes by itself), not a warning. A first-run window that is already up is only
// raised, keeping its step.
TEST_F(PermissionLaunchX11, LaunchPublishesThePassiveStatusAndTheMenuOpensItsStep) {
    struct Case {
        const char* sessionType;
        bool onboarded;
        bool cgGranted;
        ScreenRecordingState status;
        const char* launchStep;  // none: the launch opens no window
        const char* menuStep;    // none: the menu only raises the window of the launch
    };
    const Case cases[] = {
        {"x11", true, true, ScreenRecordingState::grantedNeedsValidation, nullptr, "completed"},
        {"wayland", true, false, ScreenRecordingState::configurationFailed, nullptr,
         "repairStalePermissionRecord"},
        {"x11", false, true, ScreenRecordingState::grantedNeedsValidation, "readyForFirstCapture",
         nullptr},
    };
    ASSERT_TRUE(watcher->install());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sessionType) + (c.onboarded ? " onboarded" : " first run"));
        watcher->items.clear();
        const auto owned = makeApp();
        TavrineProcess& app = *owned;
        app.env.insert(QStringLiteral("XDG_SESSION_TYPE"), QLatin1String(c.sessionType));
        // The harness-only alert switch does nothing outside the harness.
        app.env.insert(QStringLiteral("TAVRINE_TEST_PERMISSION_ALERT"),
                       QStringLiteral("grantedButFailing"));
        ASSERT_TRUE(app.writeDefaults(c.onboarded ? onboardedDefaults() : QJsonObject{}));
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
        const QString log = app.log();

        // The passive check: the preflight answer in the clear, the executable path kept private.
        const QRegularExpression passive(
            QStringLiteral(
                "passive_check x_server_reachable=%1 path=<private> install=applications-"
                "folder(\\n|$)")
                .arg(c.cgGranted ? QStringLiteral("true") : QStringLiteral("false")),
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(passive.match(log).hasMatch()) << log.toStdString();
        EXPECT_FALSE(log.contains(QFileInfo(tavrineExecutable()).canonicalFilePath()))
            << "an executable path in the clear";
        EXPECT_TRUE(log.contains(statusLine(c.status))) << log.toStdString();
        // Anything but denied counts as permission in the application state.
        EXPECT_TRUE(log.contains(flagLine(c.status, true))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("interactive_check_start")));
        EXPECT_FALSE(log.contains(QStringLiteral("test_permission_alert")));
        if (c.launchStep) {
            EXPECT_TRUE(app.waitFor(onboardingLine(QLatin1String(c.launchStep))))
                << app.log().toStdString();
            EXPECT_TRUE(
                QTest::qWaitFor([] { return windowNamed(QStringLiteral("Welcome to Tavrine")); },
                                test::kEventWaitMs));
        } else {
            EXPECT_FALSE(log.contains(QStringLiteral("funnel_event=onboarding_opened")));
            EXPECT_FALSE(windowNamed(QStringLiteral("Welcome to Tavrine")));
        }

        // The menu's Screen Recording item, chosen in the tray.
        const QString service = menuService(app);
        ASSERT_FALSE(service.isEmpty());
        ASSERT_TRUE(clickMenuItem(bus.connection, service, QStringLiteral("Screen Recording...")));
        ASSERT_TRUE(app.waitFor(QStringLiteral("command=showPermissionRepair")));
        if (c.menuStep) {
            ASSERT_TRUE(app.waitFor(onboardingLine(QLatin1String(c.menuStep))))
                << app.log().toStdString();
        }
        if (c.menuStep && QLatin1String(c.menuStep) == QLatin1String("completed")) {
            EXPECT_TRUE(
                app.log().contains(QStringLiteral("prime_validation_result result=authorized")))
                << app.log().toStdString();
            EXPECT_TRUE(app.waitFor(statusLine(ScreenRecordingState::working)));
            // The ready step, for people to look at while it is up; it closes by itself.
            if (windowNamed(QStringLiteral("Welcome to Tavrine"))) {
                settle(350);  // past the step's fade
                const QString shot = QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/permission_ready_step.png");
                QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
                std::printf("screenshot of the ready step: %s\n", qPrintable(shot));
            }
            EXPECT_TRUE(
                QTest::qWaitFor([] { return !windowNamed(QStringLiteral("Welcome to Tavrine")); },
                                test::kEventWaitMs));
        } else {
            EXPECT_TRUE(
                QTest::qWaitFor([] { return windowNamed(QStringLiteral("Welcome to Tavrine")); },
                                test::kEventWaitMs));
        }
        settle(1000);
        EXPECT_EQ(app.count(QStringLiteral("funnel_event=onboarding_opened")), 1)
            << app.log().toStdString();
        app.stop();
    }
}

// A capture refused for permission is left pending across the relaunch: written 90 s before this
// launch (within its 120 s) it is validated by one live probe (which proves access: working) and
// resumed once; its keys are gone afterwards, and a later launch finds nothing. Written 121 s
// before, it is dropped unseen. The ages leave room for the start of a sanitizer build on a loaded
// machine; the exact 120 s edge is in the store's table tests.
TEST_F(PermissionLaunchX11, APendingCaptureIsResumedOnceWithinItsLifetime) {
    struct Case {
        const char* mode;
        int ageSeconds;
        const char* command;
        bool resumed;
    };
    const Case cases[] = {
        {"area", 90, "command=captureArea", true},
        {"window", 121, "command=captureWindow", false},
    };
    ASSERT_TRUE(watcher->install());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageSeconds);
        watcher->items.clear();
        const auto owned = makeApp();
        TavrineProcess& app = *owned;
        QJsonObject defaults = onboardedDefaults();
        defaults.insert(QStringLiteral("hasSeenWelcome"), false);
        defaults.insert(kPendingModeKey, QLatin1String(c.mode));
        defaults.insert(kPendingAtKey,
                        dateValue(QDateTime::currentDateTimeUtc().addSecs(-c.ageSeconds)));
        ASSERT_TRUE(app.writeDefaults(defaults));
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
        // Taken on every path: the keys are gone either way.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return pendingCaptureKeysGone(app); }, test::kEventWaitMs))
            << QJsonDocument(app.readDefaults()).toJson().toStdString();
        // A resumed capture ends in working access, however long the probe takes here; what
        // is dropped has a moment to show itself wrongly.
        if (c.resumed)
            EXPECT_TRUE(app.waitFor(flagLine(ScreenRecordingState::working, true)));
        else
            settle(1500);
        const QString log = app.log();
        EXPECT_TRUE(log.contains(QStringLiteral("passive_check x_server_reachable=true")));
        // A taken capture opens a request session: the passive status waits for validation.
        EXPECT_TRUE(log.contains(statusLine(ScreenRecordingState::grantedNeedsValidation)));
        if (c.resumed) {
            EXPECT_TRUE(log.contains(QStringLiteral("interactive_check_result result=authorized")))
                << log.toStdString();
            EXPECT_TRUE(log.contains(statusLine(ScreenRecordingState::working)));
            EXPECT_TRUE(log.contains(flagLine(ScreenRecordingState::working, true)));
            EXPECT_EQ(app.count(QLatin1String(c.command)), 1) << log.toStdString();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return app.readDefaults().value(QStringLiteral("hasSeenWelcome")).toBool(); },
                test::kEventWaitMs));
            // Proven in this run: the menu item finds the first run done and access working.
            runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
            const QString service = menuService(app);
            ASSERT_FALSE(service.isEmpty());
            ASSERT_TRUE(
                clickMenuItem(bus.connection, service, QStringLiteral("Screen Recording...")));
            EXPECT_TRUE(app.waitFor(onboardingLine(QStringLiteral("completed"))))
                << app.log().toStdString();
        } else {
            EXPECT_FALSE(log.contains(QStringLiteral("interactive_check_start")));
            EXPECT_FALSE(log.contains(statusLine(ScreenRecordingState::working)));
            EXPECT_EQ(app.count(QLatin1String(c.command)), 0) << log.toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("funnel_event=onboarding_opened")));
        }
        app.stop();

        // The next launch has nothing to resume.
        watcher->items.clear();
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
        settle(1000);
        EXPECT_EQ(app.count(QLatin1String(c.command)), 0) << app.log().toStdString();
        EXPECT_FALSE(app.log().contains(QStringLiteral("interactive_check_start")));
        app.stop();
    }
}

// A Wayland session without an X server: nothing can be shown on a display, so the guidance for
// a configuration failure goes to the desktop's notifications and the error output, and the
// program ends with status 1 instead of being aborted by the window system.
TEST_F(PermissionLaunchX11, AWaylandSessionWithoutAnXServerShowsTheConfigurationGuidance) {
    NotificationServer notifications(bus.connection);
    ASSERT_TRUE(notifications.install());
    const auto owned = makeApp();
    TavrineProcess& app = *owned;
    app.env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    app.env.remove(QStringLiteral("DISPLAY"));
    app.env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    app.env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-tavrine-test"));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.process.state() == QProcess::NotRunning; },
                                test::kEventWaitMs))
        << app.log().toStdString();
    EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit) << app.log().toStdString();
    EXPECT_EQ(app.process.exitCode(), 1);

    PermissionStatusContext wayland;
    wayland.isWaylandSession = true;
    const QString guidance =
        wayland.guidanceText(ScreenRecordingState::configurationFailed).value_or(QString());
    ASSERT_TRUE(guidance.contains(QStringLiteral("Wayland")));
    ASSERT_EQ(notifications.bodies.size(), 1);
    EXPECT_EQ(notifications.bodies.constFirst(), guidance);
    EXPECT_EQ(notifications.summaries.constFirst(),
              permissionStatusMessage(ScreenRecordingState::configurationFailed, true));
    EXPECT_TRUE(app.log().contains(guidance));
    EXPECT_TRUE(app.log().contains(QStringLiteral("no_x11_display session_type=wayland")));
    EXPECT_FALSE(app.log().contains(QStringLiteral("could not connect to display")));
    // It did not become the running copy for good: a later copy in an X11 session starts.
    EXPECT_FALSE(QFile::exists(app.root + QStringLiteral("/run/tavrine/instance.sock")));
}

// "Restart Tavrine" in a grantedButFailing alert starts a new copy and ends this one: exactly one
// copy runs afterwards, under a new process id, and it is the one that answers later copies. Also
// when an update has replaced the executable while the copy ran, the case the alert itself names.
// The alert is asked for through the harness-only launch switch; everything after the key press is
// the production path.
TEST_F(PermissionLaunchX11, RestartFromAGrantedButFailingAlertLeavesOneCopyWithANewPid) {
    for (const bool replacedWhileRunning : {false, true}) {
        SCOPED_TRACE(replacedWhileRunning ? "executable replaced while running" : "in place");
        const QString applications = test::makeTempFolder(QStringLiteral("Applications"));
        const QString bundle = applications + QStringLiteral("/Tavrine.app");
        ASSERT_TRUE(QDir().mkpath(bundle));
        const auto owned = makeApp();
        TavrineProcess& app = *owned;
        app.executable = bundle + QStringLiteral("/tavrine");
        ASSERT_TRUE(installExecutable(app.executable));
        app.env.insert(QStringLiteral("TAVRINE_APPLICATIONS_DIR"), applications);
        app.env.insert(QStringLiteral("TAVRINE_TEST_HARNESS"), QStringLiteral("1"));
        app.env.insert(QStringLiteral("TAVRINE_TEST_PERMISSION_ALERT"),
                       QStringLiteral("grantedButFailing"));
        ASSERT_TRUE(app.start());
        const pid_t first = app.pid();
        ASSERT_TRUE(app.waitFor(QStringLiteral("test_permission_alert state=grantedButFailing")))
            << app.log().toStdString();

        // The alert's window, then its default button ("Restart Tavrine") from the keyboard.
        QString window;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QProcess search;
                search.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")),
                             {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--pid"), QString::number(first)});
                search.waitForFinished(test::kEventWaitMs);
                window = QString::fromUtf8(search.readAllStandardOutput())
                             .trimmed()
                             .section(QLatin1Char('\n'), 0, 0);
                return !window.isEmpty();
            },
            test::kEventWaitMs));
        EXPECT_EQ(runningCopies(app), std::set<pid_t>{first});
        if (replacedWhileRunning) {
            ASSERT_TRUE(installExecutable(app.executable));
        }
        runTool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), window});
        settle(300);
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
        ASSERT_TRUE(app.waitFor(QStringLiteral("test_permission_alert_answered action=restartApp")))
            << app.log().toStdString();
        EXPECT_TRUE(app.log().contains(QStringLiteral("Relaunching app from <private>")));

        // The first copy ends by itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.process.state() == QProcess::NotRunning; },
                                    test::kEventWaitMs))
            << app.log().toStdString();
        EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.process.exitCode(), 0);
        EXPECT_FALSE(app.log().contains(QStringLiteral("Relaunch failed")))
            << app.log().toStdString();

        // One copy remains, a new one, and it holds the single-instance socket: it answers a
        // later copy (under the test harness it takes no URL, and says so).
        std::set<pid_t> copies;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                copies = runningCopies(app);
                return copies.size() == 1 &&
                       !app.answerTo(QStringLiteral("tavrine://history")).isEmpty();
            },
            test::kEventWaitMs))
            << copies.size() << "\n"
            << app.log().toStdString();
        const pid_t second = *copies.begin();
        EXPECT_NE(second, first);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(second));
        ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
        EXPECT_TRUE(cmdline.readAll().split('\0').contains("--relaunched-from=" +
                                                           QByteArray::number(first)));
        // It runs the file now at the path, not a deleted one.
        EXPECT_FALSE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(second))
                         .symLinkTarget()
                         .endsWith(QStringLiteral(" (deleted)")));
        // It stays the only one.
        settle(1500);
        EXPECT_EQ(runningCopies(app), std::set<pid_t>{second});
        ::kill(second, SIGKILL);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return runningCopies(app).empty(); }, test::kEventWaitMs));
    }
}

}  // namespace
}  // namespace tavrine
