// The embedding engine with scripted models: trimming, the sentence model first, the word-mean
// fallback, the model holder's one load per model and the priorities its work runs at; and the
// model version that keeps vectors of an earlier model out of a search.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <map>
#include <optional>

#include "LoweredBackgroundWork.h"
#include "TestEnvironment.h"
#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingSemanticSearch.h"
#include "enrichment/EmbeddingStore.h"
#include "history/store/HistoryTestSupport.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/ThreadPriority.h"

using namespace tavrine;

namespace {

using Vectors = std::map<QString, EmbeddingVector>;

// A model that answers from a table and remembers what it was asked, on which thread, and
// whether every look-up ran at idle priority.
struct Recorder {
    QMutex mutex;
    QStringList asked;
    QSet<QThread*> threads;
    bool allAtIdlePriority = true;
    void note(const QString& s) {
        QMutexLocker lock(&mutex);
        asked << s;
        threads.insert(QThread::currentThread());
        allAtIdlePriority = allAtIdlePriority && test::LoweredBackgroundWork::onLoweredThread();
    }
};

class TableSentenceModel final : public SentenceEmbeddingModel {
public:
    TableSentenceModel(Vectors table, std::shared_ptr<Recorder> recorder)
        : m_table(std::move(table)), m_recorder(std::move(recorder)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override {
        m_recorder->note(text);
        auto it = m_table.find(text);
        if (it == m_table.end()) return std::nullopt;
        return it->second;
    }

private:
    Vectors m_table;
    std::shared_ptr<Recorder> m_recorder;
};

class TableWordModel final : public WordEmbeddingModel {
public:
    TableWordModel(Vectors table, std::shared_ptr<Recorder> recorder)
        : m_table(std::move(table)), m_recorder(std::move(recorder)) {}
    std::optional<EmbeddingVector> vector(const QString& word) const override {
        m_recorder->note(word);
        auto it = m_table.find(word);
        if (it == m_table.end()) return std::nullopt;
        return it->second;
    }

private:
    Vectors m_table;
    std::shared_ptr<Recorder> m_recorder;
};

// Holder over table models; nullopt tables stand for models the platform does not have.
struct Models {
    std::optional<Vectors> sentence;
    std::optional<Vectors> word;
    std::shared_ptr<Recorder> sentenceCalls = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> wordCalls = std::make_shared<Recorder>();
    std::shared_ptr<std::atomic<int>> sentenceLoads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> wordLoads = std::make_shared<std::atomic<int>>(0);
    // Loads that ran at another priority than idle.
    std::shared_ptr<std::atomic<int>> loadsNotIdle = std::make_shared<std::atomic<int>>(0);
    int loadDelayMs = 0;

