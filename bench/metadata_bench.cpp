// Smart metadata and semantic search, each beside a baseline measured in the same run.
//
// - BM_MetadataAnswer: the on-device metadata model's answer to a request carrying 1,000
//   characters of recognised text (goal: at most 20 ms), over the bundle's word vectors.
//   BM_MetadataAnswerThroughSession adds the hop to the thread pool and back, as the generator
//   awaits it. Baseline BM_BaselineCopyPrompt: a plain copy and lower-casing of the same request.
// - BM_SemanticSearch: a query embedded by EmbeddingEngine with the bundle's sentence encoder and
//   searched in an EmbeddingStore of 10,000 embeddings of screenshot-like texts, with the history
//   search's limit and minimum score (goal: at most 5 ms for the search). Baseline
//   BM_BaselineWordOverlap: ranking the same 10,000 texts by the words they share with the query
//   (their word sets made beforehand, as the store's vectors are).
//
// Usage: metadata_bench [benchmark flags]; the word vectors are read from
// ../Tavrine.app/word-vectors.bin beside this program, or TAVRINE_WORD_VECTORS, and the sentence
// encoder from ../Tavrine.app/sentence-encoder.bin, or TAVRINE_SENTENCE_ENCODER.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "QtBenchMain.h"
#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingStore.h"
#include "enrichment/SentenceEncoderModels.h"
#include "enrichment/SmartMetadataGenerator.h"
#include "history/window/HistoryView.h"
#include "platform/language/LanguageModelSession.h"
#include "platform/language/MetadataModel.h"
#include "platform/language/WordVectors.h"

using namespace tavrine;

