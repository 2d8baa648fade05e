// The preferences window on a real X server with openbox, driven as a user would through XTest
// (xdotool): the settings command opens Welcome the first time and General after; the Launch at
// Login switch writes and removes the autostart entry, which desktop-file-validate accepts for an
// install path with spaces and quotes; a shortcut recorded in the Shortcuts tab fires at once.
// Screenshots of every tab are written for people to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <optional>

#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "app/AppCommandController.h"
#include "app/CompositionRoot.h"
#include "app/HotKeyManager.h"
#include "capture/overlay/X11TestSupport.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/LoginItem.h"
#include "platform/x11/ShortcutCenter.h"
#include "platform/x11/ShortcutRecorder.h"
#include "preferences/AboutView.h"
#include "preferences/GeneralPreferencesView.h"
#include "preferences/PreferencesView.h"
#include "preferences/PreferencesWidgets.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/ShortcutAndPresetPreferences.h"

namespace tavrine {
namespace {

using namespace test::x11;

// The window's frame as the window manager drew it, saved for review.
void saveWindowShot(QWidget* window, const QString& name) {
    pumpFor(250);
    const QRect frame = window->frameGeometry().adjusted(-1, -1, 1, 1);
    const QImage shot = grabRoot(frame.intersected(QRect(0, 0, 1920, 1080)));
    shot.save(screenshotPath(name));
    std::printf("screenshot: %s\n", qPrintable(screenshotPath(name)));
}

class PreferencesX11 : public test::WindowManagerSuite {
protected:
    PreferencesX11() {
        root.settings().setSaveDirectory(test::makeTempFolder(QStringLiteral("shots")));
        controller = std::make_unique<AppCommandController>(
            onboarding, history, annotation, root.routing(), root.controllerDependencies());
        root.router().registerHandler([this](const AppCommand& command) {
            commands << command.name();
            controller->handle(command);
        });
    }
    ~PreferencesX11() override {
        if (QWidget* w = root.preferences().presenter().window()) w->close();
        for (FeatureWindowController* c : {&onboarding, &history, &annotation})
            if (QWidget* w = c->presenter.window()) w->close();
        controller.reset();
        pumpFor(50);
    }

    PreferencesView* openedView() {
        PreferencesView* view = nullptr;
        pumpUntil(
            [&] {
                view = root.preferences().view();
                return view && view->isVisible() && view->window()->windowHandle() &&
                       view->window()->windowHandle()->isExposed();
            },
            test::kEventWaitMs);
        pumpFor(300);
        return view;
    }

    // The Shortcuts tab, open on the screen with the application's shortcuts registered.
    PreferencesView* openShortcutsTab() {
        root.hotKeys().registerShortcuts();
        root.settings().setHasSeenWelcome(true);
        root.preferences().show(PreferencesTab::shortcuts);
        return openedView();
    }

    void clickTab(PreferencesView* view, PreferencesTab tab) {
        // The click rebuilds the tab row (leaving Welcome removes its button), so the button is
        // found first and the list is not walked while the click runs.
        std::optional<QPoint> target;
        for (PreferencesTabButton* b : view->tabButtons())
            if (b->tab() == tab) target = centreOf(b);
        if (target) click(*target);
        pumpUntil([&] { return view->selectedTab() == tab; }, test::kEventWaitMs);
    }

    CompositionRoot root;
    FeatureWindowController onboarding;
    FeatureWindowController history;
    FeatureWindowController annotation;
    std::unique_ptr<AppCommandController> controller;
    QStringList commands;
};

TEST_F(PreferencesX11, TheSettingsCommandOpensWelcomeFirstAndGeneralAfter) {
    // The application's icon, as the application object sets it.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tavrine.svg")));
    ASSERT_FALSE(root.settings().hasSeenWelcome());
    root.router().dispatch(AppCommand::showSettings);
    PreferencesView* view = openedView();
    ASSERT_NE(view, nullptr);
    QWidget* window = view->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrine Preferences"));
    EXPECT_GE(window->width(), 560);
    EXPECT_GE(window->height(), 520);
    EXPECT_EQ(xdotool({"search", "--name", "^Tavrine Preferences$"}), 0);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::welcome);
    EXPECT_EQ(view->tabButtons().size(), 5);
    saveWindowShot(window, QStringLiteral("preferences_welcome"));

