#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>

#include "platform/system/SingleInstancePosix.h"

class QLocalServer;
class QLocalSocket;

namespace tavrine {

// One running copy per user. The first copy takes a lock file and listens on a local socket in a
// private folder ($XDG_RUNTIME_DIR/tavrine, else /tmp/tavrine-<uid>; 0700, ours, not a link);
// later copies hand their message (a URL, or nothing) to it and exit. The listener accepts only
// peers of the same user (SO_PEERCRED) and messages up to maxMessageBytes.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxMessageBytes = instance::kMaxMessageBytes;

    explicit SingleInstance(QString directory = defaultDirectory(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // The private folder, created when missing; empty when it cannot be made safe.
    static QString defaultDirectory();
    QString socketPath() const;

    // Takes the lock when no other copy holds it (or adopts the one the launcher took for this
    // process and handed over across exec). With waitForPid, waits (at most waitMs) while
    // that process runs for the lock to be released; once it has ended, a lock still held is
    // another copy's. Safe before the application object exists. False when another copy runs
    // (or the folder is unusable: see error()).
    bool tryBecomePrimary(pid_t waitForPid = 0, int waitMs = 10000);
    // As a later copy: sends the message to the running copy and waits for its answer. Plain
    // POSIX, safe before the application object exists.
    bool forward(const QString& message, int timeoutMs = 3000);
    // As the running copy: listens for later copies. Needs the application object.
    bool listen();

    QString error() const { return m_error; }

    // The framing of a message: UTF-8 of at most maxMessageBytes bytes, ended by "\n". What has
    // been received so far holds the message, needs more bytes, or is refused (more than
    // maxMessageBytes before the line ends).
    struct Frame {
        enum class Status { incomplete, complete, refused };
        Status status = Status::incomplete;
        QString message;
    };
    static Frame parseFrame(const QByteArray& received);

    // Whether the process exists and has not ended; one that ended but was not reaped yet (a
    // zombie) has.
    static bool isProcessRunning(pid_t pid);

Q_SIGNALS:
    // A message from a later copy of the same user (possibly empty: started without a URL).
    void messageReceived(const QString& message);

private:
    void acceptConnections();
    void readFrom(QLocalSocket* socket);

    QString m_directory;
    QString m_error;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
};

}  // namespace tavrine
