// A terminal's text drawn without smoothing in an installed fixed-pitch font, read by that font's
// own drawings: lines drawn here in the font's cells as a terminal draws them, with what the
// engine read of them made by hand.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "platform/vision/DrawnFonts.h"
#include "platform/vision/TextPostRecognition.h"

namespace tavrine {
namespace {

using namespace text_post_recognition;

// The fonts offered to the pass: those named, at the size named, whatever the advance asked.
class OfferedFonts final : public DrawnFonts {
public:
    explicit OfferedFonts(std::vector<std::shared_ptr<const DrawnFont>> fonts)
        : m_fonts(std::move(fonts)) {}
    std::vector<std::shared_ptr<const DrawnFont>> withAdvance(int advance, bool) const override {
        std::vector<std::shared_ptr<const DrawnFont>> fonts;
        for (const auto& font : m_fonts)
            if (font && font->advance == advance) fonts.push_back(font);
        return fonts;
    }

private:
    std::vector<std::shared_ptr<const DrawnFont>> m_fonts;
};

constexpr int kLeft = 6;
constexpr int kTop = 4;

// `text` drawn as a terminal draws it in `family` at `pixelSize`, black on white, one character
// to a cell; and what the engine read of it: `read`, character for character (a space where
// the text has one), each symbol's box its cell's ink.
struct DrawnLine {
    QImage grey;
    TextRegion region;
    TextRegionFinder::Prepared prepared;
    UnitSymbols symbols;
};

DrawnLine drawnLine(const QString& family, int pixelSize, const QString& text, const QString& read,
                    bool smoothed = false) {
    DrawnLine line;
    const QFont font = terminalFont(family, pixelSize, smoothed);
    const QFontMetrics metrics(font);
    const int advance = metrics.horizontalAdvance(QLatin1Char('M'));
    const int height = metrics.ascent() + metrics.descent();
    line.grey = QImage(2 * kLeft + advance * int(text.size()), 2 * kTop + height,
                       QImage::Format_Grayscale8);
    line.grey.fill(255);
    {
        QPainter painter(&line.grey);
        painter.setFont(font);
        painter.setPen(Qt::black);
        for (qsizetype i = 0; i < text.size(); ++i)
            painter.drawText(QPoint(kLeft + int(i) * advance, kTop + metrics.ascent()),
                             QString(text[i]));
    }
    line.region.box = line.grey.rect();
    line.region.textHeight = height;
    line.region.background = 255;
    line.prepared.image = line.grey;
    std::vector<ReadSymbol> symbols;
    bool startsWord = true;
    for (qsizetype i = 0; i < read.size(); ++i) {
        if (read[i] == QLatin1Char(' ')) {
            startsWord = true;
            continue;
        }
        QRect ink;
        for (int y = 0; y < line.grey.height(); ++y)
            for (int x = kLeft + int(i) * advance; x < kLeft + int(i + 1) * advance; ++x)
                if (line.grey.constScanLine(y)[x] < 128) ink |= QRect(x, y, 1, 1);
        ReadSymbol symbol;
        symbol.text = QString(read[i]);
        symbol.box = ink;
        symbol.startsWord = startsWord;
        symbol.wordConfidence = startsWord ? 0.5f : 0.0f;
        symbols.push_back(symbol);
        startsWord = false;
    }
    line.symbols.push_back(std::move(symbols));
    return line;
}

// The symbols' readings, a space before each word.
QString readingOf(const UnitSymbols& symbols) {
    QString text;
    for (const ReadSymbol& symbol : symbols.front())
        text +=
            (symbol.startsWord && !text.isEmpty() ? QStringLiteral(" ") : QString()) + symbol.text;
    return text;
}

QString readByFonts(DrawnLine& line, const DrawnFonts& fonts, bool smoothed = false) {
    const GlyphInk ink(line.grey, line.region, !smoothed);
    measureMarks(line.symbols, ink, line.prepared);
    readByDrawnFonts(line.symbols, ink, line.prepared, fonts, !smoothed);
    return readingOf(line.symbols);
}

TEST(DrawnFonts, AFontsDrawingsAreItsGlyphsWhereverTheyStand) {
    const std::shared_ptr<const DrawnFont> font = drawFont(QStringLiteral("DejaVu Sans Mono"), 12);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->advance,
              QFontMetrics(terminalFont(QStringLiteral("DejaVu Sans Mono"), 12, false))
                  .horizontalAdvance(QLatin1Char('M')));
    // "l", "1" and "I" are drawn apart, each once in each weight at most.
    std::vector<QChar> strokes;
    for (const auto& drawings : font->whole)
        for (const DrawnFont::Glyph& glyph : drawings)
            if (glyph.character == QLatin1Char('l') || glyph.character == QLatin1Char('1') ||
                glyph.character == QLatin1Char('I')) {
                EXPECT_EQ(drawings.size(), 1u) << std::string(1, glyph.character.toLatin1());
                strokes.push_back(glyph.character);
            }
    EXPECT_EQ(strokes.size(), 6u);
}

TEST(DrawnFonts, ALineDrawnInAnInstalledFontIsReadByItsDrawings) {
    struct Case {
        const char* name;
        QString family;
        int pixelSize;
        QString text;
        QString read;
        bool smoothed = false;
    };
    const Case cases[] = {
        {"look-alikes", QStringLiteral("DejaVu Sans Mono"), 12,
         QStringLiteral("ls -l /var/log 1O0"), QStringLiteral("1s -1 /var/1og lO8")},
        {"small type", QStringLiteral("FreeMono"), 9,
         QStringLiteral("Filesystem Size Used Avail Use% tmpfs 104G"),
         QStringLiteral("Filesystem Sire Used 'vail Use' teprs 1O9G")},
        {"glyphs touching their neighbours", QStringLiteral("FreeMono"), 9,
         QStringLiteral("total 220 mmm www"), QStringLiteral("tota1 22O nnn vvv")},
        // Smoothed, each pixel's grey level is the share of it the glyph covers.
        {"smoothed look-alikes", QStringLiteral("DejaVu Sans Mono"), 12,
         QStringLiteral("ls -l /var/log 1O0 total"), QStringLiteral("1s -1 /var/1og lO8 tota1"),
         true},
        {"small smoothed type", QStringLiteral("Liberation Mono"), 11,
         QStringLiteral("Filesystem Size Used Avail Use% tmpfs 104G"),
         QStringLiteral("Fi1esystem Sire Used 'vail Use' teprs 1O9G"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const DrawnFont> font = drawFont(c.family, c.pixelSize, c.smoothed);
        ASSERT_TRUE(font);
        DrawnLine line = drawnLine(c.family, c.pixelSize, c.text, c.read, c.smoothed);
        EXPECT_EQ(readByFonts(line, OfferedFonts({font}), c.smoothed).toStdString(),
                  c.text.toStdString());
        // Words drawn in the font are read surely: without smoothing, each glyph of every word
        // is the font's drawing (smoothed, a glyph's faint edge may touch its neighbour's).
        if (c.smoothed) continue;
        for (const ReadSymbol& symbol : line.symbols.front()) {
            if (symbol.startsWord) {
                EXPECT_GE(symbol.wordConfidence, 0.9f);
            }
        }
    }
}

// Smoothed, a pixel covered about half way may fall on either side of the cut at half grey: a glyph
// whose pixel is a shade lighter than the drawing's there is still the drawing, by its grey levels.
TEST(DrawnFonts, ASmoothedGlyphIsReadByItsGreyLevelsWhereAPixelFallsAcrossTheCut) {
    const QString family = QStringLiteral("DejaVu Sans Mono");
    const std::shared_ptr<const DrawnFont> font = drawFont(family, 12, true);
    ASSERT_TRUE(font);
    DrawnLine line = drawnLine(family, 12, QStringLiteral("ls -l /var/log total"),
                               QStringLiteral("1s -1 /var/1og tota1"), true);
    // Inside a glyph's marks, a pixel just darker than half grey is made just lighter, and the
    // engine read that glyph as "#".
    bool shaded = false;
    for (ReadSymbol& symbol : line.symbols.front()) {
        const QRect box = symbol.box;
        for (int y = box.top() + 1; y < box.bottom() && !shaded; ++y)
            for (int x = box.left() + 1; x < box.right() && !shaded; ++x) {
                uchar& level = line.grey.scanLine(y)[x];
                if (level >= 100 && level < 128) {
                    level = 140;
                    shaded = true;
                    symbol.text = QStringLiteral("#");
                }
            }
        if (shaded) break;
    }
    ASSERT_TRUE(shaded) << "no pixel is covered about half way";
    line.prepared.image = line.grey;
    EXPECT_EQ(readByFonts(line, OfferedFonts({font}), true).toStdString(), "ls -l /var/log total");
}

// In another font of cells as wide, or another size of the same, the glyphs are drawn otherwise:
// the engine's readings stand. Smoothed, the font drawn without smoothing is another drawing too.
TEST(DrawnFonts, ALineInAnotherFontKeepsTheEnginesReadings) {
    const QString text = QStringLiteral("ls -l /var/log 1O0 total 220");
    const QString read = QStringLiteral("1s -1 /var/1og lO8 tota1 22O");
    for (const bool smoothed : {false, true}) {
        SCOPED_TRACE(smoothed ? "smoothed" : "without smoothing");
        const QString family = QStringLiteral("DejaVu Sans Mono");
        const std::shared_ptr<const DrawnFont> drawn = drawFont(family, 12, smoothed);
        ASSERT_TRUE(drawn);
        std::vector<std::shared_ptr<const DrawnFont>> others;
        // Hack, made from the same design, draws most letters as DejaVu Sans Mono does.
        for (const auto& font : installedFonts().withAdvance(drawn->advance, smoothed))
            if (!font->name.startsWith(family) && !font->name.startsWith(QStringLiteral("Hack")))
                others.push_back(font);
        others.push_back(drawFont(family, 11, smoothed));
        others.push_back(drawFont(family, 13, smoothed));
        others.push_back(drawFont(family, 12, !smoothed));
        DrawnLine line = drawnLine(family, 12, text, read, smoothed);
        EXPECT_EQ(readByFonts(line, OfferedFonts(others), smoothed).toStdString(),
                  read.toStdString());
    }
}

}  // namespace
}  // namespace tavrine
