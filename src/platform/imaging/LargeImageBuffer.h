#pragma once

#include <QImage>

namespace tavrine {

// A copy of `source` in `format` whose pixels live in memory backed by huge pages where the
// kernel offers them, so a copy of a full-resolution screenshot does not pay one page fault per
// 4 KiB. Small images and any failure of the mapping fall back to an ordinary copy. Keeps the
// source's device pixel ratio. Any thread.
QImage copyIntoLargeImageBuffer(const QImage& source, QImage::Format format);

}  // namespace tavrine
