/*
 * Builds the application's menu once and then keeps its entries in step with the application. The
 * constructor creates the entries and submenus under fixed object names, and refresh() finds them
 * again by those names to set text, icon, shortcut, visibility and enabled state. Signals from the
 * state, settings, updater and shortcut watcher all lead to refresh(), which works everything out
 * afresh. A click on a command entry goes through send() to the router, while update, install,
 * quit and preset entries have handlers of their own. Key presses in an open menu are matched to
 * entries by the event filter.
 */
#include "app/MenuBarView.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>

#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/UpdateManaging.h"
#include "platform/concurrency/Tasks.h"
#include "platform/ui/AccessibleMenus.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/ui/MenuPlacement.h"
#include "platform/ui/ShortcutHints.h"
#include "platform/x11/ShortcutCenter.h"

namespace tavrine {

namespace {

// Icon theme names standing in for the menu's symbols.
QIcon symbolIcon(const QString& symbol) {
    // Built on the first call and kept for the life of the process, as refresh() asks for an icon
    // each time it runs.
    static const QHash<QString, QString> names = {
        {QStringLiteral("rectangle.dashed"), QStringLiteral("select-rectangular")},
        {QStringLiteral("macwindow"), QStringLiteral("window-new")},
        {QStringLiteral("rectangle.inset.filled"), QStringLiteral("view-fullscreen")},
        {QStringLiteral("text.viewfinder"), QStringLiteral("edit-find")},
        {QStringLiteral("ellipsis.circle"), QStringLiteral("view-more")},
        {QStringLiteral("clock"), QStringLiteral("document-open-recent")},
        {QStringLiteral("list.bullet.rectangle"), QStringLiteral("view-list-details")},
        {QStringLiteral("gear"), QStringLiteral("preferences-system")},
        {QStringLiteral("lock.shield"), QStringLiteral("security-high")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh")},
        {QStringLiteral("arrow.counterclockwise.circle"), QStringLiteral("edit-undo")},
        {QStringLiteral("timer"), QStringLiteral("chronometer")},
        {QStringLiteral("doc.text"), QStringLiteral("text-x-generic")},
        {QStringLiteral("quote.closing"), QStringLiteral("format-text-blockquote")},
        {QStringLiteral("pencil.tip"), QStringLiteral("document-edit")},
        {QStringLiteral("pin"), QStringLiteral("pin")},
        {QStringLiteral("sparkles"), QStringLiteral("tools-wizard")},
        {QStringLiteral("eye.slash"), QStringLiteral("view-hidden")},
        {QStringLiteral("xmark.circle"), QStringLiteral("process-stop")},
        {QStringLiteral("arrow.down.circle.fill"), QStringLiteral("system-software-update")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok")},
        {QStringLiteral("arrow.down.app"), QStringLiteral("system-software-install")},
    };
    // An unknown or empty symbol gives a null icon. refresh() relies on this to clear the update
    // row's icon when there is nothing to report.
    const QString name = names.value(symbol);
    return name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
}

// Menu texts treat "&" as a mnemonic marker; foreign text shows it as written.
QString menuText(QString text) {
    // For example, "R&D" becomes "R&&D", which the menu draws as "R&D" instead of underlining the
    // D.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QAction* addSeparator(QMenu* menu, const QString& objectName = {}) {
    QAction* s = menu->addSeparator();
    if (!objectName.isEmpty()) s->setObjectName(objectName);
    return s;
}

}  // namespace

// Turns the shortcut centre's notification into a Qt signal. The version number has no meaning
// beyond being different from the last one: a change takes it from 4 to 5, and that difference is
// what makes the signal fire.
GlobalShortcutsWatcher::GlobalShortcutsWatcher(NotificationCenter& center, QObject* parent)
    : QObject(parent) {
    // The observer captures a QPointer, which becomes null when the watcher is destroyed, and not
    // a bare pointer that would be left dangling.
    QPointer<GlobalShortcutsWatcher> weak(this);
    // Never removed: a notification after the watcher is gone does nothing.
    center.addObserver(ShortcutCenter::changeNotification, [weak](const QVariantMap&) {
        if (weak) weak->setVersion(weak->version() + 1);
    });
}

// Setting the current value again emits nothing, so listeners refresh only for a real change.
void GlobalShortcutsWatcher::setVersion(int version) {
    if (m_version == version) return;
    m_version = version;
    Q_EMIT versionChanged();
}

MenuBarView::MenuBarView(AppState& appState, AppSettings& settings, UpdateManaging& updateManager,
                         GlobalShortcutsWatcher& shortcutsWatcher, ShortcutCenter& shortcuts,
                         AppCommandRouter& router, QObject* parent)
    : QObject(parent),
      m_state(appState),
      m_settings(settings),
      m_updates(updateManager),
      m_watcher(shortcutsWatcher),
      m_shortcuts(shortcuts),
      m_router(router) {
    // Held as a replaceable callable. The quit entry looks it up at the moment of the click, so a
    // later assignment takes effect without rebuilding the menu.
    terminate = [] { applicationQuit::askingFirst(); };
    // Created without a parent, so the destructor has to delete it. The submenus below are
    // children of this menu or of one another, which ties their lifetime to it and lets a
    // recursive search from here find their entries.
    m_menu = new QMenu();
    m_menu->setObjectName(QStringLiteral("menuBarMenu"));
    m_menu->setAccessibleName(QStringLiteral("Tavrine"));
    // Entries with a help text of their own show it on hover, disabled ones included.
    m_menu->setToolTipsVisible(true);

    // Starts without text; refresh() fills the row in and shows it only when the updater has
    // something to say.
    m_updateRow = m_menu->addAction(QString());
    m_updateRow->setObjectName(QStringLiteral("updateStatus"));
    // The state is read at the click and not when the row was drawn. An "up to date" row is
    // dismissed, while an available update or a failure starts a new check.
    connect(m_updateRow, &QAction::triggered, this, [this] {
        if (m_updates.state().kind == UpdateState::Kind::upToDate)
            dismissUpdateStatus();
        else
            checkForUpdates();
    });
    m_updateSeparator = addSeparator(m_menu, QStringLiteral("updateSeparator"));

    addCommandItem(m_menu, QStringLiteral("captureArea"), QStringLiteral("Capture Area"),
                   QStringLiteral("rectangle.dashed"), AppCommand::captureArea);
    addCommandItem(m_menu, QStringLiteral("captureWindow"), QStringLiteral("Capture Window"),
                   QStringLiteral("macwindow"), AppCommand::captureWindow);
    addCommandItem(m_menu, QStringLiteral("captureFullscreen"),
                   QStringLiteral("Capture Full Screen"), QStringLiteral("rectangle.inset.filled"),
                   AppCommand::captureFullscreen);
    addCommandItem(m_menu, QStringLiteral("copyOCRText"), QStringLiteral("Copy Text (OCR)"),
                   QStringLiteral("text.viewfinder"), AppCommand::copyLastOCRText);
    addSeparator(m_menu);

    m_moreMenu = new QMenu(QStringLiteral("More"), m_menu);
    m_moreMenu->setObjectName(QStringLiteral("moreMenu"));
    m_moreMenu->menuAction()->setObjectName(QStringLiteral("more"));
    m_moreMenu->setIcon(symbolIcon(QStringLiteral("ellipsis.circle")));
    m_menu->addMenu(m_moreMenu);
    addSeparator(m_menu);

    addCommandItem(m_menu, QStringLiteral("history"), QStringLiteral("History"),
                   QStringLiteral("clock"), AppCommand::showHistory);
    m_recentMenu = new QMenu(QStringLiteral("Recent activity"), m_menu);
    m_recentMenu->setObjectName(QStringLiteral("recentMenu"));
    m_recentMenu->menuAction()->setObjectName(QStringLiteral("recentActivity"));
    m_recentMenu->setIcon(symbolIcon(QStringLiteral("list.bullet.rectangle")));
    m_menu->addMenu(m_recentMenu);
    addSeparator(m_menu);

    QAction* prefs =
        addCommandItem(m_menu, QStringLiteral("preferences"), QStringLiteral("Preferences..."),
                       QStringLiteral("gear"), AppCommand::showSettings);
    prefs->setShortcut(keyEquivalent(U',', eventflags::command));
    addCommandItem(m_menu, QStringLiteral("screenRecording"), QStringLiteral("Screen Recording..."),
                   QStringLiteral("lock.shield"), AppCommand::showPermissionRepair);
    QAction* check = m_menu->addAction(symbolIcon(QStringLiteral("arrow.triangle.2.circlepath")),
                                       QStringLiteral("Check for Updates..."));
    check->setObjectName(QStringLiteral("checkForUpdates"));
    connect(check, &QAction::triggered, this, &MenuBarView::checkForUpdates);
    // Shown only by a copy outside the Applications folder.
    m_installItem = m_menu->addAction(symbolIcon(QStringLiteral("arrow.down.app")),
                                      QStringLiteral("Install Tavrine in Applications..."));
    m_installItem->setObjectName(QStringLiteral("install"));
    m_installItem->setVisible(false);
    connect(m_installItem, &QAction::triggered, this, [this] {
        if (m_showInstallWindow) m_showInstallWindow();
    });
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Tavrine"));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(keyEquivalent(U'q', eventflags::command));
    connect(quit, &QAction::triggered, this, [this] {
        if (terminate) terminate();
    });

    // "More".
    addCommandItem(m_moreMenu, QStringLiteral("captureRepeat"), QStringLiteral("Repeat Last Area"),
                   QStringLiteral("arrow.counterclockwise.circle"), AppCommand::captureRepeat);
    // Hangs under "More" and not under the main menu, so it is reached through two levels. Its
    // entries are added further down, once the rest of "More" is in place.
    m_delayedMenu = new QMenu(QStringLiteral("Delayed Capture"), m_moreMenu);
    m_delayedMenu->setObjectName(QStringLiteral("delayedMenu"));
    m_delayedMenu->menuAction()->setObjectName(QStringLiteral("delayedCapture"));
    m_delayedMenu->setIcon(symbolIcon(QStringLiteral("timer")));
    m_moreMenu->addMenu(m_delayedMenu);
    addSeparator(m_moreMenu);
    addCommandItem(m_moreMenu, QStringLiteral("copyLastAsMarkdown"),
                   QStringLiteral("Copy as Markdown"), QStringLiteral("doc.text"),
                   AppCommand::copyLastAsMarkdown);
    addCommandItem(m_moreMenu, QStringLiteral("copyLastWithCitation"),
                   QStringLiteral("Copy with Citation"), QStringLiteral("quote.closing"),
                   AppCommand::copyLastWithCitation);
    addCommandItem(m_moreMenu, QStringLiteral("annotateLastCapture"),
                   QStringLiteral("Annotate Last"), QStringLiteral("pencil.tip"),
                   AppCommand::annotateLastCapture);
    addCommandItem(m_moreMenu, QStringLiteral("pinScreenshot"), QStringLiteral("Pin Screenshot"),
                   QStringLiteral("pin"), AppCommand::pinScreenshot);
    addCommandItem(m_moreMenu, QStringLiteral("beautifyLastCapture"),
                   QStringLiteral("Beautify Last"), QStringLiteral("sparkles"),
                   AppCommand::beautifyLastCapture);
    addCommandItem(m_moreMenu, QStringLiteral("redactLastCapture"), QStringLiteral("Redact PII"),
                   QStringLiteral("eye.slash"), AppCommand::redactLastCapture);
    addSeparator(m_moreMenu);
    m_presetMenu = new QMenu(QString(), m_moreMenu);
    m_presetMenu->setObjectName(QStringLiteral("presetMenu"));
    m_presetMenu->menuAction()->setObjectName(QStringLiteral("preset"));
    m_moreMenu->addMenu(m_presetMenu);
    // Each handler keeps its own copy of the name. Choosing a preset only writes the setting; the
    // new submenu title follows from the setting's change signal through refresh().
    for (const QString& name : presetNames) {
        QAction* a = m_presetMenu->addAction(name);
        a->setObjectName(QStringLiteral("preset:") + name);
        connect(a, &QAction::triggered, this, [this, name] { m_settings.setActivePreset(name); });
    }

    // "Delayed Capture".
    addCommandItem(m_delayedMenu, QStringLiteral("delayedArea"),
                   QStringLiteral("Delayed Area (3s)"), QStringLiteral("rectangle.dashed"),
                   AppCommand::captureDelayed(CaptureMode::area, 3));
    addCommandItem(m_delayedMenu, QStringLiteral("delayedFullscreen"),
                   QStringLiteral("Delayed Full Screen (3s)"),
                   QStringLiteral("rectangle.inset.filled"),
                   AppCommand::captureDelayed(CaptureMode::fullscreen, 3));
    m_cancelSeparator = addSeparator(m_delayedMenu, QStringLiteral("cancelSeparator"));
    addCommandItem(m_delayedMenu, QStringLiteral("cancelDelayedCapture"),
                   QStringLiteral("Cancel Countdown"), QStringLiteral("xmark.circle"),
                   AppCommand::cancelDelayedCapture);

    // These signals share one type, which allows them to be listed and connected in a loop. They
    // all lead to the same full refresh, so a new source of change needs just a connection and no
    // update code of its own.
    for (auto signal : {&AppState::isCapturingChanged, &AppState::lastScreenshotChanged,
                        &AppState::lastCaptureRectChanged, &AppState::isCountingDownChanged,
                        &AppState::recentStatusMessagesChanged})
        connect(&m_state, signal, this, &MenuBarView::refresh);
    connect(&m_settings, &AppSettings::activePresetChanged, this, &MenuBarView::refresh);
    connect(&m_settings, &AppSettings::lowProfileCaptureEnabledChanged, this,
            &MenuBarView::refresh);
    connect(&m_updates, &UpdateManaging::stateChanged, this, &MenuBarView::refresh);
    connect(&m_updates, &UpdateManaging::canCheckForUpdatesChanged, this, &MenuBarView::refresh);
    connect(&m_watcher, &GlobalShortcutsWatcher::versionChanged, this, &MenuBarView::refresh);
    // The first refresh has to come after every named entry exists, because refresh() uses the
    // results of action() without testing them for null.
    refresh();

    // An entry chosen through the accessibility action closes the menu as a click does, and the
    // key equivalents shown beside the entries work while the menu is open.
    accessibility::closeMenusWhenAnEntryIsTriggered(m_menu);
    // A key press goes to the popup that is open at the time, which may be a submenu, so the
    // filter is installed on all five menus and not just on the main one.
    for (QMenu* menu : {m_menu.data(), m_moreMenu, m_delayedMenu, m_presetMenu, m_recentMenu})
        menu->installEventFilter(this);
    // Written as the preferences write them: "Super+,", "Shift+Super+R".
    showShortcutHintsAsWritten(m_menu);
    // "Delayed Capture" opens beside "More", not over the menu "More" hangs from.
    keepSubmenusClearOfTheirMenus(m_menu);
}

// Deleting the top menu takes its submenus and their entries along, as they are its children.
MenuBarView::~MenuBarView() {
    delete m_menu.data();
}

// The object name is the key by which refresh() and action() find the entry later, so renaming one
// here means renaming it there too. The command is copied into the handler, and temporaries such
// as a delayed capture can be passed.
QAction* MenuBarView::addCommandItem(QMenu* menu, const QString& objectName, const QString& text,
                                     const QString& symbol, const AppCommand& command) {
    QAction* a = menu->addAction(symbolIcon(symbol), text);
    a->setObjectName(objectName);
    // Keeps the shown key from acting as a shortcut across the application's windows. The global
    // grab serves these keys outside the menu, and the event filter serves them while the menu is
    // open.
    a->setShortcutContext(Qt::WidgetShortcut);
    connect(a, &QAction::triggered, this, [this, command] { send(command); });
    return a;
}

// Stores what the install entry opens and refreshes, so that the visibility of the entries is
// worked out again at once.
void MenuBarView::offerOnlyInstallation(std::function<void()> showInstallWindow) {
    m_showInstallWindow = std::move(showInstallWindow);
    refresh();
}

QAction* MenuBarView::actionForKey(QKeyCombination combination) const {
    if (!m_menu) return nullptr;
    // The entries of hidden submenus are not offered either.
    const QList<QAction*> actions =
        offersOnlyInstallation() ? m_menu->actions() : m_menu->findChildren<QAction*>();
    // The first usable match wins. Disabled, hidden and shortcut-less entries are passed over, so
    // a key cannot trigger what a click could not. Only the first combination of a sequence is
    // compared, which suffices because the hints built here have one each.
    for (QAction* a : actions) {
        if (!a->isEnabled() || !a->isVisible() || a->shortcut().isEmpty()) continue;
        if (a->shortcut()[0] == combination) return a;
    }
    return nullptr;
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && qobject_cast<QMenu*>(watched)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is removed so that a key on the numeric pad matches the same key given
        // without it; the other modifiers must match exactly. Super+Q therefore finds the quit
        // entry, but Shift+Super+Q does not.
        const QKeyCombination pressed(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key()));
        if (QAction* a = actionForKey(pressed)) {
            // As a click on the entry would: the menu closes, then the entry acts.
            m_menu->hide();
            a->trigger();
            // Reports the key as handled, which keeps the menu's own key handling from seeing it
            // too.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The search covers the submenus as well, so names should be unique across the whole menu. An
// unknown name gives null.
QAction* MenuBarView::action(const QString& objectName) const {
    if (!m_menu) return nullptr;
    return m_menu->findChild<QAction*>(objectName);
}

// The common exit of all command entries: the menu never carries out a command itself, it only
// hands it to the router.
void MenuBarView::send(const AppCommand& command) {
    assertMainThread("MenuBarView::send");
    m_router.dispatch(command);
}

// Gives nothing when the name has no shortcut or when its key has no text to show. The caller
// turns either case into an empty sequence.
std::optional<QKeySequence> MenuBarView::shortcutHint(ShortcutName name) const {
    const auto shortcut = m_shortcuts.shortcut(shortcutNameText(name));
    if (!shortcut) return std::nullopt;
    const QList<uint> text = shortcutkeys::keyText(shortcut->carbonKeyCode).toUcs4();
    if (text.isEmpty()) return std::nullopt;
    // The first character, whatever its script: "←" is the hint of the left arrow.
    return keyEquivalent(char32_t(text.front()), shortcut->modifierFlags());
}

// Translates the model's modifier flags into Qt's, with command becoming Meta, the Super key on
// Linux. The character 'q' with the command flag thus gives Meta+Q.
QKeySequence MenuBarView::keyEquivalent(char32_t character, quint32 flags) {
    Qt::KeyboardModifiers mods;
    if (flags & eventflags::command) mods |= Qt::MetaModifier;
    if (flags & eventflags::option) mods |= Qt::AltModifier;
    if (flags & eventflags::control) mods |= Qt::ControlModifier;
    if (flags & eventflags::shift) mods |= Qt::ShiftModifier;
    // Qt's codes for letter keys are those of the capitals: 'q' is 0x71 but Qt::Key_Q is 0x51.
    // Without this step a lower-case letter would not equal the key in a key event. A comma has no
    // capital and stays as it is.
    const char32_t key = QChar::toUpper(character);
    return QKeySequence(QKeyCombination(mods, Qt::Key(key)));
}

void MenuBarView::checkForUpdates() {
    // The checking state is set before the check starts, so a result that arrives during the call
    // is not overwritten by it.
    m_updates.setState(UpdateState::checking());
    m_updates.checkForUpdates();
}

void MenuBarView::dismissUpdateStatus() {
    m_updates.setState(UpdateState::idle());
}

// Recomputes the whole menu from current values and remembers nothing between calls, so it may run
// at any time and in any order of signals. After the destructor has begun deleting the menu, the
// guard makes it do nothing.
void MenuBarView::refresh() {
    if (!m_menu) return;
    if (offersOnlyInstallation()) {
        // Nothing else works in this copy: no command is handled, no shortcut is grabbed.
        const QList<QAction*> entries = m_menu->actions();
        // Only the top level needs hiding, since a submenu cannot be opened once its own entry is
        // gone. The return below skips the normal rules, which would otherwise enable and show
        // entries again.
        for (QAction* a : entries)
            a->setVisible(a == m_installItem || a->objectName() == QLatin1String("quit"));
        m_installItem->setEnabled(true);
        return;
    }
    const bool capturing = m_state.isCapturing();
    const bool hasLast = static_cast<bool>(m_state.lastScreenshot());

    // Update status row.
    const UpdateState update = m_updates.state();
    QString rowText;
    QString rowSymbol;
    // An empty row text is what hides the row, so idle and checking simply leave it empty. An
    // available update with version 2.4.0 reads "Update Available — v2.4.0"; without a version the
    // text ends after "Available".
    switch (update.kind) {
        case UpdateState::Kind::updateAvailable:
            rowText = QStringLiteral("Update Available");
            if (update.version) rowText += QStringLiteral(" — v") + *update.version;
            rowSymbol = QStringLiteral("arrow.down.circle.fill");
            break;
        case UpdateState::Kind::failed:
            rowText = QStringLiteral("Update failed: ") + update.summary;
            rowSymbol = QStringLiteral("exclamationmark.triangle.fill");
            break;
        case UpdateState::Kind::upToDate:
            rowText = QStringLiteral("Tavrine is up to date");
            rowSymbol = QStringLiteral("checkmark.circle.fill");
            break;
        case UpdateState::Kind::idle:
        case UpdateState::Kind::checking:
            break;
    }
    // The failure summary and the version come from the updater and may contain an ampersand, so
    // the text is escaped like other foreign text.
    m_updateRow->setText(menuText(rowText));
    m_updateRow->setIcon(symbolIcon(rowSymbol));
    m_updateRow->setVisible(!rowText.isEmpty());
    // The separator follows the row, or the menu would begin with a line and nothing above it.
    m_updateSeparator->setVisible(!rowText.isEmpty());

    // The entries whose command has a global shortcut show it: the capture items and those of
    // "More".
    const struct {
        const char* item;
        ShortcutName name;
    } hinted[] = {{"captureArea", ShortcutName::captureArea},
                  {"captureWindow", ShortcutName::captureWindow},
                  {"captureFullscreen", ShortcutName::captureFullscreen},
                  {"captureRepeat", ShortcutName::captureRepeat},
                  {"copyLastAsMarkdown", ShortcutName::copyAsMarkdown},
                  {"copyLastWithCitation", ShortcutName::copyWithCitation}};
    // A name without a shortcut gets an empty sequence, which removes a hint left from before. The
    // event filter matches against these same values, so a changed shortcut also changes which key
    // works inside the open menu.
    for (const auto& h : hinted)
        action(QString::fromLatin1(h.item))
            ->setShortcut(shortcutHint(h.name).value_or(QKeySequence()));

    // A capture in progress blocks starting another one from here.
    for (const char* item : {"captureArea", "captureWindow", "captureFullscreen"})
        action(QString::fromLatin1(item))->setEnabled(!capturing);
    // Low-profile capture has no window picker: the entry is greyed and its help text says why.
    const bool lowProfile = m_settings.lowProfileCaptureEnabled();
    QAction* captureWindow = action(QStringLiteral("captureWindow"));
    // This must come after the loop above, which has just enabled the entry when no capture is
    // running. With low-profile mode on and no capture under way, the loop sets it to enabled and
    // this line turns it off again.
    if (lowProfile) captureWindow->setEnabled(false);
    const QString windowHelp =
        lowProfile ? QStringLiteral("Window capture unavailable in low-profile mode") : QString();
    // The empty text matters as much as the explanation: it clears the help when low-profile mode
    // is switched off.
    captureWindow->setToolTip(windowHelp);
    captureWindow->setStatusTip(windowHelp);
    captureWindow->setWhatsThis(windowHelp);
    // The test is for a last screenshot, not for recognised text. Whether there is text to copy is
    // settled when the command runs.
    action(QStringLiteral("copyOCRText"))->setEnabled(hasLast);

    // "More".
    action(QStringLiteral("captureRepeat"))
        ->setEnabled(m_state.lastCaptureRect().has_value() && !capturing);
    for (const char* item : {"copyLastAsMarkdown", "copyLastWithCitation", "annotateLastCapture",
                             "pinScreenshot", "beautifyLastCapture", "redactLastCapture"})
        action(QString::fromLatin1(item))->setEnabled(hasLast);
    // The name is escaped for display only; the setting keeps it as written.
    m_presetMenu->setTitle(menuText(QStringLiteral("Preset: ") + m_settings.activePreset()));

    // "Delayed Capture".
    action(QStringLiteral("delayedArea"))->setEnabled(!capturing);
    action(QStringLiteral("delayedFullscreen"))->setEnabled(!capturing);
    // The cancel entry is hidden and not greyed when no countdown runs, and its separator goes
    // with it so that the submenu does not end in a stray line.
    const bool counting = m_state.isCountingDown();
    m_cancelSeparator->setVisible(counting);
    action(QStringLiteral("cancelDelayedCapture"))->setVisible(counting);

    // "Recent activity": one plain row per message, newest first.
    const auto& messages = m_state.recentStatusMessages();
    // Clearing deletes the old rows, so a pointer to one must not be kept across a refresh. The
    // rows are rebuilt in the order of the list.
    m_recentMenu->clear();
    const QLocale locale;
    for (const RecentStatusMessage& m : messages) {
        // The time is shown in the local zone and in the locale's short form, so a row may read
        // "14:05  Saved to disk" on one system and use a 12-hour clock on another.
        const QString time =
            locale.toString(m.timestamp.toLocalTime().time(), QLocale::ShortFormat);
        QAction* row = m_recentMenu->addAction(menuText(time + QStringLiteral("  ") + m.message));
        row->setObjectName(QStringLiteral("recentRow"));
        // The rows are information only and have no handler, so they are disabled.
        row->setEnabled(false);
    }
    // With no messages the whole submenu disappears, so it never opens empty.
    m_recentMenu->menuAction()->setVisible(!messages.isEmpty());

    QAction* check = action(QStringLiteral("checkForUpdates"));
    // Two conditions apply: a permanent reason against checking wins over whatever the updater
    // says, and without one the updater's current answer decides, for instance while a check is
    // running.
    check->setEnabled(!m_updatesUnavailableReason && m_updates.canCheckForUpdates());
    // The help text says why the entry is greyed when checks can never run here.
    const QString help = m_updatesUnavailableReason.value_or(QString());
    check->setToolTip(help);
    check->setStatusTip(help);
    check->setWhatsThis(help);
}

// Passing nothing removes the reason, after which the updater alone decides whether the entry is
// enabled. The refresh makes the change visible without waiting for a signal.
void MenuBarView::setUpdateChecksUnavailableReason(std::optional<QString> reason) {
    m_updatesUnavailableReason = std::move(reason);
    refresh();
}

}  // namespace tavrine
