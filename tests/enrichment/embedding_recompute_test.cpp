// An existing history after the embedding model changed: the vectors of the earlier model are
// computed again from the history's recognised text, in the background, through a fake sentence
// model, and the store is written under the new model, with those of the screenshots never
// embedded; a recompute cut short goes on at the next start; an unread store or a switched-off
// search computes nothing, and turning search by meaning on computes what is missing.
#include <gtest/gtest.h>

#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QTest>
#include <algorithm>
#include <memory>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "enrichment/CaptureEnrichmentCoordinator.h"
#include "enrichment/CaptureEnrichmentService.h"
#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingStore.h"
#include "fakes/FakeHistoryPersisting.h"
#include "history/store/HistoryTestSupport.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ScreenshotItem.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {
namespace {

using Service = CaptureEnrichmentService;

constexpr int kEarlierModel = 2;
constexpr int kNewModel = 3;

// What the fake model was asked, and a text it waits at until the test lets it go.
struct Asked {
    QMutex mutex;
    QStringList texts;
    QString held;
    QSemaphore gate{0};
    QStringList list() {
        QMutexLocker lock(&mutex);
        return texts;
    }
    void clear() {
        QMutexLocker lock(&mutex);
        texts.clear();
    }
};

// The new model: a vector of its own for each text (its length and its first letters).
class FakeSentenceModel final : public SentenceEmbeddingModel {
public:
    explicit FakeSentenceModel(std::shared_ptr<Asked> asked) : m_asked(std::move(asked)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override {
        bool hold = false;
        {
            QMutexLocker lock(&m_asked->mutex);
            m_asked->texts << text;
            hold = text == m_asked->held;
        }
        if (hold) m_asked->gate.acquire();
        return expected(text);
    }
    static EmbeddingVector expected(const QString& text) {
        return {static_cast<double>(text.size()), static_cast<double>(text.at(0).unicode()),
                static_cast<double>(text.back().unicode())};
    }

private:
    std::shared_ptr<Asked> m_asked;
};

ScreenshotItem record(int n, std::optional<QString> text, bool embedded) {
    ScreenshotItem item = makeItem(n);
    item.ocrText = std::move(text);
    if (embedded) item.embeddingVersion = Service::embeddingVersion;
    return item;
}

class EmbeddingRecomputeTest : public HistoryCipherTest {
protected:
    void SetUp() override {
        HistoryCipherTest::SetUp();
        putRootKey(sequenceKey());
        path = makeTempFolder() + QStringLiteral("/Tavrine/embeddings.enc");
        settings.setSemanticSearchEnabled(true);
    }
    void TearDown() override {
        asked->gate.release(1000);  // nothing stays held, whatever the test's end
        service.reset();
        state.reset();
        HistoryCipherTest::TearDown();
    }

    // A fresh process over the store file, whose history holds these records.
    void start(const QList<ScreenshotItem>& history) {
        service.reset();
        state.reset();
        store = std::make_shared<EmbeddingStore>(path, kNewModel);
        state = std::make_unique<AppState>(*defaults, makeTempFolder() + "/history.enc",
                                           std::make_shared<FakeHistoryPersisting>(), store, time,
                                           time);
        state->setRecentScreenshots(history);
        Service::Work work;
        work.recognizeText = [](QImage) -> QCoro::Task<QString> { co_return QString(); };
        work.embedText = [this](QString text) {
            return EmbeddingEngine::embed(std::move(text), resources);
        };
        service = std::make_unique<Service>(*state, settings, time,
                                            std::make_shared<CaptureEnrichmentCoordinator>(2),
                                            std::move(work));
    }
    void loadForHistory() {
        QSet<QUuid> ids;
        for (const ScreenshotItem& item : state->recentScreenshots()) ids.insert(item.id);
        QCoro::waitFor(store->loadForHistory(ids));
    }
    int recompute() {
        int stored = -1;
        bool done = false;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<int> recomputing = service->recomputeEmbeddings();
            stored = co_await std::move(recomputing);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kEventWaitMs));
        return stored;
    }
    // The store file as written: its model version and entries.
    std::optional<EmbeddingStorePayload> file() {
        HistoryCryptoResult<QByteArray> plain =
            HistoryCrypto::decrypt(readAll(path), HistoryCrypto::embeddingPurpose());
        if (!plain.ok()) return std::nullopt;
        return EmbeddingStorePayload::decode(plain.value(), nullptr);
    }
    void writeEarlierModel(const std::vector<EmbeddingEntry>& entries) {
        EmbeddingStore earlier(path, kEarlierModel);
        QCoro::waitFor(earlier.load());
        for (const EmbeddingEntry& e : entries)
            ASSERT_TRUE(QCoro::waitFor(earlier.upsert(e.screenshotID, e.vector, e.textHash)));
        QCoro::waitFor(earlier.persist());
    }
    const ScreenshotItem* recordOf(const QUuid& id) const {
        for (const ScreenshotItem& item : state->recentScreenshots())
            if (item.id == id) return &item;
        return nullptr;
    }
    static EmbeddingEntry entryOf(const ScreenshotItem& item) {
        return {item.id, FakeSentenceModel::expected(*item.ocrText),
                Service::textHash(*item.ocrText)};
    }

