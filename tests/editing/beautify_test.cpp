// Beautify: the built-in themes, the renderer's pixels, and the preview window's model and
// outcomes over a render that answers when and in what order the test says.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "editing/BeautifyPreviewView.h"
#include "editing/BeautifyRenderer.h"
#include "editing/BeautifyTheme.h"
#include "fakes/FakeBeautifyRenderer.h"
#include "model/ProcessedScreenshot.h"

namespace tavrine {
namespace {

using test::FakeBeautifyRenderer;

// Scans the built-in list for an exact name. A miss records a non-fatal failure and returns the
// first theme, because the function must return a reference and so cannot use a fatal assertion.
// The reference points into the list that builtIn() hands out, so tests that change a theme work
// on a copy.
const BeautifyTheme& theme(const char* name) {
    for (const BeautifyTheme& t : BeautifyTheme::builtIn())
        if (t.name == QLatin1String(name)) return t;
    ADD_FAILURE() << "no theme " << name;
    return BeautifyTheme::builtIn().front();
}

// MARK: - Themes

TEST(BeautifyThemeTest, TheFiveBuiltInThemesInOrder) {
    // The expected values of one theme, in the order of the initialisers below. The colours appear
    // as a count of stops, and single stops are checked after the loop.
    struct Row {
        const char* name;
        const char* id;
        double angle, corner, padding, shadow, opacity, offsetHeight;
        qsizetype stops;
    };
    const Row rows[] = {
        {"Clean", "00000000-0000-0000-0000-000000000001", 180, 10, 40, 20, 0.3, 4, 2},
        {"Ocean", "00000000-0000-0000-0000-000000000002", 135, 12, 48, 24, 0.4, 6, 2},
        {"Sunset", "00000000-0000-0000-0000-000000000003", 135, 12, 48, 24, 0.35, 6, 2},
        {"Midnight", "00000000-0000-0000-0000-000000000004", 180, 10, 40, 20, 0.5, 4, 2},
        {"Neon", "00000000-0000-0000-0000-000000000005", 135, 14, 52, 28, 0.4, 8, 3},
    };
    const QList<BeautifyTheme>& themes = BeautifyTheme::builtIn();
    // Fatal, because the loop indexes the list up to 4 and a shorter list would be read past its
    // end.
    ASSERT_EQ(themes.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const Row& r = rows[i];
        const BeautifyTheme& t = themes[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(t.name, QLatin1String(r.name));
        EXPECT_EQ(t.id, QUuid::fromString(QLatin1String(r.id)));
        EXPECT_FALSE(t.id.isNull());
        // The doubles are compared exactly, with no tolerance: each theme must hold the very value
        // written in the table.
        EXPECT_EQ(t.gradientAngle, r.angle);
        EXPECT_EQ(t.cornerRadius, r.corner);
        EXPECT_EQ(t.padding, r.padding);
        EXPECT_EQ(t.shadowRadius, r.shadow);
        EXPECT_EQ(t.shadowOpacity, r.opacity);
        // No theme moves its shadow sideways, so the table has a column for the height of the
        // offset alone.
        EXPECT_EQ(t.shadowOffset.width(), 0.0);
        EXPECT_EQ(t.shadowOffset.height(), r.offsetHeight);
        EXPECT_EQ(t.gradientColors.size(), r.stops);
    }
    // Spot checks of single stops, at the end of the one three-colour gradient and at the start of
    // a two-colour one, since the table covers only how many there are.
    EXPECT_EQ(theme("Neon").gradientColors[2], (CodableColor{0.0, 0.95, 0.55, 1.0}));
    EXPECT_EQ(theme("Ocean").gradientColors[0], (CodableColor{0.11, 0.56, 0.85, 1.0}));
}

TEST(BeautifyThemeTest, TheSettingFindsAThemeByItsExactNameElseClean) {
    // Each pair is the stored setting and the theme it must give. Wrong case, a space before or
    // after, an unknown name and an empty setting all fall back to Clean, so the lookup neither
    // trims nor folds case.
    const std::pair<const char*, const char*> cases[] = {
        {"Ocean", "Ocean"},  {"Neon", "Neon"},    {"Midnight", "Midnight"}, {"ocean", "Clean"},
        {" Ocean", "Clean"}, {"Ocean ", "Clean"}, {"Aurora", "Clean"},      {"", "Clean"},
    };
    for (const auto& [setting, expected] : cases)
        EXPECT_EQ(BeautifyTheme::named(QString::fromUtf8(setting)).name, QLatin1String(expected))
            << "setting '" << setting << "'";
}

TEST(BeautifyThemeTest, EqualityCoversTheIdentityAndEveryValue) {
    BeautifyTheme copy = theme("Ocean");
    EXPECT_EQ(copy, theme("Ocean"));
    EXPECT_EQ(qHash(copy), qHash(theme("Ocean")));
    // A new id with every other value unchanged must already make the themes unequal.
    copy.id = QUuid::createUuid();
    EXPECT_NE(copy, theme("Ocean"));
    BeautifyTheme shifted = theme("Ocean");
    // Ocean's offset is 6, so this differs by one millionth; a comparison that rounds or allows a
    // wide tolerance would call the two equal.
    shifted.shadowOffset.setHeight(6.000001);
    EXPECT_NE(shifted, theme("Ocean"));
    BeautifyTheme recoloured = theme("Ocean");
    // The change sits inside one element of the colour list, so equality has to compare the
    // colours themselves and not just their number.
    recoloured.gradientColors[1].alpha = 0.5;
    EXPECT_NE(recoloured, theme("Ocean"));
}

TEST(BeautifyThemeTest, CodesAsARecordWithEveryKeyRequired) {
    for (const BeautifyTheme& t : BeautifyTheme::builtIn()) {
        const QJsonObject json = t.toJson();
        // Pins the size of the record. A new field in the theme needs this count raised, and the
        // loop below then requires its key as well.
        EXPECT_EQ(json.keys().size(), 9);
        EXPECT_EQ(BeautifyTheme::fromJson(json), std::optional<BeautifyTheme>(t))
            << t.name.toStdString();
        for (const QString& key : json.keys()) {
            // Starts again from the complete record for each key, so exactly one key is missing
            // every time and the refusal can be put down to that key.
            QJsonObject missing = json;
            missing.remove(key);
            EXPECT_EQ(BeautifyTheme::fromJson(missing), std::nullopt) << key.toStdString();
        }
    }
    // The nested colour record follows the same rule: it reads back equal when complete, and gives
    // nothing when a component such as alpha is missing, rather than assuming opaque.
    QJsonObject color = CodableColor{0.1, 0.2, 0.3, 0.4}.toJson();
    EXPECT_EQ(CodableColor::fromJson(color), (CodableColor{0.1, 0.2, 0.3, 0.4}));
    color.remove(QStringLiteral("alpha"));
    EXPECT_EQ(CodableColor::fromJson(color), std::nullopt);
}

// MARK: - Renderer

// A screenshot whose every pixel differs from its neighbours.
QImage patterned(int w, int h, QImage::Format format = QImage::Format_RGB32) {
    // Red steps by 7 along a row and green by 13 down a column, each modulo 256, so an image drawn
    // one pixel off in either direction no longer matches. Pixel (30, 20), for example, is (210,
    // 4, 50), as 20 * 13 = 260 wraps to 4.
    QImage image(w, h, format);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7) % 256, (y * 13) % 256, (x + y) % 256));
    return image;
}

