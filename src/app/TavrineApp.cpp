#include "app/TavrineApp.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "app/MenuBarView.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "capture_engine/permission/PermissionRecovery.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "onboarding/OnboardingFlowModel.h"
#include "onboarding/OnboardingHarness.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/IsRunningTests.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/DesktopEntry.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/SingleInstance.h"
#include "platform/system/TerminationSignals.h"
#include "platform/ui/AccessibleMenus.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/ui/BriefNotice.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/PermissionX11.h"

// Resources of a static library are registered by name from outside any namespace.
static void initTavrineResources() {
    Q_INIT_RESOURCE(tavrine);
}

namespace tavrine {

namespace {

const Logger& appLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Launch"));
    return logger;
}

// The xcb platform is the one this program is built for; another one is chosen only on purpose
// (tests run offscreen).
bool usesX11Platform() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    return platform.isEmpty() || platform.startsWith(QLatin1String("xcb"));
}

// Without an X server nothing can be shown and nothing captured: the window system would abort
// the program before it could explain. Say what is wrong on the error output, in the log and, when
// the desktop has a notification service, as a notification; then end with status 1.
int reportUnusableDisplay(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavrine"));
    PermissionStatusContext context;
    context.isWaylandSession = x11permission::sessionTypeIsWayland();
    const QString guidance =
        context.guidanceText(ScreenRecordingState::configurationFailed).value_or(QString());
    const QString summary = permissionStatusMessage(ScreenRecordingState::configurationFailed,
                                                    context.isWaylandSession);
    appLogger().error("no_x11_display session_type={} status={}",
                      {pub(qEnvironmentVariable("XDG_SESSION_TYPE")),
                       pub(caseName(ScreenRecordingState::configurationFailed))});
    std::fprintf(stderr, "tavrine: %s\n%s\n", qPrintable(summary), qPrintable(guidance));

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QString service = QStringLiteral("org.freedesktop.Notifications");
        const QString path = QStringLiteral("/org/freedesktop/Notifications");
        const QDBusMessage capabilities =
            bus.call(QDBusMessage::createMethodCall(service, path, service,
                                                    QStringLiteral("GetCapabilities")),
                     QDBus::Block, 3000);
        if (capabilities.type() == QDBusMessage::ReplyMessage) {
            const bool markup = !capabilities.arguments().isEmpty() &&
                                capabilities.arguments().constFirst().toStringList().contains(
                                    QStringLiteral("body-markup"));
            QDBusMessage notify =
                QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
            notify << QStringLiteral("Tavrine") << 0u << QStringLiteral("tavrine") << summary
                   << (markup ? guidance.toHtmlEscaped() : guidance) << QStringList()
                   << QVariantMap() << -1;
            const QDBusMessage reply = bus.call(notify, QDBus::Block, 3000);
            if (reply.type() != QDBusMessage::ReplyMessage)
                appLogger().error("Could not show the notification: {}", {reply.errorMessage()});
        }
    }
    return 1;
}

// Test harness only: TAVRINE_TEST_PERMISSION_ALERT names one permission alert that the first copy
// shows right after launching, so that an end-to-end test can press its buttons. Ignored outside
// the harness and in a relaunched copy.
std::optional<PermissionState> permissionAlertRequestedByTestHarness(pid_t relaunchedFrom) {
    if (!isRunningTests() || relaunchedFrom > 0) return std::nullopt;
    const QString requested = qEnvironmentVariable("TAVRINE_TEST_PERMISSION_ALERT");
    for (const PermissionState state :
         {PermissionState::neverGranted, PermissionState::grantedButFailing,
          PermissionState::confirmRepairRelaunch}) {
        if (requested == caseName(state)) return state;
    }
    return std::nullopt;
}

}  // namespace

TavrineApp::LaunchArguments TavrineApp::parseArguments(const QStringList& arguments) {
    LaunchArguments launch;
    launch.relaunchedFrom = InstallLocation::relaunchedFromPid(arguments);
    for (const QString& a : arguments) {
        if (a.startsWith(QLatin1String("--"))) continue;
        launch.url = a;
        break;
    }
    return launch;
}

