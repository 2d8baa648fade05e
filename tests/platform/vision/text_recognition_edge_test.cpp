// Text at the edges of a capture: an area taken around windows with their frames cuts through
// whatever the desktop shows above and below them, and what is left of those glyphs is not text.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>

#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

const QStringList kLeftWindow = {
    QStringLiteral("Compile the parser"),
    QStringLiteral("Old stone bridges"),
    QStringLiteral("The river carries"),
};
const QStringList kRightWindow = {
    QStringLiteral("Backups run nightly"),
    QStringLiteral("Open the settings"),
    QStringLiteral("Total due 1,284.50"),
};
// The baselines of the windows' lines and of the desktop's captions above and below them.
constexpr int kFirstLineBaseline = 130;
constexpr int kLineSpacing = 20;
constexpr int kUpperCaptionBaseline = 50;
constexpr int kLowerCaptionBaseline = 290;

// A desktop (a gradient under large bold captions in a light colour) with two white windows
// of monospace text between two rows of captions; 920 x 340.
QImage desktopWithWindows() {
    QImage image(920, 340, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient gradient(0, 0, 1920, 1080);
    gradient.setColorAt(0, QColor(32, 64, 120));
    gradient.setColorAt(0.5, QColor(180, 90, 40));
    gradient.setColorAt(1, QColor(20, 140, 100));
    p.fillRect(image.rect(), gradient);
    QFont caption(QStringLiteral("DejaVu Sans"));
    caption.setPixelSize(37);
    caption.setBold(true);
    p.setFont(caption);
    p.setPen(QColor(240, 240, 200));
    for (int y : {kUpperCaptionBaseline, kLowerCaptionBaseline})
        p.drawText(-60, y, QStringLiteral("Quarterly report  \u2014  draft %1").arg(y + 480));

    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPixelSize(16);
    p.setFont(mono);
    for (const auto& [left, lines] : {std::pair{10, kLeftWindow}, std::pair{500, kRightWindow}}) {
        p.fillRect(QRect(left, kFirstLineBaseline - 40, 405, 6 * kLineSpacing + 20), Qt::white);
        p.setPen(Qt::black);
        for (int i = 0; i < lines.size(); ++i)
            p.drawText(left + 4, kFirstLineBaseline + i * kLineSpacing, lines[i]);
    }
    return image;
}

class TextRecognitionAtTheEdges : public test::RecognitionTest {};

TEST_F(TextRecognitionAtTheEdges, GlyphsCutByTheTopOrBottomAreLeftOutAndWholeTextTouchingItIsRead) {
    const QImage desktop = desktopWithWindows();
    const int lastBaseline = kFirstLineBaseline + 2 * kLineSpacing;

    struct Case {
        const char* name;
        QRect area;
    };
    const Case cases[] = {
        // The upper captions' feet at the top, the lower ones' heads at the bottom.
        {"captions cut at the top and the bottom",
         QRect(0, kUpperCaptionBaseline - 12, 920, kLowerCaptionBaseline - kUpperCaptionBaseline)},
        {"captions cut at the top", QRect(0, kUpperCaptionBaseline - 12, 920, 200)},
        {"captions cut at the bottom", QRect(0, 80, 920, kLowerCaptionBaseline - 8 - 80)},
        // Taken tight around the windows' text: its first and last lines touch the edges whole.
        {"whole lines touching the edges",
         QRect(0, kFirstLineBaseline - 12, 920, lastBaseline - kFirstLineBaseline + 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = desktop.copy(c.area);
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const QStringList read = test::textsOf(m_engine.recognize(image, level));
            EXPECT_EQ(read.join(QStringLiteral(" | ")).toStdString(),
                      (kLeftWindow + kRightWindow).join(QStringLiteral(" | ")).toStdString());
        }
    }
}

}  // namespace
}  // namespace tavrine
