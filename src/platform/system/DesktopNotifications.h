#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDBusServiceWatcher;

namespace tavrine {

// A message for the desktop's notification service, shown outside our windows and seen even when
// none of them is.
struct DesktopNotification {
    struct Action {
        QString key;
        QString label;
    };
    enum class Urgency { low, normal, critical };
    // Why a notification left the screen, as the service tells it.
    enum class ClosedReason { expired, dismissed, closedByCall, undefined };

    // One line.
    QString summary;
    // Plain text; never read as markup.
    QString body;
    // Shown instead of body when the desktop cannot offer the actions (empty: body).
    QString bodyWithoutActions;
    // A themed icon name ("dialog-warning"), or empty.
    QString iconName;
    Urgency urgency = Urgency::normal;
    // False: the service is asked to keep it on the screen until the user acts on it or it is
    // closed, rather than take it away after its own time-out.
    bool expires = true;
    // Buttons of the notification, in order. A notification with actions asks the service to
    // keep it after an action is picked, so that its buttons stay usable until it is closed.
    QList<Action> actions;
    // Called on the main thread with the key of the action the user picked, each time one is
    // picked, until the notification is closed. Kept, with whatever it holds, until then.
    std::function<void(const QString& key)> onAction;
    // Called once on the main thread when the notification is gone from the screen, with why:
    // the service let it expire, the user dismissed it, or it was closed otherwise. Not called
    // after close(), nor when its service leaves the bus (that is onNotShown's).
    std::function<void(ClosedReason)> onClosed;
    // Called once on the main thread, instead of everything above, when no service showed it
    // (none runs, or it refused) or the service that showed it left the bus: the user does not
    // see it (any more).
    std::function<void()> onNotShown;
};

// Hands notifications to the desktop. Main thread.
class DesktopNotifying {
public:
    virtual ~DesktopNotifying() = default;
    // Never blocks and never fails: a notification no service shows ends in its onNotShown, on a
    // later turn of the event loop. Returns the notification's number for close().
    virtual quint64 notify(DesktopNotification notification) = 0;
    // Takes the notification off the screen and drops its callbacks, none of which is called
    // again. An unknown or closed number is ignored.
    virtual void close(quint64 notification) = 0;
};

// The freedesktop notification service, org.freedesktop.Notifications on the session bus. Its
// capabilities are asked before the first notification and again after the service's owner
// changes (a service started after us, or a new one): the body is escaped for a service that
// reads markup, and the actions are left out (with bodyWithoutActions shown) for one that has
// none. A failed question is not kept: the next notification asks again. Main thread.
class FreedesktopNotifications final : public QObject, public DesktopNotifying {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interface = QStringLiteral("org.freedesktop.Notifications");
    // The application name every notification carries.
    static inline const QString applicationName = QStringLiteral("Tavrine");

    explicit FreedesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    quint64 notify(DesktopNotification notification) override;
    void close(quint64 notification) override;

    // Notifications on screen whose actions are still awaited.
    qsizetype pendingActionCount() const;
    // Whether the service's capabilities are known (asked and answered since its owner last
    // changed).
    bool knowsCapabilities() const { return m_capabilities.has_value(); }

private Q_SLOTS:
    void handleActionInvoked(uint id, const QString& key);
    void handleNotificationClosed(uint id, uint reason);

private:
    // One notification from notify() until it is closed or not shown.
    struct Entry {
        DesktopNotification notification;
        // The service's id once Notify has answered, else 0.
        uint serverId = 0;
        // close() came before the service's answer: closed as soon as the id is known.
        bool closeWhenShown = false;
    };

    void askCapabilities();
    void send(quint64 number, const QStringList& capabilities);
    void notShown(quint64 number);
    void serviceOwnerChanged(const QString& newOwner);
    quint64 numberOfServerId(uint id) const;

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    std::optional<QStringList> m_capabilities;
    // Moves on whenever the service's owner changes: an answer to an older question is stale.
    quint64 m_ownerSerial = 0;
    bool m_askingCapabilities = false;
    quint64 m_lastNumber = 0;
    QHash<quint64, Entry> m_entries;
    // Numbers waiting for the capabilities, in order.
    QList<quint64> m_waiting;
};

}  // namespace tavrine
