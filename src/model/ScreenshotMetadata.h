#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tavrine {

// What the on-device metadata model made for one screenshot.
struct ScreenshotMetadata {
    std::optional<QString> smartFileName;
    std::optional<QString> summary;
    QStringList tags;

    friend bool operator==(const ScreenshotMetadata&, const ScreenshotMetadata&) = default;
};

}  // namespace tavrine
