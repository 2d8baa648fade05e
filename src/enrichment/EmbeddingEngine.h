#pragma once

#include <QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/EmbeddingStoring.h"
#include "platform/concurrency/SerialExecutor.h"

namespace tavrine {

// A model that gives one vector for a whole text, or none when it cannot embed it.
class SentenceEmbeddingModel {
public:
    virtual ~SentenceEmbeddingModel() = default;
    virtual std::optional<EmbeddingVector> vector(const QString& text) const = 0;
};

// A model that gives the vector of one word, or none when it does not know the word.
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
    // change of either needs a new number: stores written under another number are discarded.
    // 1: the frequency-weighted mean of the word vectors; 2: the same, less its projection on
    // the vectors' common directions; 3: the transformer sentence encoder (all-MiniLM-L6-v2),
    // the mean of its windows of 254 word pieces.
    static constexpr int modelVersion = 3;

    // A loaded model, or nothing when it is not available; either way a cached answer.
    template <typename Model>
    struct EmbeddingBox {
        std::shared_ptr<const Model> embedding;
    };
    using SentenceBox = EmbeddingBox<SentenceEmbeddingModel>;
    using WordBox = EmbeddingBox<WordEmbeddingModel>;

    // The process's model holder. Each model is loaded at most once, on first request, in a
    // background job outside the holder; every caller awaits that same load, and an unavailable
    // model is never tried again. The holder's fields and the models' look-ups run on its own
    // serial executor, one at a time, and the loads on the pool of idle priority: like the rest
    // of enrichment they never hold up a capture. Await its operations from a thread with an
    // event loop.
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

        QCoro::Task<std::shared_ptr<const SentenceBox>> sentenceEmbedding();
        QCoro::Task<std::shared_ptr<const WordBox>> wordEmbedding();

        // Look-ups in a loaded model, on the holder's executor.
        QCoro::Task<std::optional<EmbeddingVector>> sentenceVector(
            std::shared_ptr<const SentenceBox> box, QString text);
        // One answer per word, in order.
        QCoro::Task<std::vector<std::optional<EmbeddingVector>>> wordVectors(
            std::shared_ptr<const WordBox> box, QStringList words);

    private:
        template <typename Box>
        struct Pending {
            QFuture<std::shared_ptr<const Box>> future;
        };

        Loaders m_loaders;
        // Executor-only state: the one load of each model, once asked for.
        std::optional<QFuture<std::shared_ptr<const SentenceBox>>> m_sentenceTask;
        std::optional<QFuture<std::shared_ptr<const WordBox>>> m_wordTask;
        // Declared last: destroyed first, after its queued work.
        SerialExecutor m_executor;
    };

    // The vector of a text, or none when it is blank or no model can embed it. Never fails.
    static QCoro::Task<std::optional<EmbeddingVector>> embed(QString text);
    static QCoro::Task<std::optional<EmbeddingVector>> embed(QString text,
                                                             EmbeddingResources& resources);

    // The text's words for the fallback: split at every white-space character, empty pieces
    // dropped, each lower-cased; punctuation stays attached.
    static QStringList fallbackWords(const QString& trimmedText);
};

}  // namespace tavrine