namespace {

// The search store and the word-overlap baseline are both filled from the same list of this many
// texts, so their times compare like with like.
constexpr int kStored = 10'000;
// Read from the history view's own constants, so a change of the search there is measured here
// without an edit. The baseline keeps this many results too.
constexpr int kLimit = HistoryView::semanticSearchLimit;
constexpr double kMinimumScore = HistoryView::semanticSearchMinimumScore;

// An unset and an empty variable look alike here, and both fall back to the bundle. The fallback
// needs a running application object, since applicationDirPath() depends on it, so call this from
// a benchmark and not from a global's initialiser.
QString vectorsPath() {
    const QByteArray set = qgetenv("TAVRINE_WORD_VECTORS");
    if (!set.isEmpty()) return QString::fromLocal8Bit(set);
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../Tavrine.app/word-vectors.bin");
}

QString encoderPath() {
    const QByteArray set = qgetenv("TAVRINE_SENTENCE_ENCODER");
    if (!set.isEmpty()) return QString::fromLocal8Bit(set);
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../Tavrine.app/sentence-encoder.bin");
}

// The first caller loads the file and the later ones share that instance. A failed load is only
// reported on stderr: the benchmarks still run, so read that message before trusting their times.
std::shared_ptr<const WordVectors> sharedVectors() {
    static const auto vectors = [] {
        auto v = std::make_shared<const WordVectors>(vectorsPath());
        if (!v->isAvailable())
            std::fprintf(stderr, "word vectors unavailable (%s): %s\n", qPrintable(v->path()),
                         qPrintable(v->unavailableReason()));
        return v;
    }();
    return vectors;
}

// About 1,000 characters of a typical capture: a mail client's window with a message.
QString thousandCharacters() {
    QString text = QStringLiteral(
        "Inbox  Drafts  Sent  Archive\n"
        "From: Maria Lopez <maria.lopez@example.org>\n"
        "To: Product Team <team@example.org>\n"
        "Subject: Quarterly report draft and launch checklist\n"
        "Date: Tue, 12 Mar 2024 09:14\n\n"
        "Hi all,\n"
        "please find attached the draft of the quarterly report. Revenue grew by 12 percent in "
        "the third quarter, mostly from the new subscription plans in Europe and Asia. The "
        "launch checklist for the mobile release is in the shared folder; please review the "
        "open items before Friday, especially the payment provider migration and the "
        "accessibility audit of the onboarding screens.\n"
        "The customer support dashboard now shows response times per region, and the backlog "
        "of open tickets dropped below two hundred for the first time this year.\n"
        "Comments on the report are welcome until Thursday noon, after which finance will "
        "prepare the final numbers for the board meeting.\n"
        "Best regards,\nMaria\n\nReply  Reply all  Forward");
    while (text.size() < 1000) text += QStringLiteral(" More notes follow in the next message.");
    // The padding is 39 characters long, so the loop can overshoot by up to 38. The cut makes the
    // text exactly 1,000 characters, also if the literal itself is edited to be longer.
    return text.left(1000);
}

// Built by the generator's own functions, so the benchmarks follow any change of the request's
// format. The 1,000 characters are the recognised text alone, not the application name and window
// title given as context.
QString metadataPrompt() {
    return SmartMetadataGenerator::prompt(
        thousandCharacters(),
        SmartMetadataGenerator::context(QStringLiteral("Thunderbird"),
                                        QStringLiteral("Inbox - Thunderbird")));
}

void BM_MetadataAnswer(benchmark::State& state) {
    const MetadataModel model(sharedVectors());
    const QString prompt = metadataPrompt();
    // The model and the prompt are made before the loop, so only answering is timed.
    for (auto _ : state) {
        std::optional<QString> reply = model.answer(prompt);
        // Keeps the optimiser from dropping a reply nobody reads. An empty reply is not told apart
        // from a real one and is timed the same.
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel("1000 characters");
}
BENCHMARK(BM_MetadataAnswer)->Unit(benchmark::kMillisecond);

void BM_MetadataAnswerThroughSession(benchmark::State& state) {
    SharedLanguageModelSession session(OnDeviceMetadataSession::factory(sharedVectors()));
    const QString prompt = metadataPrompt();
    for (auto _ : state) {
        // waitFor() runs a local event loop until the coroutine finishes, so the time includes
        // that loop as well as the answer. The session is made once, before the timing starts.
        QString reply = QCoro::waitFor(session.respond(prompt, {}));
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_MetadataAnswerThroughSession)->Unit(benchmark::kMillisecond);

void BM_BaselineCopyPrompt(benchmark::State& state) {
    const QString prompt = metadataPrompt();
    for (auto _ : state) {
        // Built from pointer and length to force a real copy of the characters; copying the
        // QString itself would only share its data.
        QString copy(prompt.constData(), prompt.size());
        copy = copy.toLower();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_BaselineCopyPrompt)->Unit(benchmark::kMillisecond);

// Screenshot-like texts of 20 to 40 words from a vocabulary of topics, the same every run.
const std::vector<QString>& storedTexts() {
    static const std::vector<QString> texts = [] {
        static const char* const vocabulary[] = {
            "invoice",  "payment",  "total",     "terminal", "build",    "error",       "compiler",
            "window",   "design",   "meeting",   "calendar", "chart",    "budget",      "server",
            "release",  "notes",    "browser",   "kernel",   "email",    "report",      "quarterly",
            "revenue",  "customer", "support",   "ticket",   "database", "query",       "backup",
            "network",  "printer",  "settings",  "password", "account",  "login",       "profile",
            "photo",    "holiday",  "flight",    "hotel",    "booking",  "recipe",      "kitchen",
            "garden",   "weather",  "forecast",  "football", "match",    "score",       "music",
            "playlist", "album",    "video",     "movie",    "ticket",   "train",       "station",
            "map",      "address",  "insurance", "car",      "doctor",   "appointment", "school",
            "homework", "exam",     "lecture",   "paper",    "research", "code",        "review",
            "merge",    "branch",   "commit",    "deploy",   "cluster",  "container",   "memory",
            "disk",     "battery",  "update",    "install",  "package",  "library",     "python"};
        // 84 entries, so pick draws indexes 0 to 83. "ticket" is listed twice and so comes up
        // twice as often as the other words.
        constexpr int n = static_cast<int>(sizeof(vocabulary) / sizeof(vocabulary[0]));
        // The fixed seed repeats the texts from run to run. The distributions' algorithm is left
        // to the standard library, so another library may give other texts. The order of the draws
        // matters too: one length, then that many words.
        std::mt19937 random(17);
        std::uniform_int_distribution<int> pick(0, n - 1);
        std::uniform_int_distribution<int> length(20, 40);
        std::vector<QString> out;
        out.reserve(kStored);
        for (int i = 0; i < kStored; ++i) {
            QStringList words;
            const int count = length(random);
            for (int w = 0; w < count; ++w) words << QString::fromLatin1(vocabulary[pick(random)]);
            out.push_back(words.join(QLatin1Char(' ')));
        }
        return out;
    }();
    return texts;
}

const QString& searchQuery() {
    static const QString query = QStringLiteral("car insurance payment");
    return query;
}

// Everything the search benchmark needs, made once. The members' order counts: scratch is declared
// before store, so the directory exists before the store is given a path in it and is removed only
// after the store is destroyed.
struct SearchFixture {
    QTemporaryDir scratch;
    EmbeddingEngine::EmbeddingResources resources{sentenceEncoderLoaders(encoderPath())};
    std::unique_ptr<EmbeddingStore> store;

    SearchFixture() {
        store = std::make_unique<EmbeddingStore>(scratch.filePath(QStringLiteral("embeddings.enc")),
                                                 EmbeddingEngine::modelVersion);
        // Awaited so that loading is over before the first upsert.
        QCoro::waitFor(store->load());
        // The texts' vectors are the sentence model's, as the enrichment stores them; they are
        // made on every core at once, which only shortens the set-up.
        const std::shared_ptr<const EmbeddingEngine::SentenceBox> model =
            QCoro::waitFor(resources.sentenceEmbedding());
        // Without the encoder the vector list below stays empty, nothing is stored, and the second
        // warning reports 0 of 10000 texts.
        if (!model->embedding)
            std::fprintf(stderr, "sentence encoder unavailable (%s)\n", qPrintable(encoderPath()));
        // blockingMapped() returns only when every text is done, so the lambda may hold the model
        // by reference. It calls vector() from several threads at once, which a replacement model
        // must allow too.
        const std::vector<std::optional<EmbeddingVector>> vectors =
            model->embedding
                ? QtConcurrent::blockingMapped<std::vector<std::optional<EmbeddingVector>>>(
                      storedTexts(),
                      [&model](const QString& text) { return model->embedding->vector(text); })
                : std::vector<std::optional<EmbeddingVector>>{};
        int stored = 0;
        for (const std::optional<EmbeddingVector>& vector : vectors) {
            if (!vector) continue;
            // A fresh id for each text keeps one from replacing another. The upserts run one after
            // the other, and those that report failure are not counted.
            if (QCoro::waitFor(store->upsert(QUuid::createUuid(), *vector, {}))) ++stored;
        }
        if (stored != kStored)
            std::fprintf(stderr, "only %d of %d texts could be stored\n", stored, kStored);
    }
};

// Built on first use, when the application object that waitFor() and the encoder's path need
// exists. The library may call a benchmark several times to settle its iteration count; the static
// keeps the costly set-up to one.
SearchFixture& searchFixture() {
    static SearchFixture fixture;
    return fixture;
}

void BM_SemanticSearch(benchmark::State& state) {
    SearchFixture& f = searchFixture();
    qsizetype hits = 0;
    for (auto _ : state) {
        // The query is embedded anew in each iteration, so the reported time is embedding plus
        // search, not the search alone.
        const std::optional<EmbeddingVector> query =
            QCoro::waitFor(EmbeddingEngine::embed(searchQuery(), f.resources));
        if (!query) {
            // Marks the run as failed instead of reporting a time; the function has to leave the
            // loop itself afterwards.
            state.SkipWithError("the query could not be embedded");
            return;
        }
        const QList<EmbeddingSearchHit> found =
            QCoro::waitFor(f.store->search(*query, kLimit, kMinimumScore));
        // Holds the last iteration's count for the label.
        hits = found.size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(QStringLiteral("%1 stored, %2 hits").arg(kStored).arg(hits).toStdString());
}
BENCHMARK(BM_SemanticSearch)->Unit(benchmark::kMillisecond);

// Splits the lower-cased text at runs of non-word characters and drops repeats. By default \w
// covers only ASCII letters, digits and the underscore, so an accented letter would split a word;
// the texts here are plain ASCII.
QSet<QString> wordsOf(const QString& text) {
    static const QRegularExpression separators(QStringLiteral("[^\\w]+"));
    const QStringList words = text.toLower().split(separators, Qt::SkipEmptyParts);
    return QSet<QString>(words.begin(), words.end());
}

void BM_BaselineWordOverlap(benchmark::State& state) {
    std::vector<QSet<QString>> index;
    index.reserve(storedTexts().size());
    for (const QString& text : storedTexts()) index.push_back(wordsOf(text));
    for (auto _ : state) {
        // Rebuilt in each iteration, as the query's embedding is in BM_SemanticSearch; only the
        // texts' sets are made beforehand.
        const QSet<QString> query = wordsOf(searchQuery());
        std::vector<std::pair<double, int>> scored;
        for (std::size_t i = 0; i < index.size(); ++i) {
            int shared = 0;
            for (const QString& word : query)
                if (index[i].contains(word)) ++shared;
            // The score is the share of the query's words found: a text with "car" and "payment"
            // but not "insurance" gets 2/3. Texts sharing none are left out, and kMinimumScore is
            // not applied.
            if (shared > 0)
                scored.emplace_back(static_cast<double>(shared) / static_cast<double>(query.size()),
                                    static_cast<int>(i));
        }
        // With fewer matches than the limit, all are kept, so the middle iterator below cannot
        // pass the end. Only the kept part is put in order.
        const std::size_t keep = std::min<std::size_t>(scored.size(), kLimit);
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                          scored.end(), [](const auto& a, const auto& b) {
                              // Three query words allow only the scores 1/3, 2/3 and 1, so ties
                              // are common; the lower index goes first, which makes the ranking
                              // repeatable.
                              return a.first != b.first ? a.first > b.first : a.second < b.second;
                          });
        scored.resize(keep);
        benchmark::DoNotOptimize(scored);
    }
    state.SetLabel(QStringLiteral("%1 texts").arg(kStored).toStdString());
}
BENCHMARK(BM_BaselineWordOverlap)->Unit(benchmark::kMillisecond);

}  // namespace

// Nothing here draws, so the core application is enough; the benchmarks need it for the bundle's
// paths and for the event loops of waitFor().
int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QCoreApplication>(argc, argv);
}
