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
    const std::optional<std::vector<float>> v = m_encoder->vector(text);
    if (!v) return std::nullopt;
    return EmbeddingVector(v->begin(), v->end());
}

EmbeddingEngine::EmbeddingResources::Loaders sentenceEncoderLoaders(QString path) {
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [path]() -> std::shared_ptr<const SentenceEmbeddingModel> {
        auto encoder = std::make_shared<const SentenceEncoder>(path);
        if (!encoder->model()) {
            engineLog().info(QStringLiteral("Sentence encoder unavailable ({}): {}"),
                             {path, pub(encoder->unavailableReason())});
            return nullptr;
        }
        return std::make_shared<const EncoderSentenceModel>(std::move(encoder));
    };
    return loaders;
}

}  // namespace tavrine
