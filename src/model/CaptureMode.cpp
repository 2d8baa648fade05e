/*
 * Turns a capture mode into its text value and back, either strictly through the list of modes or
 * leniently with area as the fallback.
 */
#include "model/CaptureMode.h"

namespace tavrine {

QString CaptureMode::rawValue() const {
    switch (m_value) {
        case area:
            return QStringLiteral("area");
        case window:
            return QStringLiteral("window");
        case fullscreen:
            return QStringLiteral("fullscreen");
    }
    return QStringLiteral("area");
}

std::optional<CaptureMode> CaptureMode::fromRawValue(const QString& raw) {
    // Searching by rawValue() keeps both directions in step; a mode left out of allCases() would
    // never be found.
    for (CaptureMode mode : allCases())
        if (mode.rawValue() == raw) return mode;
    return std::nullopt;
}

CaptureMode CaptureMode::decodeLenient(const QString& raw) {
    if (raw == QLatin1String("window")) return window;
    if (raw == QLatin1String("fullscreen")) return fullscreen;
    return area;
}

std::optional<CaptureMode> CaptureMode::fromJson(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return decodeLenient(value.toString());
}

}  // namespace tavrine
