/*
 * Builds a complete encoder file in memory so that tests need no real model. tinyModel() produces
 * the three inputs of a conversion: the weights as safetensors, a config and a tokenizer.
 * tinyFile() passes them to the encoder builder with the requested weight kind and returns the
 * finished bytes. The weights come from a formula, so repeated calls give the same model.
 */
#pragma once

// A tiny sentence encoder for tests: built from a few numbers, read as the bundle's file is.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <string>
#include <vector>

#include "platform/language/SentenceEncoderBuilder.h"
#include "platform/language/SentenceEncoderFormat.h"

namespace tavrine::test {

namespace se = tavrine::sentence_encoder;

// A small BERT as safetensors: 2 layers, hidden 4, 2 heads, intermediate 8, 8 positions, 2 token
// types, a vocabulary of 8; weights from a fixed formula.
struct TinyModel {
    QByteArray safetensors;
    // The head count cannot be read from the tensor shapes, so it is stated here.
    QByteArray config = R"({"num_attention_heads": 2})";
    QByteArray tokenizer;
};

inline TinyModel tinyModel() {
    struct Spec {
        std::string name;
        std::vector<int> shape;
    };
    // The order of this list fixes the order of the tensors in the data block and, through the
    // seed, their values.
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
        // Shapes are outputs by inputs: this layer widens 4 to 8, and output.dense brings 8 back
        // to 4.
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
        // Offsets count from the start of the data block, not of the file; the end is exclusive.
        const qsizetype begin = data.size();
        for (int i = 0; i < count; ++i) {
            const bool gain = s.name.find("LayerNorm.weight") != std::string::npos;
            // The remainder minus 9 lies in -9 to 9, so weights lie in -0.9 to 0.9. With seed 1, i
            // = 0 gives 37 % 19 = 18, hence 0.9, and i = 1 gives 48 % 19 = 10, hence 0.1.
            // Normalization gains stay at 1.
            const float v = gain ? 1.0f : 0.1f * static_cast<float>((seed * 37 + i * 11) % 19 - 9);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
        ++seed;
        // QJsonObject sorts its keys, so the header's order differs from the data's; the offsets
        // alone tie a name to its bytes.
        header.insert(
            QString::fromStdString(s.name),
            QJsonObject{{"dtype", "F32"},
                        {"shape", shape},
                        {"data_offsets", QJsonArray{qint64(begin), qint64(data.size())}}});
    }
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    TinyModel model;
    const std::uint64_t size = static_cast<std::uint64_t>(json.size());
    // The safetensors layout: eight bytes of header length, the JSON header, then the data. The
    // raw copy gives the little-endian length the format asks for on a little-endian host.
    model.safetensors.append(reinterpret_cast<const char*>(&size), 8);
    model.safetensors += json + data;
    QJsonObject vocab;
    const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "."};
    // A token's id is its place in the list, so the eight tokens match the eight rows of the word
    // embeddings. "##s" continues a word: "worlds" is "world" and "##s".
    for (int i = 0; i < 8; ++i) vocab.insert(tokens[i], i);
    model.tokenizer = QJsonDocument(QJsonObject{{"model", QJsonObject{{"vocab", vocab}}}}).toJson();
    return model;
}

inline QByteArray tinyFile(se::WeightKind kind) {
    const TinyModel m = tinyModel();
    QString error;
    const QByteArray file =
        se::buildEncoderFile(m.safetensors, m.config, m.tokenizer, kind, &error);
    // A failed build is reported with the builder's message, and the caller still gets the empty
    // array.
    EXPECT_FALSE(file.isEmpty()) << qPrintable(error);
    return file;
}

}  // namespace tavrine::test
