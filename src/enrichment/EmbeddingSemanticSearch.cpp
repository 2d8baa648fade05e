/*
 * Answers a text query with screenshot ids in two awaited steps, one making a vector and one
 * ranking the store's entries against it; a missing store, an unusable text and a cancelled search
 * all give the same empty list.
 */
#include "enrichment/EmbeddingSemanticSearch.h"

#include <utility>

namespace tavrine {

EmbeddingSemanticSearch::EmbeddingSemanticSearch(EmbedFunction embed, StoreFunction store)
    : m_embed(std::move(embed)), m_store(std::move(store)) {}

QCoro::Task<QList<QUuid>> EmbeddingSemanticSearch::search(QString text, int limit,
                                                          double minimumScore, CancelToken cancel) {
    // Copied into the frame: the searcher may be let go while the search runs.
    EmbedFunction embed = m_embed;
    std::shared_ptr<EmbeddingStoring> store = m_store ? m_store() : nullptr;
    QList<QUuid> ids;
    if (!embed || !store || limit <= 0 || cancel.isCancelled()) co_return ids;
    QCoro::Task<std::optional<EmbeddingVector>> embedding = embed(std::move(text), cancel);
    std::optional<EmbeddingVector> query = co_await embedding;
    // Asked a second time because the cancellation may have come while the embedding was awaited;
    // past this point the store search runs to its end.
    if (!query || cancel.isCancelled()) co_return ids;
    QCoro::Task<QList<EmbeddingSearchHit>> searching =
        store->search(std::move(*query), limit, minimumScore);
    const QList<EmbeddingSearchHit> hits = co_await searching;
    ids.reserve(hits.size());
    for (const EmbeddingSearchHit& hit : hits) ids << hit.screenshotID;
    co_return ids;
}

}  // namespace tavrine
