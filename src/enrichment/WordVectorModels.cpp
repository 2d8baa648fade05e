/*
 * Turns words and whole texts into embedding vectors from one table of pretrained word vectors,
 * and builds the loaders through which the embedding engine gets both models. A text is cut into
 * tokens, each known token is added to a running sum with a weight taken from its frequency rank,
 * and the sum is divided by the total weight. Both models finish by taking the table's common
 * directions out of the vector. They share a single WordVectors object, and the loaders answer
 * null while it is unavailable.
 */
#include "enrichment/WordVectorModels.h"

#include <QRegularExpression>
#include <mutex>

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& engineLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("EmbeddingEngine"));
    return log;
}

bool isWordCharacter(QChar c) {
    return WordVectors::isWordCharacter(c);
}

// Removes from v its projection on each of the vectors' common directions (they are at right
// angles to each other, so one after the other is the projection on their span).
void removeCommonDirections(const WordVectors& vectors, EmbeddingVector& v) {
    for (const std::vector<double>& u : vectors.commonDirections()) {
        // The loops below index u by v's length, so a direction of another length is left out.
        if (u.size() != v.size()) continue;
        // The projection must be complete before v changes, so the two loops cannot be merged. The
        // formula takes u to have length 1: u = (0.6, 0.8) and v = (1, 2) give 2.2, and v becomes
        // (-0.32, 0.24).
        double projection = 0;
        for (std::size_t i = 0; i < v.size(); ++i) projection += u[i] * v[i];
        for (std::size_t i = 0; i < v.size(); ++i) v[i] -= projection * u[i];
    }
}

}  // namespace

std::optional<EmbeddingVector> WordVectorWordModel::vector(const QString& word) const {
    std::optional<EmbeddingVector> v = m_vectors->vector(word);
    if (v) removeCommonDirections(*m_vectors, *v);
    return v;
}

FrequencyWeightedSentenceModel::FrequencyWeightedSentenceModel(
    std::shared_ptr<const WordVectors> vectors)
    : m_vectors(std::move(vectors)) {}

QStringList FrequencyWeightedSentenceModel::candidateTokens(const QString& text) {
    QStringList tokens;
    const QStringList pieces =
        text.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        qsizetype begin = 0;
        qsizetype end = piece.size();
        while (begin < end && !isWordCharacter(piece.at(begin))) ++begin;
        while (end > begin && !isWordCharacter(piece.at(end - 1))) --end;
        // A piece made of punctuation alone, such as "--", shrinks to nothing and gives no token.
        if (begin < end) tokens.append(piece.mid(begin, end - begin));
    }
    return tokens;
}

double FrequencyWeightedSentenceModel::weightForRank(std::uint32_t rank,
                                                     std::uint32_t vocabularySize) {
    return WordVectors::frequencyWeight(rank, vocabularySize);
}

std::optional<EmbeddingVector> FrequencyWeightedSentenceModel::vector(const QString& text) const {
    if (!m_vectors->isAvailable()) return std::nullopt;
    const std::uint32_t vocabulary = m_vectors->count();
    EmbeddingVector sum(static_cast<std::size_t>(m_vectors->dimension()), 0.0);
    double totalWeight = 0;
    auto add = [&](std::uint32_t rank) {
        const double w = weightForRank(rank, vocabulary);
        m_vectors->accumulate(rank, w, sum);
        totalWeight += w;
    };
    for (const QString& token : candidateTokens(text)) {
        if (const std::optional<std::uint32_t> rank = m_vectors->rankOf(token)) {
            add(*rank);
            continue;
        }
        // The token is unknown as a whole, so its runs of word characters are tried. The loop goes
        // one step past the end to close a run that reaches it: in "driver's" the run 0 to 5
        // closes at i = 6, and the lone "s" closes at i = 8 and is dropped as too short.
        qsizetype start = -1;
        for (qsizetype i = 0; i <= token.size(); ++i) {
            const bool inWord = i < token.size() && isWordCharacter(token.at(i));
            if (inWord && start < 0) start = i;
            if (!inWord && start >= 0) {
                if (i - start >= 2)
                    if (const std::optional<std::uint32_t> rank =
                            m_vectors->rankOf(token.mid(start, i - start)))
                        add(*rank);
                start = -1;
            }
        }
    }
    // Without a known token the total is still 0 and the division below would have no meaning.
    if (totalWeight <= 0) return std::nullopt;
    for (double& x : sum) x /= totalWeight;
    removeCommonDirections(*m_vectors, sum);
    return sum;
}

EmbeddingEngine::EmbeddingResources::Loaders wordVectorModelLoaders(QString path) {
    // One mapping of the file serves both models; it is opened and checked by whichever model
    // is loaded first.
    auto vectors = std::make_shared<const WordVectors>(std::move(path));
    auto reported = std::make_shared<std::once_flag>();
    // The lambda holds the vectors and the flag by shared pointer, so the loaders can outlive this
    // function. The shared flag keeps the reason to one log line although both loaders may fail.
    auto available = [vectors, reported]() {
        if (vectors->isAvailable()) return true;
        std::call_once(*reported, [&vectors] {
            engineLog().info(QStringLiteral("Word vectors unavailable ({}): {}"),
                             {vectors->path(), pub(vectors->unavailableReason())});
        });
        return false;
    };
    EmbeddingEngine::EmbeddingResources::Loaders loaders;
    loaders.sentence = [vectors, available]() -> std::shared_ptr<const SentenceEmbeddingModel> {
        if (!available()) return nullptr;
        return std::make_shared<const FrequencyWeightedSentenceModel>(vectors);
    };
    loaders.word = [vectors, available]() -> std::shared_ptr<const WordEmbeddingModel> {
        if (!available()) return nullptr;
        return std::make_shared<const WordVectorWordModel>(vectors);
    };
    return loaders;
}

}  // namespace tavrine