// The gradient's colour at an output pixel, worked out from the theme alone: the axis runs
// through the centre at the theme's angle (y upwards), as long as the longer side, and the
// colours are evenly spaced along it, held beyond its ends.
QColor expectedGradient(const BeautifyTheme& t, QSize out, int x, int y) {
    // Samples at the pixel's centre. In an output of 1080 x 680, pixel (1079, 340) becomes the
    // point (1079.5, 339.5) once y is turned to run upwards.
    const double px = x + 0.5;
    const double py = out.height() - (y + 0.5);  // y upwards
    const double theta = t.gradientAngle * M_PI / 180.0;
    const double half = std::max(out.width(), out.height()) * 0.5;
    // The start and end of the axis lie half the longer side from the centre, in opposite
    // directions. At 180 degrees the cosine is -1, so the start is on the right: for 1080 x 680,
    // sx = 540 + 540 = 1080 and ex = 0.
    const double sx = out.width() / 2.0 - std::cos(theta) * half;
    const double sy = out.height() / 2.0 - std::sin(theta) * half;
    const double ex = out.width() / 2.0 + std::cos(theta) * half;
    const double ey = out.height() / 2.0 + std::sin(theta) * half;
    const double vx = ex - sx, vy = ey - sy;
    // Projects the point onto the axis. Dividing by the squared length makes s 0 at the start and
    // 1 at the end, whatever the length.
    double s = ((px - sx) * vx + (py - sy) * vy) / (vx * vx + vy * vy);
    // Clamping holds the end colours beyond the axis; the scaling then makes the whole part of s
    // the number of the segment. With three colours, s = 0.75 becomes 1.5, halfway between the
    // second and the third.
    s = std::clamp(s, 0.0, 1.0) * double(t.gradientColors.size() - 1);
    // At the far end s equals the number of the last colour, and the limit keeps i one below it,
    // with f = 1, so that i + 1 stays in the list. This needs a theme of at least two colours.
    const int i = std::min(int(s), int(t.gradientColors.size()) - 2);
    const double f = s - i;
    const CodableColor& a = t.gradientColors[i];
    const CodableColor& b = t.gradientColors[i + 1];
    // The stops' alpha is left out, so the expected colour is opaque.
    return QColor::fromRgbF(float(a.red + (b.red - a.red) * f),
                            float(a.green + (b.green - a.green) * f),
                            float(a.blue + (b.blue - a.blue) * f));
}

// The tolerance applies to each channel separately, and alpha is not compared; tests that care
// about alpha check it on their own.
bool near(QRgb actual, const QColor& expected, int tolerance) {
    return std::abs(qRed(actual) - expected.red()) <= tolerance &&
           std::abs(qGreen(actual) - expected.green()) <= tolerance &&
           std::abs(qBlue(actual) - expected.blue()) <= tolerance;
}

// Red, green, blue and alpha as text for failure messages, where a bare QRgb would print as one
// large number.
std::string describe(QRgb p) {
    return QStringLiteral("(%1,%2,%3,%4)")
        .arg(qRed(p))
        .arg(qGreen(p))
        .arg(qBlue(p))
        .arg(qAlpha(p))
        .toStdString();
}

// A plain unweighted sum from 0 to 765. That is enough for the shadow test, which uses it only in
// ratios against the bare gradient.
int brightness(QRgb p) {
    return qRed(p) + qGreen(p) + qBlue(p);
}

// The parameter is a theme's name, looked up with theme() in the test body, so each theme passes
// or fails as a test of its own.
class BeautifyRendererTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BeautifyRendererTest, SizeGradientShadowCardAndScreenshot) {
    const BeautifyTheme& t = theme(GetParam());
    const int w = 1000, h = 600;
    const int p = int(t.padding);
    const QImage source = patterned(w, h);
    // Brought to one known format, so that the pixel comparisons do not depend on the format the
    // renderer picks.
    const QImage out = renderBeautifiedImage(source, t).convertToFormat(QImage::Format_ARGB32);
    // The margin is added on both sides: Clean, with a padding of 40, gives 1080 x 680. Fatal,
    // since every position read below is worked out from this size.
    ASSERT_EQ(out.size(), QSize(w + 2 * p, h + 2 * p));
    const QSize size = out.size();

