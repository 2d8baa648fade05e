/*
 * Maps shortcut names to their stored texts and built-in defaults, and converts a key combination
 * to JSON text and back. The functions keep no state and touch no storage. Text that can't be
 * understood gives nothing, never a default, so that choice stays with the caller.
 */
#include "model/ShortcutStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace tavrine {

// shortcutNameFromText searches this list, so a new name must be added here as well as to the two
// switches below, or its text will not be recognised.
QList<ShortcutName> allShortcutNames() {
    return {ShortcutName::captureArea,       ShortcutName::captureWindow,
            ShortcutName::captureFullscreen, ShortcutName::captureRepeat,
            ShortcutName::copyAsMarkdown,    ShortcutName::copyWithCitation,
            ShortcutName::copyOCRText};
}

// These texts are part of the defaults key. Renaming one would leave a user's saved combination
// behind under the old key.
QString shortcutNameText(ShortcutName name) {
    switch (name) {
        case ShortcutName::captureArea:
            return QStringLiteral("captureArea");
        case ShortcutName::captureWindow:
            return QStringLiteral("captureWindow");
        case ShortcutName::captureFullscreen:
            return QStringLiteral("captureFullscreen");
        case ShortcutName::captureRepeat:
            return QStringLiteral("captureRepeat");
        case ShortcutName::copyAsMarkdown:
            return QStringLiteral("copyAsMarkdown");
        case ShortcutName::copyWithCitation:
            return QStringLiteral("copyWithCitation");
        case ShortcutName::copyOCRText:
            return QStringLiteral("copyOCRText");
    }
    // Reached only by a value outside the enumeration, since the switch returns for each named
    // one.
    return QStringLiteral("captureArea");
}

// The match is exact and case-sensitive: "CaptureArea" gives nothing.
std::optional<ShortcutName> shortcutNameFromText(const QString& text) {
    for (ShortcutName n : allShortcutNames())
        if (shortcutNameText(n) == text) return n;
    return std::nullopt;
}

std::optional<KeyCombination> defaultShortcut(ShortcutName name) {
    // Each modifier is its own bit, so they combine with OR: 4096 | 2048 is 6144, and captureArea
    // becomes key code 8 with modifiers 6144.
    const int controlOption = carbonModifier::control | carbonModifier::option;
    switch (name) {
        case ShortcutName::captureArea:
            return KeyCombination{carbonKeyCode::c, controlOption};
        case ShortcutName::captureWindow:
            return KeyCombination{carbonKeyCode::w, controlOption};
        case ShortcutName::captureFullscreen:
            return KeyCombination{carbonKeyCode::f, controlOption};
        case ShortcutName::captureRepeat:
            return KeyCombination{carbonKeyCode::r,
                                  carbonModifier::shift | carbonModifier::command};
        case ShortcutName::copyAsMarkdown:
        case ShortcutName::copyWithCitation:
        case ShortcutName::copyOCRText:
            return std::nullopt;
    }
    return std::nullopt;
}

QString encodeStoredShortcut(const KeyCombination& combination) {
    QJsonObject o;
    o.insert(QStringLiteral("carbonKeyCode"), combination.carbonKeyCode);
    o.insert(QStringLiteral("carbonModifiers"), combination.carbonModifiers);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

namespace {

// Refuses rather than rounds or clamps: 8.5, 3000000000 and the string "8" all give nothing. The
// range check must come before the cast, which is undefined for a double that doesn't fit an int.
std::optional<int> integerField(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || std::abs(d) > 2147483647.0) return std::nullopt;
    return static_cast<int>(d);
}

}  // namespace

std::optional<KeyCombination> decodeStoredShortcut(const QString& storedText) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(storedText.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const auto modifiers = integerField(o, QStringLiteral("carbonModifiers"));
    const auto keyCode = integerField(o, QStringLiteral("carbonKeyCode"));
    // A missing field can't be read as 0, because 0 is a real key code, that of A.
    if (!modifiers || !keyCode) return std::nullopt;
    return KeyCombination{*keyCode, *modifiers};
}

}  // namespace tavrine
