/*
 * Converts history records to JSON and back, singly or as a whole array. The list functions run
 * the single-record ones in order and stop at the first failure, so a caller gets the complete
 * list or nothing. Optional keys may be missing or null when read, but a value of the wrong type
 * fails its record, and with it the list. A failure puts its reason in the error string if one was
 * passed; success leaves that string untouched.
 */
#include "model/ScreenshotItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <cmath>

namespace tavrine {

namespace {

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// A present, non-null value under key; undefined or null count as absent.
bool present(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    return !v.isUndefined() && !v.isNull();
}

// Accepts whole numbers only: 1920.0 gives 1920, while 1920.5 and the string "1920" are refused.
// The limit is 2^53, up to which a double holds every integer exactly. On refusal the target keeps
// its old value.
bool readInteger(const QJsonValue& v, qint64* out) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || std::abs(d) > 9.007199254740992e15) return false;
    *out = static_cast<qint64>(d);
    return true;
}

// Collects into a local list first, so one element that isn't a string, as in ["a", 1], fails the
// whole read and leaves the target as it was.
bool readStringList(const QJsonValue& v, QStringList* out) {
    if (!v.isArray()) return false;
    QStringList list;
    for (const QJsonValue& e : v.toArray()) {
        if (!e.isString()) return false;
        list.append(e.toString());
    }
    *out = list;
    return true;
}

QJsonArray toArray(const QStringList& list) {
    QJsonArray a;
    for (const QString& s : list) a.append(s);
    return a;
}

}  // namespace

std::optional<QJsonObject> ScreenshotItem::toJson(QString* error) const {
    // Checked first because an invalid QDateTime has no meaningful millisecond value to write.
    if (!timestamp.isValid()) {
        setError(error, QStringLiteral("The record's timestamp is not a valid date."));
        return std::nullopt;
    }
    QJsonObject o;
    o.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    // Moves the 1970-based time to the 2001 reference date. One and a half seconds after that date
    // is 978307201500 ms, which becomes 1500 and is written as 1.5; earlier dates come out
    // negative.
    const qint64 ms = timestamp.toMSecsSinceEpoch() - referenceDateOffsetMSecs;
    o.insert(QStringLiteral("timestamp"), static_cast<double>(ms) / 1000.0);
    o.insert(QStringLiteral("filePath"), filePath);
    o.insert(QStringLiteral("fileName"), fileName);
    if (sourceAppName) o.insert(QStringLiteral("sourceAppName"), *sourceAppName);
    if (sourceWindowTitle) o.insert(QStringLiteral("sourceWindowTitle"), *sourceWindowTitle);
    o.insert(QStringLiteral("captureMode"), captureMode);
    if (presetName) o.insert(QStringLiteral("presetName"), *presetName);
    if (ocrText) o.insert(QStringLiteral("ocrText"), *ocrText);
    o.insert(QStringLiteral("width"), width);
    o.insert(QStringLiteral("height"), height);
    if (title) o.insert(QStringLiteral("title"), *title);
    // Both tag lists are written even when empty, as [], unlike the optional fields around them.
    o.insert(QStringLiteral("tags"), toArray(tags));
    o.insert(QStringLiteral("schemaVersion"), schemaVersion);
    if (smartFileName) o.insert(QStringLiteral("smartFileName"), *smartFileName);
    if (summary) o.insert(QStringLiteral("summary"), *summary);
    o.insert(QStringLiteral("autoTags"), toArray(autoTags));
    if (embeddingVersion) o.insert(QStringLiteral("embeddingVersion"), *embeddingVersion);
    return o;
}

