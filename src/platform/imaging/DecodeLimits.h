#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace tavrine::imaging {

// Checks of a file's own declarations, made before a decoder sees it, so that a few hundred bytes
// cannot make a decoder allocate gigabytes. Each returns why the file is refused, or nothing.

// Bytes a PNG may make the decoder hold besides its pixels (text, colour profile and other
// chunks, after decompression): libpng's own default, which Qt's plugin lifts.
inline constexpr qint64 kMaxPngMetadataBytes = 8'000'000;

// HEIF: every image size the container declares (each item's "ispe" property, and the output
// size of each grid and overlay, which libheif allocates before it decodes the tiles) must hold at
// most maxPixels. A derived image whose size cannot be read is refused too.
std::optional<QString> heifDeclaredSizeProblem(const QByteArray& data, qint64 maxPixels);

// PNG: the chunks other than image data, with the compressed ones (zTXt, iTXt, iCCP) counted at
// their inflated size and a colour profile at its declared length, must add up to at most
// maxMetadataBytes. Data that is not a PNG passes.
std::optional<QString> pngChunkProblem(const QByteArray& data,
                                       qint64 maxMetadataBytes = kMaxPngMetadataBytes);

}  // namespace tavrine::imaging
