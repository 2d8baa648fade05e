/*
 * Runs every history write as a job on one serial executor, so jobs run in the order they were
 * queued and the executor-only fields need no lock. Both persist calls end in write, which drops
 * outdated revisions, has prepareUnverifiedFile deal with a file not yet confirmed, adds carried
 * records, encrypts, and then retires the merged defaults copies. The setters queue their changes
 * too, so each affects only the writes queued after it. The event handler is the exception: it is
 * set from outside the executor and has its own mutex.
 */
#include "history/store/HistoryPersistenceWorker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <future>
#include <memory>

#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryStorage.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

HistoryPersistenceWorker::HistoryPersistenceWorker(UserDefaults& defaults,
                                                   QString historyDefaultsKey,
                                                   QString legacyHistoryDefaultsKey)
    : defaultsHandle{&defaults},
      historyDefaultsKey(std::move(historyDefaultsKey)),
      legacyHistoryDefaultsKey(std::move(legacyHistoryDefaultsKey)),
      m_executor(QStringLiteral("HistoryPersistenceWorker")) {}

// Queued jobs hold a plain this pointer, so they must finish while the fields they use still
// exist.
HistoryPersistenceWorker::~HistoryPersistenceWorker() {
    m_executor.waitForIdle();
}

// The caller learns only that the job has finished, not how it went: a failed write is logged, and
// a dropped one passes silently because a newer snapshot has already taken its place.
QCoro::Task<void> HistoryPersistenceWorker::persist(QByteArray payload, QString path,
                                                    quint64 revision) {
    // Queued before the first suspension: writes reach the executor in call order.
    QFuture<void> done =
        m_executor.submit([this, payload = std::move(payload), path = std::move(path), revision] {
            QString error;
            bool dropped = false;
            if (!write(payload, path, revision, &error, &dropped) && !dropped)
                HistoryStorage::logger().error(
                    QStringLiteral("Failed to persist screenshot history: {}"), {error});
        });
    co_await done;
}

// Blocks the calling thread until the job has run, so it must not be called from the executor
// itself, for example from the event handler: the job would wait behind its own caller. The
// promise is shared because the job may still be inside set_value when this call returns.
bool HistoryPersistenceWorker::persistSynchronously(const QByteArray& payload, const QString& path,
                                                    quint64 revision, QString* error) {
    // Waited for through a promise: waiting on the job's QFuture could run it at once on this
    // thread, ahead of the writes queued before it.
    auto outcome = std::make_shared<std::promise<QString>>();
    std::future<QString> done = outcome->get_future();
    m_executor.submit([this, payload, path, revision, outcome] {
        QString reason;
        bool dropped = false;
        // Unlike persist, a dropped snapshot is reported as a failure here. An empty reason stands
        // for success, so the drop needs a text of its own.
        if (!write(payload, path, revision, &reason, &dropped) && dropped)
            reason = QStringLiteral("a newer history was already written");
        outcome->set_value(reason);
    });
    const QString reason = done.get();
    if (reason.isEmpty()) return true;
    if (error) *error = reason;
    return false;
}

// Writes queued after this skip prepareUnverifiedFile for the path and replace the file without
// reading it.
void HistoryPersistenceWorker::setFileVerified(const QString& path) {
    m_executor.submit([this, path] { m_verifiedPaths.insert(path); });
}

// Replaces the earlier list of keys instead of adding to it.
void HistoryPersistenceWorker::setMergedDefaultsKeys(const QStringList& keys) {
    m_executor.submit([this, keys] { m_mergedDefaultsKeys = keys; });
}

// Records whose ids are not listed stay carried, and writes queued before this call still include
// them.
void HistoryPersistenceWorker::acknowledgeFoundRecords(const QSet<QUuid>& ids) {
    m_executor.submit([this, ids] {
        m_carriedRecords.removeIf(
            [&ids](const ScreenshotItem& item) { return ids.contains(item.id); });
    });
}

void HistoryPersistenceWorker::setEventHandler(EventHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_handler = std::move(handler);
}

void HistoryPersistenceWorker::waitForIdle() {
    // An empty job queued now has run once everything before it has (see persistSynchronously).
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    m_executor.submit([reached] { reached->set_value(); });
    done.wait();
}

void HistoryPersistenceWorker::emitEvent(const Event& event) {
    EventHandler handler;
    {
        // The handler is copied under the lock and called outside it, so it may call
        // setEventHandler without deadlock. A handler replaced at that moment can still receive
        // this one event.
        std::lock_guard lock(m_handlerMutex);
        handler = m_handler;
    }
    if (handler) handler(event);
}

