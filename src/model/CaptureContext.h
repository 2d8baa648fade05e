#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "model/CaptureMode.h"

namespace tavrine {

// Where one capture came from. Made once per run by the request resolver and copied into the
// processed screenshot; nothing changes it afterwards.
struct CaptureContext {
    CaptureMode mode = CaptureMode::area;
    // Display name of the application in front when the request was resolved. Text from another
    // X client: it only ever passes through the file-name cleaner and the snippet escapers.
    std::optional<QString> sourceAppName;
    // Title of the source window; the request resolver leaves it empty.
    std::optional<QString> sourceWindowTitle;
    // The moment the request was resolved (start of the run).
    QDateTime timestamp;

    bool operator==(const CaptureContext&) const = default;
};

}  // namespace tavrine
