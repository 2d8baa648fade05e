#include "platform/imaging/LargeImageBuffer.h"

#include <sys/mman.h>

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
    const qsizetype bytesPerLine = converted.bytesPerLine();
    const std::size_t bytes = std::size_t(bytesPerLine) * std::size_t(converted.height());
    if (bytes < kMinimumBytes) return converted.copy();

    const std::size_t length = bytes + kHugePage;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return converted.copy();
    auto* aligned = reinterpret_cast<uchar*>(
        (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    std::memcpy(aligned, converted.constBits(), bytes);

    auto* mapping = new Mapping{base, length};
    QImage out(aligned, converted.width(), converted.height(), bytesPerLine, format, releaseMapping,
               mapping);
    if (out.isNull()) {
        releaseMapping(mapping);
        return converted.copy();
    }
    out.setDevicePixelRatio(source.devicePixelRatio());
    return out;
}

}  // namespace tavrine
