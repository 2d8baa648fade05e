#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tavrine::sentence_encoder {

static_assert(std::endian::native == std::endian::little, "the encoder file is little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "the file's float32 numbers are read as float");

// The sentence-encoder file ("sentence-encoder.bin" in the app bundle): a BERT encoder (token,
// position and token-type embeddings, then layers of self-attention and a feed-forward block, each
// followed by a layer norm) and its WordPiece vocabulary. All numbers are little-endian; every
// section starts at a multiple of 8.
//
//   header (64 bytes, see Header)
//   vocabulary    vocabularySize tokens in id order, UTF-8, each ended by '\n' (vocabularyBytes)
//   tensors       in the order below, each a matrix or a vector
//
// A matrix of rows x columns (a linear layer's weight is output x input, as trained) is stored as
// the header's weight kind says: kInt8Rows, rows float32 scales then rows x columns int8 (value =
// int8 x its row's scale); kFloat16, rows x columns IEEE half-precision numbers. A vector is n
// float32 numbers. The tensors: token embeddings (vocabularySize x hidden), position embeddings
// (maxPositions x hidden), token-type embeddings (typeVocabularySize x hidden), the embeddings'
// layer norm (weight, bias: vectors of hidden); then per layer: query, key and value (hidden x
// hidden matrix and hidden vector each), the attention's output (hidden x hidden, hidden), its
// layer norm (hidden, hidden), the intermediate layer (intermediate x hidden, intermediate), the
// output layer (hidden x intermediate, hidden) and its layer norm (hidden, hidden).
//
// The checksum is CRC-32 (zlib's) over the whole file, the header included with its checksum field
// counted as four zero bytes, so that a changed header field (the number of heads, which no size
// reveals) is found like a changed weight. Version 1 files checked only what follows the header.
inline constexpr char kMagic[8] = {'T', 'V', 'R', 'N', 'S', 'E', 'N', 'C'};
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kHeaderSize = 64;

enum WeightKind : std::uint32_t { kInt8Rows = 1, kFloat16 = 2 };

// Bounds a header must keep to be read at all (the sizes computed from it cannot overflow).
inline constexpr std::uint32_t kMaxVocabulary = 1u << 20;
inline constexpr std::uint32_t kMaxHidden = 4096;
inline constexpr std::uint32_t kMaxLayers = 64;
inline constexpr std::uint32_t kMaxIntermediate = 16384;
inline constexpr std::uint32_t kMaxPositions = 8192;
inline constexpr std::uint32_t kMaxTypeVocabulary = 16;
inline constexpr std::uint32_t kMaxVocabularyBytes = 64u << 20;

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t headerSize;
    std::uint32_t vocabularySize;
    std::uint32_t hidden;
    std::uint32_t layers;
    std::uint32_t heads;
    std::uint32_t intermediate;
    std::uint32_t maxPositions;
    std::uint32_t typeVocabularySize;
    std::uint32_t weightKind;
    std::uint32_t vocabularyBytes;
    std::uint32_t checksum;
    std::uint64_t fileSize;
};
static_assert(sizeof(Header) == kHeaderSize);

inline constexpr std::uint64_t alignedTo8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

// The bytes of a matrix and of a vector in the file, padding included.
inline constexpr std::uint64_t matrixBytes(std::uint32_t kind, std::uint64_t rows,
                                           std::uint64_t columns) {
    return kind == kInt8Rows ? alignedTo8(rows * 4) + alignedTo8(rows * columns)
                             : alignedTo8(rows * columns * 2);
}
inline constexpr std::uint64_t vectorBytes(std::uint64_t n) {
    return alignedTo8(n * 4);
}

// The size of the whole file a header describes; 0 when its numbers are out of bounds.
inline std::uint64_t expectedFileSize(const Header& h) {
    if (h.headerSize != kHeaderSize || h.vocabularySize == 0 || h.vocabularySize > kMaxVocabulary ||
        h.hidden == 0 || h.hidden > kMaxHidden || h.layers == 0 || h.layers > kMaxLayers ||
        h.heads == 0 || h.hidden % h.heads != 0 || h.intermediate == 0 ||
        h.intermediate > kMaxIntermediate || h.maxPositions < 3 || h.maxPositions > kMaxPositions ||
        h.typeVocabularySize == 0 || h.typeVocabularySize > kMaxTypeVocabulary ||
        h.vocabularyBytes > kMaxVocabularyBytes ||
        (h.weightKind != kInt8Rows && h.weightKind != kFloat16))
        return 0;
    const std::uint32_t k = h.weightKind;
    const std::uint64_t hid = h.hidden;
    std::uint64_t size = kHeaderSize + alignedTo8(h.vocabularyBytes);
    size += matrixBytes(k, h.vocabularySize, hid) + matrixBytes(k, h.maxPositions, hid) +
            matrixBytes(k, h.typeVocabularySize, hid) + 2 * vectorBytes(hid);
    const std::uint64_t layer = 4 * (matrixBytes(k, hid, hid) + vectorBytes(hid)) +
                                2 * 2 * vectorBytes(hid) + matrixBytes(k, h.intermediate, hid) +
                                vectorBytes(h.intermediate) + matrixBytes(k, hid, h.intermediate) +
                                vectorBytes(hid);
    return size + layer * h.layers;
}

// The file's checksum: CRC-32 of the header (its checksum field as zero) followed by the rest of
// the file (`body`, `bodySize` bytes).
inline std::uint32_t fileChecksum(const Header& header, const unsigned char* body,
                                  std::uint64_t bodySize) {
    Header zeroed = header;
    zeroed.checksum = 0;
    uLong crc = ::crc32(0, nullptr, 0);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(&zeroed), sizeof zeroed);
    for (std::uint64_t at = 0; at < bodySize;) {
        const std::uint64_t n = std::min<std::uint64_t>(bodySize - at, std::uint64_t{1} << 30);
        crc = ::crc32(crc, body + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(crc);
}

// IEEE 754 half precision to float, subnormals, infinities and NaN included.
inline float fromFloat16(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    std::uint32_t exponent = (half >> 10) & 0x1Fu;
    std::uint32_t mantissa = half & 0x3FFu;
    std::uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Float to half precision, rounded to nearest even (values beyond its range become infinite).
inline std::uint16_t toFloat16(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF)
        return static_cast<std::uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        if (e < -10) return sign;
        mantissa |= 0x800000u;
        const int shift = 14 - e;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

}  // namespace tavrine::sentence_encoder
