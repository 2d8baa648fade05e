#pragma once

#include <QRectF>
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
    // That window is one of ours (history, preferences): the capture is not of our application
    // but of what it shows, and is credited to the window it is taken from (CaptureTarget).
    bool ownWindowInFront = false;

    // Two contexts are the same when they say the same of the application.
    bool operator==(const DetectedContext& other) const {
        return appName == other.appName && category == other.category;
    }
};

// What a capture takes its pixels from, to credit it to the right application.
struct CaptureTarget {
    // A window pick: the picked client window (0: not a pick).
    quint32 window = 0;
    // An area or a display: where it lies in Qt's global coordinates (empty: unknown).
    QRectF area;

    bool isEmpty() const { return window == 0 && area.isEmpty(); }
};

// The context of a frontmost application: no application gives no name and `other`; an
// application without an identifier keeps its name and gets `other`.
DetectedContext makeDetectedContext(const std::optional<FrontmostApplicationInfo>& application);

// The production detection: the window manager's active window (main thread).
DetectedContext detectContext();

// The production detection for a target: the picked window's application, else the application
// of the topmost window of another program in the area (main thread). Neither gives no name and
// `other`.
DetectedContext detectContextAt(const CaptureTarget& target);

}  // namespace tavrine