    // The four corners: the gradient, no white, no visible shadow.
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(size.width() - 1, 0), QPoint(0, size.height() - 1),
          QPoint(size.width() - 1, size.height() - 1)}) {
        const QRgb actual = out.pixel(corner);
        // Two steps per channel are allowed for rounding and for what little of the shadow may
        // reach the corner.
        const QColor expected = expectedGradient(t, size, corner.x(), corner.y());
        EXPECT_TRUE(near(actual, expected, 2))
            << "corner " << corner.x() << "," << corner.y() << ": " << describe(actual)
            << " expected " << describe(expected.rgba());
        EXPECT_EQ(qAlpha(actual), 255);
    }

    // The shadow falls below the card: just under it the gradient is clearly darkened, more than
    // at the same distance above it.
    const int cx = size.width() / 2;
    // The share of the bare gradient's brightness that the shadow takes away.
    auto darkening = [&](int y) {
        // The bare brightness is computed and not read from the output, because the output holds
        // the gradient with the shadow already on it.
        const double bare = brightness(expectedGradient(t, size, cx, y).rgb());
        return (bare - brightness(out.pixel(cx, y))) / bare;
    };
    // The card covers rows p to p + h - 1, so p + h + 2 is the third row below it and p - 3 the
    // third row above it: equal distances, where only the shadow's downward offset makes a
    // difference.
    const double below = darkening(p + h + 2);
    const double above = darkening(p - 3);
    // Under the card the shadow must take more than 8 % of the brightness, and at least 3
    // percentage points more than it takes above.
    EXPECT_GT(below, 0.08) << describe(out.pixel(cx, p + h + 2));
    EXPECT_GT(below, above + 0.03) << "below " << below << " above " << above;

    // The screenshot's own pixels, exactly, everywhere but in the rounded corners.
    const int r = int(t.cornerRadius);
    // Mismatches are counted and reported once; an expectation per pixel could print hundreds of
    // thousands of failures for one shifted image.
    int differing = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Leaves out a square of r x r pixels at each corner. With r = 10 those are columns
            // 0-9 and 990-999 where they meet rows 0-9 and 590-599; the straight edges between
            // them are still checked.
            const bool inCorner = (x < r || x >= w - r) && (y < r || y >= h - r);
            if (inCorner) continue;
            if (out.pixel(p + x, p + y) != (source.pixel(x, y) | 0xff000000u)) ++differing;
        }
    }
    EXPECT_EQ(differing, 0);
    // The rounded corner cuts the screenshot's corner pixel off.
    EXPECT_NE(out.pixel(p, p), source.pixel(0, 0) | 0xff000000u);
}

// The lambda turns the theme's name into the test's suffix, which works because these names
// consist of letters only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(BuiltInThemes, BeautifyRendererTest,
                         ::testing::Values("Clean", "Ocean", "Sunset", "Midnight", "Neon"),
                         [](const auto& info) { return std::string(info.param); });

TEST(BeautifyRendererEdgeTest, TransparentScreenshotShowsTheWhiteCardOnTheGradient) {
    for (const BeautifyTheme& t : BeautifyTheme::builtIn()) {
        SCOPED_TRACE(t.name.toStdString());
        // Fully transparent, so whatever shows within the card's outline comes from the card and
        // not from the screenshot.
        QImage clear(200, 120, QImage::Format_ARGB32_Premultiplied);
        clear.fill(Qt::transparent);
        const QImage out = renderBeautifiedImage(clear, t).convertToFormat(QImage::Format_ARGB32);
        const int p = int(t.padding);
        const int r = int(t.cornerRadius);
        // Points just inside the top edge, in the middle, just inside the bottom edge and on the
        // left edge. The first and third start r pixels in from the side, clear of the rounding.
        // For Clean they are (50, 41), (140, 100), (229, 158) and (40, 100).
        for (const QPoint inside : {QPoint(p + r, p + 1), QPoint(p + 100, p + 60),
                                    QPoint(p + 199 - r, p + 118), QPoint(p, p + 60)})
            EXPECT_EQ(out.pixel(inside), qRgba(255, 255, 255, 255))
                << inside.x() << "," << inside.y() << " " << describe(out.pixel(inside));
        const QRgb corner = out.pixel(0, 0);
        EXPECT_TRUE(near(corner, expectedGradient(t, out.size(), 0, 0), 2)) << describe(corner);
        // The card's own rounded corner is not white.
        EXPECT_NE(out.pixel(p, p), qRgba(255, 255, 255, 255));
    }
}

TEST(BeautifyRendererEdgeTest, HalfTransparentPixelsShowTheCardThroughThem) {
    QImage half(50, 40, QImage::Format_ARGB32);
    half.fill(qRgba(200, 0, 0, 128));
    const BeautifyTheme& t = theme("Midnight");
    const QImage out = renderBeautifiedImage(half, t).convertToFormat(QImage::Format_ARGB32);
    // Midnight's padding is 40, so this is the middle of the 50 x 40 screenshot. Over the white
    // card red becomes 200 * 128/255 + 255 * 127/255, about 227.4, and green and blue keep just
    // the card's share, 127. The allowance of one covers rounding.
    const QRgb mid = out.pixel(40 + 25, 40 + 20);
    // 128/255 of the red over white.
    EXPECT_NEAR(qRed(mid), 228, 1);
    EXPECT_NEAR(qGreen(mid), 127, 1);
    EXPECT_NEAR(qBlue(mid), 127, 1);
    EXPECT_EQ(qAlpha(mid), 255);
}

