#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

namespace tavrine {

// The seven named global shortcuts.
enum class ShortcutName {
    captureArea,
    captureWindow,
    captureFullscreen,
    captureRepeat,
    copyAsMarkdown,
    copyWithCitation,
    copyOCRText,
};

// Modifier masks and key codes in the stored form (the Carbon values of the ANSI keyboard).
namespace carbonModifier {
constexpr int command = 256;
constexpr int shift = 512;
constexpr int option = 2048;
constexpr int control = 4096;
}  // namespace carbonModifier

namespace carbonKeyCode {
constexpr int a = 0;
constexpr int f = 3;
constexpr int c = 8;
constexpr int w = 13;
constexpr int r = 15;
constexpr int digit3 = 20;
constexpr int digit4 = 21;
constexpr int digit5 = 23;
}  // namespace carbonKeyCode

// One key combination: a key code and a modifier mask, both in the stored Carbon form.
struct KeyCombination {
    int carbonKeyCode = 0;
    int carbonModifiers = 0;

    friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

QList<ShortcutName> allShortcutNames();
// The name as stored: "captureArea", "captureWindow", ... "copyOCRText".
QString shortcutNameText(ShortcutName name);
std::optional<ShortcutName> shortcutNameFromText(const QString& text);
// The built-in default of a name: control+option C, W and F for the three captures,
// shift+command R for repeat, none for the three copy shortcuts.
std::optional<KeyCombination> defaultShortcut(ShortcutName name);

// The user-defaults key under which a name's combination is stored: this prefix and the name.
inline const QString shortcutDefaultsKeyPrefix = QStringLiteral("globalShortcut.");
inline QString shortcutDefaultsKey(ShortcutName name) {
    return shortcutDefaultsKeyPrefix + shortcutNameText(name);
}

// The stored form of one combination: JSON text {"carbonKeyCode":..,"carbonModifiers":..}.
QString encodeStoredShortcut(const KeyCombination& combination);
// Parses the stored form; nothing when it is not a JSON object with both integer fields.
std::optional<KeyCombination> decodeStoredShortcut(const QString& storedText);

// Where the named global shortcuts live. A name whose key is absent has its default; a name the
// user cleared has no combination. Main thread.
class ShortcutStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ShortcutStore() override = default;

    // The stored text of a name, exactly as kept; nothing when the name has never been set.
    virtual std::optional<QString> storedText(ShortcutName name) const = 0;
    // The current combination of a name (its default when never set); nothing when it has none.
    virtual std::optional<KeyCombination> shortcut(ShortcutName name) const = 0;
    // Records a combination for a name, or clears it (nothing).
    virtual void setShortcut(ShortcutName name, std::optional<KeyCombination> combination) = 0;
    // Returns a name to its default combination.
    virtual void resetToDefault(ShortcutName name) = 0;

Q_SIGNALS:
    // Any named shortcut changed.
    void shortcutChanged(tavrine::ShortcutName name);
};

}  // namespace tavrine
