#include <gtest/gtest.h>

#include <QFont>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>

#include "CaptureTestSupport.h"
#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/output/SmartCropper.h"

using namespace tavrine;

namespace {

// Returns fixed boxes, or throws, or waits until released.
class FakeSaliency final : public SaliencyAnalyzer {
public:
    std::vector<QRectF> boxes;
    std::optional<QString> failure;
    QSemaphore* blockUntil = nullptr;

    std::vector<QRectF> salientObjects(const QImage&) const override {
        if (blockUntil) blockUntil->acquire();
        if (failure) throw SaliencyAnalysisError(*failure);
        return boxes;
    }
};

// A grey screen with one dark "window" on it.
QImage windowOnBackground(QSize size = QSize(400, 300), QRect window = QRect(101, 53, 150, 120)) {
    return test::pictureWithRect(size, QColor(200, 200, 200), window, QColor(30, 60, 90));
}

// The window with a stroke one pixel high reaching 32 pixels out of its right side, on a row the
// window's top does not line up with.
QImage windowWithStroke() {
    QImage image = windowOnBackground();
    QPainter(&image).fillRect(QRect(251, 60, 16, 1), QColor(30, 60, 90));
    return image;
}

SmartCropper::Dependencies environment(std::shared_ptr<const SaliencyAnalyzer> saliency,
                                       test::FakeTime& time) {
    SmartCropper::Dependencies env;
    env.analyzer = std::move(saliency);
    env.scheduler = &time;
    return env;
}

// The window of windowOnBackground() with the margin a crop keeps around content.
const QRect kTrimmedWindow(101 - 16, 53 - 16, 150 + 32, 120 + 32);

// A terminal's lines, black on white in a 16-pixel monospace font, well inside the picture.
const QStringList kTerminalLines = {
    QStringLiteral("$ cat card.txt"),
    QStringLiteral("Card 4111 1111 1111 1111 exp 12/29"),
    QStringLiteral("$"),
};
QImage terminalPicture() {
    QImage image(QSize(760, 340), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(16);
    p.setFont(font);
    p.setPen(Qt::black);
    for (int i = 0; i < kTerminalLines.size(); ++i) p.drawText(40, 60 + 20 * i, kTerminalLines[i]);
    return image;
}

// Pixels that differ from white by more than the crop's tolerance in some channel.
bool isInk(QRgb pixel) {
    return qRed(pixel) < 245 || qGreen(pixel) < 245 || qBlue(pixel) < 245;
}
int inkPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += isInk(image.pixel(x, y)) ? 1 : 0;
    return n;
}
QRect inkBox(const QImage& image) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (isInk(image.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

// The normalised box (origin lower left) whose union, grown by the analysis margins, comes out as
// `pixels` in an image of `size`.
QRectF salientBoxFor(const QRect& pixels, QSize size) {
    const double left = double(pixels.left()) / size.width();
    const double right = double(pixels.right() + 1) / size.width();
    const double low = 1.0 - double(pixels.bottom() + 1) / size.height();
    const double high = 1.0 - double(pixels.top()) / size.height();
    const double width = (right - left) / 1.1;
    const double height = (high - low) / 1.1;
    return QRectF(left + 0.05 * width, low + 0.05 * height, width, height);
}

}  // namespace

TEST(SmartCropperGeometry, SaliencyRectangleFromNormalisedBoxes) {
    struct Case {
        const char* name;
        std::vector<QRectF> boxes;
        QSize size;
        std::optional<QRect> expected;
    };
    const Case cases[] = {
        // Union (0.2,0.3)-(0.6,0.7), 5 % margins -> x 0.18...0.62, y 0.28...0.72 (y up); in
        // pixels of 999x777 with rows from the top: x 179.82...619.38, y 217.56...559.44,
        // rounded outward.
        {"one box", {QRectF(0.2, 0.3, 0.4, 0.4)}, QSize(999, 777), QRect(179, 217, 441, 343)},
        // Two boxes: their union counts, not each one.
        {"union of two",
         {QRectF(0.2, 0.3, 0.1, 0.1), QRectF(0.5, 0.6, 0.1, 0.1)},
         QSize(999, 777),
         QRect(179, 217, 441, 343)},
        // The union with its margins keeps more than 85 % of the pixels: no crop.
        {"too little saving", {QRectF(0.05, 0.05, 0.85, 0.85)}, QSize(999, 777), std::nullopt},
        // Margins beyond the unit square are cut off.
        // Upper-left quarter: x 0...0.525, y 0.475...1 (up) -> columns 0...524.475, rows
        // 0...407.925.
        {"clamped", {QRectF(0.0, 0.5, 0.5, 0.5)}, QSize(999, 777), QRect(0, 0, 525, 408)},
        {"no boxes", {}, QSize(999, 777), std::nullopt},
        {"outside", {QRectF(1.5, 1.5, 0.1, 0.1)}, QSize(999, 777), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SmartCropper::saliencyCropRect(c.boxes, c.size), c.expected);
    }
}

TEST(SmartCropperGeometry, SaliencyBoxAtTheBottomCropsTheBottomRows) {
    // A box along the bottom edge of the normalised square (origin lower left), around an object
    // that keeps clear of its edges.
    const QImage image = test::pictureWithRect(QSize(500, 999), Qt::white, QRect(60, 910, 120, 70),
                                               QColor(30, 60, 90));
    FakeSaliency saliency;
    saliency.boxes = {QRectF(0.1, 0.0, 0.3, 0.1)};
    const std::optional<QImage> cropped = SmartCropper::saliencyCrop(image, saliency);
    ASSERT_TRUE(cropped);
    // x 0.085...0.415 of 500 -> 42...208; y 0...0.105 (up) -> rows 894.1...999 -> 894...999.
    EXPECT_EQ(cropped->size(), QSize(166, 105));
    EXPECT_EQ(cropped->pixel(0, 0), image.pixel(42, 894));
    EXPECT_EQ(cropped->pixel(165, 104), image.pixel(207, 998));
}

TEST(SmartCropperGeometry, BorderTrimCases) {
    const QColor grey(100, 100, 100);
    struct Case {
        const char* name;
        QImage image;
        std::optional<QRect> expected;
    };
    const Case cases[] = {
        {"window on a wide background", windowOnBackground(), kTrimmedWindow},
        {"one colour", test::pictureWithRect(QSize(300, 200), grey, QRect(), grey), std::nullopt},
        // Differences of exactly 10 in every channel are still background.
        {"difference of 10",
         test::pictureWithRect(QSize(300, 200), grey, QRect(40, 40, 100, 80), QColor(110, 110, 90)),
         std::nullopt},
        // 11 in one channel is not.
        {"difference of 11",
         test::pictureWithRect(QSize(300, 200), grey, QRect(40, 40, 100, 80),
                               QColor(100, 111, 100)),
         QRect(24, 24, 132, 112)},
        // Content of 10 pixels or less in either side is no crop, however large the saving.
        {"ten wide", test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 10, 80), Qt::black),
         std::nullopt},
        {"eleven wide",
         test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 11, 80), Qt::black),
         QRect(0, 24, 43, 112)},
        {"ten high", test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 80, 10), Qt::black),
         std::nullopt},
        // Keeping more than 85 % of the pixels is no crop.
        {"small border",
         test::pictureWithRect(QSize(300, 200), grey, QRect(5, 5, 290, 190), Qt::black),
         std::nullopt},
        // A lone speck is too small to crop to.
        {"speck", test::pictureWithRect(QSize(300, 200), grey, QRect(3, 150, 4, 4), Qt::black),
         std::nullopt},
        // A stroke one pixel high reaching out of the window (the tail of a glyph) is content as
        // much as the window is.
        {"one-pixel stroke", windowWithStroke(), QRect(85, 37, 198, 152)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SmartCropper::borderTrimRect(c.image), c.expected);
        const std::optional<QImage> trimmed = SmartCropper::borderTrim(c.image);
        EXPECT_EQ(trimmed.has_value(), c.expected.has_value());
        if (trimmed && c.expected) {
            EXPECT_EQ(*trimmed, c.image.copy(*c.expected));
        }
    }
}

