#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "history/window/HistoryView.h"
#include "model/EmbeddingStoring.h"

namespace tavrine {

// The history's search by meaning: the query is embedded by the same rules as the screenshots'
// texts, and the embedding store gives the closest records. The embedding and the store search
// run on their own executors; a search cancelled meanwhile (its query changed) hands its
// cancellation to the embedding, which then stops, and does not search the store.
class EmbeddingSemanticSearch final : public SemanticSearching {
public:
    using EmbedFunction =
        std::function<QCoro::Task<std::optional<EmbeddingVector>>(QString, CancelToken)>;
    // The store of the moment (none: nothing is found).
    using StoreFunction = std::function<std::shared_ptr<EmbeddingStoring>()>;

    EmbeddingSemanticSearch(EmbedFunction embed, StoreFunction store);

    // Nothing for a text that gives no vector, without a store, or once cancelled.
    QCoro::Task<QList<QUuid>> search(QString text, int limit, double minimumScore,
                                     CancelToken cancel) override;

private:
    EmbedFunction m_embed;
    StoreFunction m_store;
};

}  // namespace tavrine
