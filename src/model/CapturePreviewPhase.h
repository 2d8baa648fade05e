#pragma once

#include <QHashFunctions>
#include <QString>
#include <array>
#include <optional>

namespace tavrine {

// The state of a captured screenshot's preview and background enrichment. Not persisted.
class CapturePreviewPhase {
public:
    enum Value : int {
        rawPreviewReady,
        enrichmentPending,
        enrichmentComplete,
        enrichmentFailed,
        piiScanFailed,
    };

    constexpr CapturePreviewPhase(Value value = rawPreviewReady) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // The case name: "rawPreviewReady", "enrichmentPending", ...
    QString rawValue() const;
    // Exact match of one of the five words; nothing otherwise.
    static std::optional<CapturePreviewPhase> fromRawValue(const QString& raw);
    static constexpr std::array<CapturePreviewPhase, 5> allCases() {
        return {rawPreviewReady, enrichmentPending, enrichmentComplete, enrichmentFailed,
                piiScanFailed};
    }

private:
    Value m_value;
};

inline size_t qHash(CapturePreviewPhase phase, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(phase), seed);
}

}  // namespace tavrine
