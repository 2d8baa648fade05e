// The history's search by meaning over the embedding store: the query goes through the embedding
// function, the store gives the closest records, best first.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QStringList>
#include <memory>
#include <optional>

#include "TestEnvironment.h"
#include "enrichment/EmbeddingSemanticSearch.h"
#include "enrichment/EmbeddingStore.h"

namespace tavrine {
namespace {

// Pads the number to twelve decimal digits, so idOf(1) ends in 000000000001. The same number gives
// an equal UUID on each call, which lets the expected lists name records by number.
QUuid idOf(int n) {
    return QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

class EmbeddingSemanticSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<EmbeddingStore>(
            test::makeTempFolder() + QStringLiteral("/embeddings.enc"), 1);
        // waitFor blocks until the task has finished, so the records are in the store before a
        // test body runs. All three vectors have length 1: against {1, 0} they score 1, 0.8 and 0.
        QCoro::waitFor(store->load());
        QCoro::waitFor(store->upsert(idOf(1), {1, 0}, QStringLiteral("h")));
        QCoro::waitFor(store->upsert(idOf(2), {0.8, 0.6}, QStringLiteral("h")));
        QCoro::waitFor(store->upsert(idOf(3), {0, 1}, QStringLiteral("h")));
    }

    EmbeddingSemanticSearch searcher(std::optional<EmbeddingVector> query,
                                     std::shared_ptr<EmbeddingStoring> withStore) {
        return EmbeddingSemanticSearch(
            [this, query](QString text,
                          CancelToken cancel) -> QCoro::Task<std::optional<EmbeddingVector>> {
                queries << text;
                cancelsHandedOver << cancel;
                // The user types on while the query is embedded.
                if (typeOnWhileEmbedding) typeOnWhileEmbedding->cancel();
                // The vector is handed back even after the cancel above. The cancelled search
                // therefore holds a usable vector and has to drop it itself.
                std::optional<EmbeddingVector> vector = query;
                co_return vector;
            },
            [withStore] { return withStore; });
    }

    std::shared_ptr<EmbeddingStore> store;
    QStringList queries;
    QList<CancelToken> cancelsHandedOver;
    // Not owned. Points to a CancelSource local to the test; null leaves the embedding
    // undisturbed.
    CancelSource* typeOnWhileEmbedding = nullptr;
};

TEST_F(EmbeddingSemanticSearchTest, FindsTheClosestRecordsBestFirstAboveTheMinimum) {
    struct Case {
        const char* name;
        std::optional<EmbeddingVector> query;
        bool hasStore;
        int limit;
        double minimumScore;
        QList<QUuid> expected;
    };
    // Query {1, 0} scores the records 1, 0.8 and 0, so a minimum of 0.3 drops record 3. Query {0,
    // 1} scores them 0, 0.6 and 1, and a minimum of 0 still admits the 0.
    const Case cases[] = {
        {"closest first", EmbeddingVector{1, 0}, true, 10, 0.3, {idOf(1), idOf(2)}},
        {"limit", EmbeddingVector{1, 0}, true, 1, 0.3, {idOf(1)}},
        {"everything at score 0",
         EmbeddingVector{0, 1},
         true,
         10,
         0.0,
         {idOf(3), idOf(2), idOf(1)}},
        {"no vector for the query", std::nullopt, true, 10, 0.3, {}},
        {"no store", EmbeddingVector{1, 0}, false, 10, 0.3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so texts noted by the previous case would otherwise count
        // here.
        queries.clear();
        EmbeddingSemanticSearch search =
            searcher(c.query, c.hasStore ? std::shared_ptr<EmbeddingStoring>(store) : nullptr);
        EXPECT_EQ(
            QCoro::waitFor(search.search(QStringLiteral("money"), c.limit, c.minimumScore, {})),
            c.expected);
        // Without a store the case leaves open whether the query is embedded; it checks just the
        // empty result.
        if (c.hasStore) {
            EXPECT_EQ(queries, QStringList{QStringLiteral("money")});
        }
    }
}

// A search whose text changed is cancelled: before it starts, nothing is embedded; while its query
// is embedded, the embedding is told to stop and the store is not searched with what it gave.
TEST_F(EmbeddingSemanticSearchTest, ACancelledSearchEmbedsAndFindsNothing) {
    EmbeddingSemanticSearch search = searcher(EmbeddingVector{1, 0}, store);
    CancelSource before;
    before.cancel();
    EXPECT_TRUE(
        QCoro::waitFor(search.search(QStringLiteral("money"), 10, 0.3, before.token())).isEmpty());
    // Must be checked before the second search, which adds its own text to the list.
    EXPECT_TRUE(queries.isEmpty());

    CancelSource during;
    typeOnWhileEmbedding = &during;
    EXPECT_TRUE(
        QCoro::waitFor(search.search(QStringLiteral("money"), 10, 0.3, during.token())).isEmpty());
    EXPECT_EQ(queries, QStringList{QStringLiteral("money")});
    // Stops the test here if no token arrived, since front() needs a non-empty list. A size of 1
    // also confirms that the first search handed none over.
    ASSERT_EQ(cancelsHandedOver.size(), 1);
    EXPECT_TRUE(cancelsHandedOver.front().isCancelled());
}

}  // namespace
}  // namespace tavrine
