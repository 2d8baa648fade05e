/*
 * Builds the Shortcuts and Presets pages. The Shortcuts page is laid out once from a static table,
 * each row pairing a recorder with a hidden message that the recorder's signals fill, show and
 * clear. The Presets page writes the user's pick to the settings and draws itself from the
 * settings and the preset manager, so its rows follow the stored state and not the combo box. Its
 * refresh runs once at the end of construction and again on each change signal of those two
 * objects.
 */
#include "preferences/ShortcutAndPresetPreferences.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "model/AppSettings.h"
#include "model/CapturePreset.h"
#include "model/PresetManager.h"
#include "platform/ui/AccessibleChoices.h"
#include "platform/x11/ShortcutCenter.h"
#include "platform/x11/ShortcutRecorder.h"
#include "preferences/PreferencesWidgets.h"

namespace tavrine {

const QList<ShortcutRow>& shortcutRows() {
    // The order here is the order on the page, and rows of one section have to stay next to each
    // other because the page opens sections as it walks the list.
    static const QList<ShortcutRow> rows = {
        {QStringLiteral("Capture"), QStringLiteral("Capture Area"), ShortcutName::captureArea},
        {QStringLiteral("Capture"), QStringLiteral("Capture Window"), ShortcutName::captureWindow},
        {QStringLiteral("Capture"), QStringLiteral("Capture Full Screen"),
         ShortcutName::captureFullscreen},
        {QStringLiteral("Capture"), QStringLiteral("Repeat Last Area"),
         ShortcutName::captureRepeat},
        {QStringLiteral("Clipboard"), QStringLiteral("Copy as Markdown"),
         ShortcutName::copyAsMarkdown},
        {QStringLiteral("Clipboard"), QStringLiteral("Copy with Citation"),
         ShortcutName::copyWithCitation},
        {QStringLiteral("Clipboard"), QStringLiteral("Copy Text (OCR)"), ShortcutName::copyOCRText},
    };
    return rows;
}

QString shortcutRowLabel(const QString& name) {
    for (const ShortcutRow& row : shortcutRows())
        if (shortcutNameText(row.name) == name) return row.label;
    return name;
}

QString shortcutInUseMessage(const Shortcut& shortcut, const QString& holderName) {
    return shortcut.displayText() + QStringLiteral(" is already the shortcut for \u201c") +
           shortcutRowLabel(holderName) +
           QStringLiteral("\u201d. Press another combination, or Escape to keep the current one.");
}

ShortcutsPreferencesView::ShortcutsPreferencesView(ShortcutCenter& shortcuts, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("shortcutsPreferences"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_form = new PreferencesForm(this);
    layout->addWidget(m_form);
    PreferencesSection* section = nullptr;
    for (const ShortcutRow& row : shortcutRows()) {
        // A section starts when the name differs from that of the section before: four "Capture"
        // rows share the first card and three "Clipboard" rows the second. A "Capture" row placed
        // after them would open a second card with the same header.
        if (!section || section->header() != row.section) section = m_form->addSection(row.section);
        auto* recorder = new ShortcutRecorder(shortcuts, shortcutNameText(row.name));
        recorder->setAccessibleName(row.label);
        recorder->setMinimumWidth(170);
        recorder->setMaximumWidth(200);
        auto* line = new LabeledRow(row.label, recorder);
        line->setObjectName(QStringLiteral("shortcutRow_") + shortcutNameText(row.name));
        section->addRow(line);

        // Why the keys just pressed were refused, under the row, while the user records.
        auto* message = new NoteLabel(QString());
        message->setObjectName(QStringLiteral("shortcutMessage_") + shortcutNameText(row.name));
        QPalette warning = message->palette();
        warning.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
        message->setPalette(warning);
        message->hide();
        section->addRow(message);
        // The label is the context object of these connections, so they end with it and the
        // captured pointer is not used after its deletion. The full stop is added here, so the
        // reason has to come without one.
        connect(recorder, &ShortcutRecorder::refused, message, [message](const QString& reason) {
            message->setText(reason + QLatin1Char('.'));
            message->show();
        });
        connect(recorder, &ShortcutRecorder::alreadyInUse, message,
                [message](const Shortcut& shortcut, const QString& holder) {
                    message->setText(shortcutInUseMessage(shortcut, holder));
                    message->show();
                });
        // Any change of the recording state wipes the message, so a refusal from one attempt does
        // not linger into the next. Hiding it also gives its space in the card back.
        connect(recorder, &ShortcutRecorder::recordingChanged, message, [message] {
            message->clear();
            message->hide();
        });
    }
    m_form->addNote(QStringLiteral(
        "Click a field and press the new keys. Escape cancels, Backspace clears. A shortcut "
        "needs Ctrl, Alt or Super unless it is a function key."));
}

QString capitalizedWords(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Starts true so that the first letter is raised. Anything that is neither letter nor digit is
    // copied and sets it again: "multi-format" gives "Multi-Format". A digit uses up the start of
    // a word, so "2ND" gives "2nd".
    bool startOfWord = true;
    for (const QChar c : text) {
        if (c.isLetterOrNumber()) {
            out += startOfWord ? c.toUpper() : c.toLower();
            startOfWord = false;
        } else {
            out += c;
            startOfWord = true;
        }
    }
    return out;
}

QStringList PresetsPreferencesView::presetNames() {
    return {QStringLiteral("Quick Capture"), QStringLiteral("Lecture Notes"),
            QStringLiteral("Code Snippet"), QStringLiteral("Assignment")};
}

PresetsPreferencesView::PresetsPreferencesView(AppSettings& settings, PresetManager& presets,
                                               QWidget* parent)
    : QWidget(parent), m_settings(settings), m_presets(presets) {
    setObjectName(QStringLiteral("presetsPreferences"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_form = new PreferencesForm(this);
    layout->addWidget(m_form);

    PreferencesSection* choice = m_form->addSection();
    m_picker = new QComboBox();
    m_picker->setObjectName(QStringLiteral("activePreset"));
    m_picker->setAccessibleName(QStringLiteral("Active Preset"));
    accessibility::nameComboBoxByWhatItChooses(m_picker);
    // The name is stored as item data too, which is what both the handler below and the lookup in
    // refresh() read.
    for (const QString& name : presetNames()) m_picker->addItem(name, name);
    m_picker->setMinimumWidth(180);
    // QComboBox emits activated only for a choice by the user, not for setCurrentIndex(), so
    // refresh() can move the picker without writing to the settings again.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        m_settings.setActivePreset(m_picker->itemData(index).toString());
    });
    choice->addRow(new LabeledRow(QStringLiteral("Active Preset"), m_picker));

    // Added empty to fix its place between the picker and the note; refresh() fills it and hides
    // it when there is nothing to show.
    m_configuration = m_form->addSection(QStringLiteral("Preset Configuration"));

    PreferencesSection* note = m_form->addSection();
    auto* text = new NoteLabel(QStringLiteral(
        "Presets automatically adjust capture settings based on your workflow. Choose a preset "
        "that matches what you're capturing."));
    text->setFont(scaledFont(font(), 0.95));
    note->addRow(text);

    connect(&m_settings, &AppSettings::activePresetChanged, this, [this] { refresh(); });
    connect(&m_presets, &PresetManager::presetsChanged, this, [this] { refresh(); });
    refresh();
}

void PresetsPreferencesView::refresh() {
    {
        // Moving the index to match the settings is not a choice, so listeners to the picker's
        // index signals are not told. A stored name outside the four gives -1 from findData(),
        // which leaves the picker with no selection.
        const QSignalBlocker block(m_picker);
        m_picker->setCurrentIndex(m_picker->findData(m_settings.activePreset()));
    }
    // Old rows are deleted at once and not with deleteLater(), so they can't stand beside the new
    // ones or be returned by configurationRows(). The search runs on a list already taken, which
    // makes deleting during the loop possible.
    for (QWidget* row :
         m_configuration->card()->findChildren<ValueRow*>(QString(), Qt::FindDirectChildrenOnly))
        delete row;
    const std::optional<CapturePreset> preset = m_presets.preset(m_settings.activePreset());
    // With no preset of that name the section disappears and stays empty, since its rows were
    // deleted above.
    m_configuration->setVisible(preset.has_value());
    if (!preset) return;
    m_configuration->addRow(new ValueRow(
        QStringLiteral("Smart Crop"),
        preset->smartCropEnabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled")));
    m_configuration->addRow(new ValueRow(QStringLiteral("Copy Mode"),
                                         capitalizedWords(copyModeRawValue(preset->copyMode))));
    if (preset->subfolder)
        m_configuration->addRow(new ValueRow(QStringLiteral("Subfolder"), *preset->subfolder));
}

QList<QPair<QString, QString>> PresetsPreferencesView::configurationRows() const {
    QList<QPair<QString, QString>> rows;
    // isHidden() tells whether the section itself was hidden. isVisible() would also be false
    // while the window is not shown yet, and the rows would then seem to be missing.
    if (m_configuration->isHidden()) return rows;
    for (ValueRow* row :
         m_configuration->card()->findChildren<ValueRow*>(QString(), Qt::FindDirectChildrenOnly))
        rows.append({row->labelText(), row->valueText()});
    return rows;
}

}  // namespace tavrine
