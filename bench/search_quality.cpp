// Search quality and speed of the semantic history search.
//
// Reads a set of screenshot texts and queries (lines "doc<TAB>ID<TAB>TEXT" and
// "query<TAB>ID<TAB>TEXT", the query's ID naming the doc it should find; "#" starts a comment),
// stores every doc's embedding through the engine and the store as the enrichment does, and runs
// every query as the history window does (limit 10, the history's minimum score). A query whose
// ID names no doc is an unrelated query: nothing should come back for it.
//
// For the related queries it prints recall@1, recall@5 and the mean reciprocal rank, beside the
// same figures for plain word overlap, and the mean number of docs other than the right one the
// search returns ("wrong"). For the unrelated queries it prints the mean number of docs returned
// ("unrelated"). The same three figures follow for other minimum scores, for choosing it. Then
// it times the embedding of each query (what a search as the user types waits for, the model
// loaded) and one search over 10,000 stored embeddings.
//
// Usage: search_quality [set.tsv] [sentence-encoder.bin]
// The default set is bench/data/search_quality.tsv; bench/data/search_quality_screens.tsv holds
// longer texts as they come from screens, for checking the model on texts it was not tuned on.
// The last line reads "recall@5 ours=X overlap=Y wrong=W unrelated=U".
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingStore.h"
#include "enrichment/SentenceEncoderModels.h"
#include "history/window/HistoryView.h"
#include "platform/concurrency/ThreadPriority.h"

using namespace tavrine;

