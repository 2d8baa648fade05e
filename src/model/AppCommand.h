#pragma once

#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <optional>

#include "model/CaptureMode.h"

namespace tavrine {

// Every user-level action, as entry points send it through AppCommandRouter. Only the delayed
// capture carries data (a mode and a number of seconds). Never stored or sent out of the process.
class AppCommand {
public:
    enum class Kind {
        captureDelayed,
        captureArea,
        captureWindow,
        captureFullscreen,
        captureRepeat,
        cancelDelayedCapture,
        copyLastImage,
        copyLastAsMarkdown,
        copyLastWithCitation,
        copyLastOCRText,
        saveLastCapture,
        annotateLastCapture,
        pinScreenshot,
        beautifyLastCapture,
        redactLastCapture,
        showHistory,
        showSettings,
        showPermissionRepair,
    };

    // A plain command; Kind::captureDelayed made this way counts as an area capture after 0 s.
    constexpr AppCommand(Kind kind) : m_kind(kind) {}  // NOLINT: implicit on purpose

    static constexpr AppCommand captureDelayed(CaptureMode mode, int seconds) {
        AppCommand c(Kind::captureDelayed);
        c.m_mode = mode;
        c.m_seconds = seconds;
        return c;
    }

    static const AppCommand captureArea;
    static const AppCommand captureWindow;
    static const AppCommand captureFullscreen;
    static const AppCommand captureRepeat;
    static const AppCommand cancelDelayedCapture;
    static const AppCommand copyLastImage;
    static const AppCommand copyLastAsMarkdown;
    static const AppCommand copyLastWithCitation;
    static const AppCommand copyLastOCRText;
    static const AppCommand saveLastCapture;
    static const AppCommand annotateLastCapture;
    static const AppCommand pinScreenshot;
    static const AppCommand beautifyLastCapture;
    static const AppCommand redactLastCapture;
    static const AppCommand showHistory;
    static const AppCommand showSettings;
    static const AppCommand showPermissionRepair;

    constexpr Kind kind() const { return m_kind; }
    // The delayed capture's data; meaningful only for Kind::captureDelayed.
    constexpr CaptureMode mode() const { return m_mode; }
    constexpr int seconds() const { return m_seconds; }

    // The case name ("captureArea", "captureDelayed", ...), for log lines.
    QString name() const;
    static QString kindName(Kind kind);

    // Plain commands are equal when they are the same case; delayed captures when their modes
    // and seconds are equal too.
    friend constexpr bool operator==(const AppCommand& a, const AppCommand& b) {
        if (a.m_kind != b.m_kind) return false;
        if (a.m_kind != Kind::captureDelayed) return true;
        return a.m_mode == b.m_mode && a.m_seconds == b.m_seconds;
    }

private:
    Kind m_kind;
    CaptureMode m_mode = CaptureMode::area;
    int m_seconds = 0;
};

inline constexpr AppCommand AppCommand::captureArea{AppCommand::Kind::captureArea};
inline constexpr AppCommand AppCommand::captureWindow{AppCommand::Kind::captureWindow};
inline constexpr AppCommand AppCommand::captureFullscreen{AppCommand::Kind::captureFullscreen};
inline constexpr AppCommand AppCommand::captureRepeat{AppCommand::Kind::captureRepeat};
inline constexpr AppCommand AppCommand::cancelDelayedCapture{
    AppCommand::Kind::cancelDelayedCapture};
inline constexpr AppCommand AppCommand::copyLastImage{AppCommand::Kind::copyLastImage};
inline constexpr AppCommand AppCommand::copyLastAsMarkdown{AppCommand::Kind::copyLastAsMarkdown};
inline constexpr AppCommand AppCommand::copyLastWithCitation{
    AppCommand::Kind::copyLastWithCitation};
inline constexpr AppCommand AppCommand::copyLastOCRText{AppCommand::Kind::copyLastOCRText};
inline constexpr AppCommand AppCommand::saveLastCapture{AppCommand::Kind::saveLastCapture};
inline constexpr AppCommand AppCommand::annotateLastCapture{AppCommand::Kind::annotateLastCapture};
inline constexpr AppCommand AppCommand::pinScreenshot{AppCommand::Kind::pinScreenshot};
inline constexpr AppCommand AppCommand::beautifyLastCapture{AppCommand::Kind::beautifyLastCapture};
inline constexpr AppCommand AppCommand::redactLastCapture{AppCommand::Kind::redactLastCapture};
inline constexpr AppCommand AppCommand::showHistory{AppCommand::Kind::showHistory};
inline constexpr AppCommand AppCommand::showSettings{AppCommand::Kind::showSettings};
inline constexpr AppCommand AppCommand::showPermissionRepair{
    AppCommand::Kind::showPermissionRepair};

// The notification posted on NotificationCenter::defaultCenter() after every successful capture.
// Its user info holds the capture request's UUID under captureRequestIDKey when one was set.
struct NotificationName {
    static inline const QString captureCompleted = QStringLiteral("captureCompleted");
};
inline const QString captureRequestIDKey = QStringLiteral("captureRequestID");

// The user info of "captureCompleted": empty without a request UUID.
QVariantMap captureCompletedUserInfo(const std::optional<QUuid>& captureRequestID);
// The request UUID carried by a "captureCompleted" user info, when there is one.
std::optional<QUuid> captureRequestID(const QVariantMap& userInfo);

}  // namespace tavrine
