/*
 * Holds the preferences in memory between a user-defaults store and the rest of the application.
 * Construction fills the fields from the store and then runs the shortcut migrations, which work
 * on the shortcut store and their own flags, not on the fields. After that, setters go through one
 * template that updates the field, restarts the save timer and signals a change; when the timer
 * fires, the whole set is written in one call. The defaults store, the scheduler and a shortcut
 * store passed in are held by reference, so they must outlive their use here.
 */
#include "model/AppSettings.h"

#include <QVariantMap>

#include "model/ShortcutStore.h"
#include "model/UserDefaultsShortcutStore.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

// The store's own Boolean lookup: a Boolean is itself, a number is true when not zero, a text is
// true when, after leading white space, an optional sign and leading zeros, it starts with one of
// "YyTt" or a digit 1-9. Anything else, or a missing key, is false.
bool plainBool(const QVariant& value) {
    // Sorts by the stored type first, so the same value can differ by form: the number 0.5 is
    // true, while the text "0.5" is false, because after its zero comes a point.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toLongLong() != 0;
        case QMetaType::Double:
            return value.toDouble() != 0.0;
        case QMetaType::QString: {
            const QString text = value.toString();
            qsizetype i = 0;
            while (i < text.size() && text.at(i).isSpace()) ++i;
            // At most one sign is skipped. " -007" loses its space, sign and zeros and is true by
            // its 7; "+-1" stops at the second sign and is false.
            if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) ++i;
            while (i < text.size() && text.at(i) == u'0') ++i;
            // Empty text, or text with only spaces, a sign and zeros, such as "+00", has nothing
            // left to judge.
            if (i >= text.size()) return false;
            const QChar c = text.at(i);
            return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
        }
        default:
            return false;
    }
}

// One old default to clear away: the shortcut's name and the combination it once had, under the
// flag that records the step as done. Several steps may share a flag, and then they run together.
struct MigrationStep {
    const char* flag;
    ShortcutName name;
    int oldModifiers;
    int oldKeyCode;
};

// Modifier masks of the earlier defaults. They are compared as whole values, so a shortcut with
// one more modifier does not match.
constexpr int commandShift = carbonModifier::command | carbonModifier::shift;
constexpr int controlOption = carbonModifier::control | carbonModifier::option;

}  // namespace

// The shortcut store is created before the other constructor runs, because that one already
// migrates through it.
AppSettings::AppSettings(UserDefaults& defaults, Scheduler& scheduler, QObject* parent)
    : AppSettings(defaults, scheduler, *new UserDefaultsShortcutStore(defaults), parent) {
    // Takes ownership of the store created above. The reference names that heap object only in
    // this constructor; with a store passed in by the caller, the owning pointer stays empty.
    m_ownedShortcuts.reset(&m_shortcuts);
}

AppSettings::AppSettings(UserDefaults& defaults, Scheduler& scheduler, ShortcutStore& shortcuts,
                         QObject* parent)
    : QObject(parent), m_defaults(defaults), m_scheduler(scheduler), m_shortcuts(shortcuts) {
    // Fills the fields directly, not through the setters, so creation emits no change signal and
    // starts no save timer.
    load();
    migrateHotKeyDefaults();
}

AppSettings::~AppSettings() {
    // The scheduled callback holds a bare pointer to this object, so it must not fire after
    // destruction. The waiting write is dropped, not carried out: an owner that needs the last
    // changes stored calls saveImmediately() first.
    m_saveTask.cancel();
}

QStringList AppSettings::settingKeys() {
    // The same names are spelled out again in load() and saveImmediately(); a new setting has to
    // be added in all three places.
    return {QStringLiteral("saveDirectory"),
            QStringLiteral("autoCopyToClipboard"),
            QStringLiteral("autoSaveToDisk"),
            QStringLiteral("smartCropEnabled"),
            QStringLiteral("playCaptureSound"),
            QStringLiteral("activePreset"),
            QStringLiteral("hasCompletedOnboarding"),
            QStringLiteral("imageFormat"),
            QStringLiteral("autoContextDetection"),
            QStringLiteral("launchAtLogin"),
            QStringLiteral("checkForUpdatesAutomatically"),
            QStringLiteral("hasSeenWelcome"),
            QStringLiteral("autoClearClipboard"),
            QStringLiteral("autoDetectPII"),
            QStringLiteral("beautifyThemeName"),
            QStringLiteral("smartMetadataEnabled"),
            QStringLiteral("semanticSearchEnabled"),
            QStringLiteral("lowProfileCaptureEnabled"),
            QStringLiteral("anonymousDiagnosticsEnabled")};
}

