#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace tavrine::imaging {

// Encoders and decoders for the four file types the program writes: PNG through our own
// multi-threaded writer (Qt's plugin for the image formats it does not take), JPEG and TIFF
// through Qt's image plugins, HEIC through libheif (HEVC). Every function keeps nothing between
// calls and may be called from any thread.

// PNG. Nothing when no writer produced bytes.
std::optional<QByteArray> encodePNG(const QImage& image);
// TIFF, LZW-compressed. Nothing when the writer produced no bytes.
std::optional<QByteArray> encodeTIFF(const QImage& image);
// JPEG; quality from 0 to 1 (clamped). Alpha is dropped by the format.
std::optional<QByteArray> encodeJPEG(const QImage& image, double quality);

// The two stages at which a HEIC encoding can fail: making the encoder (no HEVC encoder, no
// memory), or encoding and writing the file.
enum class HeicEncodeStatus { ok, encoderUnavailable, encodeFailed };
struct HeicEncodeResult {
    HeicEncodeStatus status = HeicEncodeStatus::encodeFailed;
    QByteArray data;
};
// HEIC; quality from 0 to 1 (clamped). An image with alpha keeps its alpha channel.
HeicEncodeResult encodeHEIC(const QImage& image, double quality);

// The alpha layout of a bitmap as one raw value of the alpha-info enumeration of the image
// interchange convention the rest of the program logs: 0 none, 1 premultiplied last,
// 2 premultiplied first, 3 last, 4 first, 5 none-skip-last, 6 none-skip-first, 7 alpha only.
unsigned alphaInfo(const QImage& image);
// True when alphaInfo() is anything but none, none-skip-last or none-skip-first.
bool alphaInfoCarriesAlpha(unsigned info);

// Decoding of files written by us or by anyone else. maxPixels bounds width times height before
// any pixel memory is allocated, for every size the file declares (a HEIF grid's output as well
// as its reported size); the memory of PNG text and other chunks is bounded too. Larger images,
// damaged data and unknown types give a null image (with a reason in *error when given).
inline constexpr qint64 kDefaultMaxDecodePixels = 16384LL * 16384LL;
QImage decodeImage(const QByteArray& data, qint64 maxPixels = kDefaultMaxDecodePixels,
                   QString* error = nullptr);
QImage decodeImageFile(const QString& path, qint64 maxPixels = kDefaultMaxDecodePixels,
                       QString* error = nullptr);
// For a picture shown at most maxSide pixels on its longer side (the history's thumbnails):
// decoded with its orientation applied, at the smaller size where the format can, then scaled to
// fit. maxPixels bounds the file's own size as for decodeImage.
QImage decodeImageFitting(const QByteArray& data, int maxSide, qint64 maxPixels,
                          QString* error = nullptr);
// True when the bytes start like an ISO base-media file of the HEIF family (heic, heix, mif1...).
bool looksLikeHEIF(const QByteArray& data);

}  // namespace tavrine::imaging
