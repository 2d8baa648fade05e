#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrine {

// Pretrained word vectors read in place from the word-vectors file (see WordVectorsFormat.h). The
// file is opened, mapped read-only and checked (header, section bounds, checksum) on first use,
// not at construction; a missing, short or damaged file makes the vectors unavailable for the life
// of the object, never a crash. Nothing is parsed or copied at start: a look-up is a binary search
// over the file's sorted index. Safe to use from several threads once constructed.
//
// The pages look-ups touch stay in the process only until they are released (releasePages, or
// releaseAllPages for every open file of the process); the next look-up reads them in again from
// the file (from the system's file cache, as a rule).
class WordVectors {
public:
    explicit WordVectors(QString path);
    ~WordVectors();
    WordVectors(const WordVectors&) = delete;
    WordVectors& operator=(const WordVectors&) = delete;

    // The bundle's file: word-vectors.bin beside the executable.
    static QString defaultPath();

    const QString& path() const { return m_path; }
    // Opens and checks the file on the first call; false when it cannot be used.
    bool isAvailable() const;
    // Why the file cannot be used (empty while available or not yet opened).
    QString unavailableReason() const;
    // Components per vector and number of words; 0 when unavailable.
    int dimension() const;
    std::uint32_t count() const;

    // The dequantised vector of a word, when the file has that exact word: compared byte for
    // byte with the file's words, no case folding or trimming happens here.
    std::optional<std::vector<double>> vector(const QString& word) const;

    // Drops the file's pages from this process; any thread, also while others look words up.
    void releasePages() const;
    // releasePages of every WordVectors of the process that has its file open.
    static void releaseAllPages();

private:
    void open() const;
    std::string_view wordAt(std::uint32_t rank) const;
    // The frequency rank of a word (0 = most frequent), by a binary search over the sorted index.
    std::optional<std::uint32_t> rankOf(std::string_view utf8Word) const;

    const QString m_path;
    mutable std::once_flag m_opened;
    mutable QString m_reason;
    mutable const unsigned char* m_base = nullptr;
    mutable std::size_t m_size = 0;
    mutable std::uint32_t m_dimension = 0;
    mutable std::uint32_t m_count = 0;
    mutable const std::uint16_t* m_scales = nullptr;
    mutable const std::int8_t* m_vectors = nullptr;
    mutable const std::uint32_t* m_wordOffsets = nullptr;
    mutable const char* m_words = nullptr;
    mutable const unsigned char* m_sorted = nullptr;
    // Set once the file is mapped and checked; m_base and m_size are then fixed.
    mutable std::atomic<bool> m_mapped{false};
};

}  // namespace tavrine
