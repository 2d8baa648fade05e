#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace tavrine {

// A release version: one to four dot-separated numbers ("1.4", "2.0.1"). Missing trailing parts
// count as zero, so "1.4" equals "1.4.0".
class ReleaseVersion {
public:
    // nullopt unless the text is 1 to 4 numbers of at most 9 digits each, separated by dots.
    static std::optional<ReleaseVersion> parse(const QString& text);

    const QString& text() const { return m_text; }
    // Negative, zero or positive as this is older than, equal to or newer than other.
    int compare(const ReleaseVersion& other) const;

private:
    QList<int> m_parts;
    QString m_text;
};

// The newest release a release feed announces.
struct ReleaseItem {
    QString displayVersion;
    QUrl releasePage;
    QString notes;                            // plain text, may be empty
    std::optional<QString> minimumQtVersion;  // the Qt runtime the release needs at least
    QStringList platforms;                    // empty: every platform
};

// The release feed: one JSON object of at most 1 MB (maxFeedBytes) describing the newest
// release:
//   {"version": "1.4.0", "releasePage": "https://...", "notes": "...",
//    "minimumQtVersion": "6.4", "platforms": ["linux-x86_64", "linux-arm64"]}
// "version" and "releasePage" are required; the page must be an https address. Other keys are
// ignored. Nothing in the feed is ever downloaded or run: the page is only offered to the user.
class ReleaseFeed {
public:
    static constexpr qint64 maxFeedBytes = 1024 * 1024;
    static constexpr int maxNotesLength = 2000;

    // The release, or nullopt with a reason (one lower-case phrase) in errorOut.
    static std::optional<ReleaseItem> parse(const QByteArray& json, QString* errorOut = nullptr);

    // Feed addresses the updater may read: https with a host, and, only under the test harness
    // (TAVRINE_TEST_HARNESS set), plain http to a loopback address (127.0.0.1, ::1, localhost).
    static bool isAllowedFeedUrl(const QUrl& url);
    // Release pages the updater may offer: https with a host and no user information.
    static bool isAllowedReleasePage(const QUrl& url);

    // This system's platform name in "platforms", for example "linux-x86_64".
    static QString currentPlatform();
};

}  // namespace tavrine
