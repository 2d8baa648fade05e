#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

#include "platform/concurrency/Tasks.h"
#include "platform/system/LoginItem.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace tavrine {

class AppSettings;
class MiddleElidedLabel;
class NoteLabel;
class PreferencesForm;
class PreferencesSection;
class SegmentedControl;
class SwitchRow;

// The sentence shown under "Launch at Login" for a login-item failure, chosen by its code alone.
// The Applications folder is named by its path.
QString launchAtLoginErrorMessage(const LoginItemError& error,
                                  const QString& applicationsDirectory);

// The General page of the preferences: the settings of AppSettings as switches and pickers in
// seven sections ("Output" only while screenshots are saved to disk), the folder chooser of the
// save location and the Launch at Login switch over the login item. Every control writes its
// setting at once. Made anew each time the tab is shown. Main thread.
class GeneralPreferencesView : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        AppSettings& settings;
        LoginItemService& loginItem;
        // Asks the user for a folder; nothing when cancelled.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)> chooseDirectory;
        // The built-in beautify themes, in order.
        QStringList beautifyThemeNames = builtInBeautifyThemeNames();
        // The Applications folder, as the login-item messages name it.
        QString applicationsDirectory;
        // Why this build can never check for updates, or nothing: with a reason, "Check for
        // Updates Automatically" is off and disabled, the reason on a line under it.
        std::optional<QString> updateChecksUnavailableReason;
    };

    explicit GeneralPreferencesView(Dependencies dependencies, QWidget* parent = nullptr);
    ~GeneralPreferencesView() override;

    static QStringList builtInBeautifyThemeNames();
    // The folder chooser of the desktop: a folder dialog titled folderChooserTitle, window-modal
    // over parent, opened in the save folder when it exists (else Pictures, else home).
    static QCoro::Task<std::optional<QString>> runFolderChooser(QWidget* parent,
                                                                QString saveDirectory = QString());
    static inline const QString folderChooserTitle =
        QStringLiteral("Choose the Screenshots Folder");

    // Registers or removes the login item for the new value of launchAtLogin; on failure logs
    // it, shows the message and turns the setting back (without acting on that turn).
    void applyLaunchAtLogin(bool value);
    // Runs the folder chooser; a chosen folder becomes the save location.
    void chooseSaveDirectory();

    // What the page shows, for tests and the accessibility tree.
    std::optional<QString> launchAtLoginError() const { return m_launchAtLoginError; }
    PreferencesForm* form() const { return m_form; }

private:
    void build();
    void refresh();
    SwitchRow* addSwitch(PreferencesSection* section, const QString& title, const char* property);

    Dependencies m_deps;
    std::optional<QString> m_launchAtLoginError;
    bool m_reverting = false;
    PreferencesForm* m_form = nullptr;
    QLabel* m_launchAtLoginMessage = nullptr;
    NoteLabel* m_clipboardOnlyNote = nullptr;
    PreferencesSection* m_outputSection = nullptr;
    MiddleElidedLabel* m_saveLocation = nullptr;
    SegmentedControl* m_imageFormat = nullptr;
    QComboBox* m_theme = nullptr;
    TaskHandle m_chooser;
};

}  // namespace tavrine