    FakeTime time;
    LogCapture logs;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{*defaults, time};
    std::shared_ptr<Asked> asked = std::make_shared<Asked>();
    EmbeddingEngine::EmbeddingResources resources{EmbeddingEngine::EmbeddingResources::Loaders{
        .sentence = [asked = asked] { return std::make_shared<FakeSentenceModel>(asked); },
        .word = {}}};
    QString path;
    std::shared_ptr<EmbeddingStore> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Service> service;
};

}  // namespace

TEST_F(EmbeddingRecomputeTest, AnExistingHistoryGetsTheNewModelsVectorsAfterTheUpgrade) {
    const ScreenshotItem budget = record(1, QStringLiteral("Quarterly budget review"), true);
    const ScreenshotItem deploy = record(2, QStringLiteral("Deploy failed on staging"), true);
    // Stored by the earlier model although its record does not say so.
    const ScreenshotItem unclaimed = record(3, QStringLiteral("Invoice 2041 overdue"), false);
    const ScreenshotItem noText = record(4, std::nullopt, true);
    // Recognised while search by meaning was off, or while the encoder could not be read: never
    // embedded, embedded now.
    const ScreenshotItem neverEmbedded = record(5, QStringLiteral("Lunch menu"), false);
    writeEarlierModel({{budget.id, {0.1, 0.2}, "old"},
                       {deploy.id, {0.3, 0.4}, "old"},
                       {unclaimed.id, {0.5, 0.6}, "old"},
                       {noText.id, {0.7, 0.8}, "old"},
                       {QUuid::createUuid(), {0.9, 1.0}, "gone from the history"}});

    start({budget, deploy, unclaimed, noText, neverEmbedded});
    loadForHistory();
    // The earlier model's vectors are not searched with the new model's queries.
    const EmbeddingVector deployQuery = FakeSentenceModel::expected(*deploy.ocrText);
    EXPECT_TRUE(QCoro::waitFor(store->search(deployQuery, 5, 0.99)).isEmpty());
    EXPECT_TRUE(
        logs.contains("Embedding store of model 2 read for the 4 screenshots to embed "
                      "again under model 3"));

    EXPECT_EQ(recompute(), 4);
    EXPECT_EQ(asked->list(), (QStringList{*budget.ocrText, *deploy.ocrText, *unclaimed.ocrText,
                                          *neverEmbedded.ocrText}));
    const std::vector<EmbeddingEntry> expected = {entryOf(budget), entryOf(deploy),
                                                  entryOf(unclaimed), entryOf(neverEmbedded)};
    EXPECT_EQ(QCoro::waitFor(store->entries()), expected);
    const std::optional<EmbeddingStorePayload> written = file();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->modelVersion, kNewModel);
    EXPECT_EQ(written->entries, expected);
    EXPECT_EQ(recordOf(unclaimed.id)->embeddingVersion, Service::embeddingVersion);
    EXPECT_EQ(recordOf(neverEmbedded.id)->embeddingVersion, Service::embeddingVersion);
    const QList<EmbeddingSearchHit> hits = QCoro::waitFor(store->search(deployQuery, 1, 0.99));
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits.front().screenshotID, deploy.id);

    // The next start finds nothing to compute.
    asked->clear();
    start({budget, deploy, unclaimed, noText, neverEmbedded});
    loadForHistory();
    EXPECT_EQ(recompute(), 0);
    EXPECT_TRUE(asked->list().isEmpty());
}

// The application quits while the vector after the first written batch is computed: the file
// then holds that batch under the new model, and the next start computes the rest, only the rest.
TEST_F(EmbeddingRecomputeTest, ARecomputeCutShortGoesOnAtTheNextStart) {
    const int batch = Service::recomputeBatch;
    QList<ScreenshotItem> history;
    std::vector<EmbeddingEntry> earlier;
    for (int n = 1; n <= batch + 3; ++n) {
        history << record(n, QStringLiteral("Text of screenshot %1").arg(n), true);
        earlier.push_back({history.back().id, {double(n), 1}, "old"});
    }
    writeEarlierModel(earlier);
    asked->held = *history.at(batch).ocrText;
    start(history);
    loadForHistory();
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<int> recomputing = service->recomputeEmbeddings();
        co_await std::move(recomputing);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked->list().size() == batch + 1; }, kEventWaitMs));
    std::optional<EmbeddingStorePayload> written = file();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->modelVersion, kNewModel);
    EXPECT_EQ(written->entries.size(), static_cast<std::size_t>(batch));
    // The application quits.
    service.reset();
    state.reset();
    {
        QMutexLocker lock(&asked->mutex);
        asked->held.clear();
    }
    asked->gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kEventWaitMs));
    store.reset();

    asked->clear();
    start(history);
    loadForHistory();
    EXPECT_EQ(recompute(), 3);
    QStringList rest;
    for (int i = batch; i < batch + 3; ++i) rest << *history.at(i).ocrText;
    EXPECT_EQ(asked->list(), rest);
    written = file();
    ASSERT_TRUE(written);
    std::vector<EmbeddingEntry> expected;
    for (const ScreenshotItem& item : history) expected.push_back(entryOf(item));
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.screenshotID < b.screenshotID; });
    std::sort(written->entries.begin(), written->entries.end(),
              [](const auto& a, const auto& b) { return a.screenshotID < b.screenshotID; });
    EXPECT_EQ(written->entries, expected);
}

