// What search by meaning costs the processor, each figure beside the way it was done before, in
// the same run: a plain program with its own summary.
//
// 1. One window of 254 word pieces, processor time of one thread: the encoder's packed kernels
//    (the form this processor runs, and the portable one) beside the earlier forward pass
//    (Eigen's products over the dequantised weights, each weight matrix transposed and packed at
//    every product), and how close their vectors are (cosine).
// 2. A query of 32,767 characters (what the search box takes), prose and punctuation: what a
//    search embeds of it now (its beginning, one window) beside every window of it, as before
//    (that one computed as windows x the earlier window's time, not run).
// 3. The tokenizer's normalisation of 32,767 combining marks: piecewise beside the whole text's
//    canonical decomposition.
// 4. Reading the file: processor time of the read, the checksum, the tokenizer and the packing,
//    beside the earlier read (the same, the weights made 32-bit numbers).
// 5. A search after the weights were let go, while the enrichment's thread of idle priority
//    reads them again and every processor is kept busy by threads of normal priority (for at most
//    3 s): the search reads the file itself, beside waiting behind that read as before. Wall
//    time, the only figure here that is not processor time.
//
// Usage: sentence_encoder_bench [sentence-encoder.bin]
#include <time.h>
#include <zlib.h>

#include <Eigen/Core>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enrichment/EmbeddingEngine.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/language/EncoderKernels.h"
#include "platform/language/SentenceEncoder.h"
#include "platform/language/SentenceEncoderFormat.h"
#include "platform/language/WordPieceTokenizer.h"

using namespace tavrine;
namespace se = tavrine::sentence_encoder;
namespace ek = tavrine::encoder_kernels;

