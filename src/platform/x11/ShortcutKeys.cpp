/*
 * Converts a key combination between its stored form, a virtual key code with carbon modifier
 * bits, and the forms used by X, Qt, event flags, JSON and the user interface. Keys go through the
 * constant table kKeys: lookups by code use entryForCode, while lookups by keysym or Qt key scan
 * the rows themselves. Modifiers never touch the table; they are translated bit by bit. The
 * Shortcut methods build their text and Qt sequence from the functions in shortcutkeys. Nothing
 * here changes shared state, so the calls may come in any order.
 */
#include "platform/x11/ShortcutKeys.h"

#include <X11/keysym.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <array>
#include <cmath>

namespace tavrine {

namespace {

// One row ties the names of a physical key together, so a key added to the table becomes known to
// the lookups in both directions at once. The lookups return the first matching row, which makes
// row order matter wherever a value occurs twice.
struct KeyEntry {
    // Zero is a real code, the A key. A missing key therefore has to be expressed as a null
    // pointer or nullopt, never as code 0.
    int code;          // virtual key code of the ANSI layout
    // Letters are stored as their lower-case keysyms; carbonKeyCodeFor folds its argument to
    // match.
    quint32 keysym;    // X keysym (unshifted level)
    // Not unique: Qt::Key_Slash stands in the rows 0x2C and 0x4B, and only the keypad field tells
    // them apart.
    int qtKey;         // Qt::Key
    bool keypad;       // Qt reports it with Qt::KeypadModifier
    // Some texts are not ASCII, such as the arrows, so they must be read with QString::fromUtf8 as
    // keyText does.
    const char* text;  // key text (UTF-8)
};

// Virtual key codes of the ANSI layout and their X and Qt counterparts.
constexpr std::array kKeys = {
    KeyEntry{0x00, XK_a, Qt::Key_A, false, "A"},
    KeyEntry{0x01, XK_s, Qt::Key_S, false, "S"},
    KeyEntry{0x02, XK_d, Qt::Key_D, false, "D"},
    KeyEntry{0x03, XK_f, Qt::Key_F, false, "F"},
    KeyEntry{0x04, XK_h, Qt::Key_H, false, "H"},
    KeyEntry{0x05, XK_g, Qt::Key_G, false, "G"},
    KeyEntry{0x06, XK_z, Qt::Key_Z, false, "Z"},
    KeyEntry{0x07, XK_x, Qt::Key_X, false, "X"},
    KeyEntry{0x08, XK_c, Qt::Key_C, false, "C"},
    KeyEntry{0x09, XK_v, Qt::Key_V, false, "V"},
    KeyEntry{0x0B, XK_b, Qt::Key_B, false, "B"},
    KeyEntry{0x0C, XK_q, Qt::Key_Q, false, "Q"},
    KeyEntry{0x0D, XK_w, Qt::Key_W, false, "W"},
    KeyEntry{0x0E, XK_e, Qt::Key_E, false, "E"},
    KeyEntry{0x0F, XK_r, Qt::Key_R, false, "R"},
    KeyEntry{0x10, XK_y, Qt::Key_Y, false, "Y"},
    KeyEntry{0x11, XK_t, Qt::Key_T, false, "T"},
    KeyEntry{0x12, XK_1, Qt::Key_1, false, "1"},
    KeyEntry{0x13, XK_2, Qt::Key_2, false, "2"},
    KeyEntry{0x14, XK_3, Qt::Key_3, false, "3"},
    KeyEntry{0x15, XK_4, Qt::Key_4, false, "4"},
    KeyEntry{0x16, XK_6, Qt::Key_6, false, "6"},
    KeyEntry{0x17, XK_5, Qt::Key_5, false, "5"},
    KeyEntry{0x18, XK_equal, Qt::Key_Equal, false, "="},
    KeyEntry{0x19, XK_9, Qt::Key_9, false, "9"},
    KeyEntry{0x1A, XK_7, Qt::Key_7, false, "7"},
    KeyEntry{0x1B, XK_minus, Qt::Key_Minus, false, "-"},
    KeyEntry{0x1C, XK_8, Qt::Key_8, false, "8"},
    KeyEntry{0x1D, XK_0, Qt::Key_0, false, "0"},
    KeyEntry{0x1E, XK_bracketright, Qt::Key_BracketRight, false, "]"},
    KeyEntry{0x1F, XK_o, Qt::Key_O, false, "O"},
    KeyEntry{0x20, XK_u, Qt::Key_U, false, "U"},
    KeyEntry{0x21, XK_bracketleft, Qt::Key_BracketLeft, false, "["},
    KeyEntry{0x22, XK_i, Qt::Key_I, false, "I"},
    KeyEntry{0x23, XK_p, Qt::Key_P, false, "P"},
    KeyEntry{0x24, XK_Return, Qt::Key_Return, false, "↩"},
    KeyEntry{0x25, XK_l, Qt::Key_L, false, "L"},
    KeyEntry{0x26, XK_j, Qt::Key_J, false, "J"},
    KeyEntry{0x27, XK_apostrophe, Qt::Key_Apostrophe, false, "'"},
    KeyEntry{0x28, XK_k, Qt::Key_K, false, "K"},
    KeyEntry{0x29, XK_semicolon, Qt::Key_Semicolon, false, ";"},
    KeyEntry{0x2A, XK_backslash, Qt::Key_Backslash, false, "\\"},
    KeyEntry{0x2B, XK_comma, Qt::Key_Comma, false, ","},
    KeyEntry{0x2C, XK_slash, Qt::Key_Slash, false, "/"},
    KeyEntry{0x2D, XK_n, Qt::Key_N, false, "N"},
    KeyEntry{0x2E, XK_m, Qt::Key_M, false, "M"},
    KeyEntry{0x2F, XK_period, Qt::Key_Period, false, "."},
    KeyEntry{0x30, XK_Tab, Qt::Key_Tab, false, "⇥"},
    KeyEntry{0x31, XK_space, Qt::Key_Space, false, "Space"},
    KeyEntry{0x32, XK_grave, Qt::Key_QuoteLeft, false, "`"},
    KeyEntry{0x33, XK_BackSpace, Qt::Key_Backspace, false, "⌫"},
    KeyEntry{0x35, XK_Escape, Qt::Key_Escape, false, "Esc"},
    KeyEntry{0x40, XK_F17, Qt::Key_F17, false, "F17"},
    KeyEntry{0x41, XK_KP_Decimal, Qt::Key_Period, true, "Num ."},
    KeyEntry{0x43, XK_KP_Multiply, Qt::Key_Asterisk, true, "Num *"},
    KeyEntry{0x45, XK_KP_Add, Qt::Key_Plus, true, "Num +"},
    KeyEntry{0x4B, XK_KP_Divide, Qt::Key_Slash, true, "Num /"},
    KeyEntry{0x4C, XK_KP_Enter, Qt::Key_Enter, true, "Enter"},
    KeyEntry{0x4E, XK_KP_Subtract, Qt::Key_Minus, true, "Num -"},
    KeyEntry{0x4F, XK_F18, Qt::Key_F18, false, "F18"},
    KeyEntry{0x50, XK_F19, Qt::Key_F19, false, "F19"},
    KeyEntry{0x51, XK_KP_Equal, Qt::Key_Equal, true, "Num ="},
    KeyEntry{0x52, XK_KP_0, Qt::Key_0, true, "Num 0"},
    KeyEntry{0x53, XK_KP_1, Qt::Key_1, true, "Num 1"},
    KeyEntry{0x54, XK_KP_2, Qt::Key_2, true, "Num 2"},
    KeyEntry{0x55, XK_KP_3, Qt::Key_3, true, "Num 3"},
    KeyEntry{0x56, XK_KP_4, Qt::Key_4, true, "Num 4"},
    KeyEntry{0x57, XK_KP_5, Qt::Key_5, true, "Num 5"},
    KeyEntry{0x58, XK_KP_6, Qt::Key_6, true, "Num 6"},
    KeyEntry{0x59, XK_KP_7, Qt::Key_7, true, "Num 7"},
    KeyEntry{0x5A, XK_F20, Qt::Key_F20, false, "F20"},
    KeyEntry{0x5B, XK_KP_8, Qt::Key_8, true, "Num 8"},
    KeyEntry{0x5C, XK_KP_9, Qt::Key_9, true, "Num 9"},
    KeyEntry{0x60, XK_F5, Qt::Key_F5, false, "F5"},
    KeyEntry{0x61, XK_F6, Qt::Key_F6, false, "F6"},
    KeyEntry{0x62, XK_F7, Qt::Key_F7, false, "F7"},
    KeyEntry{0x63, XK_F3, Qt::Key_F3, false, "F3"},
    KeyEntry{0x64, XK_F8, Qt::Key_F8, false, "F8"},
    KeyEntry{0x65, XK_F9, Qt::Key_F9, false, "F9"},
    KeyEntry{0x67, XK_F11, Qt::Key_F11, false, "F11"},
    KeyEntry{0x69, XK_F13, Qt::Key_F13, false, "F13"},
    KeyEntry{0x6A, XK_F16, Qt::Key_F16, false, "F16"},
    KeyEntry{0x6B, XK_F14, Qt::Key_F14, false, "F14"},
    KeyEntry{0x6D, XK_F10, Qt::Key_F10, false, "F10"},
    KeyEntry{0x6F, XK_F12, Qt::Key_F12, false, "F12"},
    KeyEntry{0x71, XK_F15, Qt::Key_F15, false, "F15"},
    KeyEntry{0x72, XK_Insert, Qt::Key_Insert, false, "Ins"},
    KeyEntry{0x73, XK_Home, Qt::Key_Home, false, "Home"},
    KeyEntry{0x74, XK_Prior, Qt::Key_PageUp, false, "PgUp"},
    KeyEntry{0x75, XK_Delete, Qt::Key_Delete, false, "Del"},
    KeyEntry{0x76, XK_F4, Qt::Key_F4, false, "F4"},
    KeyEntry{0x77, XK_End, Qt::Key_End, false, "End"},
    KeyEntry{0x78, XK_F2, Qt::Key_F2, false, "F2"},
    KeyEntry{0x79, XK_Next, Qt::Key_PageDown, false, "PgDown"},
    KeyEntry{0x7A, XK_F1, Qt::Key_F1, false, "F1"},
    KeyEntry{0x7B, XK_Left, Qt::Key_Left, false, "←"},
    KeyEntry{0x7C, XK_Right, Qt::Key_Right, false, "→"},
    KeyEntry{0x7D, XK_Down, Qt::Key_Down, false, "↓"},
    KeyEntry{0x7E, XK_Up, Qt::Key_Up, false, "↑"},
};

// A linear search that returns a pointer into the constant table, valid for the whole run and not
// to be freed. It gives nullptr for codes without a row, such as 0x0A or the -1 that
// ShortcutRecorder::showHeldModifiers passes on purpose.
const KeyEntry* entryForCode(int code) {
    for (const auto& e : kKeys)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

// Flag bits other than the four tested are dropped, and the key code is taken over unchecked. For
// example flags 0x120000 (command and shift) become the carbon bits 0x0100 | 0x0200 = 0x0300.
Shortcut Shortcut::fromEventFlags(int keyCode, quint32 flags) {
    int mods = 0;
    if (flags & eventflags::command) mods |= carbon::cmdKey;
    if (flags & eventflags::shift) mods |= carbon::shiftKey;
    if (flags & eventflags::option) mods |= carbon::optionKey;
    if (flags & eventflags::control) mods |= carbon::controlKey;
    return Shortcut{keyCode, mods};
}

// The reverse of fromEventFlags for the four modifiers. Each bit is tested on its own because the
// two layouts order them differently: command is the lowest carbon bit but the highest event flag,
// so no shift could convert them.
quint32 Shortcut::modifierFlags() const {
    quint32 flags = 0;
    if (carbonModifiers & carbon::cmdKey) flags |= eventflags::command;
    if (carbonModifiers & carbon::shiftKey) flags |= eventflags::shift;
    if (carbonModifiers & carbon::optionKey) flags |= eventflags::option;
    if (carbonModifiers & carbon::controlKey) flags |= eventflags::control;
    return flags;
}

// The two field names are the ones fromJson looks up, so a change here must be made there too, and
// it would make text already stored unreadable. In the value 6144, control (4096) and option
// (2048) are added.
QByteArray Shortcut::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("carbonKeyCode"), carbonKeyCode);
    o.insert(QStringLiteral("carbonModifiers"), carbonModifiers);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Checks the form of the text, not its meaning: a key code without a row in the table is still
// accepted and later shows as "?". A missing field yields an undefined QJsonValue, which asInt
// refuses like a wrong type. Further fields are ignored.
std::optional<Shortcut> Shortcut::fromJson(const QByteArray& json) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue code = o.value(QStringLiteral("carbonKeyCode"));
    const QJsonValue mods = o.value(QStringLiteral("carbonModifiers"));
    auto asInt = [](const QJsonValue& v) -> std::optional<int> {
        // There is no coercion: the JSON string "8" is refused, the number 8 is taken.
        if (!v.isDouble()) return std::nullopt;
        // The range test comes before the conversion: casting a double beyond int is undefined.
        const double d = v.toDouble();
        // 8.0 passes and 8.5 fails the trunc comparison. The bound is symmetric, so -2147483648 is
        // refused although an int could hold it.
        if (!std::isfinite(d) || d != std::trunc(d) || std::abs(d) > 2147483647.0)
            return std::nullopt;
        return static_cast<int>(d);
    };
    const auto c = asInt(code);
    const auto m = asInt(mods);
    if (!c || !m) return std::nullopt;
    return Shortcut{*c, *m};
}

// The modifier order is fixed by the code, whatever order the keys were pressed in. Key code 8
// with modifiers 0x1800 gives "Ctrl+", then "Alt+", then the table text "C".
QString Shortcut::displayText() const {
    QString out;
    if (carbonModifiers & carbon::controlKey) out += QStringLiteral("Ctrl+");
    if (carbonModifiers & carbon::optionKey) out += QStringLiteral("Alt+");
    if (carbonModifiers & carbon::shiftKey) out += QStringLiteral("Shift+");
    if (carbonModifiers & carbon::cmdKey) out += QStringLiteral("Super+");
    const QString key = shortcutkeys::keyText(carbonKeyCode);
    // The placeholder must stay exactly one character long, because
    // ShortcutRecorder::showHeldModifiers chops one character off the end to remove it.
    out += key.isEmpty() ? QStringLiteral("?") : key;
    return out;
}

QKeySequence Shortcut::keySequence() const {
    const int key = shortcutkeys::qtKeyFor(carbonKeyCode);
    // 0 is what qtKeyFor returns for a code without a row; the empty sequence keeps it from
    // reaching QKeyCombination as a key.
    if (key == 0) return {};
    return QKeySequence(
        QKeyCombination(shortcutkeys::qtModifiersFor(carbonModifiers), Qt::Key(key)));
}

namespace shortcutkeys {

// An unknown code gives a null QString, for which isEmpty is true; displayText relies on that to
// show its placeholder.
QString keyText(int carbonKeyCode) {
    const KeyEntry* e = entryForCode(carbonKeyCode);
    return e ? QString::fromUtf8(e->text) : QString();
}

// The miss value 0 is X's NoSymbol and no row uses it, so callers can test for it.
quint32 keysymFor(int carbonKeyCode) {
    const KeyEntry* e = entryForCode(carbonKeyCode);
    return e ? e->keysym : 0;
}

std::optional<int> carbonKeyCodeFor(quint32 keysym) {
    // X has separate keysyms for the two letter cases. XK_C is 0x43, and 0x43 - 0x41 + 0x61 = 0x63
    // is XK_c, which the table maps to code 0x08. Other shifted symbols are not folded, so XK_at
    // finds nothing; callers have to pass the unshifted keysym.
    if (keysym >= XK_A && keysym <= XK_Z) keysym = keysym - XK_A + XK_a;
    for (const auto& e : kKeys)
        if (e.keysym == keysym) return e.code;
    return std::nullopt;
}

// Carbon 0x1800 (control and option) becomes 0x0004 | 0x0008 = 0x000C. Lock bits are never set in
// the result.
quint16 xModifiersFor(int carbonModifiers) {
    quint16 m = 0;
    if (carbonModifiers & carbon::shiftKey) m |= xmod::shift;
    if (carbonModifiers & carbon::controlKey) m |= xmod::control;
    if (carbonModifiers & carbon::optionKey) m |= xmod::alt;
    if (carbonModifiers & carbon::cmdKey) m |= xmod::super;
    return m;
}

// Bits outside the four modifiers disappear, Caps Lock (0x0002) among them: a state of 0x000E
// gives the same 0x1800 as 0x000C.
int carbonModifiersFor(quint16 xModifiers) {
    int m = 0;
    if (xModifiers & xmod::shift) m |= carbon::shiftKey;
    if (xModifiers & xmod::control) m |= carbon::controlKey;
    if (xModifiers & xmod::alt) m |= carbon::optionKey;
    if (xModifiers & xmod::super) m |= carbon::cmdKey;
    return m;
}

// The first pass wants key and keypad flag to agree: Qt::Key_Slash gives 0x4B with the flag and
// 0x2C without it.
std::optional<int> carbonKeyCodeForQtKey(int qtKey, bool keypad) {
    // Keys that exist only on the keypad match whatever Qt says about the keypad flag.
    for (const auto& e : kKeys)
        if (e.qtKey == qtKey && e.keypad == keypad) return e.code;
    // The second pass ignores the flag. It finds Qt::Key_Asterisk without the flag at 0x43, and
    // Qt::Key_Left with the flag at 0x7B. It must stay second, or keypad digits would match the
    // digit row, which comes earlier in the table.
    for (const auto& e : kKeys)
        if (e.qtKey == qtKey) return e.code;
    return std::nullopt;
}

// Two codes may share one Qt key, so going to Qt and back needs the keypad flag as well to reach
// the same code.
int qtKeyFor(int carbonKeyCode) {
    const KeyEntry* e = entryForCode(carbonKeyCode);
    return e ? e->qtKey : 0;
}

// Qt::KeypadModifier is left out, as the stored form expresses the keypad through the key code and
// not through a modifier.
int carbonModifiersForQt(Qt::KeyboardModifiers modifiers) {
    int m = 0;
    if (modifiers & Qt::ShiftModifier) m |= carbon::shiftKey;
    if (modifiers & Qt::ControlModifier) m |= carbon::controlKey;
    if (modifiers & Qt::AltModifier) m |= carbon::optionKey;
    if (modifiers & Qt::MetaModifier) m |= carbon::cmdKey;
    return m;
}

// Undoes carbonModifiersForQt for the four modifiers. It never sets Qt::KeypadModifier, so the
// keypad 1 (0x53) and the digit 1 (0x12) lead to equal key sequences.
Qt::KeyboardModifiers qtModifiersFor(int carbonModifiers) {
    Qt::KeyboardModifiers m;
    if (carbonModifiers & carbon::shiftKey) m |= Qt::ShiftModifier;
    if (carbonModifiers & carbon::controlKey) m |= Qt::ControlModifier;
    if (carbonModifiers & carbon::optionKey) m |= Qt::AltModifier;
    if (carbonModifiers & carbon::cmdKey) m |= Qt::MetaModifier;
    return m;
}

// The range test runs on the Qt values, which are consecutive from F1 to F20. The key codes are
// scattered (F1 is 0x7A, F2 is 0x78, F20 is 0x5A) and could not be compared this way. Unknown
// codes give false.
bool isFunctionKey(int carbonKeyCode) {
    const KeyEntry* e = entryForCode(carbonKeyCode);
    return e && e->qtKey >= Qt::Key_F1 && e->qtKey <= Qt::Key_F20;
}

}  // namespace shortcutkeys

}  // namespace tavrine