TEST(BeautifyRendererEdgeTest, TheGradientRunsAlongItsAngle) {
    const BeautifyTheme& clean = theme("Clean");
    // The size is the 1000 x 600 screenshot below plus Clean's 40 on every side. The two results
    // are first held against literal colours, so that a mistake in expectedGradient cannot agree
    // unnoticed with the same mistake in the renderer.
    const QColor first = expectedGradient(clean, QSize(1080, 680), 1079, 340);
    const QColor last = expectedGradient(clean, QSize(1080, 680), 0, 340);
    EXPECT_TRUE(near(first.rgb(), QColor::fromRgbF(0.95f, 0.95f, 0.97f), 1));
    EXPECT_TRUE(near(last.rgb(), QColor::fromRgbF(0.90f, 0.90f, 0.93f), 1));

    // Landscape "Clean": the first colour at the right edge, the second at the left.
    const QImage landscape = renderBeautifiedImage(patterned(1000, 600), clean);
    EXPECT_TRUE(near(landscape.pixel(1079, 340), first, 1)) << describe(landscape.pixel(1079, 340));
    EXPECT_TRUE(near(landscape.pixel(0, 340), last, 1)) << describe(landscape.pixel(0, 340));
    // Portrait: the axis reaches past both sides, which show colours in between.
    const QImage portrait = renderBeautifiedImage(patterned(300, 900), clean);
    // The output is 380 x 980, so the axis is 980 long and runs from x = 680 to x = -300. The
    // right edge, at 379.5, lies about 0.31 of the way along it, which is why its red must fall
    // strictly between the two ends.
    const QRgb right = portrait.pixel(portrait.width() - 1, portrait.height() / 2);
    EXPECT_LT(qRed(right), first.red());
    EXPECT_GT(qRed(right), last.red());

    // "Ocean" at 135 degrees: the first colour towards the bottom right, the last towards the
    // top left.
    const BeautifyTheme& ocean = theme("Ocean");
    // With Ocean's padding of 48 the output is 496 pixels square, and its corners lie beyond the
    // ends of the axis, where the end colours are held.
    const QImage square = renderBeautifiedImage(patterned(400, 400), ocean);
    const QColor oceanFirst = QColor::fromRgbF(0.11f, 0.56f, 0.85f);
    const QColor oceanLast = QColor::fromRgbF(0.05f, 0.27f, 0.53f);
    const QRgb bottomRight = square.pixel(square.width() - 1, square.height() - 1);
    const QRgb topLeft = square.pixel(0, 0);
    // Blue alone tells the two ends apart, at 217 against 135, so it is enough to ask which one
    // the corner is closer to.
    EXPECT_LT(std::abs(qBlue(bottomRight) - oceanFirst.blue()),
              std::abs(qBlue(bottomRight) - oceanLast.blue()));
    EXPECT_LT(std::abs(qBlue(topLeft) - oceanLast.blue()),
              std::abs(qBlue(topLeft) - oceanFirst.blue()));
}

TEST(BeautifyRendererEdgeTest, WhatCannotBeDrawnGivesTheScreenshotBack) {
    const QImage source = patterned(30, 20);
    // Only the padding is changed, as it decides the size of the output. A padding of -15 turns 30
    // x 20 into 0 x -10, and 40000 makes it 80030 pixels wide.
    struct Case {
        const char* what;
        double padding;
    };
    const Case cases[] = {
        {"not a number", std::nan("")},
        {"infinite", INFINITY},
        {"nothing left", -15},
        {"too large", 40000},
    };
    for (const Case& c : cases) {
        BeautifyTheme t = theme("Clean");
        t.padding = c.padding;
        const QImage out = renderBeautifiedImage(source, t);
        // Equal cache keys mean that both images share the same pixel data, so this proves the
        // screenshot itself came back and not a redrawn copy that looks alike.
        EXPECT_EQ(out.cacheKey(), source.cacheKey()) << c.what;
    }
    // A null screenshot gives a null image instead of an empty card.
    EXPECT_TRUE(renderBeautifiedImage(QImage(), theme("Clean")).isNull());
}

// A render that runs out of memory fails with its reason; it never hands the plain screenshot back
// as if it were the beautified image.
TEST(BeautifyRendererEdgeTest, ARenderOutOfMemoryFailsInsteadOfGivingTheScreenshotBack) {
    const QImage source = patterned(30, 20);
    // The drawing step is passed in as a function, so throwing from it reproduces the failure
    // without using up any memory.
    const detail::BeautifyDrawing outOfMemory = [](const QImage&, const BeautifyTheme&) -> QImage {
        throw std::bad_alloc();
    };
    try {
        const QImage out = detail::renderBeautifiedImageWith(source, theme("Clean"), outOfMemory);
        // Reached only when the call returns normally, which would mean that the failure had been
        // swallowed.
        ADD_FAILURE() << "rendered an image of " << out.width() << " x " << out.height();
    } catch (const BeautifyRenderError& error) {
        // The std::bad_alloc has to arrive as a BeautifyRenderError with this exact sentence,
        // since the preview window shows it to the user after its own prefix.
        EXPECT_STREQ(error.what(), "There is not enough memory to beautify this screenshot.");
    }
}

