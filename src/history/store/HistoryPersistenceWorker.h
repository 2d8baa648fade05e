#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <atomic>
#include <functional>
#include <mutex>

#include "model/HistoryPersistence.h"
#include "model/ScreenshotItem.h"
#include "platform/concurrency/SerialExecutor.h"

namespace tavrine {

class UserDefaults;

// A small value wrapping the user-defaults store the worker cleans up.
struct UserDefaultsHandle {
    UserDefaults* defaults = nullptr;
};

// Writes history snapshots to the encrypted history file, one at a time on its own serial
// executor, so that an older snapshot never replaces a newer one: a snapshot whose revision is
// lower than the highest accepted so far is dropped; an equal one is written again. The
// termination write goes through the same executor and the same rule.
//
// The worker never replaces a history file whose content nobody has read in this process:
//  - Until the launch load has confirmed the file (setFileVerified), a write first reads the file
//    that is there. Records it holds that the snapshot lacks are carried into this and every later
//    write until the owner has taken them over (see Event::recordsFound and
//    acknowledgeFoundRecords), so a load that failed while the key store was locked is made good
//    once the key is available.
//  - A file that still cannot be read (another key, damaged bytes, not a list) is kept aside
//    under a new name beside it before the first write (Event::fileKeptAside).
//  - When the key is not available, nothing is written and the file stays as it is.
// The older copies in the user defaults are removed after a successful write only once the load
// has merged them (setMergedDefaultsKeys).
class HistoryPersistenceWorker : public HistoryPersisting {
public:
    struct Event {
        enum class Kind {
            recordsFound,   // records read from an unconfirmed file, missing from the snapshot
            fileKeptAside,  // an unreadable file was renamed to keptPath before the write
        };
        Kind kind;
        QList<ScreenshotItem> records;
        QString keptPath;
    };
    using EventHandler = std::function<void(const Event&)>;

    HistoryPersistenceWorker(UserDefaults& defaults, QString historyDefaultsKey,
                             QString legacyHistoryDefaultsKey);
    ~HistoryPersistenceWorker() override;

    QCoro::Task<void> persist(QByteArray payload, QString path, quint64 revision) override;
    bool persistSynchronously(const QByteArray& payload, const QString& path, quint64 revision,
                              QString* error) override;

    // Queued behind the writes already asked for, in call order.
    void setFileVerified(const QString& path);
    void setMergedDefaultsKeys(const QStringList& keys);
    void acknowledgeFoundRecords(const QSet<QUuid>& ids);

    // Called on the worker's executor thread; the handler hops to its own thread.
    void setEventHandler(EventHandler handler);

    // Blocks until everything queued so far has run (tests and termination).
    void waitForIdle();

    const UserDefaultsHandle defaultsHandle;
    const QString historyDefaultsKey;
    const QString legacyHistoryDefaultsKey;
    quint64 latestRevisionRequested() const { return m_latestRevisionRequested.load(); }

private:
    // Runs on the executor. Returns false with a reason when nothing was written.
    bool write(QByteArray payload, const QString& path, quint64 revision, QString* error,
               bool* dropped);
    bool prepareUnverifiedFile(const QString& path, QString* error);
    QByteArray withCarriedRecords(const QByteArray& payload) const;
    void emitEvent(const Event& event);

    std::atomic<quint64> m_latestRevisionRequested{0};
    // Executor-only state.
    QSet<QString> m_verifiedPaths;
    QHash<QString, QString> m_pendingKeptCopies;  // path -> kept name made for the current write
    QList<ScreenshotItem> m_carriedRecords;
    QStringList m_mergedDefaultsKeys;

    std::mutex m_handlerMutex;
    EventHandler m_handler;

    // Declared last: destroyed first, after it has finished the queued work.
    SerialExecutor m_executor;
};

}  // namespace tavrine
