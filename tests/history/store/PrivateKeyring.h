#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThread>
#include <memory>

#include "TestEnvironment.h"
#include "platform/security/SecretServiceKeyStore.h"

namespace tavrine::test {

// A private session bus (no service activation, so nothing starts behind the test's back) with a
// gnome-keyring-daemon serving the Secret Service on it, both started by absolute path and stopped
// by their process ids. One bus serves the whole test process (GLib keeps one session-bus
// connection per process); the daemon is started and stopped per test, unlocked or locked, over
// keyring files in a private HOME/XDG_DATA_HOME. This process's DBUS_SESSION_BUS_ADDRESS points
// at the private bus from the first use on.
class PrivateKeyring {
public:
    static constexpr const char* password = "pass";

    // The process's keyring; the bus starts on first use.
    static PrivateKeyring& instance() {
        static PrivateKeyring* keyring = new PrivateKeyring();
        return *keyring;
    }
    // Stops the daemon and the bus (the test environment's tear-down).
    static void shutdownInstance() { instance().shutdown(); }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Stops the daemon and forgets every keyring file: the next start makes a new login keyring.
    void reset() {
        stopDaemon();
        QDir(m_root + QStringLiteral("/home/.local/share/keyrings")).removeRecursively();
    }

    void shutdown() {
        stopDaemon();
        stop(m_bus);
        m_address.clear();
    }

    bool isReady() const { return !m_address.isEmpty(); }
    QString busAddress() const { return m_address; }
    QString error() const { return m_error; }

    // Starts the daemon; unlocked: the login keyring is unlocked (and made on first start) with
    // the password on standard input, as a login session does. Returns false with error() set.
    bool startDaemon(bool unlocked) {
        stopDaemon();
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessEnvironment(environment());
        m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = {QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (unlocked) args << QStringLiteral("--unlock");
        m_daemon->start(QStringLiteral("/usr/bin/gnome-keyring-daemon"), args);
        if (!m_daemon->waitForStarted(kEventWaitMs)) {
            m_error = QStringLiteral("gnome-keyring-daemon did not start");
            return false;
        }
        if (unlocked) {
            m_daemon->write(password);
            m_daemon->waitForBytesWritten(kEventWaitMs);  // no event loop runs here to flush it
        }
        m_daemon->closeWriteChannel();
        // Ready once it owns the Secret Service name.
        QDBusConnection bus =
            QDBusConnection::connectToBus(m_address, QStringLiteral("keyring-probe"));
        QElapsedTimer t;
        t.start();
        bool owned = false;
        while (t.elapsed() < kEventWaitMs) {
            if (bus.isConnected() &&
                bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")))
                owned = true;
            if (owned) break;
            QThread::msleep(20);
        }
        // It takes the name before it has made and unlocked the login keyring from the password
        // on its input: a client that asks meanwhile meets a locked or missing keyring and waits
        // for a prompt that never comes. Ready once the default keyring reads as unlocked.
        bool open = !unlocked;
        while (owned && !open && t.elapsed() < kEventWaitMs) {
            QDBusMessage get = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
            const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                open = !reply.arguments().first().value<QDBusVariant>().variant().toBool();
            if (!open) QThread::msleep(20);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("keyring-probe"));
        if (!owned) {
            m_error = QStringLiteral("gnome-keyring-daemon did not take the Secret Service name");
            return false;
        }
        if (!open) {
            m_error = QStringLiteral("gnome-keyring-daemon did not unlock its login keyring");
            return false;
        }
        // libsecret keeps one connection (and session) per process: make it start afresh.
        SecretServiceKeyStore::disconnect();
        return true;
    }

    void stopDaemon() {
        stop(m_daemon);
        SecretServiceKeyStore::disconnect();
    }

    // Runs a tool against the private bus and keyring; returns its exit code, standard output in
    // out.
    int run(const QString& program, const QStringList& args, QByteArray* out = nullptr,
            const QByteArray& input = {}) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, args);
        if (!p.waitForStarted(kEventWaitMs)) return -1;
        if (!input.isEmpty()) {
            p.write(input);
            p.waitForBytesWritten(kEventWaitMs);
        }
        p.closeWriteChannel();
        if (!p.waitForFinished(kEventWaitMs)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        if (out) *out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("HOME"), m_root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/home/.local/share"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root + QStringLiteral("/run"));
        return env;
    }

private:
    PrivateKeyring() {
        m_root = makeTempFolder(QStringLiteral("keyring"));
        QDir().mkpath(m_root + QStringLiteral("/home/.local/share"));
        QDir().mkpath(m_root + QStringLiteral("/run"));
        QFile::setPermissions(m_root + QStringLiteral("/run"), QFileDevice::ReadOwner |
                                                                   QFileDevice::WriteOwner |
                                                                   QFileDevice::ExeOwner);
        startBus();
    }

    void startBus() {
        const QString config = m_root + QStringLiteral("/bus.conf");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QByteArray("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir=") +
                QFile::encodeName(m_root) +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        f.close();
        m_bus = std::make_unique<QProcess>();
        m_bus->setProcessChannelMode(QProcess::SeparateChannels);
        m_bus->start(QStringLiteral("/usr/bin/dbus-daemon"),
                     {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                      QStringLiteral("--print-address=1")});
        if (!m_bus->waitForStarted(kEventWaitMs)) {
            m_error = QStringLiteral("dbus-daemon did not start");
            return;
        }
        QElapsedTimer t;
        t.start();
        QByteArray line;
        while (t.elapsed() < kEventWaitMs && !line.contains('\n')) {
            m_bus->waitForReadyRead(100);
            line += m_bus->readAllStandardOutput();
        }
        m_address = QString::fromUtf8(line.trimmed());
        if (m_address.isEmpty()) {
            m_error = QStringLiteral("dbus-daemon printed no address");
            return;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    }

    // Stops a child by its process id: SIGTERM, then SIGKILL.
    static void stop(std::unique_ptr<QProcess>& process) {
        if (!process) return;
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        process.reset();
    }

    QString m_root;
    QString m_address;
    QString m_error;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_daemon;
};

}  // namespace tavrine::test
