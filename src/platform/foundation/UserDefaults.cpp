/*
 * Keeps settings as a map in memory, loaded once from a JSON file and written back whole after
 * changes. Typed readers copy the value under the mutex and return nothing when its type does not
 * fit. Writers change the map and then call markDirty, which queues at most one flush on the
 * application's thread, so a run of changes costs one write. flush encodes under the lock but
 * writes the file outside it. Dates and byte arrays, which JSON lacks, are stored as objects with
 * the single key "$date" or "$data".
 */
#include "platform/foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimeZone>
#include <QTimer>
#include <cmath>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

namespace {

// Stored dates are accepted from 0001-01-01 to 9999-12-31 (UTC). In milliseconds that stays far
// inside qint64 and inside QDateTime's range, and the difference of any two such dates
// (QDateTime::msecsTo, which the permission cool-downs compute) cannot overflow either.
constexpr double kEarliestDateSeconds = -62135596800.0;
constexpr double kLatestDateSeconds = 253402300799.0;

// Lists and maps are converted recursively. A type without a case here becomes null, which
// fromJson reads back as an invalid QVariant, so a new value type needs a case in both functions.
QJsonValue toJson(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return v.toLongLong();
        case QMetaType::Double:
        case QMetaType::Float:
            return v.toDouble();
        case QMetaType::QString:
            return v.toString();
        case QMetaType::QDateTime:
            // Seconds with a fraction: 1500 ms is stored as 1.5.
            return QJsonObject{
                {QStringLiteral("$date"), v.toDateTime().toMSecsSinceEpoch() / 1000.0}};
        case QMetaType::QByteArray:
            return QJsonObject{
                {QStringLiteral("$data"), QString::fromLatin1(v.toByteArray().toBase64())}};
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            QJsonArray arr;
            for (const QVariant& e : v.toList()) arr.append(toJson(e));
            return arr;
        }
        case QMetaType::QVariantMap: {
            QJsonObject obj;
            const QVariantMap m = v.toMap();
            for (auto it = m.begin(); it != m.end(); ++it) obj.insert(it.key(), toJson(it.value()));
            return obj;
        }
        default:
            return QJsonValue::Null;
    }
}

QVariant fromJson(const QJsonValue& j) {
    switch (j.type()) {
        case QJsonValue::Bool:
            return j.toBool();
        case QJsonValue::Double: {
            // The range test comes before the conversion: casting a double beyond qint64 is
            // undefined.
            const double d = j.toDouble();
            // JSON has one number type, so whole values come back as integers: 3.0 becomes 3 while
            // 2.5 stays a double. Below 9.0e15 a double still holds each whole number exactly.
            if (std::isfinite(d) && std::abs(d) < 9.0e15 && d == std::trunc(d))
                return static_cast<qint64>(d);
            return d;
        }
        case QJsonValue::String:
            return j.toString();
        case QJsonValue::Array: {
            QVariantList list;
            for (const QJsonValue& e : j.toArray()) list.append(fromJson(e));
            return list;
        }
        case QJsonValue::Object: {
            const QJsonObject o = j.toObject();
            // Only an object with this one key is a date; with a second key beside it, it is read
            // as an ordinary map.
            if (o.size() == 1 && o.contains(QStringLiteral("$date")) &&
                o.value(QStringLiteral("$date")).isDouble()) {
                // A date outside the accepted years is kept as the plain object it is, like a
                // "$date" of the wrong type, so date() finds no date there.
                const double secs = o.value(QStringLiteral("$date")).toDouble();
                // Rounded, not truncated, because a fraction such as 0.001 has no exact binary
                // form and truncation could lose a millisecond.
                if (secs >= kEarliestDateSeconds && secs <= kLatestDateSeconds)
                    return QDateTime::fromMSecsSinceEpoch(std::llround(secs * 1000.0), Qt::UTC);
            }
            if (o.size() == 1 && o.contains(QStringLiteral("$data")) &&
                o.value(QStringLiteral("$data")).isString())
                return QByteArray::fromBase64(
                    o.value(QStringLiteral("$data")).toString().toLatin1());
            QVariantMap m;
            for (auto it = o.begin(); it != o.end(); ++it) m.insert(it.key(), fromJson(it.value()));
            return m;
        }
        default:
            return {};
    }
}

}  // namespace

// Without a file path the values live in memory only: markDirty and flush both stop at the empty
// path.
UserDefaults::UserDefaults() = default;

// A missing file leaves the map empty and nothing marked dirty, so no file is written before the
// first change.
UserDefaults::UserDefaults(QString filePath) : m_filePath(std::move(filePath)) {
    QFile f(m_filePath);
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        m_values = decode(f.readAll(), &ok);
        if (!ok) {
            // Keep the unreadable file for the user to inspect instead of overwriting it.
            QFile::rename(m_filePath, m_filePath + QStringLiteral(".damaged"));
        }
    }
}

