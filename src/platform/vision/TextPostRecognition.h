#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vision/TextRecognitionEngine.h"
#include "platform/vision/TextRegionFinder.h"

// What follows the engine's reading of a capture's units: its symbols corrected by the pixels of
// their glyphs, parted into words by the ink, and the lines that are no text left out. The engine
// (TesseractTextRecognitionEngine) reads each unit and hands over what it read.
namespace tavrine::text_post_recognition {

// What the pixels of a terminal's glyphs say of the engine's reading of them. A terminal draws each
// character in a cell of its own, smoothed or not: the character's pixels are the same wherever it
// stands, and the engine's boxes of its symbols hold exactly their ink.
class GlyphInk {
public:
    GlyphInk(const QImage& grey, const TextRegion& region) : m_grey(grey) {
        const QRect area = region.box.intersected(grey.rect());
        int darkest = 255;
        int lightest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uchar* row = grey.constScanLine(y);
            for (int x = area.left(); x <= area.right(); ++x) {
                darkest = std::min<int>(darkest, row[x]);
                lightest = std::max<int>(lightest, row[x]);
            }
        }
        const int background = region.background;
        const int ink = background - darkest >= lightest - background ? darkest : lightest;
        m_lighter = ink > background;
        m_threshold = (ink + background) / 2;
        m_valid = std::abs(ink - background) >= 32;
        m_background = uchar(background);
    }

    bool valid() const { return m_valid; }

    // The marks of the pixels whose middles lie in `box` (image pixels), trimmed to their ink:
    // empty when there is none, or when they go on beyond it.
    struct Marks {
        QRect box;  // in image pixels
        std::vector<uint8_t> on;
        bool at(int x, int y) const { return on[size_t(y) * size_t(box.width()) + size_t(x)]; }
        QByteArray key(int baseline) const {
            QByteArray k;
            k.reserve(int(on.size()) + 12);
            for (int v : {box.top() - baseline, box.width(), box.height()})
                k.append(reinterpret_cast<const char*>(&v), sizeof v);
            for (uint8_t bit : on) k.append(char(bit));
            return k;
        }
    };
    Marks marksIn(const QRectF& box) const {
        const QRect pixels =
            QRect(QPoint(int(std::ceil(box.left() - 0.5)), int(std::ceil(box.top() - 0.5))),
                  QPoint(int(std::floor(box.right() - 0.5)), int(std::floor(box.bottom() - 0.5))))
                .intersected(m_grey.rect());
        Marks marks;
        const QRect ink = inkIn(pixels);
        if (ink.isEmpty()) return marks;
        // The engine's box of a terminal's glyph is the box of its marks, and the glyph
        // stands apart from its neighbours: marks in a box much larger, or going on beyond it,
        // are not one whole glyph.
        if (ink.left() - pixels.left() > 1 || pixels.right() - ink.right() > 1 ||
            ink.top() - pixels.top() > 1 || pixels.bottom() - ink.bottom() > 1)
            return marks;
        const QRect ring = ink.adjusted(-1, -1, 1, 1).intersected(m_grey.rect());
        for (int y = ring.top(); y <= ring.bottom(); ++y)
            for (int x = ring.left(); x <= ring.right(); ++x)
                if (!ink.contains(x, y) && isInk(x, y)) return marks;
        marks.box = ink;
        marks.on.resize(size_t(ink.width()) * size_t(ink.height()));
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x)
                marks.on[size_t(y) * size_t(ink.width()) + size_t(x)] =
                    isInk(ink.left() + x, ink.top() + y);
        return marks;
    }

    // The box of the ink among `pixels` (image pixels); empty when there is none.
    QRect inkIn(const QRect& pixels) const {
        const QRect area = pixels.intersected(m_grey.rect());
        QRect ink;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (isInk(x, y)) ink |= QRect(x, y, 1, 1);
        return ink;
    }

    // The grey levels of a whole glyph's marks and of the pixels around them, as drawn: the same
    // glyph drawn anywhere in one window, in one colour and at one offset within its pixels, has
    // the same levels, and glyphs alike only where cut at half grey ("l" and "1" of a small
    // smoothed font, which differ only in the faint pixels of their smoothing) have different ones.
    QByteArray greyLevels(const Marks& marks) const {
        const QRect around = marks.box.adjusted(-1, -1, 1, 1);
        QByteArray key;
        key.reserve(int(around.width()) * int(around.height()));
        for (int y = around.top(); y <= around.bottom(); ++y)
            for (int x = around.left(); x <= around.right(); ++x)
                key.append(
                    char(m_grey.rect().contains(x, y) ? m_grey.constScanLine(y)[x] : m_background));
        return key;
    }

private:
    bool isInk(int x, int y) const {
        const int v = m_grey.constScanLine(y)[x];
        return m_lighter ? v > m_threshold : v < m_threshold;
    }

    const QImage& m_grey;
    int m_threshold = 128;
    uchar m_background = 255;
    bool m_lighter = false;
    bool m_valid = false;
};

// One symbol as the engine read it, its box in the prepared image's pixels (null when the engine
// gave none), whether the engine began a word with it, and the marks its box holds whole in the
// image (measureMarks; empty when it holds none whole).
struct ReadSymbol {
    QString text;
    QRect box;
    bool startsWord = false;
    QRect wordBox;
    float wordConfidence = 0.0f;
    GlyphInk::Marks marks;
};

// The symbols a unit read, line by line.
using UnitSymbols = std::vector<std::vector<ReadSymbol>>;

// A whole glyph of a terminal's line, by its marks and their height on the line (the same glyph
// drawn anywhere has the same shape) and by its grey levels (GlyphInk::greyLevels), whether its
// line's cells are a whole number of pixels wide (cellOf), and where it was read: in which unit,
// line and symbol.
struct DrawnGlyph {
    QByteArray shape;
    QByteArray grey;
    bool wholePixelCells = true;
    size_t unit = 0;
    size_t line = 0;
    size_t symbol = 0;
};

// What the engine read of one unit: the image it read, each line's symbols (their boxes in that
// image's pixels), whether its type is smoothed, and its terminals' whole glyphs.
struct UnitRead {
    TextRegionFinder::Prepared prepared;
    UnitSymbols symbols;
    bool smoothed = true;
    std::vector<DrawnGlyph> drawn;
};

// One unit the engine reads: a line, or several read as one block of rows.
struct Unit {
    // The line, or for a block the box of its lines with the ink of each as its cells.
    TextRegion region;
    // Several lines read as one block of rows.
    bool block = false;
    // A line on its own: neither a row of several cells nor one of a block of lines, while other
    // lines were found elsewhere in the image.
    bool alone = false;
};

// The height of a region's type in image pixels.
int typeHeightOf(const TextRegion& region);

void measureMarks(UnitSymbols& lines, const GlyphInk& ink,
                  const TextRegionFinder::Prepared& prepared);
void readCaseTwinsOnce(UnitSymbols& lines);
void readUnderscoreRuns(UnitSymbols& lines, const GlyphInk& ink,
                        const TextRegionFinder::Prepared& prepared);
std::vector<DrawnGlyph> readAsDrawn(UnitSymbols& lines, const GlyphInk& ink,
                                    const TextRegionFinder::Prepared& prepared,
                                    bool withoutSmoothing);
void readGlyphsAlike(std::vector<UnitRead>& units);
QList<RecognizedLine> textOf(const QImage& grey, const Unit& unit, const UnitRead& unitRead,
                             size_t lines, TextRecognitionLevel level);

}  // namespace tavrine::text_post_recognition