    EmbeddingEngine::EmbeddingResources::Loaders loaders() const {
        EmbeddingEngine::EmbeddingResources::Loaders l;
        l.sentence = [table = sentence, calls = sentenceCalls, loads = sentenceLoads,
                      notIdle = loadsNotIdle,
                      delay = loadDelayMs]() -> std::shared_ptr<const SentenceEmbeddingModel> {
            ++*loads;
            if (!test::LoweredBackgroundWork::onLoweredThread()) ++*notIdle;
            QThread::msleep(static_cast<unsigned long>(delay));
            if (!table) return nullptr;
            return std::make_shared<TableSentenceModel>(*table, calls);
        };
        l.word = [table = word, calls = wordCalls, loads = wordLoads, notIdle = loadsNotIdle,
                  delay = loadDelayMs]() -> std::shared_ptr<const WordEmbeddingModel> {
            ++*loads;
            if (!test::LoweredBackgroundWork::onLoweredThread()) ++*notIdle;
            QThread::msleep(static_cast<unsigned long>(delay));
            if (!table) return nullptr;
            return std::make_shared<TableWordModel>(*table, calls);
        };
        return l;
    }
};

std::optional<EmbeddingVector> embed(const QString& text,
                                     EmbeddingEngine::EmbeddingResources& resources) {
    return QCoro::waitFor(EmbeddingEngine::embed(text, resources));
}

}  // namespace

TEST(EmbeddingEngine, FollowsTheSentenceFirstWordMeanRules) {
    struct Case {
        const char* name;
        QString text;
        std::optional<Vectors> sentence;
        std::optional<Vectors> word;
        std::optional<EmbeddingVector> expected;
        int sentenceLoads;
        int wordLoads;
        QStringList sentenceAsked;  // texts the sentence model saw
        QStringList wordsAsked;     // words the word model saw
    };
    const Vectors sentences = {{"Hello World", {1, 2, 3}}, {"hello world", {7, 7, 7}}};
    const Vectors words = {{"hello", {1, 0}}, {"world", {0, 1}}, {"hello,", {4, 4}},
                           {"a", {1}},        {"b", {4}},        {"bar", {1, 2, 3}}};
    const std::vector<Case> cases = {
        {"empty text", "", sentences, words, std::nullopt, 0, 0, {}, {}},
        {"only blanks, tabs and line breaks",
         " \t\n\r\n  ",
         sentences,
         words,
         std::nullopt,
         0,
         0,
         {},
         {}},
        {"sentence vector of the trimmed text as written",
         "  Hello World \n",
         sentences,
         words,
         EmbeddingVector{1, 2, 3},
         1,
         0,
         {"Hello World"},
         {}},
        {"no sentence model: mean of lower-cased words",
         "Hello WORLD",
         std::nullopt,
         words,
         EmbeddingVector{0.5, 0.5},
         1,
         1,
         {},
         {"hello", "world"}},
        {"sentence model without a vector for the text falls back",
         "HELLO\tworld",
         Vectors{},
         words,
         EmbeddingVector{0.5, 0.5},
         1,
         1,
         {"HELLO\tworld"},
         {"hello", "world"}},
        {"punctuation stays attached to its word",
         "Hello, world",
         std::nullopt,
         words,
         EmbeddingVector{2, 2.5},
         1,
         1,
         {},
         {"hello,", "world"}},
        {"only one word known gives exactly its vector",
         "foo BAR baz",
         std::nullopt,
         words,
         EmbeddingVector{1, 2, 3},
         1,
         1,
         {},
         {"foo", "bar", "baz"}},
        {"a repeated word counts each time",
         "a\na  b",
         std::nullopt,
         words,
         EmbeddingVector{2},
         1,
         1,
         {},
         {"a", "a", "b"}},
        {"no word known",
         "unknown words here",
         std::nullopt,
         words,
         std::nullopt,
         1,
         1,
         {},
         {"unknown", "words", "here"}},
        {"no model at all", "Hello World", std::nullopt, std::nullopt, std::nullopt, 1, 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Models models{c.sentence, c.word};
        EmbeddingEngine::EmbeddingResources resources(models.loaders());
        EXPECT_EQ(embed(c.text, resources), c.expected);
        EXPECT_EQ(models.sentenceLoads->load(), c.sentenceLoads);
        EXPECT_EQ(models.wordLoads->load(), c.wordLoads);
        EXPECT_EQ(models.sentenceCalls->asked, c.sentenceAsked);
        EXPECT_EQ(models.wordCalls->asked, c.wordsAsked);
    }
}

TEST(EmbeddingEngine, TextsDifferingInCaseShareTheFallbackVector) {
    Models models{std::nullopt, Vectors{{"semantic", {1, 3}}, {"search", {3, 1}}}};
    EmbeddingEngine::EmbeddingResources resources(models.loaders());
    const auto lower = embed("semantic search", resources);
    ASSERT_TRUE(lower);
    EXPECT_EQ(embed("SEMANTIC Search", resources), lower);
    EXPECT_EQ(embed("\n semantic search\t", resources), lower);
}

TEST(EmbeddingEngine, EachModelLoadsOnceForConcurrentCallers) {
    Models models{Vectors{}, Vectors{{"x", {1, 1}}}};
    models.loadDelayMs = 50;
    EmbeddingEngine::EmbeddingResources resources(models.loaders());
    std::vector<QCoro::Task<std::optional<EmbeddingVector>>> running;
    for (int i = 0; i < 6; ++i) running.push_back(EmbeddingEngine::embed("x", resources));
    for (auto& task : running) EXPECT_EQ(QCoro::waitFor(std::move(task)), (EmbeddingVector{1, 1}));
    EXPECT_EQ(models.sentenceLoads->load(), 1);
    EXPECT_EQ(models.wordLoads->load(), 1);
}

TEST(EmbeddingEngine, AnUnavailableModelIsRememberedNotRetried) {
    Models models{std::nullopt, std::nullopt};
    EmbeddingEngine::EmbeddingResources resources(models.loaders());
    for (const char* text : {"one", "two words", "three more words"})
        EXPECT_FALSE(embed(text, resources));
    EXPECT_EQ(models.sentenceLoads->load(), 1);
    EXPECT_EQ(models.wordLoads->load(), 1);
}

// Embedding is enrichment: the loads and the look-ups run at idle priority, never on the caller's
// thread, the look-ups on the holder's own.
TEST(EmbeddingEngine, LookUpsRunOnTheHoldersOwnThreadAndEverythingAtIdlePriority) {
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    Models models{Vectors{}, Vectors{{"a", {1}}}};
    EmbeddingEngine::EmbeddingResources resources(models.loaders());
    for (const char* text : {"a b", "b a", "a"}) EXPECT_TRUE(embed(text, resources));
    QSet<QThread*> threads = models.sentenceCalls->threads;
    threads.unite(models.wordCalls->threads);
    EXPECT_EQ(threads.size(), 1);
    EXPECT_FALSE(threads.contains(QThread::currentThread()));
    EXPECT_TRUE(models.sentenceCalls->allAtIdlePriority);
    EXPECT_TRUE(models.wordCalls->allAtIdlePriority);
    EXPECT_EQ(*models.sentenceLoads + *models.wordLoads, 2);
    EXPECT_EQ(*models.loadsNotIdle, 0);
    EXPECT_FALSE(runsAtIdlePriority());
}

// A search embeds its query at normal priority, on a thread of its own: the loads it starts and
// its look-ups run there, not at idle priority and not on the enrichment's thread.
TEST(EmbeddingEngine, ASearchEmbedsAtNormalPriorityApartFromTheEnrichment) {
    test::LoweredBackgroundWork lowered(test::LoweredBackgroundWork::Mode::raisedOnceSeen);
    Models models{Vectors{{"query", {1, 0}}}, Vectors{{"a", {1}}}};
    EmbeddingEngine::EmbeddingResources resources(models.loaders());
    using Priority = EmbeddingEngine::Priority;
    EXPECT_TRUE(QCoro::waitFor(EmbeddingEngine::embed("query", resources, Priority::interactive)));
    EXPECT_TRUE(QCoro::waitFor(EmbeddingEngine::embed("a", resources, Priority::interactive)));
    EXPECT_EQ(*models.sentenceLoads + *models.wordLoads, 2);
    EXPECT_EQ(*models.loadsNotIdle, 2);
    EXPECT_FALSE(models.sentenceCalls->allAtIdlePriority);
    EXPECT_FALSE(models.wordCalls->allAtIdlePriority);
    const QSet<QThread*> searchThreads = models.sentenceCalls->threads;
    ASSERT_EQ(searchThreads.size(), 1);

    // The enrichment's look-ups in the same models stay at idle priority, on its own thread.
    Models enrichment{Vectors{{"text", {0, 1}}}, Vectors{}};
    EmbeddingEngine::EmbeddingResources enrichmentResources(enrichment.loaders());
    EXPECT_TRUE(QCoro::waitFor(EmbeddingEngine::embed("query", resources)));
    EXPECT_EQ(models.sentenceCalls->threads.size(), 2);
    EXPECT_EQ(*models.sentenceLoads, 1);  // the one load serves both
    EXPECT_TRUE(QCoro::waitFor(EmbeddingEngine::embed("text", enrichmentResources)));
    EXPECT_TRUE(enrichment.sentenceCalls->allAtIdlePriority);
    EXPECT_EQ(*enrichment.loadsNotIdle, 0);
}

namespace {

// Shut until opened, however the test ends, so that nothing stays blocked on a thread.
struct Gate {
    std::shared_ptr<QSemaphore> semaphore = std::make_shared<QSemaphore>(0);
    void open() {
        if (semaphore->available() == 0) semaphore->release();
    }
    ~Gate() { open(); }
};

// A sentence model whose look-up of "hold" waits at a gate the test holds.
class GatedSentenceModel final : public SentenceEmbeddingModel {
public:
    GatedSentenceModel(std::shared_ptr<QSemaphore> gate, std::shared_ptr<std::atomic<bool>> held)
        : m_gate(std::move(gate)), m_held(std::move(held)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override {
        if (text == QStringLiteral("hold")) {
            *m_held = true;
            m_gate->acquire();
            m_gate->release();
        }
        return text == QStringLiteral("invoice") ? EmbeddingVector{1, 0} : EmbeddingVector{0, 1};
    }

private:
    std::shared_ptr<QSemaphore> m_gate;
    std::shared_ptr<std::atomic<bool>> m_held;
};

}  // namespace

// With every thread of the idle pool held by enrichment work (blocked at a gate the test holds)
// and an enrichment asking for the model first, a search by meaning still finishes: its model
// load does not wait for a thread of that pool, and its look-up does not queue behind the
// enrichment's look-up, which then holds the enrichment's thread. The one load serves both.
TEST(EmbeddingResources, ASearchFinishesWhileEnrichmentHoldsTheIdlePool) {
    Gate poolGate;
    Gate lookUpGate;
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto loads = std::make_shared<std::atomic<int>>(0);
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [loads, gate = lookUpGate.semaphore, held] {
        ++*loads;
        return std::make_shared<GatedSentenceModel>(gate, held);
    };
    EmbeddingEngine::EmbeddingResources resources(loaders);

    // Enrichment recognitions hold every thread of the idle pool.
    QThreadPool& pool = idlePriorityPool();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    const int threads = pool.maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool.start([running, ended, gate = poolGate.semaphore] {
            ++*running;
            gate->acquire();
            gate->release();
            ++*ended;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return running->load() == threads; }, test::kEventWaitMs));

    // An enrichment asked for the model first: its load waits behind those jobs.
    QCoro::Task<std::optional<EmbeddingVector>> enrichment =
        EmbeddingEngine::embed("hold", resources);

    auto store = std::make_shared<EmbeddingStore>(test::makeTempFolder() + "/embeddings.enc", 1);
    QCoro::waitFor(store->load());
    const QUuid invoice = QUuid::createUuid();
    ASSERT_TRUE(QCoro::waitFor(store->upsert(invoice, {1, 0}, QStringLiteral("h"))));
    ASSERT_TRUE(QCoro::waitFor(store->upsert(QUuid::createUuid(), {0, 1}, QStringLiteral("h"))));
    EmbeddingSemanticSearch search(
        [&resources](QString text, CancelToken cancel) {
            return EmbeddingEngine::embed(std::move(text), resources,
                                          EmbeddingEngine::Priority::interactive,
                                          std::move(cancel));
        },
        [store] { return std::shared_ptr<EmbeddingStoring>(store); });
    auto searchFinds = [&search] {
        QList<QUuid> found;
        bool done = false;
        spawn([&search, &found, &done](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<QList<QUuid>> searching =
                search.search(QStringLiteral("invoice"), 5, 0.5, {});
            found = co_await std::move(searching);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
        return found;
    };
    EXPECT_EQ(searchFinds(), QList<QUuid>{invoice});
    EXPECT_EQ(ended->load(), 0) << "the idle pool was let go";

    // The enrichment got the same model; its look-up now blocks the enrichment's thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held->load(); }, test::kEventWaitMs));
    EXPECT_EQ(searchFinds(), QList<QUuid>{invoice});
    EXPECT_EQ(ended->load(), 0) << "the idle pool was let go";

    poolGate.open();
    lookUpGate.open();
    EXPECT_EQ(QCoro::waitFor(std::move(enrichment)), (EmbeddingVector{0, 1}));
    EXPECT_EQ(loads->load(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended->load() == threads; }, test::kEventWaitMs));
}

namespace {

// A sentence model that answers queries (and texts) with their length, remembers every query it
// was asked, and holds the look-up of "hold" at a gate.
class GatedQueryModel final : public SentenceEmbeddingModel {
public:
    GatedQueryModel(std::shared_ptr<QSemaphore> gate, std::shared_ptr<std::atomic<bool>> held,
                    std::shared_ptr<Recorder> queries)
        : m_gate(std::move(gate)), m_held(std::move(held)), m_queries(std::move(queries)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override {
        return EmbeddingVector{double(text.size()), 1};
    }
    std::optional<EmbeddingVector> queryVector(const QString& text,
                                               const CancelToken& cancel) const override {
        m_queries->note(text);
        if (text == QStringLiteral("hold")) {
            *m_held = true;
            m_gate->acquire();
            m_gate->release();
        }
        if (cancel.isCancelled()) return std::nullopt;
        return vector(text);
    }

private:
    std::shared_ptr<QSemaphore> m_gate;
    std::shared_ptr<std::atomic<bool>> m_held;
    std::shared_ptr<Recorder> m_queries;
};

}  // namespace

// The user types on while the query before is still queued behind a look-up: the search of the
// text that changed is cancelled, its embedding dropped before the model sees it, and the search
// of the new text is the next to run. A query is embedded by its beginning only, however long.
TEST(EmbeddingResources, AChangedQueryDropsItsEmbedding) {
    Gate lookUpGate;
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto queries = std::make_shared<Recorder>();
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [gate = lookUpGate.semaphore, held, queries] {
        return std::make_shared<GatedQueryModel>(gate, held, queries);
    };
    EmbeddingEngine::EmbeddingResources resources(loaders);
    using Priority = EmbeddingEngine::Priority;

    QCoro::Task<std::optional<EmbeddingVector>> holding =
        EmbeddingEngine::embed("hold", resources, Priority::interactive);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held->load(); }, test::kEventWaitMs));
    CancelSource typedOn;
    QCoro::Task<std::optional<EmbeddingVector>> earlier =
        EmbeddingEngine::embed("invoice", resources, Priority::interactive, typedOn.token());
    QCoro::Task<std::optional<EmbeddingVector>> later =
        EmbeddingEngine::embed("invoices", resources, Priority::interactive);
    typedOn.cancel();
    lookUpGate.open();
    EXPECT_FALSE(QCoro::waitFor(std::move(earlier)));
    EXPECT_EQ(QCoro::waitFor(std::move(later)), (EmbeddingVector{8, 1}));
    EXPECT_TRUE(QCoro::waitFor(std::move(holding)));
    EXPECT_EQ(queries->asked, (QStringList{"hold", "invoices"}));

    // A pasted page: its first searchQueryCharacters characters, and a pair of surrogates whole.
    QString page = QStringLiteral("  ");
    while (page.size() < 5000) page += QStringLiteral("word ");
    EXPECT_TRUE(QCoro::waitFor(EmbeddingEngine::embed(page, resources, Priority::interactive)));
    EXPECT_EQ(queries->asked.last(), page.left(EmbeddingEngine::searchQueryCharacters).trimmed());
    QString emoji = QString(EmbeddingEngine::searchQueryCharacters - 1, QLatin1Char('a')) +
                    QString::fromUtf8("😀") + QStringLiteral("b");
    EXPECT_EQ(EmbeddingEngine::searchQueryPrefix(emoji),
              QString(EmbeddingEngine::searchQueryCharacters - 1, QLatin1Char('a')));
    // The enrichment embeds a text whole, as it is stored.
    EXPECT_EQ(QCoro::waitFor(EmbeddingEngine::embed(page, resources)),
              (EmbeddingVector{double(page.trimmed().size()), 1}));
}

// A holder goes away without waiting for a load under way (which may be queued behind other work
// of the same pool); the load ends later and its caller still gets the model.
TEST(EmbeddingResources, GoesAwayWithoutWaitingForALoadUnderWay) {
    auto release = std::make_shared<QSemaphore>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto releasedInTime = std::make_shared<std::atomic<bool>>(false);
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [release, started,
                        releasedInTime]() -> std::shared_ptr<const SentenceEmbeddingModel> {
        *started = true;
        // A holder that waited for this load would hold the release back until the time-out.
        *releasedInTime = release->tryAcquire(1, test::kEventWaitMs);
        return std::make_shared<TableSentenceModel>(Vectors{{"car", {1, 0}}},
                                                    std::make_shared<Recorder>());
    };
    auto resources = std::make_unique<EmbeddingEngine::EmbeddingResources>(loaders);
    QCoro::Task<std::shared_ptr<const EmbeddingEngine::SentenceBox>> load =
        resources->sentenceEmbedding();
    ASSERT_TRUE(QTest::qWaitFor([&] { return started->load(); }, test::kEventWaitMs));
    resources.reset();
    release->release();
    const std::shared_ptr<const EmbeddingEngine::SentenceBox> box = QCoro::waitFor(load);
    EXPECT_TRUE(releasedInTime->load()) << "the holder waited for the load";
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->embedding);
}

