// The redaction renderer checked pixel by pixel: which whole pixels each case masks, that they
// carry the opaque fill colour, and that every other pixel is the screenshot's own.
#include <gtest/gtest.h>

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QTest>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "GuardedFrame.h"
#include "TestEnvironment.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "editing/RedactionRenderer.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {
namespace {

constexpr QRgb kFill = 0xFF262626;

// Every pixel a different colour, so that a moved or blended pixel shows.
QImage patterned(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgba((x * 5 + y) % 256, (y * 3 + 7) % 256, (x * 7 + y * 13) % 256,
                           format == QImage::Format_ARGB32 ? 40 + (x + y) % 200 : 255);
    }
    return image.convertToFormat(format);
}

// A pixel rectangle with the origin at the lower-left corner, as the image's own rectangle.
QRect fromLowerLeft(int x, int y, int w, int h, int imageHeight) {
    return QRect(x, imageHeight - y - h, w, h);
}

// Empty when the render masks exactly `filled` and keeps every other pixel of `input` as
// converted to the output's format; otherwise what went wrong.
std::string maskMismatch(const QImage& input, const QImage& out, const QList<QRect>& filled) {
    if (out.size() != input.size()) return "the size changed";
    const QImage expected = input.convertToFormat(out.format());
    int wrongFill = 0, wrongKeep = 0;
    QPoint firstFill(-1, -1), firstKeep(-1, -1);
    for (int y = 0; y < out.height(); ++y) {
        const auto* got = reinterpret_cast<const QRgb*>(out.constScanLine(y));
        const auto* want = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            bool inside = false;
            for (const QRect& r : filled) inside = inside || r.contains(x, y);
            const QRgb pixel =
                out.format() == QImage::Format_RGB32 ? (got[x] | 0xFF000000u) : got[x];
            if (inside && pixel != kFill) {
                if (wrongFill++ == 0) firstFill = QPoint(x, y);
            } else if (!inside && got[x] != want[x]) {
                if (wrongKeep++ == 0) firstKeep = QPoint(x, y);
            }
        }
    }
    if (wrongFill == 0 && wrongKeep == 0) return {};
    return std::to_string(wrongFill) + " masked pixels not filled (first " +
           std::to_string(firstFill.x()) + "," + std::to_string(firstFill.y()) + "), " +
           std::to_string(wrongKeep) + " other pixels changed (first " +
           std::to_string(firstKeep.x()) + "," + std::to_string(firstKeep.y()) + ")";
}

struct RenderCase {
    const char* name;
    QSize size;
    QList<QRectF> boxes;
    QList<QRect> filled;  // in the image's own coordinates (origin top left)
};

class RenderCases : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderCases, MasksExactlyTheExpectedPixels) {
    const RenderCase& c = GetParam();
    const QImage input = patterned(c.size.width(), c.size.height());
    const QImage out = renderRedactedImage(input, c.boxes);
    EXPECT_NE(out.constBits(), input.constBits()) << "the input itself came back";
    EXPECT_EQ(out.format(), QImage::Format_RGB32);
    const std::string mismatch = maskMismatch(input, out, c.filled);
    EXPECT_TRUE(mismatch.empty()) << mismatch;
    // The input is left as it was.
    EXPECT_EQ(input, patterned(c.size.width(), c.size.height()));
}

