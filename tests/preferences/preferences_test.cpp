// The preferences window headless: its tabs, every General control against the stored settings
// file, the Launch at Login messages and their revert, the shortcut recorder rows, the presets
// summary, the Welcome and About pages and the rule of the About links.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <optional>
#include <utility>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "fakes/FakeLoginItemService.h"
#include "model/AppSettings.h"
#include "model/PresetManager.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/KeyGrabber.h"
#include "platform/x11/ShortcutCenter.h"
#include "platform/x11/ShortcutRecorder.h"
#include "preferences/AboutView.h"
#include "preferences/GeneralPreferencesView.h"
#include "preferences/PreferencesTab.h"
#include "preferences/PreferencesView.h"
#include "preferences/PreferencesWidgets.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/ShortcutAndPresetPreferences.h"
#include "preferences/WelcomePreferencesView.h"

namespace tavrine {
namespace {

using namespace std::chrono_literals;

// One table drives the whole test. Its rows give the text and title of a tab, and their order is
// also the expected order of the bar, so moving a row changes what the later checks demand.
TEST(PreferencesTabTest, CasesTextsTitlesAndTheBar) {
    struct Row {
        PreferencesTab tab;
        const char* text;
        const char* title;
    };
    const Row rows[] = {{PreferencesTab::welcome, "welcome", "Welcome"},
                        {PreferencesTab::general, "general", "General"},
                        {PreferencesTab::shortcuts, "shortcuts", "Shortcuts"},
                        {PreferencesTab::presets, "presets", "Presets"},
                        {PreferencesTab::about, "about", "About"}};
    QList<PreferencesTab> order;
    for (const Row& r : rows) {
        order << r.tab;
        EXPECT_EQ(preferencesTabText(r.tab), QLatin1String(r.text));
        EXPECT_EQ(preferencesTabTitle(r.tab), QLatin1String(r.title));
        // The text must convert back to the same tab, so two tabs can't share a text.
        EXPECT_EQ(preferencesTabFromText(QLatin1String(r.text)), r.tab);
    }
    EXPECT_EQ(allPreferencesTabs(), order);
    // The lookup is exact: the empty text, a capital letter, an unknown word and a trailing space
    // each give no tab rather than a near match.
    for (const char* text : {"", "Welcome", "settings", "general "})
        EXPECT_FALSE(preferencesTabFromText(QLatin1String(text)).has_value()) << text;
    // The argument says whether Welcome has been seen. With false all five tabs are listed; with
    // true the first one, Welcome, drops out and the other four keep their order.
    EXPECT_EQ(visiblePreferencesTabs(false), order);
    order.removeFirst();
    EXPECT_EQ(visiblePreferencesTabs(true), order);
}

// The pages over a settings file of their own, a fake login item and a scripted folder chooser.
class PreferencesFixture : public ::testing::Test {
protected:
    PreferencesFixture()
        : defaultsPath(test::makeTempFolder(QStringLiteral("prefs")) +
                       QStringLiteral("/defaults.json")),
          defaults(std::make_unique<UserDefaults>(defaultsPath)),
          shortcuts(*defaults, std::make_unique<NullKeyGrabBackend>()),
          settings(*defaults, time),
          presets(*defaults) {
        // This runs in the body because it needs the finished shortcuts member. Without it the
        // shortcut rows would have no declared defaults to show, such as Ctrl+Alt+C for Capture
        // Area.
        declareShortcuts();
    }

    void declareShortcuts() {
        for (ShortcutName name : allShortcutNames()) {
            // A name without a default is still declared, with an empty optional, so it is known
            // to the shortcut center and its row shows an empty field.
            std::optional<Shortcut> shortcut;
            if (const auto combination = defaultShortcut(name))
                shortcut = Shortcut{combination->carbonKeyCode, combination->carbonModifiers};
            shortcuts.declare(shortcutNameText(name), shortcut);
        }
    }

    // The result holds pointers to the fixture's members and callbacks that capture the fixture,
    // so it must not be used after the fixture is gone. Each call builds a fresh value, which a
    // test may alter before it hands it on, as the test without a release feed does.
    PreferencesDependencies dependencies() {
        PreferencesDependencies d;
        d.settings = &settings;
        d.presets = &presets;
        d.shortcuts = &shortcuts;
        d.loginItem = &loginItem;
        // This stands in for the folder dialog. It counts the call first and then answers with
        // chooserAnswer as it is at that moment, so a test sets the answer before it clicks
        // Browse.
        d.chooseDirectory = [this](QWidget*) -> QCoro::Task<std::optional<QString>> {
            ++chooserCalls;
            std::optional<QString> answer = chooserAnswer;
            co_return answer;
        };
        // Links are recorded instead of being opened, so a test can compare the addresses and
        // their order.
        d.openURL = [this](const QUrl& url) { opened << url; };
        // The three addresses belong, in this order, to the Website, Support and X buttons of the
        // About page.
        d.about = {QStringLiteral("2.3.4"), QStringLiteral("57"), QStringLiteral("https://a.test"),
                   QStringLiteral("https://a.test/#faq"), QStringLiteral("https://x.test/a")};
        d.applicationsDirectory = QStringLiteral("/home/u/Applications");
        return d;
    }

    // Builds the General page alone, without the tab bar around it. The page works on the
    // fixture's own settings and login item, so a test must let go of the page before the fixture
    // ends; a local unique_ptr does that.
    std::unique_ptr<GeneralPreferencesView> makeGeneral() {
        GeneralPreferencesView::Dependencies d{
            .settings = settings,
            .loginItem = loginItem,
            .chooseDirectory = dependencies().chooseDirectory,
            .applicationsDirectory = QStringLiteral("/home/u/Applications"),
        };
        auto view = std::make_unique<GeneralPreferencesView>(std::move(d));
        // The page is given a size and shown before it is returned, because the tests click at
        // positions inside its rows and need them laid out.
        view->resize(560, 900);
        view->show();
        return view;
    }

    // What the settings file holds once the debounced save has run and the store has written.
    QJsonObject stored() {
        // The fake clock jumps over the debounce interval, so the pending save runs without real
        // waiting. This has to come before the flush: flushing first would write the file without
        // the latest change.
        time.advance(AppSettings::saveDebounceInterval);
        EXPECT_TRUE(defaults->flush());
        QFile f(defaultsPath);
        // A file that can't be opened gives an empty object, in which a lookup reads as false or
        // as an empty string.
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Members are built in this order and destroyed in reverse. The path comes before the store
    // that opens it, and the store and the clock come before the objects that are handed them, so
    // those objects are gone before the store and the clock are.
    QString defaultsPath;
    std::unique_ptr<UserDefaults> defaults;
    test::FakeTime time;
    ShortcutCenter shortcuts;
    AppSettings settings;
    PresetManager presets;
    test::FakeLoginItemService loginItem;
    // What the scripted chooser returns; an empty optional stands for a cancelled dialog.
    std::optional<QString> chooserAnswer;
    // The chooser runs as a coroutine, so tests wait on this count to learn that a click has
    // reached it.
    int chooserCalls = 0;
    QList<QUrl> opened;
};

// With the default settings saving to disk is off, so the list has no Output section and the
// clipboard note is shown in its place. The comparison is on the whole list: a new, missing or
// moved section fails it.
TEST_F(PreferencesFixture, GeneralOpensWithTheSectionsOfTheDefaults) {
    auto view = makeGeneral();
    EXPECT_EQ(view->form()->visibleSectionHeaders(),
              (QStringList{QStringLiteral("Startup"), QStringLiteral("Capture"),
                           QStringLiteral("After Capture"), QStringLiteral("Appearance"),
                           QStringLiteral("On-Device Metadata"), QStringLiteral("Privacy")}));
    auto* note = view->findChild<QLabel*>(QStringLiteral("clipboardOnlyNote"));
    ASSERT_NE(note, nullptr);
    // isVisibleTo asks whether the label would be seen if the page were, so the result depends on
    // what the page hides and not on whether the window has reached the screen.
    EXPECT_TRUE(note->isVisibleTo(view.get()));
    EXPECT_FALSE(
        view->findChild<QLabel*>(QStringLiteral("launchAtLoginMessage"))->isVisibleTo(view.get()));
    // Opening the page never touches the login item.
    EXPECT_TRUE(loginItem.calls.isEmpty());
    // Every control a user acts on has a name.
    for (QWidget* w : view->findChildren<QWidget*>())
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w)) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
        }
}

