#pragma once

#include <sys/types.h>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <memory>

#include "platform/system/SingleInstancePosix.h"

class QLocalServer;
class QLocalSocket;

namespace tavrine {

// One running copy per user. The first copy takes a lock file and listens on a local socket in a
// private folder ($XDG_RUNTIME_DIR/tavrine, else /tmp/tavrine-<uid>; 0700, ours, not a link);
// later copies hand their message (a URL, or nothing) to it and exit with its answer. The listener
// accepts only peers of the same user (SO_PEERCRED) and messages up to maxMessageBytes.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxMessageBytes = instance::kMaxMessageBytes;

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
    void acceptConnections();
    void readFrom(QLocalSocket* socket);

    QString m_directory;
    QString m_error;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
};

}  // namespace tavrine

Q_DECLARE_METATYPE(tavrine::SingleInstance::Reply)