namespace {

// Processor time of the calling thread alone: time asleep and work done on other threads don't
// count, so both readings of a difference must come from the same thread.
double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs the work `runs` times and returns the element at runs / 2 of the sorted times: index 2 of
// 5, index 0 of 1. `runs` must be at least 1. What the work stores through its captures is left
// from the last run.
template <typename Work>
double medianSeconds(int runs, Work work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = threadSeconds();
        work();
        times.push_back(threadSeconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Sums in double, so that rounding over many floats doesn't blur a value printed to six decimals.
// Neither vector may be all zeros or empty, since the division would then be 0 / 0.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

// --- The earlier forward pass, as it was -----------------------------------------------------

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Row = Eigen::Matrix<float, 1, Eigen::Dynamic>;

// The weight has one row per output and one column per input, as it lies in the file; the bias has
// one value per output.
struct Linear {
    Matrix weight;
    Row bias;
};
struct Norm {
    Row weight;
    Row bias;
};
// The members stand in the order in which read() takes them from the file.
struct Layer {
    Linear query, key, value, attentionOutput;
    Norm attentionNorm;
    Linear intermediate, output;
    Norm outputNorm;
};

// Holds the whole file as well as the expanded weights, because the token table stays in its
// stored form and encodeWindow() takes single rows from it. read() must have returned true before
// encodeWindow() is called.
class EarlierEncoder {
public:
    // Walks the file once with m_offset as the cursor: matrix(), vector(), linear() and norm()
    // each read at it and move it on. The order of the calls is therefore the file's layout, and a
    // swapped pair would misread everything after it.
    bool read(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return false;
        const QByteArray bytes = file.readAll();
        m_bytes.assign(bytes.begin(), bytes.end());
        // The length is tested before the header is copied out, and the size the header implies
        // must then match exactly. The helpers further down check no bounds themselves and rest on
        // these two tests.
        if (m_bytes.size() < se::kHeaderSize) return false;
        std::memcpy(&m_header, m_bytes.data(), sizeof m_header);
        if (se::expectedFileSize(m_header) != static_cast<std::uint64_t>(m_bytes.size()))
            return false;
        // As the earlier reader did: the checksum of the body, the vocabulary and its tokenizer.
        m_checksum = static_cast<std::uint32_t>(
            ::crc32(::crc32(0, nullptr, 0),
                    reinterpret_cast<const Bytef*>(m_bytes.data()) + se::kHeaderSize,
                    static_cast<uInt>(m_bytes.size() - se::kHeaderSize)));
        std::vector<std::string> vocabulary;
        const char* at = m_bytes.data() + se::kHeaderSize;
        const char* end = at + m_header.vocabularyBytes;
        // Each entry ends with a newline, the last one included: "a\nbc\n" gives "a" and "bc",
        // while "a\nbc" makes the read fail. The search for a newline stops at the end of the
        // vocabulary, so it can't run into the weights.
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!newline) return false;
            vocabulary.emplace_back(at, newline);
            at = newline + 1;
        }
        m_tokenizer = std::make_unique<WordPieceTokenizer>(std::move(vocabulary));
        m_offset = se::kHeaderSize + se::alignedTo8(m_header.vocabularyBytes);
        const std::uint64_t hidden = m_header.hidden;
        // The token table is only remembered and stepped over, not expanded to floats: a window
        // needs just the rows of its own ids, which addToken() converts when asked.
        m_tokenOffset = m_offset;
        m_offset += se::matrixBytes(m_header.weightKind, m_header.vocabularySize, hidden);
        matrix(m_header.maxPositions, hidden, m_positions);
        matrix(m_header.typeVocabularySize, hidden, m_types);
        norm(hidden, m_embeddingNorm);
        m_layers.resize(m_header.layers);
        for (Layer& l : m_layers) {
            linear(hidden, hidden, l.query);
            linear(hidden, hidden, l.key);
            linear(hidden, hidden, l.value);
            linear(hidden, hidden, l.attentionOutput);
            norm(hidden, l.attentionNorm);
            // Outputs come first in the arguments: this product widens from hidden to
            // intermediate, and the next one brings the result back to hidden so that it can be
            // added to x.
            linear(m_header.intermediate, hidden, l.intermediate);
            linear(hidden, m_header.intermediate, l.output);
            norm(hidden, l.outputNorm);
        }
        return true;
    }

    // Turns the ids into one vector of unit length: embeddings, then the layers, then the mean
    // over the tokens. There must be at least one id and no more than maxPositions, and each must
    // be a valid row of the token table, as nothing here checks them.
    std::vector<float> encodeWindow(const std::vector<std::int32_t>& ids) const {
        const Eigen::Index tokens = static_cast<Eigen::Index>(ids.size());
        const Eigen::Index hidden = m_header.hidden;
        // Copies the first rows, so that row t starts as the embedding of position t and the
        // stored table stays unchanged for the next window.
        Matrix x = m_positions.topRows(tokens);
        // Every token gets type row 0, as the window is a single segment of text.
        x.rowwise() += m_types.row(0);
        // Matrix is row-major, so a row's floats lie side by side and addToken() can write through
        // a plain pointer.
        for (Eigen::Index t = 0; t < tokens; ++t) addToken(ids[std::size_t(t)], x.row(t).data());
        layerNorm(x, m_embeddingNorm);
        // The heads share the columns evenly, so hidden must be a multiple of heads: 384 columns
        // and 12 heads would give 32 columns each.
        const Eigen::Index headSize = hidden / static_cast<Eigen::Index>(m_header.heads);
        const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
        // Allocated once for all the layers. Each head overwrites its own columns, and together
        // the heads cover the full width, so nothing of the previous layer remains.
        Matrix context(tokens, hidden);
        for (const Layer& layer : m_layers) {
            // All three projections are taken from the same x, before the attention result is
            // added to it further down.
            const Matrix query = apply(x, layer.query);
            const Matrix key = apply(x, layer.key);
            const Matrix value = apply(x, layer.value);
            for (Eigen::Index head = 0; head < static_cast<Eigen::Index>(m_header.heads); ++head) {
                const Eigen::Index at = head * headSize;
                // One row and one column per token: row r holds how strongly token r attends to
                // each token. No mask is applied, so every id in the window takes part.
                Matrix scores = query.middleCols(at, headSize) *
                                key.middleCols(at, headSize).transpose() * scale;
                for (Eigen::Index r = 0; r < scores.rows(); ++r) {
                    auto row = scores.row(r);
                    // Subtracting the row's maximum keeps each exponential at 1 or below, so none
                    // overflows, and the shares don't change. Scores of 1000 and 999 become 1 and
                    // 0.368, then 0.731 and 0.269 after the division by their sum.
                    const float top = row.maxCoeff();
                    row = (row.array() - top).exp().matrix();
                    row /= row.sum();
                }
                // The target overlaps neither factor, so noalias() lets Eigen write the product
                // straight into it without a temporary.
                context.middleCols(at, headSize).noalias() =
                    scores * value.middleCols(at, headSize);
            }
            // The attention result is added to x and the sum is normalised afterwards. The
            // feed-forward half below keeps the same order.
            x += apply(context, layer.attentionOutput);
            layerNorm(x, layer.attentionNorm);
            Matrix inner = apply(x, layer.intermediate);
            // The exact GELU, with erf rather than an approximation; the constant is 1 / sqrt(2).
            // For v = 1, erf gives about 0.683 and the result is 0.841.
            inner = inner.unaryExpr(
                [](float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); });
            x += apply(inner, layer.output);
            layerNorm(x, layer.outputNorm);
        }
        // The mean takes in every row, those of the special pieces at both ends too. Dividing by
        // its length makes the dot product of two such vectors their cosine.
        Row mean = x.colwise().sum() / static_cast<float>(tokens);
        mean /= mean.norm();
        return std::vector<float>(mean.data(), mean.data() + hidden);
    }

private:
    // Expands one stored matrix to floats at the cursor, then moves the cursor by matrixBytes(),
    // which has to agree with the layout read here for both weight kinds.
    void matrix(std::uint64_t rows, std::uint64_t columns, Matrix& out) {
        out.resize(Eigen::Index(rows), Eigen::Index(columns));
        const char* at = m_bytes.data() + m_offset;
        // In this kind, one float scale per row comes first, padded to a multiple of 8 bytes, then
        // the 8-bit values row by row. With 3 rows the scales take 12 bytes and the values start
        // at byte 16.
        if (m_header.weightKind == se::kInt8Rows) {
            const auto* values =
                reinterpret_cast<const std::int8_t*>(at + se::alignedTo8(rows * 4));
            for (std::uint64_t r = 0; r < rows; ++r) {
                float scale = 0;
                // Copied rather than read through a float pointer, as the bytes are a plain char
                // buffer. A scale of 0.01 and a stored value of -50 give a weight of -0.5.
                std::memcpy(&scale, at + r * 4, 4);
                for (std::uint64_t c = 0; c < columns; ++c)
                    out(Eigen::Index(r), Eigen::Index(c)) = scale * float(values[r * columns + c]);
            }
        } else {
            // File and matrix are both row by row, so a single index serves for the two.
            for (std::uint64_t i = 0; i < rows * columns; ++i) {
                std::uint16_t half = 0;
                std::memcpy(&half, at + i * 2, 2);
                out.data()[i] = se::fromFloat16(half);
            }
        }
        m_offset += se::matrixBytes(m_header.weightKind, rows, columns);
    }
    // The floats are stored as they are, so they are copied whole. The cursor moves by
    // vectorBytes(n) rather than n * 4, which leaves any padding to the format's own rule.
    void vector(std::uint64_t n, Row& out) {
        out.resize(Eigen::Index(n));
        std::memcpy(out.data(), m_bytes.data() + m_offset, n * 4);
        m_offset += se::vectorBytes(n);
    }
    void linear(std::uint64_t o, std::uint64_t i, Linear& out) {
        matrix(o, i, out.weight);
        vector(o, out.bias);
    }
    void norm(std::uint64_t n, Norm& out) {
        vector(n, out.weight);
        vector(n, out.bias);
    }
    // Adds the token's row to what `out` already holds instead of overwriting it, so the position
    // and type rows must be there first. It reads the same two layouts as matrix(), but from
    // m_tokenOffset and without moving the cursor.
    void addToken(std::int32_t id, float* out) const {
        const std::uint64_t hidden = m_header.hidden;
        const char* base = m_bytes.data() + m_tokenOffset;
        if (m_header.weightKind == se::kInt8Rows) {
            float scale = 0;
            std::memcpy(&scale, base + std::uint64_t(id) * 4, 4);
            const auto* values = reinterpret_cast<const std::int8_t*>(
                base + se::alignedTo8(std::uint64_t{m_header.vocabularySize} * 4));
            for (std::uint64_t c = 0; c < hidden; ++c)
                out[c] += scale * float(values[std::uint64_t(id) * hidden + c]);
        } else {
            // Two bytes per value: with 384 columns, the row of id 2 starts 1,536 bytes into the
            // table.
            for (std::uint64_t c = 0; c < hidden; ++c) {
                std::uint16_t half = 0;
                std::memcpy(&half, base + (std::uint64_t(id) * hidden + c) * 2, 2);
                out[c] += se::fromFloat16(half);
            }
        }
    }
    // Normalises each token's row by itself, then applies the learned weight and bias. The
    // variance divides by the number of columns, and the epsilon under the root keeps a row of
    // equal values from dividing by zero.
    static void layerNorm(Matrix& x, const Norm& norm) {
        const float columns = static_cast<float>(x.cols());
        for (Eigen::Index r = 0; r < x.rows(); ++r) {
            // A view of the matrix, not a copy: the assignments below change x itself.
            auto row = x.row(r);
            const float mean = row.sum() / columns;
            row.array() -= mean;
            const float variance = row.squaredNorm() / columns;
            const float s = 1.0f / std::sqrt(variance + SentenceEncoderModel::kLayerNormEpsilon);
            row = (row.array() * s * norm.weight.array() + norm.bias.array()).matrix();
        }
    }
    // The weight is transposed inside the product on every call, which is part of the cost being
    // compared. Tokens x inputs times inputs x outputs gives tokens x outputs.
    static Matrix apply(const Matrix& x, const Linear& linear) {
        Matrix y = x * linear.weight.transpose();
        y.rowwise() += linear.bias;
        return y;
    }

