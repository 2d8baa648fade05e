// How far small type is enlarged before recognition: type drawn without smoothing (a terminal's
// bitmap font) by a whole factor, smoothed type by whatever brings it to the height the engine
// reads best.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include "platform/vision/TextRecognitionEngine.h"
#include "platform/vision/TextRegionFinder.h"

namespace tavrine {
namespace {

struct Drawn {
    const char* name;
    bool smoothed;
    QColor ink;
    QColor paper;
    const char* text;  // empty: nothing drawn
    bool drawnWithoutSmoothing;
};

QImage draw(const Drawn& c) {
    QImage image(220, 24, QImage::Format_RGB32);
    image.fill(c.paper);
    QPainter p(&image);
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(11);
    f.setStyleStrategy(c.smoothed ? QFont::PreferAntialias : QFont::NoAntialias);
    p.setRenderHint(QPainter::TextAntialiasing, c.smoothed);
    p.setFont(f);
    p.setPen(c.ink);
    p.drawText(4, 16, QString::fromLatin1(c.text));
    return image;
}

TEST(TextRecognitionScale, TellsTypeDrawnWithoutSmoothingFromSmoothedType) {
    const Drawn cases[] = {
        {"bitmap dark on light", false, QColor(20, 20, 20), Qt::white, "09:14:02 GET /index.html",
         true},
        {"bitmap amber on black", false, QColor(255, 176, 0), Qt::black, "worker 3 restarted: ok.",
         true},
        {"smoothed dark on light", true, QColor(20, 20, 20), Qt::white, "09:14:02 GET /index.html",
         false},
        {"smoothed light on dark", true, QColor(230, 230, 230), QColor(40, 40, 40),
         "worker 3 restarted: ok.", false},
        {"nothing drawn", false, Qt::black, Qt::white, "", false},
    };
    for (const Drawn& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage grey = TextRegionFinder::grey(draw(c));
        EXPECT_EQ(isDrawnWithoutSmoothing(grey, QRect(2, 2, 200, 20)), c.drawnWithoutSmoothing);
    }
}

TEST(TextRecognitionScale, EnlargesSmallTypeWithoutSmoothingByAWholeFactor) {
    struct Case {
        int typeHeight;
        bool withoutSmoothing;
        TextRecognitionLevel level;
        bool whole;      // the scale is a whole number
        double atLeast;  // and at least this
    };
    const Case cases[] = {
        // A 6x13 terminal font's 13 pixel rows, a 6x10's 10, line numbers at 9.
        {13, true, TextRecognitionLevel::fast, true, 3.0},
        {13, true, TextRecognitionLevel::accurate, true, 3.0},
        {10, true, TextRecognitionLevel::fast, true, 3.0},
        {9, true, TextRecognitionLevel::accurate, true, 4.0},
        {14, true, TextRecognitionLevel::fast, true, 2.0},
        // Smoothed type of the same sizes keeps its fractional scale.
        {13, false, TextRecognitionLevel::fast, false, 2.1},
        {10, false, TextRecognitionLevel::accurate, false, 2.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.typeHeight << " px, without smoothing "
                                        << c.withoutSmoothing << ", level " << int(c.level));
        const double scale = recognitionScale(c.typeHeight, c.withoutSmoothing, c.level);
        EXPECT_EQ(scale == std::floor(scale), c.whole) << scale;
        EXPECT_GE(scale, c.atLeast);
    }
    // Type large enough to be read as it is is left alone, smoothed or not.
    for (bool withoutSmoothing : {false, true})
        EXPECT_EQ(recognitionScale(30, withoutSmoothing, TextRecognitionLevel::fast), 1.0);
}

}  // namespace
}  // namespace tavrine