TEST(BeautifyRendererEdgeTest, OddThemesStillRender) {
    // No colours: a transparent background around the card.
    BeautifyTheme bare = theme("Clean");
    bare.gradientColors.clear();
    QImage out = renderBeautifiedImage(patterned(60, 40), bare);
    // 60 + 2 * 40 by 40 + 2 * 40: a missing gradient does not change the layout.
    ASSERT_EQ(out.size(), QSize(140, 120));
    // Alpha must be exactly 0, so the shadow may not reach the corner either.
    EXPECT_EQ(qAlpha(out.pixel(0, 0)), 0);
    EXPECT_EQ(out.pixel(40 + 30, 40 + 20), patterned(60, 40).pixel(30, 20) | 0xff000000u);

    // A screenshot smaller than its corners, one colour, no shadow, a fractional margin.
    BeautifyTheme odd = theme("Neon");
    // With a single colour there is no pair to interpolate between; the background has to be that
    // colour throughout. expectedGradient needs two, so the corner is checked against a literal
    // colour.
    odd.gradientColors = {CodableColor{0, 0.5, 0, 1}};
    odd.shadowOpacity = 0;
    // 5 + 2 * 10.7 = 26.4 and 3 + 2 * 10.7 = 24.4, which give 26 x 24. The fraction is dropped
    // after the sum: cutting the padding to 10 first would give 25 x 23.
    odd.padding = 10.7;
    out = renderBeautifiedImage(patterned(5, 3), odd);
    ASSERT_EQ(out.size(), QSize(26, 24));
    EXPECT_TRUE(near(out.pixel(0, 0), QColor::fromRgbF(0, 0.5f, 0), 1));
    EXPECT_EQ(qAlpha(out.pixel(13, 12)), 255);

    // A huge shadow blur and opacity beyond one.
    BeautifyTheme heavy = theme("Clean");
    // The blur reaches far past the 140 x 120 output and the opacity exceeds its normal range. The
    // test asks that the render completes at the size the padding alone decides.
    heavy.shadowRadius = 400;
    heavy.shadowOpacity = 3;
    out = renderBeautifiedImage(patterned(60, 40), heavy);
    ASSERT_EQ(out.size(), QSize(140, 120));
}

TEST(BeautifyRendererEdgeTest, TheAsynchronousRenderGivesTheSameImage) {
    const QImage source = patterned(120, 80);
    QImage rendered;
    bool done = false;
    // The coroutine writes to the locals through references, and done is set last, so once the
    // wait sees it the image is in place.
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<QImage> rendering = beautifyImage(source, theme("Sunset"));
        rendered = co_await std::move(rendering);
        done = true;
    });
    // qWaitFor keeps the event loop running while it waits; blocking the thread here could keep
    // the coroutine from being resumed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    EXPECT_EQ(rendered, renderBeautifiedImage(source, theme("Sunset")));
}

// Renders left running by swatches the user has passed fill every thread of the global pool (two
// here, as on a two-core laptop); they all end, each with the same image as a render alone, and
// background work queued behind them still runs.
TEST(BeautifyRendererEdgeTest, RendersFillingEveryPoolThreadStillEndAndLeaveThePoolWorking) {
    QThreadPool* pool = QThreadPool::globalInstance();
    // The pool is shared by the whole test program, so its limit is remembered here and put back
    // before the test can return early.
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(2);
    const QImage source = patterned(300, 400);  // several bands of rows in every pass
    const QStringList names = {QStringLiteral("Clean"), QStringLiteral("Ocean"),
                               QStringLiteral("Sunset"), QStringLiteral("Neon")};
    // One slot for each name, filled by index, so the renders may end in any order.
    std::vector<QImage> rendered(size_t(names.size()));
    int ended = 0;
    bool probeRan = false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // i is captured by value, since the coroutine goes on after the loop has moved to the next
        // number; the rest is captured by reference and outlives the waits below.
        spawn([&, i](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<QImage> rendering = beautifyImage(source, theme(qPrintable(names[i])));
            rendered[size_t(i)] = co_await std::move(rendering);
            ++ended;
        });
    }
    // Started after the four renders, twice as many as the pool has threads, so it shows whether
    // work from elsewhere in the program still gets its turn.
    spawn([&](CancelToken) -> QCoro::Task<void> {
        auto probe = [] { return true; };
        QCoro::Task<bool> probing = runInBackground(std::move(probe));
        probeRan = co_await probing;
    });
    // A time limit only against a hang: the renders take milliseconds.
    const bool allEnded =
        QTest::qWaitFor([&] { return ended == names.size() && probeRan; }, 120'000);
    // Threads enough to end any render left waiting, so that the rest of the run goes on.
    pool->setMaxThreadCount(std::max(threads, 8));
    // Waits again with the larger pool, so that no coroutine is left writing to these locals. The
    // first result stays in allEnded, so renders that needed the extra threads still count as a
    // failure.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == names.size() && probeRan; }, 120'000));
    pool->setMaxThreadCount(threads);
    // The fatal check comes after the limit is restored; failing earlier would leave later tests
    // with a changed pool.
    ASSERT_TRUE(allEnded) << "renders on a pool of two threads did not end";
    for (qsizetype i = 0; i < names.size(); ++i)
        EXPECT_EQ(rendered[size_t(i)], renderBeautifiedImage(source, theme(qPrintable(names[i]))))
            << names[i].toStdString();
}

// MARK: - Preview window

class BeautifyPreviewTest : public ::testing::Test {
protected:
    // The view goes first, because its callbacks write to members declared after it, which would
    // otherwise be destroyed before it. The renders still open are then answered, so that none
    // stays suspended, and with the view gone the answers cannot change it.
    ~BeautifyPreviewTest() override {
        view.reset();
        EXPECT_TRUE(renders.answerAll());
    }