// The flush comes first, while the values still exist. Deleting the context then discards a queued
// flush, whose lambda holds a pointer to this object.
UserDefaults::~UserDefaults() {
    flush();
    m_flushContext.reset();
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(paths::userDefaultsFile());
    return defaults;
}

QByteArray UserDefaults::encode(const QVariantMap& values) {
    return QJsonDocument(toJson(values).toObject()).toJson(QJsonDocument::Indented);
}

QVariantMap UserDefaults::decode(const QByteArray& json, bool* ok) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    // Valid JSON with another top level, such as an array, is not ok either, and an empty file is
    // a parse error. The caller may pass null for ok.
    if (ok) *ok = err.error == QJsonParseError::NoError && doc.isObject();
    if (!doc.isObject()) return {};
    return fromJson(doc.object()).toMap();
}

bool UserDefaults::contains(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::object(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

// No conversion: a stored 1 or "true" is not a boolean and gives nothing.
std::optional<bool> UserDefaults::boolValue(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const {
    const QVariant v = object(key);
    // Integers are accepted because a double such as 3.0 comes back from the file as an integer.
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::LongLong ||
        v.typeId() == QMetaType::Int)
        return v.toDouble();
    return std::nullopt;
}

std::optional<qint64> UserDefaults::integerValue(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) return v.toLongLong();
    if (v.typeId() == QMetaType::Double) {
        const double d = v.toDouble();
        // Only whole doubles within the exact range pass: 4.0 gives 4, while 4.5 gives nothing.
        // Testing the range before the cast keeps the conversion defined.
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e15)
            return static_cast<qint64>(d);
    }
    return std::nullopt;
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QString) return v.toString();
    return std::nullopt;
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime();
    return std::nullopt;
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
    return std::nullopt;
}

std::optional<QVariantList> UserDefaults::array(const QString& key) const {
    const QVariant v = object(key);
    // A QStringList stays one in memory until the file is read again, when it arrives as a
    // QVariantList; both must be accepted.
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList)
        return v.toList();
    return std::nullopt;
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const {
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QVariantMap) return v.toMap();
    return std::nullopt;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    // Setting an invalid QVariant means removing the key.
    if (!value.isValid()) {
        remove(key);
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        QVariant stored = value;
        // Widened to the type fromJson produces, so callers of object() see the same type before
        // and after a restart.
        if (value.typeId() == QMetaType::Int)
            stored = QVariant::fromValue<qint64>(value.toLongLong());
        m_values.insert(key, stored);
    }
    markDirty();
}

// Applies the whole batch under one lock, so a reader on another thread cannot see half of it.
// Invalid values remove their keys, as in set.
void UserDefaults::setValues(const QVariantMap& values) {
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (!it.value().isValid()) {
                m_values.remove(it.key());
                continue;
            }
            QVariant stored = it.value();
            if (stored.typeId() == QMetaType::Int)
                stored = QVariant::fromValue<qint64>(stored.toLongLong());
            m_values.insert(it.key(), stored);
        }
    }
    markDirty();
}

void UserDefaults::remove(const QString& key) {
    {
        QMutexLocker lock(&m_mutex);
        // Removing an absent key changes nothing, so no write is queued.
        if (!m_values.remove(key)) return;
    }
    markDirty();
}

QStringList UserDefaults::keys() const {
    QMutexLocker lock(&m_mutex);
    return m_values.keys();
}

// Takes the mutex itself, which is why the writers leave their locked block before calling it.
void UserDefaults::markDirty() {
    QMutexLocker lock(&m_mutex);
    if (m_filePath.isEmpty()) return;
    m_dirty = true;
    // The flush already queued encodes the map as it is when it runs, so it will include this
    // change.
    if (m_flushScheduled) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // written by flush() or the destructor
    if (!m_flushContext) {
        m_flushContext = std::make_unique<QObject>();
        // The first change may come from another thread; the context has to live on the
        // application's thread for the queued flush to run there.
        m_flushContext->moveToThread(app->thread());
    }
    m_flushScheduled = true;
    QMetaObject::invokeMethod(
        m_flushContext.get(), [this] { flush(); }, Qt::QueuedConnection);
}

bool UserDefaults::flush() {
    QByteArray bytes;
    {
        QMutexLocker lock(&m_mutex);
        // Cleared before the write, so a change made while the file is being written can queue
        // another flush.
        m_flushScheduled = false;
        if (!m_dirty || m_filePath.isEmpty()) return true;
        bytes = encode(m_values);
        // Also cleared before the write: a change during it sets the flag again and is not lost.
        m_dirty = false;
    }
    QString error;
    if (!writeFileAtomically(m_filePath, bytes, &error)) {
        QMutexLocker lock(&m_mutex);
        // The values stay marked for writing, but no new attempt is queued here; the next change,
        // a direct flush or the destructor tries again.
        m_dirty = true;
        return false;
    }
    return true;
}

}  // namespace tavrine
