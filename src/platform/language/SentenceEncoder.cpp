#include "platform/language/SentenceEncoder.h"

#include <zlib.h>

#include <Eigen/Core>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "platform/concurrency/ParallelFor.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/language/SentenceEncoderFormat.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace se = sentence_encoder;

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Row = Eigen::Matrix<float, 1, Eigen::Dynamic>;

struct Linear {
    Matrix weight;  // output x input
    Row bias;
};

struct Norm {
    Row weight;
    Row bias;
};

struct Layer {
    Linear query;
    Linear key;
    Linear value;
    Linear attentionOutput;
    Norm attentionNorm;
    Linear intermediate;
    Linear output;
    Norm outputNorm;
};

// Reads the sections of a file whose size has been checked against its header.
class Cursor {
public:
    Cursor(const char* data, std::uint64_t offset, std::uint32_t kind)
        : m_data(data), m_offset(offset), m_kind(kind) {}

    // A matrix, dequantised; false when a scale or value is not finite.
    bool matrix(std::uint64_t rows, std::uint64_t columns, Matrix& out) {
        out.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(columns));
        float* target = out.data();
        if (m_kind == se::kInt8Rows) {
            const char* scales = m_data + m_offset;
            const auto* values =
                reinterpret_cast<const std::int8_t*>(scales + se::alignedTo8(rows * 4));
            for (std::uint64_t r = 0; r < rows; ++r) {
                float scale = 0;
                std::memcpy(&scale, scales + r * 4, 4);
                if (!std::isfinite(scale)) return false;
                for (std::uint64_t c = 0; c < columns; ++c)
                    target[r * columns + c] = scale * static_cast<float>(values[r * columns + c]);
            }
        } else {
            const char* values = m_data + m_offset;
            for (std::uint64_t i = 0; i < rows * columns; ++i) {
                std::uint16_t half = 0;
                std::memcpy(&half, values + i * 2, 2);
                target[i] = se::fromFloat16(half);
                if (!std::isfinite(target[i])) return false;
            }
        }
        m_offset += se::matrixBytes(m_kind, rows, columns);
        return true;
    }

    // A matrix kept as stored (for the token embeddings, of which a text needs a few rows).
    bool rawMatrix(std::uint64_t rows, std::uint64_t columns, std::vector<char>& out) {
        const std::uint64_t size = se::matrixBytes(m_kind, rows, columns);
        out.assign(m_data + m_offset, m_data + m_offset + size);
        if (m_kind == se::kInt8Rows) {
            for (std::uint64_t r = 0; r < rows; ++r) {
                float scale = 0;
                std::memcpy(&scale, out.data() + r * 4, 4);
                if (!std::isfinite(scale)) return false;
            }
        } else {
            for (std::uint64_t i = 0; i < rows * columns; ++i) {
                std::uint16_t half = 0;
                std::memcpy(&half, out.data() + i * 2, 2);
                if ((half & 0x7C00u) == 0x7C00u) return false;
            }
        }
        m_offset += size;
        return true;
    }

    bool vector(std::uint64_t n, Row& out) {
        out.resize(static_cast<Eigen::Index>(n));
        std::memcpy(out.data(), m_data + m_offset, n * 4);
        m_offset += se::vectorBytes(n);
        return out.allFinite();
    }

    bool linear(std::uint64_t output, std::uint64_t input, Linear& out) {
        return matrix(output, input, out.weight) && vector(output, out.bias);
    }
    bool norm(std::uint64_t n, Norm& out) { return vector(n, out.weight) && vector(n, out.bias); }

    std::uint64_t offset() const { return m_offset; }

private:
    const char* m_data;
    std::uint64_t m_offset;
    std::uint32_t m_kind;
};

void layerNorm(Matrix& x, const Norm& norm) {
    const float columns = static_cast<float>(x.cols());
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
        auto row = x.row(r);
        const float mean = row.sum() / columns;
        row.array() -= mean;
        const float variance = row.squaredNorm() / columns;
        const float scale = 1.0f / std::sqrt(variance + SentenceEncoderModel::kLayerNormEpsilon);
        row = (row.array() * scale * norm.weight.array() + norm.bias.array()).matrix();
    }
}

Matrix apply(const Matrix& x, const Linear& linear) {
    Matrix y = x * linear.weight.transpose();
    y.rowwise() += linear.bias;
    return y;
}

