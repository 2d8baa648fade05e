/*
 * Keeps observers in one list, in order of registration, and calls those whose name matches a
 * post. The list has no lock: only post moves itself to the application's thread, so adding,
 * removing and counting belong on that thread.
 */
#include "platform/foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace tavrine {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(const QString& name, Handler handler) {
    const ObserverToken token = m_next++;
    m_entries.push_back({token, name, std::move(handler)});
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::erase_if(m_entries, [token](const Entry& e) { return e.token == token; });
}

int NotificationCenter::observerCount(const QString& name) const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [&](const Entry& e) { return e.name == name; }));
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // The name and the map are captured by value because this call returns before the handlers
        // run. Without an application object, delivery happens on the calling thread.
        QMetaObject::invokeMethod(
            app, [this, name, userInfo] { post(name, userInfo); }, Qt::QueuedConnection);
        return;
    }
    // Handlers may add or remove observers while we deliver; deliver to a snapshot of tokens and
    // skip those removed meanwhile.
    std::vector<ObserverToken> tokens;
    for (const Entry& e : m_entries)
        if (e.name == name) tokens.push_back(e.token);
    for (ObserverToken t : tokens) {
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [t](const Entry& e) { return e.token == t; });
        if (it == m_entries.end()) continue;
        // A copy, because the handler may remove itself or add others, which would destroy or move
        // the stored function while it runs.
        Handler h = it->handler;
        h(userInfo);
    }
}

}  // namespace tavrine