// Only builds the path; the folder is not created here.
QString AppSettings::defaultSaveDirectory() {
    return paths::picturesDirectory() + QStringLiteral("/Tavrine");
}

void AppSettings::load() {
    const QString fallbackDirectory = defaultSaveDirectory();
    m_saveDirectory =
        m_defaults.string(QStringLiteral("saveDirectory")).value_or(fallbackDirectory);
    m_autoCopyToClipboard =
        m_defaults.boolValue(QStringLiteral("autoCopyToClipboard")).value_or(true);
    m_autoSaveToDisk = m_defaults.boolValue(QStringLiteral("autoSaveToDisk")).value_or(false);
    m_smartCropEnabled = m_defaults.boolValue(QStringLiteral("smartCropEnabled")).value_or(true);
    m_playCaptureSound = m_defaults.boolValue(QStringLiteral("playCaptureSound")).value_or(false);
    m_activePreset =
        m_defaults.string(QStringLiteral("activePreset")).value_or(QStringLiteral("Quick Capture"));
    // Read more leniently than the other switches, through plainBool(): a stored 1 or the text
    // "YES" counts as completed, and a missing key as not completed.
    m_hasCompletedOnboarding =
        plainBool(m_defaults.object(QStringLiteral("hasCompletedOnboarding")));
    // Whatever text is stored is taken as it is; it is not compared with a list of known formats,
    // and neither is the preset or the theme name.
    m_imageFormat =
        m_defaults.string(QStringLiteral("imageFormat")).value_or(QStringLiteral("png"));
    m_autoContextDetection =
        m_defaults.boolValue(QStringLiteral("autoContextDetection")).value_or(true);
    m_launchAtLogin = m_defaults.boolValue(QStringLiteral("launchAtLogin")).value_or(false);
    m_checkForUpdatesAutomatically =
        m_defaults.boolValue(QStringLiteral("checkForUpdatesAutomatically")).value_or(true);
    m_hasSeenWelcome = plainBool(m_defaults.object(QStringLiteral("hasSeenWelcome")));
    m_autoClearClipboard =
        m_defaults.boolValue(QStringLiteral("autoClearClipboard")).value_or(false);
    m_autoDetectPII = m_defaults.boolValue(QStringLiteral("autoDetectPII")).value_or(false);
    m_beautifyThemeName =
        m_defaults.string(QStringLiteral("beautifyThemeName")).value_or(QStringLiteral("Clean"));
    m_smartMetadataEnabled =
        m_defaults.boolValue(QStringLiteral("smartMetadataEnabled")).value_or(true);
    m_semanticSearchEnabled =
        m_defaults.boolValue(QStringLiteral("semanticSearchEnabled")).value_or(true);
    m_lowProfileCaptureEnabled =
        m_defaults.boolValue(QStringLiteral("lowProfileCaptureEnabled")).value_or(false);
    m_anonymousDiagnosticsEnabled =
        m_defaults.boolValue(QStringLiteral("anonymousDiagnosticsEnabled")).value_or(false);
}

// The common path of all the setters. The signal is passed as a pointer to a member function, so
// each setter only names its field and its signal.
template <typename T, typename Signal>
void AppSettings::write(T& field, const T& value, Signal signal) {
    assertMainThread("AppSettings property write");
    if (field == value) {
        // Writing an equal value still restarts the timer, so it also postpones a save that was
        // already waiting.
        scheduleSave();
        return;
    }
    field = value;
    scheduleSave();
    // Emitted last, when the field holds the new value and the save is scheduled. A slot can
    // therefore read the property or set another one, which just restarts the timer.
    Q_EMIT(this->*signal)();
}

void AppSettings::setSaveDirectory(const QString& value) {
    write(m_saveDirectory, QString(value), &AppSettings::saveDirectoryChanged);
}

