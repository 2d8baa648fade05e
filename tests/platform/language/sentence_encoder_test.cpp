#include <gtest/gtest.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "TestEnvironment.h"
#include "platform/language/SentenceEncoder.h"
#include "platform/language/SentenceEncoderBuilder.h"
#include "platform/language/SentenceEncoderFormat.h"
#include "platform/language/SentenceEncoderReference.h"
#include "platform/language/TinyEncoderFile.h"
#include "platform/language/WordPieceTokenizer.h"

using namespace tavrine;
namespace se = tavrine::sentence_encoder;
using test::tinyFile;
using test::tinyModel;
using test::TinyModel;

namespace {

std::u32string u32(const QString& s) {
    const QList<uint> ucs = s.toUcs4();
    return std::u32string(ucs.begin(), ucs.end());
}

QString bundledEncoder() {
    return QCoreApplication::applicationDirPath() + "/../Tavrine.app/sentence-encoder.bin";
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

}  // namespace

// --- The tokenizer ----------------------------------------------------------------------------

TEST(WordPieceTokenizer, NormalisesCleansSplitsAndCutsAsBertDoes) {
    const WordPieceTokenizer tokenizer({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able",
                                        "cafe",  "creme", ".",     ",",     "!",  "東",    "京",
                                        "hello", "world", "a",     "##b",   "$",  "の"});
    ASSERT_TRUE(tokenizer.isUsable());
    struct Case {
        QString text;
        std::vector<std::int32_t> pieces;
    };
    const std::vector<Case> cases = {
        {"unaffable", {4, 5, 6}},
        {"UnAffABLE!", {4, 5, 6, 11}},
        // Accents stripped after the decomposition, upper case lowered.
        {"Café CRÈME", {7, 8}},
        {QString::fromUtf8("cafe\xCC\x81"), {7}},
        // Each ideograph is a word; kana is not split.
        {"東京", {12, 13}},
        {"hello東world", {14, 12, 15}},
        {"の", {19}},
        // Punctuation, ASCII symbols included, stands alone.
        {"hello,world.", {14, 10, 15, 9}},
        {"$hello", {18, 14}},
        // Control characters vanish, white space of every kind separates.
        {QString("hel") + QChar(0x0007) + "lo" + QChar(0x00A0) + "world" + QChar(0x200B), {14, 15}},
        {QString("hello") + QChar(0xFFFD) + QChar(0) + "\tworld\r\n", {14, 15}},
        // A word the vocabulary cannot cut, or one over 100 characters, is one [UNK].
        {"unaffablex hello", {1, 14}},
        {"bab", {1}},
        {"abbb", {16, 17, 17, 17}},
        {QString(100, 'a').replace(1, 99, QString(99, 'b')),
         [] {
             std::vector<std::int32_t> v{16};
             v.insert(v.end(), 99, 17);
             return v;
         }()},
        {QString("a") + QString(100, 'b'), {1}},
        {"", {}},
        {"   \t ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenizer.pieces(c.text), c.pieces) << qPrintable(c.text);
}

TEST(WordPieceTokenizer, WordsAfterNormalisation) {
    EXPECT_EQ(WordPieceTokenizer::normalized("Ångström ÇA"), u32("angstrom ca"));
    EXPECT_EQ(WordPieceTokenizer::normalized("a\x01"
                                             "b"),
              u32("ab"));
    const std::vector<std::u32string> words =
        WordPieceTokenizer::words(WordPieceTokenizer::normalized("Don't stop—now (ok)?"));
    const std::vector<std::u32string> expected = {u32("don"), u32("'"),   u32("t"), u32("stop"),
                                                  u32("—"),   u32("now"), u32("("), u32("ok"),
                                                  u32(")"),   u32("?")};
    EXPECT_EQ(words, expected);
}

// Accents are stripped piece by piece as the whole text's decomposition strips them: across the
// pieces of a long text, with marks out of canonical order, with characters that decompose next to
// marks; and a run of combining marks of any length is taken in linear time.
TEST(WordPieceTokenizer, StripsAccentsInLongTextsAndLongRunsOfMarks) {
    const QString acute = QString(QChar(0x0301));
    const QString below = QString(QChar(0x0316));
    QString manyMarks = QStringLiteral("x");
    for (int i = 0; i < 32767; ++i) manyMarks += i % 2 ? acute : below;
    manyMarks += QStringLiteral(" y");
    QString longText;
    QString longExpected;
    for (int i = 0; i < 200; ++i) {
        longText += QString::fromUtf8("Ångström Ça Tiếng ");
        longExpected += QStringLiteral("angstrom ca tieng ");
    }
    struct Case {
        const char* what;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {"Vietnamese", QString::fromUtf8("Tiếng Việt có dấu"), "tieng viet co dau"},
        {"marks out of order", "e" + acute + below + "f", "ef"},
        {"a decomposing letter then marks", QString::fromUtf8("é") + below + acute, "e"},
        {"a long text of many pieces", longText, longExpected},
        {"a letter after 100 plain ones", QString(100, 'a') + QString::fromUtf8("é"),
         QString(100, 'a') + "e"},
        {"40 marks in a row", "a" + QString(40, QChar(0x0300)) + "b", "ab"},
        {"32767 marks in a row", manyMarks, "x y"},
        {"a ligature stays", QString::fromUtf8("ﬁne"), QString::fromUtf8("ﬁne")},
        {"Hangul syllables decompose", QString::fromUtf8("한국"),
         QString::fromUtf8("한국").normalized(QString::NormalizationForm_D)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WordPieceTokenizer::normalized(c.text), u32(c.expected));
    }
}

TEST(WordPieceTokenizer, AVocabularyWithoutItsSpecialTokensIsNotUsable) {
    const WordPieceTokenizer tokenizer({"[CLS]", "[SEP]", "hello"});
    EXPECT_FALSE(tokenizer.isUsable());
    EXPECT_TRUE(tokenizer.pieces("hello").empty());
}

// --- The file and its checks ------------------------------------------------------------------

namespace {

QString write(const QByteArray& bytes) {
    const QString path = test::makeTempFolder() + "/encoder.bin";
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// The file's header; all zero for a file shorter than one. (Not null is asked too: the data of a
// null array is a shared byte of its own, which the compiler otherwise sees copied from.)
se::Header headerOf(const QByteArray& file) {
    se::Header h{};
    if (!file.isNull() && file.size() >= static_cast<qsizetype>(sizeof h))
        std::memcpy(&h, file.constData(), sizeof h);
    return h;
}

// The file with this header in front of its body (nothing for a file shorter than a header).
QByteArray withHeaderOf(QByteArray file, const se::Header& h) {
    if (!file.isNull() && file.size() >= static_cast<qsizetype>(sizeof h))
        std::memcpy(file.data(), &h, sizeof h);
    return file;
}

// The file with its checksum made right again after a change.
QByteArray resealed(QByteArray file) {
    if (file.size() < static_cast<qsizetype>(se::kHeaderSize)) return file;
    se::Header h = headerOf(file);
    h.checksum = se::fileChecksum(
        h, reinterpret_cast<const unsigned char*>(file.constData()) + se::kHeaderSize,
        static_cast<std::uint64_t>(file.size()) - se::kHeaderSize);
    return withHeaderOf(std::move(file), h);
}

// The file with its checksum made as version 1 made it: over the body only.
QByteArray sealedAsVersion1(QByteArray file) {
    if (file.size() < static_cast<qsizetype>(se::kHeaderSize)) return file;
    se::Header h = headerOf(file);
    h.checksum = static_cast<std::uint32_t>(
        ::crc32(::crc32(0, nullptr, 0),
                reinterpret_cast<const unsigned char*>(file.constData()) + se::kHeaderSize,
                static_cast<uInt>(file.size() - se::kHeaderSize)));
    return withHeaderOf(std::move(file), h);
}

}  // namespace

TEST(SentenceEncoderFile, BothKindsOfWeightsGiveNearlyTheSameUnitVectors) {
    QString reason;
    const auto int8 = SentenceEncoderModel::read(write(tinyFile(se::kInt8Rows)), &reason);
    ASSERT_TRUE(int8) << qPrintable(reason);
    const auto half = SentenceEncoderModel::read(write(tinyFile(se::kFloat16)), &reason);
    ASSERT_TRUE(half) << qPrintable(reason);
    EXPECT_EQ(int8->dimension(), 4);
    const std::vector<std::vector<std::int32_t>> windows = half->windows("Hello worlds.");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (std::vector<std::int32_t>{2, 4, 5, 6, 7, 3}));
    const std::vector<float> a = int8->vector("Hello worlds.");
    const std::vector<float> b = half->vector("Hello worlds.");
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    double length = 0;
    for (float x : a) length += double(x) * x;
    EXPECT_NEAR(length, 1.0, 1e-5);
    EXPECT_GT(cosine(a, b), 0.99);
}

TEST(SentenceEncoderFile, ADamagedFileMakesTheModelUnavailable) {
    const QByteArray good = tinyFile(se::kInt8Rows);
    ASSERT_FALSE(good.isEmpty());
    const qsizetype vocabularyEnd =
        se::kHeaderSize + static_cast<qsizetype>(se::alignedTo8(headerOf(good).vocabularyBytes));
    auto withHeader = [&good](auto change) {
        se::Header h = headerOf(good);
        change(h);
        return withHeaderOf(good, h);
    };
    // A header field changed, the checksum made as if the header were not part of the file.
    auto withHeaderOutsideChecksum = [&good](auto change) {
        se::Header h = headerOf(good);
        change(h);
        return sealedAsVersion1(withHeaderOf(good, h));
    };
    auto withFloat = [&good](qsizetype at, float value) {
        QByteArray file = good;
        std::memcpy(file.data() + at, &value, 4);
        return resealed(file);
    };
    struct Case {
        const char* what;
        QByteArray file;
    };
    const std::vector<Case> cases = {
        {"empty", QByteArray()},
        {"shorter than the header", good.left(20)},
        {"cut short", good.left(good.size() - 8)},
        {"longer", good + QByteArray(8, '\0')},
        {"another magic", withHeader([](se::Header& h) { h.magic[0] = 'X'; })},
        {"another version", resealed(withHeader([](se::Header& h) { h.version += 1; }))},
        {"unknown weight kind", withHeader([](se::Header& h) { h.weightKind = 7; })},
        {"heads not dividing", withHeader([](se::Header& h) { h.heads = 3; })},
        {"huge vocabulary", withHeader([](se::Header& h) { h.vocabularySize = 0xFFFFFFFFu; })},
        {"layers beyond bounds", withHeader([](se::Header& h) { h.layers = 100000; })},
        // The number of heads shows in no size: only the checksum finds it changed.
        {"other heads", withHeader([](se::Header& h) { h.heads = 1; })},
        {"other heads, body checksum right",
         withHeaderOutsideChecksum([](se::Header& h) { h.heads = 1; })},
        {"a version 1 file", sealedAsVersion1(withHeader([](se::Header& h) { h.version = 1; }))},
        {"a flipped byte",
         [&good] {
             QByteArray file = good;
             file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x40);
             return file;
         }()},
        {"an infinite row scale", withFloat(vocabularyEnd, std::numeric_limits<float>::infinity())},
        {"a NaN row scale", withFloat(vocabularyEnd + 4, std::nanf(""))},
        {"a NaN bias", withFloat(good.size() - 4 * 4, std::nanf(""))},
        {"the vocabulary one token short",
         [&good, vocabularyEnd] {
             QByteArray file = good;
             const qsizetype at = file.lastIndexOf('\n', vocabularyEnd - 1);
             file[at] = 'x';
             return resealed(file);
         }()},
    };
    for (const Case& c : cases) {
        QString reason;
        EXPECT_FALSE(SentenceEncoderModel::read(write(c.file), &reason)) << c.what;
        EXPECT_FALSE(reason.isEmpty()) << c.what;
    }
    EXPECT_TRUE(SentenceEncoderModel::read(write(good), nullptr));
}

TEST(SentenceEncoderFile, LongTextsAreCutIntoWindowsWhoseMeanIsTheVector) {
    const auto model = SentenceEncoderModel::read(write(tinyFile(se::kFloat16)), nullptr);
    ASSERT_TRUE(model);
    // The tiny model has 8 positions, so its windows hold 6 pieces each: 14 words make windows of
    // 6, 6 and 2 pieces.
    QString text;
    for (int i = 0; i < 14; ++i) text += i % 2 ? "world " : "hello ";
    const auto windows = model->windows(text);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].size(), 8u);
    EXPECT_EQ(windows[2].size(), 4u);
    for (const auto& w : windows) {
        EXPECT_EQ(w.front(), 2);
        EXPECT_EQ(w.back(), 3);
    }
    std::vector<double> sum(4, 0.0);
    for (const auto& w : windows) {
        const std::vector<float> v = model->encodeWindow(w);
        for (int i = 0; i < 4; ++i) sum[i] += double(w.size() - 2) * v[i];
    }
    double length = 0;
    for (double x : sum) length += x * x;
    const std::vector<float> vector = model->vector(text);
    ASSERT_EQ(vector.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(vector[i], sum[i] / std::sqrt(length), 1e-5);
    // Ids outside the vocabulary or more than the positions are refused.
    EXPECT_TRUE(model->encodeWindow({2, 99, 3}).empty());
    EXPECT_TRUE(model->encodeWindow(std::vector<std::int32_t>(9, 4)).empty());
}

// A file that could not be read is tried again at the next use: replaced by an update, or read
// once while the process had no file handle to spare, it does not turn the encoder off for good.
TEST(SentenceEncoder, ReleasedWeightsAreReadAgainAndAFailedReadIsRetried) {
    const QString path = write(tinyFile(se::kInt8Rows));
    SentenceEncoder encoder(path);
    const auto first = encoder.model();
    ASSERT_TRUE(first);
    EXPECT_EQ(encoder.model(), first);
    SentenceEncoder::releaseAll();
    const auto second = encoder.model();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(encoder.vector("hello"));

    SentenceEncoder missing(test::makeTempFolder() + "/absent.bin");
    EXPECT_FALSE(missing.vector("hello"));
    EXPECT_FALSE(missing.unavailableReason().isEmpty());
    // Written afterwards, the file is read at the next use.
    ASSERT_TRUE(QFile::copy(path, missing.path()));
    EXPECT_TRUE(missing.model());
    EXPECT_TRUE(missing.vector("hello"));
    EXPECT_TRUE(missing.unavailableReason().isEmpty());

    // Damaged by a failed update: unavailable, and available again once mended.
    QFile::remove(missing.path());
    ASSERT_TRUE(QFile::copy(path, missing.path()));
    {
        QFile file(missing.path());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.resize(file.size() / 2);
    }
    missing.release();
    EXPECT_FALSE(missing.model());
    QFile::remove(missing.path());
    ASSERT_TRUE(QFile::copy(path, missing.path()));
    EXPECT_TRUE(missing.model());
}

namespace {

// Whether the test counts the calling thread as one of idle priority.
thread_local bool atIdlePriority = false;

// A read of the file that waits at a gate the test holds, for the threads it chooses.
struct GatedReads {
    QSemaphore gate{0};
    std::atomic<int> reads{0};
    std::atomic<int> waiting{0};
    std::function<bool()> holds;
    SentenceEncoder::Seams seams() {
        SentenceEncoder::Seams s;
        s.read = [this](const QString& path, QString* reason) {
            ++reads;
            if (holds()) {
                ++waiting;
                gate.acquire();
                gate.release();
            }
            return SentenceEncoderModel::read(path, reason);
        };
        s.callerAtIdlePriority = [] { return atIdlePriority; };
        return s;
    }
    ~GatedReads() { gate.release(); }
};

bool waitUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > test::kEventWaitMs) return false;
        QThread::msleep(2);
    }
    return true;
}

}  // namespace

