#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace tavrine {

using ObserverToken = quint64;

// In-process notifications by name, delivered synchronously on the main thread in the order the
// observers were added. Posting from another thread hops to the main thread first.
class NotificationCenter {
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;

    static NotificationCenter& defaultCenter();

    ObserverToken addObserver(const QString& name, Handler handler);
    void removeObserver(ObserverToken token);
    void post(const QString& name, const QVariantMap& userInfo = {});
    int observerCount(const QString& name) const;

private:
    struct Entry {
        ObserverToken token;
        QString name;
        Handler handler;
    };
    std::vector<Entry> m_entries;
    ObserverToken m_next = 1;
};

}  // namespace tavrine
