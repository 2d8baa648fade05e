#include "platform/system/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& notificationsLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("DesktopNotifications"));
    return logger;
}

// Normal urgency (0 low, 1 normal, 2 critical), as the byte the service expects.
constexpr uchar kNormalUrgency = 1;
// The service decides how long the notification stays.
constexpr int kServerDefaultTimeout = -1;

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(handleActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(handleNotificationClosed(uint, uint)));
}

FreedesktopNotifications::~FreedesktopNotifications() {
    if (!m_bus.isConnected()) return;
    m_bus.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                     SLOT(handleActionInvoked(uint, QString)));
    m_bus.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                     SLOT(handleNotificationClosed(uint, uint)));
}

void FreedesktopNotifications::notify(DesktopNotification notification) {
    if (!m_bus.isConnected()) {
        notificationsLogger().error("No session bus: a desktop notification was not shown");
        return;
    }
    if (m_capabilities) {
        send(notification);
        return;
    }
    // The first notification waits for the service's capabilities; later ones queue behind it.
    m_waiting.append(std::move(notification));
    if (m_askingCapabilities) return;
    m_askingCapabilities = true;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QStringList> reply = *call;
                m_askingCapabilities = false;
                // A service that does not answer gets plain notifications without actions.
                m_capabilities = reply.isError() ? QStringList() : reply.value();
                if (reply.isError())
                    notificationsLogger().error("The notification service did not answer: {}",
                                                {pub(reply.error().name())});
                const QList<DesktopNotification> waiting = std::exchange(m_waiting, {});
                for (const DesktopNotification& n : waiting) send(n);
            });
}

void FreedesktopNotifications::send(const DesktopNotification& notification) {
    const QStringList& capabilities = *m_capabilities;
    const bool offersActions =
        !notification.actions.isEmpty() && capabilities.contains(QStringLiteral("actions"));
    QString body = offersActions || notification.bodyWithoutActions.isEmpty()
                       ? notification.body
                       : notification.bodyWithoutActions;
    // A service that reads markup would take a "<" or "&" of a folder name for markup.
    if (capabilities.contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();
    QStringList actions;
    if (offersActions)
        for (const DesktopNotification::Action& action : notification.actions)
            actions << action.key << action.label;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kNormalUrgency));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavrine"));

    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    call << applicationName << uint(0) << notification.iconName << notification.summary << body
         << actions << hints << kServerDefaultTimeout;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    std::function<void(const QString&)> onAction = offersActions ? notification.onAction : nullptr;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, onAction](QDBusPendingCallWatcher* pending) {
                pending->deleteLater();
                const QDBusPendingReply<uint> reply = *pending;
                if (reply.isError()) {
                    notificationsLogger().error("A desktop notification was not shown: {}",
                                                {pub(reply.error().name())});
                    return;
                }
                if (onAction) m_onAction.insert(reply.value(), onAction);
            });
}

void FreedesktopNotifications::handleActionInvoked(uint id, const QString& key) {
    const auto callback = m_onAction.take(id);
    if (callback) callback(key);
}

void FreedesktopNotifications::handleNotificationClosed(uint id, uint) {
    m_onAction.remove(id);
}

}  // namespace tavrine
