/*
 * Shows desktop notifications through the session bus's notification service and calls back with
 * what became of them. notify() returns a number of our own at once; the service's id arrives
 * later, and the signal handlers map it back to that number. With a bus, an entry in m_entries is
 * waiting for the capabilities (listed in m_waiting), sent (serverId 0, not listed) or shown
 * (serverId set). It leaves the map through close(), through notShown() or when the service
 * reports it closed. Callbacks are taken out of the entry before they run, as they may change the
 * map.
 */
#include "platform/system/DesktopNotifications.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMetaObject>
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

// The urgency as the byte the service expects: 0 low, 1 normal, 2 critical.
uchar urgencyByte(DesktopNotification::Urgency urgency) {
    switch (urgency) {
        case DesktopNotification::Urgency::low:
            return 0;
        case DesktopNotification::Urgency::normal:
            return 1;
        case DesktopNotification::Urgency::critical:
            return 2;
    }
    // Reached only by a value outside the enumeration, which then counts as normal.
    return 1;
}
// -1: the service decides how long the notification stays; 0: it stays until it is acted on.
constexpr int kServerDefaultTimeout = -1;
constexpr int kNeverExpires = 0;

DesktopNotification::ClosedReason closedReason(uint reason) {
    switch (reason) {
        case 1:
            return DesktopNotification::ClosedReason::expired;
        case 2:
            return DesktopNotification::ClosedReason::dismissed;
        case 3:
            return DesktopNotification::ClosedReason::closedByCall;
        default:
            return DesktopNotification::ClosedReason::undefined;
    }
}

// The bus says nobody owns the service's name and nothing can be started for it.
bool serviceIsAbsent(const QDBusError& error) {
    return error.type() == QDBusError::ServiceUnknown ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    // Qt finds the slot by this text, so its parameter types must match the signal's: the id as
    // uint and the action's key as a string.
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(handleActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(handleNotificationClosed(uint, uint)));
    // A service started after us (or replaced) is asked for its capabilities anew.
    m_watcher =
        new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                serviceOwnerChanged(newOwner);
            });
}

FreedesktopNotifications::~FreedesktopNotifications() {
    if (!m_bus.isConnected()) return;
    m_bus.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                     SLOT(handleActionInvoked(uint, QString)));
    m_bus.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                     SLOT(handleNotificationClosed(uint, uint)));
}

qsizetype FreedesktopNotifications::pendingActionCount() const {
    qsizetype count = 0;
    // send() clears onAction when no buttons could be offered, so such notifications are not
    // counted.
    for (const Entry& entry : m_entries)
        if (entry.serverId != 0 && entry.notification.onAction) ++count;
    return count;
}

quint64 FreedesktopNotifications::notify(DesktopNotification notification) {
    const quint64 number = ++m_lastNumber;
    m_entries.insert(number, Entry{std::move(notification)});
    if (!m_bus.isConnected()) {
        notificationsLogger().error("No session bus: a desktop notification was not shown");
        // Told on a later turn: the caller is not called back from inside its own call.
        QMetaObject::invokeMethod(
            this, [this, number] { notShown(number); }, Qt::QueuedConnection);
        return number;
    }
    if (m_capabilities) {
        send(number, *m_capabilities);
        return number;
    }
    // The first notification waits for the service's capabilities; later ones queue behind it.
    m_waiting.append(number);
    askCapabilities();
    return number;
}

void FreedesktopNotifications::askCapabilities() {
    if (m_askingCapabilities) return;
    m_askingCapabilities = true;
    // Remembered with the call: serviceOwnerChanged() raises the serial, so a different value when
    // the answer arrives shows that the owner changed in between.
    const quint64 ownerSerial = m_ownerSerial;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, ownerSerial](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QStringList> reply = *call;
                // Cleared before anything below, because askCapabilities() returns at once while
                // it is set: neither the repeated ask nor one from a notify() inside a callback
                // would go out.
                m_askingCapabilities = false;
                // The service changed while we asked: the answer may be the old one's.
                if (ownerSerial != m_ownerSerial) {
                    if (!m_waiting.isEmpty()) askCapabilities();
                    return;
                }
                // Taken out as a whole first: an onNotShown callback may call notify(), which
                // appends to m_waiting while the loop runs.
                const QList<quint64> waiting = std::exchange(m_waiting, {});
                if (!reply.isError()) {
                    m_capabilities = reply.value();
                    for (quint64 number : waiting) send(number, *m_capabilities);
                    return;
                }
                // Not kept: the next notification asks again.
                notificationsLogger().error("The notification service did not answer: {}",
                                            {pub(reply.error().name())});
                if (serviceIsAbsent(reply.error())) {
                    notificationsLogger().error(
                        "No notification service: a desktop notification was not shown");
                    for (quint64 number : waiting) notShown(number);
                    return;
                }
                // A service that does not answer gets plain notifications without actions.
                for (quint64 number : waiting) send(number, QStringList());
            });
}

