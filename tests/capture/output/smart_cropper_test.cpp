#include <gtest/gtest.h>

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

SmartCropper::Dependencies environment(std::shared_ptr<FakeSaliency> saliency,
                                       test::FakeTime& time) {
    SmartCropper::Dependencies env;
    env.analyzer = std::move(saliency);
    env.scheduler = &time;
    return env;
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
    // A box along the bottom edge of the normalised square (origin lower left).
    const QImage image = test::busyPicture(QSize(500, 999));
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
        {"window on a wide background", windowOnBackground(), QRect(101, 53, 150, 120)},
        {"one colour", test::pictureWithRect(QSize(300, 200), grey, QRect(), grey), std::nullopt},
        // Differences of exactly 10 in every channel are still background.
        {"difference of 10",
         test::pictureWithRect(QSize(300, 200), grey, QRect(40, 40, 100, 80), QColor(110, 110, 90)),
         std::nullopt},
        // 11 in one channel is not.
        {"difference of 11",
         test::pictureWithRect(QSize(300, 200), grey, QRect(40, 40, 100, 80),
                               QColor(100, 111, 100)),
         QRect(40, 40, 100, 80)},
        // Results of 10 pixels or less in either side are rejected, however large the saving.
        {"ten wide", test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 10, 80), Qt::black),
         std::nullopt},
        {"eleven wide",
         test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 11, 80), Qt::black),
         QRect(16, 40, 11, 80)},
        {"ten high", test::pictureWithRect(QSize(300, 200), grey, QRect(16, 40, 80, 10), Qt::black),
         std::nullopt},
        // Keeping more than 85 % of the pixels is no crop.
        {"small border",
         test::pictureWithRect(QSize(300, 200), grey, QRect(5, 5, 290, 190), Qt::black),
         std::nullopt},
        // A detail that falls between the sampled columns does not stop the trim.
        {"between samples",
         test::pictureWithRect(QSize(300, 200), grey, QRect(3, 150, 4, 4), Qt::black),
         std::nullopt},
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

TEST(SmartCropperGeometry, BorderTrimSamplesEveryEighthColumn) {
    // A window whose left edge sits between sampled columns: the rows find it through the sample
    // at column 16, the left and right edges come from scanning every column.
    const QImage image = windowOnBackground(QSize(400, 300), QRect(13, 20, 6, 200));
    EXPECT_EQ(SmartCropper::borderTrimRect(image), std::nullopt);  // 6 wide: too narrow
    const QImage wider = windowOnBackground(QSize(400, 300), QRect(13, 20, 30, 200));
    EXPECT_EQ(SmartCropper::borderTrimRect(wider), QRect(13, 20, 30, 200));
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
    const QImage image = test::busyPicture(QSize(999, 777));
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
                  image.copy(101, 53, 150, 120));
        EXPECT_TRUE(logs.messages(QStringLiteral("SmartCropper")).isEmpty());
    }
    {
        test::LogCapture logs;
        auto saliency = std::make_shared<FakeSaliency>();
        saliency->failure = QStringLiteral("analysis broke");
        EXPECT_EQ(test::runToEnd(SmartCropper::crop(image, environment(saliency, time)), &time),
                  image.copy(101, 53, 150, 120));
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
    EXPECT_EQ(result, image.copy(101, 53, 150, 120));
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
