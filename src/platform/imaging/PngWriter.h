#pragma once

#include <QByteArray>
#include <QImage>
#include <optional>

namespace tavrine::imaging {

// A PNG writer for screenshots: 8-bit RGB or RGBA, each row filtered by whichever of the
// standard filters suits it, compressed as independent bands of rows on several threads and
// joined into one zlib stream. Several times faster than a single-threaded library writer at a
// slightly larger file. Keeps the image's colour space (as an ICC profile), resolution and text.
//
// Nothing for images it does not take (null, indexed, one-bit, grey or more than eight bits per
// channel): the caller uses a general writer for those.
std::optional<QByteArray> writePNG(const QImage& image);

}  // namespace tavrine::imaging
