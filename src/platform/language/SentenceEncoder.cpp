/*
 * Loads a sentence-encoder file into packed matrices and turns text into vectors of length 1.
 * SentenceEncoderModel::read checks the file's sizes and checksum before a Cursor walks its
 * sections in file order, and hands the model out as shared and const. A text passes through
 * windows(), then encodeWindow() for each window on the caller and the helper threads, then a
 * weighted sum. SentenceEncoder holds the model of one path: it reads it on demand, lets
 * concurrent callers share a read, and can drop it while earlier holders go on using theirs.
 */
#include "platform/language/SentenceEncoder.h"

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
#include "platform/language/EncoderKernels.h"
#include "platform/language/SentenceEncoderFormat.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace se = sentence_encoder;
namespace ek = encoder_kernels;

namespace {

// The weight has one row per output. The bias has one number per output, so for the joined
// attention matrix it is 3·hidden long: query, key, then value.
struct Linear {
    ek::PackedMatrix weight;
    std::vector<float> bias;
};

// Both vectors hold one number per component of a token's row, so each is `hidden` long.
struct Norm {
    std::vector<float> weight;
    std::vector<float> bias;
};

// The fields stand in the order in which the file stores them and encodeWindow applies them.
struct Layer {
    // Query, key and value side by side: 3·hidden outputs, so that one pass computes all three.
    Linear attention;
    Linear attentionOutput;
    Norm attentionNorm;
    // Widens each token's row from hidden to the header's `intermediate` size; `output` narrows it
    // back.
    Linear intermediate;
    Linear output;
    Norm outputNorm;
};

// Reads the sections of a file whose size has been checked against its header.
class Cursor {
public:
    // The offset counts from the file's start and `kind` holds for every matrix; vectors are
    // 32-bit floats whatever the kind. The sections carry no tags, so calls must follow the file's
    // order, and after a false result the offset may still stand at the refused section: the
    // caller has to stop there.
    Cursor(const char* data, std::uint64_t offset, std::uint32_t kind)
        : m_data(data), m_offset(offset), m_kind(kind) {}

    // A matrix's rows, dequantised, handed to `take` one at a time; false when a scale or value
    // is not finite.
    template <typename Take>
    bool rows(std::uint64_t rows, std::uint64_t columns, Take take) {
        // One buffer serves all rows, so the pointer given to `take` holds its row only during
        // that call; `take` has to copy or pack it.
        std::vector<float> row(columns);
        if (m_kind == se::kInt8Rows) {
            const char* scales = m_data + m_offset;
            // The row scales come first, padded to a multiple of 8, then the integers. With 3 rows
            // the scales take 12 bytes and the integers begin at byte 16 of the section.
            const auto* values =
                reinterpret_cast<const std::int8_t*>(scales + se::alignedTo8(rows * 4));
            for (std::uint64_t r = 0; r < rows; ++r) {
                float scale = 0;
                std::memcpy(&scale, scales + r * 4, 4);
                // An 8-bit integer is always finite, so the scale is the one stored number of the
                // row that needs the test.
                if (!std::isfinite(scale)) return false;
                const std::int8_t* from = values + r * columns;
                for (std::uint64_t c = 0; c < columns; ++c)
                    row[c] = scale * static_cast<float>(from[c]);
                take(r, row.data());
            }
        } else {
            const char* values = m_data + m_offset;
            for (std::uint64_t r = 0; r < rows; ++r) {
                for (std::uint64_t c = 0; c < columns; ++c) {
                    std::uint16_t half = 0;
                    std::memcpy(&half, values + (r * columns + c) * 2, 2);
                    row[c] = se::fromFloat16(half);
                    // A half can itself hold infinity or NaN. Earlier rows have already gone to
                    // `take` by then; read() throws the whole model away on false, so the partial
                    // result is not used.
                    if (!std::isfinite(row[c])) return false;
                }
                take(r, row.data());
            }
        }
        // The section's stored size includes the scales and the padding, which puts the offset at
        // the start of the next section.
        m_offset += se::matrixBytes(m_kind, rows, columns);
        return true;
    }

