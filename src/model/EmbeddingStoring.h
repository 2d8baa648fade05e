#pragma once

#include <QCoroTask>
#include <QSet>
#include <QUuid>

namespace tavrine {

// What AppState and the launch sequence need of the sentence-embedding store it owns. The store
// runs these on its own serial executor; failures are logged by the store, never thrown.
class EmbeddingStoring {
public:
    virtual ~EmbeddingStoring() = default;

    // Reads the store file when it is there and compatible.
    virtual QCoro::Task<void> load() = 0;
    // Drops the entries of these screenshots, then writes the store.
    virtual QCoro::Task<void> remove(QSet<QUuid> screenshotIDs) = 0;
    // Empties the store and deletes its file.
    virtual QCoro::Task<void> reset() = 0;
};

}  // namespace tavrine