TEST(SmartCropperGeometry, BorderTrimKeepsItsMarginInsideTheImage) {
    const QImage image = windowOnBackground(QSize(400, 300), QRect(13, 20, 6, 200));
    EXPECT_EQ(SmartCropper::borderTrimRect(image), std::nullopt);  // 6 wide: too narrow
    // The margin stops at the image's edges.
    const QImage wider = windowOnBackground(QSize(400, 300), QRect(13, 20, 30, 200));
    EXPECT_EQ(SmartCropper::borderTrimRect(wider), QRect(0, 4, 59, 232));
}

TEST(SmartCropperGeometry, CroppingKeepsOnlyWhatOverlapsTheImage) {
    const QImage image = test::busyPicture(QSize(50, 40));
    EXPECT_EQ(SmartCropper::cropped(image, QRect(40, 30, 30, 30))->size(), QSize(10, 10));
    EXPECT_FALSE(SmartCropper::cropped(image, QRect(60, 0, 10, 10)));
    EXPECT_FALSE(SmartCropper::cropped(image, QRect(10, 10, 0, 5)));
}

TEST(SmartCropper, CropPrefersTheSalientObjects) {
    test::FakeTime time;
    test::LogCapture logs;
    auto saliency = std::make_shared<FakeSaliency>();
    saliency->boxes = {QRectF(0.2, 0.3, 0.4, 0.4)};
    // One object inside the salient union (columns 179...619, rows 217...559) and one far from
    // it, which the crop leaves out whole.
    QImage image = test::pictureWithRect(QSize(999, 777), Qt::white, QRect(250, 300, 300, 150),
                                         QColor(30, 60, 90));
    QPainter(&image).fillRect(QRect(800, 650, 100, 60), QColor(200, 30, 30));
    const QImage result =
        test::runToEnd(SmartCropper::crop(image, environment(saliency, time)), &time);
    EXPECT_EQ(result, image.copy(179, 217, 441, 343));
    EXPECT_TRUE(logs.messages(QStringLiteral("SmartCropper")).isEmpty());
}