void AppSettings::setAutoCopyToClipboard(bool value) {
    write(m_autoCopyToClipboard, value, &AppSettings::autoCopyToClipboardChanged);
}

void AppSettings::setAutoSaveToDisk(bool value) {
    write(m_autoSaveToDisk, value, &AppSettings::autoSaveToDiskChanged);
}

void AppSettings::setSmartCropEnabled(bool value) {
    write(m_smartCropEnabled, value, &AppSettings::smartCropEnabledChanged);
}

void AppSettings::setPlayCaptureSound(bool value) {
    write(m_playCaptureSound, value, &AppSettings::playCaptureSoundChanged);
}

void AppSettings::setActivePreset(const QString& value) {
    write(m_activePreset, QString(value), &AppSettings::activePresetChanged);
}

void AppSettings::setHasCompletedOnboarding(bool value) {
    write(m_hasCompletedOnboarding, value, &AppSettings::hasCompletedOnboardingChanged);
}

void AppSettings::setImageFormat(const QString& value) {
    write(m_imageFormat, QString(value), &AppSettings::imageFormatChanged);
}

void AppSettings::setAutoContextDetection(bool value) {
    write(m_autoContextDetection, value, &AppSettings::autoContextDetectionChanged);
}

// Records the choice and signals it, nothing more: the system's own login entries are not touched
// by this class.
void AppSettings::setLaunchAtLogin(bool value) {
    write(m_launchAtLogin, value, &AppSettings::launchAtLoginChanged);
}

void AppSettings::setCheckForUpdatesAutomatically(bool value) {
    write(m_checkForUpdatesAutomatically, value, &AppSettings::checkForUpdatesAutomaticallyChanged);
}

void AppSettings::setHasSeenWelcome(bool value) {
    write(m_hasSeenWelcome, value, &AppSettings::hasSeenWelcomeChanged);
}

void AppSettings::setAutoClearClipboard(bool value) {
    write(m_autoClearClipboard, value, &AppSettings::autoClearClipboardChanged);
}

void AppSettings::setAutoDetectPII(bool value) {
    write(m_autoDetectPII, value, &AppSettings::autoDetectPIIChanged);
}

void AppSettings::setBeautifyThemeName(const QString& value) {
    write(m_beautifyThemeName, QString(value), &AppSettings::beautifyThemeNameChanged);
}

void AppSettings::setSmartMetadataEnabled(bool value) {
    write(m_smartMetadataEnabled, value, &AppSettings::smartMetadataEnabledChanged);
}

void AppSettings::setSemanticSearchEnabled(bool value) {
    write(m_semanticSearchEnabled, value, &AppSettings::semanticSearchEnabledChanged);
}

void AppSettings::setLowProfileCaptureEnabled(bool value) {
    write(m_lowProfileCaptureEnabled, value, &AppSettings::lowProfileCaptureEnabledChanged);
}

void AppSettings::setAnonymousDiagnosticsEnabled(bool value) {
    write(m_anonymousDiagnosticsEnabled, value, &AppSettings::anonymousDiagnosticsEnabledChanged);
}

// Each call starts the wait afresh. Property writes at 0, 200 and 400 ms lead to a single save at
// about 700 ms, and writes that keep coming less than 300 ms apart keep putting it off.
void AppSettings::scheduleSave() {
    m_saveTask.cancel();
    m_saveTask = m_scheduler.schedule(saveDebounceInterval, [this] {
        // Cleared before the save, so that hasPendingSave() no longer reports a wait that is over.
        m_saveTask = TimerHandle();
        saveImmediately();
    });
}

