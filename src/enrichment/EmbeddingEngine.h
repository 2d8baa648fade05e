#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model/EmbeddingStoring.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/concurrency/SerialExecutor.h"

namespace tavrine {

// A model that gives one vector for a whole text, or none when it cannot embed it. vector() may
// run on two threads at once: the enrichment's and a search's.
class SentenceEmbeddingModel {
public:
    virtual ~SentenceEmbeddingModel() = default;
    virtual std::optional<EmbeddingVector> vector(const QString& text) const = 0;
    // The vector of a search query: of as much of the text's beginning as the model takes in one
    // pass, so that a long query costs no more than a short one; none once `cancel` is set,
    // which may happen, from another thread, while it runs. By default the whole text's vector,
    // unless cancelled before it starts.
    virtual std::optional<EmbeddingVector> queryVector(const QString& text,
                                                       const CancelToken& cancel) const {
        if (cancel.isCancelled()) return std::nullopt;
        return vector(text);
    }
};

// A model that gives the vector of one word, or none when it does not know the word. vector() may
// run on two threads at once, as for the sentence model.
class WordEmbeddingModel {
public:
    virtual ~WordEmbeddingModel() = default;
    virtual std::optional<EmbeddingVector> vector(const QString& word) const = 0;
};

// Turns a text into a vector for semantic search. Stored texts and search queries go through
// the same embed(), so both are embedded by the same rules: the sentence model first, on the
// trimmed text as written; when it gives nothing, the plain mean of the word vectors of the
// text's white-space separated words, lower-cased, punctuation left attached.
class EmbeddingEngine {
public:
    EmbeddingEngine() = delete;

    // The version of the embedding rules and vectors that stored embeddings are made with. Any
    // change of either needs a new number: the vectors of a store written under an earlier number
    // are never searched, and are computed again from the history's recognised text
    // (CaptureEnrichmentService::recomputeEmbeddings); a store of a later number is discarded.
    // 1: the frequency-weighted mean of the word vectors; 2: the same, less its projection on
    // the vectors' common directions; 3: the transformer sentence encoder (all-MiniLM-L6-v2),
    // the mean of its windows of 254 word pieces.
    static constexpr int modelVersion = 3;

    // Who waits for a vector: the enrichment of a screenshot, in the background (idle), or a
    // search the user is typing (interactive). A search's query is embedded as a query: its
    // first searchQueryCharacters characters only, by the sentence model's queryVector, and not
    // at all once the search is cancelled (the user typed on).
    enum class Priority { idle, interactive };

    // How much of a query is embedded: a typed or pasted text of any length costs about what one
    // of this length does.
    static constexpr qsizetype searchQueryCharacters = 1024;
    // The query's beginning that is embedded (a pair of surrogates is never cut).
    static QString searchQueryPrefix(const QString& text);

    // A loaded model, or nothing when it is not available; either way a cached answer.
    template <typename Model>
    struct EmbeddingBox {
        std::shared_ptr<const Model> embedding;
    };
    using SentenceBox = EmbeddingBox<SentenceEmbeddingModel>;
    using WordBox = EmbeddingBox<WordEmbeddingModel>;

    // The process's model holder. Each model is loaded at most once, on first request, and every
    // caller awaits that same load; an unavailable model is never tried again. Work asked for at
    // idle priority (enrichment) runs as the rest of enrichment does, never holding up a
    // capture: its look-ups one at a time on the holder's serial executor of idle priority, its
    // load as a job of the pool of idle priority. Work asked for at interactive priority (a
    // search) never queues behind it: its look-ups run on a second serial executor of normal
    // priority, and a load it needs that has not started yet (not even if a job of the idle pool
    // waits to run it) runs there, at once; the one load then serves both. A load already under
    // way at idle priority is awaited as it is. Await its operations from a thread with an event
    // loop.
    class EmbeddingResources {
    public:
        struct Loaders {
            // Each returns the model, or nullptr when it is not available.
            std::function<std::shared_ptr<const SentenceEmbeddingModel>()> sentence;
            std::function<std::shared_ptr<const WordEmbeddingModel>()> word;
        };

        explicit EmbeddingResources(Loaders loaders);
        ~EmbeddingResources();

        // The process-wide holder over the bundle's sentence encoder, made on first use.
        static EmbeddingResources& shared();

        QCoro::Task<std::shared_ptr<const SentenceBox>> sentenceEmbedding(
            Priority priority = Priority::idle);
        QCoro::Task<std::shared_ptr<const WordBox>> wordEmbedding(
            Priority priority = Priority::idle);

        // Look-ups in a loaded model, on the executor of the priority (at interactive priority
        // the sentence model's queryVector). A look-up cancelled before its turn comes does
        // nothing and gives nothing, so that a search the user typed past does not hold up the
        // next one.
        QCoro::Task<std::optional<EmbeddingVector>> sentenceVector(
            std::shared_ptr<const SentenceBox> box, QString text,
            Priority priority = Priority::idle, CancelToken cancel = {});
        // One answer per word, in order.
        QCoro::Task<std::vector<std::optional<EmbeddingVector>>> wordVectors(
            std::shared_ptr<const WordBox> box, QStringList words,
            Priority priority = Priority::idle, CancelToken cancel = {});

    private:
        // The one load of a model, run by whichever thread comes to it first.
        template <typename Box>
        class Load;
        template <typename Box, typename Loader>
        QFuture<std::shared_ptr<const Box>> loadOf(std::shared_ptr<Load<Box>>& load,
                                                   const Loader& loader, Priority priority);
        SerialExecutor& executorFor(Priority priority);

        Loaders m_loaders;
        // Guards the two loads, each made once asked for.
        std::mutex m_mutex;
        std::shared_ptr<Load<SentenceBox>> m_sentenceLoad;
        std::shared_ptr<Load<WordBox>> m_wordLoad;
        // Declared last: destroyed first, after their queued work.
        SerialExecutor m_interactiveExecutor;
        SerialExecutor m_executor;
    };

    // The vector of a text, or none when it is blank, no model can embed it or `cancel` was set.
    // Never fails. embed() is the enrichment's, at idle priority; embedForSearch() embeds a
    // query the user waits for, at interactive priority.
    static QCoro::Task<std::optional<EmbeddingVector>> embed(QString text);
    static QCoro::Task<std::optional<EmbeddingVector>> embedForSearch(QString text,
                                                                      CancelToken cancel = {});
    static QCoro::Task<std::optional<EmbeddingVector>> embed(QString text,
                                                             EmbeddingResources& resources,
                                                             Priority priority = Priority::idle,
                                                             CancelToken cancel = {});

    // The text's words for the fallback: split at every white-space character, empty pieces
    // dropped, each lower-cased; punctuation stays attached.
    static QStringList fallbackWords(const QString& trimmedText);
};

}  // namespace tavrine
