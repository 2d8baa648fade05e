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
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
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
    : SingleInstance(std::move(directory), Seams(), parent) {}

SingleInstance::SingleInstance(QString directory, Seams seams, QObject* parent)
    : QObject(parent), m_directory(std::move(directory)), m_seams(std::move(seams)) {}

SingleInstance::~SingleInstance() {
    if (m_listenFd >= 0) {
        closeListener();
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
    if (m_listenFd >= 0) return true;
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, [this] {
            if (m_listenFd < 0) {
                if (!openListener()) {
                    retryLater();
                    return;
                }
                instanceLogger().info("Listening for later copies again");
                m_failure.clear();
            }
            m_notifier->setEnabled(true);
            acceptConnections();
        });
    }
    return openListener();
}

bool SingleInstance::openListener() {
    // Holding the lock means any socket left here belongs to a copy that is gone.
    const QByteArray path = QFile::encodeName(socketPath());
    ::unlink(path.constData());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof addr.sun_path)) {
        m_error = QStringLiteral("socket path unusable");
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The folder is ours alone; the socket is too.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        ::unlink(path.constData());
        return false;
    }
    m_listenFd = fd;
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::closeListener() {
    // It may be the notifier whose signal runs now.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    m_notifier = nullptr;
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

void SingleInstance::retryLater() {
    if (m_notifier) m_notifier->setEnabled(false);
    m_retryTimer->start(m_seams.retryMs);
}

void SingleInstance::acceptConnections() {
    while (m_listenFd >= 0 && !m_retryTimer->isActive()) {
        const int fd = m_seams.accept
                           ? m_seams.accept(m_listenFd)
                           : ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            adopt(fd);
            continue;
        }
        const int error = errno;
        switch (error) {
            case EAGAIN:
                // All taken, with a descriptor to spare.
                if (!m_failure.isEmpty()) {
                    instanceLogger().info("Accepting later copies again");
                    m_failure.clear();
                }
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // that one connection
            default:
                break;
        }
        const bool outOfResources =
            error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        // The descriptor is taken before the queue is looked at: with none free, accepting fails
        // even when nobody waits.
        pollfd waiting{m_listenFd, POLLIN, 0};
        if (outOfResources && ::poll(&waiting, 1, 0) <= 0) return;
        const QString failure = QString::fromLocal8Bit(std::strerror(error));
        if (failure != m_failure) {
            instanceLogger().error(
                outOfResources ? "Cannot accept a later copy ({}): trying again when there is room"
                               : "Cannot accept a later copy ({}): listening anew",
                {pub(failure)});
            m_failure = failure;
        }
        if (outOfResources) {
            // The connection waits in the queue: a peer that never finished its line makes room
            // for it, or it is taken a moment later.
            if (dropOldestUnfinished()) continue;
            retryLater();
            return;
        }
        // The listening socket itself failed: later copies find a new one at the same path.
        closeListener();
        if (!openListener()) retryLater();
        return;
    }
}

void SingleInstance::adopt(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        instanceLogger().error("Refused a connection from uid {}", {pub(qint64(cred.uid))});
        ::close(fd);
        return;
    }
    auto* socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete socket;
        return;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that never finishes its line is dropped.
    auto* lineTimer = new QTimer(socket);
    lineTimer->setObjectName(QStringLiteral("tavrineLineTimer"));
    lineTimer->setSingleShot(true);
    connect(lineTimer, &QTimer::timeout, socket, [socket] { socket->abort(); });
    lineTimer->start(m_seams.lineTimeLimitMs);
    while (!m_unfinished.empty() &&
           (!m_unfinished.front() || m_unfinished.front()->property("tavrineMessageRead").toBool()))
        m_unfinished.pop_front();
    m_unfinished.emplace_back(socket);
    readFrom(socket);
}

bool SingleInstance::dropOldestUnfinished() {
    while (!m_unfinished.empty()) {
        const QPointer<QLocalSocket> oldest = m_unfinished.front();
        m_unfinished.pop_front();
        if (!oldest || oldest->property("tavrineMessageRead").toBool() ||
            oldest->state() == QLocalSocket::UnconnectedState)
            continue;
        // Its descriptor is closed now, before the next accept.
        oldest->abort();
        oldest->deleteLater();
        return true;
    }
    return false;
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
