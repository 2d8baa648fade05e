#include <gtest/gtest.h>

#include "platform/x11/X11DisplayGeometry.h"

using namespace tavrine;

namespace {

// A 1920x1080 display at scale 1 and, to its right, a 2560x1600-pixel display at scale 2 (Qt keeps
// its top-left corner at its native position and halves its size).
std::vector<DisplayMapping> mixedScales() {
    return {{1, QRectF(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080), 1.0},
            {2, QRectF(1920, 0, 1280, 800), QRect(1920, 0, 2560, 1600), 2.0}};
}

TEST(DisplayGeometryTest, PointsToRootPixelsPerDisplayScale) {
    struct Case {
        QRectF points;
        QRect pixels;
    } cases[] = {
        {QRectF(10, 20, 100, 50), QRect(10, 20, 100, 50)},
        {QRectF(1930, 10, 100, 50), QRect(1940, 20, 200, 100)},         // on the scale-2 display
        {QRectF(1930.25, 10.5, 100.2, 50), QRect(1940, 21, 201, 100)},  // outward to whole pixels
        {QRectF(1900, 100, 50, 50),
         QRect(1900, 100, 80, 200)},  // across: each corner by its display
        {QRectF(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)},
        {QRectF(1920, 0, 1280, 800), QRect(1920, 0, 2560, 1600)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(x11geometry::toRootPixels(c.points, mixedScales()), c.pixels) << c.points.x();
}

TEST(DisplayGeometryTest, UnusableInputGivesNoPixels) {
    EXPECT_TRUE(x11geometry::toRootPixels(QRectF(qQNaN(), 0, 10, 10), mixedScales()).isEmpty());
    EXPECT_TRUE(x11geometry::toRootPixels(QRectF(qInf(), 0, 10, 10), mixedScales()).isEmpty());
    EXPECT_TRUE(x11geometry::toRootPixels(QRectF(0, 0, 10, 10), {}).isEmpty());
}

TEST(DisplayGeometryTest, RootPixelsBackToPoints) {
    EXPECT_EQ(x11geometry::toPoints(QRect(1940, 20, 200, 100), mixedScales()),
              QRectF(1930, 10, 100, 50));
    EXPECT_EQ(x11geometry::toPoints(QRect(10, 20, 100, 50), mixedScales()),
              QRectF(10, 20, 100, 50));
}

}  // namespace
