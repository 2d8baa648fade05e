#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tavrine {

// The history's record of one saved screenshot. Records are identified, compared and hashed by
// `id` alone. Its JSON form is one object per record: "id" (hyphenated UUID), "timestamp"
// (seconds since 2001-01-01 00:00:00 UTC, fractions kept), the integers "width", "height",
// "schemaVersion" and "embeddingVersion", the string lists "tags" and "autoTags", and strings for
// the rest; an optional field without a value is left out.
struct ScreenshotItem {
    QUuid id;
    QDateTime timestamp;
    QString filePath;
    QString fileName;
    std::optional<QString> sourceAppName;
    std::optional<QString> sourceWindowTitle;
    QString captureMode;
    std::optional<QString> presetName;
    std::optional<QString> ocrText;
    qint64 width = 0;
    qint64 height = 0;
    std::optional<QString> title;
    QStringList tags;
    qint64 schemaVersion = 1;
    std::optional<QString> smartFileName;
    std::optional<QString> summary;
    QStringList autoTags;
    std::optional<qint64> embeddingVersion;

    friend bool operator==(const ScreenshotItem& a, const ScreenshotItem& b) {
        return a.id == b.id;
    }

    // Fails (nothing, with a reason) only when the timestamp is not a valid date.
    std::optional<QJsonObject> toJson(QString* error = nullptr) const;
    // "id", "timestamp", "filePath", "fileName" and "captureMode" are required; any other key is
    // read when present and not null. A value of the wrong type fails the record.
    static std::optional<ScreenshotItem> fromJson(const QJsonObject& object,
                                                  QString* error = nullptr);

    // A list as one compact JSON array, in list order.
    static std::optional<QByteArray> encodeList(const QList<ScreenshotItem>& items,
                                                QString* error = nullptr);
    // A whole JSON array of records; nothing when the text is not an array or any record fails.
    static std::optional<QList<ScreenshotItem>> decodeList(const QByteArray& json,
                                                           QString* error = nullptr);

    // Milliseconds between 1970-01-01 and 2001-01-01, the reference date of "timestamp".
    static constexpr qint64 referenceDateOffsetMSecs = 978'307'200'000;
};

inline size_t qHash(const ScreenshotItem& item, size_t seed = 0) {
    return qHash(item.id, seed);
}

}  // namespace tavrine