void softmaxRows(Matrix& scores) {
    for (Eigen::Index r = 0; r < scores.rows(); ++r) {
        auto row = scores.row(r);
        const float top = row.maxCoeff();
        row = (row.array() - top).exp().matrix();
        row /= row.sum();
    }
}

// The helpers that encode the other windows of a long text beside the caller: a pool of their
// own (parallelFor never queues on it), each thread at idle priority, so a long screen's text is
// encoded on several processors without holding up anything else.
QThreadPool& windowHelpers() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 3));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<const SentenceEncoder*>& registry() {
    static std::set<const SentenceEncoder*> encoders;
    return encoders;
}

}  // namespace

struct SentenceEncoderModel::Weights {
    se::Header header{};
    std::vector<char> tokenEmbeddings;  // as stored
    Matrix positionEmbeddings;
    Matrix typeEmbeddings;
    Norm embeddingNorm;
    std::vector<Layer> layers;

    // Adds the dequantised row of a token's embedding to out.
    void addTokenEmbedding(std::int32_t id, float* out) const {
        const std::uint64_t hidden = header.hidden;
        const std::uint64_t row = static_cast<std::uint64_t>(id);
        if (header.weightKind == se::kInt8Rows) {
            float scale = 0;
            std::memcpy(&scale, tokenEmbeddings.data() + row * 4, 4);
            const auto* values = reinterpret_cast<const std::int8_t*>(
                tokenEmbeddings.data() + se::alignedTo8(std::uint64_t{header.vocabularySize} * 4));
            for (std::uint64_t c = 0; c < hidden; ++c)
                out[c] += scale * static_cast<float>(values[row * hidden + c]);
        } else {
            for (std::uint64_t c = 0; c < hidden; ++c) {
                std::uint16_t half = 0;
                std::memcpy(&half, tokenEmbeddings.data() + (row * hidden + c) * 2, 2);
                out[c] += se::fromFloat16(half);
            }
        }
    }
};

SentenceEncoderModel::SentenceEncoderModel(std::vector<std::string> vocabulary,
                                           std::unique_ptr<Weights> weights)
    : m_tokenizer(std::move(vocabulary)), m_weights(std::move(weights)) {}

SentenceEncoderModel::~SentenceEncoderModel() = default;

int SentenceEncoderModel::dimension() const {
    return static_cast<int>(m_weights->header.hidden);
}

