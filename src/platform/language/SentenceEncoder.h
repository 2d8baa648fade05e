#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/concurrency/CancelToken.h"
#include "platform/language/WordPieceTokenizer.h"

namespace tavrine {

// A BERT sentence encoder read from the sentence-encoder file (SentenceEncoderFormat.h) and run
// on the processor: WordPiece tokens, the encoder's layers, the mean of the last layer's token
// vectors, scaled to length 1. The weights are kept as the file holds them (8-bit integers with
// a scale per row; half precision made 32-bit), packed for the kernels (EncoderKernels.h); a window
// of 254 pieces is one pass of about 3·10⁹ multiply-adds.
class SentenceEncoderModel {
public:
    // A window holds at most this many word pieces, between [CLS] and [SEP].
    static constexpr int kWindowPieces = 254;
    static constexpr std::size_t kAllWindows = std::numeric_limits<std::size_t>::max();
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
    // the model's positions. Empty when the ids do not fit the model, or once `cancel` is set
    // (looked at between layers).
    std::vector<float> encodeWindow(const std::vector<std::int32_t>& ids,
                                    const CancelToken& cancel = {}) const;
    // The windows of a text: its word pieces cut into runs of at most kWindowPieces, each
    // between [CLS] and [SEP] (a text without pieces gives one window of the two alone).
    std::vector<std::vector<std::int32_t>> windows(const QString& text) const;
    // The vector of a text: the mean of its windows' vectors, each counted by its number of
    // pieces, scaled to length 1; of its first `maxWindows` windows only when it has more. The
    // windows after the first are encoded beside the caller by helper threads of idle priority
    // when some are free. Empty once `cancel` is set.
    std::vector<float> vector(const QString& text, const CancelToken& cancel = {},
                              std::size_t maxWindows = kAllWindows) const;

private:
    struct Weights;
    SentenceEncoderModel(std::vector<std::string> vocabulary, std::unique_ptr<Weights> weights);

    WordPieceTokenizer m_tokenizer;
    std::unique_ptr<Weights> m_weights;
};

// The bundle's encoder, read from its file on first use and kept until released: release() (or
// releaseAll() for every encoder of the process) lets the weights go and the next use reads the
// file again. A missing or damaged file makes the encoder unavailable for that use, never a
// crash; the next use tries the file again (it may have been replaced, or the process may have
// run out of file handles for a moment). Safe to use from several threads.
//
// The file is read outside the encoder's lock. A caller that finds reads under way waits for
// them, unless they run at idle priority and the caller does not: a search the user waits for
// then reads the file itself instead of waiting behind the enrichment's starved thread. The first
// read to succeed is kept; a waiter has the model as soon as one succeeds, and nothing only once
// every read it waited for has failed.
class SentenceEncoder {
public:
    using Reader = std::function<std::shared_ptr<const SentenceEncoderModel>(const QString& path,
                                                                             QString* reason)>;
    // For tests: how the file is read (SentenceEncoderModel::read when empty), whether the
    // calling thread runs at idle priority (runsAtIdlePriority when empty), and what is told when
    // a caller starts to wait for reads under way (under the encoder's lock: it must not call
    // back into the encoder).
    struct Seams {
        Reader read;
        std::function<bool()> callerAtIdlePriority;
        std::function<void()> waitingForReads;
    };

    explicit SentenceEncoder(QString path, Seams seams = {});
    ~SentenceEncoder();
    SentenceEncoder(const SentenceEncoder&) = delete;
    SentenceEncoder& operator=(const SentenceEncoder&) = delete;

    // The bundle's file: sentence-encoder.bin beside the executable.
    static QString defaultPath();
    const QString& path() const { return m_path; }

    // The model, read now if it is not in memory; nullptr when the file cannot be used now.
    std::shared_ptr<const SentenceEncoderModel> model() const;
    // Why the last read failed (empty when it did not).
    QString unavailableReason() const;
    // The text's vector (see SentenceEncoderModel::vector); none when the file cannot be used or
    // `cancel` was set.
    std::optional<std::vector<float>> vector(
        const QString& text, const CancelToken& cancel = {},
        std::size_t maxWindows = SentenceEncoderModel::kAllWindows) const;

    void release() const;
    static void releaseAll();

private:
    QString m_path;
    Seams m_seams;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_readEnded;
    mutable std::shared_ptr<const SentenceEncoderModel> m_model;
    mutable QString m_reason;
    // Reads under way by their number, and whether each runs at idle priority.
    mutable std::map<std::uint64_t, bool> m_readsUnderWay;
    mutable std::uint64_t m_nextRead = 0;
};

}  // namespace tavrine