namespace {

class EmbeddingModelVersionTest : public test::HistoryCipherTest {
protected:
    void SetUp() override {
        test::HistoryCipherTest::SetUp();
        putRootKey(test::sequenceKey());
        path = test::makeTempFolder() + "/Tavrine/embeddings.enc";
    }
    QString path;
};

}  // namespace

// Vectors of an earlier model (the first: the plain weighted mean of word vectors) do not compare
// with today's: a store written with them is never searched; its screenshots are listed to be
// embedded again.
TEST_F(EmbeddingModelVersionTest, StoresOfAnEarlierModelAreNotSearched) {
    EmbeddingStore earlier(path, 1);
    QCoro::waitFor(earlier.load());
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(QCoro::waitFor(earlier.upsert(id, {0.5, 0.25}, QStringLiteral("hash"))));
    QCoro::waitFor(earlier.persist());
    ASSERT_TRUE(QFile::exists(path));

    EmbeddingStore today(path, EmbeddingEngine::modelVersion);
    QCoro::waitFor(today.load());
    EXPECT_TRUE(QCoro::waitFor(today.entries()).empty());
    EXPECT_TRUE(QCoro::waitFor(today.search({0.5, 0.25}, 5, -1.0)).isEmpty());
    const std::optional<EmbeddingCoverage> coverage = QCoro::waitFor(today.coverage());
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->outdated, QSet<QUuid>{id});

    // A store of today's model keeps its entries.
    ASSERT_TRUE(QCoro::waitFor(today.upsert(id, {0.5, 0.25}, QStringLiteral("hash"))));
    QCoro::waitFor(today.persist());
    EmbeddingStore next(path, EmbeddingEngine::modelVersion);
    QCoro::waitFor(next.load());
    EXPECT_EQ(QCoro::waitFor(next.entries()).size(), 1u);
}