std::shared_ptr<const SentenceEncoderModel> SentenceEncoderModel::read(const QString& path,
                                                                       QString* reason) {
    auto fail = [reason](const QString& why) {
        if (reason) *reason = why;
        return std::shared_ptr<const SentenceEncoderModel>();
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot open the file"));
    if (file.size() < static_cast<qint64>(se::kHeaderSize))
        return fail(QStringLiteral("the file is shorter than its header"));
    auto weights = std::make_unique<Weights>();
    se::Header& h = weights->header;
    if (file.read(reinterpret_cast<char*>(&h), sizeof h) != static_cast<qint64>(sizeof h))
        return fail(QStringLiteral("cannot read the header"));
    if (std::memcmp(h.magic, se::kMagic, sizeof h.magic) != 0)
        return fail(QStringLiteral("not a sentence-encoder file"));
    if (h.version != se::kVersion) return fail(QStringLiteral("unknown version %1").arg(h.version));
    const std::uint64_t expected = se::expectedFileSize(h);
    if (expected == 0) return fail(QStringLiteral("the header's sizes are out of bounds"));
    if (h.fileSize != expected || static_cast<std::uint64_t>(file.size()) != expected)
        return fail(QStringLiteral("the file's size does not match its header"));
    // The whole file is read once; its weights are copied out and the bytes let go.
    const QByteArray bytes = file.readAll();
    file.close();
    if (static_cast<std::uint64_t>(bytes.size()) + se::kHeaderSize != expected)
        return fail(QStringLiteral("cannot read the file"));
    const auto* body = reinterpret_cast<const unsigned char*>(bytes.constData());
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    for (std::size_t at = 0; at < static_cast<std::size_t>(bytes.size());) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()) - at,
                                                    std::size_t{1} << 30);
        crc = static_cast<std::uint32_t>(::crc32(crc, body + at, static_cast<uInt>(n)));
        at += n;
    }
    if (crc != h.checksum) return fail(QStringLiteral("the checksum does not match"));

    // The data as if the header were in front of it: offsets are from the file's start.
    const char* data = bytes.constData() - se::kHeaderSize;
    std::vector<std::string> vocabulary;
    vocabulary.reserve(h.vocabularySize);
    {
        const char* at = data + se::kHeaderSize;
        const char* end = at + h.vocabularyBytes;
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!newline) return fail(QStringLiteral("the vocabulary's last token is not ended"));
            vocabulary.emplace_back(at, newline);
            at = newline + 1;
        }
        if (vocabulary.size() != h.vocabularySize)
            return fail(QStringLiteral("the vocabulary does not have its stated size"));
    }
    Cursor cursor(data, se::kHeaderSize + se::alignedTo8(h.vocabularyBytes), h.weightKind);
    const std::uint64_t hidden = h.hidden;
    bool finite = cursor.rawMatrix(h.vocabularySize, hidden, weights->tokenEmbeddings) &&
                  cursor.matrix(h.maxPositions, hidden, weights->positionEmbeddings) &&
                  cursor.matrix(h.typeVocabularySize, hidden, weights->typeEmbeddings) &&
                  cursor.norm(hidden, weights->embeddingNorm);
    weights->layers.resize(h.layers);
    for (Layer& layer : weights->layers) {
        finite = finite && cursor.linear(hidden, hidden, layer.query) &&
                 cursor.linear(hidden, hidden, layer.key) &&
                 cursor.linear(hidden, hidden, layer.value) &&
                 cursor.linear(hidden, hidden, layer.attentionOutput) &&
                 cursor.norm(hidden, layer.attentionNorm) &&
                 cursor.linear(h.intermediate, hidden, layer.intermediate) &&
                 cursor.linear(hidden, h.intermediate, layer.output) &&
                 cursor.norm(hidden, layer.outputNorm);
        if (!finite) break;
    }
    if (!finite) return fail(QStringLiteral("a weight or scale is not a finite number"));
    if (cursor.offset() != expected)
        return fail(QStringLiteral("the sections do not fill the file"));

    std::shared_ptr<const SentenceEncoderModel> model(
        new SentenceEncoderModel(std::move(vocabulary), std::move(weights)));
    if (!model->m_tokenizer.isUsable())
        return fail(QStringLiteral("the vocabulary lacks [UNK], [CLS] or [SEP]"));
    return model;
}

std::vector<float> SentenceEncoderModel::encodeWindow(const std::vector<std::int32_t>& ids) const {
    const Weights& w = *m_weights;
    const se::Header& h = w.header;
    const Eigen::Index tokens = static_cast<Eigen::Index>(ids.size());
    if (tokens == 0 || ids.size() > h.maxPositions) return {};
    for (const std::int32_t id : ids)
        if (id < 0 || static_cast<std::uint32_t>(id) >= h.vocabularySize) return {};
    const Eigen::Index hidden = h.hidden;

    Matrix x = w.positionEmbeddings.topRows(tokens);
    x.rowwise() += w.typeEmbeddings.row(0);
    for (Eigen::Index t = 0; t < tokens; ++t)
        w.addTokenEmbedding(ids[static_cast<std::size_t>(t)], x.row(t).data());
    layerNorm(x, w.embeddingNorm);

    const Eigen::Index headSize = hidden / static_cast<Eigen::Index>(h.heads);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    Matrix context(tokens, hidden);
    for (const Layer& layer : w.layers) {
        const Matrix query = apply(x, layer.query);
        const Matrix key = apply(x, layer.key);
        const Matrix value = apply(x, layer.value);
        for (Eigen::Index head = 0; head < static_cast<Eigen::Index>(h.heads); ++head) {
            const Eigen::Index at = head * headSize;
            Matrix scores =
                query.middleCols(at, headSize) * key.middleCols(at, headSize).transpose() * scale;
            softmaxRows(scores);
            context.middleCols(at, headSize).noalias() = scores * value.middleCols(at, headSize);
        }
        x += apply(context, layer.attentionOutput);
        layerNorm(x, layer.attentionNorm);

        Matrix inner = apply(x, layer.intermediate);
        inner = inner.unaryExpr(
            [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); });
        x += apply(inner, layer.output);
        layerNorm(x, layer.outputNorm);
    }

    Row mean = x.colwise().sum() / static_cast<float>(tokens);
    const float length = mean.norm();
    if (!(length > 0) || !std::isfinite(length)) return {};
    mean /= length;
    return std::vector<float>(mean.data(), mean.data() + hidden);
}

