// History: save (encode, encrypt, atomic write with fsync) and load (read, decrypt, decode) of 50
// and 10,000 records, and text search over 10,000 records (goal: at most 2 ms for a search that
// has to look at every record). The root key is held in memory, so the key store is not measured.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QUuid>
#include <memory>

#include "history/store/HistoryCrypto.h"
#include "history/store/HistorySearchModel.h"
#include "history/store/HistoryStorage.h"
#include "model/ScreenshotItem.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"

using namespace tavrine;

namespace {

const char* const kWords[] = {"invoice", "terminal", "build",   "error",  "window",
                              "design",  "meeting",  "chart",   "budget", "server",
                              "release", "notes",    "browser", "kernel"};

QString words(int seed, int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        if (i) text += (i % 12 == 0) ? QStringLiteral("\n") : QStringLiteral(" ");
        text += QString::fromLatin1(kWords[(seed * 7 + i * 3) % 14]);
        text += QString::number((seed + i) % 97);
    }
    return text;
}

// Records the size of real ones: a title, app and window names, about 450 characters of
// recognised text, a summary, tags.
QList<ScreenshotItem> makeHistory(int count) {
    QList<ScreenshotItem> items;
    items.reserve(count);
    for (int n = 0; n < count; ++n) {
        ScreenshotItem item;
        item.id = QUuid::createUuid();
        item.timestamp =
            QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + n * 60'000LL, Qt::UTC);
        item.fileName = QStringLiteral("Tavrine_12-30-45-%1_Firefox.png")
                            .arg(n % 1000, 3, 10, QLatin1Char('0'));
        item.filePath = QStringLiteral("/home/user/Pictures/Tavrine/2025-03-05/") + item.fileName;
        item.sourceAppName = (n % 3) ? QStringLiteral("Firefox") : QStringLiteral("Konsole");
        item.sourceWindowTitle = words(n, 6) + QStringLiteral(" — Mozilla Firefox");
        item.captureMode = QStringLiteral("area");
        item.presetName = QStringLiteral("Quick Capture");
        item.ocrText = words(n + 1, 60);
        item.width = 1280;
        item.height = 720;
        item.title = words(n + 2, 4);
        item.tags = {QStringLiteral("work"), QStringLiteral("q%1").arg(n % 4)};
        item.schemaVersion = 2;
        item.smartFileName = QStringLiteral("smart-name-%1").arg(n);
        item.summary = words(n + 3, 16);
        item.autoTags = {QStringLiteral("screenshot"), QString::fromLatin1(kWords[n % 14])};
        item.embeddingVersion = 1;
        items.append(item);
    }
    return items;
}

struct Fixture {
    Fixture() {
        auto store = std::make_shared<InMemoryKeyStore>();
        KeychainHelper::setKeyStore(store);
        HistoryCrypto::resetForTesting();
        path = dir.path() + QStringLiteral("/Tavrine/history.enc");
    }
    QTemporaryDir dir;
    QString path;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HistorySave(benchmark::State& state) {
    Fixture& f = fixture();
    const QList<ScreenshotItem> items = makeHistory(static_cast<int>(state.range(0)));
    qint64 bytes = 0;
    for (auto _ : state) {
        const std::optional<QByteArray> json = ScreenshotItem::encodeList(items);
        bytes = json->size();
        if (HistoryCrypto::writeEncrypted(*json, f.path, HistoryCrypto::historyPurpose()))
            state.SkipWithError("write failed");
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistorySave)->Arg(50)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_HistoryLoad(benchmark::State& state) {
    Fixture& f = fixture();
    const QList<ScreenshotItem> items = makeHistory(static_cast<int>(state.range(0)));
    HistoryCrypto::writeEncrypted(*ScreenshotItem::encodeList(items), f.path,
                                  HistoryCrypto::historyPurpose());
    for (auto _ : state) {
        std::optional<HistoryLoadResult> loaded =
            HistoryStorage::loadHistoryFromStorage(f.path, std::nullopt, std::nullopt);
        if (!loaded || loaded->items.size() != items.size()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_HistoryLoad)->Arg(50)->Arg(10'000)->Unit(benchmark::kMillisecond);

// What the history window does while the user types: the model's search over an unchanged
// history (its lower-cased text kept from earlier searches). The two spellings of each query
// differ only in case, so every call misses the result cache and finds the same records.
void BM_HistoryTextSearch(benchmark::State& state) {
    const QList<ScreenshotItem> items = makeHistory(10'000);
    const QString queries[][2] = {
        {QStringLiteral("Quarterly Zebra"), QStringLiteral("quarterly zebra")},
        {QStringLiteral("KERNEL42"), QStringLiteral("Kernel42")},
        {QStringLiteral("invoice"), QStringLiteral("Invoice")}};
    const auto& pair = queries[state.range(0)];
    HistorySearchModel model;
    model.results(items, pair[1], {}, true);
    qsizetype found = 0;
    int i = 0;
    for (auto _ : state) {
        QList<ScreenshotItem> hits = model.results(items, pair[i++ % 2], {}, true);
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(pair[0].toStdString());
    state.counters["hits"] = static_cast<double>(found);
}
BENCHMARK(BM_HistoryTextSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One record changed between two searches (an edit, or enrichment results arriving).
void BM_HistoryTextSearchAfterEdit(benchmark::State& state) {
    QList<ScreenshotItem> items = makeHistory(10'000);
    HistorySearchModel model;
    model.results(items, QStringLiteral("zebra"), {}, true);
    int i = 0;
    for (auto _ : state) {
        items[i % 100].title = QStringLiteral("Edited %1").arg(i);
        ++i;
        QList<ScreenshotItem> hits = model.results(items, QStringLiteral("zebra"), {}, true);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_HistoryTextSearchAfterEdit)->Unit(benchmark::kMicrosecond);

// The first search after the whole history changed: every field is lower-cased anew.
void BM_HistoryTextSearchCold(benchmark::State& state) {
    const QList<ScreenshotItem> items = makeHistory(10'000);
    for (auto _ : state) {
        HistorySearchModel model;
        QList<ScreenshotItem> hits =
            model.results(items, QStringLiteral("Quarterly Zebra"), {}, true);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_HistoryTextSearchCold)->Unit(benchmark::kMillisecond);

// The direct test without the model's index (HistorySearchModel::filter), ASCII and Unicode text.
void BM_HistoryTextFilter(benchmark::State& state) {
    QList<ScreenshotItem> items = makeHistory(10'000);
    if (state.range(0) == 1)
        for (ScreenshotItem& item : items) *item.ocrText += QStringLiteral(" Straße Übersicht");
    const QString query =
        state.range(0) == 1 ? QStringLiteral("größe") : QStringLiteral("Quarterly Zebra");
    for (auto _ : state) {
        QList<ScreenshotItem> hits = HistorySearchModel::filter(items, query, {}, true);
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(state.range(0) == 1 ? "unicode" : "ascii");
}
BENCHMARK(BM_HistoryTextFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The window redraws with unchanged inputs: one comparison of the cached key.
void BM_HistorySearchCacheHit(benchmark::State& state) {
    const QList<ScreenshotItem> items = makeHistory(10'000);
    HistorySearchModel model;
    model.results(items, QStringLiteral("invoice"), {}, true);
    for (auto _ : state) {
        QList<ScreenshotItem> shown = model.results(items, QStringLiteral("invoice"), {}, true);
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_HistorySearchCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
