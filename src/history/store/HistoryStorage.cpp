/*
 * Reads the stored history from the file or, when there is no file, from the two older defaults
 * copies, and makes the kept copies that protect a file before it is replaced. Loading decrypts
 * the bytes and passes them to decodeHistory, which falls back to decoding record by record and
 * marks the result as recovered. Loading changes nothing in storage; callers use the source, the
 * recovered flag and the reported problem to decide what to rewrite or retire. The persistence
 * worker uses the same decoding, duplicate removal and copy helpers before its first write.
 */
#include "history/store/HistoryStorage.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <cerrno>
#include <cstring>

#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

// Must be called directly after the failed call, before anything else can change errno.
QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

// Built on first use; C++ makes that initialization thread-safe, which matters because the worker
// logs from its executor thread.
const Logger& HistoryStorage::logger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("AppState"));
    return logger;
}

// Tries the whole list first, then each record by itself. An array with one good and one
// undecodable object gives one item with recovered set; an array holding a number, or data that is
// not an array, gives nullopt. Recovery can also end with an empty list, which still counts as
// decoded.
std::optional<DecodedHistory> HistoryStorage::decodeHistory(const QByteArray& data,
                                                            const QString& sourceLabel) {
    QString error;
    if (std::optional<QList<ScreenshotItem>> items = ScreenshotItem::decodeList(data, &error))
        return DecodedHistory{std::move(*items), false};

    const QString line = QStringLiteral("Failed to decode ") + sourceLabel +
                         QStringLiteral(" screenshot history: ") + error + QStringLiteral(". ") +
                         QStringLiteral("Attempting partial recovery.");
    // The line is passed as an argument, not as the format, because it contains the decoder's own
    // error text.
    logger().error(QStringLiteral("{}"), {line});
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    const QJsonArray array = document.array();
    // One element that is not an object rejects the whole array before any record is taken from
    // it.
    for (const QJsonValue& element : array)
        if (!element.isObject()) return std::nullopt;

    DecodedHistory decoded{{}, true};
    for (const QJsonValue& element : array) {
        if (std::optional<ScreenshotItem> item = ScreenshotItem::fromJson(element.toObject()))
            decoded.items.append(std::move(*item));
    }
    logger().info(QStringLiteral("Recovered {} of {} history items"),
                  {static_cast<qint64>(decoded.items.size()), static_cast<qint64>(array.size())});
    return decoded;
}

// The sources are tried in the order file, encrypted defaults, plain defaults. A file that exists
// but fails ends the search, so an older copy is not passed off as the current history. The
// nullopt result alone does not separate that case from having no history; problem->fileUnreadable
// does.
std::optional<HistoryLoadResult> HistoryStorage::loadHistoryFromStorage(
    const QString& fileURL, const std::optional<QByteArray>& encryptedDefaultsData,
    const std::optional<QByteArray>& legacyDefaultsData, HistoryStorageProblem* problem) {
    if (entryInfo(fileURL, Links::refuse)) {
        // Set before the first attempt and cleared only after decoding succeeds, so each early
        // return below reports the file as unreadable.
        if (problem) problem->fileUnreadable = true;
        QFile file(fileURL);
        if (!file.open(QIODevice::ReadOnly)) {
            logger().error(QStringLiteral("Failed to decrypt file-backed screenshot history: {}"),
                           {file.errorString()});
            return std::nullopt;
        }
        const QByteArray bytes = file.readAll();
        HistoryCryptoResult<QByteArray> plain =
            HistoryCrypto::decrypt(bytes, HistoryCrypto::historyPurpose());
        if (!plain) {
            // Filled only when decryption fails; a file that cannot be opened or decoded leaves
            // cryptoError as it was.
            if (problem) problem->cryptoError = plain.error();
            logger().error(QStringLiteral("Failed to decrypt file-backed screenshot history: {}"),
                           {plain.error().localizedDescription()});
            return std::nullopt;
        }
        std::optional<DecodedHistory> decoded =
            decodeHistory(plain.value(), QStringLiteral("file"));
        if (!decoded) return std::nullopt;
        if (problem) problem->fileUnreadable = false;
        return HistoryLoadResult{HistoryLoadResult::Source::file, std::move(decoded->items),
                                 decoded->recovered};
    }

    // Unlike the file, an encrypted copy that fails to decrypt or decode does not end the search:
    // the plain copy is tried next.
    if (encryptedDefaultsData) {
        HistoryCryptoResult<QByteArray> plain =
            HistoryCrypto::decrypt(*encryptedDefaultsData, HistoryCrypto::historyPurpose());
        if (!plain) {
            logger().error(
                QStringLiteral("Failed to decrypt defaults-backed screenshot history: {}"),
                {plain.error().localizedDescription()});
        } else if (std::optional<DecodedHistory> decoded =
                       decodeHistory(plain.value(), QStringLiteral("defaults-encrypted"))) {
            return HistoryLoadResult{HistoryLoadResult::Source::defaultsEncrypted,
                                     std::move(decoded->items), decoded->recovered};
        }
    }
    if (legacyDefaultsData) {
        if (std::optional<DecodedHistory> decoded =
                decodeHistory(*legacyDefaultsData, QStringLiteral("defaults-legacy")))
            return HistoryLoadResult{HistoryLoadResult::Source::defaultsLegacy,
                                     std::move(decoded->items), decoded->recovered};
    }
    return std::nullopt;
}

// Keeps the first record of each id and the order of the rest: A, B, A gives A, B with dropped set
// to 1.
QList<ScreenshotItem> HistoryStorage::removeDuplicateIDs(const QList<ScreenshotItem>& items,
                                                         int* dropped) {
    QSet<QUuid> seen;
    seen.reserve(items.size());
    QList<ScreenshotItem> out;
    out.reserve(items.size());
    for (const ScreenshotItem& item : items) {
        if (seen.contains(item.id)) continue;
        seen.insert(item.id);
        out.append(item);
    }
    if (dropped) *dropped = static_cast<int>(items.size() - out.size());
    return out;
}

// Gives the file a second name beside it and leaves path in place. The first name tried is
// path.STAMP.bak for kind bak, then path.STAMP-2.bak and so on up to 100, so a copy made within
// the same second is not overwritten.
std::optional<QString> HistoryStorage::keepCopy(const QString& path, const QString& kind,
                                                QString* error) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QByteArray content;
    bool contentRead = false;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        QString target = path + QLatin1Char('.') + stamp;
        if (attempt > 1) target += QLatin1Char('-') + QString::number(attempt);
        target += QLatin1Char('.') + kind;
        if (hardLink(path, target)) return target;
        if (errno == EEXIST) continue;
        // The source or its directory is gone, so another name would not help.
        if (errno == ENOENT) {
            if (error) *error = errnoText();
            return std::nullopt;
        }
        // No hard links here: copy the bytes instead.
        if (!contentRead) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                if (error) *error = file.errorString();
                return std::nullopt;
            }
            content = file.readAll();
            contentRead = true;
        }
        // Creation has to fail on an existing name, as linking does, so that a name taken since
        // the link attempt leads to the next number.
        if (writeExclusiveFile(target, content)) return target;
        if (errno == EEXIST) continue;
        if (error) *error = errnoText();
        return std::nullopt;
    }
    if (error) *error = QStringLiteral("no free name for a kept copy");
    return std::nullopt;
}

}  // namespace tavrine
