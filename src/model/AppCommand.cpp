/*
 * Turns commands into text for logs, and packs the optional request UUID of a finished capture
 * into a notification's user info and back out again. The two user info functions are a pair: they
 * agree on one key and on the UUID being held as a QUuid, not as text.
 */
#include "model/AppCommand.h"

namespace tavrine {

QString AppCommand::kindName(Kind kind) {
    switch (kind) {
        case Kind::captureDelayed:
            return QStringLiteral("captureDelayed");
        case Kind::captureArea:
            return QStringLiteral("captureArea");
        case Kind::captureWindow:
            return QStringLiteral("captureWindow");
        case Kind::captureFullscreen:
            return QStringLiteral("captureFullscreen");
        case Kind::captureRepeat:
            return QStringLiteral("captureRepeat");
        case Kind::cancelDelayedCapture:
            return QStringLiteral("cancelDelayedCapture");
        case Kind::copyLastImage:
            return QStringLiteral("copyLastImage");
        case Kind::copyLastAsMarkdown:
            return QStringLiteral("copyLastAsMarkdown");
        case Kind::copyLastWithCitation:
            return QStringLiteral("copyLastWithCitation");
        case Kind::copyLastOCRText:
            return QStringLiteral("copyLastOCRText");
        case Kind::saveLastCapture:
            return QStringLiteral("saveLastCapture");
        case Kind::annotateLastCapture:
            return QStringLiteral("annotateLastCapture");
        case Kind::pinScreenshot:
            return QStringLiteral("pinScreenshot");
        case Kind::beautifyLastCapture:
            return QStringLiteral("beautifyLastCapture");
        case Kind::redactLastCapture:
            return QStringLiteral("redactLastCapture");
        case Kind::showHistory:
            return QStringLiteral("showHistory");
        case Kind::showSettings:
            return QStringLiteral("showSettings");
        case Kind::showPermissionRepair:
            return QStringLiteral("showPermissionRepair");
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so a
    // compiler that warns about unhandled enumerators can point out a new Kind that lacks its name
    // here.
    return QStringLiteral("unknown");
}

QString AppCommand::name() const {
    return kindName(m_kind);
}

QVariantMap captureCompletedUserInfo(const std::optional<QUuid>& captureRequestID) {
    QVariantMap info;
    if (captureRequestID) info.insert(captureRequestIDKey, QVariant::fromValue(*captureRequestID));
    return info;
}

std::optional<QUuid> captureRequestID(const QVariantMap& userInfo) {
    const QVariant v = userInfo.value(captureRequestIDKey);
    // The type is compared exactly, without conversion: a missing key gives an invalid variant, a
    // UUID kept as text gives a string, and both end as no request.
    if (v.typeId() == QMetaType::QUuid) return v.value<QUuid>();
    return std::nullopt;
}

}  // namespace tavrine
