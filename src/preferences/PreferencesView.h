#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include "preferences/AboutView.h"
#include "preferences/PreferencesTab.h"

class QHBoxLayout;
class QVBoxLayout;

namespace tavrine {

class AppSettings;
class LoginItemService;
class PresetManager;
class ShortcutCenter;

// What the preferences pages are made from.
struct PreferencesDependencies {
    AppSettings* settings = nullptr;
    PresetManager* presets = nullptr;
    ShortcutCenter* shortcuts = nullptr;
    LoginItemService* loginItem = nullptr;
    // Asks the user for a folder; nothing when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)> chooseDirectory;
    // Opens an address in the user's browser.
    std::function<void(const QUrl&)> openURL;
    AboutInfo about;
    // The application's icon, read each time the About page is made.
    std::function<QIcon()> applicationIcon;
    QStringList beautifyThemeNames;
    // The Applications folder, as the login-item messages name it.
    QString applicationsDirectory;
    // Why this build can never check for updates (it has no release feed), or nothing.
    std::optional<QString> updateChecksUnavailableReason;
};

// One button of the tab bar: the tab's symbol above its title; highlighted when selected.
class PreferencesTabButton : public QAbstractButton {
    Q_OBJECT
public:
    PreferencesTabButton(PreferencesTab tab, QWidget* parent = nullptr);
    PreferencesTab tab() const { return m_tab; }
    QSize sizeHint() const override;
    // The focus ring is drawn: the button has the focus and the keyboard brought it there.
    bool showsFocusRing() const { return hasFocus() && m_keyboardFocus; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    PreferencesTab m_tab;
    bool m_hovered = false;
    // The focus ring shows only for focus reached by the keyboard.
    bool m_keyboardFocus = false;
};

// The preferences window's content: the tab bar, a divider and the page of the selected tab.
// The Welcome tab is listed until the user has seen it; leaving it, or "Let's Go", marks it seen.
// Each page is made anew when its tab is shown and discarded when another is. Main thread.
class PreferencesView : public QWidget {
    Q_OBJECT
public:
    PreferencesView(const PreferencesDependencies& dependencies, PreferencesTab initialTab,
                    QWidget* parent = nullptr);

    PreferencesTab selectedTab() const { return m_selected; }
    // The tabs of the bar, in order.
    QList<PreferencesTab> visibleTabs() const;
    // The buttons of the bar now, in order.
    QList<PreferencesTabButton*> tabButtons() const;
    QWidget* page() const { return m_page; }

    // What a click on a tab button does: selects the tab; leaving Welcome marks it seen.
    void chooseTab(PreferencesTab tab);
    // Shows the tab's page anew (its earlier page state is discarded), without other effects.
    void resetToTab(PreferencesTab tab);
    // The Welcome page's action: marks it seen and moves to General.
    void continueFromWelcome();

private:
    void rebuildBar();
    // The keyboard focus in the bar follows the selected tab, so that no other tab keeps a ring
    // that looks like a selection; a focus the keyboard did not bring draws no ring.
    void focusSelectedTab();
    void showPage(PreferencesTab tab, bool animated);
    QWidget* makePage(PreferencesTab tab);

    PreferencesDependencies m_deps;
    PreferencesTab m_selected;
    QWidget* m_bar;
    QHBoxLayout* m_barLayout;
    QVBoxLayout* m_pageLayout;
    QPointer<QWidget> m_page;
    QList<PreferencesTabButton*> m_buttons;
};

}  // namespace tavrine