bool HistoryPersistenceWorker::write(QByteArray payload, const QString& path, quint64 revision,
                                     QString* error, bool* dropped) {
    // After revision 7 was accepted, 6 is dropped and 7 is written again. The revision is stored
    // before the write is tried, so a failed 8 still shuts out 7. The separate load and store
    // cannot race, as only executor jobs store here.
    if (revision < m_latestRevisionRequested.load()) {
        *dropped = true;
        return false;
    }
    m_latestRevisionRequested.store(revision);

    // Preparation comes before the merge because it may add to the carried records that the next
    // line puts into the payload.
    if (!m_verifiedPaths.contains(path) && !prepareUnverifiedFile(path, error)) return false;
    if (!m_carriedRecords.isEmpty()) payload = withCarriedRecords(payload);

    const std::optional<HistoryCryptoError> failure =
        HistoryCrypto::writeEncrypted(payload, path, HistoryCrypto::historyPurpose());
    const QString kept = m_pendingKeptCopies.take(path);
    if (failure) {
        // The file at path is still the one that was kept: drop the extra name.
        if (!kept.isEmpty()) ::unlink(QFile::encodeName(kept).constData());
        *error = failure->localizedDescription();
        return false;
    }
    // Marked only after a successful write: after a failure the next write examines the file
    // again.
    m_verifiedPaths.insert(path);
    if (!kept.isEmpty()) emitEvent({Event::Kind::fileKeptAside, {}, kept});
    // The older copies go only once their records were merged into what was just written.
    for (const QString& key : {historyDefaultsKey, legacyHistoryDefaultsKey})
        if (m_mergedDefaultsKeys.contains(key)) defaultsHandle.defaults->remove(key);
    return true;
}

// Decides whether the file at path may be replaced. True means there is none, its records are now
// carried, or a copy was kept aside; false leaves the file alone and makes the write fail.
bool HistoryPersistenceWorker::prepareUnverifiedFile(const QString& path, QString* error) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as an existing entry. Errors other
    // than ENOENT go on to the open below, which then decides.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT) return true;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("The existing history file cannot be read: ") + file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    HistoryCryptoResult<QByteArray> plain =
        HistoryCrypto::decrypt(bytes, HistoryCrypto::historyPurpose());
    // A missing key says nothing about the content, so the write is given up here and not treated
    // as damage, which would set a good file aside.
    if (!plain && plain.error().isKeyUnavailable()) {
        *error = plain.error().localizedDescription();
        return false;
    }
    if (plain) {
        if (std::optional<DecodedHistory> decoded =
                HistoryStorage::decodeHistory(plain.value(), QStringLiteral("file"))) {
            if (decoded->recovered) {
                // Some records failed to decode: the original stays beside the rewritten file.
                QString reason;
                if (!HistoryStorage::keepCopy(path, QStringLiteral("bak"), &reason)) {
                    *error =
                        QStringLiteral("Could not keep a backup of the history file: ") + reason;
                    return false;
                }
            }
            QList<ScreenshotItem> records = HistoryStorage::removeDuplicateIDs(decoded->items);
            QSet<QUuid> carried;
            // When an earlier write failed after this step, the same file is read again; the id
            // check keeps its records from being carried twice.
            for (const ScreenshotItem& item : m_carriedRecords) carried.insert(item.id);
            for (const ScreenshotItem& item : records)
                if (!carried.contains(item.id)) m_carriedRecords.append(item);
            emitEvent({Event::Kind::recordsFound, records, {}});
            return true;
        }
    }
    QString reason;
    std::optional<QString> kept =
        HistoryStorage::keepCopy(path, QStringLiteral("unreadable"), &reason);
    if (!kept) {
        *error = QStringLiteral("Could not keep the unreadable history file: ") + reason;
        return false;
    }
    // Left for write, which announces the copy once the new file is in place or removes it if
    // writing fails.
    m_pendingKeptCopies.insert(path, *kept);
    return true;
}

// The snapshot's version of a record wins over the carried one: a snapshot of A and B with B and C
// carried gives A, B, C. The original bytes are returned when nothing was added or when the
// payload cannot be decoded or encoded.
QByteArray HistoryPersistenceWorker::withCarriedRecords(const QByteArray& payload) const {
    std::optional<QList<ScreenshotItem>> items = ScreenshotItem::decodeList(payload);
    if (!items) return payload;
    QSet<QUuid> ids;
    for (const ScreenshotItem& item : *items) ids.insert(item.id);
    bool added = false;
    for (const ScreenshotItem& item : m_carriedRecords) {
        if (ids.contains(item.id)) continue;
        items->append(item);
        ids.insert(item.id);
        added = true;
    }
    if (!added) return payload;
    std::optional<QByteArray> merged = ScreenshotItem::encodeList(*items);
    return merged ? *merged : payload;
}

}  // namespace tavrine
