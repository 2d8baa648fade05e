#pragma once

// What a screen reader or a GUI robot sees of the running copies: the accessibility bus started on
// a test's own session bus (at-spi-bus-launcher, stopped by its PID), and a client of it that
// walks the tree of an application, reads names, roles, states and places, and presses controls
// through their accessibility actions, all over D-Bus as such tools do.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRect>
#include <QTest>
#include <atomic>
#include <functional>
#include <optional>

#include "PrivateSessionBus.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace tavrine {

// One object on the accessibility bus.
struct AtSpiNode {
    QString service;
    QString path;
    bool isNull() const { return service.isEmpty() || path.isEmpty(); }
    friend bool operator==(const AtSpiNode&, const AtSpiNode&) = default;
};

class AtSpiBus {
public:
    static constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
    // AT-SPI's state bits that the tests read.
    static constexpr int kStateBusy = 3;
    static constexpr int kStateChecked = 4;
    static constexpr int kStateShowing = 25;
    static constexpr int kStateVisible = 30;

    AtSpiBus() = default;
    AtSpiBus(const AtSpiBus&) = delete;
    AtSpiBus& operator=(const AtSpiBus&) = delete;
    ~AtSpiBus() {
        if (!m_name.isEmpty()) QDBusConnection::disconnectFromBus(m_name);
        if (m_launcher > 0) test::stopChild(m_launcher);
    }

    // Starts the accessibility bus on the test's session bus, as a desktop does for assistive
    // technology, says that a screen reader runs, and connects to it.
    bool start(const PrivateSessionBus& session) {
        m_launcher =
            test::startChild(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                             {QStringLiteral("--launch-immediately")},
                             // The launcher keeps the screen reader's switch in its settings, in
                             // memory here: the private bus starts no settings service.
                             {QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + session.address,
                              QStringLiteral("GSETTINGS_BACKEND=memory")});
        if (m_launcher <= 0) return false;
        QDBusConnection sessionBus = session.connection;
        QString address;
        const bool found = QTest::qWaitFor(
            [&] {
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                    QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
                const QDBusMessage reply = sessionBus.call(call, QDBus::Block, 2000);
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                    return false;
                address = reply.arguments().constFirst().toString();
                return !address.isEmpty();
            },
            test::kEventWaitMs);
        if (!found) return false;
        // What a screen reader says when it starts: applications expose themselves from now on.
        QDBusMessage set = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        set << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled")
            << QVariant::fromValue(QDBusVariant(true));
        if (sessionBus.call(set, QDBus::Block, test::kEventWaitMs).type() !=
            QDBusMessage::ReplyMessage)
            return false;
        static std::atomic<int> serial{0};
        m_name = QStringLiteral("tavrine-atspi-%1").arg(++serial);
        m_bus = QDBusConnection::connectToBus(address, m_name);
        return m_bus.isConnected();
    }

    static AtSpiNode registry() {
        return {QStringLiteral("org.a11y.atspi.Registry"),
                QStringLiteral("/org/a11y/atspi/accessible/root")};
    }