// Writes every field, changed or not. After the first save the store therefore holds explicit
// values for settings the user never touched, and a later change of a fallback in load() no longer
// reaches that user.
void AppSettings::saveImmediately() {
    QVariantMap values;
    values.insert(QStringLiteral("saveDirectory"), m_saveDirectory);
    values.insert(QStringLiteral("autoCopyToClipboard"), m_autoCopyToClipboard);
    values.insert(QStringLiteral("autoSaveToDisk"), m_autoSaveToDisk);
    values.insert(QStringLiteral("smartCropEnabled"), m_smartCropEnabled);
    values.insert(QStringLiteral("playCaptureSound"), m_playCaptureSound);
    values.insert(QStringLiteral("activePreset"), m_activePreset);
    values.insert(QStringLiteral("hasCompletedOnboarding"), m_hasCompletedOnboarding);
    values.insert(QStringLiteral("imageFormat"), m_imageFormat);
    values.insert(QStringLiteral("autoContextDetection"), m_autoContextDetection);
    values.insert(QStringLiteral("launchAtLogin"), m_launchAtLogin);
    values.insert(QStringLiteral("checkForUpdatesAutomatically"), m_checkForUpdatesAutomatically);
    values.insert(QStringLiteral("hasSeenWelcome"), m_hasSeenWelcome);
    values.insert(QStringLiteral("autoClearClipboard"), m_autoClearClipboard);
    values.insert(QStringLiteral("autoDetectPII"), m_autoDetectPII);
    values.insert(QStringLiteral("beautifyThemeName"), m_beautifyThemeName);
    values.insert(QStringLiteral("smartMetadataEnabled"), m_smartMetadataEnabled);
    values.insert(QStringLiteral("semanticSearchEnabled"), m_semanticSearchEnabled);
    values.insert(QStringLiteral("lowProfileCaptureEnabled"), m_lowProfileCaptureEnabled);
    values.insert(QStringLiteral("anonymousDiagnosticsEnabled"), m_anonymousDiagnosticsEnabled);
    m_defaults.setValues(values);
}

// Goes through the flags from V2 to V4 and runs the steps of each flag not yet set. For example,
// with only V2 set and captureWindow stored as control, option and 5, V2 is skipped, V3 looks at
// captureArea alone, and V4 finds the match and resets captureWindow.
void AppSettings::migrateHotKeyDefaults() {
    static const MigrationStep steps[] = {
        {"hotKeyDefaultsMigratedV2", ShortcutName::captureArea, commandShift,
         carbonKeyCode::digit4},
        {"hotKeyDefaultsMigratedV2", ShortcutName::captureWindow, commandShift,
         carbonKeyCode::digit5},
        {"hotKeyDefaultsMigratedV2", ShortcutName::captureFullscreen, commandShift,
         carbonKeyCode::digit3},
        {"hotKeyDefaultsMigratedV3", ShortcutName::captureArea, controlOption,
         carbonKeyCode::digit4},
        {"hotKeyDefaultsMigratedV4", ShortcutName::captureWindow, controlOption,
         carbonKeyCode::digit5},
        {"hotKeyDefaultsMigratedV4", ShortcutName::captureFullscreen, controlOption,
         carbonKeyCode::digit3},
    };
    // The names must match those in the table letter by letter: a step whose flag is not listed
    // here would not run.
    for (const char* flag :
         {"hotKeyDefaultsMigratedV2", "hotKeyDefaultsMigratedV3", "hotKeyDefaultsMigratedV4"}) {
        const QString key = QString::fromLatin1(flag);
        if (plainBool(m_defaults.object(key))) continue;
        // The flag goes first, so a step runs at most once even when it finds nothing to reset.
        m_defaults.set(key, true);
        // Flags are compared as text, since two equal literals need not share an address.
        for (const MigrationStep& step : steps)
            if (qstrcmp(step.flag, flag) == 0)
                resetShortcutIfStillDefault(step.name, step.oldModifiers, step.oldKeyCode);
    }
}

// Compares the stored combination with an old default and resets it only when modifiers and key
// code both match. A user who chose that very combination on purpose cannot be told apart and is
// reset as well.
void AppSettings::resetShortcutIfStillDefault(ShortcutName name, int oldModifiers, int oldKeyCode) {
    const std::optional<QString> stored = m_shortcuts.storedText(name);
    // Nothing stored means there is no old combination to clear.
    if (!stored) return;
    const std::optional<KeyCombination> combination = decodeStoredShortcut(*stored);
    // Text that does not decode to a combination is left as it is.
    if (!combination) return;
    if (combination->carbonModifiers == oldModifiers && combination->carbonKeyCode == oldKeyCode)
        m_shortcuts.resetToDefault(name);
}

}  // namespace tavrine