    // Every tab, as the user clicks through them; leaving Welcome marks it seen.
    clickTab(view, PreferencesTab::general);
    EXPECT_TRUE(root.settings().hasSeenWelcome());
    EXPECT_TRUE(pumpUntil([&] { return view->tabButtons().size() == 4; }));
    saveWindowShot(window, QStringLiteral("preferences_general"));
    root.settings().setAutoSaveToDisk(true);
    pumpFor(100);
    if (auto* form = view->page()->findChild<QScrollArea*>())
        form->ensureWidgetVisible(view->page()->findChild<QWidget*>(QStringLiteral("imageFormat")),
                                  0, 120);
    saveWindowShot(window, QStringLiteral("preferences_general_saving_scrolled"));
    root.settings().setAutoSaveToDisk(false);
    clickTab(view, PreferencesTab::shortcuts);
    saveWindowShot(window, QStringLiteral("preferences_shortcuts"));
    clickTab(view, PreferencesTab::presets);
    saveWindowShot(window, QStringLiteral("preferences_presets"));
    clickTab(view, PreferencesTab::about);
    saveWindowShot(window, QStringLiteral("preferences_about"));

    // The command again while the window is visible: raised, with the page it shows.
    root.router().dispatch(AppCommand::showSettings);
    pumpFor(200);
    EXPECT_EQ(root.preferences().view(), view);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::about);

    // Closed and asked for again: General.
    window->close();
    pumpUntil([&] { return root.preferences().view() == nullptr; });
    root.router().dispatch(AppCommand::showSettings);
    view = openedView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::general);
    EXPECT_EQ(view->tabButtons().size(), 4);
    EXPECT_TRUE(commands.contains(QStringLiteral("showSettings")));
}

// Whether desktop-file-validate accepts a file; its complaints into *out.
int validateDesktopFile(const QString& file, QString* out) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/usr/bin/desktop-file-validate"), {file});
    if (!p.waitForFinished(test::kEventWaitMs)) return -1;
    *out = QString::fromUtf8(p.readAll());
    return p.exitCode();
}

TEST_F(PreferencesX11, LaunchAtLoginWritesAValidAutostartEntryAndRemovesIt) {
    ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/desktop-file-validate")))
        << "scripts/install-deps installs desktop-file-utils";
    // An install path with spaces, quotes, a backslash and a percent sign.
    const QString bundle = test::makeTempFolder(QStringLiteral("apps")) +
                           QStringLiteral("/My \"Best\" Apps/it's 100% mine\\Tavrine.app");
    ASSERT_TRUE(QDir().mkpath(bundle));
    const QString entry = LoginItem::defaultAutostartFile();
    LoginItem item(entry, bundle);
    PreferencesDependencies deps = root.preferences().dependencies();
    deps.loginItem = &item;
    root.settings().setHasSeenWelcome(true);
    PreferencesWindowController preferences(deps);
    preferences.show();
    PreferencesView* view = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (view = preferences.view()) && view->isVisible(); }));
    pumpFor(300);
    auto* toggle = view->page()->findChild<SwitchRow*>(QStringLiteral("launchAtLogin"));
    ASSERT_NE(toggle, nullptr);

    click(centreOf(toggle));
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(entry); }));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(root.settings().launchAtLogin());
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    QString complaints;
    EXPECT_EQ(validateDesktopFile(entry, &complaints), 0) << complaints.toStdString();
    EXPECT_TRUE(complaints.trimmed().isEmpty()) << complaints.toStdString();
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"")));
    // The entry starts the launcher, as every other start does: a copy already running then
    // takes the start over.
    QString exec;
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5);
    EXPECT_EQ(LoginItem::execArguments(exec), QStringList{bundle + QStringLiteral("/tavrine")});
    EXPECT_EQ(QFile::permissions(entry) & (QFile::ReadGroup | QFile::ReadOther),
              QFile::Permissions());
    saveWindowShot(view->window(), QStringLiteral("preferences_general_launch_at_login"));

    click(centreOf(toggle));
    ASSERT_TRUE(pumpUntil([&] { return !QFile::exists(entry); }));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(root.settings().launchAtLogin());
    preferences.presenter().window()->close();
    pumpFor(50);
}

