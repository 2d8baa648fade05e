/*
 * Writes a preset to its stored JSON object and reads it back, with the copy mode as text. Reading
 * starts from a default preset and fills it member by member, so an absent optional member simply
 * leaves its default. One unreadable member gives up the whole preset, except a subfolder that
 * fails the path check.
 */
#include "model/CapturePreset.h"

#include <QJsonValue>
#include <QStringList>

namespace tavrine {

QString copyModeRawValue(CopyMode mode) {
    switch (mode) {
        case CopyMode::image:
            return QStringLiteral("Image");
        case CopyMode::markdown:
            return QStringLiteral("Markdown");
        case CopyMode::citation:
            return QStringLiteral("Citation");
        case CopyMode::multiFormat:
            return QStringLiteral("Multi-Format");
    }
    return QStringLiteral("Image");
}

std::optional<CopyMode> copyModeFromRawValue(const QString& text) {
    // The words live only in copyModeRawValue(); a new mode must also join this list or its stored
    // text stops being readable.
    for (CopyMode m :
         {CopyMode::image, CopyMode::markdown, CopyMode::citation, CopyMode::multiFormat})
        if (copyModeRawValue(m) == text) return m;
    return std::nullopt;
}

bool CapturePreset::isAcceptableSubfolder(const QString& subfolder) {
    if (subfolder.contains(QChar(u'\0'))) return false;
    if (subfolder.startsWith(u'/')) return false;
    // Matches anywhere in the text, so "notes..old" is refused as well as "../notes".
    if (subfolder.contains(QLatin1String(".."))) return false;
    // Empty components pass the loop: "a//b", "a/" and the empty text are all accepted.
    const QStringList components = subfolder.split(u'/');
    for (const QString& component : components)
        if (component == QLatin1String(".") || component == QLatin1String("..")) return false;
    return true;
}

QJsonObject CapturePreset::toJson() const {
    QJsonObject o;
    // Without braces the text has 36 characters, the only length fromJson() takes; with braces it
    // would have 38 and the preset would not read back.
    o.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("smartCropEnabled"), smartCropEnabled);
    o.insert(QStringLiteral("copyMode"), copyModeRawValue(copyMode));
    if (subfolder) o.insert(QStringLiteral("subfolder"), *subfolder);
    o.insert(QStringLiteral("isBuiltIn"), isBuiltIn);
    return o;
}

std::optional<CapturePreset> CapturePreset::fromJson(const QJsonObject& object) {
    CapturePreset preset;

    const QJsonValue id = object.value(QStringLiteral("id"));
    if (id.isUndefined() || id.isNull()) {
        preset.id = QUuid::createUuid();
    } else {
        if (!id.isString()) return std::nullopt;
        const QString text = id.toString();
        // Only the canonical 36-character form with hyphens.
        if (text.size() != 36) return std::nullopt;
        preset.id = QUuid::fromString(text);
        // fromString() reports failure by returning the null UUID, so a null result counts as an
        // error unless the text really spells that UUID.
        if (preset.id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
            return std::nullopt;
    }

    const QJsonValue name = object.value(QStringLiteral("name"));
    if (!name.isString()) return std::nullopt;
    preset.name = name.toString();

    const QJsonValue smartCrop = object.value(QStringLiteral("smartCropEnabled"));
    if (!smartCrop.isUndefined() && !smartCrop.isNull()) {
        if (!smartCrop.isBool()) return std::nullopt;
        preset.smartCropEnabled = smartCrop.toBool();
    }

    const QJsonValue copyMode = object.value(QStringLiteral("copyMode"));
    if (!copyMode.isUndefined() && !copyMode.isNull()) {
        if (!copyMode.isString()) return std::nullopt;
        const auto mode = copyModeFromRawValue(copyMode.toString());
        // An unknown word is not replaced by image, unlike a missing member, which keeps that
        // default.
        if (!mode) return std::nullopt;
        preset.copyMode = *mode;
    }

    const QJsonValue subfolder = object.value(QStringLiteral("subfolder"));
    if (!subfolder.isUndefined() && !subfolder.isNull()) {
        if (!subfolder.isString()) return std::nullopt;
        if (isAcceptableSubfolder(subfolder.toString())) preset.subfolder = subfolder.toString();
    }

    const QJsonValue builtIn = object.value(QStringLiteral("isBuiltIn"));
    if (!builtIn.isUndefined() && !builtIn.isNull()) {
        if (!builtIn.isBool()) return std::nullopt;
        preset.isBuiltIn = builtIn.toBool();
    }
    return preset;
}

}  // namespace tavrine
