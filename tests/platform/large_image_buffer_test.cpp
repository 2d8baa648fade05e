#include <gtest/gtest.h>

#include <QImage>

#include "GuardedFrame.h"
#include "platform/imaging/LargeImageBuffer.h"

namespace tavrine {
namespace {

// Copies above and below the size where the huge-page mapping is used: the same pixels, the
// same ratio, and pixels of their own.
TEST(LargeImageBuffer, CopiesArePixelExactAndIndependent) {
    const struct {
        QSize size;
        QImage::Format from, to;
    } cases[] = {{{2400, 1600}, QImage::Format_RGB32, QImage::Format_RGB32},
                 {{2400, 1600}, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied},
                 {{64, 48}, QImage::Format_RGB32, QImage::Format_RGB32}};
    for (const auto& c : cases) {
        QImage source(c.size, c.from);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); x += 7)
                source.setPixel(x, y, qRgba(x % 256, y % 256, (x + y) % 256, 255));
        source.setDevicePixelRatio(2);
        QImage copy = copyIntoLargeImageBuffer(source, c.to);
        ASSERT_EQ(copy.format(), c.to);
        EXPECT_EQ(copy.devicePixelRatio(), 2.0);
        EXPECT_EQ(copy, source.convertToFormat(c.to));
        copy.setPixel(0, 0, qRgba(1, 2, 3, 255));
        EXPECT_NE(source.pixel(0, 0), copy.pixel(0, 0));
    }
    EXPECT_TRUE(copyIntoLargeImageBuffer(QImage(), QImage::Format_RGB32).isNull());
}

// The cut of an area capture on a 5K screen shares the frozen frame's pixels and its longer rows
// and reaches the frame's last row: the copy reads the cut's pixels only, none past the frame's
// end.
TEST(LargeImageBuffer, ACutSharingALargerFramesRowsIsCopiedRowByRow) {
    const QImage frame = test::guardedFrame(5120, 2880);
    const QRect area(1100, 0, 4020, 2880);
    const QImage cut = test::sharedCut(frame, area);
    ASSERT_EQ(cut.constBits(), frame.constBits() + 1100 * 4);
    for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QImage copy = copyIntoLargeImageBuffer(cut, format);
        ASSERT_EQ(copy.size(), area.size());
        EXPECT_EQ(copy.bytesPerLine(), 4020 * 4);
        EXPECT_EQ(copy, frame.copy(area).convertToFormat(format));
    }
}

}  // namespace
}  // namespace tavrine