    QList<AtSpiNode> children(const AtSpiNode& node) const {
        QList<AtSpiNode> out;
        const QDBusMessage reply = call(node, QLatin1String(kAccessible), "GetChildren");
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
        const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            AtSpiNode child;
            QDBusObjectPath path;
            list.beginStructure();
            list >> child.service >> path;
            list.endStructure();
            child.path = path.path();
            out << child;
        }
        list.endArray();
        return out;
    }
    AtSpiNode parent(const AtSpiNode& node) const {
        AtSpiNode out;
        const QVariant value = property(node, QLatin1String(kAccessible), "Parent");
        if (!value.canConvert<QDBusArgument>()) return out;
        const QDBusArgument reference = value.value<QDBusArgument>();
        QDBusObjectPath path;
        reference.beginStructure();
        reference >> out.service >> path;
        reference.endStructure();
        out.path = path.path();
        return out;
    }
    QString name(const AtSpiNode& node) const {
        return property(node, QLatin1String(kAccessible), "Name").toString();
    }
    QString description(const AtSpiNode& node) const {
        return property(node, QLatin1String(kAccessible), "Description").toString();
    }
    QString roleName(const AtSpiNode& node) const {
        const QDBusMessage reply = call(node, QLatin1String(kAccessible), "GetRoleName");
        return reply.arguments().isEmpty() ? QString() : reply.arguments().constFirst().toString();
    }
    bool hasState(const AtSpiNode& node, int state) const {
        const QDBusMessage reply = call(node, QLatin1String(kAccessible), "GetState");
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        QList<uint> words;
        const QDBusArgument value = reply.arguments().constFirst().value<QDBusArgument>();
        value >> words;
        const int word = state / 32;
        return word < words.size() && (words.at(word) & (1u << (state % 32)));
    }
    // Where the object is on the screen.
    QRect extents(const AtSpiNode& node) const {
        const QDBusMessage reply =
            call(node, QStringLiteral("org.a11y.atspi.Component"), "GetExtents", {uint(0)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        int x = 0, y = 0, w = 0, h = 0;
        const QDBusArgument box = reply.arguments().constFirst().value<QDBusArgument>();
        box.beginStructure();
        box >> x >> y >> w >> h;
        box.endStructure();
        return QRect(x, y, w, h);
    }
    QStringList actionNames(const AtSpiNode& node) const {
        const int count =
            property(node, QStringLiteral("org.a11y.atspi.Action"), "NActions").toInt();
        QStringList names;
        for (int i = 0; i < count; ++i) {
            const QDBusMessage reply =
                call(node, QStringLiteral("org.a11y.atspi.Action"), "GetName", {i});
            names << (reply.arguments().isEmpty() ? QString()
                                                  : reply.arguments().constFirst().toString());
        }
        return names;
    }
    // Presses through the accessibility action named `action` ("Press" by Qt's naming).
    bool doAction(const AtSpiNode& node, const QString& action = QStringLiteral("Press")) const {
        const qsizetype index = actionNames(node).indexOf(action);
        if (index < 0) return false;
        const QDBusMessage reply = call(node, QStringLiteral("org.a11y.atspi.Action"), "DoAction",
                                        {static_cast<int>(index)});
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().toBool();
    }

    // The application named `name` among those the registry knows, or a null node.
    AtSpiNode application(const QString& name) const {
        for (const AtSpiNode& app : children(registry()))
            if (this->name(app) == name) return app;
        return {};
    }
    // Depth first below `from` (not `from` itself): the first object that `wanted` accepts.
    AtSpiNode find(const AtSpiNode& from, const std::function<bool(const AtSpiNode&)>& wanted,
                   int depth = 12) const {
        if (depth <= 0) return {};
        for (const AtSpiNode& child : children(from)) {
            if (wanted(child)) return child;
            const AtSpiNode below = find(child, wanted, depth - 1);
            if (!below.isNull()) return below;
        }
        return {};
    }
    AtSpiNode findNamed(const AtSpiNode& from, const QString& role, const QString& name) const {
        return find(
            from, [&](const AtSpiNode& n) { return this->name(n) == name && roleName(n) == role; });
    }
    // The names of the node's children, in order.
    QStringList childNames(const AtSpiNode& node) const {
        QStringList names;
        for (const AtSpiNode& child : children(node)) names << name(child);
        return names;
    }

private:
    QDBusMessage call(const AtSpiNode& node, const QString& interface, const char* method,
                      const QVariantList& arguments = {}) const {
        QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface,
                                                              QLatin1String(method));
        message.setArguments(arguments);
        return m_bus.call(message, QDBus::Block, test::kEventWaitMs);
    }
    QVariant property(const AtSpiNode& node, const QString& interface, const char* name) const {
        QDBusMessage message = QDBusMessage::createMethodCall(
            node.service, node.path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        message << interface << QLatin1String(name);
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, test::kEventWaitMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().constFirst().value<QDBusVariant>().variant();
    }

    pid_t m_launcher = -1;
    QString m_name;
    QDBusConnection m_bus{QStringLiteral("tavrine-no-atspi")};
};

}  // namespace tavrine
