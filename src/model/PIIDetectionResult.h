#pragma once

#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QString>
#include <QUuid>
#include <optional>

namespace tavrine {

// The kinds of personal data the detector looks for, in the order that defines "all kinds".
enum class PIIType { email, phone, creditCard, apiKey, ipAddress, ssn };

inline QString piiTypeText(PIIType type) {
    switch (type) {
        case PIIType::email:
            return QStringLiteral("email");
        case PIIType::phone:
            return QStringLiteral("phone");
        case PIIType::creditCard:
            return QStringLiteral("creditCard");
        case PIIType::apiKey:
            return QStringLiteral("apiKey");
        case PIIType::ipAddress:
            return QStringLiteral("ipAddress");
        case PIIType::ssn:
            return QStringLiteral("ssn");
    }
    return QStringLiteral("email");
}

inline QList<PIIType> allPIITypes() {
    return {PIIType::email,  PIIType::phone,     PIIType::creditCard,
            PIIType::apiKey, PIIType::ipAddress, PIIType::ssn};
}

inline std::optional<PIIType> piiTypeFromText(const QString& text) {
    for (PIIType t : allPIITypes())
        if (piiTypeText(t) == text) return t;
    return std::nullopt;
}

// One finding. `text` is always the masked form, never the raw match; `boundingBox` is normalised
// to the unit square with the origin at the lower-left corner.
struct PIIDetection {
    PIIType type = PIIType::email;
    QString text;
    QRectF boundingBox;
    float confidence = 0.0f;

    friend bool operator==(const PIIDetection&, const PIIDetection&) = default;
};

// The findings of one screenshot. Kept in memory only; never written anywhere.
struct PIIDetectionResult {
    QList<PIIDetection> detections;
    QUuid screenshotID;
    QDateTime timestamp;
};

}  // namespace tavrine