TEST_F(PreferencesX11, AShortcutRecordedInTheShortcutsTabFiresAtOnce) {
    PreferencesView* view = openShortcutsTab();
    ASSERT_NE(view, nullptr);
    auto* recorder = view->page()->findChild<ShortcutRecorder*>(
        QStringLiteral("shortcutRecorder_copyAsMarkdown"));
    ASSERT_NE(recorder, nullptr);
    EXPECT_TRUE(recorder->text().isEmpty());
    // Before: the keys do nothing.
    xdotool({"key", "ctrl+alt+k"});
    pumpFor(200);
    EXPECT_FALSE(commands.contains(QStringLiteral("copyLastAsMarkdown")));

    click(centreOf(recorder));
    ASSERT_TRUE(pumpUntil([&] { return recorder->isRecording(); }));
    xdotool({"key", "ctrl+alt+k"});
    ASSERT_TRUE(pumpUntil([&] { return !recorder->isRecording(); }));
    const auto recorded = root.shortcuts().shortcut(QStringLiteral("copyAsMarkdown"));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FALSE(recorder->text().isEmpty());
    saveWindowShot(view->window(), QStringLiteral("preferences_shortcuts_recorded"));

    // The new keys send the command at once, while the window is still open.
    xdotool({"key", "ctrl+alt+k"});
    EXPECT_TRUE(pumpUntil([&] { return commands.contains(QStringLiteral("copyLastAsMarkdown")); },
                          test::kEventWaitMs))
        << commands.join(QLatin1Char(' ')).toStdString();
}