std::optional<ScreenshotItem> ScreenshotItem::fromJson(const QJsonObject& o, QString* error) {
    // Starts from the member defaults, which stay in place for absent keys: width and height 0,
    // schemaVersion 1, empty tag lists.
    ScreenshotItem item;
    auto fail = [&](const QString& key) -> std::optional<ScreenshotItem> {
        setError(error, QStringLiteral("Missing or invalid value for key \"%1\".").arg(key));
        return std::nullopt;
    };
    auto requiredString = [&](const QString& key, QString* out) {
        const QJsonValue v = o.value(key);
        if (!v.isString()) return false;
        *out = v.toString();
        return true;
    };
    // True means "nothing wrong", not "value found": an absent or null key returns true and leaves
    // the field without a value.
    auto optionalString = [&](const QString& key, std::optional<QString>* out) {
        if (!present(o, key)) return true;
        const QJsonValue v = o.value(key);
        if (!v.isString()) return false;
        *out = v.toString();
        return true;
    };

    QString idText;
    if (!requiredString(QStringLiteral("id"), &idText)) return fail(QStringLiteral("id"));
    item.id = QUuid::fromString(idText);
    // QUuid::fromString answers unparsable text with the null UUID, so a null result counts as
    // valid only when the text really spells out the all-zero UUID.
    if (item.id.isNull() && idText != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return fail(QStringLiteral("id"));

    const QJsonValue ts = o.value(QStringLiteral("timestamp"));
    // The bound keeps the conversion below from overflowing: 1.0e13 seconds is 1.0e16 ms, which
    // fits easily in 64 bits even with the offset added.
    if (!ts.isDouble() || !std::isfinite(ts.toDouble()) || std::abs(ts.toDouble()) > 1.0e13)
        return fail(QStringLiteral("timestamp"));
    // Rounds because a decimal fraction is rarely exact in binary: 1.005 * 1000 comes out just
    // under 1005, and truncating would lose a millisecond.
    item.timestamp = QDateTime::fromMSecsSinceEpoch(
        std::llround(ts.toDouble() * 1000.0) + referenceDateOffsetMSecs, Qt::UTC);

    if (!requiredString(QStringLiteral("filePath"), &item.filePath))
        return fail(QStringLiteral("filePath"));
    if (!requiredString(QStringLiteral("fileName"), &item.fileName))
        return fail(QStringLiteral("fileName"));
    if (!optionalString(QStringLiteral("sourceAppName"), &item.sourceAppName))
        return fail(QStringLiteral("sourceAppName"));
    if (!optionalString(QStringLiteral("sourceWindowTitle"), &item.sourceWindowTitle))
        return fail(QStringLiteral("sourceWindowTitle"));
    if (!requiredString(QStringLiteral("captureMode"), &item.captureMode))
        return fail(QStringLiteral("captureMode"));
    if (!optionalString(QStringLiteral("presetName"), &item.presetName))
        return fail(QStringLiteral("presetName"));
    if (!optionalString(QStringLiteral("ocrText"), &item.ocrText))
        return fail(QStringLiteral("ocrText"));
    // Each key is paired with a pointer to its field, so the three integers share one check and a
    // failure still names its own key.
    for (auto [key, field] : {std::pair{QStringLiteral("width"), &item.width},
                              std::pair{QStringLiteral("height"), &item.height},
                              std::pair{QStringLiteral("schemaVersion"), &item.schemaVersion}}) {
        if (present(o, key) && !readInteger(o.value(key), field)) return fail(key);
    }
    if (!optionalString(QStringLiteral("title"), &item.title)) return fail(QStringLiteral("title"));
    if (present(o, QStringLiteral("tags")) &&
        !readStringList(o.value(QStringLiteral("tags")), &item.tags))
        return fail(QStringLiteral("tags"));
    if (!optionalString(QStringLiteral("smartFileName"), &item.smartFileName))
        return fail(QStringLiteral("smartFileName"));
    if (!optionalString(QStringLiteral("summary"), &item.summary))
        return fail(QStringLiteral("summary"));
    if (present(o, QStringLiteral("autoTags")) &&
        !readStringList(o.value(QStringLiteral("autoTags")), &item.autoTags))
        return fail(QStringLiteral("autoTags"));
    // Read through a plain integer because the field is optional: it receives a value only after
    // the number has passed the check.
    if (present(o, QStringLiteral("embeddingVersion"))) {
        qint64 version = 0;
        if (!readInteger(o.value(QStringLiteral("embeddingVersion")), &version))
            return fail(QStringLiteral("embeddingVersion"));
        item.embeddingVersion = version;
    }
    return item;
}

// One record with an invalid timestamp discards the output for all of them. An empty list is not a
// failure and gives "[]".
std::optional<QByteArray> ScreenshotItem::encodeList(const QList<ScreenshotItem>& items,
                                                     QString* error) {
    QJsonArray array;
    for (const ScreenshotItem& item : items) {
        std::optional<QJsonObject> o = item.toJson(error);
        if (!o) return std::nullopt;
        array.append(*o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<ScreenshotItem>> ScreenshotItem::decodeList(const QByteArray& json,
                                                                QString* error) {
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // The parser's own message takes priority; the fixed text is for well-formed JSON whose top
    // level is something else, such as an object.
    if (parseError.error != QJsonParseError::NoError || !doc.isArray()) {
        setError(error, parseError.error != QJsonParseError::NoError
                            ? parseError.errorString()
                            : QStringLiteral("The history is not a JSON array."));
        return std::nullopt;
    }
    QList<ScreenshotItem> items;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject()) {
            setError(error, QStringLiteral("A history record is not a JSON object."));
            return std::nullopt;
        }
        // fromJson has already filled in the reason, so a failure is passed on without rewording.
        // An empty array skips this loop and returns an empty list, which callers must tell apart
        // from nothing.
        std::optional<ScreenshotItem> item = fromJson(v.toObject(), error);
        if (!item) return std::nullopt;
        items.append(std::move(*item));
    }
    return items;
}

}  // namespace tavrine