std::vector<std::vector<std::int32_t>> SentenceEncoderModel::windows(const QString& text) const {
    const std::vector<std::int32_t> pieces = m_tokenizer.pieces(text);
    const std::size_t perWindow = std::min<std::size_t>(
        kWindowPieces, static_cast<std::size_t>(m_weights->header.maxPositions) - 2);
    std::vector<std::vector<std::int32_t>> out;
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(pieces.size(), start + perWindow);
        std::vector<std::int32_t> window;
        window.reserve(end - start + 2);
        window.push_back(m_tokenizer.classifyId());
        window.insert(window.end(), pieces.begin() + static_cast<std::ptrdiff_t>(start),
                      pieces.begin() + static_cast<std::ptrdiff_t>(end));
        window.push_back(m_tokenizer.separatorId());
        out.push_back(std::move(window));
        start = end;
    } while (start < pieces.size());
    return out;
}

std::vector<float> SentenceEncoderModel::vector(const QString& text) const {
    const std::vector<std::vector<std::int32_t>> cut = windows(text);
    std::vector<std::vector<float>> vectors(cut.size());
    const std::thread::id caller = std::this_thread::get_id();
    parallelFor(
        static_cast<int>(cut.size()),
        [&](int i) {
            if (std::this_thread::get_id() != caller) runThisThreadAtIdlePriority();
            vectors[static_cast<std::size_t>(i)] = encodeWindow(cut[static_cast<std::size_t>(i)]);
        },
        windowHelpers());
    std::vector<double> sum;
    for (std::size_t w = 0; w < cut.size(); ++w) {
        const std::vector<std::int32_t>& window = cut[w];
        const std::vector<float>& v = vectors[w];
        if (v.empty()) continue;
        if (sum.empty()) sum.assign(v.size(), 0.0);
        const double weight = static_cast<double>(std::max<std::size_t>(window.size() - 2, 1));
        for (std::size_t i = 0; i < v.size(); ++i) sum[i] += weight * v[i];
    }
    double length = 0;
    for (const double x : sum) length += x * x;
    length = std::sqrt(length);
    if (!(length > 0)) return {};
    std::vector<float> out(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(sum[i] / length);
    return out;
}

SentenceEncoder::SentenceEncoder(QString path) : m_path(std::move(path)) {
    const std::lock_guard lock(registryMutex());
    registry().insert(this);
}

SentenceEncoder::~SentenceEncoder() {
    const std::lock_guard lock(registryMutex());
    registry().erase(this);
}

QString SentenceEncoder::defaultPath() {
    return InstallLocation::bundlePath() + QStringLiteral("/sentence-encoder.bin");
}

std::shared_ptr<const SentenceEncoderModel> SentenceEncoder::model() const {
    const std::lock_guard lock(m_mutex);
    if (!m_model && !m_failed) {
        QString reason;
        m_model = SentenceEncoderModel::read(m_path, &reason);
        m_reason = m_model ? QString() : reason;
        m_failed = !m_model;
    }
    return m_model;
}

QString SentenceEncoder::unavailableReason() const {
    const std::lock_guard lock(m_mutex);
    return m_reason;
}

std::optional<std::vector<float>> SentenceEncoder::vector(const QString& text) const {
    const std::shared_ptr<const SentenceEncoderModel> loaded = model();
    if (!loaded) return std::nullopt;
    std::vector<float> v = loaded->vector(text);
    if (v.empty()) return std::nullopt;
    return v;
}

void SentenceEncoder::release() const {
    std::shared_ptr<const SentenceEncoderModel> dropped;
    {
        const std::lock_guard lock(m_mutex);
        dropped = std::move(m_model);
        m_model.reset();
    }
}

void SentenceEncoder::releaseAll() {
    const std::lock_guard lock(registryMutex());
    for (const SentenceEncoder* encoder : registry()) encoder->release();
}

}  // namespace tavrine
