#pragma once

// A notification service on a bus of the X11 tests: it answers
// org.freedesktop.Notifications as a desktop's would, keeps what it was sent, sends the signals a
// user's clicks would, lets notifications expire as their time-outs say on a clock the test moves
// on, and can draw each notification as a bubble on the screen, so that a test can look at what
// the user would read.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <vector>

namespace tavrine::test {

class FakeNotificationServer final : public QDBusVirtualObject {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    struct Received {
        uint id = 0;
        QString applicationName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;  // key, label, key, label...
        QVariantMap hints;
        int timeout = 0;
        // On the service's clock.
        qint64 shownAtMs = 0;
        bool open = true;
    };

    // A connection of its own to the bus at `address`, as a separate program's would be.
    FakeNotificationServer(QStringList capabilities, const QString& address)
        : capabilities(std::move(capabilities)),
          m_bus(
              QDBusConnection::connectToBus(address, QStringLiteral("fake-notification-server"))) {}
    ~FakeNotificationServer() override {
        m_bubbles.clear();
        m_bus.unregisterService(QLatin1String(kService));
        m_bus.unregisterObject(QLatin1String(kPath));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notification-server"));
    }

    bool install() {
        return m_bus.isConnected() &&
               m_bus.registerVirtualObject(QLatin1String(kPath), this,
                                           QDBusConnection::SingleNode) &&
               m_bus.registerService(QLatin1String(kService));
    }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
            "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
            "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
            "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
            "<arg type=\"s\" direction=\"out\"/></method>"
            "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
            "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QVariant(capabilities)));
            return true;
        }
        if (member == QLatin1String("GetServerInformation")) {
            connection.send(message.createReply(
                QVariantList{QStringLiteral("Fake"), QStringLiteral("Tavrine tests"),
                             QStringLiteral("1"), QStringLiteral("1.2")}));
            return true;
        }
        if (member == QLatin1String("Notify") && message.arguments().size() == 8) {
            const QVariantList a = message.arguments();
            Received r;
            r.id = ++m_lastId;
            r.applicationName = a[0].toString();
            r.replacesId = a[1].toUInt();
            r.icon = a[2].toString();
            r.summary = a[3].toString();
            r.body = a[4].toString();
            r.actions = a[5].toStringList();
            r.hints = qdbus_cast<QVariantMap>(a[6]);
            r.timeout = a[7].toInt();
            r.shownAtMs = m_nowMs;
            received.push_back(r);
            if (showsBubbles) showBubble(r);
            connection.send(message.createReply(QVariant::fromValue(r.id)));
            return true;
        }
        if (member == QLatin1String("CloseNotification") && message.arguments().size() == 1) {
            close(message.arguments()[0].toUInt(), 3);
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // The user clicked the action `key` of notification `id`; the service then closes it, unless
    // it keeps resident notifications and this one asked to stay.
    void invokeAction(uint id, const QString& key) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("ActionInvoked"));
        signal << id << key;
        m_bus.send(signal);
        for (const Received& r : received)
            if (r.id == id && keepsResident && r.hints.value(QStringLiteral("resident")).toBool())
                return;
        close(id, 2);
    }
    // The service's clock moves on by `ms`: every notification on the screen whose time is up
    // expires (closed with reason 1). A notification's time is what it asked for: -1 leaves it to
    // the service (defaultTimeoutMs), 0 means never; a service that does not honour what is asked
    // gives every notification defaultTimeoutMs.
    void passTime(qint64 ms) {
        m_nowMs += ms;
        for (Received& r : received) {
            if (!r.open) continue;
            const qint64 timeout =
                honoursRequestedTimeout && r.timeout >= 0 ? r.timeout : defaultTimeoutMs;
            if (timeout > 0 && m_nowMs - r.shownAtMs >= timeout) {
                expired.push_back(r.id);
                close(r.id, 1);
            }
        }
    }

    // The notification went away (1 expired, 2 dismissed by the user, 3 closed by a call).
    void close(uint id, uint reason) {
        for (Received& r : received)
            if (r.id == id) r.open = false;
        QDBusMessage signal = QDBusMessage::createSignal(
            QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("NotificationClosed"));
        signal << id << reason;
        m_bus.send(signal);
    }

    // The bubble of the last notification drawn, or null.
    QWidget* lastBubble() const { return m_bubbles.empty() ? nullptr : m_bubbles.back().get(); }

    QStringList capabilities;
    std::vector<Received> received;
    // Draws each notification in the top-right corner of the screen as a desktop would.
    bool showsBubbles = false;
    // Keeps a notification with the "resident" hint after one of its actions is picked.
    bool keepsResident = false;
    // How long a notification stays that leaves it to the service (dunst's 10 s).
    qint64 defaultTimeoutMs = 10'000;
    bool honoursRequestedTimeout = true;
    // The notifications that expired, in order.
    std::vector<uint> expired;

private:
    void showBubble(const Received& r) {
        auto bubble = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint |
                                                             Qt::WindowStaysOnTopHint |
                                                             Qt::WindowDoesNotAcceptFocus);
        bubble->setObjectName(QStringLiteral("fakeNotificationBubble"));
        bubble->setAttribute(Qt::WA_ShowWithoutActivating);
        bubble->setStyleSheet(QStringLiteral(
            "#fakeNotificationBubble { background: #2b2b2b; border: 1px solid #555; }"
            " QLabel { color: #f0f0f0; } QPushButton { color: #f0f0f0; background: #444;"
            " border: 1px solid #666; padding: 4px 12px; }"));
        auto* row = new QHBoxLayout(bubble.get());
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        auto* icon = new QLabel();
        icon->setPixmap(
            QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout();
        auto* summary = new QLabel(r.summary);
        summary->setTextFormat(Qt::PlainText);
        QFont bold = summary->font();
        bold.setBold(true);
        summary->setFont(bold);
        column->addWidget(summary);
        auto* body = new QLabel(
            capabilities.contains(QStringLiteral("body-markup")) ? r.body : r.body.toHtmlEscaped());
        body->setTextFormat(Qt::RichText);
        body->setWordWrap(true);
        column->addWidget(body);
        auto* actions = new QHBoxLayout();
        actions->addStretch(1);
        for (qsizetype i = 0; i + 1 < r.actions.size(); i += 2)
            actions->addWidget(new QPushButton(r.actions[i + 1]));
        column->addLayout(actions);
        row->addLayout(column, 1);
        bubble->setFixedWidth(400);
        bubble->adjustSize();
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        bubble->move(screen.right() - bubble->width() - 16, screen.top() + 16);
        bubble->show();
        m_bubbles.push_back(std::move(bubble));
    }

    QDBusConnection m_bus;
    uint m_lastId = 0;
    qint64 m_nowMs = 0;
    std::vector<std::unique_ptr<QWidget>> m_bubbles;
};

}  // namespace tavrine::test