TEST(SmartCropper, FallsBackToTheBorderTrimWhenSaliencyGivesNothingOrFails) {
    test::FakeTime time;
    const QImage image = windowOnBackground();
    {
        test::LogCapture logs;
        auto saliency = std::make_shared<FakeSaliency>();  // no boxes
        EXPECT_EQ(test::runToEnd(SmartCropper::crop(image, environment(saliency, time)), &time),
                  image.copy(kTrimmedWindow));
        EXPECT_TRUE(logs.messages(QStringLiteral("SmartCropper")).isEmpty());
    }
    {
        test::LogCapture logs;
        auto saliency = std::make_shared<FakeSaliency>();
        saliency->failure = QStringLiteral("analysis broke");
        EXPECT_EQ(test::runToEnd(SmartCropper::crop(image, environment(saliency, time)), &time),
                  image.copy(kTrimmedWindow));
        EXPECT_EQ(logs.messages(QStringLiteral("SmartCropper")),
                  QStringList{QStringLiteral("Vision saliency crop failed: analysis broke")});
        // The error text is private in the log.
        EXPECT_EQ(logs.records().front().message,
                  QStringLiteral("Vision saliency crop failed: <private>"));
        EXPECT_EQ(logs.records().front().level, LogLevel::Debug);
    }
    {
        // A one-colour image with nothing salient comes back as it was.
        auto saliency = std::make_shared<FakeSaliency>();
        const QImage flat = test::pictureWithRect(QSize(300, 200), Qt::white, QRect(), Qt::white);
        const QImage result =
            test::runToEnd(SmartCropper::crop(flat, environment(saliency, time)), &time);
        EXPECT_EQ(result.constBits(), flat.constBits());
    }
}

TEST(SmartCropper, SaliencyThatRunsOutOfTimeIsDroppedForTheBorderTrim) {
    test::FakeTime time;
    test::LogCapture logs;
    QSemaphore release;
    auto saliency = std::make_shared<FakeSaliency>();
    saliency->boxes = {QRectF(0.0, 0.0, 0.1, 0.1)};  // would crop, if it came in time
    saliency->blockUntil = &release;
    const QImage image = windowOnBackground();
    auto task = SmartCropper::crop(image, environment(saliency, time));
    time.advance(Milliseconds(299));
    EXPECT_TRUE(logs.messages(QStringLiteral("SmartCropper")).isEmpty());
    time.advance(Milliseconds(1));
    const QImage result = test::runToEnd(std::move(task), &time);
    EXPECT_EQ(result, image.copy(kTrimmedWindow));
    EXPECT_EQ(
        logs.messages(QStringLiteral("SmartCropper")),
        QStringList{QStringLiteral("Vision saliency crop timed out; using border-trim fallback")});
    release.release();
    QThreadPool::globalInstance()->waitForDone();
}

