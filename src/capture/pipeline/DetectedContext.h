#pragma once

#include <QString>
#include <optional>

#include "capture/pipeline/AppCategory.h"
#include "platform/x11/FrontmostApplication.h"

namespace tavrine {

// The application in front when a capture run starts.
struct DetectedContext {
    std::optional<QString> appName;  // its display name; absent when unknown
    AppCategory category = AppCategory::other;
    // The active window it was read from (0: none).
    quint32 window = 0;

    // Two contexts are the same when they say the same of the application.
    bool operator==(const DetectedContext& other) const {
        return appName == other.appName && category == other.category;
    }
};

// The context of a frontmost application: no application gives no name and `other`; an
// application without an identifier keeps its name and gets `other`.
DetectedContext makeDetectedContext(const std::optional<FrontmostApplicationInfo>& application);

// The production detection: the window manager's active window (main thread).
DetectedContext detectContext();

}  // namespace tavrine
