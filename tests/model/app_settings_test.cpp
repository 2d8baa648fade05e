/*
 * Checks how AppSettings reads its values from UserDefaults and writes them back, how old shortcut
 * defaults are migrated, and how shortcuts and onboarding tips are turned into text. A setter
 * changes the value in memory and schedules one save of all settings 300 ms later. The clock is a
 * FakeTime, so nothing is saved until a test advances it or calls saveImmediately. Building
 * AppSettings with a shortcut store also runs the migrations, so stored shortcuts and flags must
 * be in place before that.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "FakeTime.h"
#include "model/AppSettings.h"
#include "model/ContextualOnboardingTip.h"
#include "model/UserDefaultsShortcutStore.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;
using namespace std::chrono_literals;

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    // The tests create their settings as locals, which are destroyed before these two members, so
    // the references they were given stay valid.
    UserDefaults defaults;
    test::FakeTime time;
};

}  // namespace

TEST_F(AppSettingsTest, EmptyStoreGivesDefaultsAndWritesNothingUntilTheFirstSave) {
    AppSettings settings(defaults, time);
    // The defaults checked here are what a new user gets. They are also what a stored value of the
    // wrong type falls back to in the typed settings.
    EXPECT_EQ(settings.saveDirectory(), paths::picturesDirectory() + "/Tavrine");
    EXPECT_TRUE(settings.autoCopyToClipboard());
    EXPECT_FALSE(settings.autoSaveToDisk());
    EXPECT_TRUE(settings.smartCropEnabled());
    EXPECT_FALSE(settings.playCaptureSound());
    EXPECT_EQ(settings.activePreset(), QStringLiteral("Quick Capture"));
    EXPECT_FALSE(settings.hasCompletedOnboarding());
    EXPECT_EQ(settings.imageFormat(), QStringLiteral("png"));
    EXPECT_TRUE(settings.autoContextDetection());
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_TRUE(settings.checkForUpdatesAutomatically());
    EXPECT_FALSE(settings.hasSeenWelcome());
    EXPECT_FALSE(settings.autoClearClipboard());
    EXPECT_FALSE(settings.autoDetectPII());
    EXPECT_EQ(settings.beautifyThemeName(), QStringLiteral("Clean"));
    EXPECT_TRUE(settings.smartMetadataEnabled());
    EXPECT_TRUE(settings.semanticSearchEnabled());
    EXPECT_FALSE(settings.lowProfileCaptureEnabled());
    EXPECT_FALSE(settings.anonymousDiagnosticsEnabled());

    // Building the settings and reading them must leave the store untouched.
    for (const QString& key : AppSettings::settingKeys())
        EXPECT_FALSE(defaults.contains(key)) << key.toStdString();
    // Far longer than the 300 ms delay, so this also shows that building the settings scheduled no
    // save.
    time.advance(10s);
    for (const QString& key : AppSettings::settingKeys()) EXPECT_FALSE(defaults.contains(key));

    // One changed setting is enough to write the complete set of keys, so the settings that were
    // never touched are stored with their default values.
    settings.setPlayCaptureSound(true);
    time.advance(300ms);
    // A setting that is added or removed changes this number.
    EXPECT_EQ(AppSettings::settingKeys().size(), 19);
    for (const QString& key : AppSettings::settingKeys())
        EXPECT_TRUE(defaults.contains(key)) << key.toStdString();
    // This value was never set, only written along with the changed one.
    EXPECT_EQ(defaults.string("saveDirectory"), paths::picturesDirectory() + "/Tavrine");
    EXPECT_EQ(defaults.boolValue("playCaptureSound"), true);
}

TEST_F(AppSettingsTest, StoredValuesAreReadByTheirLookupKind) {
    // Each case stores one raw value under one key and reads it back through the getter in read,
    // so settings with different types and lookup rules can share one loop.
    struct Case {
        const char* key;
        QVariant stored;
        std::function<QVariant(const AppSettings&)> read;
        QVariant expected;
    };
    // The same stored value can read differently by kind. The text "no" leaves autoCopyToClipboard
    // at its default of true, but makes hasSeenWelcome false. The number 0 does not switch off
    // smartCropEnabled, because it is not a Boolean, while the number 2 switches on
    // hasCompletedOnboarding. A date gives false both times, once as the default of autoSaveToDisk
    // and once from the store's lookup.
    const std::vector<Case> cases = {
        // Typed Booleans fall back to the default for anything but a Boolean.
        {"autoCopyToClipboard", QStringLiteral("no"),
         [](const AppSettings& s) { return QVariant(s.autoCopyToClipboard()); }, true},
        {"autoCopyToClipboard", false,
         [](const AppSettings& s) { return QVariant(s.autoCopyToClipboard()); }, false},
        {"smartCropEnabled", qint64(0),
         [](const AppSettings& s) { return QVariant(s.smartCropEnabled()); }, true},
        {"autoSaveToDisk", QDateTime::currentDateTimeUtc(),
         [](const AppSettings& s) { return QVariant(s.autoSaveToDisk()); }, false},
        // Plain Booleans go through the store's own Boolean lookup.
        {"hasSeenWelcome", QStringLiteral("YES"),
         [](const AppSettings& s) { return QVariant(s.hasSeenWelcome()); }, true},
        {"hasSeenWelcome", QStringLiteral("  007"),
         [](const AppSettings& s) { return QVariant(s.hasSeenWelcome()); }, true},
        {"hasSeenWelcome", QStringLiteral("no"),
         [](const AppSettings& s) { return QVariant(s.hasSeenWelcome()); }, false},
        {"hasCompletedOnboarding", qint64(2),
         [](const AppSettings& s) { return QVariant(s.hasCompletedOnboarding()); }, true},
        {"hasCompletedOnboarding", QDateTime::currentDateTimeUtc(),
         [](const AppSettings& s) { return QVariant(s.hasCompletedOnboarding()); }, false},
        // Text settings keep any text, even an empty or unknown one, and default otherwise.
        {"activePreset", QString(), [](const AppSettings& s) { return QVariant(s.activePreset()); },
         QString()},
        {"imageFormat", QStringLiteral("bmp"),
         [](const AppSettings& s) { return QVariant(s.imageFormat()); }, QStringLiteral("bmp")},
        {"beautifyThemeName", true,
         [](const AppSettings& s) { return QVariant(s.beautifyThemeName()); },
         QStringLiteral("Clean")},
        {"saveDirectory", qint64(5),
         [](const AppSettings& s) { return QVariant(s.saveDirectory()); },
         QString(paths::picturesDirectory() + "/Tavrine")},
    };
    for (const Case& c : cases) {
        // A new store for each case, so a value from an earlier case cannot affect this one.
        UserDefaults store;
        // Stored before the settings are built, so the value is already there when they first
        // look.
        store.set(QString::fromLatin1(c.key), c.stored);
        AppSettings settings(store, time);
        EXPECT_EQ(c.read(settings), c.expected)
            << c.key << " stored as " << c.stored.toString().toStdString();
    }
}

TEST_F(AppSettingsTest, WrongTypeIsReplacedByTheNextSave) {
    // The text is not a Boolean, so the setting takes its default of true, and the save then
    // writes that over the text.
    defaults.set("autoCopyToClipboard", QStringLiteral("nonsense"));
    AppSettings settings(defaults, time);
    // Saves without waiting for the delay, so the clock need not move.
    settings.saveImmediately();
    EXPECT_EQ(defaults.boolValue("autoCopyToClipboard"), true);
}

TEST_F(AppSettingsTest, WritesAreDebouncedAndEqualWritesStillSaveWithoutSignal) {
    AppSettings settings(defaults, time);
    QSignalSpy changed(&settings, &AppSettings::autoSaveToDiskChanged);

    // An equal write sends no signal but still starts the delay, which is how the default gets
    // stored.
    settings.setAutoSaveToDisk(false);  // the value it already has
    EXPECT_EQ(changed.count(), 0);
    // One millisecond short of the delay, then exactly on it, to pin down the 300 ms.
    time.advance(299ms);
    EXPECT_FALSE(defaults.contains("autoSaveToDisk"));
    time.advance(1ms);
    EXPECT_EQ(defaults.boolValue("autoSaveToDisk"), false);

    // Two writes 100 ms apart: one save, 300 ms after the second.
    defaults.remove("autoSaveToDisk");
    settings.setAutoSaveToDisk(true);
    EXPECT_EQ(changed.count(), 1);
    time.advance(100ms);
    // A different setting restarts the same delay. The first write is at 0 ms and this one at 100,
    // so nothing is stored at 399 and both values are stored at 400.
    settings.setActivePreset(QStringLiteral("Lecture Notes"));
    time.advance(299ms);
    EXPECT_FALSE(defaults.contains("autoSaveToDisk"));
    EXPECT_TRUE(settings.hasPendingSave());
    time.advance(1ms);
    EXPECT_EQ(defaults.boolValue("autoSaveToDisk"), true);
    EXPECT_EQ(defaults.string("activePreset"), QStringLiteral("Lecture Notes"));
    EXPECT_FALSE(settings.hasPendingSave());

    // Exactly one save: nothing is written again afterwards.
    defaults.remove("autoSaveToDisk");
    time.advance(10s);
    EXPECT_FALSE(defaults.contains("autoSaveToDisk"));
}

TEST_F(AppSettingsTest, ObserversSeeTheNewValueWhenNotified) {
    AppSettings settings(defaults, time);
    QString seen;
    // The observer reads the getter from inside the signal, so the setter must store the new value
    // before it notifies. The connection is direct, so seen is filled by the time the setter
    // returns.
    QObject::connect(&settings, &AppSettings::saveDirectoryChanged,
                     [&] { seen = settings.saveDirectory(); });
    settings.setSaveDirectory(QStringLiteral("/srv/shots"));
    EXPECT_EQ(seen, QStringLiteral("/srv/shots"));
}

TEST_F(AppSettingsTest, SaveImmediatelyWritesEveryKeyAndLeavesThePendingSave) {
    AppSettings settings(defaults, time);
    // Schedules the delayed save that the checks below expect to be still waiting after
    // saveImmediately.
    settings.setBeautifyThemeName(QStringLiteral("Ocean"));
    settings.saveImmediately();
    for (const QString& key : AppSettings::settingKeys()) EXPECT_TRUE(defaults.contains(key));
    EXPECT_EQ(defaults.string("beautifyThemeName"), QStringLiteral("Ocean"));
    EXPECT_EQ(defaults.boolValue("checkForUpdatesAutomatically"), true);
    // Saving at once does not cancel the save that is already scheduled.
    EXPECT_TRUE(settings.hasPendingSave());
    // Removed so that the scheduled save can be seen to write it again from memory.
    defaults.remove("beautifyThemeName");
    time.advance(300ms);
    EXPECT_EQ(defaults.string("beautifyThemeName"), QStringLiteral("Ocean"));
}

TEST_F(AppSettingsTest, DestroyedSettingsLeaveNoSaveBehind) {
    {
        // The settings are destroyed with a save still waiting. That save is dropped, not carried
        // out early, so a change made shortly before destruction is lost unless saveImmediately is
        // called.
        AppSettings settings(defaults, time);
        settings.setLaunchAtLogin(true);
    }
    // Well past the delay, so a save that outlived its object would have run by now.
    time.advance(1s);
    EXPECT_FALSE(defaults.contains("launchAtLogin"));
}

namespace {

// Builds the stored text of a shortcut. The modifiers come first here but second in
// KeyCombination, so the order is swapped inside; mixing up the two ints would still compile.
QString stored(int modifiers, int keyCode) {
    return encodeStoredShortcut(KeyCombination{keyCode, modifiers});
}

}  // namespace

TEST_F(AppSettingsTest, FreshStoreSetsEveryMigrationFlagAndResetsNothing) {
    UserDefaultsShortcutStore shortcuts(defaults);
    // Connected before the settings are built, because the migrations run in their constructor and
    // a reset there would otherwise go unseen.
    QSignalSpy changes(&shortcuts, &ShortcutStore::shortcutChanged);
    AppSettings settings(defaults, time, shortcuts);
    // The flags are set even when there was nothing to reset, so the steps count as done from the
    // first start.
    EXPECT_EQ(defaults.boolValue("hotKeyDefaultsMigratedV2"), true);
    EXPECT_EQ(defaults.boolValue("hotKeyDefaultsMigratedV3"), true);
    EXPECT_EQ(defaults.boolValue("hotKeyDefaultsMigratedV4"), true);
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(AppSettingsTest, MigrationsResetOnlyShortcutsStillAtOldDefaults) {
    // The second migration step looks for these modifiers with the digits 4, 5 and 3. The third
    // and fourth look for control and option instead, the third for the area shortcut and the
    // fourth for window and fullscreen.
    const int commandShift = carbonModifier::command | carbonModifier::shift;
    const int controlOption = carbonModifier::control | carbonModifier::option;
    // storedValue is what the store holds before the migration, and expectReset tells whether the
    // migration must remove it.
    struct Case {
        const char* description;
        QStringList flagsAlreadySet;
        ShortcutName name;
        QVariant storedValue;
        bool expectReset;
    };
    // Each step has its own flag. Control, option and 4 on the area shortcut passes the second
    // step unmatched and is reset by the third, but stays if the third step's flag is already set.
    // A reset needs the right name together with the right combination, so the old area keys on
    // captureRepeat are kept. Text that does not decode to a numeric key code is left as it is,
    // and so is an empty text, which marks a shortcut the user has cleared.
    const std::vector<Case> cases = {
        {"V2 area",
         {},
         ShortcutName::captureArea,
         stored(commandShift, carbonKeyCode::digit4),
         true},
        {"V2 window",
         {},
         ShortcutName::captureWindow,
         stored(commandShift, carbonKeyCode::digit5),
         true},
        {"V2 fullscreen",
         {},
         ShortcutName::captureFullscreen,
         stored(commandShift, carbonKeyCode::digit3),
         true},
        {"V3 area",
         {},
         ShortcutName::captureArea,
         stored(controlOption, carbonKeyCode::digit4),
         true},
        {"V4 window",
         {},
         ShortcutName::captureWindow,
         stored(controlOption, carbonKeyCode::digit5),
         true},
        {"V4 fullscreen",
         {},
         ShortcutName::captureFullscreen,
         stored(controlOption, carbonKeyCode::digit3),
         true},
        {"V2 already done",
         {"hotKeyDefaultsMigratedV2"},
         ShortcutName::captureArea,
         stored(commandShift, carbonKeyCode::digit4),
         false},
        {"V3 already done",
         {"hotKeyDefaultsMigratedV3"},
         ShortcutName::captureArea,
         stored(controlOption, carbonKeyCode::digit4),
         false},
        {"V4 already done",
         {"hotKeyDefaultsMigratedV4"},
         ShortcutName::captureWindow,
         stored(controlOption, carbonKeyCode::digit5),
         false},
        {"other combination",
         {},
         ShortcutName::captureArea,
         stored(controlOption, carbonKeyCode::c),
         false},
        {"old combination on another name",
         {},
         ShortcutName::captureRepeat,
         stored(commandShift, carbonKeyCode::digit4),
         false},
        {"missing key code",
         {},
         ShortcutName::captureArea,
         QStringLiteral(R"({"carbonModifiers":6144})"),
         false},
        {"text key code",
         {},
         ShortcutName::captureArea,
         QStringLiteral(R"({"carbonModifiers":6144,"carbonKeyCode":"21"})"),
         false},
        {"not JSON", {}, ShortcutName::captureArea, QStringLiteral("ctrl+alt+4"), false},
        {"JSON array", {}, ShortcutName::captureArea, QStringLiteral("[6144,21]"), false},
        {"cleared by the user", {}, ShortcutName::captureArea, QString(), false},
    };
    for (const Case& c : cases) {
        // The migrations leave their flags in the store, so a shared one would switch off the
        // steps for the cases that follow.
        UserDefaults store;
        // Flags and shortcut go in before AppSettings is built, since its constructor runs the
        // migrations.
        for (const QString& flag : c.flagsAlreadySet) store.set(flag, true);
        store.set(shortcutDefaultsKey(c.name), c.storedValue);
        UserDefaultsShortcutStore shortcuts(store);
        AppSettings settings(store, time, shortcuts);
        // A reset removes the key instead of writing the new default into it.
        EXPECT_EQ(!store.contains(shortcutDefaultsKey(c.name)), c.expectReset) << c.description;
        if (c.expectReset) {
            // With the key gone, the lookup falls back to the current default.
            EXPECT_EQ(shortcuts.shortcut(c.name), defaultShortcut(c.name)) << c.description;
        }
    }
}

TEST_F(AppSettingsTest, MigrationStepRunsOncePerUser) {
    const int commandShift = carbonModifier::command | carbonModifier::shift;
    UserDefaultsShortcutStore shortcuts(defaults);
    // Puts the old default in place before the first AppSettings is built, so there is something
    // to reset.
    shortcuts.setShortcut(ShortcutName::captureArea,
                          KeyCombination{carbonKeyCode::digit4, commandShift});
    { AppSettings first(defaults, time, shortcuts); }
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::captureArea),
              defaultShortcut(ShortcutName::captureArea));

    // The user chooses the old combination again: it stays.
    shortcuts.setShortcut(ShortcutName::captureArea,
                          KeyCombination{carbonKeyCode::digit4, commandShift});
    // Building the settings again stands for a later start of the program. The flag left by the
    // first one keeps the step from running, so the same combination now counts as the user's
    // choice.
    AppSettings second(defaults, time, shortcuts);
    EXPECT_EQ(shortcuts.shortcut(ShortcutName::captureArea),
              (KeyCombination{carbonKeyCode::digit4, commandShift}));
}

TEST(ShortcutStore, DefaultsAndStoredForm) {
    UserDefaults defaults;
    UserDefaultsShortcutStore store(defaults);
    const int controlOption = carbonModifier::control | carbonModifier::option;
    EXPECT_EQ(store.shortcut(ShortcutName::captureArea),
              (KeyCombination{carbonKeyCode::c, controlOption}));
    EXPECT_EQ(store.shortcut(ShortcutName::captureRepeat),
              (KeyCombination{carbonKeyCode::r, carbonModifier::shift | carbonModifier::command}));
    // Not every name has a default, so an untouched one may give no shortcut at all.
    EXPECT_FALSE(store.shortcut(ShortcutName::copyOCRText).has_value());
    // Setting no value clears the shortcut, which is not the same as leaving it unset:
    // captureWindow has a default, yet gives nothing until resetToDefault is called.
    store.setShortcut(ShortcutName::captureWindow, std::nullopt);
    EXPECT_FALSE(store.shortcut(ShortcutName::captureWindow).has_value());
    store.resetToDefault(ShortcutName::captureWindow);
    EXPECT_EQ(store.shortcut(ShortcutName::captureWindow),
              (KeyCombination{carbonKeyCode::w, controlOption}));
    // The braces hold the key code first and the modifiers second; both must survive the trip
    // through the stored text.
    EXPECT_EQ(decodeStoredShortcut(encodeStoredShortcut({8, 6144})), (KeyCombination{8, 6144}));
    EXPECT_EQ(shortcutDefaultsKey(ShortcutName::copyAsMarkdown),
              QStringLiteral("globalShortcut.copyAsMarkdown"));
    // The text form must lead back to the same name for every shortcut in the list, so a newly
    // added name needs both directions.
    for (ShortcutName n : allShortcutNames())
        EXPECT_EQ(shortcutNameFromText(shortcutNameText(n)), n);
}

TEST(ContextualOnboardingTip, RawValuesAndKeys) {
    // Raw values are matched exactly: "history" is known, while "History" and an empty text give
    // nothing.
    EXPECT_EQ(contextualOnboardingTipFromRawValue(QStringLiteral("history")),
              ContextualOnboardingTip::history);
    EXPECT_FALSE(contextualOnboardingTipFromRawValue(QStringLiteral("History")).has_value());
    EXPECT_FALSE(contextualOnboardingTipFromRawValue(QString()).has_value());
    EXPECT_EQ(contextualOnboardingTipDefaultsKey(ContextualOnboardingTip::share),
              QStringLiteral("contextualOnboardingTip.share"));
    // The order of the list is checked as well as its content.
    EXPECT_EQ(allContextualOnboardingTips(),
              (QList<ContextualOnboardingTip>{ContextualOnboardingTip::history,
                                              ContextualOnboardingTip::edit,
                                              ContextualOnboardingTip::share}));
}
