#pragma once

// A session bus of the test's own, for the end-to-end tests that offer services to the copies they
// start (a tray host, a notification service, the accessibility bus).
#include <QDBusConnection>
#include <QFile>
#include <QTest>
#include <atomic>

#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace tavrine {

// A session bus of the test's own, started and stopped by its PID: what the test offers on it (a
// tray host, a notification service) reaches only the copies it starts, never the other tests
// that run at the same time.
class PrivateSessionBus {
public:
    bool start() {
        static std::atomic<int> serial{0};
        m_name = QStringLiteral("tavrine-private-bus-%1").arg(++serial);
        const QString folder = test::makeTempFolder(QStringLiteral("bus"));
        const QString socket = folder + QStringLiteral("/bus");
        address = QStringLiteral("unix:path=") + socket;
        // No service directories: nothing is started on demand behind the test's back.
        QFile config(folder + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) return false;
        config.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" +
            address.toHtmlEscaped().toUtf8() +
            "</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n");
        config.close();
        m_pid = test::startChild(QStringLiteral("/usr/bin/dbus-daemon"),
                                 {QStringLiteral("--config-file=") + config.fileName(),
                                  QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
        if (m_pid <= 0) return false;
        return QTest::qWaitFor(
            [&] {
                if (!QFile::exists(socket)) return false;
                connection = QDBusConnection::connectToBus(address, m_name);
                if (connection.isConnected()) return true;
                QDBusConnection::disconnectFromBus(m_name);
                return false;
            },
            test::kEventWaitMs);
    }
    ~PrivateSessionBus() {
        if (!m_name.isEmpty()) QDBusConnection::disconnectFromBus(m_name);
        if (m_pid > 0) test::stopChild(m_pid);
    }

    QString address;
    QDBusConnection connection{QStringLiteral("tavrine-no-bus")};

private:
    QString m_name;
    pid_t m_pid = -1;
};

}  // namespace tavrine
