/*
 * Turns text into an embedding vector: a sentence model is asked first, and when it gives none,
 * the mean of the text's word vectors is used. Each EmbeddingResources loads a model at most once,
 * on first demand, and callers wait on the future of that one load. Look-ups run on two serial
 * executors, so an interactive search does not queue behind background look-ups. A cancelled token
 * is checked between the steps and ends the call without a vector.
 */
#include "enrichment/EmbeddingEngine.h"

#include <QCoroFuture>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>

#include "enrichment/SentenceEncoderModels.h"
#include "platform/concurrency/ThreadPriority.h"

namespace tavrine {

// One load of one model, shared by everyone who needs it. The outcome is kept for good: a box with
// a null embedding means there is no model, and an exception reaches later callers too, since the
// load is not repeated.
template <typename Box>
class EmbeddingEngine::EmbeddingResources::Load {
public:
    using Loader = std::function<decltype(Box{}.embedding)()>;

    explicit Load(Loader loader) : m_loader(std::move(loader)) {
        // Started here, so that callers can await the future before any thread has begun the load.
        m_promise.start();
        m_future = m_promise.future();
    }

    QFuture<std::shared_ptr<const Box>> future() const { return m_future; }
    // Only a hint, as it can become true right after returning false; a superfluous call of run()
    // does no harm.
    bool started() const { return m_started.load(); }

