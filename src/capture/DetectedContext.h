#pragma once

#include <QString>
#include <optional>

#include "capture/AppCategory.h"

namespace tavrine {

// The application in front when a capture run starts.
struct DetectedContext {
    std::optional<QString> appName;  // its display name; absent when unknown
    AppCategory category = AppCategory::other;

    bool operator==(const DetectedContext&) const = default;
};

}  // namespace tavrine
