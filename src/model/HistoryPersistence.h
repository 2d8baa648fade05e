#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace tavrine {

// What AppState needs of the worker that writes the encrypted history file. The worker runs its
// writes one at a time on its own serial executor and keeps the highest revision it has accepted:
// a write whose revision is lower is dropped, an equal one is written.
class HistoryPersisting {
public:
    virtual ~HistoryPersisting() = default;

    // Writes payload (the JSON array of records) encrypted to path, unless revision is lower than
    // the highest accepted one. Must queue the write on the executor before it first suspends, so
    // that writes reach the executor in call order. Failures are logged by the worker
    // ("Failed to persist screenshot history: ..."); nothing is thrown.
    virtual QCoro::Task<void> persist(QByteArray payload, QString path, quint64 revision) = 0;

    // The write at termination, blocking the calling thread: runs on the worker's executor after
    // every write queued before it (so no older write can land after it), with the same revision
    // rule. Returns false with a reason when encryption or the write failed, or when the write
    // was dropped as older.
    virtual bool persistSynchronously(const QByteArray& payload, const QString& path,
                                      quint64 revision, QString* error) = 0;
};

}  // namespace tavrine