    std::vector<char> m_bytes;
    std::uint32_t m_checksum = 0;
    std::unique_ptr<WordPieceTokenizer> m_tokenizer;
    se::Header m_header{};
    // The read cursor, in bytes from the start of the file; encodeWindow() doesn't use it.
    std::uint64_t m_offset = 0;
    std::uint64_t m_tokenOffset = 0;
    Matrix m_positions;
    Matrix m_types;
    Norm m_embeddingNorm;
    std::vector<Layer> m_layers;
};

// Repeats the sentences until there is enough and cuts at exactly `characters` UTF-16 units, so
// the last word may be broken off.
QString prose(int characters) {
    static const QString sentences = QStringLiteral(
        "The quarterly budget review moved to Thursday because the finance team is still waiting "
        "for the final numbers from the regional offices. Deploying the release candidate failed "
        "on staging: the container kept restarting after the database migration timed out. ");
    QString text;
    while (text.size() < characters) text += sentences;
    return text.left(characters);
}

// The counterpart to prose(): 17 different signs repeated, with no letter or space among them.
QString punctuation(int characters) {
    QString text;
    while (text.size() < characters) text += QStringLiteral("!?.,;:()[]{}-_/\\|");
    return text.left(characters);
}

// Section 5: the wall time of a search's vector while an enrichment thread of idle priority reads
// the file and every processor is busy; `searchWaits` makes the search wait behind that read, as
// the earlier encoder's lock did.
double searchDuringStarvedRead(const QString& path, const QString& query, bool searchWaits) {
    SentenceEncoder::Seams seams;
    if (searchWaits) seams.callerAtIdlePriority = [] { return true; };
    SentenceEncoder encoder(path, seams);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    // One spinning thread per processor leaves an idle-priority thread hardly any time to run.
    for (int i = 0; i < QThread::idealThreadCount(); ++i)
        busy.emplace_back([&stop] {
            QElapsedTimer started;
            started.start();
            // Volatile, so that the compiler can't drop the loop as having no effect.
            volatile double sink = 0;
            // The limit of 3 s is needed because `stop` is set only after the search returns. A
            // search that waits for the starved read would otherwise depend on threads that depend
            // on it.
            while (!stop.load(std::memory_order_relaxed) && started.elapsed() < 3000)
                for (int k = 0; k < 10000; ++k) sink = sink + std::sqrt(double(k));
        });
    std::atomic<bool> reading{false};
    std::thread enrichment([&] {
        runThisThreadAtIdlePriority();
        // Set after the priority is lowered and just before the read, so the search's clock can't
        // start while this thread still has normal priority.
        reading = true;
        static_cast<void>(encoder.model());
    });
    while (!reading) QThread::msleep(1);
    QThread::msleep(20);  // the enrichment's read is under way
    QElapsedTimer timer;
    timer.start();
    const std::optional<std::vector<float>> v = encoder.vector(query, {}, 1);
    const double seconds = double(timer.nsecsElapsed()) * 1e-9;
    // The busy threads end first, which gives the enrichment's thread a processor to finish its
    // read on. All are joined before the encoder and the flags they refer to go out of scope.
    stop = true;
    for (std::thread& t : busy) t.join();
    enrichment.join();
    if (!v) std::printf("  (the search got no vector)\n");
    return seconds;
}

}  // namespace

