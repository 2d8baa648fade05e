#include "preferences/GeneralPreferencesView.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "model/AppSettings.h"
#include "platform/concurrency/ModalDialog.h"
#include "platform/foundation/Logger.h"
#include "platform/ui/AccessibleChoices.h"
#include "preferences/PreferencesWidgets.h"

namespace tavrine {

namespace {

const Logger& preferencesLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Preferences"));
    return logger;
}

// A switch of the page and the setting it is bound to.
struct SwitchBinding {
    const char* title;
    bool (AppSettings::*get)() const;
    void (AppSettings::*set)(bool);
    void (AppSettings::*changed)();
};

const QList<SegmentedControl::Choice>& imageFormatChoices() {
    static const QList<SegmentedControl::Choice> choices = {
        {QStringLiteral("PNG"), QStringLiteral("png")},
        {QStringLiteral("HEIC"), QStringLiteral("heic")},
        {QStringLiteral("JPEG"), QStringLiteral("jpeg")},
        {QStringLiteral("TIFF"), QStringLiteral("tiff")},
    };
    return choices;
}

}  // namespace

QString launchAtLoginErrorMessage(const LoginItemError& error,
                                  const QString& applicationsDirectory) {
    switch (error.code) {
        case 3:
        case 5:
            return QStringLiteral(
                "The login-item binary isn't signed correctly. Reinstall Tavrine from the latest "
                "release.");
        case 4:
        case 11:
            return QStringLiteral(
                "The system blocked login-item registration. Make the autostart folder writable "
                "and try again.");
        case 6:
            return QStringLiteral(
                       "No login item registered yet. Toggle again after launching once from ") +
                   applicationsDirectory + QStringLiteral(".");
        case 8:
        case 9:
        case 10:
            return QStringLiteral(
                       "The system rejected the login-item registration. Reinstall from ") +
                   applicationsDirectory + QStringLiteral(" and try again.");
        case 12:
            return QStringLiteral(
                "Tavrine is already registered as a login item. No action needed.");
        default:
            return QStringLiteral("Couldn't update Launch at Login (") + error.description +
                   QStringLiteral(").");
    }
}

QStringList GeneralPreferencesView::builtInBeautifyThemeNames() {
    return {QStringLiteral("Clean"), QStringLiteral("Ocean"), QStringLiteral("Sunset"),
            QStringLiteral("Midnight"), QStringLiteral("Neon")};
}

QCoro::Task<std::optional<QString>> GeneralPreferencesView::runFolderChooser(
    QWidget* parent, QString saveDirectory) {
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setWindowTitle(folderChooserTitle);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->setDirectory(ScreenshotArtifactCoordinator::dialogStartFolder(saveDirectory));
    QCoro::Task<int> showing = showModal(dialog);
    const int result = co_await showing;
    if (!dialog) co_return std::nullopt;
    std::optional<QString> chosen;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
        chosen = files.first();
    dialog->deleteLater();
    co_return chosen;
}

GeneralPreferencesView::GeneralPreferencesView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), m_deps(std::move(dependencies)) {
    setObjectName(QStringLiteral("generalPreferences"));
    build();
    refresh();
}

GeneralPreferencesView::~GeneralPreferencesView() {
    m_chooser.cancel();
}

SwitchRow* GeneralPreferencesView::addSwitch(PreferencesSection* section, const QString& title,
                                             const char* property) {
    auto* row = new SwitchRow(title);
    row->setObjectName(QString::fromLatin1(property));
    section->addRow(row);
    return row;
}