// After an idle release the enrichment, at idle priority and starved on a busy machine, may be the
// first to need the weights again: a search at normal priority does not wait behind its read, it
// reads the file itself; and the first read to end is the one both keep.
TEST(SentenceEncoder, ASearchDoesNotWaitBehindAReadOfIdlePriority) {
    const QString path = write(tinyFile(se::kInt8Rows));
    GatedReads gated;
    gated.holds = [] { return atIdlePriority; };
    SentenceEncoder encoder(path, gated.seams());

    std::shared_ptr<const SentenceEncoderModel> enrichmentModel;
    std::thread enrichment([&] {
        atIdlePriority = true;
        enrichmentModel = encoder.model();
    });
    ASSERT_TRUE(waitUntil([&] { return gated.waiting.load() == 1; }));

    auto search = std::async(std::launch::async, [&] { return encoder.model(); });
    const bool searchEnded =
        search.wait_for(std::chrono::milliseconds(test::kEventWaitMs)) == std::future_status::ready;
    gated.gate.release();
    enrichment.join();
    ASSERT_TRUE(searchEnded) << "the search waited behind the read of idle priority";
    const std::shared_ptr<const SentenceEncoderModel> searchModel = search.get();
    ASSERT_TRUE(searchModel);
    EXPECT_EQ(enrichmentModel, searchModel);
    EXPECT_EQ(gated.reads.load(), 2);
    EXPECT_EQ(encoder.model(), searchModel);
}

