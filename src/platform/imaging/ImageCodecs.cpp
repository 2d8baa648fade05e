/*
 * Encodes a QImage as PNG, TIFF, JPEG or HEIC and decodes image bytes or files back into one.
 * Decoding looks at the first bytes and goes to libheif or to Qt's readers; on both ways the
 * file's declarations are checked first, then the size the library reports, then the size of what
 * was decoded. All libheif calls go through one table of function pointers, shared by the process
 * and filled on first use, so heifLibrary() must have given a table before a libheif object is
 * made or freed. HEIC encoding also relies on the alpha classification near the end to choose
 * three or four channels.
 */
#include "platform/imaging/ImageCodecs.h"

#include <dlfcn.h>
#include <libheif/heif.h>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/imaging/DecodeLimits.h"
#include "platform/imaging/PngWriter.h"

namespace tavrine::imaging {

namespace {

// Shared by the encoders that use Qt. A quality of -1 means the format's default, and a negative
// compression leaves that setting untouched.
std::optional<QByteArray> encodeWithQt(const QImage& image, const char* format, int quality,
                                       int compression) {
    if (image.isNull()) return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (compression >= 0) writer.setCompression(compression);
    // A write that reports success but leaves no bytes counts as a failure, so a returned array is
    // never empty.
    if (!writer.write(image) || bytes.isEmpty()) return std::nullopt;
    return bytes;
}

// Out-of-range values are clamped before rounding: 0.854 gives 85 and 1.7 gives 100.
int percent(double quality) {
    return static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
}

// libheif with its HEVC and AV1 codecs is several megabytes of libraries: it is loaded the first
// time a HEIC image is written or read, not when the program starts. Nothing when it cannot be
// loaded (HEIC then fails as an unavailable encoder or an undecodable file).
#define TAVRINE_HEIF_FUNCTIONS(X)                 \
    X(heif_check_filetype)                        \
    X(heif_context_alloc)                         \
    X(heif_context_encode_image)                  \
    X(heif_context_free)                          \
    X(heif_context_get_encoder_for_format)        \
    X(heif_context_get_primary_image_handle)      \
    X(heif_context_read_from_memory_without_copy) \
    X(heif_context_set_maximum_image_size_limit)  \
    X(heif_context_write)                         \
    X(heif_decode_image)                          \
    X(heif_encoder_release)                       \
    X(heif_encoder_set_lossy_quality)             \
    X(heif_image_add_plane)                       \
    X(heif_image_create)                          \
    X(heif_image_get_height)                      \
    X(heif_image_get_plane)                       \
    X(heif_image_get_plane_readonly)              \
    X(heif_image_get_width)                       \
    X(heif_image_handle_get_height)               \
    X(heif_image_handle_get_width)                \
    X(heif_image_handle_has_alpha_channel)        \
    X(heif_image_handle_release)                  \
    X(heif_image_release)

// One pointer for each name in the list above, with the type taken from libheif's header. decltype
// does not evaluate the name, so it creates no link-time need for the library. A function added to
// the list gets its member here and its lookup in heifLibrary().
struct HeifLibrary {
#define TAVRINE_HEIF_MEMBER(name) decltype(&::name) name = nullptr;
    TAVRINE_HEIF_FUNCTIONS(TAVRINE_HEIF_MEMBER)
#undef TAVRINE_HEIF_MEMBER
};

static_assert(LIBHEIF_NUMERIC_VERSION >> 24 == 1, "the library's file name names major version 1");

// Gives the filled table or null. A static local is initialised once even when several threads
// arrive together, and the others wait until the table is complete. A failed load is remembered
// too and not tried again in this process.
const HeifLibrary* heifLibrary() {
    static HeifLibrary library;
    static const bool loaded = [] {
        // RTLD_NOW resolves the library's own references at once, so a missing dependency shows up
        // here and not in the middle of a decode. RTLD_LOCAL keeps its symbols out of the lookups
        // of libraries loaded later.
        void* handle = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return false;
        bool complete = true;
// One missing symbol makes the whole table unavailable, so callers test the table and not each
// pointer.
#define TAVRINE_HEIF_LOAD(name)                                                 \
    library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
    complete = complete && library.name != nullptr;
        TAVRINE_HEIF_FUNCTIONS(TAVRINE_HEIF_LOAD)
#undef TAVRINE_HEIF_LOAD
        // Kept loaded for the rest of the process once it has been needed.
        return complete;
    }();
    return loaded ? &library : nullptr;
}

// These deleters use the table without a null test: an object to free can only have come from a
// loaded table, and unique_ptr does not call its deleter for a null pointer.
struct HeifContextDeleter {
    void operator()(heif_context* c) const { heifLibrary()->heif_context_free(c); }
};
struct HeifEncoderDeleter {
    void operator()(heif_encoder* e) const { heifLibrary()->heif_encoder_release(e); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heifLibrary()->heif_image_release(i); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* h) const { heifLibrary()->heif_image_handle_release(h); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifEncoder = std::unique_ptr<heif_encoder, HeifEncoderDeleter>;
using HeifImage = std::unique_ptr<heif_image, HeifImageDeleter>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;

// libheif calls this with pieces of the finished file; userdata is the QByteArray given to
// heif_context_write. Appending keeps the result right however many pieces there are.
heif_error appendToBuffer(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<QByteArray*>(userdata);
    out->append(static_cast<const char*>(data), static_cast<qsizetype>(size));
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Decodes the primary image to RGB or RGBA with 8 bits per channel. A failure gives a null image
// and, when error is set, the reason. The owners are declared as context, handle, image, so they
// are released in the reverse order, the context last.
QImage decodeHEIF(const QByteArray& data, qint64 maxPixels, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return QImage();
    };
    // The container's own size declarations first: libheif sizes a grid by its description and
    // not by the size it reports for the image.
    if (std::optional<QString> problem = heifDeclaredSizeProblem(data, maxPixels))
        return fail(*problem);
    const HeifLibrary* heif = heifLibrary();
    if (!heif) return fail(QStringLiteral("HEIF support is unavailable"));
    HeifContext ctx(heif->heif_context_alloc());
    if (!ctx) return fail(QStringLiteral("out of memory"));
    // This setting takes a side length and not a pixel count, so it is a coarse bound: a maxPixels
    // of 100,000,000 gives 16384. The clamp also makes the value fit an int. The pixel limit
    // itself is applied below.
    heif->heif_context_set_maximum_image_size_limit(
        ctx.get(), static_cast<int>(std::clamp<qint64>(maxPixels, 1, 16384)));
    // The context goes on reading from data's own bytes, so data must not change or go away before
    // ctx is destroyed at the end of this function.
    heif_error err = heif->heif_context_read_from_memory_without_copy(
        ctx.get(), data.constData(), static_cast<size_t>(data.size()), nullptr);
    if (err.code != heif_error_Ok) return fail(QString::fromUtf8(err.message));
    heif_image_handle* rawHandle = nullptr;
    err = heif->heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
    if (err.code != heif_error_Ok) return fail(QString::fromUtf8(err.message));
    // Ownership is taken only after the call succeeded; the raw pointer is not used again.
    HeifHandle handle(rawHandle);
    const int width = heif->heif_image_handle_get_width(handle.get());
    const int height = heif->heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return fail(QStringLiteral("empty image"));
    // Widened before multiplying: 50,000 x 50,000 is 2.5 billion, which does not fit an int.
    if (static_cast<qint64>(width) * height > maxPixels)
        return fail(QStringLiteral("image too large"));
    // This one value decides the chroma asked of libheif, the QImage format and the bytes per
    // pixel below. The three must agree, or the row copy would mix up channels or run past a row.
    const bool alpha = heif->heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    err = heif->heif_decode_image(
        handle.get(), &rawImage, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (err.code != heif_error_Ok) return fail(QString::fromUtf8(err.message));
    HeifImage image(rawImage);
    int stride = 0;
    const uint8_t* plane =
        heif->heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || stride <= 0) return fail(QStringLiteral("no pixel data"));
    // The size is asked for again on the decoded image and checked again, because the allocation
    // and the copy below depend on it and not on what the handle reported.
    const int outWidth = heif->heif_image_get_width(image.get(), heif_channel_interleaved);
    const int outHeight = heif->heif_image_get_height(image.get(), heif_channel_interleaved);
    if (outWidth <= 0 || outHeight <= 0) return fail(QStringLiteral("empty image"));
    if (static_cast<qint64>(outWidth) * outHeight > maxPixels)
        return fail(QStringLiteral("image too large"));
    QImage result(outWidth, outHeight, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (result.isNull()) return fail(QStringLiteral("out of memory"));
    const size_t rowBytes = static_cast<size_t>(outWidth) * (alpha ? 4 : 3);
    // Copied row by row because both sides may pad their rows, each in its own way. An RGB row of
    // 101 pixels has 303 bytes, while QImage aligns its rows to 4 bytes and uses 304; one copy of
    // the whole block would slant the picture.
    for (int y = 0; y < outHeight; ++y)
        std::memcpy(result.scanLine(y), plane + static_cast<size_t>(y) * stride, rowBytes);
    return result;
}

// Qt's plugins, after the checks of the file's declarations. With fitSide, the picture is
// decoded with its orientation applied and, where the format can, at the size that fits in a
// square of that side.
QImage decodeWithQt(const QByteArray& data, qint64 maxPixels, int fitSide, QString* error) {
    // Qt's PNG plugin lifts libpng's bound on the memory of text and other chunks.
    if (std::optional<QString> problem = pngChunkProblem(data)) {
        if (error) *error = *problem;
        return {};
    }
    // QBuffer wants a pointer to a non-const array. The copy shares its bytes with data, so this
    // costs no second buffer.
    QByteArray copy = data;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Qt's own limit (in MiB of decoded pixels) backs up the pixel count below.
    const qint64 limitMiB = std::max<qint64>(1, (maxPixels * 4) / (1024 * 1024) + 1);
    // Four bytes a pixel, rounded up: 100,000,000 pixels are 381 whole MiB and a part, so the
    // limit is 382. The upper bound keeps the value within an int.
    reader.setAllocationLimit(static_cast<int>(std::min<qint64>(limitMiB, 1 << 30)));
    // Must be set before read(). Without fitSide the pixels come back as stored, with the
    // orientation not applied.
    if (fitSide > 0) reader.setAutoTransform(true);
    // Read from the header, before any orientation is applied. Some formats cannot tell their size
    // in advance; the size is then invalid, and just the check after decoding applies.
    QSize size = reader.size();
    if (size.isValid() && static_cast<qint64>(size.width()) * size.height() > maxPixels) {
        if (error) *error = QStringLiteral("image too large");
        return {};
    }
    if (fitSide > 0 && size.isValid()) {
        // Rotated files are scaled after decoding.
        const bool transposed =
            reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        // Pictures are only made smaller here: 4000 x 3000 with a fitSide of 1000 is decoded at
        // 1000 x 750. A strip of 10000 x 5 would come out with a height of 0, which expandedTo
        // raises to 1.
        if (!transposed && std::max(size.width(), size.height()) > fitSide)
            reader.setScaledSize(
                size.scaled(fitSide, fitSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    // A null image has a size of 0 x 0, so it passes the check below and is returned with the
    // reader's message.
    if (image.isNull() && error) *error = reader.errorString();
    // A GIF's frame may be small while its canvas, which is what comes back, is not; checked
    // again on what was decoded.
    if (static_cast<qint64>(image.width()) * image.height() > maxPixels) {
        if (error) *error = QStringLiteral("image too large");
        return {};
    }
    return image;
}

}  // namespace

std::optional<QByteArray> encodePNG(const QImage& image) {
    // Our own writer goes first, and the Qt encoder is reached only when it returns nothing.
    if (std::optional<QByteArray> png = writePNG(image)) return png;
    // Formats our writer does not take. For PNG, Qt's "quality" is an inverted zlib level; -1
    // keeps the library default.
    return encodeWithQt(image, "png", -1, -1);
}

std::optional<QByteArray> encodeTIFF(const QImage& image) {
    // Compression 1 is LZW in Qt's TIFF plugin; 0 would write the pixels raw.
    return encodeWithQt(image, "tiff", -1, 1);
}

std::optional<QByteArray> encodeJPEG(const QImage& image, double quality) {
    return encodeWithQt(image, "jpeg", percent(quality), -1);
}

// The status tells two kinds of failure apart: no usable library, context or HEVC encoder, or an
// encoder that was there but could not finish. The encoder is looked up before the image is
// tested, so a missing encoder is reported even for a null image.
HeicEncodeResult encodeHEIC(const QImage& image, double quality) {
    HeicEncodeResult result;
    const HeifLibrary* heif = heifLibrary();
    if (!heif) {
        result.status = HeicEncodeStatus::encoderUnavailable;
        return result;
    }
    HeifContext ctx(heif->heif_context_alloc());
    if (!ctx) {
        result.status = HeicEncodeStatus::encoderUnavailable;
        return result;
    }
    heif_encoder* rawEncoder = nullptr;
    heif_error err =
        heif->heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder);
    if (err.code != heif_error_Ok || !rawEncoder) {
        result.status = HeicEncodeStatus::encoderUnavailable;
        return result;
    }
    // Declared after ctx and so released before it.
    HeifEncoder encoder(rawEncoder);
    // From here on, each early return reports this status; it becomes ok only after the bytes have
    // been written.
    result.status = HeicEncodeStatus::encodeFailed;
    if (image.isNull()) return result;
    if (heif->heif_encoder_set_lossy_quality(encoder.get(), percent(quality)).code != heif_error_Ok)
        return result;

    // Asks what the pixels carry and not how wide they are: RGB32 has a padding byte, is classed
    // as 6, and so is encoded with three channels.
    const bool alpha = alphaInfoCarriesAlpha(alphaInfo(image));
    // Format_RGBA8888 holds straight alpha, so the conversion also undoes premultiplication where
    // the source has it. Both target formats have the byte order of the interleaved chroma chosen
    // below.
    const QImage pixels =
        image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (pixels.isNull()) return result;
    const int width = pixels.width();
    const int height = pixels.height();
    heif_image* rawImage = nullptr;
    err = heif->heif_image_create(
        width, height, heif_colorspace_RGB,
        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage);
    if (err.code != heif_error_Ok || !rawImage) return result;
    HeifImage heifImage(rawImage);
    // The 8 is bits per channel, matching the one-byte channels of the converted image. The plane
    // must be added before its memory can be asked for.
    if (heif->heif_image_add_plane(heifImage.get(), heif_channel_interleaved, width, height, 8)
            .code != heif_error_Ok)
        return result;
    int stride = 0;
    uint8_t* plane = heif->heif_image_get_plane(heifImage.get(), heif_channel_interleaved, &stride);
    if (!plane || stride <= 0) return result;
    // Just the pixel bytes of a row, without padding: 400 for 100 pixels with alpha and 300
    // without. The plane's stride and QImage's may both be larger, and differ.
    const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + static_cast<size_t>(y) * stride, pixels.constScanLine(y), rowBytes);

    // Adds the encoded picture to ctx; no file bytes exist until heif_context_write below. The
    // nulls ask for default options and for no handle to the new image.
    if (heif->heif_context_encode_image(ctx.get(), heifImage.get(), encoder.get(), nullptr, nullptr)
            .code != heif_error_Ok)
        return result;
    QByteArray bytes;
    heif_writer writer{};
    // Tells libheif which layout of heif_writer this is; version 1 has the write callback alone.
    writer.writer_api_version = 1;
    writer.write = &appendToBuffer;
    if (heif->heif_context_write(ctx.get(), &writer, &bytes).code != heif_error_Ok ||
        bytes.isEmpty())
        return result;
    result.status = HeicEncodeStatus::ok;
    // The data is filled in on this path alone, so a failed result carries no partial file.
    result.data = std::move(bytes);
    return result;
}

// Sorts a pixel format by whether it has alpha, whether the colours are premultiplied and where
// the alpha or padding sits. The numbers are what alphaInfoCarriesAlpha() tests, so the two must
// change together.
unsigned alphaInfo(const QImage& image) {
    switch (image.format()) {
        case QImage::Format_Invalid:
        case QImage::Format_Mono:
        case QImage::Format_MonoLSB:
        case QImage::Format_RGB16:
        case QImage::Format_RGB666:
        case QImage::Format_RGB555:
        case QImage::Format_RGB888:
        case QImage::Format_RGB444:
        case QImage::Format_BGR888:
        case QImage::Format_Grayscale8:
        case QImage::Format_Grayscale16:
        case QImage::Format_BGR30:
        case QImage::Format_RGB30:
            return 0;  // no alpha
        // An indexed image has alpha only if its colour table holds a colour that is not opaque,
        // so the image is asked and not the format.
        case QImage::Format_Indexed8:
            return image.hasAlphaChannel() ? 3u : 0u;
        case QImage::Format_RGBA8888_Premultiplied:
        case QImage::Format_A2BGR30_Premultiplied:
        case QImage::Format_A2RGB30_Premultiplied:
        case QImage::Format_RGBA64_Premultiplied:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBA32FPx4_Premultiplied:
            return 1;  // premultiplied, alpha last
        case QImage::Format_ARGB32_Premultiplied:
        case QImage::Format_ARGB8565_Premultiplied:
        case QImage::Format_ARGB6666_Premultiplied:
        case QImage::Format_ARGB8555_Premultiplied:
        case QImage::Format_ARGB4444_Premultiplied:
            return 2;  // premultiplied, alpha first
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA32FPx4:
            return 3;  // alpha last
        case QImage::Format_ARGB32:
            return 4;  // alpha first
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBX64:
        case QImage::Format_RGBX16FPx4:
        case QImage::Format_RGBX32FPx4:
            return 5;  // padding byte last
        case QImage::Format_RGB32:
            return 6;  // padding byte first
        case QImage::Format_Alpha8:
            return 7;  // alpha only
        // A format not named above is classed by Qt's own answer; 3 then says that it has alpha,
        // not where it sits or whether it is premultiplied.
        default:
            return image.hasAlphaChannel() ? 3u : 0u;
    }
}

// Leaves out no alpha (0) and the two padding classes (5 and 6). Class 7, alpha only, counts as
// carrying alpha.
bool alphaInfoCarriesAlpha(unsigned info) {
    return info != 0 && info != 5 && info != 6;
}

bool looksLikeHEIF(const QByteArray& data) {
    // Enough for the first box's size, its type and the main brand, four bytes each; the
    // comparison below reads bytes 4 to 7.
    if (data.size() < 12) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    // Every HEIF file begins with its "ftyp" box; anything else is not one, and needs no library.
    if (std::memcmp(bytes + 4, "ftyp", 4) != 0) return false;
    // Reached only for data with an "ftyp" box, so other formats do not cause the library to be
    // loaded. Without the library the answer is false, and the callers hand the data to Qt's
    // readers.
    const HeifLibrary* heif = heifLibrary();
    if (!heif) return false;
    const int len = static_cast<int>(std::min<qsizetype>(data.size(), 64));
    // Anything but a clear no counts, including kinds that libheif knows but may not decode;
    // decodeHEIF() then gives the reason.
    return heif->heif_check_filetype(bytes, len) != heif_filetype_no;
}

// Decodes at full size. The 0 passed as fitSide means that the Qt path neither scales nor applies
// the orientation.
QImage decodeImage(const QByteArray& data, qint64 maxPixels, QString* error) {
    if (data.isEmpty()) {
        if (error) *error = QStringLiteral("no data");
        return {};
    }
    if (looksLikeHEIF(data)) return decodeHEIF(data, maxPixels, error);
    return decodeWithQt(data, maxPixels, 0, error);
}

QImage decodeImageFitting(const QByteArray& data, int maxSide, qint64 maxPixels, QString* error) {
    if (data.isEmpty()) {
        if (error) *error = QStringLiteral("no data");
        return {};
    }
    // HEIF pictures are decoded at full size and made smaller below, while the Qt path is given
    // maxSide and may already return a smaller picture. maxPixels applies to the original size,
    // even for a small result.
    QImage image = looksLikeHEIF(data) ? decodeHEIF(data, maxPixels, error)
                                       : decodeWithQt(data, maxPixels, maxSide, error);
    // Also catches rotated pictures and formats that could not scale while decoding. A picture
    // that already fits is not enlarged: with a maxSide of 512, 4032 x 3024 becomes 512 x 384 and
    // 300 x 200 stays as it is.
    if (!image.isNull() && std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Scaling can give a null image without a message. The text is set only when error is still
    // empty, so a reason from the decoder is kept; callers should pass in an empty string.
    if (image.isNull() && error && error->isEmpty()) *error = QStringLiteral("out of memory");
    return image;
}

// Reads the whole file into memory before the format is known. An empty file opens well and then
// fails in decodeImage() as "no data".
QImage decodeImageFile(const QString& path, qint64 maxPixels, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.errorString();
        return {};
    }
    return decodeImage(file.readAll(), maxPixels, error);
}

}  // namespace tavrine::imaging