namespace {

constexpr int kLimit = HistoryView::semanticSearchLimit;
constexpr double kMinimumScore = HistoryView::semanticSearchMinimumScore;

struct Line {
    QString id;
    QString text;
};

struct Figures {
    int atOne = 0;
    int atFive = 0;
    double reciprocalRanks = 0;
    void add(const QStringList& ranked, const QString& wanted) {
        const qsizetype at = ranked.indexOf(wanted);
        if (at < 0) return;
        if (at == 0) ++atOne;
        if (at < 5) ++atFive;
        reciprocalRanks += 1.0 / static_cast<double>(at + 1);
    }
};

QSet<QString> wordsOf(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[^\\w]+"));
    const QStringList words = text.toLower().split(separators, Qt::SkipEmptyParts);
    return QSet<QString>(words.begin(), words.end());
}

// The baseline: docs sharing at least one word with the query, by the share of the query's words
// they contain, ties in doc order.
QStringList overlapRanking(const std::vector<Line>& docs, const QString& query) {
    const QSet<QString> q = wordsOf(query);
    std::vector<std::pair<double, qsizetype>> scored;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const qsizetype shared = QSet<QString>(q).intersect(wordsOf(docs[i].text)).size();
        if (shared > 0)
            scored.emplace_back(static_cast<double>(shared) / static_cast<double>(q.size()),
                                static_cast<qsizetype>(i));
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList ranked;
    for (std::size_t i = 0; i < scored.size() && i < kLimit; ++i)
        ranked << docs[static_cast<std::size_t>(scored[i].second)].id;
    return ranked;
}

void printFigures(const char* name, const Figures& f, int queries) {
    std::printf("%-8s recall@1 %.3f  recall@5 %.3f  MRR %.3f\n", name,
                static_cast<double>(f.atOne) / queries, static_cast<double>(f.atFive) / queries,
                f.reciprocalRanks / queries);
}

double searchMilliseconds(EmbeddingStore& store, const EmbeddingVector& query, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(store.search(query, kLimit, kMinimumScore));
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The model's figures, not the machine's load: the background work this program waits for
    // runs at normal priority.
    setBackgroundWorkLowered(false);
    const QString setPath =
        argc > 1 ? QString::fromLocal8Bit(argv[1])
                 : QStringLiteral(TAVRINE_SOURCE_DIR "/bench/data/search_quality.tsv");
    const QString modelPath = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                       : QCoreApplication::applicationDirPath() +
                                             QStringLiteral("/../Tavrine.app/sentence-encoder.bin");

    QFile file(setPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(setPath));
        return 1;
    }
    std::vector<Line> docs;
    std::vector<Line> queries;
    std::vector<Line> unrelatedQueries;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 3) continue;
        (fields[0] == QLatin1String("doc") ? docs : queries).push_back({fields[1], fields[2]});
    }
    QSet<QString> docIDs;
    for (const Line& doc : docs) docIDs.insert(doc.id);
    const auto unrelated = std::stable_partition(
        queries.begin(), queries.end(), [&docIDs](const Line& q) { return docIDs.contains(q.id); });
    unrelatedQueries.assign(unrelated, queries.end());
    queries.erase(unrelated, queries.end());
    std::printf("%zu docs, %zu queries, %zu unrelated queries, sentence encoder %s\n", docs.size(),
                queries.size(), unrelatedQueries.size(), qPrintable(modelPath));

    EmbeddingEngine::EmbeddingResources resources(sentenceEncoderLoaders(modelPath));
    QTemporaryDir scratch;
    EmbeddingStore store(scratch.filePath(QStringLiteral("embeddings.enc")),
                         EmbeddingEngine::modelVersion);
    QHash<QUuid, QString> docOf;
    for (const Line& doc : docs) {
        const std::optional<EmbeddingVector> vector =
            QCoro::waitFor(EmbeddingEngine::embed(doc.text, resources));
        if (!vector) continue;
        const QUuid id = QUuid::createUuid();
        docOf.insert(id, doc.id);
        QCoro::waitFor(store.upsert(id, *vector, {}));
    }
    if (docOf.isEmpty()) std::printf("no doc could be embedded: the model is unavailable\n");

    // The history window's search: the docs returned, best first. Each query's time to embed is
    // kept, and every doc's score for the other minimum scores.
    std::vector<double> embedTimes;
    std::vector<std::pair<QString, std::vector<std::pair<QString, double>>>> scored;
    auto search = [&](const QString& text) {
        QStringList ranked;
        QElapsedTimer timer;
        timer.start();
        const auto vector = QCoro::waitFor(EmbeddingEngine::embed(text, resources));
        embedTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (vector) {
            for (const EmbeddingSearchHit& hit :
                 QCoro::waitFor(store.search(*vector, kLimit, kMinimumScore)))
                ranked << docOf.value(hit.screenshotID);
            std::vector<std::pair<QString, double>> all;
            for (const EmbeddingSearchHit& hit :
                 QCoro::waitFor(store.search(*vector, static_cast<int>(docOf.size()), -1.0)))
                all.emplace_back(docOf.value(hit.screenshotID), hit.score);
            scored.emplace_back(text, std::move(all));
        }
        return ranked;
    };

    Figures ours;
    Figures overlap;
    qsizetype wrong = 0;
    for (const Line& query : queries) {
        const QStringList ranked = search(query.text);
        ours.add(ranked, query.id);
        wrong += ranked.size() - ranked.count(query.id);
        if (!ranked.mid(0, 5).contains(query.id))
            std::printf("missed: \"%s\" -> %s, found %s\n", qPrintable(query.text),
                        qPrintable(query.id), qPrintable(ranked.mid(0, 3).join(QLatin1Char(' '))));
        overlap.add(overlapRanking(docs, query.text), query.id);
    }
    qsizetype returnedForUnrelated = 0;
    for (const Line& query : unrelatedQueries) {
        const QStringList ranked = search(query.text);
        returnedForUnrelated += ranked.size();
        if (!ranked.isEmpty())
            std::printf("unrelated: \"%s\" -> %lld docs, first %s\n", qPrintable(query.text),
                        static_cast<long long>(ranked.size()), qPrintable(ranked.first()));
    }
    const int n = static_cast<int>(queries.size());
    const double wrongPerQuery = n > 0 ? static_cast<double>(wrong) / n : 0.0;
    const double perUnrelated = unrelatedQueries.empty()
                                    ? 0.0
                                    : static_cast<double>(returnedForUnrelated) /
                                          static_cast<double>(unrelatedQueries.size());
    printFigures("ours", ours, n);
    printFigures("overlap", overlap, n);
    std::printf(
        "limit %d, minimum score %.2f: %.2f other docs per query, %.2f docs per unrelated "
        "query\n",
        kLimit, kMinimumScore, wrongPerQuery, perUnrelated);

    // The same figures at other minimum scores (the related queries were searched first).
    std::printf("other minimum scores:");
    for (const double floor : {0.15, 0.2, 0.25, 0.3, 0.35, 0.4}) {
        int atFive = 0;
        double wrongAt = 0;
        double unrelatedAt = 0;
        for (std::size_t q = 0; q < scored.size(); ++q) {
            QStringList kept;
            for (const auto& [doc, score] : scored[q].second)
                if (score >= floor && kept.size() < kLimit) kept << doc;
            if (q < queries.size()) {
                atFive += kept.mid(0, 5).contains(queries[q].id) ? 1 : 0;
                wrongAt += static_cast<double>(kept.size() - kept.count(queries[q].id));
            } else {
                unrelatedAt += static_cast<double>(kept.size());
            }
        }
        std::printf("  %.2f: recall@5 %.3f wrong %.2f unrelated %.2f", floor,
                    n > 0 ? static_cast<double>(atFive) / n : 0.0, n > 0 ? wrongAt / n : 0.0,
                    unrelatedQueries.empty()
                        ? 0.0
                        : unrelatedAt / static_cast<double>(unrelatedQueries.size()));
    }
    std::printf("\n");

    // The time to embed a query (the model loaded by the docs before), the median and the
    // slowest.
    if (!embedTimes.empty()) {
        std::sort(embedTimes.begin(), embedTimes.end());
        std::printf("query embedding: median %.2f ms, slowest %.2f ms over %zu queries\n",
                    embedTimes[embedTimes.size() / 2], embedTimes.back(), embedTimes.size());
    }

    // Speed: one search over 10,000 stored vectors of the model's length.
    const int dimension =
        docOf.isEmpty() ? 384
                        : static_cast<int>(QCoro::waitFor(store.entries()).front().vector.size());
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    EmbeddingStore large(scratch.filePath(QStringLiteral("large.enc")),
                         EmbeddingEngine::modelVersion);
    for (int i = 0; i < 10000; ++i) {
        EmbeddingVector v(dimension);
        for (double& x : v) x = normal(random);
        QCoro::waitFor(large.upsert(QUuid::createUuid(), std::move(v), {}));
    }
    EmbeddingVector query(dimension);
    for (double& x : query) x = normal(random);
    std::printf("search over 10000 embeddings: median %.3f ms through the store (target 5 ms)\n",
                searchMilliseconds(large, query, 51));
    const std::vector<EmbeddingEntry> entries = QCoro::waitFor(large.entries());
    std::vector<double> direct;
    for (int i = 0; i < 51; ++i) {
        QElapsedTimer timer;
        timer.start();
        const auto hits = EmbeddingStore::nearest(entries, query, kLimit, kMinimumScore);
        direct.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6 + 0 * hits.size());
    }
    std::sort(direct.begin(), direct.end());
    std::printf("                              median %.3f ms for the scan alone\n",
                direct[direct.size() / 2]);

    std::printf("recall@5 ours=%.3f overlap=%.3f wrong=%.2f unrelated=%.2f\n",
                static_cast<double>(ours.atFive) / n, static_cast<double>(overlap.atFive) / n,
                wrongPerQuery, perUnrelated);
    return 0;
}