int TavrineApp::main(int argc, char** argv) {
    Logger::applyDefaultFilterRules();
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const LaunchArguments launch = parseArguments(arguments);
    if (launch.url.toUtf8().size() > SingleInstance::maxMessageBytes) {
        std::fprintf(stderr, "tavrine: the URL is longer than %d bytes\n",
                     SingleInstance::maxMessageBytes);
        return 2;
    }

    SingleInstance instance;
    // A relaunched copy waits for the copy it replaces, which writes its history and settings
    // before it lets go; given up too early, the relaunch would end with no copy running at all.
    constexpr int kPredecessorWaitMs = 60000;
    if (!instance.tryBecomePrimary(launch.relaunchedFrom, kPredecessorWaitMs)) {
        if (instance.error().isEmpty()) {
            // Another copy runs: it gets the URL, this one ends.
            if (instance.forward(launch.url)) return 0;
            std::fprintf(stderr, "tavrine: %s\n", qPrintable(instance.error()));
            return 1;
        }
        std::fprintf(stderr, "tavrine: running without the one-copy check: %s\n",
                     qPrintable(instance.error()));
    }

    if (usesX11Platform() && !x11permission::canReachX11Display())
        return reportUnusableDisplay(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrine"));
    QApplication::setOrganizationDomain(QStringLiteral("tavrine.com"));
    QApplication::setDesktopFileName(QStringLiteral("tavrine"));
    QApplication::setQuitOnLastWindowClosed(false);
    initTavrineResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tavrine.svg")));

    // The object graph is built once, here, and lives until the process ends: windows and tasks
    // of its services may outlive the application object at exit.
    auto* root = new CompositionRoot();
    int rc = 0;
    {
        TavrineApp tavrine(&instance, *root);
        tavrine.start(launch.url, launch.relaunchedFrom);
        rc = QApplication::exec();
    }
    root->defaults().flush();
    return rc;
}

int TavrineApp::registerWithDesktop() {
    if (!InstallLocation::runsFromApplicationsFolder()) {
        std::fprintf(stderr,
                     "tavrine: only a copy in the Applications folder (%s) is added to the "
                     "application menu; this one is in %s\n",
                     qPrintable(InstallLocation::applicationsDirectory()),
                     qPrintable(InstallLocation::bundlePath()));
        return 1;
    }
    DesktopEntry entry(InstallLocation::bundlePath());
    QString error;
    if (!entry.install(&error)) {
        std::fprintf(stderr, "tavrine: not added to the application menu: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("tavrine: %s is in the application menu (%s) and opens tavrine:// links\n",
                qPrintable(entry.launcher()), qPrintable(entry.entryFile()));
    return 0;
}

TavrineApp::TavrineApp(SingleInstance* instance, CompositionRoot& root, QObject* parent)
    : QObject(parent), m_instance(instance), m_root(root) {
    m_delegate = std::make_unique<AppDelegate>(m_root.delegateDependencies());

    if (m_instance && m_instance->listen()) {
        // A later copy waits for its URL's outcome and prints it; a plain second start is
        // answered at once.
        connect(m_instance, &SingleInstance::messageReceived, this,
                [this](const QString& message, const SingleInstance::Reply& reply) {
                    if (message.isEmpty()) return;
                    reply.defer();
                    deliverURL(message, [reply](const instance::Answer& a) { reply.answer(a); });
                });
    } else if (m_instance) {
        appLogger().error("Not listening for later copies: {}", {m_instance->error()});
    }

    connect(&TerminationSignals::install(), &TerminationSignals::terminationRequested, this,
            [](int signalNumber) {
                // The session is ending: nothing may keep the process running, and what the
                // user has not saved yet is kept without asking.
                appLogger().info("Signal {} received; quitting", {signalNumber});
                applicationQuit::withoutAsking();
            });
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            [this] { m_delegate->applicationWillTerminate(); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (m_launched && state == Qt::ApplicationActive)
                    m_delegate->applicationDidBecomeActive();
            });
}

TavrineApp::~TavrineApp() {
    m_notice.reset();
    if (m_tray) m_tray->hide();
    delete m_tray;
}

void TavrineApp::start(const QString& launchURL, pid_t relaunchedFrom) {
    m_relaunchedFrom = relaunchedFrom;
    // The command that started this copy has said what it found wrong with the URL already.
    if (!launchURL.isEmpty()) m_pendingURLs.append({launchURL, URLAnswer()});
    m_delegate->applicationWillFinishLaunching();
    setUpTrayIcon();
    QTimer::singleShot(0, this, [this] { finishLaunching(); });
}

void TavrineApp::finishLaunching() {
    m_delegate->applicationDidFinishLaunching();
    m_launched = true;
    // A copy that does no work offers in its menu only what it can do.
    if (m_delegate->offersOnlyInstallation() && m_menu)
        m_menu->offerOnlyInstallation(
            [this] { m_delegate->showOnboarding(OnboardingFlowState::installRequired); });
    // The activation that follows launching.
    m_delegate->applicationDidBecomeActive();
    const auto pending = std::exchange(m_pendingURLs, {});
    for (const auto& [url, answer] : pending) m_delegate->handleURLEvent(url, answer);
    if (const auto alert = permissionAlertRequestedByTestHarness(m_relaunchedFrom)) {
        const PermissionState state = *alert;
        ScreenCaptureManager* engine = &m_root.engine();
        spawn([state, engine](CancelToken) -> QCoro::Task<void> {
            appLogger().info("test_permission_alert state={}", {pub(caseName(state))});
            const ScreenCapturePermissionAlertAction action =
                co_await engine->handlePermissionAlert(state);
            appLogger().info("test_permission_alert_answered action={}", {pub(caseName(action))});
        });
    }
    // Test harness only: the onboarding window at a given step over a scripted permission model.
    if (const auto onboarding =
            onboardingRequestedByTestHarness(isRunningTests(), m_relaunchedFrom)) {
        appLogger().info("test_onboarding state={}", {pub(caseName(onboarding->state))});
        m_root.useOnboardingHarness(*onboarding);
        m_delegate->showOnboarding(onboarding->state);
    }
}

void TavrineApp::deliverURL(const QString& url, URLAnswer answer) {
    if (!m_launched) {
        m_pendingURLs.append({url, std::move(answer)});
        return;
    }
    m_delegate->handleURLEvent(url, std::move(answer));
}

void TavrineApp::setUpTrayIcon() {
    // Before any menu or window exists: the tray's menu and the panels' menus are on the
    // accessibility bus while they are open.
    accessibility::listOpenMenusUnderTheApplication();
    m_shortcutsWatcher = std::make_unique<GlobalShortcutsWatcher>(m_root.notifications());
    m_menu =
        std::make_unique<MenuBarView>(m_root.state(), m_root.settings(), m_root.updateManager(),
                                      *m_shortcutsWatcher, m_root.shortcuts(), m_root.router());
    m_menu->setUpdateChecksUnavailableReason(m_root.updateChecksUnavailableReason());
    m_tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/icons/MenuBarIcon.svg")));
    m_tray->setObjectName(QStringLiteral("menuBarExtra"));
    m_tray->setToolTip(QStringLiteral("Tavrine"));
    m_tray->setContextMenu(m_menu->menu());
    // A click opens the menu as a right click does, beside the icon: never under the pointer, where
    // a second click on the icon (the usual way to close it) would choose its first item.
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                QMenu* menu = m_menu->menu();
                if (!menu) return;
                // A right click on an embedded icon has already opened the menu at the pointer; a
                // desktop tray that shows the exported menu itself opens nothing of ours.
                if (reason == QSystemTrayIcon::Trigger ||
                    (reason == QSystemTrayIcon::Context && menu->isVisible()))
                    openTrayMenu();
            });
    m_notice = std::make_unique<BriefNotice>(m_root.scheduler(), &OwnWindowRegistry::shared());
    connect(&m_root.state(), &AppState::outcomeReported, this, &TavrineApp::showOutcome);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        appLogger().error(
            "No system tray available: the menu cannot be shown; URLs and global shortcuts still "
            "work");
    m_tray->show();
    // An icon embedded in the desktop's tray is a window of ours: it is named and pressed on the
    // accessibility bus as it is clicked.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window->objectName() != QLatin1String("QSystemTrayIconSys")) continue;
        accessibility::describeTrayIconWindow(window, QStringLiteral("Tavrine"),
                                              [this] { openTrayMenu(); });
    }
}