// Each switch is taken both ways: a click must reach the setting and the file, and a change of the
// setting must come back to the switch and the file. Every round ends on the default value, so one
// switch's state doesn't leak into the next round.
TEST_F(PreferencesFixture, EverySwitchStoresItsSetting) {
    auto view = makeGeneral();
    // The key does triple duty: it is the object name of the switch, the name of the Qt property
    // on the settings and the key in the stored file. Renaming one of the three breaks the row.
    struct Row {
        const char* key;
        bool defaultValue;
    };
    const Row rows[] = {
        {"launchAtLogin", false},       {"checkForUpdatesAutomatically", true},
        {"smartCropEnabled", true},     {"playCaptureSound", false},
        {"autoContextDetection", true}, {"lowProfileCaptureEnabled", false},
        {"autoCopyToClipboard", true},  {"autoSaveToDisk", false},
        {"smartMetadataEnabled", true}, {"semanticSearchEnabled", true},
        {"autoDetectPII", false},       {"anonymousDiagnosticsEnabled", false},
    };
    int switches = 0;
    for (SwitchRow* row : view->findChildren<SwitchRow*>()) {
        (void)row;
        ++switches;
    }
    // The count catches a switch added to the page without a row in the table, which the loop
    // below would never look at.
    EXPECT_EQ(switches, static_cast<int>(std::size(rows)));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        auto* row = view->findChild<SwitchRow*>(QLatin1String(r.key));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->isChecked(), r.defaultValue);
        // The click lands 10 pixels from the left edge at mid height. Without a point mouseClick
        // would press the centre of the row.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, row->height() / 2));
        EXPECT_EQ(stored().value(QLatin1String(r.key)).toBool(), !r.defaultValue);
        EXPECT_EQ(settings.property(r.key).toBool(), !r.defaultValue);
        // And a change of the setting elsewhere shows on the switch.
        settings.setProperty(r.key, r.defaultValue);
        EXPECT_EQ(row->isChecked(), r.defaultValue);
        EXPECT_EQ(stored().value(QLatin1String(r.key)).toBool(), r.defaultValue);
    }
    // Only the Launch at Login switch has work of its own: one register, one unregister.
    EXPECT_EQ(loginItem.calls,
              (QStringList{QStringLiteral("register"), QStringLiteral("unregister")}));
}

// The diagnostics switch says what it does here, in the words of the README: records kept on
// this computer, nothing sent, now or in a later release.
TEST_F(PreferencesFixture, TheDiagnosticsSwitchAndTheReadmeSayNothingIsSent) {
    auto view = makeGeneral();
    auto* row = view->findChild<SwitchRow*>(QStringLiteral("anonymousDiagnosticsEnabled"));
    ASSERT_NE(row, nullptr);
    const QString name = row->text();
    EXPECT_EQ(row->accessibleName(), name);
    QString note;
    // The note is found by a word of its text. If no label contains it, note stays empty and the
    // two positive checks below fail, so a lost note can't pass.
    for (NoteLabel* label : view->findChildren<NoteLabel*>())
        if (label->text().contains(QStringLiteral("crash"))) note = label->text();
    // The name is searched with case and the note without, so "Share" at the start of the switch's
    // name is caught here and the loop below catches the word in the note in any spelling of its
    // letters.
    EXPECT_FALSE(name.contains(QStringLiteral("Share"))) << name.toStdString();
    for (const QString& said :
         {QStringLiteral("upload"), QStringLiteral("future"), QStringLiteral("share")})
        EXPECT_FALSE(note.contains(said, Qt::CaseInsensitive)) << note.toStdString();
    EXPECT_TRUE(note.contains(QStringLiteral("on this computer"))) << note.toStdString();
    EXPECT_TRUE(note.contains(QStringLiteral("Nothing is sent anywhere"))) << note.toStdString();

    QFile readme(QStringLiteral(TAVRINE_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    // simplified() turns line breaks and runs of spaces into single spaces, so a sentence that
    // wraps in the README still matches as one string.
    const QString text = QString::fromUtf8(readme.readAll()).simplified();
    // The README has to quote the switch's name exactly, between straight double quotes. Renaming
    // the switch therefore means editing the README too.
    EXPECT_TRUE(text.contains(QLatin1Char('"') + name + QLatin1Char('"'))) << "the README names "
                                                                              "the switch";
    EXPECT_TRUE(
        text.contains(QStringLiteral("as files on this computer. Nothing is sent anywhere")));
}

TEST_F(PreferencesFixture, SaveToDiskShowsTheOutputSectionAndItsControlsStoreTheirSettings) {
    const QString folder = test::makeTempFolder(QStringLiteral("shots"));
    // The folder is set before the page is built, so the location label is checked for the value
    // it starts with, not for a later update.
    settings.setSaveDirectory(folder);
    auto view = makeGeneral();
    view->findChild<SwitchRow*>(QStringLiteral("autoSaveToDisk"))->click();
    EXPECT_TRUE(view->form()->visibleSectionHeaders().contains(QStringLiteral("Output")));
    EXPECT_FALSE(
        view->findChild<QLabel*>(QStringLiteral("clipboardOnlyNote"))->isVisibleTo(view.get()));
    auto* location = view->findChild<MiddleElidedLabel*>(QStringLiteral("saveLocation"));
    EXPECT_EQ(location->text(), folder);
    auto* format = view->findChild<SegmentedControl*>(QStringLiteral("imageFormat"));
    EXPECT_EQ(format->value(), QStringLiteral("png"));

    // The page starts on png, so png comes last. Each of the four clicks then really changes the
    // value: png to heic, jpeg, tiff and back to png.
    for (const char* value : {"heic", "jpeg", "tiff", "png"}) {
        QTest::mouseClick(format->segment(QLatin1String(value)), Qt::LeftButton);
        EXPECT_EQ(stored().value(QStringLiteral("imageFormat")).toString(), QLatin1String(value));
        EXPECT_EQ(format->value(), QLatin1String(value));
    }

    // The folder chooser: a chosen folder shows at once and is stored; a cancel changes nothing.
    auto* browse = view->findChild<QPushButton*>(QStringLiteral("browseSaveLocation"));
    // The answer is set before the click because the chooser reads it when it is called.
    chooserAnswer = QStringLiteral("/home/u/Pictures/Other place");
    QTest::mouseClick(browse, Qt::LeftButton);
    // Two waits are needed: the count goes up when the chooser is entered, while the label changes
    // only after the answer has come back to the page.
    EXPECT_TRUE(QTest::qWaitFor([&] { return chooserCalls == 1; }, test::kEventWaitMs));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return location->text() == *chooserAnswer; }, test::kEventWaitMs));
    EXPECT_EQ(stored().value(QStringLiteral("saveDirectory")).toString(), *chooserAnswer);
    // From here on the chooser answers as if the dialog had been cancelled.
    chooserAnswer.reset();
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return chooserCalls == 2; }, test::kEventWaitMs));
    // A cancel leaves no change to wait for, so a short wait lets the rest of the coroutine run
    // before the stored folder is compared. Without it the check could pass merely because nothing
    // had happened yet.
    QTest::qWait(20);
    EXPECT_EQ(stored().value(QStringLiteral("saveDirectory")).toString(),
              QStringLiteral("/home/u/Pictures/Other place"));

    // Turning it off hides the section again.
    view->findChild<SwitchRow*>(QStringLiteral("autoSaveToDisk"))->click();
    EXPECT_FALSE(view->form()->visibleSectionHeaders().contains(QStringLiteral("Output")));
    EXPECT_TRUE(
        view->findChild<QLabel*>(QStringLiteral("clipboardOnlyNote"))->isVisibleTo(view.get()));
}

