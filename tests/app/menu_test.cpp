/*
 * Builds the tray menu over settings, state and shortcut objects, then checks how its entries look
 * and what they do. A test changes one source, such as the state, a setting, a shortcut or the
 * fake updater, and reads the matching QAction straight afterwards, with no refresh call, so the
 * menu has to follow its sources synchronously. In the other direction it triggers an action or
 * sends a key press and reads what reached the recording command handler. Quit, the install entry
 * and the preset choices bypass that handler, so they are checked through callbacks or settings.
 * Key presses go directly to a menu that was popped up first.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionMenuItem>
#include <QTime>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "TestEnvironment.h"
#include "app/HotKeyManager.h"
#include "app/MenuBarView.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/UpdateManaging.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ShortcutHints.h"
#include "platform/updates/UpdaterController.h"
#include "platform/x11/ShortcutCenter.h"

namespace tavrine {
namespace {

// Keeps the update state in memory and only counts the checks asked for. A check never moves the
// state by itself, so a state change seen after a click was written through setState by the code
// under test.
class FakeUpdateManager final : public UpdateManaging {
public:
    UpdateState state() const override { return m_state; }
    void setState(const UpdateState& s) override {
        // Counted before the comparison, so writing an equal state still counts as a write
        // although it emits nothing.
        ++writes;
        if (m_state == s) return;
        m_state = s;
        // Emitted after the assignment, because a directly connected slot that reads state() must
        // see the new value.
        Q_EMIT stateChanged();
    }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
    // Unlike setState, this emits even when the value is unchanged.
    void setCanCheck(bool v) {
        canCheck = v;
        Q_EMIT canCheckForUpdatesChanged();
    }
    UpdateState m_state;
    bool canCheck = true;
    int checks = 0;
    int writes = 0;
};

// The members are constructed in declaration order and destroyed in reverse, and later ones are
// given references to earlier ones. Moving a declaration can therefore hand out a reference to an
// object that does not exist yet.
class MenuFixture : public ::testing::Test {
protected:
    // The shortcut center and the watcher share one notification center. That is the path by which
    // a changed shortcut is counted by the watcher, which the menu is given in turn.
    MenuFixture()
        : settings(defaults, time),
          state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr, nullptr,
                time, time),
          shortcuts(defaults, std::make_unique<NullKeyGrabBackend>(), &notifications),
          watcher(notifications) {
        // Done before the menu is built. Tests read combinations such as Ctrl+Alt+C for the area
        // capture without setting them first.
        HotKeyManager::declareNames(shortcuts);
        // Commands are recorded and not carried out, so triggering an entry has no effect beyond a
        // new element in the list.
        router.registerHandler([this](const AppCommand& c) { sent.push_back(c); });
        menu = std::make_unique<MenuBarView>(state, settings, updates, watcher, shortcuts, router);
    }

    // Looks an entry up by its action name. A missing name is reported but does not stop the test:
    // the null pointer is still returned, and a caller that dereferences it crashes right after
    // the message that names the entry.
    QAction* item(const char* name) const {
        QAction* a = menu->action(QString::fromLatin1(name));
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    void giveLastScreenshot() {
        QImage image(8, 8, QImage::Format_ARGB32);
        // A QImage built from a size has uninitialised pixels, so it is filled before use.
        image.fill(Qt::black);
        state.setLastScreenshot(ProcessedScreenshot::make(image, CaptureContext{}));
    }

    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    AppState state;
    NotificationCenter notifications;
    ShortcutCenter shortcuts;
    GlobalShortcutsWatcher watcher;
    FakeUpdateManager updates;
    AppCommandRouter router;
    // Commands in the order they were sent. Tests clear it before a step so that a size of one
    // proves that step sent exactly one.
    std::vector<AppCommand> sent;
    // Declared last so that it is destroyed first, while the objects it was given still exist. It
    // is a pointer because it is created in the constructor body, after the shortcut names are
    // declared.
    std::unique_ptr<MenuBarView> menu;
};

// The output order is fixed and does not follow the order of the flags: META | SHIFT with R gives
// "Shift+Super+R". A key without modifiers stands alone, and an empty sequence gives an empty
// text.
TEST(ShortcutHintText, WritesModifiersAsThePreferencesDo) {
    const struct {
        QKeySequence sequence;
        const char* text;
    } cases[] = {
        {QKeySequence(Qt::META | Qt::Key_Comma), "Super+,"},
        {QKeySequence(Qt::META | Qt::Key_Q), "Super+Q"},
        {QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_R), "Shift+Super+R"},
        {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_C), "Ctrl+Alt+C"},
        {QKeySequence(Qt::Key_F5), "F5"},
        {QKeySequence(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortcutHintText(c.sequence), QLatin1String(c.text)) << c.text;
}

// What an entry of the menu or of a submenu draws beside its title is the combination in the
// preferences' words, never Qt's "Meta".
TEST_F(MenuFixture, EntriesShowTheirKeysAsThePreferencesWriteThem) {
    // Paints one menu entry through the given style into an image, so that two styles or two texts
    // can be compared pixel by pixel. In the option's text, the part after the tab is the shortcut
    // column.
    auto drawn = [](const QMenu* menu, const QStyle* style, const QString& text) {
        QStyleOptionMenuItem option;
        option.initFrom(menu);
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = text;
        // The size and the shortcut width are the same for each call, so for one menu only the
        // text and the style can make two images differ.
        option.rect = QRect(0, 0, 300, 24);
        option.reservedShortcutWidth = 120;
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        // Without a fill, pixels the style leaves alone would hold arbitrary memory and equal
        // drawings could compare unequal.
        image.fill(Qt::white);
        QPainter painter(&image);
        style->drawControl(QStyle::CE_MenuItem, &option, &painter, menu);
        return image;
    };
    // Takes the first submenu found, to cover a menu below the top level as well.
    QMenu* more = menu->menu()->findChild<QMenu*>();
    ASSERT_NE(more, nullptr);
    for (const QMenu* m : {menu->menu(), more}) {
        // The menu's own style receives "Meta+," and has to produce the same pixels as the
        // application style does for "Super+,".
        const QImage ours = drawn(m, m->style(), QStringLiteral("Preferences...\tMeta+,"));
        EXPECT_EQ(ours, drawn(m, QApplication::style(), QStringLiteral("Preferences...\tSuper+,")));
        // Guards the comparison above: if the application style drew both texts alike, for
        // instance by leaving the shortcut out, equality would prove nothing.
        EXPECT_NE(ours, drawn(m, QApplication::style(), QStringLiteral("Preferences...\tMeta+,")));
    }
    // Only the drawing is translated. The action still holds the Meta combination, which key
    // matching relies on.
    EXPECT_EQ(item("preferences")->shortcut(), QKeySequence(Qt::META | Qt::Key_Comma));
}

// The fixture starts with no last screenshot, no last capture rectangle, no countdown and an idle
// updater. Entries that depend on none of these are enabled from the start.
TEST_F(MenuFixture, RightAfterLaunch) {
    for (const char* name :
         {"captureArea", "captureWindow", "captureFullscreen", "history", "preferences",
          "screenRecording", "checkForUpdates", "quit", "delayedArea", "delayedFullscreen"})
        EXPECT_TRUE(item(name)->isEnabled()) << name;
    // These act on an earlier capture, and there is none yet. The repeat entry waits for a
    // rectangle, the others for a screenshot.
    for (const char* name :
         {"copyOCRText", "copyLastAsMarkdown", "copyLastWithCitation", "annotateLastCapture",
          "pinScreenshot", "beautifyLastCapture", "redactLastCapture", "captureRepeat"})
        EXPECT_FALSE(item(name)->isEnabled()) << name;
    EXPECT_FALSE(item("recentActivity")->isVisible());
    EXPECT_FALSE(item("updateStatus")->isVisible());
    EXPECT_FALSE(item("cancelDelayedCapture")->isVisible());
    EXPECT_EQ(item("preset")->text(), QStringLiteral("Preset: Quick Capture"));
    // Top-level order as the user sees it.
    QStringList texts;
    // Only direct actions of the top menu are walked, so a submenu counts as one title, and hidden
    // rows such as the update status are left out.
    for (QAction* a : menu->menu()->actions())
        if (!a->isSeparator() && a->isVisible()) texts << a->text();
    EXPECT_EQ(texts, (QStringList{
                         QStringLiteral("Capture Area"), QStringLiteral("Capture Window"),
                         QStringLiteral("Capture Full Screen"), QStringLiteral("Copy Text (OCR)"),
                         QStringLiteral("More"), QStringLiteral("History"),
                         QStringLiteral("Preferences..."), QStringLiteral("Screen Recording..."),
                         QStringLiteral("Check for Updates..."), QStringLiteral("Quit Tavrine")}));
}

// Walks one menu through successive states. Later steps build on earlier ones: the screenshot and
// rectangle set at the start are what keep the dependent entries enabled afterwards.
TEST_F(MenuFixture, StateTable) {
    giveLastScreenshot();
    EXPECT_TRUE(item("copyOCRText")->isEnabled());
    EXPECT_TRUE(item("redactLastCapture")->isEnabled());
    // A screenshot alone is not enough to repeat a capture; the rectangle is a separate condition.
    EXPECT_FALSE(item("captureRepeat")->isEnabled());
    state.setLastCaptureRect(QRectF(0, 0, 10, 10));
    EXPECT_TRUE(item("captureRepeat")->isEnabled());

    // A running capture blocks the entries that would start another one, while those that work on
    // the last result stay usable.
    state.setIsCapturing(true);
    for (const char* name : {"captureArea", "captureWindow", "captureFullscreen", "captureRepeat",
                             "delayedArea", "delayedFullscreen"})
        EXPECT_FALSE(item(name)->isEnabled()) << name;
    EXPECT_TRUE(item("copyOCRText")->isEnabled());
    state.setIsCapturing(false);
    EXPECT_TRUE(item("captureArea")->isEnabled());

    state.setIsCountingDown(true);
    EXPECT_TRUE(item("cancelDelayedCapture")->isVisible());
    EXPECT_TRUE(item("cancelSeparator")->isVisible());
    // The click only sends the command. The row goes away when the state says the countdown is
    // over, as the next steps show.
    item("cancelDelayedCapture")->trigger();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back(), AppCommand::cancelDelayedCapture);
    state.setIsCountingDown(false);
    EXPECT_FALSE(item("cancelDelayedCapture")->isVisible());

    updates.setCanCheck(false);
    EXPECT_FALSE(item("checkForUpdates")->isEnabled());
}

// QAction::trigger does nothing on a disabled action, so the test first supplies the screenshot
// and the rectangle that some of the entries need.
TEST_F(MenuFixture, ItemsSendTheirCommands) {
    giveLastScreenshot();
    state.setLastCaptureRect(QRectF(0, 0, 10, 10));
    const struct {
        const char* item;
        AppCommand command;
    } cases[] = {
        {"captureArea", AppCommand::captureArea},
        {"captureWindow", AppCommand::captureWindow},
        {"captureFullscreen", AppCommand::captureFullscreen},
        {"copyOCRText", AppCommand::copyLastOCRText},
        {"captureRepeat", AppCommand::captureRepeat},
        {"delayedArea", AppCommand::captureDelayed(CaptureMode::area, 3)},
        {"delayedFullscreen", AppCommand::captureDelayed(CaptureMode::fullscreen, 3)},
        {"copyLastAsMarkdown", AppCommand::copyLastAsMarkdown},
        {"copyLastWithCitation", AppCommand::copyLastWithCitation},
        {"annotateLastCapture", AppCommand::annotateLastCapture},
        {"pinScreenshot", AppCommand::pinScreenshot},
        {"beautifyLastCapture", AppCommand::beautifyLastCapture},
        {"redactLastCapture", AppCommand::redactLastCapture},
        {"history", AppCommand::showHistory},
        {"preferences", AppCommand::showSettings},
        {"screenRecording", AppCommand::showPermissionRepair},
    };
    for (const auto& c : cases) {
        sent.clear();
        item(c.item)->trigger();
        // An assertion and not an expectation, because the next line indexes the first element.
        ASSERT_EQ(sent.size(), 1u) << c.item;
        EXPECT_EQ(sent[0], c.command) << c.item;
    }
    int quits = 0;
    // Quit does not pass through the router. It calls this replaceable callback, so the click
    // shows up in the counter and the command list stays empty.
    menu->terminate = [&] { ++quits; };
    sent.clear();
    item("quit")->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(sent.empty());
}

// A copy outside the Applications folder handles no command: its menu offers the install window
// and Quit only, whatever the state says later, and no key equivalent of a hidden entry works.
TEST_F(MenuFixture, ACopyOutsideTheApplicationsFolderOffersOnlyTheInstallWindowAndQuit) {
    // Reads the titles afresh on each call, so the same check can be repeated after the state has
    // changed.
    auto visibleEntries = [&] {
        QStringList texts;
        for (QAction* a : menu->menu()->actions())
            if (!a->isSeparator() && a->isVisible()) texts << a->text();
        return texts;
    };
    // The install entry is hidden until the menu is restricted.
    EXPECT_FALSE(visibleEntries().contains(QStringLiteral("Install Tavrine in Applications...")));

    int installs = 0;
    menu->offerOnlyInstallation([&] { ++installs; });
    const QStringList only{QStringLiteral("Install Tavrine in Applications..."),
                           QStringLiteral("Quit Tavrine")};
    EXPECT_EQ(visibleEntries(), only);
    // No separator is left hanging around the two entries.
    for (QAction* a : menu->menu()->actions()) {
        // Separators are actions of their own and are not hidden along with the entries around
        // them, so each one is checked.
        if (a->isSeparator()) {
            EXPECT_FALSE(a->isVisible());
        }
    }

    // What the state says later brings nothing back.
    giveLastScreenshot();
    // Each of these calls would normally reveal or enable something: the rectangle the repeat
    // entry, the message the recent activity, the countdown its cancel row and the updater its
    // status row.
    state.setLastCaptureRect(QRectF(0, 0, 10, 10));
    state.setStatusMessage(QStringLiteral("Saved"));
    state.setIsCountingDown(true);
    updates.setState(UpdateState::upToDate());
    menu->setUpdateChecksUnavailableReason(QStringLiteral("No feed"));
    EXPECT_EQ(visibleEntries(), only);

    // Each acts, by its action and through the key equivalent Quit shows.
    item("install")->trigger();
    EXPECT_EQ(installs, 1);
    // Installing can be chosen again; one use does not disable the entry.
    EXPECT_TRUE(item("install")->isEnabled());
    int quits = 0;
    menu->terminate = [&] { ++quits; };
    // The key equivalents are meant for an open menu, so it is shown before the key is sent.
    // sendEvent delivers synchronously, and the result can be read on the next line.
    menu->menu()->popup(QPoint(100, 100));
    QKeyEvent quitKey(QEvent::KeyPress, Qt::Key_Q, Qt::MetaModifier);
    QCoreApplication::sendEvent(menu->menu(), &quitKey);
    EXPECT_EQ(quits, 1);
    // The hidden entries' keys choose nothing.
    for (const QKeyCombination key :
         {QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_C),
          QKeyCombination(Qt::MetaModifier, Qt::Key_Comma)}) {
        // The two combinations belong to the area capture and the preferences, both hidden now.
        sent.clear();
        menu->menu()->popup(QPoint(100, 100));
        QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
        QCoreApplication::sendEvent(menu->menu(), &press);
        EXPECT_TRUE(sent.empty());
        // The lookup itself leaves out hidden entries, so there is nothing to trigger.
        EXPECT_EQ(menu->actionForKey(key), nullptr);
        // A key that chooses nothing does not close the menu, so the test closes it before the
        // next round.
        menu->menu()->hide();
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(quits, 1);
}

// A preset's action name is "preset:" followed by its title, and the submenu keeps the order of
// the static name list.
TEST_F(MenuFixture, PresetSubmenuListsOnlyTheBuiltInNames) {
    QMenu* presets = item("preset")->menu();
    ASSERT_NE(presets, nullptr);
    QStringList names;
    for (QAction* a : presets->actions()) names << a->text();
    EXPECT_EQ(names, MenuBarView::presetNames);
    // Choosing a preset writes the setting, and the parent entry's title follows from it. No
    // command is involved.
    item("preset:Code Snippet")->trigger();
    EXPECT_EQ(settings.activePreset(), QStringLiteral("Code Snippet"));
    EXPECT_EQ(item("preset")->text(), QStringLiteral("Preset: Code Snippet"));
    EXPECT_TRUE(sent.empty());
}

TEST_F(MenuFixture, ShortcutHintsFollowTheShortcuts) {
    EXPECT_EQ(item("captureArea")->shortcut(),
              QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_C));
    EXPECT_EQ(item("captureWindow")->shortcut(),
              QKeySequence(Qt::ControlModifier | Qt::AltModifier | Qt::Key_W));
    // A shortcut is stored as a key code with Carbon modifiers and translated for display: code
    // 0x13 with shift and command becomes Shift+Meta+2.
    shortcuts.setShortcut(QStringLiteral("captureArea"),
                          Shortcut{0x13, carbon::shiftKey | carbon::cmdKey});
    // The watcher existed before the names were declared, so a count of one also shows that
    // declaring them added nothing.
    EXPECT_EQ(watcher.version(), 1);
    EXPECT_EQ(item("captureArea")->shortcut(),
              QKeySequence(Qt::ShiftModifier | Qt::MetaModifier | Qt::Key_2));
    // An empty value removes the shortcut, and the hint disappears instead of falling back to the
    // first combination.
    shortcuts.setShortcut(QStringLiteral("captureArea"), std::nullopt);
    EXPECT_TRUE(item("captureArea")->shortcut().isEmpty());
    // The hint is the first character of the key's text, whatever its script.
    const struct {
        int keyCode;
        char32_t character;
    } arrows[] = {{0x7E, U'↑'}, {0x7B, U'←'}, {0x7C, U'→'}, {0x7D, U'↓'}};
    // The expected key is the character's code point cast to Qt::Key, so 0x7E gives the key for
    // U+2191 and not Qt::Key_Up.
    for (const auto& arrow : arrows) {
        shortcuts.setShortcut(QStringLiteral("captureFullscreen"),
                              Shortcut{arrow.keyCode, carbon::controlKey | carbon::cmdKey});
        const QKeySequence expected(
            QKeyCombination(Qt::ControlModifier | Qt::MetaModifier, Qt::Key(arrow.character)));
        EXPECT_EQ(menu->shortcutHint(ShortcutName::captureFullscreen), expected);
        EXPECT_EQ(item("captureFullscreen")->shortcut(), expected);
    }
    // Changing other shortcuts has left this one at its initial combination.
    EXPECT_EQ(menu->shortcutHint(ShortcutName::captureRepeat),
              QKeySequence(Qt::ShiftModifier | Qt::MetaModifier | Qt::Key_R));
}

// The entries of "More" whose command has a global shortcut show it too, following changes.
TEST_F(MenuFixture, MoreEntriesShowTheirShortcuts) {
    EXPECT_EQ(item("captureRepeat")->shortcut(),
              QKeySequence(Qt::ShiftModifier | Qt::MetaModifier | Qt::Key_R));
    // These two have no combination until one is set.
    EXPECT_TRUE(item("copyLastAsMarkdown")->shortcut().isEmpty());
    EXPECT_TRUE(item("copyLastWithCitation")->shortcut().isEmpty());
    // The menu entry and the shortcut can have different names, as with "copyLastAsMarkdown" and
    // "copyAsMarkdown", so each row holds both.
    const struct {
        const char* item;
        const char* name;
        int keyCode;
        Qt::Key key;
    } cases[] = {{"copyLastAsMarkdown", "copyAsMarkdown", 0x2E, Qt::Key_M},
                 {"copyLastWithCitation", "copyWithCitation", 0x08, Qt::Key_C},
                 {"captureRepeat", "captureRepeat", 0x0F, Qt::Key_R}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        shortcuts.setShortcut(QLatin1String(c.name),
                              Shortcut{c.keyCode, carbon::controlKey | carbon::shiftKey});
        EXPECT_EQ(item(c.item)->shortcut(),
                  QKeySequence(Qt::ControlModifier | Qt::ShiftModifier | c.key));
        // Cleared within the round, which tests removal as well as assignment.
        shortcuts.setShortcut(QLatin1String(c.name), std::nullopt);
        EXPECT_TRUE(item(c.item)->shortcut().isEmpty());
    }
    // Showing its key does not enable an entry that needs a last screenshot.
    shortcuts.setShortcut(QStringLiteral("copyAsMarkdown"),
                          Shortcut{0x2E, carbon::controlKey | carbon::shiftKey});
    EXPECT_FALSE(item("copyLastAsMarkdown")->isEnabled());
}

TEST_F(MenuFixture, FixedKeyEquivalentsUseTheHintsNotation) {
    // Command is Meta (Super) in a hint, so it is Meta in the fixed items as well.
    EXPECT_EQ(item("quit")->shortcut(), QKeySequence(Qt::MetaModifier | Qt::Key_Q));
    EXPECT_EQ(item("preferences")->shortcut(), QKeySequence(Qt::MetaModifier | Qt::Key_Comma));
    // Code 0x0C with command is Meta+Q, the same as Quit. The menu shows both as they are and does
    // not drop a duplicate.
    shortcuts.setShortcut(QStringLiteral("captureArea"), Shortcut{0x0C, carbon::cmdKey});
    EXPECT_EQ(item("captureArea")->shortcut(), item("quit")->shortcut());
}

// Every key equivalent the menu shows works while the menu is open, in the menu or in one of its
// submenus: the key chooses its item as a click would, closing the menu. A disabled item's key
// does nothing.
TEST_F(MenuFixture, EveryKeyEquivalentShownChoosesItsItemWhileTheMenuIsOpen) {
    int quits = 0;
    menu->terminate = [&] { ++quits; };
    const struct {
        const char* item;
        QKeyCombination key;
        std::optional<AppCommand> command;  // none: Quit
    } cases[] = {
        {"captureArea", QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_C),
         AppCommand::captureArea},
        {"captureWindow", QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_W),
         AppCommand::captureWindow},
        {"captureFullscreen", QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_F),
         AppCommand::captureFullscreen},
        {"captureRepeat", QKeyCombination(Qt::ShiftModifier | Qt::MetaModifier, Qt::Key_R),
         AppCommand::captureRepeat},
        {"preferences", QKeyCombination(Qt::MetaModifier, Qt::Key_Comma), AppCommand::showSettings},
        {"quit", QKeyCombination(Qt::MetaModifier, Qt::Key_Q), std::nullopt},
    };
    // "Repeat Last Area" acts once there is a last area.
    state.setLastCaptureRect(QRectF(0, 0, 10, 10));
    // The table holds every item that shows a key equivalent.
    QStringList shown;
    // The search is recursive, so entries of submenus are included. An entry that gains a key
    // without a row in the table makes the comparison fail.
    for (QAction* a : menu->menu()->findChildren<QAction*>())
        if (!a->shortcut().isEmpty()) shown << a->objectName();
    // Both lists are sorted because the order of child objects need not match the order of the
    // table.
    shown.sort();
    QStringList listed;
    for (const auto& c : cases) listed << QLatin1String(c.item);
    listed.sort();
    EXPECT_EQ(shown, listed);

    QMenu* more = item("more")->menu();
    for (const auto& c : cases) {
        // Each key is tried with the top menu and with the submenu as the receiver, so it has to
        // find its entry even when that entry sits in the other menu.
        for (QMenu* open : {menu->menu(), more}) {
            SCOPED_TRACE(std::string(c.item) + " in " + open->objectName().toStdString());
            EXPECT_EQ(item(c.item)->shortcut()[0], c.key);
            sent.clear();
            quits = 0;
            menu->menu()->popup(QPoint(100, 100));
            // The top menu is opened first and stays open underneath, which lets the test check
            // that choosing an entry closes both.
            if (open != menu->menu()) open->popup(QPoint(400, 100));
            ASSERT_TRUE(open->isVisible());
            QKeyEvent press(QEvent::KeyPress, c.key.key(), c.key.keyboardModifiers());
            QCoreApplication::sendEvent(open, &press);
            if (c.command) {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0], *c.command);
            } else {
                EXPECT_EQ(quits, 1);
            }
            EXPECT_FALSE(menu->menu()->isVisible());
            EXPECT_FALSE(open->isVisible());
            // Normally closed already; this keeps a failed expectation from leaving a popup open
            // for the next round.
            open->hide();
        }
    }

    // While capturing, the area entry is disabled. Its key must send nothing, although the same
    // key worked in the loop above.
    state.setIsCapturing(true);
    sent.clear();
    menu->menu()->popup(QPoint(100, 100));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
    QCoreApplication::sendEvent(menu->menu(), &press);
    EXPECT_TRUE(sent.empty());
    menu->menu()->hide();
}

// What a click on the status row does depends on the state it shows: it dismisses "up to date" and
// starts a new check after a failure.
TEST_F(MenuFixture, UpdateStatusRow) {
    updates.setState(UpdateState::upToDate());
    EXPECT_TRUE(item("updateStatus")->isVisible());
    EXPECT_TRUE(item("updateSeparator")->isVisible());
    EXPECT_EQ(item("updateStatus")->text(), QStringLiteral("Tavrine is up to date"));
    item("updateStatus")->trigger();
    EXPECT_EQ(updates.state(), UpdateState::idle());
    EXPECT_FALSE(item("updateStatus")->isVisible());
    EXPECT_FALSE(item("updateSeparator")->isVisible());

    // In action text a single ampersand marks a mnemonic. The message's "&" must therefore be
    // doubled to appear as one character.
    updates.setState(
        UpdateState::failed(QStringLiteral("Update requires a newer version & more.")));
    EXPECT_EQ(item("updateStatus")->text(),
              QStringLiteral("Update failed: Update requires a newer version && more."));
    item("updateStatus")->trigger();
    EXPECT_EQ(updates.checks, 1);
    // The fake's check only counts, so this state was set as part of handling the click. The row
    // is hidden while checking.
    EXPECT_EQ(updates.state(), UpdateState::checking());
    EXPECT_FALSE(item("updateStatus")->isVisible());

    updates.setState(UpdateState::updateAvailable(QStringLiteral("1.2")));
    EXPECT_EQ(item("updateStatus")->text(), QStringLiteral("Update Available — v1.2"));
    // Without a version the title loses the dash and the number together.
    updates.setState(UpdateState::updateAvailable(std::nullopt));
    EXPECT_EQ(item("updateStatus")->text(), QStringLiteral("Update Available"));
    // An update already on offer does not block the entry; the count goes from one to two.
    item("checkForUpdates")->trigger();
    EXPECT_EQ(updates.checks, 2);
}

// A build without a release feed can never check: the entry stays greyed and its help text,
// shown on hover and read by assistive tools, says why. With a feed it has no help text.
TEST_F(MenuFixture, WithoutAFeedCheckForUpdatesSaysWhyItIsGreyed) {
    QAction* check = item("checkForUpdates");
    // QMenu does not show the tool tips of its actions unless told to, and the explanation depends
    // on them.
    EXPECT_TRUE(menu->menu()->toolTipsVisible());
    EXPECT_TRUE(check->isEnabled());
    // The status tip is tested for emptiness and not the tool tip, because QAction falls back to
    // its own text when no tool tip is set.
    EXPECT_TRUE(check->statusTip().isEmpty());

    const QString reason = QStringLiteral(
        "This build of Tavrine has no release feed, so it cannot check for updates.");
    EXPECT_EQ(updateChecksUnavailableExplanation(), reason);
    updates.setCanCheck(false);
    menu->setUpdateChecksUnavailableReason(reason);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->toolTip(), reason);
    EXPECT_EQ(check->statusTip(), reason);
    EXPECT_EQ(check->whatsThis(), reason);
    // Still so after the state changes.
    updates.setState(UpdateState::failed(QStringLiteral("x")));
    // The reason outranks the updater: even when it reports that checks are possible, the entry
    // stays disabled.
    updates.setCanCheck(true);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->toolTip(), reason);

    // With the reason gone the updater's own answer counts again, and that was last set to true.
    menu->setUpdateChecksUnavailableReason(std::nullopt);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_TRUE(check->statusTip().isEmpty());
}

// Low-profile capture has no window picker: the tray does not offer Capture Window then, and its
// help text says why; its key equivalent chooses nothing.
TEST_F(MenuFixture, InLowProfileModeCaptureWindowIsGreyedAndSaysWhy) {
    QAction* window = item("captureWindow");
    EXPECT_TRUE(window->isEnabled());
    EXPECT_TRUE(window->statusTip().isEmpty());
    const QString why = QStringLiteral("Window capture unavailable in low-profile mode");
    // The menu reacts to the setting itself; no capture or state change is needed.
    settings.setLowProfileCaptureEnabled(true);
    EXPECT_FALSE(window->isEnabled());
    EXPECT_EQ(window->toolTip(), why);
    EXPECT_EQ(window->statusTip(), why);
    EXPECT_EQ(window->whatsThis(), why);
    // The lookup skips a disabled entry although its combination is still Ctrl+Alt+W.
    EXPECT_EQ(menu->actionForKey(QKeyCombination(Qt::ControlModifier | Qt::AltModifier, Qt::Key_W)),
              nullptr);
    // A capture ending leaves it greyed.
    state.setIsCapturing(true);
    // The end of a capture enables the capture entries again, so that step has to take the setting
    // into account too.
    state.setIsCapturing(false);
    EXPECT_FALSE(window->isEnabled());
    EXPECT_TRUE(item("captureArea")->isEnabled());
    settings.setLowProfileCaptureEnabled(false);
    EXPECT_TRUE(window->isEnabled());
    EXPECT_TRUE(window->statusTip().isEmpty());
}

TEST_F(MenuFixture, RecentActivityShowsTheLastTenNewestFirst) {
    // Eleven messages against ten rows: message 1 drops out, and the rows run from message 11 down
    // to message 2.
    for (int i = 1; i <= 11; ++i) state.setStatusMessage(QStringLiteral("message %1").arg(i));
    EXPECT_TRUE(item("recentActivity")->isVisible());
    const QList<QAction*> rows = item("recentActivity")->menu()->actions();
    ASSERT_EQ(rows.size(), 10);
    EXPECT_TRUE(rows.first()->text().endsWith(QStringLiteral("  message 11")));
    EXPECT_TRUE(rows.last()->text().endsWith(QStringLiteral("  message 2")));
    // The rows are for reading only and cannot be chosen.
    for (QAction* row : rows) EXPECT_FALSE(row->isEnabled());
    // The expected time comes from the stored timestamp, converted to local time and the default
    // locale's short format, so the check does not depend on the clock or the region of the
    // machine.
    const RecentStatusMessage& newest = state.recentStatusMessages().first();
    EXPECT_EQ(rows.first()->text(),
              QLocale().toString(newest.timestamp.toLocalTime().time(), QLocale::ShortFormat) +
                  QStringLiteral("  message 11"));
}

TEST(GlobalShortcutsWatcherTest, CountsChangesAndOutlivesNothing) {
    NotificationCenter center;
    auto watcher = std::make_unique<GlobalShortcutsWatcher>(center);
    center.post(ShortcutCenter::changeNotification);
    center.post(ShortcutCenter::changeNotification);
    EXPECT_EQ(watcher->version(), 2);
    // The center outlives the watcher here, so the observer left behind has to cope with its
    // target being gone.
    watcher.reset();
    center.post(ShortcutCenter::changeNotification);  // the registration stays; nothing happens
    EXPECT_EQ(center.observerCount(ShortcutCenter::changeNotification), 1);
}

}  // namespace
}  // namespace tavrine
