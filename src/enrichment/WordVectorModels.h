#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "enrichment/EmbeddingEngine.h"
#include "platform/language/WordVectors.h"

namespace tavrine {

// The word model: the pretrained word vectors, looked up by the word exactly as given, with the
// file's common directions removed like the sentence model's (so a text that falls back to the
// mean of its words scores on the same footing).
class WordVectorWordModel final : public WordEmbeddingModel {
public:
    explicit WordVectorWordModel(std::shared_ptr<const WordVectors> vectors)
        : m_vectors(std::move(vectors)) {}
    std::optional<EmbeddingVector> vector(const QString& word) const override;

private:
    std::shared_ptr<const WordVectors> m_vectors;
};

// The sentence model: a frequency-weighted mean of the vectors of the text's known tokens.
//
// Tokens: the text is lower-cased and split at white space; each piece loses the punctuation at
// its ends ("(car)," gives "car") and is taken whole when the vectors know it ("e-mail",
// "u.s."); otherwise it is split at every character that is not a letter or digit and its known
// parts of two characters or more are taken ("driver's" gives "driver", not the clitic "s").
//
// Weights follow smooth inverse frequency: w = a / (a + p), with a = 1e-3 and p the word's
// probability estimated from its frequency rank r (0 = most frequent) by Zipf's law over the
// vocabulary of N words: p = 1 / ((r + 1) * H_N), H_N the N-th harmonic number. Frequent words
// ("the", "of") count almost nothing, rare words almost fully (WordVectors::frequencyWeight).
// The weighted mean m = sum(w * v) / sum(w) still leans, for any text, towards a few directions
// all such means share; the file holds them (its common directions, found by the build in a
// generic sample of such means) and the result is m less its projection on each of them:
// m - sum((u . m) u) over the directions u. What is left is what the text is about, so two
// unrelated texts score near 0 and the history's minimum score of 0.3 keeps related ones. A text
// with no known token gives no vector, so the engine falls back to its word model.
class FrequencyWeightedSentenceModel final : public SentenceEmbeddingModel {
public:
    static constexpr double kSmoothing = WordVectors::kFrequencySmoothing;

    explicit FrequencyWeightedSentenceModel(std::shared_ptr<const WordVectors> vectors);
    std::optional<EmbeddingVector> vector(const QString& text) const override;

    // The tokens of a text, before the vocabulary decides which to keep (see above).
    static QStringList candidateTokens(const QString& text);
    // The weight of the word at this rank in a vocabulary of vocabularySize words.
    static double weightForRank(std::uint32_t rank, std::uint32_t vocabularySize);

private:
    std::shared_ptr<const WordVectors> m_vectors;
};

// Loaders over the bundle's word-vectors file, shared by both models; a missing or damaged file
// makes both models unavailable.
EmbeddingEngine::EmbeddingResources::Loaders wordVectorModelLoaders(
    QString path = WordVectors::defaultPath());

}  // namespace tavrine