// A read of normal priority under way serves every caller: nobody reads the file twice.
TEST(SentenceEncoder, CallersWaitForAReadOfNormalPriority) {
    const QString path = write(tinyFile(se::kInt8Rows));
    GatedReads gated;
    gated.holds = [] { return true; };
    SentenceEncoder encoder(path, gated.seams());

    auto first = std::async(std::launch::async, [&] { return encoder.model(); });
    ASSERT_TRUE(waitUntil([&] { return gated.waiting.load() == 1; }));
    auto normal = std::async(std::launch::async, [&] { return encoder.model(); });
    auto idle = std::async(std::launch::async, [&] {
        atIdlePriority = true;
        return encoder.model();
    });
    gated.gate.release();
    const auto model = first.get();
    ASSERT_TRUE(model);
    EXPECT_EQ(normal.get(), model);
    EXPECT_EQ(idle.get(), model);
    EXPECT_EQ(gated.reads.load(), 1);
}

namespace {

// One read of idle priority and one of normal priority, each held at a gate of its own and then
// succeeding or failing as the test says; and the callers that started to wait for them.
struct ScriptedReads {
    struct Read {
        QSemaphore gate{0};
        bool succeeds = true;
        std::atomic<bool> started{false};
    };
    Read idle;
    Read normal;
    std::atomic<int> waiting{0};