// A build without a release feed (as the tests' is): the General page shows "Check for Updates
// Automatically" off and disabled, with the reason on a line under it. A click on a control of
// the page, then on another tab, leaves no focus ring on General.
TEST_F(PreferencesX11, WithoutAFeedUpdatesAreOffWithAReasonAndTabsKeepNoStrayFocusRing) {
    ASSERT_TRUE(root.updateChecksUnavailableReason().has_value());
    root.settings().setHasSeenWelcome(true);
    root.router().dispatch(AppCommand::showSettings);
    PreferencesView* view = openedView();
    ASSERT_NE(view, nullptr);
    QWidget* window = view->window();
    ASSERT_EQ(view->selectedTab(), PreferencesTab::general);
    auto* updates =
        view->page()->findChild<SwitchRow*>(QStringLiteral("checkForUpdatesAutomatically"));
    ASSERT_NE(updates, nullptr);
    EXPECT_FALSE(updates->isEnabled());
    EXPECT_FALSE(updates->isChecked());
    auto* note = view->page()->findChild<QLabel*>(QStringLiteral("updateChecksUnavailableNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), *root.updateChecksUnavailableReason());
    saveWindowShot(window, QStringLiteral("preferences_general_no_release_feed"));

    // A click on a switch of the page gives it the focus; a second puts the setting back.
    auto* sound = view->page()->findChild<SwitchRow*>(QStringLiteral("playCaptureSound"));
    ASSERT_NE(sound, nullptr);
    const bool before = root.settings().playCaptureSound();
    click(centreOf(sound));
    pumpFor(150);
    click(centreOf(sound));
    ASSERT_TRUE(pumpUntil([&] { return root.settings().playCaptureSound() == before; }));
    clickTab(view, PreferencesTab::shortcuts);
    pumpFor(300);
    for (PreferencesTabButton* b : view->tabButtons()) {
        if (b->tab() != PreferencesTab::shortcuts) {
            EXPECT_FALSE(b->showsFocusRing()) << b->text().toStdString();
        }
    }
    saveWindowShot(window, QStringLiteral("preferences_tabs_after_clicking_shortcuts"));
}

// A tab chosen by a click, by the keyboard (Space on a focused tab) or through any action its
// button offers assistive technology selects that one tab and shows its page.
TEST_F(PreferencesX11, ATabChosenByMouseKeysOrAssistiveActionSelectsItAloneAndShowsItsPage) {
    root.settings().setHasSeenWelcome(true);
    root.preferences().show(PreferencesTab::general);
    PreferencesView* view = openedView();
    ASSERT_NE(view, nullptr);
    auto button = [&](PreferencesTab tab) -> PreferencesTabButton* {
        for (PreferencesTabButton* b : view->tabButtons())
            if (b->tab() == tab) return b;
        return nullptr;
    };
    auto checkedTabs = [&] {
        QStringList checked;
        for (PreferencesTabButton* b : view->tabButtons())
            if (b->isChecked()) checked << b->text();
        return checked;
    };
    auto pageIs = [&](PreferencesTab tab) {
        QWidget* page = view->page();
        switch (tab) {
            case PreferencesTab::general:
                return dynamic_cast<GeneralPreferencesView*>(page) != nullptr;
            case PreferencesTab::shortcuts:
                return dynamic_cast<ShortcutsPreferencesView*>(page) != nullptr;
            case PreferencesTab::presets:
                return dynamic_cast<PresetsPreferencesView*>(page) != nullptr;
            case PreferencesTab::about:
                return dynamic_cast<AboutView*>(page) != nullptr;
            case PreferencesTab::welcome:
                break;
        }
        return false;
    };
    auto expectChosen = [&](PreferencesTab tab, const char* how) {
        SCOPED_TRACE(how);
        EXPECT_TRUE(pumpUntil([&] { return view->selectedTab() == tab; }, test::kEventWaitMs));
        pumpFor(50);
        EXPECT_EQ(checkedTabs(), QStringList{preferencesTabTitle(tab)});
        EXPECT_TRUE(pageIs(tab));
    };

    clickTab(view, PreferencesTab::shortcuts);
    expectChosen(PreferencesTab::shortcuts, "a click");

    button(PreferencesTab::presets)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(pumpUntil([&] { return button(PreferencesTab::presets)->hasFocus(); }));
    xdotool({"key", "space"});
    expectChosen(PreferencesTab::presets, "Space on a focused tab");

    // Every action the bus offers for a tab, on a tab that is not chosen and on the chosen one.
    QAccessibleInterface* about =
        QAccessible::queryAccessibleInterface(button(PreferencesTab::about));
    ASSERT_NE(about, nullptr);
    ASSERT_NE(about->actionInterface(), nullptr);
    // The actions that choose: a press, and a toggle of the checkable button (a focus action only
    // moves the focus).
    QStringList actions;
    for (const QString& action : about->actionInterface()->actionNames())
        if (action == QAccessibleActionInterface::pressAction() ||
            action == QAccessibleActionInterface::toggleAction())
            actions << action;
    // Qt offers a checkable button's toggle (a press too, should a version add it).
    EXPECT_TRUE(actions.contains(QAccessibleActionInterface::toggleAction()));
    const PreferencesTab order[] = {PreferencesTab::about, PreferencesTab::general};
    int next = 0;
    for (const QString& action : actions) {
        for (int twice = 0; twice < 2; ++twice) {
            const PreferencesTab tab = order[next % 2];
            const std::string how = action.toStdString() + (twice ? " on the chosen tab" : "");
            QAccessibleInterface* target = QAccessible::queryAccessibleInterface(button(tab));
            ASSERT_NE(target, nullptr);
            target->actionInterface()->doAction(action);
            expectChosen(tab, how.c_str());
            if (twice) ++next;
        }
    }
    saveWindowShot(view->window(), QStringLiteral("preferences_tab_chosen_by_assistive_action"));
}

// Ctrl+Alt+C, Capture Area's, pressed into the Copy with Citation row: refused, with the holder
// named under the row, and the field back on the row's own shortcut once the user leaves it.
TEST_F(PreferencesX11, AShortcutAnotherCommandHoldsIsRefusedWithItsName) {
    PreferencesView* view = openShortcutsTab();
    ASSERT_NE(view, nullptr);
    auto* recorder = view->page()->findChild<ShortcutRecorder*>(
        QStringLiteral("shortcutRecorder_copyWithCitation"));
    auto* message =
        view->page()->findChild<QLabel*>(QStringLiteral("shortcutMessage_copyWithCitation"));
    ASSERT_NE(recorder, nullptr);
    ASSERT_NE(message, nullptr);
    click(centreOf(recorder));
    ASSERT_TRUE(pumpUntil([&] { return recorder->isRecording(); }));
    xdotool({"key", "ctrl+alt+c"});
    ASSERT_TRUE(pumpUntil([&] { return message->isVisible(); }, test::kEventWaitMs));
    pumpFor(200);
    EXPECT_EQ(message->text(),
              QStringLiteral("Ctrl+Alt+C is already the shortcut for \u201cCapture Area\u201d. "
                             "Press another combination, or Escape to keep the current one."));
    EXPECT_TRUE(recorder->text().isEmpty()) << recorder->text().toStdString();
    EXPECT_FALSE(root.shortcuts().shortcut(QStringLiteral("copyWithCitation")).has_value());
    saveWindowShot(view->window(), QStringLiteral("preferences_shortcut_in_use"));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return !recorder->isRecording(); }));
    EXPECT_FALSE(message->isVisible());
}

}  // namespace
}  // namespace tavrine