    // Loads the model on the calling thread, unless another thread has started to.
    void run() {
        // The exchange tests and claims in one atomic step. Of two threads the first reads false
        // and loads; the second reads true and returns at once without waiting for the model, so
        // the promise is fulfilled once.
        if (m_started.exchange(true)) return;
        try {
            auto box = std::make_shared<Box>();
            if (m_loader) box->embedding = m_loader();
            m_promise.addResult(std::shared_ptr<const Box>(std::move(box)));
        } catch (...) {
            m_promise.setException(std::current_exception());
        }
        // Reached after success and failure alike; without it the waiting coroutines would not
        // resume.
        m_promise.finish();
    }

private:
    const Loader m_loader;
    std::atomic<bool> m_started{false};
    QPromise<std::shared_ptr<const Box>> m_promise;
    QFuture<std::shared_ptr<const Box>> m_future;
};

EmbeddingEngine::EmbeddingResources::EmbeddingResources(Loaders loaders)
    : m_loaders(std::move(loaders)),
      m_interactiveExecutor(QStringLiteral("EmbeddingResourcesInteractive")),
      m_executor(QStringLiteral("EmbeddingResources"), SerialExecutor::Priority::idle) {}

EmbeddingEngine::EmbeddingResources::~EmbeddingResources() {
    // The look-ups hold the models the holder handed out, so they end first. A load under way on
    // the shared pool of idle priority is not waited for: it holds its own loader and hands its
    // model only to its future.
    m_interactiveExecutor.waitForIdle();
    m_executor.waitForIdle();
}

EmbeddingEngine::EmbeddingResources& EmbeddingEngine::EmbeddingResources::shared() {
    // Never destroyed: callers may still await it while the process ends.
    static EmbeddingResources* resources = new EmbeddingResources(sentenceEncoderLoaders());
    return *resources;
}

SerialExecutor& EmbeddingEngine::EmbeddingResources::executorFor(Priority priority) {
    return priority == Priority::interactive ? m_interactiveExecutor : m_executor;
}

// Gives the future of the load in the given slot without waiting for it. The slot is a member
// shared between threads, so it is read and filled only under the mutex; the local copy serves
// after the lock is released and keeps the load alive in the queued jobs.
template <typename Box, typename Loader>
QFuture<std::shared_ptr<const Box>> EmbeddingEngine::EmbeddingResources::loadOf(
    std::shared_ptr<Load<Box>>& load, const Loader& loader, Priority priority) {
    std::shared_ptr<Load<Box>> current;
    bool made = false;
    {
        std::lock_guard lock(m_mutex);
        if (!load) {
            load = std::make_shared<Load<Box>>(loader);
            made = true;
        }
        current = load;
    }
    if (priority == Priority::interactive) {
        // Not left to a job of the idle pool that may wait behind the recognitions holding its
        // threads: whichever of the two comes to it first loads the model, the other finds it
        // started.
        if (!current->started())
            static_cast<void>(m_interactiveExecutor.submit([current] { current->run(); }));
    } else if (made) {
        // Only the call that made the load queues it here. A later background call finds it
        // already queued, either here or on the interactive executor.
        static_cast<void>(QtConcurrent::run(&idlePriorityPool(), [current] {
            runThisThreadAtIdlePriority();
            current->run();
        }));
    }
    return current->future();
}

QCoro::Task<std::shared_ptr<const EmbeddingEngine::SentenceBox>>
EmbeddingEngine::EmbeddingResources::sentenceEmbedding(Priority priority) {
    QFuture<std::shared_ptr<const SentenceBox>> load =
        loadOf<SentenceBox>(m_sentenceLoad, m_loaders.sentence, priority);
    std::shared_ptr<const SentenceBox> box = co_await load;
    co_return box;
}

QCoro::Task<std::shared_ptr<const EmbeddingEngine::WordBox>>
EmbeddingEngine::EmbeddingResources::wordEmbedding(Priority priority) {
    QFuture<std::shared_ptr<const WordBox>> load =
        loadOf<WordBox>(m_wordLoad, m_loaders.word, priority);
    std::shared_ptr<const WordBox> box = co_await load;
    co_return box;
}

QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::EmbeddingResources::sentenceVector(
    std::shared_ptr<const SentenceBox> box, QString text, Priority priority, CancelToken cancel) {
    // The captured box keeps the model alive until the look-up ends. The token is read when the
    // job's turn comes, so a request cancelled while queued costs no model run; a background
    // look-up that has begun runs to its end.
    auto lookUp = executorFor(priority).run(
        [box, text, priority, cancel]() -> std::optional<EmbeddingVector> {
            if (!box || !box->embedding || cancel.isCancelled()) return std::nullopt;
            if (priority == Priority::interactive) return box->embedding->queryVector(text, cancel);
            return box->embedding->vector(text);
        });
    std::optional<EmbeddingVector> vector = co_await lookUp;
    co_return vector;
}

QCoro::Task<std::vector<std::optional<EmbeddingVector>>>
EmbeddingEngine::EmbeddingResources::wordVectors(std::shared_ptr<const WordBox> box,
                                                 QStringList words, Priority priority,
                                                 CancelToken cancel) {
    // One visit for all the words; inside it they are looked up one after the other.
    auto lookUp = executorFor(priority).run([box, words, cancel] {
        // One entry per word at the word's own index. An entry stays empty when the model has no
        // vector for the word or cancellation came before its turn.
        std::vector<std::optional<EmbeddingVector>> found(static_cast<std::size_t>(words.size()));
        if (!box || !box->embedding) return found;
        for (qsizetype i = 0; i < words.size() && !cancel.isCancelled(); ++i)
            found[static_cast<std::size_t>(i)] = box->embedding->vector(words.at(i));
        return found;
    });
    std::vector<std::optional<EmbeddingVector>> vectors = co_await lookUp;
    co_return vectors;
}

// Splits at white space and lower-cases; punctuation stays and repeated words are kept, so they
// weigh more in the mean. "Pay  Now," gives "pay" and "now,".
QStringList EmbeddingEngine::fallbackWords(const QString& trimmedText) {
    QStringList words;
    qsizetype start = -1;
    // Runs one position past the end, which counts as a space, so that a word ending the text is
    // closed too.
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

QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::embedForSearch(QString text,
                                                                            CancelToken cancel) {
    auto task = embed(std::move(text), EmbeddingResources::shared(), Priority::interactive,
                      std::move(cancel));
    std::optional<EmbeddingVector> vector = co_await task;
    co_return vector;
}

QString EmbeddingEngine::searchQueryPrefix(const QString& text) {
    if (text.size() <= searchQueryCharacters) return text;
    qsizetype length = searchQueryCharacters;
    // Sizes count UTF-16 units. If the last unit kept is the first half of a surrogate pair, the
    // cut would split a character, so the result is one unit shorter.
    if (text.at(length - 1).isHighSurrogate()) --length;
    return text.left(length);
}

// The resources are held by reference and must outlive the task.
QCoro::Task<std::optional<EmbeddingVector>> EmbeddingEngine::embed(QString text,
                                                                   EmbeddingResources& resources,
                                                                   Priority priority,
                                                                   CancelToken cancel) {
    // Cut before trimming, so leading spaces count towards the limit.
    if (priority == Priority::interactive) text = searchQueryPrefix(text);
    const QString trimmed = text.trimmed();
    // Blank text returns before any model is requested, so it starts no load.
    if (trimmed.isEmpty() || cancel.isCancelled()) co_return std::nullopt;

    auto sentenceLoad = resources.sentenceEmbedding(priority);
    std::shared_ptr<const SentenceBox> sentence = co_await sentenceLoad;
    // Cancelling ends only this call; the load goes on and serves later ones.
    if (cancel.isCancelled()) co_return std::nullopt;
    if (sentence->embedding) {
        auto lookUp = resources.sentenceVector(sentence, trimmed, priority, cancel);
        std::optional<EmbeddingVector> vector = co_await lookUp;
        if (vector) co_return vector;
    }
    if (cancel.isCancelled()) co_return std::nullopt;

    const QStringList words = fallbackWords(trimmed);
    // Requested only here, so the word model is not loaded while the sentence model answers.
    auto wordLoad = resources.wordEmbedding(priority);
    std::shared_ptr<const WordBox> wordModel = co_await wordLoad;
    if (!wordModel->embedding || cancel.isCancelled()) co_return std::nullopt;
    auto lookUps = resources.wordVectors(wordModel, words, priority, cancel);
    const std::vector<std::optional<EmbeddingVector>> found = co_await lookUps;
    // A cancelled look-up leaves gaps that look like unknown words, and their mean would
    // misrepresent the text.
    if (cancel.isCancelled()) co_return std::nullopt;

    // The plain mean of the words that have a vector, summed in word order, as long as the
    // first of them (all vectors of one model have one length).
    EmbeddingVector sum;
    std::size_t kept = 0;
    for (const std::optional<EmbeddingVector>& v : found) {
        if (!v) continue;
        // Words without a vector count neither in the sum nor in the divisor: (1, 3), none and (3,
        // 5) sum to (4, 8) with kept at 2, giving (2, 4).
        if (kept == 0) sum.assign(v->size(), 0.0);
        for (std::size_t i = 0; i < sum.size() && i < v->size(); ++i) sum[i] += (*v)[i];
        ++kept;
    }
    // Otherwise an empty vector would pass for a result.
    if (kept == 0) co_return std::nullopt;
    for (double& x : sum) x /= static_cast<double>(kept);
    co_return sum;
}

}  // namespace tavrine