INSTANTIATE_TEST_SUITE_P(
    Redaction, RenderCases,
    ::testing::Values(
        // 10 x 10 pixels grown by 2 on every side.
        RenderCase{"centre",
                   {100, 100},
                   {QRectF(0.5, 0.5, 0.1, 0.1)},
                   {fromLowerLeft(48, 48, 14, 14, 100)}},
        // 300 px high: grown by 3, then clipped at the left and bottom edges.
        RenderCase{"onePercentOfTheHeight",
                   {1000, 1000},
                   {QRectF(0, 0, 0.5, 0.3)},
                   {fromLowerLeft(0, 0, 503, 303, 1000)}},
        // A negative width covers the same pixels as its standard form.
        RenderCase{"negativeWidth",
                   {100, 100},
                   {QRectF(0.6, 0.2, -0.2, 0.1)},
                   {fromLowerLeft(38, 18, 24, 14, 100)}},
        RenderCase{"negativeHeight",
                   {100, 100},
                   {QRectF(0.4, 0.3, 0.2, -0.1)},
                   {fromLowerLeft(38, 18, 24, 14, 100)}},
        // Clamped to (0.9, 0.9, 0.1, 0.1) before growing; the growth is clipped at the top right.
        RenderCase{"beyondTheImage",
                   {100, 100},
                   {QRectF(0.9, 0.9, 0.5, 0.5)},
                   {fromLowerLeft(88, 88, 12, 12, 100)}},
        // Small y is the bottom of the image as displayed.
        RenderCase{
            "nearTheBottom", {200, 100}, {QRectF(0.1, 0.0, 0.2, 0.05)}, {QRect(18, 93, 44, 7)}},
        // Fractional edges are rounded outwards: x 12.5 .. 27.5 grown by 2 covers 10 .. 29.
        RenderCase{"fractionalEdges",
                   {100, 100},
                   {QRectF(0.125, 0.5, 0.15, 0.1)},
                   {fromLowerLeft(10, 48, 20, 14, 100)}},
        // Two grown boxes that overlap fill their common bounding rectangle, corners included.
        RenderCase{"overlappingPair",
                   {100, 100},
                   {QRectF(0.10, 0.10, 0.10, 0.10), QRectF(0.22, 0.14, 0.10, 0.10)},
                   {fromLowerLeft(8, 8, 26, 18, 100)}},
        // Identical boxes are one rectangle.
        RenderCase{"identical",
                   {100, 100},
                   {QRectF(0.5, 0.5, 0.1, 0.1), QRectF(0.5, 0.5, 0.1, 0.1)},
                   {fromLowerLeft(48, 48, 14, 14, 100)}},
        // A, C, B with B overlapping both: one rectangle over the three.
        RenderCase{"chain",
                   {200, 100},
                   {QRectF(0.05, 0.4, 0.1, 0.1), QRectF(0.40, 0.4, 0.1, 0.1),
                    QRectF(0.14, 0.45, 0.27, 0.1)},
                   {fromLowerLeft(8, 38, 94, 19, 100)}},
        // Apart boxes stay apart; degenerate and outside boxes among them change nothing.
        RenderCase{"apartWithDegenerates",
                   {100, 100},
                   {QRectF(0.1, 0.1, 0.1, 0.1), QRectF(0.3, 0.3, 0.0, 0.2),
                    QRectF(1.5, 0.2, 0.1, 0.1), QRectF(0.7, 0.7, 0.1, 0.1)},
                   {fromLowerLeft(8, 8, 14, 14, 100), fromLowerLeft(68, 68, 14, 14, 100)}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

TEST(RedactionRenderer, NothingToFillGivesTheInputItselfBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const QList<QList<QRectF>> nothing = {
        {},
        {QRectF(0.2, 0.2, 0.0, 0.3)},
        {QRectF(0.2, 0.2, 0.3, 0.0)},
        {QRectF(1.2, 1.2, 0.1, 0.1)},
        {QRectF(-0.5, -0.5, 0.2, 0.2)},
        {QRectF(1.0, 0.5, 0.5, 0.1)},
        {QRectF(nan, 0.1, 0.1, 0.1)},
        {QRectF(1.2, 0.2, 0.1, 0.1), QRectF(0.2, -0.4, 0.1, 0.1)},
    };
    const QImage input = patterned(64, 48);
    for (const QList<QRectF>& boxes : nothing) {
        const QImage out = renderRedactedImage(input, boxes);
        EXPECT_EQ(out.constBits(), input.constBits()) << boxes.size() << " boxes";
        EXPECT_EQ(out.cacheKey(), input.cacheKey());
    }
    // An empty image comes back as it is, whatever the boxes.
    const QImage empty;
    EXPECT_TRUE(renderRedactedImage(empty, {QRectF(0, 0, 1, 1)}).isNull());
}

TEST(RedactionRenderer, AnImageWithAlphaBecomesPremultipliedAndTheMaskIsOpaque) {
    const QImage input = patterned(80, 60, QImage::Format_ARGB32);
    const QImage out = renderRedactedImage(input, {QRectF(0.25, 0.5, 0.5, 0.2)});
    EXPECT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied);
    // 20 .. 60 by 30 .. 42 (lower left), grown by 2.
    const std::string mismatch = maskMismatch(input, out, {fromLowerLeft(18, 28, 44, 16, 60)});
    EXPECT_TRUE(mismatch.empty()) << mismatch;
}

TEST(RedactionRenderer, AnyOpaqueFormatComesOutAs32BitWithTheSameSize) {
    for (QImage::Format format :
         {QImage::Format_RGB888, QImage::Format_Grayscale8, QImage::Format_RGB16}) {
        const QImage input = patterned(50, 40, format);
        const QImage out = renderRedactedImage(input, {QRectF(0, 0, 1, 1)});
        EXPECT_EQ(out.format(), QImage::Format_RGB32) << format;
        EXPECT_EQ(out.size(), input.size());
        // The whole image is masked.
        const std::string mismatch = maskMismatch(input, out, {QRect(0, 0, 50, 40)});
        EXPECT_TRUE(mismatch.empty()) << mismatch;
    }
}

TEST(RedactionRenderer, TheFillColourIsOpaqueDarkGrey) {
    EXPECT_EQ(redactionFillColor().rgba(), kFill);
    EXPECT_EQ(redactionFillColor().alpha(), 255);
}

struct PixelRectCase {
    QRectF box;
    QSize size;
    std::optional<QRectF> expected;
};

TEST(RedactionPixelRect, StandardisesClampsScalesGrowsAndClips) {
    const PixelRectCase cases[] = {
        {QRectF(0.5, 0.5, 0.1, 0.1), {100, 100}, QRectF(48, 48, 14, 14)},
        {QRectF(0, 0, 0.5, 0.3), {1000, 1000}, QRectF(0, 0, 503, 303)},
        {QRectF(0.6, 0.2, -0.2, 0.1), {100, 100}, QRectF(38, 18, 24, 14)},
        {QRectF(0.9, 0.9, 0.5, 0.5), {100, 100}, QRectF(88, 88, 12, 12)},
        // Growth comes from the height alone: a wide, low box grows by 2 px.
        {QRectF(0.1, 0.1, 0.8, 0.01), {4000, 1000}, QRectF(398, 98, 3204, 14)},
        {QRectF(0.2, 0.2, 0, 0.1), {100, 100}, std::nullopt},
        {QRectF(-0.4, 0.2, 0.3, 0.1), {100, 100}, std::nullopt},
        {QRectF(0.2, 0.2, 0.1, 0.1), {0, 100}, std::nullopt},
    };
    for (const PixelRectCase& c : cases) {
        const std::optional<QRectF> got =
            redactionPixelRect(c.box, c.size.width(), c.size.height());
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_NEAR(got->x(), c.expected->x(), 1e-9);
        EXPECT_NEAR(got->y(), c.expected->y(), 1e-9);
        EXPECT_NEAR(got->width(), c.expected->width(), 1e-9);
        EXPECT_NEAR(got->height(), c.expected->height(), 1e-9);
    }
}

TEST(MergeOverlappingRects, FollowsTheOrderOfThePasses) {
    const QRectF a(0, 0, 10, 10), b(8, 0, 14, 10), c(20, 0, 10, 10);
    // A, C, B: B joins A (the first it meets), the next pass takes C into that union.
    EXPECT_EQ(mergeOverlappingRects({a, c, b}), QList<QRectF>{QRectF(0, 0, 30, 10)});
    // A, B, C where C overlaps only the grown union: one pass is enough.
    const QRectF b2(8, 0, 10, 10), c2(16, 0, 10, 10);
    ASSERT_FALSE(c2.intersects(a));
    EXPECT_EQ(mergeOverlappingRects({a, b2, c2}), QList<QRectF>{QRectF(0, 0, 26, 10)});
    // A group sits where its first member was.
    const QRectF far(100, 100, 5, 5);
    EXPECT_EQ(mergeOverlappingRects({far, a, b}), (QList<QRectF>{far, QRectF(0, 0, 22, 10)}));
    // Edge and corner contact is not overlap.
    EXPECT_EQ(mergeOverlappingRects({a, QRectF(10, 0, 5, 5), QRectF(10, 10, 5, 5)}).size(), 3);
    // Empty rectangles go; nothing in, nothing out.
    EXPECT_EQ(mergeOverlappingRects({QRectF(3, 3, 0, 4), a}), QList<QRectF>{a});
    EXPECT_TRUE(mergeOverlappingRects({}).isEmpty());
}

TEST(MergeOverlappingRects, EndsDisjointAndCoveringEveryInput) {
    std::mt19937 random(20270611);
    std::uniform_real_distribution<double> at(0, 500), extent(1, 60);
    for (int round = 0; round < 200; ++round) {
        QList<QRectF> rects;
        for (int i = 0; i < 40; ++i)
            rects.append(QRectF(at(random), at(random), extent(random), extent(random)));
        const QList<QRectF> merged = mergeOverlappingRects(rects);
        for (qsizetype i = 0; i < merged.size(); ++i)
            for (qsizetype j = i + 1; j < merged.size(); ++j)
                ASSERT_FALSE(merged[i].intersects(merged[j])) << "round " << round;
        for (const QRectF& r : rects) {
            bool covered = false;
            // A union's edges are recomputed from its origin and size: allow for the last bit.
            const QRectF inner = r.adjusted(1e-9, 1e-9, -1e-9, -1e-9);
            for (const QRectF& m : merged) covered = covered || m.contains(inner);
            ASSERT_TRUE(covered) << "round " << round;
        }
    }
}

TEST(RedactionRenderer, TheBackgroundRenderRunsOffTheCallersThread) {
    const QImage input = patterned(64, 64);
    QImage out;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<QImage> rendering =
            renderRedactedImageInBackground(input, {QRectF(0.25, 0.25, 0.5, 0.5)});
        out = co_await rendering;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    EXPECT_EQ(out.pixel(32, 32), kFill);
    EXPECT_EQ(out.pixel(0, 0), input.pixel(0, 0));

    // Nothing to render: the input at once, without a round trip.
    QImage same;
    bool immediate = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<QImage> rendering = renderRedactedImageInBackground(input, {});
        same = co_await rendering;
        immediate = true;
    });
    EXPECT_TRUE(immediate);
    EXPECT_EQ(same.constBits(), input.constBits());
}

