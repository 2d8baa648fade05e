/*
 * Maps each preview phase to its case name and finds the phase again by exact comparison with
 * those names.
 */
#include "model/CapturePreviewPhase.h"

namespace tavrine {

QString CapturePreviewPhase::rawValue() const {
    switch (m_value) {
        case rawPreviewReady:
            return QStringLiteral("rawPreviewReady");
        case enrichmentPending:
            return QStringLiteral("enrichmentPending");
        case enrichmentComplete:
            return QStringLiteral("enrichmentComplete");
        case enrichmentFailed:
            return QStringLiteral("enrichmentFailed");
        case piiScanFailed:
            return QStringLiteral("piiScanFailed");
    }
    return QStringLiteral("rawPreviewReady");
}

std::optional<CapturePreviewPhase> CapturePreviewPhase::fromRawValue(const QString& raw) {
    // The search covers just what allCases() lists, so a new phase needs an entry there as well as
    // in the switch above.
    for (CapturePreviewPhase phase : allCases())
        if (phase.rawValue() == raw) return phase;
    return std::nullopt;
}

}  // namespace tavrine
