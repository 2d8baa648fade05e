#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "model/ShortcutStore.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

class UserDefaults;

// The user's preferences over a user-defaults store. Each setting is read once at creation (a
// missing or wrongly typed value gives its default); every write of a property, even of the value
// it already holds, schedules a write of all 19 keys 300 ms after the last write. Only a real
// change emits the property's signal. Main thread only.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        QString saveDirectory READ saveDirectory WRITE setSaveDirectory NOTIFY saveDirectoryChanged)
    Q_PROPERTY(bool autoCopyToClipboard READ autoCopyToClipboard WRITE setAutoCopyToClipboard NOTIFY
                   autoCopyToClipboardChanged)
    Q_PROPERTY(bool autoSaveToDisk READ autoSaveToDisk WRITE setAutoSaveToDisk NOTIFY
                   autoSaveToDiskChanged)
    Q_PROPERTY(bool smartCropEnabled READ smartCropEnabled WRITE setSmartCropEnabled NOTIFY
                   smartCropEnabledChanged)
    Q_PROPERTY(bool playCaptureSound READ playCaptureSound WRITE setPlayCaptureSound NOTIFY
                   playCaptureSoundChanged)
    Q_PROPERTY(
        QString activePreset READ activePreset WRITE setActivePreset NOTIFY activePresetChanged)
    Q_PROPERTY(bool hasCompletedOnboarding READ hasCompletedOnboarding WRITE
                   setHasCompletedOnboarding NOTIFY hasCompletedOnboardingChanged)
    Q_PROPERTY(QString imageFormat READ imageFormat WRITE setImageFormat NOTIFY imageFormatChanged)
    Q_PROPERTY(bool autoContextDetection READ autoContextDetection WRITE setAutoContextDetection
                   NOTIFY autoContextDetectionChanged)
    Q_PROPERTY(
        bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool checkForUpdatesAutomatically READ checkForUpdatesAutomatically WRITE
                   setCheckForUpdatesAutomatically NOTIFY checkForUpdatesAutomaticallyChanged)
    Q_PROPERTY(bool hasSeenWelcome READ hasSeenWelcome WRITE setHasSeenWelcome NOTIFY
                   hasSeenWelcomeChanged)
    Q_PROPERTY(bool autoClearClipboard READ autoClearClipboard WRITE setAutoClearClipboard NOTIFY
                   autoClearClipboardChanged)
    Q_PROPERTY(
        bool autoDetectPII READ autoDetectPII WRITE setAutoDetectPII NOTIFY autoDetectPIIChanged)
    Q_PROPERTY(QString beautifyThemeName READ beautifyThemeName WRITE setBeautifyThemeName NOTIFY
                   beautifyThemeNameChanged)
    Q_PROPERTY(bool smartMetadataEnabled READ smartMetadataEnabled WRITE setSmartMetadataEnabled
                   NOTIFY smartMetadataEnabledChanged)
    Q_PROPERTY(bool semanticSearchEnabled READ semanticSearchEnabled WRITE setSemanticSearchEnabled
                   NOTIFY semanticSearchEnabledChanged)
    Q_PROPERTY(bool lowProfileCaptureEnabled READ lowProfileCaptureEnabled WRITE
                   setLowProfileCaptureEnabled NOTIFY lowProfileCaptureEnabledChanged)
    Q_PROPERTY(bool anonymousDiagnosticsEnabled READ anonymousDiagnosticsEnabled WRITE
                   setAnonymousDiagnosticsEnabled NOTIFY anonymousDiagnosticsEnabledChanged)