    // A matrix as rows x columns numbers, row after row.
    bool matrix(std::uint64_t rows, std::uint64_t columns, std::vector<float>& out) {
        // Sized first because the rows are written by position, not appended.
        out.resize(rows * columns);
        return this->rows(rows, columns, [&out, columns](std::uint64_t r, const float* row) {
            std::copy(row, row + columns, out.begin() + static_cast<std::ptrdiff_t>(r * columns));
        });
    }

    // The packed matrix for a linear layer's weight of outputs x inputs: 8-bit integers stay
    // so, half-precision numbers become 32-bit ones.
    ek::PackedMatrix::Storage storage() const {
        return m_kind == se::kInt8Rows ? ek::PackedMatrix::Storage::int8Rows
                                       : ek::PackedMatrix::Storage::float32;
    }

    // A linear layer's weight (outputs x inputs) into the packed matrix, as its outputs from
    // `firstOutput` on.
    bool packed(std::uint64_t outputs, std::uint64_t inputs, ek::PackedMatrix& out,
                int firstOutput) {
        // Only the half-precision kind goes through rows(). A single row is packed at a time and
        // has no next row to step to, so the stride is 0.
        if (m_kind != se::kInt8Rows)
            return rows(outputs, inputs, [&out, firstOutput](std::uint64_t r, const float* row) {
                out.packRows(row, 0, firstOutput + static_cast<int>(r), 1);
            });
        const char* scales = m_data + m_offset;
        const auto* values =
            reinterpret_cast<const std::int8_t*>(scales + se::alignedTo8(outputs * 4));
        for (std::uint64_t r = 0; r < outputs; ++r) {
            float scale = 0;
            std::memcpy(&scale, scales + r * 4, 4);
            if (!std::isfinite(scale)) return false;
            // The integers go in as stored, together with their scale: nothing is dequantised on
            // this path. `firstOutput` shifts the target row, which lets three file sections fill
            // one matrix.
            out.packQuantizedRow(firstOutput + static_cast<int>(r), values + r * inputs, scale);
        }
        m_offset += se::matrixBytes(m_kind, outputs, inputs);
        return true;
    }

    // A matrix kept as stored (for the token embeddings, of which a text needs a few rows).
    bool rawMatrix(std::uint64_t rows, std::uint64_t columns, std::vector<char>& out) {
        const std::uint64_t size = se::matrixBytes(m_kind, rows, columns);
        // Copied, because the file's bytes are freed when read() returns while the embeddings are
        // needed for as long as the model lives.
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
                // These are the five exponent bits of a half; all of them set means infinity or
                // NaN. 1.0 is 0x3C00 and passes, 0x7E00 is a NaN and fails.
                if ((half & 0x7C00u) == 0x7C00u) return false;
            }
        }
        m_offset += size;
        return true;
    }

    // n numbers, appended to out.
    bool vector(std::uint64_t n, std::vector<float>& out) {
        // Appending lets the three attention biases build up in one vector over three calls; only
        // the new numbers are tested below.
        const std::size_t at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, m_data + m_offset, n * 4);
        // Sections are padded to 8 bytes, so this can be more than n * 4: three floats take 12
        // bytes and the next section starts at 16.
        m_offset += se::vectorBytes(n);
        return std::all_of(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                           [](float v) { return std::isfinite(v); });
    }

    bool linear(std::uint64_t outputs, std::uint64_t inputs, Linear& out) {
        // The matrix must have its shape and storage before rows are packed into it, and storage()
        // must come from the same m_kind by which packed() picks its packing call. The bias is
        // appended, so `out` has to start with an empty one.
        out.weight.reshape(static_cast<int>(outputs), static_cast<int>(inputs), storage());
        return packed(outputs, inputs, out.weight, 0) && vector(outputs, out.bias);
    }
    bool norm(std::uint64_t n, Norm& out) { return vector(n, out.weight) && vector(n, out.bias); }

    std::uint64_t offset() const { return m_offset; }

private:
    const char* m_data;
    std::uint64_t m_offset;
    std::uint32_t m_kind;
};