    // Builds a view whose every effect on the outside is recorded in the fixture. The callbacks
    // hold this, so the view must not outlive the fixture.
    std::unique_ptr<BeautifyPreviewView> makeView(const QString& themeName) {
        BeautifyPreviewView::Dependencies d;
        d.themeName = themeName;
        d.beautify = renders.render();
        d.copyImage = [this](const QImage& image) {
            // Throws before recording, so copied holds only images that the clipboard accepted.
            if (copyFails)
                throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("image"));
            copied.push_back(image);
        };
        // Records what it was given and returns the outcome the test has set. It never suspends,
        // so a save needs no wait for the event loop here.
        d.saveDerivedImage = [this](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                                    QString kind) -> QCoro::Task<DerivedImageSaveOutcome> {
            saved.push_back(image);
            savedShots.push_back(shot);
            kinds << kind;
            DerivedImageSaveOutcome outcome = saveOutcome;
            co_return outcome;
        };
        d.setStatus = [this](const QString& text) { statuses << text; };
        d.closeWindow = [this] { ++closes; };
        // Read at each call, so a test can set redactedSince while the window is already open.
        d.acceptsPixelsOf = [this](const ProcessedScreenshot&) { return !redactedSince; };
        return std::make_unique<BeautifyPreviewView>(shot, std::move(d));
    }

    // Answers render i and lets the view take it in.
    void answer(int i, const QImage& image) { EXPECT_TRUE(renders.answer(i, image)); }
    // True once no render is outstanding, false after the time limit. Renders that a newer choice
    // has replaced count too, so each one must be answered before this can succeed.
    bool settled() {
        return QTest::qWaitFor([&] { return !view->model().isProcessing(); }, test::kEventWaitMs);
    }

    // Numbers its requests from 0 in the order they were made and keeps counting across several
    // views in one test, which is why loops use count() - 1 for the latest.
    FakeBeautifyRenderer renders;
    std::shared_ptr<ProcessedScreenshot> shot =
        ProcessedScreenshot::make(patterned(40, 30), CaptureContext{});
    std::unique_ptr<BeautifyPreviewView> view;
    std::vector<QImage> copied, saved;
    std::vector<std::shared_ptr<ProcessedScreenshot>> savedShots;
    QStringList kinds, statuses;
    int closes = 0;
    bool copyFails = false;
    // A redaction of the screenshot has been saved since the window opened.
    bool redactedSince = false;
    DerivedImageSaveOutcome saveOutcome;
};

TEST_F(BeautifyPreviewTest, OpensOnTheThemeOfTheSettingElseClean) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ocean", "Ocean"}, {"ocean", "Clean"}, {"Nothing", "Clean"}, {"Neon", "Neon"}};
    for (const auto& [setting, expected] : cases) {
        view = makeView(QString::fromLatin1(setting));
        SCOPED_TRACE(setting);
        EXPECT_EQ(view->selectedTheme().name, QLatin1String(expected));
        ASSERT_GE(renders.count(), 1);
        EXPECT_EQ(renders.request(renders.count() - 1).theme.name, QLatin1String(expected));
        // The render is asked for the screenshot's own image, not for one already scaled or
        // decorated.
        EXPECT_EQ(renders.request(renders.count() - 1).image, shot->cgImage());
        for (BeautifyThemeSwatch* swatch : view->swatches())
            EXPECT_EQ(swatch->isChecked(), swatch->theme().name == QLatin1String(expected));
        // The request is still unanswered here; the fixture's destructor answers it.
        view.reset();
    }
}

TEST_F(BeautifyPreviewTest, OnlyTheNewestThemesRenderReachesThePreview) {
    view = makeView(QStringLiteral("Clean"));
    // Before the first render is in: the busy bar, no preview, nothing to copy or save.
    EXPECT_TRUE(view->model().isProcessing());
    EXPECT_TRUE(view->previewArea()->isBusy());
    EXPECT_FALSE(view->copyButton()->isEnabled());
    EXPECT_FALSE(view->saveButton()->isEnabled());
    const QImage clean = FakeBeautifyRenderer::solid(Qt::white);
    answer(0, clean);
    ASSERT_TRUE(settled());
    EXPECT_EQ(view->model().previewImage(), clean);
    EXPECT_FALSE(view->previewArea()->isBusy());
    EXPECT_TRUE(view->copyButton()->isEnabled());

    // Three themes in quick succession; their renders come back in another order.
    for (const char* name : {"Ocean", "Sunset", "Neon"}) view->selectTheme(theme(name));
    // Request 0 was Clean, so Ocean, Sunset and Neon are 1, 2 and 3: each choice starts its render
    // at once, without waiting for the one before.
    ASSERT_EQ(renders.count(), 4);
    EXPECT_EQ(renders.request(3).theme.name, QStringLiteral("Neon"));
    // While they run, the old preview stays and Copy and Save wait for the chosen theme.
    EXPECT_EQ(view->previewArea()->image(), clean);
    EXPECT_FALSE(view->copyButton()->isEnabled());
    const QImage neon = FakeBeautifyRenderer::solid(Qt::magenta);
    // The newest render answers first and is shown straight away, although the older ones are
    // still running.
    answer(3, neon);
    EXPECT_EQ(view->model().previewImage(), neon);
    EXPECT_TRUE(view->model().isProcessing());  // two earlier renders are still out
    answer(1, FakeBeautifyRenderer::solid(Qt::blue));
    answer(2, FakeBeautifyRenderer::solid(Qt::red));
    ASSERT_TRUE(settled());
    // Blue and red came in later but belong to themes no longer chosen, so they must not replace
    // Neon's image.
    EXPECT_EQ(view->model().previewImage(), neon);
    EXPECT_EQ(view->model().previewThemeID(), theme("Neon").id);
    EXPECT_EQ(view->previewArea()->image(), neon);
    EXPECT_TRUE(view->saveButton()->isEnabled());

    // The chosen swatch again renders nothing.
    view->swatches()[4]->click();
    EXPECT_EQ(renders.count(), 4);
    EXPECT_TRUE(view->swatches()[4]->isChecked());
    // Another swatch does.
    view->swatches()[1]->click();
    EXPECT_EQ(renders.count(), 5);
    EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Ocean"));
    EXPECT_TRUE(view->swatches()[1]->isChecked());
    EXPECT_FALSE(view->swatches()[4]->isChecked());
}