public:
    // The debounce of the save after a property write.
    static constexpr Milliseconds saveDebounceInterval{300};

    // Reads every setting from defaults, then runs the one-time shortcut migrations against the
    // shortcut store (by default one over the same defaults). Writes no setting.
    AppSettings(UserDefaults& defaults, Scheduler& scheduler, QObject* parent = nullptr);
    AppSettings(UserDefaults& defaults, Scheduler& scheduler, ShortcutStore& shortcuts,
                QObject* parent = nullptr);
    ~AppSettings() override;

    // The 19 keys, in table order; each key is the property's name.
    static QStringList settingKeys();
    // The user's Pictures folder followed by "Tavrine".
    static QString defaultSaveDirectory();

    UserDefaults& defaults() const { return m_defaults; }

    QString saveDirectory() const { return m_saveDirectory; }
    bool autoCopyToClipboard() const { return m_autoCopyToClipboard; }
    bool autoSaveToDisk() const { return m_autoSaveToDisk; }
    bool smartCropEnabled() const { return m_smartCropEnabled; }
    bool playCaptureSound() const { return m_playCaptureSound; }
    QString activePreset() const { return m_activePreset; }
    bool hasCompletedOnboarding() const { return m_hasCompletedOnboarding; }
    QString imageFormat() const { return m_imageFormat; }
    bool autoContextDetection() const { return m_autoContextDetection; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool checkForUpdatesAutomatically() const { return m_checkForUpdatesAutomatically; }
    bool hasSeenWelcome() const { return m_hasSeenWelcome; }
    bool autoClearClipboard() const { return m_autoClearClipboard; }
    bool autoDetectPII() const { return m_autoDetectPII; }
    QString beautifyThemeName() const { return m_beautifyThemeName; }
    bool smartMetadataEnabled() const { return m_smartMetadataEnabled; }
    bool semanticSearchEnabled() const { return m_semanticSearchEnabled; }
    bool lowProfileCaptureEnabled() const { return m_lowProfileCaptureEnabled; }
    bool anonymousDiagnosticsEnabled() const { return m_anonymousDiagnosticsEnabled; }

    void setSaveDirectory(const QString& value);
    void setAutoCopyToClipboard(bool value);
    void setAutoSaveToDisk(bool value);
    void setSmartCropEnabled(bool value);
    void setPlayCaptureSound(bool value);
    void setActivePreset(const QString& value);
    void setHasCompletedOnboarding(bool value);
    void setImageFormat(const QString& value);
    void setAutoContextDetection(bool value);
    void setLaunchAtLogin(bool value);
    void setCheckForUpdatesAutomatically(bool value);
    void setHasSeenWelcome(bool value);
    void setAutoClearClipboard(bool value);
    void setAutoDetectPII(bool value);
    void setBeautifyThemeName(const QString& value);
    void setSmartMetadataEnabled(bool value);
    void setSemanticSearchEnabled(bool value);
    void setLowProfileCaptureEnabled(bool value);
    void setAnonymousDiagnosticsEnabled(bool value);

    // Asks for a write of all settings 300 ms from now, replacing a write already asked for.
    void scheduleSave();
    // Writes all 19 settings now. Does not cancel a pending debounced write.
    void saveImmediately();
    // True while a debounced write is waiting.
    bool hasPendingSave() const { return m_saveTask.isValid(); }

    // The one-time shortcut default migrations, run by the constructors.
    void migrateHotKeyDefaults();
    void resetShortcutIfStillDefault(ShortcutName name, int oldModifiers, int oldKeyCode);

Q_SIGNALS:
    void saveDirectoryChanged();
    void autoCopyToClipboardChanged();
    void autoSaveToDiskChanged();
    void smartCropEnabledChanged();
    void playCaptureSoundChanged();
    void activePresetChanged();
    void hasCompletedOnboardingChanged();
    void imageFormatChanged();
    void autoContextDetectionChanged();
    void launchAtLoginChanged();
    void checkForUpdatesAutomaticallyChanged();
    void hasSeenWelcomeChanged();
    void autoClearClipboardChanged();
    void autoDetectPIIChanged();
    void beautifyThemeNameChanged();
    void smartMetadataEnabledChanged();
    void semanticSearchEnabledChanged();
    void lowProfileCaptureEnabledChanged();
    void anonymousDiagnosticsEnabledChanged();

private:
    void load();
    template <typename T, typename Signal>
    void write(T& field, const T& value, Signal signal);

    UserDefaults& m_defaults;
    Scheduler& m_scheduler;
    std::unique_ptr<ShortcutStore> m_ownedShortcuts;
    ShortcutStore& m_shortcuts;
    TimerHandle m_saveTask;

    QString m_saveDirectory;
    bool m_autoCopyToClipboard{};
    bool m_autoSaveToDisk{};
    bool m_smartCropEnabled{};
    bool m_playCaptureSound{};
    QString m_activePreset;
    bool m_hasCompletedOnboarding{};
    QString m_imageFormat;
    bool m_autoContextDetection{};
    bool m_launchAtLogin{};
    bool m_checkForUpdatesAutomatically{};
    bool m_hasSeenWelcome{};
    bool m_autoClearClipboard{};
    bool m_autoDetectPII{};
    QString m_beautifyThemeName;
    bool m_smartMetadataEnabled{};
    bool m_semanticSearchEnabled{};
    bool m_lowProfileCaptureEnabled{};
    bool m_anonymousDiagnosticsEnabled{};
};

}  // namespace tavrine
