#pragma once

// A frozen frame whose pixels end right before a page that cannot be read, so that reading one
// byte past its last pixel crashes at once (the address sanitizer does not watch mapped memory),
// and the cut of an area capture that shares its pixels.

#include <sys/mman.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <cstddef>
#include <stdexcept>

namespace tavrine::test {

namespace guarded_detail {
struct Mapping {
    void* base;
    std::size_t length;
};
inline void release(void* info) {
    auto* mapping = static_cast<Mapping*>(info);
    ::munmap(mapping->base, mapping->length);
    delete mapping;
}
}  // namespace guarded_detail

// A width x height frame of 32-bit pixels, rows as long as their pixels, filled with a pattern
// that differs from pixel to pixel; the page after its last byte is unreadable.
inline QImage guardedFrame(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = std::size_t(width) * 4 * std::size_t(height);
    const std::size_t pages = (bytes + page - 1) / page;
    const std::size_t length = (pages + 1) * page;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("no memory for the guarded frame");
    auto* guard = static_cast<uchar*>(base) + pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) {
        ::munmap(base, length);
        throw std::runtime_error("the guard page cannot be protected");
    }
    uchar* first = guard - bytes;
    QImage frame(first, width, height, qsizetype(width) * 4, format, &guarded_detail::release,
                 new guarded_detail::Mapping{base, length});
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(frame.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgba((x * 7) & 0xff, (y * 5) & 0xff, (x + y) & 0xff, 0xff);
    }
    return frame;
}

// The cut of the frame that shares its pixels and its row length, as a capture of most of a
// frozen frame is.
inline QImage sharedCut(const QImage& frame, const QRect& cut) {
    auto* owner = new QImage(frame);
    auto* first = const_cast<uchar*>(owner->constBits()) +
                  qsizetype(cut.y()) * owner->bytesPerLine() + qsizetype(cut.x()) * 4;
    return QImage(
        first, cut.width(), cut.height(), owner->bytesPerLine(), owner->format(),
        [](void* info) { delete static_cast<QImage*>(info); }, owner);
}

}  // namespace tavrine::test
