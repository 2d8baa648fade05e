#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace tavrine {

// How a screenshot is copied to the clipboard. The raw value is also the text shown for the mode.
enum class CopyMode { image, markdown, citation, multiFormat };

QString copyModeRawValue(CopyMode mode);
// Exactly "Image", "Markdown", "Citation" or "Multi-Format"; anything else gives nothing.
std::optional<CopyMode> copyModeFromRawValue(const QString& text);

// What happens to a fresh capture: smart crop, clipboard format and the save subfolder.
struct CapturePreset {
    QUuid id;
    QString name;
    bool smartCropEnabled = true;
    CopyMode copyMode = CopyMode::image;
    // A folder below the save directory; nothing means the save directory itself.
    std::optional<QString> subfolder;
    bool isBuiltIn = false;

    // A subfolder is accepted only as relative, normal path components: no leading "/", no "." or
    // ".." component, no ".." anywhere in the text, no NUL character.
    static bool isAcceptableSubfolder(const QString& subfolder);

    // The stored JSON object: "id" (upper-case UUID), "name", "smartCropEnabled", "copyMode",
    // "subfolder" only when there is one, "isBuiltIn".
    QJsonObject toJson() const;
    // Reads one stored object: "name" is required; a missing or null "id" gets a new UUID,
    // "smartCropEnabled" true, "copyMode" image, "subfolder" none, "isBuiltIn" false. A member of
    // the wrong type, an unknown copy mode or an id that is not a UUID fails. A subfolder that is
    // not acceptable is dropped.
    static std::optional<CapturePreset> fromJson(const QJsonObject& object);
};

}  // namespace tavrine
