#include <gtest/gtest.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstring>
#include <limits>

#include "TestEnvironment.h"
#include "platform/language/SentenceEncoder.h"
#include "platform/language/SentenceEncoderBuilder.h"
#include "platform/language/SentenceEncoderFormat.h"
#include "platform/language/SentenceEncoderReference.h"
#include "platform/language/WordPieceTokenizer.h"

using namespace tavrine;
namespace se = tavrine::sentence_encoder;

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

TEST(WordPieceTokenizer, AVocabularyWithoutItsSpecialTokensIsNotUsable) {
    const WordPieceTokenizer tokenizer({"[CLS]", "[SEP]", "hello"});
    EXPECT_FALSE(tokenizer.isUsable());
    EXPECT_TRUE(tokenizer.pieces("hello").empty());
}

// --- The file and its checks ------------------------------------------------------------------

namespace {

// A small BERT as safetensors: 2 layers, hidden 4, 2 heads, intermediate 8, 8 positions, 2 token
// types, a vocabulary of 8; weights from a fixed formula.
struct TinyModel {
    QByteArray safetensors;
    QByteArray config = R"({"num_attention_heads": 2})";
    QByteArray tokenizer;
};

TinyModel tinyModel() {
    struct Spec {
        std::string name;
        std::vector<int> shape;
    };
    std::vector<Spec> specs = {{"embeddings.word_embeddings.weight", {8, 4}},
                               {"embeddings.position_embeddings.weight", {8, 4}},
                               {"embeddings.token_type_embeddings.weight", {2, 4}},
                               {"embeddings.LayerNorm.weight", {4}},
                               {"embeddings.LayerNorm.bias", {4}}};
    for (int l = 0; l < 2; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        for (const char* n : {"attention.self.query", "attention.self.key", "attention.self.value",
                              "attention.output.dense"}) {
            specs.push_back({p + n + ".weight", {4, 4}});
            specs.push_back({p + n + ".bias", {4}});
        }
        specs.push_back({p + "attention.output.LayerNorm.weight", {4}});
        specs.push_back({p + "attention.output.LayerNorm.bias", {4}});
        specs.push_back({p + "intermediate.dense.weight", {8, 4}});
        specs.push_back({p + "intermediate.dense.bias", {8}});
        specs.push_back({p + "output.dense.weight", {4, 8}});
        specs.push_back({p + "output.dense.bias", {4}});
        specs.push_back({p + "output.LayerNorm.weight", {4}});
        specs.push_back({p + "output.LayerNorm.bias", {4}});
    }
    QJsonObject header;
    QByteArray data;
    int seed = 1;
    for (const Spec& s : specs) {
        int count = 1;
        QJsonArray shape;
        for (int d : s.shape) {
            count *= d;
            shape.append(d);
        }
        const qsizetype begin = data.size();
        for (int i = 0; i < count; ++i) {
            const bool gain = s.name.find("LayerNorm.weight") != std::string::npos;
            const float v = gain ? 1.0f : 0.1f * static_cast<float>((seed * 37 + i * 11) % 19 - 9);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
        ++seed;
        header.insert(
            QString::fromStdString(s.name),
            QJsonObject{{"dtype", "F32"},
                        {"shape", shape},
                        {"data_offsets", QJsonArray{qint64(begin), qint64(data.size())}}});
    }
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    TinyModel model;
    const std::uint64_t size = static_cast<std::uint64_t>(json.size());
    model.safetensors.append(reinterpret_cast<const char*>(&size), 8);
    model.safetensors += json + data;
    QJsonObject vocab;
    const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "."};
    for (int i = 0; i < 8; ++i) vocab.insert(tokens[i], i);
    model.tokenizer = QJsonDocument(QJsonObject{{"model", QJsonObject{{"vocab", vocab}}}}).toJson();
    return model;
}

QByteArray tinyFile(se::WeightKind kind) {
    const TinyModel m = tinyModel();
    QString error;
    const QByteArray file =
        se::buildEncoderFile(m.safetensors, m.config, m.tokenizer, kind, &error);
    EXPECT_FALSE(file.isEmpty()) << qPrintable(error);
    return file;
}

QString write(const QByteArray& bytes) {
    const QString path = test::makeTempFolder() + "/encoder.bin";
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// The file with its checksum made right again after a change.
QByteArray resealed(QByteArray file) {
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    crc = static_cast<std::uint32_t>(
        ::crc32(crc, reinterpret_cast<const unsigned char*>(file.constData()) + se::kHeaderSize,
                static_cast<uInt>(file.size() - se::kHeaderSize)));
    std::memcpy(file.data() + offsetof(se::Header, checksum), &crc, 4);
    return file;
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
    const qsizetype vocabularyEnd = se::kHeaderSize + static_cast<qsizetype>(se::alignedTo8([&] {
                                        se::Header h;
                                        std::memcpy(&h, good.constData(), sizeof h);
                                        return h.vocabularyBytes;
                                    }()));
    auto withHeader = [&good](auto change) {
        QByteArray file = good;
        se::Header h;
        std::memcpy(&h, file.constData(), sizeof h);
        change(h);
        std::memcpy(file.data(), &h, sizeof h);
        return file;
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
        {"another version", withHeader([](se::Header& h) { h.version = 2; })},
        {"unknown weight kind", withHeader([](se::Header& h) { h.weightKind = 7; })},
        {"heads not dividing", withHeader([](se::Header& h) { h.heads = 3; })},
        {"huge vocabulary", withHeader([](se::Header& h) { h.vocabularySize = 0xFFFFFFFFu; })},
        {"layers beyond bounds", withHeader([](se::Header& h) { h.layers = 100000; })},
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

TEST(SentenceEncoder, ReleasedWeightsAreReadAgainAndABadFileIsNotRetried) {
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
    // Written afterwards, the file is still not read: the encoder stays unavailable.
    QFile::copy(path, missing.path());
    EXPECT_FALSE(missing.model());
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