TEST_F(PreferencesFixture, TheBeautifyThemePickerStoresTheThemeName) {
    auto view = makeGeneral();
    auto* theme = view->findChild<QComboBox*>(QStringLiteral("beautifyThemeName"));
    ASSERT_EQ(theme->count(), 5);
    EXPECT_EQ(theme->currentText(), QStringLiteral("Clean"));
    // Clean is the starting theme and comes last, so each of the three choices is a real change.
    for (const char* name : {"Midnight", "Neon", "Clean"}) {
        const int index = theme->findText(QLatin1String(name));
        ASSERT_GE(index, 0);
        theme->setCurrentIndex(index);
        // QComboBox emits activated for a user's choice but not for setCurrentIndex, so the test
        // emits it by hand to act as the user.
        Q_EMIT theme->activated(index);
        EXPECT_EQ(stored().value(QStringLiteral("beautifyThemeName")).toString(),
                  QLatin1String(name));
    }
}

// Each case starts the switch in the opposite state, clicks it once with a failure prepared or
// not, and compares the switch, the setting, the file, the message and the log. In the last case
// the switch is on, the click calls unregister, code 2 comes back, and the switch must return to
// on.
TEST_F(PreferencesFixture, LaunchAtLoginFailuresShowTheirMessageAndTurnTheSwitchBack) {
    auto err = [](int code) {
        return LoginItemError{LoginItemError::domain, code, QStringLiteral("disk on fire")};
    };
    // failure is the code the fake login item returns from the one call the click makes; an empty
    // optional means that the call succeeds.
    struct Case {
        bool turnOn;
        std::optional<int> failure;
        bool switchAfter;
        const char* message;  // nullptr: none shown
        bool logged;
    };
    const Case cases[] = {
        {true, std::nullopt, true, nullptr, false},
        {true, 4, false,
         "The system blocked login-item registration. Make the autostart folder writable and "
         "try again.",
         true},
        {true, 10, false,
         "The system rejected the login-item registration. Reinstall from /home/u/Applications "
         "and try again.",
         true},
        {true, 2, false, "Couldn't update Launch at Login (disk on fire).", true},
        // Already registered is what was asked for: the item stays and the switch stays on.
        {true, 12, true, "Tavrine is already registered as a login item. No action needed.", false},
        {false, std::nullopt, false, nullptr, false},
        {false, 2, true, "Couldn't update Launch at Login (disk on fire).", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.turnOn ? "on" : "off") + " failing with " +
                     (c.failure ? std::to_string(*c.failure) : "nothing"));
        // This happens before the page exists, so the page opens with the switch on the side the
        // click has to leave.
        settings.setLaunchAtLogin(!c.turnOn);
        auto view = makeGeneral();
        // The log capture and the cleared call list come after the page is built, so that both
        // hold what the click causes and nothing from the set-up.
        test::LogCapture logs;
        loginItem.calls.clear();
        // Both failures are assigned in every round, and at most one is filled. A code from the
        // case before can't linger: after the case with 12 the next one sets both to empty again.
        loginItem.registerFailure =
            c.turnOn && c.failure ? std::optional(err(*c.failure)) : std::nullopt;
        loginItem.unregisterFailure =
            !c.turnOn && c.failure ? std::optional(err(*c.failure)) : std::nullopt;
        auto* row = view->findChild<SwitchRow*>(QStringLiteral("launchAtLogin"));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, row->height() / 2));
        // One call only: the turn back is not acted on.
        EXPECT_EQ(loginItem.calls, QStringList{c.turnOn ? QStringLiteral("register")
                                                        : QStringLiteral("unregister")});
        EXPECT_EQ(row->isChecked(), c.switchAfter);
        // The switch, the setting and the file must agree after a failure. If only the switch
        // turned back, the next start would read a state the system doesn't have.
        EXPECT_EQ(settings.launchAtLogin(), c.switchAfter);
        EXPECT_EQ(stored().value(QStringLiteral("launchAtLogin")).toBool(), c.switchAfter);
        auto* message = view->findChild<QLabel*>(QStringLiteral("launchAtLoginMessage"));
        EXPECT_EQ(message->isVisibleTo(view.get()), c.message != nullptr);
        // The page's error is an optional; an absent one is compared as an empty string, the same
        // as a case without a message.
        EXPECT_EQ(view->launchAtLoginError().value_or(QString()),
                  c.message ? QString::fromUtf8(c.message) : QString());
        const QStringList lines = logs.messages(QStringLiteral("Preferences"));
        if (c.logged) {
            // This must stop the test when it fails, because the next check takes the first
            // element of the list.
            ASSERT_EQ(lines.size(), 1);
            // The line is compared in full: it carries the domain and the code, while the
            // description ("disk on fire") appears in the message on the page and not in the log.
            EXPECT_EQ(lines.first(), QStringLiteral("launchAtLogin failed domain=") +
                                         LoginItemError::domain + QStringLiteral(" code=") +
                                         QString::number(*c.failure));
        } else {
            EXPECT_TRUE(lines.isEmpty());
        }
    }
}

