#pragma once

#include <QByteArray>
#include <QKeySequence>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace tavrine {

// Modifier bits of the stored form ("carbon" modifiers, kept for compatibility with stored
// shortcuts): command 0x100, shift 0x200, option 0x800, control 0x1000. On this platform command
// is the Super key and option is Alt.
namespace carbon {
constexpr int cmdKey = 0x0100;
constexpr int shiftKey = 0x0200;
constexpr int optionKey = 0x0800;
constexpr int controlKey = 0x1000;
constexpr int allModifiers = cmdKey | shiftKey | optionKey | controlKey;
}  // namespace carbon

// Event modifier flags, the form in which defaults are declared and menus read modifiers:
// shift 0x20000, control 0x40000, option 0x80000, command 0x100000.
namespace eventflags {
constexpr quint32 shift = 0x20000;
constexpr quint32 control = 0x40000;
constexpr quint32 option = 0x80000;
constexpr quint32 command = 0x100000;
}  // namespace eventflags

// X core modifier mask bits used in grabs.
namespace xmod {
constexpr quint16 shift = 0x0001;    // ShiftMask
constexpr quint16 control = 0x0004;  // ControlMask
constexpr quint16 alt = 0x0008;      // Mod1Mask
constexpr quint16 super = 0x0040;    // Mod4Mask
constexpr quint16 relevant = shift | control | alt | super;
}  // namespace xmod

// One key combination in its stored form: a virtual key code of the ANSI layout and carbon
// modifier bits.
struct Shortcut {
    int carbonKeyCode = 0;
    int carbonModifiers = 0;

    // From a key code and event modifier flags (the form defaults are declared in).
    static Shortcut fromEventFlags(int keyCode, quint32 eventModifierFlags);
    // The modifiers as event modifier flags.
    quint32 modifierFlags() const;

    // The stored JSON text: {"carbonKeyCode":8,"carbonModifiers":6144}.
    QByteArray toJson() const;
    // Parses the stored JSON text; nullopt unless both fields are integers.
    static std::optional<Shortcut> fromJson(const QByteArray& json);

    // Human-readable text with Linux key names, for example "Ctrl+Alt+C" or "Shift+Super+R".
    QString displayText() const;
    // The same combination as a Qt key sequence (command as Meta, option as Alt); empty when the
    // key has no Qt counterpart.
    QKeySequence keySequence() const;

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

namespace shortcutkeys {

// The text of a key: "C", "2", ",", "F5", "Space", "Return", "←" and so on; empty for an unknown
// key code.
QString keyText(int carbonKeyCode);

// Key code <-> X keysym. keysymFor returns 0 for a code without a key here; carbonKeyCodeFor
// accepts upper- and lower-case letters and returns nullopt for keysyms outside the table.
quint32 keysymFor(int carbonKeyCode);
std::optional<int> carbonKeyCodeFor(quint32 keysym);

// Carbon modifiers <-> X core modifier masks (command = Super = Mod4, option = Alt = Mod1).
quint16 xModifiersFor(int carbonModifiers);
int carbonModifiersFor(quint16 xModifiers);

// Qt key (from a key event) <-> key code; keypad keys need the keypad flag.
std::optional<int> carbonKeyCodeForQtKey(int qtKey, bool keypad);
int qtKeyFor(int carbonKeyCode);
int carbonModifiersForQt(Qt::KeyboardModifiers modifiers);
Qt::KeyboardModifiers qtModifiersFor(int carbonModifiers);

// True for the function keys F1 to F20, which may be used without a modifier.
bool isFunctionKey(int carbonKeyCode);

}  // namespace shortcutkeys

}  // namespace tavrine