// Section 4 is measured first, because its model and earlier reader serve sections 1 to 3, but its
// figures are held back and printed in their numbered place.
int main(int argc, char** argv) {
    // applicationDirPath() needs the application object, so it comes before the path is worked
    // out.
    QCoreApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QCoreApplication::applicationDirPath() +
                                        QStringLiteral("/../Tavrine.app/sentence-encoder.bin");
    std::printf("sentence_encoder_bench: %s, %s kernels, load average %s\n", qPrintable(path),
                ek::bestInstructions() == ek::Instructions::avx2 ? "AVX2+FMA" : "portable",
                [] {
                    QFile load(QStringLiteral("/proc/loadavg"));
                    return load.open(QIODevice::ReadOnly) ? load.readLine().trimmed()
                                                          : QByteArray("?");
                }()
                    .constData());

    // 4. Reading the file, each reader once before it is timed (the file in the page cache, the
    // heap grown), then in turns.
    QString reason;
    std::shared_ptr<const SentenceEncoderModel> model = SentenceEncoderModel::read(path, &reason);
    if (!model) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(path), qPrintable(reason));
        return 1;
    }
    auto earlierReader = std::make_unique<EarlierEncoder>();
    if (!earlierReader->read(path)) {
        std::fprintf(stderr, "the earlier reader cannot read %s\n", qPrintable(path));
        return 1;
    }
    std::vector<double> oursTimes;
    std::vector<double> earlierTimes;
    // Three rounds, the two readers in turn, so that a change in the machine's load touches both.
    // The old object is freed before each timing, so its release isn't counted.
    for (int i = 0; i < 3; ++i) {
        model.reset();
        oursTimes.push_back(
            medianSeconds(1, [&] { model = SentenceEncoderModel::read(path, nullptr); }));
        earlierReader.reset();
        earlierTimes.push_back(medianSeconds(1, [&] {
            earlierReader = std::make_unique<EarlierEncoder>();
            static_cast<void>(earlierReader->read(path));
        }));
    }
    std::sort(oursTimes.begin(), oursTimes.end());
    std::sort(earlierTimes.begin(), earlierTimes.end());
    // The middle of three sorted times, the median.
    const double readOurs = oursTimes[1];
    const double readEarlier = earlierTimes[1];
    // Bound only after the loop, since each round there destroys the reader and makes a new one.
    const EarlierEncoder& earlier = *earlierReader;

    // 1. One window of 254 pieces.
    const std::vector<std::vector<std::int32_t>> windows = model->windows(prose(4000));
    const std::vector<std::int32_t>& window = windows.front();
    // Less the two special ids that a window carries besides its word pieces: 256 ids are printed
    // as 254.
    std::printf("\n1. one window of %zu word pieces (processor time of one thread, median)\n",
                window.size() - 2);
    std::vector<float> ours;
    std::vector<float> before;
    // This time is also the factor for the estimate in section 2.
    const double windowEarlier = medianSeconds(5, [&] { before = earlier.encodeWindow(window); });
    const double windowOurs = medianSeconds(9, [&] { ours = model->encodeWindow(window); });
    // A switch for the whole process, not for one call. It is set back below, or the cosines and
    // the later sections would run on the portable kernels too.
    ek::setActiveInstructions(ek::Instructions::portable);
    std::vector<float> portable;
    const double windowPortable = medianSeconds(3, [&] { portable = model->encodeWindow(window); });
    ek::setActiveInstructions(ek::bestInstructions());
    std::printf("   earlier forward pass (Eigen)   %7.3f s\n", windowEarlier);
    std::printf("   packed kernels, %-14s %7.3f s   (%.1fx)\n",
                ek::bestInstructions() == ek::Instructions::avx2 ? "AVX2+FMA" : "portable",
                windowOurs, windowEarlier / windowOurs);
    std::printf("   packed kernels, portable       %7.3f s\n", windowPortable);
    double lowest = 1;
    for (const QString& text :
         {prose(4000), punctuation(300), QStringLiteral("container keeps restarting"),
          QStringLiteral("Deploy failed on staging"), prose(200)}) {
        // Only the first window of each text is compared, and both encoders get the same ids, so a
        // difference comes from the forward pass and not from the tokenizer.
        const std::vector<std::int32_t> w = model->windows(text).front();
        lowest = std::min(lowest, cosine(earlier.encodeWindow(w), model->encodeWindow(w)));
    }
    std::printf("   cosine to the earlier vectors: %.6f (%.6f portable), lowest of 5 texts %.6f\n",
                cosine(before, ours), cosine(before, portable), lowest);

    // 2. A query of 32,767 characters.
    std::printf("\n2. a query of 32,767 characters (processor time of the searching thread)\n");
    for (const auto& [name, text] :
         {std::pair{"prose", prose(32767)}, std::pair{"punctuation", punctuation(32767)}}) {
        // Times the whole path of a search, cutting the query and tokenizing included, whereas the
        // figure beside it counts forward passes alone.
        const double now = medianSeconds(3, [&] {
            static_cast<void>(model->vector(EmbeddingEngine::searchQueryPrefix(text), {}, 1));
        });
        const std::size_t count = model->windows(text).size();
        std::printf("   %-12s now %6.3f s; every window as before: %zu x %.3f s = %6.1f s\n", name,
                    now, count, windowEarlier, double(count) * windowEarlier);
    }

    // 3. Normalising 32,767 combining marks.
    QString marks = QStringLiteral("x");
    // The two marks alternate and belong to different combining classes, below and above the
    // letter. Canonical order puts all those below first, so the decomposition has to reorder the
    // entire run.
    for (int i = 0; i < 32767; ++i) marks += QChar(i % 2 ? 0x0301 : 0x0316);
    const double normalisedOurs =
        medianSeconds(3, [&] { static_cast<void>(WordPieceTokenizer::normalized(marks)); });
    const double normalisedWhole = medianSeconds(
        1, [&] { static_cast<void>(marks.normalized(QString::NormalizationForm_D)); });
    std::printf("\n3. normalising 32,767 combining marks: piecewise %.4f s, whole text %.3f s\n",
                normalisedOurs, normalisedWhole);

    std::printf("\n4. reading the file (processor time): now %.3f s, earlier reader %.3f s\n",
                readOurs, readEarlier);

    // 5. A search after an idle release while the enrichment's read is starved.
    setBackgroundWorkLowered(true);
    const QString query = QStringLiteral("container keeps restarting");
    // Each call makes an encoder of its own, so the second doesn't find weights that the first has
    // loaded.
    const double searchNow = searchDuringStarvedRead(path, query, false);
    const double searchBefore = searchDuringStarvedRead(path, query, true);
    std::printf(
        "\n5. a search after the weights were let go, while the enrichment's idle-priority "
        "read is starved by %d busy threads (wall time, busy threads stop after 3 s):\n"
        "   reads the file itself %.3f s; waits behind that read as before %.3f s\n",
        QThread::idealThreadCount(), searchNow, searchBefore);
    return 0;
}