// The helpers that encode the other windows of a long text beside the caller: a pool of their
// own (parallelFor never queues on it), each thread at idle priority, so a long screen's text is
// encoded on several processors without holding up anything else.
QThreadPool& windowHelpers() {
    // The pool is never deleted, so no destructor waits for its threads when the process exits.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        // One processor is left to the caller: 8 processors give min(7, 3) = 3 helpers, 2 give 1,
        // and a single one still gives 1 because of the lower bound.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 3));
        // Milliseconds: a helper without work for 30 seconds ends and is started again when
        // needed.
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

// A local static is built on first use, so an encoder that is itself a static object can register
// whatever the order of initialisation, and the mutex outlives it.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Holds plain pointers, valid because the constructor inserts and the destructor erases each one.
// Touch the set only with registryMutex held.
std::set<const SentenceEncoder*>& registry() {
    static std::set<const SentenceEncoder*> encoders;
    return encoders;
}

}  // namespace

// Filled by read() and only read from afterwards, so several threads can encode with it at once.
struct SentenceEncoderModel::Weights {
    se::Header header{};
    std::vector<char> tokenEmbeddings;      // as stored
    std::vector<float> positionEmbeddings;  // maxPositions x hidden
    // encodeWindow uses row 0 alone; the other rows are loaded because the file's sections follow
    // one another.
    std::vector<float> typeEmbeddings;      // typeVocabularySize x hidden
    Norm embeddingNorm;
    std::vector<Layer> layers;

