#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "model/ShortcutStore.h"
#include "platform/x11/ShortcutKeys.h"

class QComboBox;

namespace tavrine {

class AppSettings;
class PresetManager;
class PreferencesForm;
class PreferencesSection;
class ShortcutCenter;

// One row of the Shortcuts page.
struct ShortcutRow {
    QString section;
    QString label;
    ShortcutName name;
};
// The seven rows, in order: "Capture" (area, window, full screen, repeat), then "Clipboard".
const QList<ShortcutRow>& shortcutRows();
// The label of the row of a shortcut name ("captureArea": "Capture Area"); the name itself when
// no row has it.
QString shortcutRowLabel(const QString& name);
// What the Shortcuts page says when a recorded combination is already another name's shortcut.
QString shortcutInUseMessage(const Shortcut& shortcut, const QString& holderName);

// The Shortcuts page: one recorder per named global shortcut. A recorded shortcut is stored and
// grabbed by the shortcut centre at once. Main thread.
class ShortcutsPreferencesView : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutsPreferencesView(ShortcutCenter& shortcuts, QWidget* parent = nullptr);
    PreferencesForm* form() const { return m_form; }

private:
    PreferencesForm* m_form;
};

// "Capitalized" as the Presets page shows a copy mode: the first letter of each word upper case,
// the others lower case; a hyphen starts a new word ("Multi-Format" stays "Multi-Format").
QString capitalizedWords(const QString& text);

// The Presets page: the active preset picker over the four fixed names, the chosen preset's
// configuration as PresetManager holds it, and a note. Main thread.
class PresetsPreferencesView : public QWidget {
    Q_OBJECT
public:
    PresetsPreferencesView(AppSettings& settings, PresetManager& presets,
                           QWidget* parent = nullptr);

    static QStringList presetNames();

    // The configuration rows shown now, as label and value; empty when the section is missing.
    QList<QPair<QString, QString>> configurationRows() const;
    QComboBox* picker() const { return m_picker; }
    PreferencesForm* form() const { return m_form; }

private:
    void refresh();

    AppSettings& m_settings;
    PresetManager& m_presets;
    PreferencesForm* m_form;
    QComboBox* m_picker;
    PreferencesSection* m_configuration;
};

}  // namespace tavrine
