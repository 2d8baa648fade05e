#pragma once

#include <sys/types.h>

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>
#include <memory>

#include "platform/system/SingleInstancePosix.h"

class QLocalSocket;
class QSocketNotifier;
class QTimer;

namespace tavrine {

// One running copy per user. The first copy takes a lock file and listens on a local socket in a
// private folder ($XDG_RUNTIME_DIR/tavrine, else /tmp/tavrine-<uid>; 0700, ours, not a link);
// later copies hand their message (a URL, or nothing) to it and exit with its answer. The listener
// accepts only peers of the same user (SO_PEERCRED) and messages up to maxMessageBytes.
//
// The listener stays reachable for as long as the copy runs. A peer that does not finish its line
// within lineTimeLimitMs is dropped. When the process runs out of descriptors (or the system out
// of memory for sockets), the oldest peer still sending its line is dropped to make room, or the
// waiting connections are accepted a moment later; the listening socket is made anew after any
// other failure. Each failure and the recovery from it are logged once.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxMessageBytes = instance::kMaxMessageBytes;
    static constexpr int lineTimeLimitMs = 5000;
    static constexpr int retryMs = 200;

    // For tests: how long a peer may take to send its line, how long the listener waits before
    // it tries again after a failure, and how a connection is accepted (accept4 when empty; it
    // returns the descriptor, or -1 with errno).
    struct Seams {
        int lineTimeLimitMs = SingleInstance::lineTimeLimitMs;
        int retryMs = SingleInstance::retryMs;
        std::function<int(int listeningFd)> accept;
    };

    // The answer to one later copy's message. A receiver of messageReceived that answers later
    // calls defer() before it returns and answers through a copy it keeps; a message nobody
    // deferred or answered is answered "ok" once the signal has been delivered. A deferred reply
    // whose last copy goes unanswered is answered as refused. The first answer counts; the
    // others, and answers to a later copy that has gone, are dropped. Main thread.
    class Reply {
    public:
        Reply() = default;
        void defer() const;
        void answer(const instance::Answer& answer) const;
        bool isAnswered() const;

    private:
        friend class SingleInstance;
        struct State;
        explicit Reply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    explicit SingleInstance(QString directory = defaultDirectory(), QObject* parent = nullptr);
    SingleInstance(QString directory, Seams seams, QObject* parent = nullptr);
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
    // As a later copy: sends the message to the running copy and waits for its answer; true when
    // it took the message as it is, else error() says why (the running copy's reason when it
    // answered). Plain POSIX, safe before the application object exists.
    bool forward(const QString& message, int timeoutMs = 3000);
    // As the running copy: listens for later copies. Needs the application object.
    bool listen();
    // Whether the listening socket is open (it is between a failure and the next attempt).
    bool isListening() const { return m_listenFd >= 0; }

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
    // A message from a later copy of the same user (possibly empty: started without a URL), and
    // the answer it waits for.
    void messageReceived(const QString& message, tavrine::SingleInstance::Reply reply);

private:
    bool openListener();
    void closeListener();
    void acceptConnections();
    // After a failure: accepting (or listening) is tried again after retryMs.
    void retryLater();
    void adopt(int fd);
    bool dropOldestUnfinished();
    void readFrom(QLocalSocket* socket);

    QString m_directory;
    Seams m_seams;
    QString m_error;
    int m_lockFd = -1;
    int m_listenFd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retryTimer = nullptr;
    // The failure logged last, until accepting works again.
    QString m_failure;
    // Peers that have not sent their whole line yet, oldest first (some may have since).
    std::deque<QPointer<QLocalSocket>> m_unfinished;
};

}  // namespace tavrine

Q_DECLARE_METATYPE(tavrine::SingleInstance::Reply)