    SentenceEncoder::Seams seams() {
        SentenceEncoder::Seams s;
        s.read = [this](const QString& path,
                        QString* reason) -> std::shared_ptr<const SentenceEncoderModel> {
            Read& read = atIdlePriority ? idle : normal;
            read.started = true;
            read.gate.acquire();
            if (!read.succeeds) {
                if (reason) *reason = QStringLiteral("damaged");
                return nullptr;
            }
            return SentenceEncoderModel::read(path, reason);
        };
        s.callerAtIdlePriority = [] { return atIdlePriority; };
        s.waitingForReads = [this] { ++waiting; };
        return s;
    }
};

}  // namespace

// A caller that finds reads under way is told "unavailable" only once every read it may wait for
// has failed: the enrichment's read failing first (the file was being replaced, the process was
// out of file handles) says nothing of the search's read still under way.
TEST(SentenceEncoder, AWaiterHasTheModelWhenAnyReadItFoundSucceeds) {
    const QString path = write(tinyFile(se::kInt8Rows));
    enum class First { idleRead, normalRead };
    const struct Case {
        const char* name;
        bool waiterAtIdle;
        First endsFirst;
        bool idleSucceeds;
        bool normalSucceeds;
        bool waiterHasModel;
    } cases[] = {
        {"the idle read fails, then the normal one succeeds", true, First::idleRead, false, true,
         true},
        {"the idle read succeeds, then the normal one fails", true, First::idleRead, true, false,
         true},
        {"both fail", true, First::idleRead, false, false, false},
        // A caller of normal priority never waits behind a read of idle priority.
        {"a search's read fails while the idle one runs", false, First::normalRead, true, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReads reads;
        reads.idle.succeeds = c.idleSucceeds;
        reads.normal.succeeds = c.normalSucceeds;
        SentenceEncoder encoder(path, reads.seams());
        auto enrichment = std::async(std::launch::async, [&] {
            atIdlePriority = true;
            encoder.model();
        });
        ASSERT_TRUE(waitUntil([&] { return reads.idle.started.load(); }));
        auto search = std::async(std::launch::async, [&] { encoder.model(); });
        ASSERT_TRUE(waitUntil([&] { return reads.normal.started.load(); }));
        auto waiter = std::async(std::launch::async, [&] {
            atIdlePriority = c.waiterAtIdle;
            return encoder.model();
        });
        // Whatever fails below, every read ends before the callers are waited for.
        const std::shared_ptr<void> openGates(nullptr, [&](void*) {
            reads.idle.gate.release();
            reads.normal.gate.release();
        });
        ASSERT_TRUE(waitUntil([&] { return reads.waiting.load() == 1; }));

        auto end = [&](First which) {
            (which == First::idleRead ? reads.idle : reads.normal).gate.release();
            (which == First::idleRead ? enrichment : search).wait();
        };
        end(c.endsFirst);
        if (c.endsFirst == First::normalRead) {
            // Told at once, with the idle read still held.
            ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(test::kEventWaitMs)),
                      std::future_status::ready);
        }
        end(c.endsFirst == First::idleRead ? First::normalRead : First::idleRead);
        EXPECT_EQ(waiter.get() != nullptr, c.waiterHasModel);
        EXPECT_EQ(encoder.unavailableReason().isEmpty(), c.idleSucceeds || c.normalSucceeds);
    }
}

