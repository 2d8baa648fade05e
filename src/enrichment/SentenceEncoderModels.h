#pragma once

#include <QString>
#include <memory>
#include <mutex>

#include "enrichment/EmbeddingEngine.h"
#include "platform/language/SentenceEncoder.h"

namespace tavrine {

// The sentence model of search by meaning: the bundle's transformer sentence encoder
// (all-MiniLM-L6-v2), whose vector of a text is the mean of its windows' unit vectors (see
// SentenceEncoderModel). Every text it is given has a vector while the encoder's file can be read,
// so nothing falls back to words. A file that cannot be read gives no vector for that text and is
// tried again for the next one; each new reason it cannot be read is logged once.
class EncoderSentenceModel final : public SentenceEmbeddingModel {
public:
    explicit EncoderSentenceModel(std::shared_ptr<const SentenceEncoder> encoder)
        : m_encoder(std::move(encoder)) {}
    std::optional<EmbeddingVector> vector(const QString& text) const override;
    // The query's first window only (254 word pieces), stopped between layers once cancelled.
    std::optional<EmbeddingVector> queryVector(const QString& text,
                                               const CancelToken& cancel) const override;

    // Reads the encoder's file now, when it is not in memory; false when it cannot be used.
    bool load() const;

private:
    std::optional<EmbeddingVector> vectorOf(const QString& text, const CancelToken& cancel,
                                            std::size_t maxWindows) const;
    void noteAvailability(bool available) const;

    std::shared_ptr<const SentenceEncoder> m_encoder;
    mutable std::mutex m_mutex;
    // The reason last logged, empty while the file reads.
    mutable QString m_loggedReason;
};

// Loaders over the bundle's sentence-encoder file: the sentence model reads the whole file when
// loaded, and again whenever it is needed after the weights were let go or a read failed; there
// is no word model. The encoder's weights are let go by SentenceEncoder::releaseAll().
EmbeddingEngine::EmbeddingResources::Loaders sentenceEncoderLoaders(
    QString path = SentenceEncoder::defaultPath());

}  // namespace tavrine
