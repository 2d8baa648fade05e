#include "platform/imaging/LargeImageBuffer.h"

#include <sys/mman.h>

#include <QColorSpace>
#include <cstdint>
#include <cstring>

namespace tavrine {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Below this an ordinary allocation costs little.
constexpr std::size_t kMinimumBytes = std::size_t(8) << 20;

struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
};

void releaseMapping(void* info) {
    auto* mapping = static_cast<Mapping*>(info);
    ::munmap(mapping->base, mapping->length);
    delete mapping;
}

}  // namespace

QImage copyIntoLargeImageBuffer(const QImage& source, QImage::Format format) {
    if (source.isNull()) return {};
    const QImage converted = source.format() == format ? source : source.convertToFormat(format);
    if (converted.isNull()) return {};
    // The copy's rows are as long as their pixels. The source's may be longer: a cut that shares
    // the pixels of a larger image keeps that image's row length, and its last row ends where its
    // pixels do, not a whole source row later.
    const int height = converted.height();
    const std::size_t rowBytes =
        (std::size_t(converted.width()) * std::size_t(converted.depth()) + 31) / 32 * 4;
    const std::size_t sourceStride = std::size_t(converted.bytesPerLine());
    const std::size_t bytes = rowBytes * std::size_t(height);
    if (bytes < kMinimumBytes) return converted.copy();

    const std::size_t length = bytes + kHugePage;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return converted.copy();
    auto* aligned = reinterpret_cast<uchar*>(
        (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    if (sourceStride == rowBytes) {
        std::memcpy(aligned, converted.constBits(), bytes);
    } else {
        for (int y = 0; y < height; ++y)
            std::memcpy(aligned + std::size_t(y) * rowBytes, converted.constScanLine(y), rowBytes);
    }

    auto* mapping = new Mapping{base, length};
    QImage out(aligned, converted.width(), height, qsizetype(rowBytes), format, releaseMapping,
               mapping);
    if (out.isNull()) {
        releaseMapping(mapping);
        return converted.copy();
    }
    out.setDevicePixelRatio(source.devicePixelRatio());
    out.setColorSpace(converted.colorSpace());
    out.setDotsPerMeterX(converted.dotsPerMeterX());
    out.setDotsPerMeterY(converted.dotsPerMeterY());
    return out;
}

}  // namespace tavrine