// What a search embeds of its query, and how it stops: the first window only; nothing once
// cancelled.
TEST(SentenceEncoderFile, AQueryIsItsFirstWindowAndACancelledOneGivesNothing) {
    const QString path = write(tinyFile(se::kFloat16));
    const auto model = SentenceEncoderModel::read(path, nullptr);
    ASSERT_TRUE(model);
    QString text;
    for (int i = 0; i < 14; ++i) text += i % 2 ? "world " : "hello ";
    const auto windows = model->windows(text);
    ASSERT_EQ(windows.size(), 3u);
    const std::vector<float> first = model->encodeWindow(windows.front());
    const std::vector<float> query = model->vector(text, {}, 1);
    ASSERT_EQ(query.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(query[i], first[i], 1e-6);
    EXPECT_GT(cosine(model->vector(text), query), 0.0);

    CancelSource cancelled;
    cancelled.cancel();
    EXPECT_TRUE(model->encodeWindow(windows.front(), cancelled.token()).empty());
    EXPECT_TRUE(model->vector(text, cancelled.token()).empty());
    SentenceEncoder encoder(path);
    EXPECT_FALSE(encoder.vector(text, cancelled.token()));
    EXPECT_TRUE(encoder.vector(text));
}

// The converter is given a file it did not expect: sizes from the file that overflow, or do not
// fit the file, are refused with a reason, never thrown or allocated.
TEST(SentenceEncoderFile, WeightsWhoseSizesDoNotFitAreRefusedWithAReason) {
    auto weightsWith = [](const QByteArray& shape, const QByteArray& offsets) -> QByteArray {
        const QByteArray json = R"({"embeddings.word_embeddings.weight":{"dtype":"F32","shape":)" +
                                shape + R"(,"data_offsets":)" + offsets + "}}";
        QByteArray file(8, '\0');
        const std::uint64_t size = static_cast<std::uint64_t>(json.size());
        std::memcpy(file.data(), &size, 8);
        return file + json + QByteArray(16, '\0');
    };
    struct Case {
        const char* what;
        QByteArray safetensors;
    };
    const Case cases[] = {
        // 2^62 + 4 numbers of 4 bytes make 2^64 + 16 bytes, 16 once wrapped: the data's size.
        {"a shape whose size overflows to the data's",
         weightsWith("[4611686018427387908,1]", "[0,16]")},
        {"a shape of 2^63", weightsWith("[9223372036854775807,2]", "[0,16]")},
        {"a negative dimension", weightsWith("[-1,4]", "[0,16]")},
        {"a dimension that is not a number", weightsWith(R"(["4",1])", "[0,16]")},
        {"offsets past the data", weightsWith("[4,1]", "[8,24]")},
        {"negative offsets", weightsWith("[4,1]", "[-16,0]")},
        {"one offset", weightsWith("[4,1]", "[16]")},
        {"a header longer than the file",
         [] {
             QByteArray file(8, '\0');
             file[7] = 0x7F;
             return file;
         }()},
    };
    const TinyModel tiny = tinyModel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        QByteArray file;
        EXPECT_NO_THROW(file = se::buildEncoderFile(c.safetensors, tiny.config, tiny.tokenizer,
                                                    se::kInt8Rows, &error));
        EXPECT_TRUE(file.isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
    // A vocabulary too large for the file's 32-bit fields.
    QString error;
    EXPECT_TRUE(se::buildEncoderFile(weightsWith("[4294967297,0]", "[0,0]"), tiny.config,
                                     tiny.tokenizer, se::kInt8Rows, &error)
                    .isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(SentenceEncoderFile, HalfPrecisionRoundTrips) {
    const float values[] = {0.0f,           -0.0f,          1.0f, -2.5f, 65504.0f,
                            6.1035156e-05f, 5.9604645e-08f, 0.1f, 1e-3f, -3.140625f};
    for (const float v : values) {
        const float back = se::fromFloat16(se::toFloat16(v));
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-3 + 1e-8) << v;
    }
    EXPECT_TRUE(std::isinf(se::fromFloat16(se::toFloat16(1e6f))));
    EXPECT_TRUE(std::isnan(se::fromFloat16(se::toFloat16(std::nanf("")))));
}

// --- The bundle's model against its reference -----------------------------------------------

TEST(SentenceEncoder, TheBundledModelMatchesTheReferenceVectors) {
    if (!QFile::exists(bundledEncoder())) GTEST_SKIP() << "no sentence-encoder.bin was built";
    QString reason;
    const auto model = SentenceEncoderModel::read(bundledEncoder(), &reason);
    ASSERT_TRUE(model) << qPrintable(reason);
    for (const test::EncoderReference& r : test::encoderReferences()) {
        const QString text =
            QString::fromUtf8(r.text.data(), static_cast<qsizetype>(r.text.size()));
        const auto windows = model->windows(text);
        ASSERT_FALSE(windows.empty());
        const std::vector<std::int32_t> expected(r.ids.begin(), r.ids.end());
        EXPECT_EQ(windows.front(), expected) << qPrintable(text.left(60));
        const std::vector<float> v = model->encodeWindow(windows.front());
        EXPECT_GE(cosine(v, r.vector), 0.99) << qPrintable(text.left(60));
        // A text of one window has that window's vector.
        if (r.ids.size() < 20 && windows.size() == 1) {
            EXPECT_GT(cosine(model->vector(text), v), 0.99999);
        }
    }
}
