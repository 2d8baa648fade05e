#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/language/WordPieceTokenizer.h"

namespace tavrine {

// A BERT sentence encoder read from the sentence-encoder file (SentenceEncoderFormat.h) and run
// on the processor: WordPiece tokens, the encoder's layers, the mean of the last layer's token
// vectors, scaled to length 1.
class SentenceEncoderModel {
public:
    // A window holds at most this many word pieces, between [CLS] and [SEP].
    static constexpr int kWindowPieces = 254;
    static constexpr float kLayerNormEpsilon = 1e-12f;

    ~SentenceEncoderModel();
    SentenceEncoderModel(const SentenceEncoderModel&) = delete;
    SentenceEncoderModel& operator=(const SentenceEncoderModel&) = delete;

    // Reads and checks the whole file (header, sizes, checksum, vocabulary, every weight finite);
    // nullptr with the reason when it cannot be used.
    static std::shared_ptr<const SentenceEncoderModel> read(const QString& path, QString* reason);

    const WordPieceTokenizer& tokenizer() const { return m_tokenizer; }
    int dimension() const;

    // The unit vector of one window: token ids with [CLS] and [SEP] already in place, at most
    // the model's positions. Empty when the ids do not fit the model.
    std::vector<float> encodeWindow(const std::vector<std::int32_t>& ids) const;
    // The windows of a text: its word pieces cut into runs of at most kWindowPieces, each
    // between [CLS] and [SEP] (a text without pieces gives one window of the two alone).
    std::vector<std::vector<std::int32_t>> windows(const QString& text) const;
    // The vector of a text: the mean of its windows' vectors, each counted by its number of
    // pieces, scaled to length 1. The windows after the first are encoded beside the caller by
    // helper threads of idle priority when some are free.
    std::vector<float> vector(const QString& text) const;

private:
    struct Weights;
    SentenceEncoderModel(std::vector<std::string> vocabulary, std::unique_ptr<Weights> weights);

    WordPieceTokenizer m_tokenizer;
    std::unique_ptr<Weights> m_weights;
};

// The bundle's encoder, read from its file on first use and kept until released: release() (or
// releaseAll() for every encoder of the process) lets the weights go and the next use reads the
// file again. A missing or damaged file makes the encoder unavailable, never a crash. Safe to use
// from several threads.
class SentenceEncoder {
public:
    explicit SentenceEncoder(QString path);
    ~SentenceEncoder();
    SentenceEncoder(const SentenceEncoder&) = delete;
    SentenceEncoder& operator=(const SentenceEncoder&) = delete;

    // The bundle's file: sentence-encoder.bin beside the executable.
    static QString defaultPath();
    const QString& path() const { return m_path; }

    // The model, read now if it is not in memory; nullptr when the file cannot be used (then it
    // is not tried again).
    std::shared_ptr<const SentenceEncoderModel> model() const;
    // Why the last read failed (empty when it did not).
    QString unavailableReason() const;
    // The text's vector; none when the file cannot be used.
    std::optional<std::vector<float>> vector(const QString& text) const;

    void release() const;
    static void releaseAll();

private:
    QString m_path;
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const SentenceEncoderModel> m_model;
    mutable QString m_reason;
    // A file that could not be used once is not read again.
    mutable bool m_failed = false;
};

}  // namespace tavrine
