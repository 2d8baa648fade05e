#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tavrine {

// A message for the desktop's notification service, shown outside our windows and seen even when
// none of them is.
struct DesktopNotification {
    struct Action {
        QString key;
        QString label;
    };

    // One line.
    QString summary;
    // Plain text; never read as markup.
    QString body;
    // Shown instead of body when the desktop cannot offer the actions (empty: body).
    QString bodyWithoutActions;
    // A themed icon name ("dialog-warning"), or empty.
    QString iconName;
    // Buttons of the notification, in order.
    QList<Action> actions;
    // Called on the main thread with the key of the action the user picked; at most once. It is
    // kept, with whatever it holds, until the notification goes away.
    std::function<void(const QString& key)> onAction;
};

// Hands notifications to the desktop. Main thread.
class DesktopNotifying {
public:
    virtual ~DesktopNotifying() = default;
    // Never blocks and never fails: a desktop without a notification service shows nothing.
    virtual void notify(DesktopNotification notification) = 0;
};

// The freedesktop notification service, org.freedesktop.Notifications on the session bus. Its
// capabilities are asked once: the body is escaped for a service that reads markup, and the
// actions are left out (with bodyWithoutActions shown) for one that has none. Main thread.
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

    void notify(DesktopNotification notification) override;

    // Notifications on screen whose actions are still awaited.
    qsizetype pendingActionCount() const { return m_onAction.size(); }

private Q_SLOTS:
    void handleActionInvoked(uint id, const QString& key);
    void handleNotificationClosed(uint id, uint reason);

private:
    void send(const DesktopNotification& notification);

    QDBusConnection m_bus;
    std::optional<QStringList> m_capabilities;
    bool m_askingCapabilities = false;
    QList<DesktopNotification> m_waiting;
    QHash<uint, std::function<void(const QString&)>> m_onAction;
};

}  // namespace tavrine
