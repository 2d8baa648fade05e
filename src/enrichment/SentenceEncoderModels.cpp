/*
 * Gives texts their embedding vectors through a shared SentenceEncoder. Both vector calls end in
 * vectorOf, which asks the encoder for its model on each call, so a failed read costs one text and
 * not the later ones. Availability passes through noteAvailability, whose remembered reason,
 * guarded by a mutex, keeps a repeated failure from filling the log.
 */
#include "enrichment/SentenceEncoderModels.h"

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& engineLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("EmbeddingEngine"));
    return log;
}

}  // namespace

std::optional<EmbeddingVector> EncoderSentenceModel::vector(const QString& text) const {
    return vectorOf(text, CancelToken(), SentenceEncoderModel::kAllWindows);
}

std::optional<EmbeddingVector> EncoderSentenceModel::queryVector(const QString& text,
                                                                 const CancelToken& cancel) const {
    return vectorOf(text, cancel, 1);
}

std::optional<EmbeddingVector> EncoderSentenceModel::vectorOf(const QString& text,
                                                              const CancelToken& cancel,
                                                              std::size_t maxWindows) const {
    // Checked before the encoder is asked for its model, since that may read the whole file.
    if (cancel.isCancelled()) return std::nullopt;
    // The local shared pointer keeps the model alive until its vector has been computed.
    const std::shared_ptr<const SentenceEncoderModel> model = m_encoder->model();
    noteAvailability(model != nullptr);
    if (!model) return std::nullopt;
    const std::vector<float> v = model->vector(text, cancel, maxWindows);
    if (v.empty()) return std::nullopt;
    return EmbeddingVector(v.begin(), v.end());
}

bool EncoderSentenceModel::load() const {
    const bool available = m_encoder->model() != nullptr;
    noteAvailability(available);
    return available;
}

void EncoderSentenceModel::noteAvailability(bool available) const {
    const QString reason = available ? QString() : m_encoder->unavailableReason();
    {
        // Comparing and storing under one lock lets a single thread log a new reason when several
        // meet it at once. The remembered reason starts empty, so a first successful read logs
        // nothing; "read again" follows a logged failure.
        const std::lock_guard lock(m_mutex);
        if (reason == m_loggedReason) return;
        m_loggedReason = reason;
    }
    if (available)
        engineLog().info(QStringLiteral("Sentence encoder read again"));
    else
        engineLog().info(QStringLiteral("Sentence encoder unavailable ({}): {}"),
                         {m_encoder->path(), pub(reason)});
}

EmbeddingEngine::EmbeddingResources::Loaders sentenceEncoderLoaders(QString path) {
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [path]() -> std::shared_ptr<const SentenceEmbeddingModel> {
        auto model =
            std::make_shared<const EncoderSentenceModel>(std::make_shared<SentenceEncoder>(path));
        // Read now, so that the first text finds the weights in memory; a file that cannot be
        // read yet is tried again for the next text.
        model->load();
        return model;
    };
    return loaders;
}

}  // namespace tavrine
