#include "enrichment/EmbeddingEngine.h"

#include <QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "enrichment/SentenceEncoderModels.h"
#include "platform/concurrency/ThreadPriority.h"

namespace tavrine {

namespace {

// Starts a model load as a background job of idle priority, outside the holder.
template <typename Box, typename Load>
QFuture<std::shared_ptr<const Box>> startLoad(const Load& load) {
    return QtConcurrent::run(&idlePriorityPool(), [load]() {
        runThisThreadAtIdlePriority();
        auto box = std::make_shared<Box>();
        if (load) box->embedding = load();
        return std::shared_ptr<const Box>(std::move(box));
    });
}

}  // namespace

EmbeddingEngine::EmbeddingResources::EmbeddingResources(Loaders loaders)
    : m_loaders(std::move(loaders)),
      m_executor(QStringLiteral("EmbeddingResources"), SerialExecutor::Priority::idle) {}

EmbeddingEngine::EmbeddingResources::~EmbeddingResources() {
    // The visits touch the holder's fields, so they end first. A load under way is not waited
    // for: it runs on the shared pool of idle priority, with a copy of its loader, and hands its
    // model only to its future.
    m_executor.waitForIdle();
}

EmbeddingEngine::EmbeddingResources& EmbeddingEngine::EmbeddingResources::shared() {
    // Never destroyed: callers may still await it while the process ends.
    static EmbeddingResources* resources = new EmbeddingResources(sentenceEncoderLoaders());
    return *resources;
}

QCoro::Task<std::shared_ptr<const EmbeddingEngine::SentenceBox>>
EmbeddingEngine::EmbeddingResources::sentenceEmbedding() {
    // The load is started before the holder's visit ends, so two callers share it.
    auto visit = m_executor.run([this] {
        if (!m_sentenceTask) m_sentenceTask = startLoad<SentenceBox>(m_loaders.sentence);
        return Pending<SentenceBox>{*m_sentenceTask};
    });
    Pending<SentenceBox> pending = co_await visit;
    std::shared_ptr<const SentenceBox> box = co_await pending.future;
    co_return box;
}

QCoro::Task<std::shared_ptr<const EmbeddingEngine::WordBox>>
EmbeddingEngine::EmbeddingResources::wordEmbedding() {
    auto visit = m_executor.run([this] {
        if (!m_wordTask) m_wordTask = startLoad<WordBox>(m_loaders.word);
        return Pending<WordBox>{*m_wordTask};
    });
    Pending<WordBox> pending = co_await visit;
    std::shared_ptr<const WordBox> box = co_await pending.future;
    co_return box;
}

QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::EmbeddingResources::sentenceVector(
    std::shared_ptr<const SentenceBox> box, QString text) {
    auto lookUp = m_executor.run([box, text]() -> std::optional<EmbeddingVector> {
        if (!box || !box->embedding) return std::nullopt;
        return box->embedding->vector(text);
    });
    std::optional<EmbeddingVector> vector = co_await lookUp;
    co_return vector;
}

QCoro::Task<std::vector<std::optional<EmbeddingVector>>>
EmbeddingEngine::EmbeddingResources::wordVectors(std::shared_ptr<const WordBox> box,
                                                 QStringList words) {
    // One visit for all the words; inside it they are looked up one after the other.
    auto lookUp = m_executor.run([box, words] {
        std::vector<std::optional<EmbeddingVector>> found(static_cast<std::size_t>(words.size()));
        if (!box || !box->embedding) return found;
        for (qsizetype i = 0; i < words.size(); ++i)
            found[static_cast<std::size_t>(i)] = box->embedding->vector(words.at(i));
        return found;
    });
    std::vector<std::optional<EmbeddingVector>> vectors = co_await lookUp;
    co_return vectors;
}

QStringList EmbeddingEngine::fallbackWords(const QString& trimmedText) {
    QStringList words;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= trimmedText.size(); ++i) {
        const bool space = i == trimmedText.size() || trimmedText.at(i).isSpace();
        if (space && start >= 0) {
            words.append(trimmedText.mid(start, i - start).toLower());
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::embed(QString text) {
    auto task = embed(std::move(text), EmbeddingResources::shared());
    std::optional<EmbeddingVector> vector = co_await task;
    co_return vector;
}

QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::embed(QString text,
                                                                   EmbeddingResources& resources) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) co_return std::nullopt;

    auto sentenceLoad = resources.sentenceEmbedding();
    std::shared_ptr<const SentenceBox> sentence = co_await sentenceLoad;
    if (sentence->embedding) {
        auto lookUp = resources.sentenceVector(sentence, trimmed);
        std::optional<EmbeddingVector> vector = co_await lookUp;
        if (vector) co_return vector;
    }

    const QStringList words = fallbackWords(trimmed);
    auto wordLoad = resources.wordEmbedding();
    std::shared_ptr<const WordBox> wordModel = co_await wordLoad;
    if (!wordModel->embedding) co_return std::nullopt;
    auto lookUps = resources.wordVectors(wordModel, words);
    const std::vector<std::optional<EmbeddingVector>> found = co_await lookUps;

    // The plain mean of the words that have a vector, summed in word order, as long as the
    // first of them (all vectors of one model have one length).
    EmbeddingVector sum;
    std::size_t kept = 0;
    for (const std::optional<EmbeddingVector>& v : found) {
        if (!v) continue;
        if (kept == 0) sum.assign(v->size(), 0.0);
        for (std::size_t i = 0; i < sum.size() && i < v->size(); ++i) sum[i] += (*v)[i];
        ++kept;
    }
    if (kept == 0) co_return std::nullopt;
    for (double& x : sum) x /= static_cast<double>(kept);
    co_return sum;
}

}  // namespace tavrine
