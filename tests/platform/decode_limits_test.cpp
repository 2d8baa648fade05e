// Decoding refuses what a file declares beyond the caller's limits before a decoder allocates it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QtEndian>

#include "DecoderBombs.h"
#include "platform/imaging/DecodeLimits.h"
#include "platform/imaging/ImageCodecs.h"

using namespace tavrine;
using namespace tavrine::imaging;

namespace {

// A zlib stream (qCompress prefixes the plain length).
QByteArray deflated(const QByteArray& plain) {
    return qCompress(plain, 9).mid(4);
}

QByteArray smallPng() {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

// The small PNG with one more chunk just before IEND.
QByteArray withChunk(const char* type, const QByteArray& data) {
    QByteArray png = smallPng();
    png.insert(png.size() - 12, test::pngChunk(type, data));
    return png;
}

}  // namespace

TEST(DecodeLimits, AHeifGridLargerThanItsHeaderSaysIsRefusedBeforeDecoding) {
    QElapsedTimer timer;
    timer.start();
    QString error;
    EXPECT_TRUE(decodeImage(test::heifGridBomb(), kDefaultMaxDecodePixels, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("image too large"));
    EXPECT_TRUE(decodeImageFitting(test::heifGridBomb(), 320, 8192LL * 8192LL, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("image too large"));
    // Decoding it would take seconds and gigabytes; refusing it takes nothing.
    EXPECT_LT(timer.elapsed(), 2000);
    // Refused by the limit, and even under a limit that would admit it, because the grid is
    // larger than the image it claims to be.
    EXPECT_EQ(heifDeclaredSizeProblem(test::heifGridBomb(), 1000 * 1000),
              QStringLiteral("image too large"));
    EXPECT_EQ(heifDeclaredSizeProblem(test::heifGridBomb(), 20000LL * 20000LL),
              QStringLiteral("image too large"));
}

TEST(DecodeLimits, HeifFilesWithinTheLimitStillDecode) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    const HeicEncodeResult encoded = encodeHEIC(image, 0.9);
    if (encoded.status != HeicEncodeStatus::ok) GTEST_SKIP() << "no HEVC encoder";
    struct Case {
        qint64 maxPixels;
        bool decodes;
    };
    // The encoder codes whole blocks (40x32 here, cropped on decoding); the limit holds for what
    // the decoder allocates.
    for (const Case c : {Case{kDefaultMaxDecodePixels, true}, Case{64 * 64, true},
                         Case{40 * 30 - 1, false}, Case{100, false}}) {
        QString error;
        const QImage decoded = decodeImage(encoded.data, c.maxPixels, &error);
        EXPECT_EQ(!decoded.isNull(), c.decodes) << c.maxPixels << " " << error.toStdString();
        if (c.decodes) {
            EXPECT_EQ(decoded.size(), QSize(40, 30));
        }
    }
    EXPECT_EQ(decodeImageFitting(encoded.data, 20, kDefaultMaxDecodePixels).size(), QSize(20, 15));
}

TEST(DecodeLimits, PngChunksAreBoundedBeforeQtReadsThem) {
    const QByteArray bomb(20'000'000, 'x');
    QByteArray hugeProfile(200, '\0');
    qToBigEndian<quint32>(1'000'000'000u, hugeProfile.data());
    struct Case {
        const char* name;
        QByteArray png;
        bool decodes;
    };
    const Case cases[] = {
        {"plain", smallPng(), true},
        {"small text", withChunk("tEXt", QByteArray("Comment\0hello", 13)), true},
        {"small compressed text",
         withChunk("zTXt", QByteArray("Comment\0\0", 9) + deflated(QByteArray(1000, 'y'))), true},
        {"declared 1.85 GB", test::pngTextBomb(), false},
        {"compressed text inflating to 20 MB",
         withChunk("zTXt", QByteArray("Comment\0\0", 9) + deflated(bomb)), false},
        {"international text inflating to 20 MB",
         withChunk("iTXt", QByteArray("Comment\0\1\0en\0\0", 14) + deflated(bomb)), false},
        {"profile declaring 1 GB",
         withChunk("iCCP", QByteArray("icc\0\0", 5) + deflated(hugeProfile)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const QImage image = decodeImage(c.png, kDefaultMaxDecodePixels, &error);
        EXPECT_EQ(!image.isNull(), c.decodes) << error.toStdString();
        EXPECT_EQ(pngChunkProblem(c.png).has_value(), !c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(error, QStringLiteral("PNG metadata too large"));
        }
    }
    // Data that is not a PNG is left to the other decoders.
    EXPECT_EQ(pngChunkProblem(QByteArray("GIF89a")), std::nullopt);
}

// A GIF whose first frame is one pixel on a canvas of 32769 x 128: Qt reports the frame's size
// and decodes the canvas, which is over the limit and so is refused.
TEST(DecodeLimits, AGifCanvasLargerThanItsFrameIsRefused) {
    const QByteArray gif =
        QByteArray::fromBase64("R0lGODlhAYCBAIAAAP8AAAAAACH5BAEAAFIALAAAAAABAAEAAAICRAEAOw==");
    constexpr qint64 limit = 2048LL * 2048LL;
    QString error;
    const QImage image = decodeImage(gif, limit, &error);
    EXPECT_LE(static_cast<qint64>(image.width()) * image.height(), limit);
    EXPECT_TRUE(image.isNull());
    EXPECT_EQ(error, QStringLiteral("image too large"));
}
