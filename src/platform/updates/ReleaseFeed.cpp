/*
 * Turns the bytes of a release feed into a checked ReleaseItem and decides which addresses may be
 * used for feeds and release pages. ReleaseFeed::parse stops at the first problem and hands back a
 * reason instead of a partly filled item. Both version fields of a returned item have passed
 * ReleaseVersion::parse, and callers rely on that when they parse them again and dereference the
 * result. Nothing here touches the network.
 */
#include "platform/updates/ReleaseFeed.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSysInfo>

#include "platform/foundation/IsRunningTests.h"

namespace tavrine {

// Surrounding white space is dropped before the match. The limit of nine digits keeps each part at
// 999999999 or less, so toInt can't overflow. The text is kept as written: "01.4" stays "01.4" yet
// compares equal to "1.4".
std::optional<ReleaseVersion> ReleaseVersion::parse(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$"));
    const QString trimmed = text.trimmed();
    if (!shape.match(trimmed).hasMatch()) return std::nullopt;
    ReleaseVersion version;
    for (const QString& part : trimmed.split(QLatin1Char('.')))
        version.m_parts.append(part.toInt());
    version.m_text = trimmed;
    return version;
}

// Parts are compared as numbers from the left, so 1.10 is newer than 1.9, which a text comparison
// would get wrong.
int ReleaseVersion::compare(const ReleaseVersion& other) const {
    const qsizetype n = std::max(m_parts.size(), other.m_parts.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int a = i < m_parts.size() ? m_parts[i] : 0;
        const int b = i < other.m_parts.size() ? other.m_parts[i] : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

namespace {

bool fail(QString* errorOut, const QString& reason) {
    if (errorOut) *errorOut = reason;
    return false;
}

// QHostAddress only reads numeric addresses and does no name lookup, so a host name other than
// localhost gives a null address and is refused.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

std::optional<ReleaseItem> ReleaseFeed::parse(const QByteArray& json, QString* errorOut) {
    // The size is tested before the JSON parser runs, so an oversized body costs no parsing.
    if (json.size() > maxFeedBytes) {
        fail(errorOut, QStringLiteral("the feed is larger than 1 MB"));
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(errorOut, QStringLiteral("the feed is not a JSON object"));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    if (!version.isString() || !ReleaseVersion::parse(version.toString())) {
        fail(errorOut, QStringLiteral("the feed has no valid \"version\""));
        return std::nullopt;
    }
    const QJsonValue page = object.value(QStringLiteral("releasePage"));
    const QUrl pageUrl(page.toString(), QUrl::StrictMode);
    if (!page.isString() || !isAllowedReleasePage(pageUrl)) {
        fail(errorOut, QStringLiteral("the feed has no https \"releasePage\""));
        return std::nullopt;
    }
    ReleaseItem item;
    // The dereference holds because the same text passed the version test above. Storing the
    // parsed text drops white space: " 1.4 " becomes "1.4".
    item.displayVersion = ReleaseVersion::parse(version.toString())->text();
    item.releasePage = pageUrl;
    const QJsonValue notes = object.value(QStringLiteral("notes"));
    // Notes are optional decoration: a value of another type counts as absent and doesn't reject
    // the feed. The cut comes before the trim, so the result may be shorter than maxNotesLength.
    if (notes.isString()) item.notes = notes.toString().left(maxNotesLength).trimmed();
    const QJsonValue minimumQt = object.value(QStringLiteral("minimumQtVersion"));
    // Unlike the notes, a bad requirement rejects the whole feed, as ignoring it could offer a
    // release that can't run here. A JSON null is not undefined, so it is rejected too.
    if (!minimumQt.isUndefined()) {
        if (!minimumQt.isString() || !ReleaseVersion::parse(minimumQt.toString())) {
            fail(errorOut, QStringLiteral("the feed's \"minimumQtVersion\" is not a version"));
            return std::nullopt;
        }
        item.minimumQtVersion = minimumQt.toString().trimmed();
    }
    const QJsonValue platforms = object.value(QStringLiteral("platforms"));
    if (!platforms.isUndefined()) {
        if (!platforms.isArray()) {
            fail(errorOut, QStringLiteral("the feed's \"platforms\" is not a list"));
            return std::nullopt;
        }
        // Names are taken as they are, known or not; an empty list ends up the same as a missing
        // key.
        for (const QJsonValue& platform : platforms.toArray()) {
            if (!platform.isString()) {
                fail(errorOut, QStringLiteral("the feed's \"platforms\" is not a list of names"));
                return std::nullopt;
            }
            item.platforms.append(platform.toString());
        }
    }
    return item;
}

// Used for the configured address and again for each redirect target, so a redirect can't reach
// what the configuration couldn't. QUrl lower-cases the scheme, so "HTTPS" matches as well.
bool ReleaseFeed::isAllowedFeedUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    // A local service must never answer as the feed (a remote feed could redirect there): plain
    // http to this computer is for the test harness's own feed server only.
    return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host()) &&
           testHarnessDetected();
}

bool ReleaseFeed::isAllowedReleasePage(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

// Takes the architecture of the running system, not the one the program was built for. The feed
// must spell the name exactly so, as it is looked up with a case-sensitive match.
QString ReleaseFeed::currentPlatform() {
    return QStringLiteral("linux-") + QSysInfo::currentCpuArchitecture();
}

}  // namespace tavrine