// A screenshot whose text goes while its vector is computed (a redaction forgets what was read
// from the unmasked pixels) gets no vector of that text, nor does one that left the history.
TEST_F(EmbeddingRecomputeTest, ATextThatChangesMeanwhileIsNotStored) {
    const ScreenshotItem card = record(1, QStringLiteral("Card 4111 1111 1111 1111"), true);
    const ScreenshotItem deleted = record(2, QStringLiteral("Deleted meanwhile"), true);
    const ScreenshotItem kept = record(3, QStringLiteral("Quarterly budget review"), true);
    writeEarlierModel(
        {{card.id, {1, 0}, "old"}, {deleted.id, {0, 1}, "old"}, {kept.id, {1, 1}, "old"}});
    asked->held = *card.ocrText;
    start({card, deleted, kept});
    loadForHistory();
    int stored = -1;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<int> recomputing = service->recomputeEmbeddings();
        stored = co_await std::move(recomputing);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked->list().size() == 1; }, kEventWaitMs));
    state->clearRecognizedContent(card.id);
    state->deleteScreenshot(deleted.id);
    asked->gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kEventWaitMs));
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(QCoro::waitFor(store->entries()), std::vector<EmbeddingEntry>{entryOf(kept)});
    EXPECT_FALSE(recordOf(card.id)->embeddingVersion);
    EXPECT_EQ(asked->list(), (QStringList{*card.ocrText, *kept.ocrText}));
}

// Nothing is computed while the store has not read its file (the history could not be read, so
// it was never loaded), nor while search by meaning is off; the file stays as it is.
TEST_F(EmbeddingRecomputeTest, AnUnreadStoreOrASwitchedOffSearchComputesNothing) {
    const ScreenshotItem budget = record(1, QStringLiteral("Quarterly budget review"), true);
    writeEarlierModel({{budget.id, {0.1, 0.2}, "old"}});
    const QByteArray before = readAll(path);

    start({budget});
    EXPECT_EQ(recompute(), 0);  // never loaded

    settings.setSemanticSearchEnabled(false);
    start({budget});
    loadForHistory();
    EXPECT_EQ(recompute(), 0);

    EXPECT_TRUE(asked->list().isEmpty());
    EXPECT_EQ(readAll(path), before);
}

// Screenshots recognised while search by meaning was off get their vectors when it is turned on,
// without a restart; those that had one keep it. Turned on again while that runs, it looks once
// more when it ends, and finds nothing left.
TEST_F(EmbeddingRecomputeTest, TurningSearchByMeaningOnEmbedsWhatWasRecognisedMeanwhile) {
    const ScreenshotItem embedded = record(1, QStringLiteral("Quarterly budget review"), true);
    const ScreenshotItem whileOff = record(2, QStringLiteral("Deploy failed on staging"), false);
    const ScreenshotItem alsoOff = record(3, QStringLiteral("Invoice 2041 overdue"), false);
    const ScreenshotItem noText = record(4, std::nullopt, false);
    {
        EmbeddingStore current(path, kNewModel);
        QCoro::waitFor(current.load());
        ASSERT_TRUE(QCoro::waitFor(current.upsert(embedded.id, {1, 2}, "kept")));
        QCoro::waitFor(current.persist());
    }
    settings.setSemanticSearchEnabled(false);
    asked->held = *whileOff.ocrText;
    start({embedded, whileOff, alsoOff, noText});
    loadForHistory();
    EXPECT_EQ(recompute(), 0);
    EXPECT_TRUE(asked->list().isEmpty());

    settings.setSemanticSearchEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked->list().size() == 1; }, kEventWaitMs));
    settings.setSemanticSearchEnabled(false);
    settings.setSemanticSearchEnabled(true);
    asked->gate.release();
    const std::vector<EmbeddingEntry> expected = {
        {embedded.id, {1, 2}, "kept"}, entryOf(whileOff), entryOf(alsoOff)};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::optional<EmbeddingStorePayload> written = file();
            return written && written->entries == expected;
        },
        kEventWaitMs));
    EXPECT_EQ(QCoro::waitFor(store->entries()), expected);
    EXPECT_EQ(recordOf(whileOff.id)->embeddingVersion, Service::embeddingVersion);
    EXPECT_EQ(recordOf(alsoOff.id)->embeddingVersion, Service::embeddingVersion);
    EXPECT_FALSE(recordOf(noText.id)->embeddingVersion);
    EXPECT_EQ(asked->list(), (QStringList{*whileOff.ocrText, *alsoOff.ocrText}));
}

}  // namespace tavrine::test