// The swatches are one choice: whichever way another one is chosen, it alone is checked and the
// preview renders its theme.
TEST_F(BeautifyPreviewTest, EveryWayOfChoosingASwatchLeavesOneCheckedAndRendersIt) {
    // One entry for each route to a swatch; all must end in the same selection and a single
    // render.
    enum class Way { mouse, arrowKey, spaceKey, assistiveAction };
    const std::pair<Way, const char*> ways[] = {{Way::mouse, "mouse"},
                                                {Way::arrowKey, "arrow key"},
                                                {Way::spaceKey, "space key"},
                                                {Way::assistiveAction, "assistive action"}};
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        view = makeView(QStringLiteral("Ocean"));
        // Shown because focus and key presses need a visible window to behave as they do for a
        // user.
        view->show();
        answer(renders.count() - 1, FakeBeautifyRenderer::solid(Qt::blue));
        ASSERT_TRUE(settled());
        // The count carries over from the earlier rounds, so new renders are measured against it.
        const int rendersBefore = renders.count();
        BeautifyThemeSwatch* ocean = view->swatches()[1];
        BeautifyThemeSwatch* sunset = view->swatches()[2];
        ASSERT_EQ(sunset->theme().name, QStringLiteral("Sunset"));
        switch (way) {
            case Way::mouse:
                QTest::mouseClick(sunset, Qt::LeftButton);
                break;
            case Way::arrowKey:
                // Focus starts on the chosen swatch, and Right moves to its neighbour in the row,
                // which is Sunset.
                ocean->setFocus(Qt::TabFocusReason);
                QTest::keyClick(ocean, Qt::Key_Right);
                break;
            case Way::spaceKey:
                sunset->setFocus(Qt::TabFocusReason);
                QTest::keyClick(sunset, Qt::Key_Space);
                break;
            case Way::assistiveAction: {
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sunset);
                ASSERT_NE(a, nullptr);
                ASSERT_NE(a->actionInterface(), nullptr);
                // Takes the first action the swatch offers, as an assistive tool would, instead of
                // relying on a particular action name.
                const QStringList actions = a->actionInterface()->actionNames();
                ASSERT_FALSE(actions.isEmpty());
                a->actionInterface()->doAction(actions.front());
                break;
            }
        }
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return renders.count() > rendersBefore; }, test::kEventWaitMs));
        // The wait ends at the first new render; this also rules out a second one, such as from
        // two signals for one choice.
        EXPECT_EQ(renders.count(), rendersBefore + 1);
        EXPECT_EQ(renders.request(renders.count() - 1).theme.name, QStringLiteral("Sunset"));
        EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Sunset"));
        QStringList checked;
        for (BeautifyThemeSwatch* swatch : view->swatches())
            if (swatch->isChecked()) checked << swatch->theme().name;
        EXPECT_EQ(checked, QStringList{QStringLiteral("Sunset")});

        // The assistive action on the chosen swatch cannot uncheck it, and renders nothing.
        QAccessibleInterface* again = QAccessible::queryAccessibleInterface(sunset);
        again->actionInterface()->doAction(again->actionInterface()->actionNames().front());
        // That nothing happens cannot be waited for, so this gives an unwanted render time to show
        // up before the count is checked.
        QTest::qWait(150);
        EXPECT_TRUE(sunset->isChecked());
        EXPECT_EQ(renders.count(), rendersBefore + 1);
        answer(renders.count() - 1, FakeBeautifyRenderer::solid(Qt::red));
        ASSERT_TRUE(settled());
        view.reset();
    }
}

TEST_F(BeautifyPreviewTest, ARenderThatEndsAfterTheWindowClosedIsDropped) {
    view = makeView(QStringLiteral("Clean"));
    ASSERT_EQ(renders.count(), 1);
    view.reset();
    // The answer is accepted although the view is gone: the render ends normally, and its result
    // must not reach the destroyed window, set a status or close anything.
    EXPECT_TRUE(renders.answer(0, FakeBeautifyRenderer::solid(Qt::white)));
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(closes, 0);
}

