#pragma once

#include <QString>
#include <memory>

#include "enrichment/EmbeddingEngine.h"
#include "platform/language/SentenceEncoder.h"

namespace tavrine {

// The sentence model of search by meaning: the bundle's transformer sentence encoder
// (all-MiniLM-L6-v2), whose vector of a text is the mean of its windows' unit vectors (see
// SentenceEncoderModel). Every text it is given has a vector, so nothing falls back to words.
class EncoderSentenceModel final : public SentenceEmbeddingModel {
public:
    explicit EncoderSentenceModel(std::shared_ptr<const SentenceEncoder> encoder)
        : m_encoder(std::move(encoder)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override;

private:
    std::shared_ptr<const SentenceEncoder> m_encoder;
};

// Loaders over the bundle's sentence-encoder file: the sentence model reads the whole file when
// loaded (a missing or damaged file makes it unavailable); there is no word model. The encoder's
// weights are let go by SentenceEncoder::releaseAll() and read again on the next use.
EmbeddingEngine::EmbeddingResources::Loaders sentenceEncoderLoaders(
    QString path = SentenceEncoder::defaultPath());

}  // namespace tavrine