    // Adds the dequantised row of a token's embedding to out.
    void addTokenEmbedding(std::int32_t id, float* out) const {
        // The id is not checked here: it must be from 0 to vocabularySize - 1, which encodeWindow
        // makes sure of before its first call.
        const std::uint64_t hidden = header.hidden;
        const std::uint64_t row = static_cast<std::uint64_t>(id);
        if (header.weightKind == se::kInt8Rows) {
            float scale = 0;
            std::memcpy(&scale, tokenEmbeddings.data() + row * 4, 4);
            // The integers follow the padded scales, as in the file: with a vocabulary of 5 the
            // scales take 20 bytes and the integers start at 24.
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

// Private, so a model comes into being through read() and its checks. A token's index in
// `vocabulary` is its id.
SentenceEncoderModel::SentenceEncoderModel(std::vector<std::string> vocabulary,
                                           std::unique_ptr<Weights> weights)
    : m_tokenizer(std::move(vocabulary)), m_weights(std::move(weights)) {}

// Defined here because unique_ptr needs the complete Weights type to delete it, and the header
// only declares that type.
SentenceEncoderModel::~SentenceEncoderModel() = default;

int SentenceEncoderModel::dimension() const {
    return static_cast<int>(m_weights->header.hidden);
}

// The checks build on each other: the sizes are bounded before they size any allocation, and the
// checksum is compared before the vocabulary and weights are parsed. Whatever fails, the
// half-filled weights are freed and nullptr is returned.
std::shared_ptr<const SentenceEncoderModel> SentenceEncoderModel::read(const QString& path,
                                                                       QString* reason) {
    // `reason` may be null; the caller then learns only that the read failed.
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
    // 0 is the answer for a header whose counts are out of bounds. Otherwise the header's own
    // fileSize and the real size must both equal it, which is what lets the Cursor read without
    // checking bounds.
    const std::uint64_t expected = se::expectedFileSize(h);
    if (expected == 0) return fail(QStringLiteral("the header's sizes are out of bounds"));
    if (h.fileSize != expected || static_cast<std::uint64_t>(file.size()) != expected)
        return fail(QStringLiteral("the file's size does not match its header"));
    // The whole file is read once; its weights are copied out and the bytes let go.
    const QByteArray bytes = file.readAll();
    file.close();
    // readAll has no error result and simply returns fewer bytes when reading fails, so the count
    // has to be checked.
    if (static_cast<std::uint64_t>(bytes.size()) + se::kHeaderSize != expected)
        return fail(QStringLiteral("cannot read the file"));
    if (se::fileChecksum(h, reinterpret_cast<const unsigned char*>(bytes.constData()),
                         static_cast<std::uint64_t>(bytes.size())) != h.checksum)
        return fail(QStringLiteral("the checksum does not match"));

    // The data as if the header were in front of it: offsets are from the file's start.
    const char* data = bytes.constData() - se::kHeaderSize;
    std::vector<std::string> vocabulary;
    vocabulary.reserve(h.vocabularySize);
    {
        const char* at = data + se::kHeaderSize;
        const char* end = at + h.vocabularyBytes;
        // A token's line number is its id: "a\nb\n" gives a the id 0 and b the id 1. The last
        // token needs its newline too.
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!newline) return fail(QStringLiteral("the vocabulary's last token is not ended"));
            vocabulary.emplace_back(at, newline);
            at = newline + 1;
        }
        // Each id picks a row of the token embeddings, so there must be exactly as many tokens as
        // rows.
        if (vocabulary.size() != h.vocabularySize)
            return fail(QStringLiteral("the vocabulary does not have its stated size"));
    }
    Cursor cursor(data, se::kHeaderSize + se::alignedTo8(h.vocabularyBytes), h.weightKind);
    const std::uint64_t hidden = h.hidden;
    // The chain stops at the first section that fails, as the offset means nothing beyond it. The
    // order is the one in which buildEncoderFile writes.
    bool finite = cursor.rawMatrix(h.vocabularySize, hidden, weights->tokenEmbeddings) &&
                  cursor.matrix(h.maxPositions, hidden, weights->positionEmbeddings) &&
                  cursor.matrix(h.typeVocabularySize, hidden, weights->typeEmbeddings) &&
                  cursor.norm(hidden, weights->embeddingNorm);
    weights->layers.resize(h.layers);
    const int width = static_cast<int>(hidden);
    for (Layer& layer : weights->layers) {
        // Query takes the first `hidden` rows, key the next and value the last: with hidden 384
        // they start at rows 0, 384 and 768.
        layer.attention.weight.reshape(3 * width, width, cursor.storage());
        // The file keeps the three parts as separate sections, each weight followed by its bias,
        // so both have to be read in turn.
        for (int part = 0; part < 3 && finite; ++part)
            finite = cursor.packed(hidden, hidden, layer.attention.weight, part * width) &&
                     cursor.vector(hidden, layer.attention.bias);
        finite = finite && cursor.linear(hidden, hidden, layer.attentionOutput) &&
                 cursor.norm(hidden, layer.attentionNorm) &&
                 cursor.linear(h.intermediate, hidden, layer.intermediate) &&
                 cursor.linear(hidden, h.intermediate, layer.output) &&
                 cursor.norm(hidden, layer.outputNorm);
        if (!finite) break;
    }
    if (!finite) return fail(QStringLiteral("a weight or scale is not a finite number"));
    if (cursor.offset() != expected)
        return fail(QStringLiteral("the sections do not fill the file"));

    // make_shared cannot reach the private constructor, hence `new`.
    std::shared_ptr<const SentenceEncoderModel> model(
        new SentenceEncoderModel(std::move(vocabulary), std::move(weights)));
    if (!model->m_tokenizer.isUsable())
        return fail(QStringLiteral("the vocabulary lacks [UNK], [CLS] or [SEP]"));
    return model;
}

// Works in place on x, one row of `hidden` numbers per token: each half of a layer adds its result
// to x and normalises it. An empty result also stands for a sum whose length is zero or not
// finite.
std::vector<float> SentenceEncoderModel::encodeWindow(const std::vector<std::int32_t>& ids,
                                                      const CancelToken& cancel) const {
    const Weights& w = *m_weights;
    const se::Header& h = w.header;
    // There is one position embedding per position, so a longer window would read past their end.
    if (ids.empty() || ids.size() > h.maxPositions) return {};
    for (const std::int32_t id : ids)
        if (id < 0 || static_cast<std::uint32_t>(id) >= h.vocabularySize) return {};
    const int tokens = static_cast<int>(ids.size());
    const int hidden = static_cast<int>(h.hidden);
    const int heads = static_cast<int>(h.heads);
    const int headSize = hidden / heads;
    const int inner = static_cast<int>(h.intermediate);
    // Widens both factors before multiplying, so that large buffers do not overflow an int.
    const auto at = [](int row, int stride) {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
    };

    // The embeddings: position, token type 0 and token, then their layer norm.
    std::vector<float> x(at(tokens, hidden));
    for (int t = 0; t < tokens; ++t) {
        float* row = x.data() + at(t, hidden);
        const float* position = w.positionEmbeddings.data() + at(t, hidden);
        // Index c without a row offset is row 0, token type 0. This line assigns and
        // addTokenEmbedding adds, so it has to come first.
        for (int c = 0; c < hidden; ++c) row[c] = position[c] + w.typeEmbeddings[c];
        w.addTokenEmbedding(ids[static_cast<std::size_t>(t)], row);
    }
    ek::layerNorm(x.data(), tokens, hidden, hidden, w.embeddingNorm.weight.data(),
                  w.embeddingNorm.bias.data(), kLayerNormEpsilon);

    // The buffers are shared by all layers; products whose last argument is false overwrite what
    // the layer before left in them.
    std::vector<float> attention(at(tokens, 3 * hidden));
    std::vector<float> scores(at(tokens, tokens));
    std::vector<float> context(at(tokens, hidden));
    std::vector<float> expanded(at(tokens, inner));
    ek::PackedMatrix keys;
    ek::PackedMatrix values;
    // Keeps the dot products from growing with the head size, which would push the softmax towards
    // a single token. A head size of 32 gives about 0.177.
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    for (const Layer& layer : w.layers) {
        if (cancel.isCancelled()) return {};
        // Queries, keys and values of every token in one product.
        ek::multiply(x.data(), tokens, hidden, layer.attention.weight, layer.attention.bias.data(),
                     attention.data(), 3 * hidden, false);
        for (int head = 0; head < heads; ++head) {
            // A token's row holds its query, key and value one after another, and each head owns
            // headSize columns of each. With hidden 384 and head size 32, head 1 has its query at
            // columns 32 to 63, its key at 416 to 447 and its value at 800 to 831; a stride of
            // 3·hidden leads to the next token.
            const float* query = attention.data() + head * headSize;
            keys.reshape(tokens, headSize);
            keys.packRows(query + hidden, 3 * hidden, 0, tokens);
            // Packing the keys as the matrix's rows makes scores[i][j] the dot product of token
            // i's query and token j's key.
            ek::multiply(query, tokens, 3 * hidden, keys, nullptr, scores.data(), tokens, false);
            // Each row becomes weights over all tokens that sum to 1. No mask is needed, since a
            // window is encoded by itself and has no padding.
            ek::softmaxRows(scores.data(), tokens, tokens, tokens, scale);
            // A packed matrix is outputs x inputs. Here the inputs are the tokens' weights and the
            // outputs the head's columns, so the values go in transposed.
            values.reshape(headSize, tokens);
            values.packTransposed(query + 2 * hidden, 3 * hidden);
            // Each head writes its own columns of `context`, so after the loop the heads' results
            // lie side by side.
            ek::multiply(scores.data(), tokens, tokens, values, nullptr,
                         context.data() + head * headSize, hidden, false);
        }
        // The residual connections are added by the products themselves.
        ek::multiply(context.data(), tokens, hidden, layer.attentionOutput.weight,
                     layer.attentionOutput.bias.data(), x.data(), hidden, true);
        // The norm follows the addition, as in BERT; the weights were trained for that order.
        ek::layerNorm(x.data(), tokens, hidden, hidden, layer.attentionNorm.weight.data(),
                      layer.attentionNorm.bias.data(), kLayerNormEpsilon);
        ek::multiply(x.data(), tokens, hidden, layer.intermediate.weight,
                     layer.intermediate.bias.data(), expanded.data(), inner, false);
        ek::gelu(expanded.data(), expanded.size());
        ek::multiply(expanded.data(), tokens, inner, layer.output.weight, layer.output.bias.data(),
                     x.data(), hidden, true);
        ek::layerNorm(x.data(), tokens, hidden, hidden, layer.outputNorm.weight.data(),
                      layer.outputNorm.bias.data(), kLayerNormEpsilon);
    }
    // The loop looks at `cancel` before a layer, so one set during the last layer is noticed only
    // here.
    if (cancel.isCancelled()) return {};

    // Holds the sum over all tokens, [CLS] and [SEP] included. Dividing by their number is left
    // out because scaling to length 1 cancels it: (6, 8) and (3, 4) both become (0.6, 0.8).
    std::vector<double> mean(static_cast<std::size_t>(hidden), 0.0);
    for (int t = 0; t < tokens; ++t) {
        const float* row = x.data() + at(t, hidden);
        for (int c = 0; c < hidden; ++c) mean[static_cast<std::size_t>(c)] += row[c];
    }
    double length = 0;
    for (const double v : mean) length += v * v;
    length = std::sqrt(length);
    // Written as a negation so that NaN is refused as well, since every comparison with it is
    // false.
    if (!(length > 0) || !std::isfinite(length)) return {};
    std::vector<float> out(mean.size());
    for (std::size_t c = 0; c < mean.size(); ++c) out[c] = static_cast<float>(mean[c] / length);
    return out;
}

std::vector<std::vector<std::int32_t>> SentenceEncoderModel::windows(const QString& text) const {
    const std::vector<std::int32_t> pieces = m_tokenizer.pieces(text);
    // Two positions are kept for [CLS] and [SEP]: 512 positions give min(254, 510) = 254 pieces,
    // 128 give 126.
    const std::size_t perWindow = std::min<std::size_t>(
        kWindowPieces, static_cast<std::size_t>(m_weights->header.maxPositions) - 2);
    std::vector<std::vector<std::int32_t>> out;
    std::size_t start = 0;
    // Testing at the end gives even a text without pieces its one window. 600 pieces are cut into
    // 254, 254 and 92, without overlap.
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

std::vector<float> SentenceEncoderModel::vector(const QString& text, const CancelToken& cancel,
                                                std::size_t maxWindows) const {
    std::vector<std::vector<std::int32_t>> cut = windows(text);
    // A limit of 0 counts as 1, so there is always a window to encode.
    if (cut.size() > maxWindows) cut.resize(std::max<std::size_t>(maxWindows, 1));
    // Every window has its own slot before the threads start, so they write without a lock.
    std::vector<std::vector<float>> vectors(cut.size());
    const std::thread::id caller = std::this_thread::get_id();
    parallelFor(
        static_cast<int>(cut.size()),
        [&](int i) {
            // The caller takes part in the work and must keep its own priority; only the helpers
            // are lowered.
            if (std::this_thread::get_id() != caller) runThisThreadAtIdlePriority();
            vectors[static_cast<std::size_t>(i)] =
                encodeWindow(cut[static_cast<std::size_t>(i)], cancel);
        },
        windowHelpers());
    // Cancelled windows come back empty; without this test the sum would pass off part of the text
    // as all of it.
    if (cancel.isCancelled()) return {};
    std::vector<double> sum;
    for (std::size_t w = 0; w < cut.size(); ++w) {
        const std::vector<std::int32_t>& window = cut[w];
        const std::vector<float>& v = vectors[w];
        // A window that gave no vector is left out, and the others still count.
        if (v.empty()) continue;
        if (sum.empty()) sum.assign(v.size(), 0.0);
        // The two added tokens are not counted. At least 1 is used, as a weight of 0 would wipe
        // out the vector of a text without pieces. Windows of 254 and 92 pieces weigh 254 to 92.
        const double weight = static_cast<double>(std::max<std::size_t>(window.size() - 2, 1));
        for (std::size_t i = 0; i < v.size(); ++i) sum[i] += weight * v[i];
    }
    double length = 0;
    for (const double x : sum) length += x * x;
    length = std::sqrt(length);
    // Also reached when no window gave a vector: `sum` is then empty and its length 0.
    if (!(length > 0)) return {};
    std::vector<float> out(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i) out[i] = static_cast<float>(sum[i] / length);
    return out;
}

SentenceEncoder::SentenceEncoder(QString path, Seams seams)
    : m_path(std::move(path)), m_seams(std::move(seams)) {
    const std::lock_guard lock(registryMutex());
    registry().insert(this);
}

// Waits while releaseAll() goes through the registry, so that loop does not meet an encoder
// already destroyed.
SentenceEncoder::~SentenceEncoder() {
    const std::lock_guard lock(registryMutex());
    registry().erase(this);
}

QString SentenceEncoder::defaultPath() {
    return InstallLocation::bundlePath() + QStringLiteral("/sentence-encoder.bin");
}

std::shared_ptr<const SentenceEncoderModel> SentenceEncoder::model() const {
    // Asked before the lock is taken, so this callback does not run under it.
    const bool idle =
        m_seams.callerAtIdlePriority ? m_seams.callerAtIdlePriority() : runsAtIdlePriority();
    std::unique_lock lock(m_mutex);
    if (m_model) return m_model;
    // The reads under way serve this caller too, except those of idle priority when this caller
    // is not: it does not wait behind them. It waits until one succeeds or every read it found
    // has ended: one of them failing says nothing of the others.
    std::vector<std::uint64_t> awaited;
    // A caller of idle priority waits for every read, another only for reads that are not idle. If
    // the one read under way is idle, such a caller finds nothing to wait for and starts its own.
    for (const auto& [number, idleRead] : m_readsUnderWay)
        if (idle || !idleRead) awaited.push_back(number);
    if (!awaited.empty()) {
        if (m_seams.waitingForReads) m_seams.waitingForReads();
        // Waiting gives up the lock, which lets the readers finish. Numbers are not reused, so a
        // missing one means that read has ended, and reads begun later do not prolong the wait.
        m_readEnded.wait(lock, [this, &awaited] {
            return m_model || std::none_of(awaited.begin(), awaited.end(), [this](auto number) {
                       return m_readsUnderWay.contains(number);
                   });
        });
        return m_model;
    }
    // Registered under the same lock as the search above, so the next caller cannot miss this
    // read.
    const std::uint64_t number = m_nextRead++;
    m_readsUnderWay.emplace(number, idle);
    lock.unlock();
    QString reason;
    std::shared_ptr<const SentenceEncoderModel> read =
        m_seams.read ? m_seams.read(m_path, &reason) : SentenceEncoderModel::read(m_path, &reason);
    lock.lock();
    // The number goes and the model arrives under one hold of the lock, so a waiter sees both
    // changes together.
    m_readsUnderWay.erase(number);
    // The first read to succeed is kept; a later one is let go (outside the lock). A failure
    // tells why only while no model is kept.
    if (!m_model) {
        m_model = read;
        m_reason = m_model ? QString() : reason;
    }
    // Copied under the lock, since release() may empty m_model as soon as it is free. A caller
    // whose own read failed still gets the model another read has stored.
    std::shared_ptr<const SentenceEncoderModel> kept = m_model;
    lock.unlock();
    m_readEnded.notify_all();
    return kept;
}

QString SentenceEncoder::unavailableReason() const {
    const std::lock_guard lock(m_mutex);
    return m_reason;
}

std::optional<std::vector<float>> SentenceEncoder::vector(const QString& text,
                                                          const CancelToken& cancel,
                                                          std::size_t maxWindows) const {
    // Tested first, so that a cancelled call does not load the file.
    if (cancel.isCancelled()) return std::nullopt;
    // This reference keeps the weights alive until the encoding ends, even if release() runs
    // meanwhile.
    const std::shared_ptr<const SentenceEncoderModel> loaded = model();
    if (!loaded) return std::nullopt;
    std::vector<float> v = loaded->vector(text, cancel, maxWindows);
    if (v.empty()) return std::nullopt;
    return v;
}

void SentenceEncoder::release() const {
    // Declared outside the locked block, so freeing the weights happens after the lock is given
    // up. If an encoding still holds the model, the memory goes when that ends.
    std::shared_ptr<const SentenceEncoderModel> dropped;
    {
        const std::lock_guard lock(m_mutex);
        dropped = std::move(m_model);
        m_model.reset();
    }
}

void SentenceEncoder::releaseAll() {
    // Takes the registry's lock first and each encoder's own lock inside release(). Code holding
    // an encoder's lock must not ask for the registry's, or two threads could block each other.
    const std::lock_guard lock(registryMutex());
    for (const SentenceEncoder* encoder : registry()) encoder->release();
}

}  // namespace tavrine