TEST_F(BeautifyPreviewTest, CopyOutcomes) {
    struct Case {
        bool fails;
        const char* status;
    };
    const Case cases[] = {{false, "Beautified image copied"},
                          {true, "Could not copy to the clipboard. Try again."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        statuses.clear();
        copied.clear();
        closes = 0;
        copyFails = c.fails;
        view = makeView(QStringLiteral("Sunset"));
        // Before any preview: nothing happens.
        view->copyBeautified();
        EXPECT_TRUE(statuses.isEmpty());
        EXPECT_EQ(closes, 0);
        // The size a real Sunset render would have: 40 + 2 * 48 by 30 + 2 * 48.
        const QImage preview = FakeBeautifyRenderer::solid(Qt::yellow, QSize(136, 126));
        answer(renders.count() - 1, preview);
        ASSERT_TRUE(settled());
        view->copyButton()->click();
        EXPECT_EQ(statuses, QStringList{QLatin1String(c.status)});
        // The window closes whether or not the clipboard took the image.
        EXPECT_EQ(closes, 1);
        if (!c.fails) {
            ASSERT_EQ(copied.size(), 1u);
            EXPECT_EQ(copied[0], preview);
            // A ratio of 1 keeps the image's logical size equal to its pixels, so programs that
            // paste it do not shrink it.
            EXPECT_EQ(copied[0].devicePixelRatio(), 1.0);
            EXPECT_EQ(copied[0].deviceIndependentSize(), QSizeF(136, 126));
        }
        view.reset();
    }
}

// A failed render shows no preview, copies and saves nothing, and says why in the window and the
// status line; another theme that renders clears it.
TEST_F(BeautifyPreviewTest, AFailedRenderCopiesAndSavesNothingAndSaysWhy) {
    // The window's own prefix followed by the text of BeautifyRenderError, which the renderer test
    // above pins.
    const QString why =
        QStringLiteral("Beautify failed: There is not enough memory to beautify this screenshot.");
    view = makeView(QStringLiteral("Clean"));
    // A good preview comes first, so the failure has an image to remove and enabled buttons to
    // switch off.
    answer(0, FakeBeautifyRenderer::solid(Qt::white));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(view->saveButton()->isEnabled());

    for (BeautifyThemeSwatch* swatch : view->swatches())
        if (swatch->theme().name == QLatin1String("Ocean")) swatch->click();
    ASSERT_TRUE(renders.fail(renders.count() - 1, BeautifyRenderError()));
    ASSERT_TRUE(settled());
    EXPECT_EQ(statuses, QStringList{why});
    // The view was never shown, so isVisible() would be false in any case; isVisibleTo() tells
    // whether the label would appear along with the view.
    EXPECT_TRUE(view->failureLabel()->isVisibleTo(view.get()));
    EXPECT_EQ(view->failureLabel()->text(), why);
    EXPECT_TRUE(view->model().previewImage().isNull());
    EXPECT_FALSE(view->copyButton()->isEnabled());
    EXPECT_FALSE(view->saveButton()->isEnabled());
    // Called directly, because the buttons are disabled: the methods have to refuse by themselves
    // and add no second status.
    view->copyBeautified();
    view->saveBeautified();
    EXPECT_TRUE(copied.empty());
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(statuses, QStringList{why});

    for (BeautifyThemeSwatch* swatch : view->swatches())
        if (swatch->theme().name == QLatin1String("Neon")) swatch->click();
    answer(renders.count() - 1, FakeBeautifyRenderer::solid(Qt::magenta));
    ASSERT_TRUE(settled());
    EXPECT_FALSE(view->failureLabel()->isVisibleTo(view.get()));
    EXPECT_TRUE(view->saveButton()->isEnabled());
}

// A window opened before a redaction of its screenshot was saved copies nothing afterwards and
// says why; it stays open.
TEST_F(BeautifyPreviewTest, CopyRefusesAfterARedactionSavedSinceItOpened) {
    view = makeView(QStringLiteral("Clean"));
    answer(0, FakeBeautifyRenderer::solid(Qt::white));
    ASSERT_TRUE(settled());
    // Set after the preview is in and Copy is enabled, so the refusal has to come from a check
    // made at the moment of copying.
    redactedSince = true;
    view->copyButton()->click();
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(statuses,
              QStringList{QStringLiteral(
                  "The screenshot was redacted after this window opened; open it again.")});
}

TEST_F(BeautifyPreviewTest, SaveOutcomes) {
    using Kind = DerivedImageSaveOutcome::Kind;
    struct Case {
        Kind kind;
        const char* description;
        const char* status;
        bool closes;
    };
    // Only a finished save closes the window; after a cancel or a failure the user keeps the image
    // and can try again. A description of nothing but spaces counts as none and gives the general
    // message.
    const Case cases[] = {
        {Kind::saved, "", "Beautified image saved", true},
        {Kind::cancelled, "", "Beautify save cancelled", false},
        {Kind::failed, "The disk is full.", "Save failed: The disk is full.", false},
        {Kind::failed, "  ", "Save failed: Something went wrong. Try again.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        statuses.clear();
        saved.clear();
        savedShots.clear();
        kinds.clear();
        closes = 0;
        saveOutcome = {c.kind, QString::fromLatin1(c.description)};
        view = makeView(QStringLiteral("Midnight"));
        // Before the render is in there is nothing to save, and the direct call gets past the
        // disabled button to show that the method itself does nothing.
        view->saveBeautified();
        EXPECT_TRUE(saved.empty());
        const QImage preview = FakeBeautifyRenderer::solid(Qt::darkGray);
        answer(renders.count() - 1, preview);
        ASSERT_TRUE(settled());
        view->saveButton()->click();
        EXPECT_EQ(statuses, QStringList{QLatin1String(c.status)});
        EXPECT_EQ(closes, c.closes ? 1 : 0);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0], preview);
        // The same shared object and not just an equal one, so the saved image stays tied to the
        // screenshot it was made from.
        EXPECT_EQ(savedShots[0], shot);
        EXPECT_EQ(kinds, QStringList{QStringLiteral("beautified")});
        // A window that stays open can save again.
        EXPECT_TRUE(view->saveButton()->isEnabled());
        view.reset();
    }
}

TEST_F(BeautifyPreviewTest, CancelOnlyClosesAndEscapeIsItsKey) {
    view = makeView(QStringLiteral("Clean"));
    answer(0, FakeBeautifyRenderer::solid(Qt::white));
    view->cancelButton()->click();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_TRUE(copied.empty());
    EXPECT_TRUE(saved.empty());
    // Checks the key bound to the button rather than pressing it, since the view is not shown in
    // this test.
    EXPECT_EQ(view->cancelButton()->shortcut(), QKeySequence(Qt::Key_Escape));
}

TEST_F(BeautifyPreviewTest, EveryControlHasAnAccessibleName) {
    view = makeView(QStringLiteral("Clean"));
    QStringList names;
    // Searches the whole widget tree, so a button added later must have a name and be listed
    // below, or the comparison fails.
    for (QAbstractButton* button : view->findChildren<QAbstractButton*>()) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(a, nullptr);
        names << a->text(QAccessible::Name);
    }
    // Both lists are sorted, so the order of the widgets does not matter. Comparing them whole,
    // three buttons and five swatches, also catches an extra, empty or repeated name.
    names.sort();
    QStringList expected = {QStringLiteral("Cancel"), QStringLiteral("Copy"),
                            QStringLiteral("Save")};
    for (const BeautifyTheme& t : BeautifyTheme::builtIn()) expected << t.name;
    expected.sort();
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tavrine