void FreedesktopNotifications::send(quint64 number, const QStringList& capabilities) {
    const auto found = m_entries.find(number);
    if (found == m_entries.end()) return;
    DesktopNotification& notification = found->notification;
    const bool offersActions =
        !notification.actions.isEmpty() && capabilities.contains(QStringLiteral("actions"));
    // The text for a service without buttons is used only when one was given; otherwise the
    // ordinary body stands.
    QString body = offersActions || notification.bodyWithoutActions.isEmpty()
                       ? notification.body
                       : notification.bodyWithoutActions;
    // A service that reads markup would take a "<" or "&" of a folder name for markup.
    if (capabilities.contains(QStringLiteral("body-markup"))) body = body.toHtmlEscaped();
    // Keys and labels alternate in one flat list, so two actions make four strings.
    QStringList actions;
    if (offersActions)
        for (const DesktopNotification::Action& action : notification.actions)
            actions << action.key << action.label;
    else
        notification.onAction = nullptr;
    QVariantMap hints;
    // The value stays a uchar so that it crosses the bus as a byte; an int would arrive as a
    // different D-Bus type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgencyByte(notification.urgency)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavrine"));
    // Its buttons stay after one is picked: a cancelled Save As can be picked again.
    if (offersActions) hints.insert(QStringLiteral("resident"), true);

    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The id 0 means that no earlier notification is replaced: each call shows a new one.
    call << applicationName << uint(0) << notification.iconName << notification.summary << body
         << actions << hints << (notification.expires ? kServerDefaultTimeout : kNeverExpires);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, number](QDBusPendingCallWatcher* pending) {
                pending->deleteLater();
                const QDBusPendingReply<uint> reply = *pending;
                if (reply.isError()) {
                    notificationsLogger().error("A desktop notification was not shown: {}",
                                                {pub(reply.error().name())});
                    notShown(number);
                    return;
                }
                const auto entry = m_entries.find(number);
                if (entry == m_entries.end()) return;
                entry->serverId = reply.value();
                // close() came while the call was under way; now that the id is known, calling it
                // again takes the ordinary path.
                if (entry->closeWhenShown) close(number);
            });
}

void FreedesktopNotifications::close(quint64 number) {
    const auto entry = m_entries.find(number);
    if (entry == m_entries.end()) return;
    // A serverId of 0 has two meanings. A number still in m_waiting was not sent, so it is simply
    // erased below; for one that was sent, erasing the entry now would lose the id needed to close
    // it. Without a bus the entry stays for the queued notShown(), which then finds no callback to
    // call.
    if (entry->serverId == 0 && !m_waiting.contains(number)) {
        // Notify is on its way: closed when its id comes back; nothing is called meanwhile.
        entry->closeWhenShown = true;
        entry->notification = DesktopNotification{};
        return;
    }
    const uint serverId = entry->serverId;
    // Erased before the service is asked, so the NotificationClosed that follows finds no entry
    // and onClosed is not called for a close of our own.
    m_entries.erase(entry);
    m_waiting.removeAll(number);
    if (serverId == 0) return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface,
                                                       QStringLiteral("CloseNotification"));
    call << serverId;
    m_bus.asyncCall(call);
}

void FreedesktopNotifications::notShown(quint64 number) {
    const auto entry = m_entries.find(number);
    if (entry == m_entries.end()) return;
    // Copied, and the entry erased, before the call: the callback may itself call notify() or
    // close(), and it runs at most once for a number.
    const std::function<void()> callback = entry->notification.onNotShown;
    m_entries.erase(entry);
    if (callback) callback();
}

void FreedesktopNotifications::serviceOwnerChanged(const QString& newOwner) {
    ++m_ownerSerial;
    m_capabilities.reset();
    // What the old service showed went with it.
    QList<quint64> gone;
    // Collected first, since callbacks run by notShown() may change m_entries. Entries with
    // serverId 0 are left: they still wait for capabilities or have a Notify call whose reply
    // settles them.
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        if (it->serverId != 0) gone << it.key();
    if (!gone.isEmpty())
        notificationsLogger().info("The notification service left the bus with {} notifications",
                                   {pub(gone.size())});
    for (quint64 number : gone) notShown(number);
    // Notifications that waited for the old service's answer ask the new one.
    if (!newOwner.isEmpty() && !m_waiting.isEmpty() && !m_askingCapabilities) askCapabilities();
}

quint64 FreedesktopNotifications::numberOfServerId(uint id) const {
    // Entries not yet shown hold serverId 0, so a search for 0 would match one of them.
    if (id == 0) return 0;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        if (it->serverId == id) return it.key();
    return 0;
}

void FreedesktopNotifications::handleActionInvoked(uint id, const QString& key) {
    const quint64 number = numberOfServerId(id);
    // An id we do not hold, such as that of a notification already closed here, is ignored.
    if (number == 0) return;
    // Copied: the callback may close the notification.
    const std::function<void(const QString&)> callback =
        m_entries.value(number).notification.onAction;
    // The entry stays in the map, so a second pick of a button is reported too.
    if (callback) callback(key);
}

void FreedesktopNotifications::handleNotificationClosed(uint id, uint reason) {
    const quint64 number = numberOfServerId(id);
    if (number == 0) return;
    // take() removes the entry before the callback runs, so a close() from inside it finds nothing
    // and sends no call to the service.
    const std::function<void(DesktopNotification::ClosedReason)> callback =
        m_entries.take(number).notification.onClosed;
    if (callback) callback(closedReason(reason));
}

}  // namespace tavrine
