#pragma once

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

namespace tavrine {

// A text's embedding: as many numbers as the model that made it gives.
using EmbeddingVector = std::vector<double>;

// One answer of a search: a screenshot and how close its vector is to the query (cosine).
struct EmbeddingSearchHit {
    QUuid screenshotID;
    double score = 0;
    bool operator==(const EmbeddingSearchHit&) const = default;
};

// What a store holds once its file has been read: the screenshots with a vector of the current
// model, and those whose stored vector is of an earlier model, to be computed again.
struct EmbeddingCoverage {
    QSet<QUuid> current;
    QSet<QUuid> outdated;
};

// The sentence-embedding store AppState owns: one vector per history screenshot, searched by
// meaning. The store runs these on its own serial executor; failures are logged by the store,
// never thrown.
class EmbeddingStoring {
public:
    virtual ~EmbeddingStoring() = default;

    // Reads the store file when it is there and compatible.
    virtual QCoro::Task<void> load() = 0;
    // The launch load: as load(), and the entries it reads for screenshots that are not among
    // these (the history's) are dropped, and the file written without them.
    virtual QCoro::Task<void> loadForHistory(QSet<QUuid> /*screenshotIDs*/) {
        QCoro::Task<void> loading = load();
        co_await loading;
    }
    // Drops the entries of these screenshots, then writes the store.
    virtual QCoro::Task<void> remove(QSet<QUuid> screenshotIDs) = 0;
    // Empties the store and deletes its file.
    virtual QCoro::Task<void> reset() = 0;

    // The operations of the enrichment and of the history search. A store that keeps nothing (a
    // test double of the history) need not provide them: it stores nothing and finds nothing.
    //
    // Replaces the screenshot's entry (the new one goes to the end); does not write the file.
    // False when the vector was not stored.
    virtual QCoro::Task<bool> upsert(QUuid /*screenshotID*/, EmbeddingVector /*vector*/,
                                     QString /*textHash*/) {
        co_return false;
    }
    // Writes every entry to the store file.
    virtual QCoro::Task<void> persist() { co_return; }
    // What the store holds, or nothing while its file is unread.
    virtual QCoro::Task<std::optional<EmbeddingCoverage>> coverage() {
        co_return std::optional<EmbeddingCoverage>{};
    }
    // The entries closest to the query, best first: at most limit, none scoring below
    // minimumScore, equal scores in store order.
    virtual QCoro::Task<QList<EmbeddingSearchHit>> search(EmbeddingVector /*query*/, int /*limit*/,
                                                          double /*minimumScore*/) {
        co_return QList<EmbeddingSearchHit>{};
    }
};

}  // namespace tavrine