// Codes 0, 2 and 13 take the fallback, the one text that repeats the description of the error. The
// applications folder given as the second argument appears in the texts for 6, 8, 9 and 10.
TEST(LaunchAtLoginMessageTest, EveryCodeOfTheTable) {
    const QString apps = QStringLiteral("/home/u/Applications");
    const std::pair<int, QString> rows[] = {
        {3, QStringLiteral("The login-item binary isn't signed correctly. Reinstall Tavrine from "
                           "the latest release.")},
        {5, QStringLiteral("The login-item binary isn't signed correctly. Reinstall Tavrine from "
                           "the latest release.")},
        {4, QStringLiteral("The system blocked login-item registration. Make the autostart "
                           "folder writable and try again.")},
        {11, QStringLiteral("The system blocked login-item registration. Make the autostart "
                            "folder writable and try again.")},
        {6, QStringLiteral("No login item registered yet. Toggle again after launching once from "
                           "/home/u/Applications.")},
        {8, QStringLiteral("The system rejected the login-item registration. Reinstall from "
                           "/home/u/Applications and try again.")},
        {9, QStringLiteral("The system rejected the login-item registration. Reinstall from "
                           "/home/u/Applications and try again.")},
        {10, QStringLiteral("The system rejected the login-item registration. Reinstall from "
                            "/home/u/Applications and try again.")},
        {12, QStringLiteral("Tavrine is already registered as a login item. No action needed.")},
        {2, QStringLiteral("Couldn't update Launch at Login (why).")},
        {0, QStringLiteral("Couldn't update Launch at Login (why).")},
        {13, QStringLiteral("Couldn't update Launch at Login (why).")},
    };
    for (const auto& [code, text] : rows) {
        // The domain is not looked at.
        for (const QString& domain : {LoginItemError::domain, QStringLiteral("elsewhere")})
            EXPECT_EQ(launchAtLoginErrorMessage({domain, code, QStringLiteral("why")}, apps), text)
                << code;
    }
}

// This test uses the real LoginItem on files in a temporary folder, where the page tests use the
// fake. Each failure is produced by the path or the file system, and the two codes tell an entry
// that can't be formed from one that can't be written or removed.
TEST(LoginItemErrorsTest, TheAutostartLayerReportsItsFailuresWithTheirCodes) {
    const QString folder = test::makeTempFolder(QStringLiteral("autostart"));
    // A path that cannot be written into an Exec line: the entry cannot be formed.
    LoginItem unusable(folder + QStringLiteral("/autostart/tavrine.desktop"),
                       QStringLiteral("/opt/a\nb/tavrine"));
    const auto invalid = unusable.registerLoginItem();
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->code, LoginItemError::codeInvalidEntry);
    EXPECT_FALSE(invalid->description.isEmpty());
    // The autostart folder is a file: any other failure, with its reason.
    QFile blocker(folder + QStringLiteral("/blocked"));
    // Opening for writing creates the file. A regular file where a folder is needed makes
    // registration fail without relying on permissions, which would not stop a test run as root.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItem blocked(folder + QStringLiteral("/blocked/tavrine.desktop"),
                      QStringLiteral("/opt/tavrine"));
    const auto failed = blocked.registerLoginItem();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code, LoginItemError::codeFailed);
    EXPECT_FALSE(failed->description.isEmpty());
    // Removing a missing entry is no error; removing a folder in its place is one.
    EXPECT_FALSE(blocked.unregisterLoginItem().has_value());
    // mkpath makes a folder with the entry's own name, so something is there to remove but it
    // isn't a file.
    QDir(folder).mkpath(QStringLiteral("dir/tavrine.desktop"));
    LoginItem folderInPlace(folder + QStringLiteral("/dir/tavrine.desktop"),
                            QStringLiteral("/opt/tavrine"));
    const auto notAFile = folderInPlace.unregisterLoginItem();
    ASSERT_TRUE(notAFile.has_value());
    EXPECT_EQ(notAFile->code, LoginItemError::codeFailed);
}

TEST_F(PreferencesFixture, LeavingGeneralAndComingBackClearsTheLoginMessage) {
    loginItem.registerFailure = LoginItemError{LoginItemError::domain, 2, QStringLiteral("x")};
    // With Welcome already seen the bar lists General, Shortcuts, Presets and About, the state in
    // which a user moves between tabs.
    settings.setHasSeenWelcome(true);
    const PreferencesDependencies d = dependencies();
    PreferencesView view(d, PreferencesTab::general);
    view.show();
    auto* general = qobject_cast<GeneralPreferencesView*>(view.page());
    ASSERT_NE(general, nullptr);
    general->findChild<SwitchRow*>(QStringLiteral("launchAtLogin"))->click();
    // The message must be there first; otherwise the check after coming back would pass without
    // anything having been cleared.
    EXPECT_TRUE(general->launchAtLoginError().has_value());
    view.chooseTab(PreferencesTab::about);
    view.chooseTab(PreferencesTab::general);
    // The page is asked for again because changing the tab may replace it, and the old pointer
    // must not be used after that.
    general = qobject_cast<GeneralPreferencesView*>(view.page());
    ASSERT_NE(general, nullptr);
    EXPECT_FALSE(general->launchAtLoginError().has_value());
    EXPECT_FALSE(
        general->findChild<QLabel*>(QStringLiteral("launchAtLoginMessage"))->isVisibleTo(general));
}

