// Our PNG writer against libpng (through Qt's PNG plugin) as the independent reader: every pixel
// and the metadata must come back exactly, whatever the band and chunk boundaries.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QtEndian>
#include <random>

#include "platform/imaging/ImageCodecs.h"
#include "platform/imaging/PngWriter.h"

using namespace tavrine;

namespace {

// A failed read returns a null image, not an error, so the tests compare sizes before pixels.
QImage readPNG(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // With the format named and content detection off, no other image plugin can step in and read
    // bytes that are not PNG.
    reader.setDecideFormatFromContent(false);
    return reader.read();
}

// A picture with gradients, hard edges, flat areas and noise, so every row filter gets used;
// with alpha, every alpha value appears.
QImage picture(QSize size, QImage::Format format, bool noisy = false) {
    // Every picture is drawn in ARGB32 and converted last, so all formats start from the same
    // colours; the fixed seed makes the noise the same on each run.
    QImage argb(size, QImage::Format_ARGB32);
    std::mt19937 random(7);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // The divisor is at least 1 because a picture one pixel wide or high would otherwise
            // divide by zero.
            int r = (x * 255) / std::max(1, size.width() - 1);
            int g = (y * 255) / std::max(1, size.height() - 1);
            // Blocks 13 wide and 7 high alternate between 210 and 30: x = 13, y = 0 gives 1 and so
            // 210; x = 13, y = 7 gives 2 and so 30.
            int b = ((x / 13 + y / 7) % 2) ? 210 : 30;
            if (noisy) r = int(random() & 0xff), b = int(random() & 0xff);
            // 3 is odd, so stepping down a column by 3 modulo 256 meets every alpha value once in
            // 256 rows; the 300 rows of the alpha case are enough for that.
            argb.setPixel(x, y, qRgba(r, g, b, (x * 7 + y * 3) & 0xff));
        }
    return argb.convertToFormat(format);
}

// The pixels as non-premultiplied 0xAARRGGBB, alpha forced opaque for images without it.
std::vector<QRgb> pixels(const QImage& image) {
    // The list runs row by row and carries no size, so a 2 by 3 image could equal a 3 by 2 one;
    // compare sizes first.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRgb> out;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            out.push_back(image.hasAlphaChannel() ? argb.pixel(x, y)
                                                  : argb.pixel(x, y) | 0xff000000u);
    return out;
}

// Walks the chunks from the end of the 8-byte signature. Each takes 12 bytes besides its data:
// length, type and checksum, 4 bytes each. IHDR at 8 holds 13 bytes, so the next chunk starts at 8
// + 12 + 13 = 33.
int chunkCount(const QByteArray& png, const char* type) {
    int n = 0;
    for (qsizetype at = 8; at + 8 <= png.size();) {
        const auto length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == type) ++n;
        at += 12 + qsizetype(length);
    }
    return n;
}

}  // namespace

TEST(PngWriter, EveryPixelComesBackForEachFormatAndShape) {
    struct Case {
        const char* name;
        QSize size;
        QImage::Format format;
        bool noisy;
    };
    const Case cases[] = {
        {"one pixel", {1, 1}, QImage::Format_RGB32, false},
        {"one column", {1, 700}, QImage::Format_ARGB32, false},
        {"odd size", {161, 91}, QImage::Format_RGB32, false},
        {"alpha", {37, 300}, QImage::Format_ARGB32, false},
        {"premultiplied", {120, 80}, QImage::Format_ARGB32_Premultiplied, false},
        {"rgb888", {99, 64}, QImage::Format_RGB888, false},
        {"bgr888", {99, 64}, QImage::Format_BGR888, false},
        {"rgba8888", {64, 99}, QImage::Format_RGBA8888, false},
        {"rgbx8888", {64, 99}, QImage::Format_RGBX8888, false},
        // Many bands, several of them per thread, and more than one IDAT chunk.
        {"many bands", {1100, 1100}, QImage::Format_RGB32, true},
        {"many bands with alpha", {700, 900}, QImage::Format_ARGB32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage source = picture(c.size, c.format, c.noisy);
        const std::optional<QByteArray> png = imaging::writePNG(source);
        ASSERT_TRUE(png.has_value());
        const QImage back = readPNG(*png);
        ASSERT_EQ(back.size(), source.size());
        EXPECT_EQ(back.hasAlphaChannel(), source.hasAlphaChannel());
        // A premultiplied source is compared as the straight-alpha image it stands for.
        EXPECT_EQ(pixels(back),
                  pixels(source.convertToFormat(source.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                         : QImage::Format_RGB32)));
    }
    // Two of the three channels are noise, about 2.4 MB that hardly compresses, which keeps the
    // output large. Without this check the case with many bands might never cross a chunk
    // boundary.
    EXPECT_GT(
        chunkCount(*imaging::writePNG(picture({1100, 1100}, QImage::Format_RGB32, true)), "IDAT"),
        1);
}

TEST(PngWriter, KeepsColourSpaceResolutionAndText) {
    for (const QColorSpace& space :
         {QColorSpace(QColorSpace::SRgb), QColorSpace(QColorSpace::DisplayP3)}) {
        QImage source = picture({40, 30}, QImage::Format_RGB32);
        source.setColorSpace(space);
        source.setDotsPerMeterX(5669);  // 144 dpi
        source.setDotsPerMeterY(5669);
        // The cup is outside Latin-1, so the text survives only if it is written as UTF-8 (iTXt),
        // not as tEXt.
        source.setText(QStringLiteral("Title"), QStringLiteral("Café ☕ notes"));
        const QImage back = readPNG(*imaging::writePNG(source));
        EXPECT_EQ(back.colorSpace(), space) << space.description().toStdString();
        EXPECT_EQ(back.dotsPerMeterX(), 5669);
        EXPECT_EQ(back.dotsPerMeterY(), 5669);
        EXPECT_EQ(back.text(QStringLiteral("Title")), QStringLiteral("Café ☕ notes"));
    }
    // No colour space: no profile is invented.
    const QImage plain = readPNG(*imaging::writePNG(picture({8, 8}, QImage::Format_RGB32)));
    EXPECT_FALSE(plain.colorSpace().isValid());
}

TEST(PngWriter, FormatsItDoesNotTakeStillEncodeThroughTheGeneralWriter) {
    QImage indexed =
        picture({30, 20}, QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8);
    const QImage deep = picture({30, 20}, QImage::Format_RGBA64);
    const QImage grey = picture({30, 20}, QImage::Format_Grayscale8);
    for (const QImage& image : {indexed, deep, grey}) {
        SCOPED_TRACE(int(image.format()));
        EXPECT_FALSE(imaging::writePNG(image).has_value());
        const std::optional<QByteArray> png = imaging::encodePNG(image);
        ASSERT_TRUE(png.has_value());
        const QImage back = readPNG(*png);
        ASSERT_EQ(back.size(), image.size());
        // pixels() brings both sides to 8 bits per channel, so the 64-bit image is compared at
        // that depth.
        EXPECT_EQ(pixels(back), pixels(image));
    }
    EXPECT_FALSE(imaging::writePNG(QImage()).has_value());
    EXPECT_FALSE(imaging::encodePNG(QImage()).has_value());
}