void TavrineApp::showOutcome(const QString& text) {
    if (!m_notice) return;
    // An empty rectangle (no tray, or one that does not say) puts it by the pointer.
    m_notice->showBeside(text, m_tray ? m_tray->geometry() : QRect());
}

QPoint TavrineApp::menuPosition(const QRect& icon, QPoint pointer, QSize menu,
                                const QRect& screen) {
    const QRect anchor = icon.isEmpty()
                             ? QRect(pointer - QPoint(kPointerIconSide / 2, kPointerIconSide / 2),
                                     QSize(kPointerIconSide, kPointerIconSide))
                             : icon;
    const int w = menu.width();
    const int h = menu.height();
    auto clampX = [&](int x) {
        return std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - w));
    };
    auto clampY = [&](int y) {
        return std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - h));
    };
    int x = anchor.left();
    if (x + w > screen.right() + 1) x = anchor.right() + 1 - w;
    x = clampX(x);
    if (anchor.bottom() + h <= screen.bottom()) return {x, anchor.bottom() + 1};
    if (anchor.top() - h >= screen.top()) return {x, anchor.top() - h};
    const int y = clampY(anchor.top());
    if (anchor.right() + w <= screen.right()) return {anchor.right() + 1, y};
    if (anchor.left() - w >= screen.left()) return {anchor.left() - w, y};
    // Taller than the room above and below and wider than the room at either side: as much of it
    // as the screen holds, from just below the icon.
    return {x, clampY(anchor.bottom() + 1)};
}

void TavrineApp::openTrayMenu() {
    QMenu* menu = m_menu->menu();
    const QRect icon = m_tray->geometry();
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? pointer : icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        menu->popup(pointer);
        return;
    }
    menu->popup(menuPosition(icon, pointer, menu->sizeHint(), screen->geometry()));
}

}  // namespace tavrine