TEST(SpectralResidualSaliency, FindsObjectsOnAPlainBackgroundAndNothingOnAFlatOne) {
    SpectralResidualSaliencyAnalyzer analyzer;
    EXPECT_TRUE(
        analyzer
            .salientObjects(test::pictureWithRect(QSize(640, 400), Qt::white, QRect(), Qt::white))
            .empty());

    // Two objects in the upper left and the lower right of a plain 1080p screen.
    QImage image = test::pictureWithRect(QSize(1920, 1080), QColor(240, 240, 240),
                                         QRect(200, 150, 500, 300), QColor(30, 60, 90));
    {
        QPainter p(&image);
        p.fillRect(QRect(1300, 700, 200, 100), QColor(200, 30, 30));
    }
    const std::vector<QRectF> boxes = analyzer.salientObjects(image);
    ASSERT_FALSE(boxes.empty());
    for (const QRectF& box : boxes)
        EXPECT_TRUE(QRectF(0, 0, 1, 1).contains(box)) << box.x() << "," << box.y();
    const std::optional<QRect> crop = SmartCropper::saliencyCropRect(boxes, image.size());
    ASSERT_TRUE(crop);
    // The crop holds both objects and leaves out the empty lower right corner.
    EXPECT_TRUE(crop->contains(QPoint(450, 300)));
    EXPECT_TRUE(crop->contains(QPoint(1400, 750)));
    EXPECT_FALSE(crop->contains(QPoint(1900, 1060)));
    EXPECT_THROW(analyzer.salientObjects(QImage()), SaliencyAnalysisError);
    // Images smaller than the analysis grid are fine too.
    for (const QImage& tiny : {test::busyPicture(QSize(1, 1)), test::busyPicture(QSize(5, 3)),
                               test::busyPicture(QSize(63, 200))})
        for (const QRectF& box : analyzer.salientObjects(tiny))
            EXPECT_TRUE(QRectF(0, 0, 1, 1).contains(box));
}

// A terminal of text on white, cropped by each stage: every pixel of its text is kept, and the
// crop keeps a margin of white around the text (which lies well inside the picture).
TEST(SmartCropper, NeverCutsThroughTextAndKeepsAMargin) {
    const QImage image = terminalPicture();
    const QRect ink = inkBox(image);
    ASSERT_FALSE(ink.isEmpty());
    // A salient union as the coarse analysis may find it: it ends in the middle of the last
    // digit of "exp 12/29" and just below the lines.
    auto cutShort = std::make_shared<FakeSaliency>();
    cutShort->boxes = {salientBoxFor(
        QRect(ink.left() - 20, ink.top() - 20, ink.width() + 20 - 4, ink.height() + 20 + 6),
        image.size())};
    ASSERT_TRUE(SmartCropper::saliencyCropRect(cutShort->boxes, image.size())->right() <
                ink.right());
    const struct Case {
        const char* name;
        std::shared_ptr<const SaliencyAnalyzer> analyzer;
    } cases[] = {
        {"border trim", std::make_shared<FakeSaliency>()},
        {"salient union ending inside a digit", cutShort},
        {"spectral-residual analysis", std::make_shared<SpectralResidualSaliencyAnalyzer>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTime time;
        const QImage result =
            test::runToEnd(SmartCropper::crop(image, environment(c.analyzer, time)), &time);
        EXPECT_LT(result.width() * result.height(), image.width() * image.height() * 85 / 100);
        EXPECT_EQ(inkPixels(result), inkPixels(image));
        const QRect kept = inkBox(result);
        const int margin = SmartCropper::kContentMargin;
        EXPECT_GE(kept.left(), margin);
        EXPECT_GE(kept.top(), margin);
        EXPECT_GE(result.width() - 1 - kept.right(), margin);
        EXPECT_GE(result.height() - 1 - kept.bottom(), margin);
    }
}

// A crop edge may leave out content apart from what it keeps, but never cuts through it: an edge
// that falls inside an object moves out past it, with the margin.
TEST(SmartCropperGeometry, EdgesMoveOutOfContentTheyWouldCut) {
    QImage image =
        test::pictureWithRect(QSize(600, 400), Qt::white, QRect(100, 100, 200, 80), Qt::black);
    QPainter(&image).fillRect(QRect(450, 250, 60, 60), Qt::black);
    struct Case {
        const char* name;
        QRect rect;
        QRect expected;
    };
    const Case cases[] = {
        {"clear of content", QRect(60, 60, 300, 160), QRect(60, 60, 300, 160)},
        {"through the object's right side", QRect(60, 60, 200, 160), QRect(60, 60, 256, 160)},
        {"through its top and left", QRect(120, 130, 240, 90), QRect(84, 84, 276, 136)},
        {"margin too thin", QRect(90, 90, 270, 130), QRect(84, 84, 276, 136)},
        {"up to the image's edge", QRect(0, 0, 250, 120), QRect(0, 0, 316, 196)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SmartCropper::keepingContentWhole(image, c.rect), c.expected);
    }
}
