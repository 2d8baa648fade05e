#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace tavrine {

// The app's typed key-value store for settings and small state. Values keep their type: bool,
// number (qint64 or double), text, date, data, list and map. A file-backed store keeps one JSON
// object (dates as {"$date": seconds}, data as {"$data": base64}), written
// atomically with mode 0600; changes are coalesced and written on the next turn of the event
// loop, by flush(), and when the store is destroyed. Thread-safe.
class UserDefaults {
public:
    // In-memory store; nothing is written anywhere.
    UserDefaults();
    // File-backed store, loaded from filePath at once.
    explicit UserDefaults(QString filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process-wide store at $XDG_CONFIG_HOME/Tavrine/defaults.json.
    static UserDefaults& standard();
    static std::unique_ptr<UserDefaults> inMemory() { return std::make_unique<UserDefaults>(); }

    bool contains(const QString& key) const;
    QVariant object(const QString& key) const;  // invalid QVariant when absent

    // Typed lookups: nullopt when absent or stored with another type.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    void set(const QString& key, const QVariant& value);
    void setValues(const QVariantMap& values);  // one write for many keys
    void remove(const QString& key);
    QStringList keys() const;

    // Writes pending changes now. Returns false (and keeps them pending) when the write failed.
    bool flush();
    QString filePath() const { return m_filePath; }

    // JSON conversion used by the file format; exposed for tests and tools.
    static QByteArray encode(const QVariantMap& values);
    static QVariantMap decode(const QByteArray& json, bool* ok = nullptr);

private:
    void markDirty();

    mutable QMutex m_mutex;
    QVariantMap m_values;
    QString m_filePath;
    bool m_dirty = false;
    bool m_flushScheduled = false;
    std::unique_ptr<QObject> m_flushContext;  // drops a queued flush when the store goes away
};

}  // namespace tavrine