// An area capture of most of a 5K screen shares the frozen frame's pixels and reaches its last
// row: the render, direct or in the background, masks a copy of the cut's own pixels.
TEST(RedactionRenderer, ALargeCutSharingTheFrozenFrameIsMaskedWithoutReadingPastIt) {
    const QImage frame = test::guardedFrame(5120, 2880);
    const QRect area(1100, 0, 4020, 2880);
    const QImage cut = CaptureEntrypointService::cutOfFrozenImage(frame, area);
    ASSERT_EQ(cut.constBits(), frame.constBits() + 1100 * 4) << "the cut is expected to share";
    // The bottom tenth of the image, as displayed.
    const QList<QRectF> boxes = {QRectF(0.25, 0.0, 0.5, 0.1)};

    QImage direct = renderRedactedImage(cut, boxes);
    QImage background;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<QImage> rendering = renderRedactedImageInBackground(cut, boxes);
        background = co_await rendering;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 120'000));
    for (const QImage& out : {direct, background}) {
        ASSERT_EQ(out.size(), area.size());
        EXPECT_EQ(out.pixel(2010, 2879), kFill);
        EXPECT_EQ(out.pixel(4019, 2879), frame.pixel(5119, 2879));
        EXPECT_EQ(out.pixel(0, 0), frame.pixel(1100, 0));
    }
}

}  // namespace
}  // namespace tavrine