void GeneralPreferencesView::build() {
    AppSettings& settings = m_deps.settings;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_form = new PreferencesForm(this);
    layout->addWidget(m_form);

    auto bind = [this, &settings](PreferencesSection* section, const SwitchBinding& b,
                                  const char* property) {
        SwitchRow* row = addSwitch(section, QString::fromUtf8(b.title), property);
        row->setChecked((settings.*b.get)());
        AppSettings* s = &settings;
        connect(row, &QCheckBox::toggled, this, [s, b](bool on) { (s->*b.set)(on); });
        connect(s, b.changed, row, [s, b, row] {
            const QSignalBlocker block(row);
            row->setChecked((s->*b.get)());
        });
        return row;
    };

    // Startup.
    PreferencesSection* startup = m_form->addSection(QStringLiteral("Startup"));
    bind(startup,
         {"Launch at Login", &AppSettings::launchAtLogin, &AppSettings::setLaunchAtLogin,
          &AppSettings::launchAtLoginChanged},
         "launchAtLogin");
    m_launchAtLoginMessage = new QLabel();
    m_launchAtLoginMessage->setObjectName(QStringLiteral("launchAtLoginMessage"));
    m_launchAtLoginMessage->setTextFormat(Qt::PlainText);
    m_launchAtLoginMessage->setWordWrap(true);
    m_launchAtLoginMessage->setFont(captionFont(font()));
    startup->addRow(m_launchAtLoginMessage);
    if (const std::optional<QString>& reason = m_deps.updateChecksUnavailableReason) {
        // Without a release feed nothing is ever checked: the switch shows that, and why, and
        // leaves the stored setting alone.
        SwitchRow* updates = addSwitch(startup, QStringLiteral("Check for Updates Automatically"),
                                       "checkForUpdatesAutomatically");
        updates->setChecked(false);
        updates->setEnabled(false);
        updates->setAccessibleDescription(*reason);
        auto* note = new NoteLabel(*reason);
        note->setObjectName(QStringLiteral("updateChecksUnavailableNote"));
        startup->addRow(note);
    } else {
        bind(startup,
             {"Check for Updates Automatically", &AppSettings::checkForUpdatesAutomatically,
              &AppSettings::setCheckForUpdatesAutomatically,
              &AppSettings::checkForUpdatesAutomaticallyChanged},
             "checkForUpdatesAutomatically");
    }
    // The page acts on changes of the setting while it is shown, not on the value it opens with.
    connect(&settings, &AppSettings::launchAtLoginChanged, this, [this] {
        if (!m_reverting) applyLaunchAtLogin(m_deps.settings.launchAtLogin());
    });

    // Capture.
    PreferencesSection* capture = m_form->addSection(QStringLiteral("Capture"));
    bind(capture,
         {"Smart crop (trim whitespace)", &AppSettings::smartCropEnabled,
          &AppSettings::setSmartCropEnabled, &AppSettings::smartCropEnabledChanged},
         "smartCropEnabled");
    bind(capture,
         {"Play capture sound", &AppSettings::playCaptureSound, &AppSettings::setPlayCaptureSound,
          &AppSettings::playCaptureSoundChanged},
         "playCaptureSound");
    bind(capture,
         {"Auto-detect context", &AppSettings::autoContextDetection,
          &AppSettings::setAutoContextDetection, &AppSettings::autoContextDetectionChanged},
         "autoContextDetection");
    bind(capture,
         {"Low-profile capture", &AppSettings::lowProfileCaptureEnabled,
          &AppSettings::setLowProfileCaptureEnabled, &AppSettings::lowProfileCaptureEnabledChanged},
         "lowProfileCaptureEnabled");
    capture->addRow(new NoteLabel(QStringLiteral(
        "Reduces system-level side effects that may trigger browser event handlers (exam "
        "platforms, auto-save). Disables freeze snapshot. Window capture unavailable.")));

    // After Capture.
    PreferencesSection* after = m_form->addSection(QStringLiteral("After Capture"));
    bind(after,
         {"Copy to clipboard", &AppSettings::autoCopyToClipboard,
          &AppSettings::setAutoCopyToClipboard, &AppSettings::autoCopyToClipboardChanged},
         "autoCopyToClipboard");
    bind(after,
         {"Save to disk", &AppSettings::autoSaveToDisk, &AppSettings::setAutoSaveToDisk,
          &AppSettings::autoSaveToDiskChanged},
         "autoSaveToDisk");
    m_clipboardOnlyNote = new NoteLabel(
        QStringLiteral("Screenshots will only be copied to clipboard and won't use disk space."));
    m_clipboardOnlyNote->setObjectName(QStringLiteral("clipboardOnlyNote"));
    after->addRow(m_clipboardOnlyNote);

    // Output, only while saving to disk.
    m_outputSection = m_form->addSection(QStringLiteral("Output"));
    m_saveLocation = new MiddleElidedLabel();
    m_saveLocation->setObjectName(QStringLiteral("saveLocation"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setObjectName(QStringLiteral("browseSaveLocation"));
    browse->setAccessibleName(QStringLiteral("Browse..."));
    browse->setAccessibleDescription(QStringLiteral("Choose the save location"));
    browse->setFont(captionFont(font()));
    connect(browse, &QPushButton::clicked, this, [this] { chooseSaveDirectory(); });
    m_outputSection->addRow(
        new LabeledRow(QStringLiteral("Save location"), QList<QWidget*>{m_saveLocation, browse}));
    m_imageFormat = new SegmentedControl(imageFormatChoices());
    m_imageFormat->setObjectName(QStringLiteral("imageFormat"));
    m_imageFormat->setAccessibleName(QStringLiteral("Image format"));
    connect(m_imageFormat, &SegmentedControl::valueChosen, &settings, &AppSettings::setImageFormat);
    m_outputSection->addRow(new LabeledRow(QStringLiteral("Image format"), m_imageFormat));
    m_outputSection->addRow(new NoteLabel(QStringLiteral(
        "HEIC produces ~5× smaller files. Clipboard always uses PNG for compatibility.")));

    // Appearance.
    PreferencesSection* appearance = m_form->addSection(QStringLiteral("Appearance"));
    m_theme = new QComboBox();
    m_theme->setObjectName(QStringLiteral("beautifyThemeName"));
    m_theme->setAccessibleName(QStringLiteral("Beautify Theme"));
    accessibility::nameComboBoxByWhatItChooses(m_theme);
    for (const QString& name : m_deps.beautifyThemeNames) m_theme->addItem(name, name);
    connect(m_theme, &QComboBox::activated, this, [this](int index) {
        m_deps.settings.setBeautifyThemeName(m_theme->itemData(index).toString());
    });
    appearance->addRow(new LabeledRow(QStringLiteral("Beautify Theme"), m_theme));

    // On-device metadata.
    PreferencesSection* metadata = m_form->addSection(QStringLiteral("On-Device Metadata"));
    bind(metadata,
         {"Smart names, summaries & tags", &AppSettings::smartMetadataEnabled,
          &AppSettings::setSmartMetadataEnabled, &AppSettings::smartMetadataEnabledChanged},
         "smartMetadataEnabled");
    bind(metadata,
         {"Semantic search", &AppSettings::semanticSearchEnabled,
          &AppSettings::setSemanticSearchEnabled, &AppSettings::semanticSearchEnabledChanged},
         "semanticSearchEnabled");
    metadata->addRow(new NoteLabel(QStringLiteral(
        "A deterministic, extractive model on this computer picks descriptive filenames, "
        "one-line summaries and topic tags from the text in each screenshot; a small sentence "
        "encoder matches searches by meaning. The same text always gives the same result. No "
        "data leaves your computer.")));

    // Privacy.
    PreferencesSection* privacy = m_form->addSection(QStringLiteral("Privacy"));
    bind(privacy,
         {"Auto-detect sensitive info (PII)", &AppSettings::autoDetectPII,
          &AppSettings::setAutoDetectPII, &AppSettings::autoDetectPIIChanged},
         "autoDetectPII");
    privacy->addRow(new NoteLabel(QStringLiteral(
        "Scans screenshots for emails, phone numbers, credit cards, API keys, and other sensitive "
        "data. Detected items appear in the Quick Access overlay for review before redaction.")));
    bind(privacy,
         {"Record anonymous diagnostics", &AppSettings::anonymousDiagnosticsEnabled,
          &AppSettings::setAnonymousDiagnosticsEnabled,
          &AppSettings::anonymousDiagnosticsEnabledChanged},
         "anonymousDiagnosticsEnabled");
    privacy->addRow(new NoteLabel(QStringLiteral(
        "Opt in to keep anonymized crash + hang reports, recorded by Tavrine itself, as files "
        "on this computer. Nothing is sent anywhere.")));

    connect(&settings, &AppSettings::autoSaveToDiskChanged, this, [this] { refresh(); });
    connect(&settings, &AppSettings::saveDirectoryChanged, this, [this] { refresh(); });
    connect(&settings, &AppSettings::imageFormatChanged, this, [this] { refresh(); });
    connect(&settings, &AppSettings::beautifyThemeNameChanged, this, [this] { refresh(); });
}

void GeneralPreferencesView::refresh() {
    const AppSettings& settings = m_deps.settings;
    const bool saving = settings.autoSaveToDisk();
    m_outputSection->setVisible(saving);
    m_clipboardOnlyNote->setVisible(!saving);
    m_saveLocation->setText(settings.saveDirectory());
    m_imageFormat->setValue(settings.imageFormat());
    {
        const QSignalBlocker block(m_theme);
        m_theme->setCurrentIndex(m_theme->findData(settings.beautifyThemeName()));
    }
    m_launchAtLoginMessage->setVisible(m_launchAtLoginError.has_value());
    m_launchAtLoginMessage->setText(m_launchAtLoginError.value_or(QString()));
}

void GeneralPreferencesView::applyLaunchAtLogin(bool value) {
    LoginItemService& item = m_deps.loginItem;
    const std::optional<LoginItemError> failure =
        value ? item.registerLoginItem() : item.unregisterLoginItem();
    QPalette pal = m_launchAtLoginMessage->palette();
    if (!failure) {
        m_launchAtLoginError.reset();
    } else if (value && failure->code == 12) {
        // Already registered is what was asked for: the switch stays on, the message says so.
        m_launchAtLoginError = launchAtLoginErrorMessage(*failure, m_deps.applicationsDirectory);
        pal.setColor(QPalette::WindowText, secondaryTextColor(palette()));
    } else {
        preferencesLogger().error("launchAtLogin failed domain={} code={}",
                                  {pub(failure->errorDomain), failure->code});
        m_launchAtLoginError = launchAtLoginErrorMessage(*failure, m_deps.applicationsDirectory);
        pal.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
        // Turned back without acting on the turn, so failures cannot make it alternate.
        m_reverting = true;
        m_deps.settings.setLaunchAtLogin(!value);
        m_reverting = false;
    }
    m_launchAtLoginMessage->setPalette(pal);
    refresh();
}

void GeneralPreferencesView::chooseSaveDirectory() {
    if (!m_chooser.isFinished() || !m_deps.chooseDirectory) return;
    QPointer<GeneralPreferencesView> self(this);
    auto choose = m_deps.chooseDirectory;
    AppSettings* settings = &m_deps.settings;
    m_chooser = spawn([self, choose, settings](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> asking = choose(self.data());
        const std::optional<QString> folder = co_await asking;
        if (!self || !folder) co_return;
        settings->setSaveDirectory(*folder);
    });
}

}  // namespace tavrine
