#include "platform/system/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/foundation/Logger.h"
#include "platform/system/SingleInstancePosix.h"

namespace tavrine {

namespace {

const Logger& instanceLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("SingleInstance"));
    return logger;
}

bool makePrivateDirectory(const QString& path) {
    return instance::makePrivateDirectory(std::string(QFile::encodeName(path).constData()));
}

std::string nativeDirectory(const QString& directory) {
    return std::string(QFile::encodeName(directory).constData());
}

}  // namespace

// The socket a later copy waits on for its answer, and whether it has had it.
struct SingleInstance::Reply::State {
    QPointer<QLocalSocket> socket;
    bool deferred = false;
    bool answered = false;

    void send(const instance::Answer& answer) {
        if (answered) return;
        answered = true;
        if (!socket) return;  // the later copy has gone
        const std::string line = instance::encodeAnswer(answer);
        socket->write(line.data(), static_cast<qint64>(line.size()));
        socket->flush();
        socket->disconnectFromServer();
    }
    ~State() { send(instance::Answer::refused("the running copy did not take the request")); }
};

void SingleInstance::Reply::defer() const {
    if (m_state) m_state->deferred = true;
}

void SingleInstance::Reply::answer(const instance::Answer& answer) const {
    if (m_state) m_state->send(answer);
}

bool SingleInstance::Reply::isAnswered() const {
    return m_state && m_state->answered;
}

bool SingleInstance::isProcessRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return !(close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z');
}

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)) {}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
        QFile::remove(socketPath());
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
}

QString SingleInstance::defaultDirectory() {
    const QString dir = QFile::decodeName(instance::defaultDirectoryPath().c_str());
    return makePrivateDirectory(dir) ? dir : QString();
}

QString SingleInstance::socketPath() const {
    return m_directory + QLatin1Char('/') + QLatin1String(instance::kSocketName);
}

bool SingleInstance::tryBecomePrimary(pid_t waitForPid, int waitMs) {
    if (m_lockFd >= 0) return true;
    if (m_directory.isEmpty() || !makePrivateDirectory(m_directory)) {
        m_error = QStringLiteral("no private runtime folder");
        return false;
    }
    // The lock taken for this process by the one it was executed from (the launcher).
    if (const int handed = instance::adoptHandedLock(nativeDirectory(m_directory)); handed >= 0) {
        m_lockFd = handed;
        return true;
    }
    const int fd = instance::openLockFile(nativeDirectory(m_directory));
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    // A relaunched copy lets the copy it replaces finish first. That copy holds the lock until it
    // has ended, so the lock itself says when: a process id used again by another program cannot
    // hold us up, and a lock still taken after the predecessor has gone belongs to some other copy.
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int lockError = errno;
        const bool predecessorRunning = waitForPid > 0 && isProcessRunning(waitForPid);
        if (lockError != EWOULDBLOCK || !predecessorRunning || timer.elapsed() >= waitMs) {
            // The predecessor may have let go between the two checks.
            if (lockError == EWOULDBLOCK && waitForPid > 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            ::close(fd);
            return false;
        }
        QThread::msleep(20);
    }
    m_lockFd = fd;
    return true;
}

bool SingleInstance::forward(const QString& message, int timeoutMs) {
    std::string error;
    if (instance::forward(nativeDirectory(m_directory), message.toUtf8().toStdString(), timeoutMs,
                          &error))
        return true;
    // The running copy's reason is printed as it is: nothing in it may drive a terminal.
    m_error = QString::fromStdString(instance::printable(error));
    return false;
}

bool SingleInstance::listen() {
    if (m_lockFd < 0) {
        m_error = QStringLiteral("not the running copy");
        return false;
    }
    if (m_server) return true;
    // Holding the lock means any socket left here belongs to a copy that is gone.
    QFile::remove(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        m_error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                         &cred, &len) != 0 ||
            cred.uid != ::getuid()) {
            instanceLogger().error("Refused a connection from uid {}", {pub(qint64(cred.uid))});
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its line is dropped.
        auto* lineTimer = new QTimer(socket);
        lineTimer->setObjectName(QStringLiteral("tavrineLineTimer"));
        lineTimer->setSingleShot(true);
        connect(lineTimer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        lineTimer->start(5000);
        readFrom(socket);
    }
}

void SingleInstance::readFrom(QLocalSocket* socket) {
    // A message already received waits for its answer; nothing more is read.
    if (socket->property("tavrineMessageRead").toBool()) return;
    QByteArray buffer = socket->property("tavrineBuffer").toByteArray();
    buffer += socket->read(maxMessageBytes + 2 - buffer.size());
    const Frame frame = parseFrame(buffer);
    switch (frame.status) {
        case Frame::Status::incomplete:
            socket->setProperty("tavrineBuffer", buffer);
            return;
        case Frame::Status::refused: {
            instanceLogger().error("Refused a message longer than {} bytes", {maxMessageBytes});
            socket->setProperty("tavrineMessageRead", true);
            const std::string line = instance::encodeAnswer(instance::Answer::refused(
                "the message is longer than " + std::to_string(maxMessageBytes) + " bytes"));
            socket->write(line.data(), static_cast<qint64>(line.size()));
            socket->disconnectFromServer();
            return;
        }
        case Frame::Status::complete:
            break;
    }
    socket->setProperty("tavrineBuffer", QVariant());
    socket->setProperty("tavrineMessageRead", true);
    // The line is complete: the later copy now waits for the answer, however long it takes.
    if (auto* lineTimer = socket->findChild<QTimer*>(QStringLiteral("tavrineLineTimer")))
        lineTimer->stop();
    auto state = std::make_shared<Reply::State>();
    state->socket = socket;
    const Reply reply(state);
    Q_EMIT messageReceived(frame.message, reply);
    // Nobody said they would answer later: taken as it is.
    if (!state->deferred) state->send(instance::Answer::accepted());
}

SingleInstance::Frame SingleInstance::parseFrame(const QByteArray& received) {
    const qsizetype newline = received.indexOf('\n');
    // The line's end must come within maxMessageBytes + 1 bytes, wherever the reads split it.
    if (newline > maxMessageBytes || (newline < 0 && received.size() > maxMessageBytes))
        return {Frame::Status::refused, {}};
    if (newline < 0) return {Frame::Status::incomplete, {}};
    return {Frame::Status::complete, QString::fromUtf8(received.left(newline))};
}

}  // namespace tavrine
