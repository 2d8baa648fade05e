/*
 * Encodes pictures to PNG, TIFF, JPEG and HEIC and checks the bytes by decoding them again, mostly
 * with decoders other than the project's own. Qt reads the first three formats, a command-line
 * tool reads HEIC, and a small hand-written parser looks into the TIFF header. A decoder that
 * fails hands back a null image, which the tests catch by comparing sizes before they look at
 * pixels. The remaining tests cover the alpha channel of HEIC, the errors for an empty image, and
 * the decoder's refusal of input that is too large or damaged.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include "CaptureTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "capture/output/ImageProcessor.h"
#include "platform/foundation/ProcessRunner.h"
#include "platform/imaging/ImageCodecs.h"

using namespace tavrine;

namespace {

QImage decodeWithQt(const QByteArray& bytes, const char* format) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // If the content decided, the reader would ignore the format passed in, and bytes of another
    // type could be decoded unnoticed.
    reader.setDecideFormatFromContent(false);
    return reader.read();
}

// HEIC through libheif's own command-line converter, a decoder outside our code.
QImage decodeHeicWithHeifConvert(const QByteArray& bytes) {
    const QString folder = test::makeTempFolder(QStringLiteral("heic"));
    const QString in = folder + QStringLiteral("/in.heic");
    const QString out = folder + QStringLiteral("/out.png");
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
    // The data must be flushed to disk before another process opens the file.
    f.close();
    ProcessRequest request;
    request.program = QStringLiteral("/usr/bin/heif-convert");
    request.arguments = {in, out};
    request.timeout = std::chrono::milliseconds(60000);
    const ProcessResult result = runProcessBlocking(request);
    if (!result.succeeded()) {
        // Unlike a fatal assertion, this records the failure and still lets a function with a
        // return value go on to return the null image.
        ADD_FAILURE() << "heif-convert failed: " << result.standardError.toStdString();
        return {};
    }
    return QImage(out);
}

// The value of one tag of the first IFD of a TIFF file, read by hand.
std::optional<quint32> tiffTag(const QByteArray& tiff, quint16 wanted) {
    if (tiff.size() < 8) return std::nullopt;
    const bool little = tiff.startsWith("II*\0");
    // The length is explicit because this mark has a zero byte in the middle: as a plain literal
    // it would end after "MM" and match too much.
    if (!little && !tiff.startsWith(QByteArray("MM\0*", 4))) return std::nullopt;
    auto u16 = [&](qsizetype at) -> quint16 {
        const auto* p = reinterpret_cast<const uchar*>(tiff.constData() + at);
        return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
    };
    auto u32 = [&](qsizetype at) -> quint32 {
        const auto* p = reinterpret_cast<const uchar*>(tiff.constData() + at);
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    };
    const quint32 ifd = u32(4);
    if (ifd + 2 > quint32(tiff.size())) return std::nullopt;
    const quint16 count = u16(ifd);
    for (quint16 i = 0; i < count; ++i) {
        // The directory starts with a two-byte count, followed by entries of 12 bytes: tag, type,
        // value count, value. With the directory at offset 8, entry 0 is at 10 and entry 1 at 22.
        const qsizetype entry = ifd + 2 + i * 12;
        if (entry + 12 > tiff.size()) return std::nullopt;
        if (u16(entry) != wanted) continue;
        const quint16 type = u16(entry + 2);
        // Type 3 is a 16-bit value stored at the start of the four-byte field. Read as 32 bits in
        // a big-endian file, a 5 would come out as 327680.
        return type == 3 ? quint32(u16(entry + 8)) : u32(entry + 8);
    }
    return std::nullopt;
}

}  // namespace

TEST(ImageEncoders, RoundTripThroughIndependentDecoders) {
    const QImage original = test::busyPicture(QSize(161, 91));  // odd sizes on purpose

    const QByteArray png = ImageProcessor::pngData(original);
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage fromPng = decodeWithQt(png, "png");
    ASSERT_EQ(fromPng.size(), original.size());
    // PNG and TIFF are lossless, so not a single channel may differ; JPEG and HEIC below are held
    // to a mean difference instead.
    EXPECT_EQ(test::maxChannelDifference(fromPng, original), 0);

    const QByteArray tiff = ImageProcessor::tiffData(original);
    EXPECT_EQ(tiffTag(tiff, 259), 5u) << "TIFF compression should be LZW";
    // Tag 256 is the image width. A missing tag gives an empty optional, which equals no number,
    // so it fails here as well.
    EXPECT_EQ(tiffTag(tiff, 256), 161u);
    const QImage fromTiff = decodeWithQt(tiff, "tiff");
    ASSERT_EQ(fromTiff.size(), original.size());
    EXPECT_EQ(test::maxChannelDifference(fromTiff, original), 0);

    const QByteArray jpeg = ImageProcessor::jpegData(original, 0.9);
    ASSERT_TRUE(jpeg.startsWith("\xff\xd8\xff"));
    const QImage fromJpeg = decodeWithQt(jpeg, "jpeg");
    ASSERT_EQ(fromJpeg.size(), original.size());
    EXPECT_LT(test::meanChannelDifference(fromJpeg, original), 6.0);
    // The quality is honoured: a lower one gives fewer bytes.
    EXPECT_LT(ImageProcessor::jpegData(original, 0.2).size(), jpeg.size());

    const QByteArray heic = ImageProcessor::heicData(original, 0.85);
    // An ISO media file opens with a four-byte box size, so the box type begins at byte 4.
    EXPECT_EQ(heic.mid(4, 4), QByteArray("ftyp"));
    const QImage fromHeic = decodeHeicWithHeifConvert(heic);
    ASSERT_EQ(fromHeic.size(), original.size());
    EXPECT_LT(test::meanChannelDifference(fromHeic, original), 8.0);
    // Our own decoder reads it back too.
    const QImage ours = imaging::decodeImage(heic);
    ASSERT_EQ(ours.size(), original.size());
    EXPECT_LT(test::meanChannelDifference(ours, original), 8.0);
}

TEST(ImageEncoders, HeicLogsAlphaOnlyForImagesThatCarryIt) {
    struct Case {
        QImage::Format format;
        std::optional<unsigned> loggedAlpha;
    };
    const Case cases[] = {
        {QImage::Format_RGB32, std::nullopt},         // none-skip-first
        {QImage::Format_RGBX8888, std::nullopt},      // none-skip-last
        {QImage::Format_RGB888, std::nullopt},        // none
        {QImage::Format_RGBA8888_Premultiplied, 1u},  // premultiplied last
        {QImage::Format_ARGB32_Premultiplied, 2u},    // premultiplied first
        {QImage::Format_RGBA8888, 3u},                // last
        {QImage::Format_ARGB32, 4u},                  // first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // A fresh capture for each format keeps the lines of one encode out of the next one's
        // check.
        test::LogCapture logs;
        QImage image = test::busyPicture(QSize(32, 32)).convertToFormat(c.format);
        const QByteArray bytes = ImageProcessor::heicData(image, 0.85);
        EXPECT_FALSE(bytes.isEmpty());
        const QStringList lines = logs.messages(QStringLiteral("ImageProcessor"));
        // The whole list is compared, so a second line would fail too. Format_RGBA8888, for
        // example, must give exactly "heic_encode_with_alpha alpha=3".
        if (c.loggedAlpha)
            EXPECT_EQ(
                lines,
                QStringList{QStringLiteral("heic_encode_with_alpha alpha=%1").arg(*c.loggedAlpha)});
        else
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('|')).toStdString();
    }
}

TEST(ImageEncoders, HeicKeepsAlpha) {
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    for (int y = 5; y < 15; ++y)
        for (int x = 10; x < 30; ++x) image.setPixel(x, y, qRgba(200, 30, 30, 255));
    const QImage back = imaging::decodeImage(ImageProcessor::heicData(image, 0.85));
    ASSERT_EQ(back.size(), image.size());
    ASSERT_TRUE(back.hasAlphaChannel());
    // HEIC is lossy here, so alpha gets some slack: (1, 1) lies outside the opaque block and
    // started at 0, (20, 10) lies inside it and started at 255.
    EXPECT_LT(qAlpha(back.pixel(1, 1)), 30);
    EXPECT_GT(qAlpha(back.pixel(20, 10)), 225);
}

TEST(ImageEncoders, FailuresNameTheirFormat) {
    const QImage empty;
    struct Case {
        const char* word;
        std::function<QByteArray()> encode;
    };
    const Case cases[] = {
        {"png", [&] { return ImageProcessor::pngData(empty); }},
        {"tiff", [&] { return ImageProcessor::tiffData(empty); }},
        {"jpeg", [&] { return ImageProcessor::jpegData(empty, 0.9); }},
        {"heic", [&] { return ImageProcessor::heicData(empty, 0.85); }},
    };
    for (const Case& c : cases) {
        try {
            c.encode();
            // Reached only when the encoder returns normally for the null image.
            ADD_FAILURE() << c.word << " should fail";
        } catch (const ImageProcessingError& e) {
            EXPECT_EQ(e.localizedDescription(),
                      QStringLiteral("Failed to encode image as ") + QLatin1String(c.word));
            EXPECT_EQ(e, ImageProcessingError::encodingFailed(QString::fromLatin1(c.word)));
        }
    }
    // Created after the loop, so the encode that follows has to produce the message itself.
    test::LogCapture logs;
    EXPECT_THROW(ImageProcessor::heicData(empty, 0.85), ImageProcessingError);
    EXPECT_TRUE(logs.contains(QStringLiteral("heic_finalize_failed")));
}

TEST(ImageDecoders, RefuseOversizedAndDamagedInput) {
    const QByteArray png = ImageProcessor::pngData(test::busyPicture(QSize(100, 100)));
    QString error;
    // The second argument limits the pixel count, and the limit itself is still allowed: 10000
    // pixels pass at 10000 and are refused at 9900.
    EXPECT_TRUE(imaging::decodeImage(png, 100 * 100).size() == QSize(100, 100));
    EXPECT_TRUE(imaging::decodeImage(png, 99 * 100, &error).isNull());
    EXPECT_FALSE(error.isEmpty());
    const QByteArray heic = ImageProcessor::heicData(test::busyPicture(QSize(100, 100)), 0.5);
    EXPECT_TRUE(imaging::decodeImage(heic, 50 * 50).isNull());
    // Half the file is cut off and no limit is passed, so the refusal comes from the damage, not
    // the size.
    EXPECT_TRUE(imaging::decodeImage(heic.left(heic.size() / 2)).isNull());
    EXPECT_TRUE(imaging::decodeImage(QByteArray("not an image at all")).isNull());
}
