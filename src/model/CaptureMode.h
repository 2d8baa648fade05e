#pragma once

#include <QHashFunctions>
#include <QJsonValue>
#include <QString>
#include <array>
#include <optional>

namespace tavrine {

// How a capture chooses its pixels. Used like an enumeration (CaptureMode::area, switch over it)
// with its text values "area", "window" and "fullscreen".
class CaptureMode {
public:
    enum Value : int { area, window, fullscreen };

    constexpr CaptureMode(Value value = area) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The text value: "area", "window" or "fullscreen". Written into logs, history records and
    // timeline keys.
    QString rawValue() const;
    // Exact, case-sensitive match of one of the three words; nothing otherwise.
    static std::optional<CaptureMode> fromRawValue(const QString& raw);
    static constexpr std::array<CaptureMode, 3> allCases() { return {area, window, fullscreen}; }

    // Encoded form: one string, the text value.
    QJsonValue toJson() const { return QJsonValue(rawValue()); }
    // Lenient decoding: "window" and "fullscreen" give their modes, every other string (including
    // "area", "Window" and the empty text) gives `area`. A missing or non-string value is an error
    // and gives nothing.
    static std::optional<CaptureMode> fromJson(const QJsonValue& value);
    static CaptureMode decodeLenient(const QString& raw);

private:
    Value m_value;
};

inline size_t qHash(CaptureMode mode, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(mode), seed);
}

}  // namespace tavrine