// A build without a release feed: "Check for Updates Automatically" is off and disabled with
// the reason under it, and the stored setting is left as it is.
TEST_F(PreferencesFixture, WithoutAFeedAutomaticUpdateChecksAreOffWithTheReason) {
    const QString reason = QStringLiteral(
        "This build of Tavrine has no release feed, so it cannot check for updates.");
    settings.setHasSeenWelcome(true);
    // The stored value has to be true here. Only then does an unchecked switch show that the
    // missing feed overrides the setting, rather than that the setting was off.
    ASSERT_TRUE(settings.checkForUpdatesAutomatically());
    PreferencesDependencies d = dependencies();
    // This text is the one thing that differs from the set-up with a feed: giving a reason turns
    // the switch off and supplies the words shown under it.
    d.updateChecksUnavailableReason = reason;
    PreferencesView view(d, PreferencesTab::general);
    view.resize(560, 900);
    view.show();
    auto* updates =
        view.page()->findChild<SwitchRow*>(QStringLiteral("checkForUpdatesAutomatically"));
    ASSERT_NE(updates, nullptr);
    EXPECT_FALSE(updates->isEnabled());
    EXPECT_FALSE(updates->isChecked());
    EXPECT_EQ(updates->accessibleName(), QStringLiteral("Check for Updates Automatically"));
    // The reason is also given as the accessible description, so a screen reader can tell why the
    // switch is disabled.
    EXPECT_EQ(updates->accessibleDescription(), reason);
    auto* note = view.page()->findChild<QLabel*>(QStringLiteral("updateChecksUnavailableNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisibleTo(&view));
    EXPECT_EQ(note->text(), reason);
    // With plain text the label shows the reason as it is, even if it held characters that look
    // like markup.
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    // The line sits right under the switch.
    EXPECT_EQ(note->parentWidget(), updates->parentWidget());
    // The two positions can be compared because both widgets have the same parent, as the check
    // above makes sure.
    EXPECT_GT(note->y(), updates->y());
    QTest::mouseClick(updates, Qt::LeftButton, {}, QPoint(10, updates->height() / 2));
    EXPECT_TRUE(settings.checkForUpdatesAutomatically());
    // Off and on again makes the setting announce changes while it ends on its old value. The
    // switch must not follow them as it does when there is a feed.
    settings.setCheckForUpdatesAutomatically(false);
    settings.setCheckForUpdatesAutomatically(true);
    EXPECT_FALSE(updates->isChecked());

    // With a feed: the switch as before, and no such line.
    PreferencesView withFeed(dependencies(), PreferencesTab::general);
    withFeed.show();
    auto* on =
        withFeed.page()->findChild<SwitchRow*>(QStringLiteral("checkForUpdatesAutomatically"));
    ASSERT_NE(on, nullptr);
    EXPECT_TRUE(on->isEnabled());
    EXPECT_TRUE(on->isChecked());
    // Without a reason the label isn't created at all, which is stricter than being hidden.
    EXPECT_EQ(withFeed.page()->findChild<QLabel*>(QStringLiteral("updateChecksUnavailableNote")),
              nullptr);
}

// After a click on another tab no other tab keeps a focus ring, wherever the focus was: on a
// control of the page (hiding the page moves that focus along the chain, onto the first tab) or
// on a tab the keyboard had reached.
TEST_F(PreferencesFixture, AClickedTabLeavesNoFocusRingOnAnotherTab) {
    settings.setHasSeenWelcome(true);
    PreferencesView view(dependencies(), PreferencesTab::general);
    view.resize(560, 600);
    view.show();
    view.activateWindow();
    // Keyboard focus belongs to the active window, so hasFocus and the focus rings mean nothing
    // until the window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view, test::kEventWaitMs));
    // Buttons are looked up by their tab and not by position, because positions shift with Welcome
    // out of the bar.
    auto button = [&](PreferencesTab tab) -> PreferencesTabButton* {
        for (PreferencesTabButton* b : view.tabButtons())
            if (b->tab() == tab) return b;
        return nullptr;
    };
    // Gives the texts of the tabs that show a ring without being the selected one. A failing check
    // then prints which tabs they are.
    auto ringsElsewhere = [&] {
        QStringList rings;
        for (PreferencesTabButton* b : view.tabButtons())
            if (b->tab() != view.selectedTab() && b->showsFocusRing()) rings << b->text();
        return rings;
    };
    EXPECT_TRUE(ringsElsewhere().isEmpty());

    // Focus on a control of the General page, then a click on Shortcuts.
    auto* sound = view.page()->findChild<SwitchRow*>(QStringLiteral("playCaptureSound"));
    ASSERT_NE(sound, nullptr);
    sound->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(sound->hasFocus());
    QTest::mouseClick(button(PreferencesTab::shortcuts), Qt::LeftButton);
    ASSERT_EQ(view.selectedTab(), PreferencesTab::shortcuts);
    EXPECT_TRUE(ringsElsewhere().isEmpty()) << ringsElsewhere().join(',').toStdString();
    // The clicked tab shows no ring either: it was reached with the mouse, and the ring is for the
    // keyboard.
    EXPECT_FALSE(button(PreferencesTab::shortcuts)->showsFocusRing());

    // The keyboard on General, then a click on Presets.
    button(PreferencesTab::general)->setFocus(Qt::TabFocusReason);
    // The ring must be seen before the click, or its absence afterwards would prove nothing.
    ASSERT_TRUE(button(PreferencesTab::general)->showsFocusRing());
    QTest::mouseClick(button(PreferencesTab::presets), Qt::LeftButton);
    ASSERT_EQ(view.selectedTab(), PreferencesTab::presets);
    EXPECT_TRUE(ringsElsewhere().isEmpty()) << ringsElsewhere().join(',').toStdString();

    // Tab from the bar still shows the ring where the keyboard goes.
    button(PreferencesTab::presets)->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(&view, Qt::Key_Tab);
    // The next widget in the focus chain need not be a tab button; the cast gives null for another
    // widget, and the ring is checked only for a tab.
    auto* ringed = qobject_cast<PreferencesTabButton*>(QApplication::focusWidget());
    if (ringed) {
        EXPECT_TRUE(ringed->showsFocusRing());
    }
}

TEST_F(PreferencesFixture, ShortcutRowsRecordIntoTheShortcutStore) {
    ShortcutsPreferencesView view(shortcuts);
    view.resize(560, 600);
    view.show();
    const QList<ShortcutRecorder*> recorders = view.findChildren<ShortcutRecorder*>();
    ASSERT_EQ(recorders.size(), 7);
    const QList<ShortcutRow>& rows = shortcutRows();
    ASSERT_EQ(rows.size(), 7);
    // The columns are the section, the label and the stored name. The last one also forms the
    // object name of the recorder, so "captureArea" is found as "shortcutRecorder_captureArea".
    const char* expected[][3] = {
        {"Capture", "Capture Area", "captureArea"},
        {"Capture", "Capture Window", "captureWindow"},
        {"Capture", "Capture Full Screen", "captureFullscreen"},
        {"Capture", "Repeat Last Area", "captureRepeat"},
        {"Clipboard", "Copy as Markdown", "copyAsMarkdown"},
        {"Clipboard", "Copy with Citation", "copyWithCitation"},
        {"Clipboard", "Copy Text (OCR)", "copyOCRText"},
    };
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i][1]);
        EXPECT_EQ(rows[i].section, QLatin1String(expected[i][0]));
        EXPECT_EQ(rows[i].label, QLatin1String(expected[i][1]));
        EXPECT_EQ(shortcutNameText(rows[i].name), QLatin1String(expected[i][2]));
        auto* recorder = view.findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_") +
                                                           QLatin1String(expected[i][2]));
        ASSERT_NE(recorder, nullptr);
        EXPECT_EQ(recorder->accessibleName(), QLatin1String(expected[i][1]));
        // Each shows the stored shortcut of its name, or its default.
        const auto current = shortcuts.shortcut(QLatin1String(expected[i][2]));
        // A name without a shortcut must show an empty field.
        EXPECT_EQ(recorder->text(), current ? current->displayText() : QString());
    }
    EXPECT_EQ(view.form()->visibleSectionHeaders(),
              (QStringList{QStringLiteral("Capture"), QStringLiteral("Clipboard")}));

    // Recording: a click, then the keys; the combination is stored under the name's key.
    auto* markdown =
        view.findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_copyAsMarkdown"));
    QTest::mouseClick(markdown, Qt::LeftButton);
    ASSERT_TRUE(markdown->isRecording());
    QTest::keyClick(markdown, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(markdown->isRecording());
    const auto recorded = shortcuts.shortcut(QStringLiteral("copyAsMarkdown"));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(markdown->text(), recorded->displayText());
    // Flushing the store is enough here. The clock isn't advanced as in stored(), because a
    // recorded shortcut doesn't go through the debounced save of the settings.
    ASSERT_TRUE(defaults->flush());
    QFile f(defaultsPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject file = QJsonDocument::fromJson(f.readAll()).object();
    // The file keeps the shortcut as an encoded string under "globalShortcut." and the name.
    // Decoding it must give the same key code and modifiers that the shortcut center holds.
    EXPECT_EQ(decodeStoredShortcut(
                  file.value(QStringLiteral("globalShortcut.copyAsMarkdown")).toString()),
              (KeyCombination{recorded->carbonKeyCode, recorded->carbonModifiers}));
    // A combination another name holds is refused; the row keeps its own.
    auto* window =
        view.findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_captureWindow"));
    const QString before = window->text();
    QTest::mouseClick(window, Qt::LeftButton);
    // These keys have just been recorded for Copy as Markdown, so this row has to refuse them. A
    // refusal leaves the row recording, and the Escape that follows ends that so the old text
    // shows again.
    QTest::keyClick(window, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(window->text(), before);
}

// One key event as the X server reports it: the state of the modifiers just before the event
// (Qt then counts a modifier key's own modifier in, on press, or out, on release).
void sendKey(QWidget* recorder, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers before) {
    // The event can live on the stack because sendEvent delivers it before it returns and doesn't
    // take ownership of it.
    QKeyEvent event(type, key, before);
    QCoreApplication::sendEvent(recorder, &event);
}

// Maps a modifier key to its flag. Whatever isn't Control, Alt or Shift counts as Meta, so callers
// must pass modifier keys only.
Qt::KeyboardModifier modifierOf(Qt::Key key) {
    switch (key) {
        case Qt::Key_Control:
            return Qt::ControlModifier;
        case Qt::Key_Alt:
            return Qt::AltModifier;
        case Qt::Key_Shift:
            return Qt::ShiftModifier;
        default:
            return Qt::MetaModifier;
    }
}

// Keys pressed into a recorder one by one, as a person presses them: the modifiers go down one
// after the other, then the key; then everything comes up in the reverse order.
void pressChord(QWidget* recorder, const QList<Qt::Key>& modifiers, Qt::Key key) {
    // The flags before the current event. For Control, Alt and then C the presses carry nothing,
    // Ctrl and Ctrl+Alt; the releases of C, Alt and Control carry Ctrl+Alt, Ctrl+Alt and Ctrl.
    Qt::KeyboardModifiers held;
    for (Qt::Key m : modifiers) {
        sendKey(recorder, QEvent::KeyPress, m, held);
        // A modifier joins the held ones after its own press and leaves them after its own
        // release, since an event carries the state before it.
        held |= modifierOf(m);
    }
    sendKey(recorder, QEvent::KeyPress, key, held);
    sendKey(recorder, QEvent::KeyRelease, key, held);
    // The index is signed so that the loop can end at -1; with no modifiers it starts there and
    // sends nothing.
    for (qsizetype i = modifiers.size() - 1; i >= 0; --i) {
        sendKey(recorder, QEvent::KeyRelease, modifiers[i], held);
        held &= ~modifierOf(modifiers[i]);
    }
}

TEST_F(PreferencesFixture, ACombinationAnotherCommandHoldsIsRefusedWithItsNameAndTheOldOneStays) {
    ShortcutsPreferencesView view(shortcuts);
    view.resize(560, 600);
    view.show();
    auto* citation =
        view.findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_copyWithCitation"));
    auto* message = view.findChild<QLabel*>(QStringLiteral("shortcutMessage_copyWithCitation"));
    ASSERT_NE(citation, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(message->isVisibleTo(&view));

    // The row has a shortcut of its own first.
    QTest::mouseClick(citation, Qt::LeftButton);
    // With a shortcut of its own the row can show that a refusal keeps the old one. An empty row
    // couldn't tell "kept" from "never had one".
    pressChord(citation, {Qt::Key_Control, Qt::Key_Shift}, Qt::Key_Q);
    const auto old = shortcuts.shortcut(QStringLiteral("copyWithCitation"));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(citation->text(), old->displayText());

    // Ctrl+Alt+C is Capture Area's: refused, named, nothing of it left in the field.
    const auto area = shortcuts.shortcut(QStringLiteral("captureArea"));
    ASSERT_TRUE(area.has_value());
    // The message checked below spells these keys out, so the test stops here if the default of
    // Capture Area changes.
    ASSERT_EQ(area->displayText(), QStringLiteral("Ctrl+Alt+C"));
    QTest::mouseClick(citation, Qt::LeftButton);
    ASSERT_TRUE(citation->isRecording());
    // pressChord also lets go of all the keys, so the checks below see the state after the
    // releases: they must neither wipe the message nor bring text back into the field.
    pressChord(citation, {Qt::Key_Control, Qt::Key_Alt}, Qt::Key_C);
    EXPECT_TRUE(message->isVisibleTo(&view));
    EXPECT_EQ(message->text(),
              QStringLiteral("Ctrl+Alt+C is already the shortcut for \u201cCapture Area\u201d. "
                             "Press another combination, or Escape to keep the current one."));
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(citation->text(), QString()) << "the field must not stay on the refused keys";
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("copyWithCitation")), old);
    EXPECT_EQ(shortcuts.shortcut(QStringLiteral("captureArea")), area);

    // Escape ends the recording with the old shortcut shown and the message gone.
    QTest::keyClick(citation, Qt::Key_Escape);
    EXPECT_FALSE(citation->isRecording());
    EXPECT_EQ(citation->text(), old->displayText());
    EXPECT_FALSE(message->isVisibleTo(&view));

    // A key without Ctrl, Alt or Super says what it needs; another combination is then taken.
    QTest::mouseClick(citation, Qt::LeftButton);
    // Shift alone doesn't make a combination. The recorder refuses it as well, but with another
    // message, and goes on recording.
    pressChord(citation, {Qt::Key_Shift}, Qt::Key_K);
    EXPECT_EQ(message->text(), QStringLiteral("Use Ctrl, Alt or Super with the key."));
    EXPECT_EQ(citation->text(), QString());
    EXPECT_TRUE(citation->isRecording());
    // No new click comes before these keys: the recorder is still recording after the refusal, and
    // an accepted combination ends it and hides the message.
    pressChord(citation, {Qt::Key_Control, Qt::Key_Alt}, Qt::Key_Y);
    EXPECT_FALSE(citation->isRecording());
    EXPECT_FALSE(message->isVisibleTo(&view));
    EXPECT_EQ(citation->text(), QStringLiteral("Ctrl+Alt+Y"));
}

// While only modifiers are held the field shows them, and only those still held.
TEST_F(PreferencesFixture, TheRecorderShowsTheModifiersStillHeld) {
    ShortcutsPreferencesView view(shortcuts);
    view.show();
    auto* markdown =
        view.findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_copyAsMarkdown"));
    QTest::mouseClick(markdown, Qt::LeftButton);
    sendKey(markdown, QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(markdown->text(), QStringLiteral("Ctrl+"));
    sendKey(markdown, QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier);
    EXPECT_EQ(markdown->text(), QStringLiteral("Ctrl+Alt+"));
    // The release of Alt still reports Alt as held, because the state is the one before the event.
    // The recorder has to take it out itself, or the field would stay on "Ctrl+Alt+".
    sendKey(markdown, QEvent::KeyRelease, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(markdown->text(), QStringLiteral("Ctrl+"));
    sendKey(markdown, QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(markdown->text(), QString());
    // With all modifiers up again the field is empty but the recording goes on; pressing and
    // releasing modifiers doesn't end it.
    EXPECT_TRUE(markdown->isRecording());
}

TEST_F(PreferencesFixture, PresetsPickerStoresTheActivePresetAndSummarisesIt) {
    PresetsPreferencesView view(settings, presets);
    view.show();
    using Rows = QList<QPair<QString, QString>>;
    auto row = [](const char* a, const char* b) {
        return QPair<QString, QString>(QString::fromUtf8(a), QString::fromUtf8(b));
    };
    EXPECT_EQ(view.picker()->currentText(), QStringLiteral("Quick Capture"));
    // Quick Capture has no subfolder, and the summary leaves that row out instead of showing it
    // empty.
    EXPECT_EQ(view.configurationRows(),
              (Rows{row("Smart Crop", "Disabled"), row("Copy Mode", "Image")}));
    ASSERT_EQ(view.picker()->count(), 4);
    struct Case {
        const char* name;
        Rows rows;
    };
    // Quick Capture is active at the start and comes last, so each of the four choices changes the
    // stored name, and the Subfolder row has to disappear again at the end.
    const Case cases[] = {
        {"Lecture Notes",
         {row("Smart Crop", "Enabled"), row("Copy Mode", "Citation"),
          row("Subfolder", "Lectures")}},
        {"Code Snippet",
         {row("Smart Crop", "Disabled"), row("Copy Mode", "Image"), row("Subfolder", "Code")}},
        {"Assignment",
         {row("Smart Crop", "Enabled"), row("Copy Mode", "Multi-Format"),
          row("Subfolder", "Assignments")}},
        {"Quick Capture", {row("Smart Crop", "Disabled"), row("Copy Mode", "Image")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = view.picker()->findText(QString::fromUtf8(c.name));
        ASSERT_GE(index, 0);
        view.picker()->setCurrentIndex(index);
        // The signal is sent by hand, as in the theme test, because setting the index in code
        // doesn't count as a user's choice.
        Q_EMIT view.picker()->activated(index);
        EXPECT_EQ(stored().value(QStringLiteral("activePreset")).toString(),
                  QString::fromUtf8(c.name));
        EXPECT_EQ(view.configurationRows(), c.rows);
    }
    // A name PresetManager does not know: no entry matches and the configuration is missing.
    settings.setActivePreset(QStringLiteral("Gone"));
    // An index of -1 means that no entry is selected, so the picker doesn't claim a preset that
    // isn't in use.
    EXPECT_EQ(view.picker()->currentIndex(), -1);
    EXPECT_TRUE(view.configurationRows().isEmpty());
    EXPECT_EQ(view.form()->visibleSectionHeaders(), QStringList{});
    // A preset outside the four fixed names is never offered.
    QList<CapturePreset> list = presets.presets();
    CapturePreset extra;
    extra.id = QUuid::createUuid();
    extra.name = QStringLiteral("Extra");
    list << extra;
    // The preset is added at the end of the existing list and the whole list is put back, so the
    // four known presets remain and Extra is a real preset that the picker still leaves out.
    presets.setPresets(list);
    EXPECT_EQ(view.picker()->findText(QStringLiteral("Extra")), -1);

    // Each word starts with a capital and the rest becomes lower case, and a hyphen starts a new
    // word: "mULTI-format" gives "Multi-Format". Empty text stays empty.
    for (const auto& [in, out] :
         {std::pair{"Image", "Image"}, std::pair{"Multi-Format", "Multi-Format"},
          std::pair{"mULTI-format", "Multi-Format"}, std::pair{"", ""}})
        EXPECT_EQ(capitalizedWords(QString::fromUtf8(in)), QString::fromUtf8(out));
}

TEST(AboutViewTest, VersionLineWithItsStandIns) {
    struct Case {
        const char* version;
        const char* build;
        const char* line;
    };
    // The version and the build number fall back separately, to 1.0 and to 1. A version of spaces
    // counts as empty, so "  " with build 9 gives "Version 1.0 (9)".
    const Case cases[] = {{"2.3.4", "57", "Version 2.3.4 (57)"},
                          {"", "", "Version 1.0 (1)"},
                          {"  ", "9", "Version 1.0 (9)"},
                          {"0.1.0", "", "Version 0.1.0 (1)"}};
    for (const Case& c : cases) {
        AboutInfo info;
        info.version = QString::fromUtf8(c.version);
        info.buildNumber = QString::fromUtf8(c.build);
        EXPECT_EQ(AboutView::versionLine(info), QString::fromUtf8(c.line));
    }
    // This build's own values.
    const AboutInfo build = AboutInfo::fromBuild();
    EXPECT_EQ(AboutView::appVersion(build), QStringLiteral(TAVRINE_VERSION));
    EXPECT_FALSE(AboutView::buildNumber(build).isEmpty());
}

TEST(AboutViewTest, OnlyAnAddressThatCanBeFormedIsOpened) {
    struct Case {
        const char* text;
        bool opens;
    };
    // An address opens when it has the scheme http or https and a host; spaces around it are cut
    // off. Refused are empty text, a bare name without a scheme, a scheme without a host, other
    // schemes, a user name with a password, and a space inside the host.
    const Case cases[] = {
        {"https://tavrine.test", true},
        {"https://tavrine.test/#faq", true},
        {"http://127.0.0.1:8080/x", true},
        {" https://x.com/tavrine ", true},
        {"", false},
        {"tavrine.test", false},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://tavrine.test", false},
        {"https://user:pw@tavrine.test", false},
        {"https://exa mple.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The callback of the page refers to this list, so the list is declared before the page
        // and outlives it within each round.
        QList<QUrl> opened;
        AboutInfo info;
        info.websiteAddress = QString::fromUtf8(c.text);
        AboutView view({.info = info, .applicationIcon = QIcon(), .openURL = [&](const QUrl& url) {
                            opened << url;
                        }});
        // The button is there for a refused address too; it is the click that must do nothing.
        QTest::mouseClick(view.linkButton(QStringLiteral("Website")), Qt::LeftButton);
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
        // The static function and the click are compared with the same expected answer, so the two
        // can't come to different rules.
        EXPECT_EQ(AboutView::linkAddress(QString::fromUtf8(c.text)).has_value(), c.opens);
        // The checks above don't stop the test, so the list is tested again before its first
        // element is taken.
        if (c.opens && !opened.isEmpty()) {
            EXPECT_EQ(opened.first(), QUrl(QString::fromUtf8(c.text).trimmed()));
        }
    }
}

TEST_F(PreferencesFixture, AboutLinksOpenTheirBuildSettings) {
    const PreferencesDependencies d = dependencies();
    AboutView view({.info = d.about, .applicationIcon = QIcon(), .openURL = d.openURL});
    // The clicks follow the order of the addresses in the fixture, and the list compared below
    // shows both that each button has its own address and that one click opens it once.
    for (const char* title : {"Website", "Support", "X"}) {
        QPushButton* link = view.linkButton(QLatin1String(title));
        ASSERT_NE(link, nullptr) << title;
        EXPECT_EQ(link->accessibleName(), QLatin1String(title));
        QTest::mouseClick(link, Qt::LeftButton);
    }
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(QStringLiteral("https://a.test")),
                                   QUrl(QStringLiteral("https://a.test/#faq")),
                                   QUrl(QStringLiteral("https://x.test/a"))}));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("versionLine"))->text(),
              QStringLiteral("Version 2.3.4 (57)"));
}

TEST_F(PreferencesFixture, WelcomeIsListedUntilSeenAndLetsGoMovesToGeneral) {
    EXPECT_EQ(WelcomePreferencesView::tourTexts(),
              (QStringList{QStringLiteral("Shortcuts — Customize your capture hotkeys"),
                           QStringLiteral("Presets — Different modes for different workflows"),
                           QStringLiteral("General — Output format, save location, and more")}));
    PreferencesWindowController controller(dependencies());
    controller.show();
    PreferencesView* view = controller.view();
    ASSERT_NE(view, nullptr);
    QWidget* window = controller.presenter().window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrine Preferences"));
    EXPECT_EQ(window->minimumSize(), QSize(560, 520));
    EXPECT_EQ(view->selectedTab(), PreferencesTab::welcome);
    ASSERT_EQ(view->tabButtons().size(), 5);
    EXPECT_TRUE(view->tabButtons().first()->isChecked());
    for (PreferencesTabButton* b : view->tabButtons())
        EXPECT_EQ(b->accessibleName(), preferencesTabTitle(b->tab()));

    auto* welcome = qobject_cast<WelcomePreferencesView*>(view->page());
    ASSERT_NE(welcome, nullptr);
    // One click has to do three things: mark Welcome as seen, move to General, and take Welcome
    // out of the bar, which leaves four tabs with General first and checked.
    QTest::mouseClick(welcome->continueButton(), Qt::LeftButton);
    EXPECT_TRUE(settings.hasSeenWelcome());
    EXPECT_EQ(view->selectedTab(), PreferencesTab::general);
    EXPECT_NE(qobject_cast<GeneralPreferencesView*>(view->page()), nullptr);
    ASSERT_EQ(view->tabButtons().size(), 4);
    EXPECT_EQ(view->tabButtons().first()->tab(), PreferencesTab::general);
    EXPECT_TRUE(view->tabButtons().first()->isChecked());
    EXPECT_TRUE(stored().value(QStringLiteral("hasSeenWelcome")).toBool());
    window->close();
    // The short wait lets the events that follow the closing run while the controller still
    // exists.
    QTest::qWait(10);
}

// Escape and Ctrl+W close the preferences window, as its close button does; while a shortcut is
// being recorded they are keys for the recorder: Escape stops the recording, Ctrl+W is recorded.
TEST_F(PreferencesFixture, EscapeAndCtrlWCloseTheWindowUnlessAShortcutIsBeingRecorded) {
    // One controller serves both rounds: the key closes the window at the end of the first, and
    // the next show has to open it again.
    PreferencesWindowController controller(dependencies());
    for (const QKeyCombination key :
         {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL, Qt::Key_W)}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        controller.show(PreferencesTab::shortcuts);
        QWidget* window = controller.presenter().window();
        ASSERT_NE(window, nullptr);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        auto* recorder =
            window->findChild<ShortcutRecorder*>(QStringLiteral("shortcutRecorder_copyAsMarkdown"));
        ASSERT_NE(recorder, nullptr);
        QTest::mouseClick(recorder, Qt::LeftButton);
        ASSERT_TRUE(recorder->isRecording());
        // The same key is pressed twice in a round. This first press belongs to the recorder and
        // must end the recording with the window still open; the second, with no recording
        // running, closes it.
        QTest::keyClick(recorder, key.key(), key.keyboardModifiers());
        EXPECT_FALSE(recorder->isRecording());
        ASSERT_EQ(controller.presenter().window(), window)
            << "the recorder's key closed the window";

        // A real key press arrives at the widget that has the focus, so the test sends it there
        // and falls back to the window when nothing has the focus.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : window, key.key(), key.keyboardModifiers());
        EXPECT_EQ(controller.presenter().window(), nullptr);
        // Widgets given to deleteLater are destroyed here, so nothing of the closed window is left
        // when the next round opens its own.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(PreferencesFixture, TheWindowOpensOnWelcomeFirstAndOnGeneralAfter) {
    PreferencesWindowController controller(dependencies());
    controller.show();
    PreferencesView* view = controller.view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::welcome);
    // Clicking Welcome again changes nothing; clicking Shortcuts leaves it for good.
    QTest::mouseClick(view->tabButtons()[0], Qt::LeftButton);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::welcome);
    EXPECT_FALSE(settings.hasSeenWelcome());
    // With all five tabs listed, index 2 is Shortcuts, after Welcome and General. Leaving Welcome
    // this way marks it as seen, just as its continue button does.
    QTest::mouseClick(view->tabButtons()[2], Qt::LeftButton);
    EXPECT_EQ(view->selectedTab(), PreferencesTab::shortcuts);
    EXPECT_TRUE(settings.hasSeenWelcome());
    EXPECT_EQ(view->tabButtons().size(), 4);

    // Shown again while visible: the same window and page.
    QWidget* window = controller.presenter().window();
    // Without a tab, show() on an open window keeps the page the user is on instead of going back
    // to the first one.
    controller.show();
    EXPECT_EQ(controller.presenter().window(), window);
    EXPECT_EQ(controller.view()->selectedTab(), PreferencesTab::shortcuts);

    // Closed and opened again: General.
    window->close();
    QTest::qWait(10);
    EXPECT_EQ(controller.presenter().window(), nullptr);
    controller.show();
    ASSERT_NE(controller.view(), nullptr);
    // A newly opened window starts on General, not on Shortcuts, which was selected when the old
    // one closed. The view is asked for again because it belongs to the new window.
    EXPECT_EQ(controller.view()->selectedTab(), PreferencesTab::general);
    EXPECT_NE(qobject_cast<GeneralPreferencesView*>(controller.view()->page()), nullptr);

    // A tab the bar does not list is shown as the page, with no button highlighted.
    controller.show(PreferencesTab::welcome);
    // Asking for Welcome by name works even after it has been seen; being listed in the bar and
    // being shown as the page are separate things.
    EXPECT_EQ(controller.view()->selectedTab(), PreferencesTab::welcome);
    EXPECT_NE(qobject_cast<WelcomePreferencesView*>(controller.view()->page()), nullptr);
    for (PreferencesTabButton* b : controller.view()->tabButtons()) EXPECT_FALSE(b->isChecked());
    controller.presenter().window()->close();
    QTest::qWait(10);
}

