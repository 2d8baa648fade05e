#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavrine::word_vectors {

static_assert(std::endian::native == std::endian::little,
              "the word-vectors file is read in place and is little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "the file's float32 numbers are read as float");

// The word-vectors file ("word-vectors.bin" in the app bundle): pretrained word vectors quantised
// to one signed byte per component, read in place through a read-only memory map. All numbers are
// little-endian; every section starts at a multiple of 8.
//
//   header (96 bytes, see Header)
//   scales        count x uint16   per-vector scale as bfloat16 (the top half of a float32)
//   vectors       count x dimension x int8, component = value x scale
//   word offsets  (count + 1) x uint32, start of each word in the word text; the last is its size
//   word text     the words' UTF-8 bytes, back to back
//   sorted index  count x uint24, the ranks ordered by the words' bytes (unsigned), for lookup
//   common directions  componentCount x dimension x float32: empty (componentCount 0) as
//                 WordVectorsBuilder writes the file; a file an earlier build wrote may hold a
//                 few directions here, which nothing reads (the reader checks only that the
//                 section lies inside the file)
//
// Sections other than the index list the words by rank: 0 is the most frequent word of the corpus
// the vectors were trained on, and the order is the frequency order the data came in.
//
// The checksum is CRC-32 (zlib's) over the header up to the checksum field, then over everything
// from the end of the checksum field to the end of the file.
inline constexpr char kMagic[8] = {'T', 'V', 'R', 'N', 'W', 'V', 'E', 'C'};
// 2 added the common-directions section; a file of another version is not read.
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kHeaderSize = 96;
inline constexpr std::uint32_t kMaxDimension = 4096;
inline constexpr std::uint32_t kMaxCount = (1u << 24) - 1;  // ranks are stored in 24 bits
inline constexpr std::size_t kChecksumOffset = 80;
inline constexpr std::size_t kChecksumEnd = 84;
inline constexpr std::size_t kIndexEntrySize = 3;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t dimension;
    std::uint32_t count;
    std::uint32_t headerSize;
    std::uint64_t fileSize;
    std::uint64_t scalesOffset;
    std::uint64_t vectorsOffset;
    std::uint64_t wordOffsetsOffset;
    std::uint64_t wordsOffset;
    std::uint64_t wordsSize;
    std::uint64_t sortedOffset;
    std::uint32_t checksum;
    std::uint32_t componentCount;  // at most dimension; 0 as the builder writes it
    std::uint64_t componentsOffset;
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, checksum) == kChecksumOffset);
static_assert(offsetof(Header, componentCount) == kChecksumEnd);
static_assert(offsetof(Header, componentsOffset) == 88);

inline constexpr std::uint64_t alignedTo8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

// bfloat16: the upper 16 bits of a float32, rounded to nearest even.
inline std::uint16_t toBfloat16(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

inline float fromBfloat16(std::uint16_t half) {
    const std::uint32_t bits = static_cast<std::uint32_t>(half) << 16;
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::uint32_t readUint24(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16);
}

}  // namespace tavrine::word_vectors
