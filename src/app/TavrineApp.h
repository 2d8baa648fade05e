#pragma once

#include <sys/types.h>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>

#include "platform/system/SingleInstancePosix.h"

class QSystemTrayIcon;

namespace tavrine {

class AppDelegate;
class CompositionRoot;
class GlobalShortcutsWatcher;
class BriefNotice;
class MenuBarView;
class SingleInstance;

// The application object: one running copy per user, a tray icon with the menu as its only
// permanent presence, and the platform's application events handed to AppDelegate (launch,
// activation, termination, URLs from the command line and from later copies).
class TavrineApp : public QObject {
    Q_OBJECT
public:
    struct LaunchArguments {
        QString url;               // the first argument that is not an option
        pid_t relaunchedFrom = 0;  // --relaunched-from=<pid>
    };
    static LaunchArguments parseArguments(const QStringList& arguments);

    // The program: becomes the running copy or hands its URL to the running one, then runs the
    // main loop. Returns the exit code.
    static int main(int argc, char** argv);
    // `tavrine --register`: adds this copy, when it lies in the Applications folder, to the
    // application menu and makes it the handler of tavrine: links; says so, or why not. Needs
    // neither a display nor the one-copy check. The process's exit status.
    static int registerWithDesktop();

    // The delegate, the menu and the URL handling are made from the root's graph.
    TavrineApp(SingleInstance* instance, CompositionRoot& root, QObject* parent = nullptr);
    ~TavrineApp() override;

    // Sends will-finish-launching, shows the tray icon and, on the first turn of the main loop,
    // did-finish-launching followed by the launch URL.
    // relaunchedFrom: the copy this one replaces (0 for a first start).
    void start(const QString& launchURL, pid_t relaunchedFrom = 0);

    AppDelegate& delegate() { return *m_delegate; }

    // Where the tray menu opens, as desktop menus do beside their icon: below the icon, else
    // above it, else at its side, on the screen and clear of the icon; along the icon's left edge,
    // or its right edge where the menu would leave the screen. `icon` is where the tray shows the
    // icon; a tray that does not say (empty) leaves the pointer's neighbourhood to stand for it.
    static QPoint menuPosition(const QRect& icon, QPoint pointer, QSize menu, const QRect& screen);
    // The side of the square around the pointer that stands for an icon of unknown place.
    static constexpr int kPointerIconSide = 24;

private:
    // Opens the tray menu beside the icon, or moves it there when it is already open.
    void openTrayMenu();
    // Whom a URL's outcome is told (AppDelegate::URLAnswer).
    using URLAnswer = std::function<void(const instance::Answer&)>;
    // Hands the URL to the delegate once launching has finished; answer learns the outcome.
    void deliverURL(const QString& url, URLAnswer answer);
    void setUpTrayIcon();
    // Tells an outcome beside the tray icon (near the pointer when the tray does not say where).
    void showOutcome(const QString& text);
    void finishLaunching();

    SingleInstance* m_instance;
    CompositionRoot& m_root;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<GlobalShortcutsWatcher> m_shortcutsWatcher;
    std::unique_ptr<MenuBarView> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    // Outcomes of what the user asked for (AppState::outcomeReported), beside the tray icon.
    std::unique_ptr<BriefNotice> m_notice;
    bool m_launched = false;
    pid_t m_relaunchedFrom = 0;
    // URLs that came before launching had finished, with whom to tell the outcome.
    QList<std::pair<QString, URLAnswer>> m_pendingURLs;
};

}  // namespace tavrine