// The folder chooser behind "Browse..." opens in the save folder (else Pictures), never in the
// process's working folder, under a title that says what is chosen.
TEST(FolderChooser, OpensWhereTheScreenshotsAreKeptUnderItsTitle) {
    const QString saveFolder = test::makeTempFolder(QStringLiteral("shots"));
    const QString pictures = paths::picturesDirectory();
    // The folder must exist because canonicalPath gives an empty string for a path that doesn't,
    // and the comparison below relies on real paths.
    ASSERT_TRUE(QDir().mkpath(pictures));
    // The first case opens in the save folder itself. The second names a folder that doesn't
    // exist, so the chooser has to fall back to Pictures.
    const std::pair<QString, QString> cases[] = {
        {saveFolder, saveFolder},
        {saveFolder + QStringLiteral("/not-there"), pictures},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting.toStdString());
        bool done = false;
        // The chooser runs as a task so that the test can go on, find the dialog and close it. The
        // setting is copied under its own name because it is a structured binding, which a default
        // capture couldn't take before C++20.
        spawn([&, setting = setting](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<std::optional<QString>> running =
                GeneralPreferencesView::runFolderChooser(nullptr, setting);
            co_await std::move(running);
            done = true;
        });
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The chooser doesn't hand out its dialog, so the test looks for a visible file
                // dialog among the top-level windows until one appears.
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
                return dialog != nullptr;
            },
            test::kEventWaitMs));
        // Canonical paths have symbolic links resolved, so a temporary folder reached through a
        // link still compares equal.
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(expected).canonicalPath());
        EXPECT_NE(dialog->directory().canonicalPath(), QDir::current().canonicalPath());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose the Screenshots Folder"));
        // Rejecting the dialog lets the waiting coroutine finish and set done. The round waits for
        // that, because the coroutine refers to variables of this round.
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    }
}

}  // namespace
}  // namespace tavrine
