#pragma once

#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

#include "model/AppCommand.h"
#include "model/ShortcutStore.h"
#include "platform/foundation/NotificationCenter.h"

class QAction;

namespace tavrine {

class AppCommandRouter;
class AppSettings;
class AppState;
class ShortcutCenter;
class UpdateManaging;

// Counts the changes of any named global shortcut, so that the menu can refresh its hints.
class GlobalShortcutsWatcher : public QObject {
    Q_OBJECT
public:
    explicit GlobalShortcutsWatcher(NotificationCenter& center, QObject* parent = nullptr);
    int version() const { return m_version; }
    void setVersion(int version);

Q_SIGNALS:
    void versionChanged();

private:
    int m_version = 0;
};

// The menu of the tray icon. Its items send AppCommands through the router; only the preset
// choice, the update items and Quit act directly. Items are made once and follow the state they
// read (enabled, shown, text) through its change signals. Main thread.
class MenuBarView : public QObject {
    Q_OBJECT
public:
    static inline const QStringList presetNames = {
        QStringLiteral("Quick Capture"), QStringLiteral("Lecture Notes"),
        QStringLiteral("Code Snippet"), QStringLiteral("Assignment")};

    MenuBarView(AppState& appState, AppSettings& settings, UpdateManaging& updateManager,
                GlobalShortcutsWatcher& shortcutsWatcher, ShortcutCenter& shortcuts,
                AppCommandRouter& router, QObject* parent = nullptr);
    ~MenuBarView() override;

    QMenu* menu() const { return m_menu; }

    void send(const AppCommand& command);
    // The key equivalent shown next to a menu item: the first character of the key's text with
    // the combination's modifiers; none without a combination or a key text.
    std::optional<QKeySequence> shortcutHint(ShortcutName name) const;
    // The key equivalent of a menu item in the one notation of every item, fixed or a shortcut's
    // hint: the character (upper case where it has one) with the event modifier flags, command as
    // Meta (Super), option as Alt, control as Ctrl, shift as Shift; other bits are ignored.
    static QKeySequence keyEquivalent(char32_t character, quint32 eventModifierFlags);
    void checkForUpdates();
    void dismissUpdateStatus();
    // Why "Check for Updates..." can never work in this build (it has no release feed), or
    // nothing: shown as the entry's help text, and the entry stays disabled.
    void setUpdateChecksUnavailableReason(std::optional<QString> reason);
    // A copy outside the Applications folder does no work: from then on the menu offers only
    // "Install Tavrine in Applications...", which calls showInstallWindow, and Quit.
    void offerOnlyInstallation(std::function<void()> showInstallWindow);
    bool offersOnlyInstallation() const { return static_cast<bool>(m_showInstallWindow); }
    // Terminates the application; replaceable for tests.
    std::function<void()> terminate;

    // Rebuilds labels, states and hints from the current state.
    void refresh();

    // An item by its objectName (for example "captureArea", "more", "presetMenu").
    QAction* action(const QString& objectName) const;
    // The enabled, shown item whose key equivalent is this combination, or null.
    QAction* actionForKey(QKeyCombination combination) const;

protected:
    // While the menu or one of its submenus is open, a key that is an item's key equivalent
    // chooses that item.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addCommandItem(QMenu* menu, const QString& objectName, const QString& text,
                            const QString& symbol, const AppCommand& command);

    AppState& m_state;
    AppSettings& m_settings;
    UpdateManaging& m_updates;
    GlobalShortcutsWatcher& m_watcher;
    ShortcutCenter& m_shortcuts;
    AppCommandRouter& m_router;
    QPointer<QMenu> m_menu;
    QMenu* m_moreMenu = nullptr;
    QMenu* m_delayedMenu = nullptr;
    QMenu* m_presetMenu = nullptr;
    QMenu* m_recentMenu = nullptr;
    QAction* m_updateRow = nullptr;
    QAction* m_updateSeparator = nullptr;
    QAction* m_cancelSeparator = nullptr;
    std::optional<QString> m_updatesUnavailableReason;
    QAction* m_installItem = nullptr;
    std::function<void()> m_showInstallWindow;
};

}  // namespace tavrine
