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
    // A prompt drawn before the text in these two colours ("user@host" and ":~"), and how many
    // colours of ink the text is taken to be in.
    QColor user = QColor();
    QColor path = QColor();
    int inkColours = 1;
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
    int x = 4;
    const auto run = [&](const QColor& colour, const QString& text) {
        if (!colour.isValid()) return;
        p.setPen(colour);
        p.drawText(x, 16, text);
        x += p.fontMetrics().horizontalAdvance(text);
    };
    run(c.user, QStringLiteral("ana@db1"));
    run(c.path, QStringLiteral(":~$ "));
    run(c.ink, QString::fromLatin1(c.text));
    return image;
}

TEST(TextRecognitionScale, TellsTypeDrawnWithoutSmoothingFromSmoothedType) {
    const QColor green(0, 205, 0);
    const QColor blue(92, 92, 255);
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
        // A shell's prompt in green and blue before a black command: drawn without smoothing in
        // three colours, not in one; smoothed type stays smoothed in as many.
        {"bitmap prompt, three colours", false, Qt::black, Qt::white, "ls -l /var/log", true, green,
         blue, 3},
        {"bitmap prompt, one colour", false, Qt::black, Qt::white, "ls -l /var/log", false, green,
         blue, 1},
        {"smoothed prompt, three colours", true, Qt::black, Qt::white, "ls -l /var/log", false,
         green, blue, 3},
    };
    for (const Drawn& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage grey = TextRegionFinder::grey(draw(c));
        EXPECT_EQ(isDrawnWithoutSmoothing(grey, QRect(2, 2, 200, 20), c.inkColours),
                  c.drawnWithoutSmoothing);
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

// Rows of a bitmap terminal font set close together: each row is one run of ink, whatever the
// type height of the line they were found as.
TEST(TextRecognitionScale, MeasuresTheRowsOfTypeDrawnWithoutSmoothing) {
    struct Case {
        const char* name;
        int pixelSize;
        int rowStep;
        int rows;
        int lowest;  // the row height measured lies in [lowest, highest]
        int highest;
    };
    const Case cases[] = {
        {"three rows of 10 px type, 12 apart", 10, 12, 3, 7, 11},
        {"three rows of 13 px type, 15 apart", 13, 15, 3, 9, 14},
        {"one row of 13 px type", 13, 15, 1, 9, 14},
        {"nothing drawn", 13, 15, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(240, 60, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter p(&image);
        QFont f(QStringLiteral("DejaVu Sans Mono"));
        f.setPixelSize(c.pixelSize);
        f.setStyleStrategy(QFont::NoAntialias);
        p.setRenderHint(QPainter::TextAntialiasing, false);
        p.setFont(f);
        p.setPen(QColor(255, 176, 0));
        for (int r = 0; r < c.rows; ++r)
            p.drawText(4, 4 + c.pixelSize + r * c.rowStep, QStringLiteral("Jun 02 [812]: gyp|"));
        p.end();
        const QImage grey = TextRegionFinder::grey(image);
        const int height = inkRowHeight(grey, QRect(0, 0, 240, 60));
        EXPECT_GE(height, c.lowest);
        EXPECT_LE(height, c.highest);
    }
    // Rows 10 pixels high are enlarged further than rows 13 high, each by a whole factor.
    EXPECT_GT(recognitionScale(9, true, TextRecognitionLevel::fast),
              recognitionScale(11, true, TextRecognitionLevel::fast));
}

}  // namespace
}  // namespace tavrine
