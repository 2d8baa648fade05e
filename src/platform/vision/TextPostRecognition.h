#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/vision/DrawnFonts.h"
#include "platform/vision/TextRecognitionEngine.h"
#include "platform/vision/TextRegionFinder.h"

// What follows the engine's reading of a capture: the symbols it read of each unit (a line, or a
// block of rows) are checked against the pixels of their glyphs, parted into words by the ink,
// and what is no text is left out. The engine (TesseractTextRecognitionEngine) reads the units
// and hands their symbols over; nothing here calls it, so every pass runs on a table of symbols
// made by hand.
//
// The passes, in the order they run; each says what it may change and on what evidence.
//
// On one unit, on its worker, as soon as the engine has read it (correctUnitRead):
//  1. readCaseTwinsOnce: a symbol's text, and drops a symbol: a letter read as its capital and
//     its small letter ("Cc") in boxes that begin together is read once, as the capital. By the
//     engine's boxes.
//  2. measureMarks: no reading; gives each symbol the marks its box holds whole (the ink cut half
//     way between the background and the ink), the evidence of the passes after it.
//  3. readUnderscoreRuns: a symbol's text, and adds symbols: a lone "_" over a bar several glyphs
//     wide is as many underscores; in a terminal's cells, an underscore the engine read as
//     nothing, as a space or inside its neighbour's box is added. By a solid bar of ink on or
//     below the baseline, as wide as the glyphs' step or the empty cells.
// 3a. dropInklessSymbols: drops a sign (no letter or digit) of smoothed type outside a terminal's
//     cells whose box holds no ink in the image the engine read (what it made up in the blank
//     between a table's cells). By the prepared image's pixels.
//  4. readAsDrawn: in lines set in a terminal's cells only, drops a symbol (a glyph read twice in
//     one cell, by whose box holds its marks whole; a box astray is moved to its ink), a symbol's
//     text (a zero marked inside by a slash or a dot, read as "8", "6", "9", "@" or "O", is "0";
//     a "G" read as "6" is "G"; a stroke read as "l", "I", "|" or "i" whose flag slants down to the
//     left of its stem's top is "1"; a ring around an inner bowl with a hole of its own is "@"; a
//     stroke as tall as the type leaning right, read as "f", "t" or a quote, is "/")
//     and, in type drawn without smoothing, more of them (dots read as "," ";" "3" are "." or ":",
//     a dot with a tail below the baseline read as "." or "-" is ",", these points also where the
//     engine's other boxes in the line went astray; square brackets read as round ones are
//     square, a curve of single pixels flat in its middle is a round bracket, a stroke under a dot
//     is "i" or "j", a ring with a dot in it is "0"). By the marks' parts, holes and shape; by the
//     grey levels a zero whose dot, cut at half grey, joins its sides as an "8"'s waist would, and
//     a small smoothed zero that falls apart at half grey, read as "8", "6", "9" or "@": there its
//     word's confidence is lowered. In smoothed type too, an "O" whose ink hangs under the baseline
//     on one side is a "Q". In any line, a capital "L" whose stem has a serif left of its top only
//     and a foot to the right only is a small "l"
//     ("ALL" for "All"), and in type drawn without smoothing a capital "F" whose top row begins
//     right of its leftmost column is a small "f" ("For" for "for"); there, in cells a whole
//     number of pixels wide, a glyph touching a neighbour, held whole by no box, is cut from it at
//     its cell's sides, and the "F" and "G" checks read the ink of its cell
//     (readTouchingGlyphsByCells).
// 4a. readByDrawnFonts: a symbol's text, and its word's confidence: in a fixed-pitch font
//     installed here (DrawnFonts), a glyph whose marks are the font's own drawing of one
//     character, at its place from the line's baseline and, where the line's glyphs say where its
//     cells stand, from its cell's side, is that character; in smoothed type only where its grey
//     levels are the share of each pixel the drawing covers (kCoverageTolerance); without
//     smoothing, a glyph touching its neighbours, by the ink of its cell. The font is the one whose
//     drawings most of the unit's whole glyphs are (kLeastFontMatches, kLeastFontShare); a word
//     all of whose glyphs it reads so is read surely, and no vote changes them. By the pixels.
// 4b. readRowMark: a unit's symbols: a mark alone at the start of its row, one of a column of
//     alike marks on a terminal's rows (TextRegion::rowMark), that is a tilde by its marks (a
//     stroke across, its crest in its left half over its trough in its right half: isWave) is
//     read as one "~", and kept as text whatever passes 8 and 10 say of a lone sign. By the
//     marks' shape and the column the finder found.
// Over the whole capture, once every unit is read (linesOfText):
//  5. readGlyphsAlike: a symbol's text, and its word's confidence where the evidence is weak:
//     a terminal's glyph read differently here and there takes the reading most glyphs of its
//     window (the unbroken background around its units) drawn with the same grey pixels have
//     (mostCommonReading), never one that the window shows drawn otherwise; between look-alikes
//     (lookAlikes) only on a strong majority; on a weaker one, a reading alike in shape, or in
//     type drawn without smoothing any reading ("4" read "d") and look-alikes, where the window
//     shows the glyph's own reading drawn otherwise or, in such type, the glyph is of one piece
//     and its reading has a dot of its own ("7" read "?"); in such type, where that speaks
//     against every reading of the glyphs of its pixels but one, that one on no majority ("w"
//     read "u" more often than not). By the marks' shape and grey levels, and, for look-alikes
//     drawn with the very same pixels, by the word around them.
// 5a. readGlyphsLeftOut: inserts symbols: a whole glyph in a terminal's cell between two whole
//     glyphs, where the engine read nothing, drawn with the very pixels of glyphs of its window
//     that read alike (by two at least, three times as many as read otherwise), or, in type drawn
//     without smoothing, a point by its marks (dotsOf). By the marks, their grey levels and the
//     cells; an empty cell stays a space.
// On each line of each unit (textOf):
//  6. Spaces: adds a space where the engine ran words together, and in a terminal's cells
//     removes one inside a word. By the cells (wordsByCells: an empty cell parts words, the next
//     cell does not; the cells fitted to the middles of the line's whole
//     letters, the symbols between whole glyphs filling the cells with ink one for one; cells
//     found only from neighbouring glyphs keep the engine's space between two letters as far
//     apart as a space parts proportional type; where too few glyphs are whole, the cells of the
//     line's ink, the columns at their edges weighing least, or, where its glyphs touch, the
//     cells, a fraction of a pixel wide too, at whose step the middles of the engine's boxes of
//     single glyphs stand, each symbol in the cell of its box's middle; a word the engine began
//     beside a cell with ink under its neighbour's box is none), by the ink in smoothed type
//     (wordsRunTogether: a gap as wide as a space, after a comma too in proportional type), by
//     the step between digits in proportional type (digitGroupsRunTogether), and by a gap wider
//     than half the type's height.
//  7. withoutCellWidgets: drops words: a row's cell that begins with a word of one or two signs
//     text does not begin with (a radio button read as "=" or "~"). By the text and the cells.
//  8. textOfRecognizedLine: drops the words at the line's ends that are widgets, or the whole line
//     when it is no text (a pattern, a picture). By the words' text and confidence; a word whose
//     glyphs stand whole in a terminal's cells, an empty cell from its neighbours, is no widget,
//     and a line whose glyphs stand so (glyphsStandInCells) is text at any confidence.
//  9. minimumLineConfidence: drops a line found over clutter or cut by the capture's edge that
//     was read unsurely. By the line's confidence and where it was found.
// 10. isSpeck: drops a line alone among others (in no row, block or column of lines:
//     standsInColumn) that holds no word of two letters or digits, or only such words read
//     unsurely. By the text and the confidence.
namespace tavrine::text_post_recognition {

// What the pixels of a terminal's glyphs say of the engine's reading of them. A terminal draws each
// character in a cell of its own, smoothed or not: the character's pixels are the same wherever it
// stands, and the engine's boxes of its symbols hold exactly their ink.
class GlyphInk {
public:
    // In type drawn without smoothing (`withoutSmoothing`) every pixel is the background's or one
    // of the text's colours: there ink is any pixel clearly apart from the background on the side
    // of the strongest ink, so that a prompt's green and blue glyphs beside black ones have their
    // whole marks. Elsewhere ink is cut half way between the strongest ink and the background.
    GlyphInk(const QImage& grey, const TextRegion& region, bool withoutSmoothing = false)
        : m_grey(grey) {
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
        m_threshold = withoutSmoothing ? (m_lighter ? background + kLeastContrast - 1
                                                    : background - kLeastContrast + 1)
                                       : (ink + background) / 2;
        m_valid = std::abs(ink - background) >= kLeastContrast;
        m_background = uchar(background);
        m_ink = ink;
    }

    bool valid() const { return m_valid; }

    // The marks of the pixels whose middles lie in `box` (image pixels), trimmed to their ink:
    // empty when there is none, or when they go on beyond it.
    struct Marks {
        QRect box;  // in image pixels
        std::vector<uint8_t> on;
        bool at(int x, int y) const { return on[size_t(y) * size_t(box.width()) + size_t(x)]; }
        // The marks as a key: their top above `baseline`, their width and height, then their
        // pixels row by row.
        static constexpr qsizetype kKeyHeader = 3 * qsizetype(sizeof(int));
        QByteArray key(int baseline) const {
            QByteArray k;
            k.reserve(int(kKeyHeader) + int(on.size()));
            for (int v : {box.top() - baseline, box.width(), box.height()})
                k.append(reinterpret_cast<const char*>(&v), sizeof v);
            for (uint8_t bit : on) k.append(char(bit));
            return k;
        }
        // The width of the marks of `key`; 0 when it holds none.
        static int widthOfKey(const QByteArray& key) {
            if (key.size() <= kKeyHeader) return 0;
            int width = 0;
            std::memcpy(&width, key.constData() + sizeof(int), sizeof(int));
            return width;
        }
    };
    Marks marksIn(const QRectF& box) const {
        const QRect pixels = pixelsIn(box);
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
        return marksOf(ink);
    }

    // Whether any pixel whose middle lies in `box` (image pixels) is ink, cut at half way: a glyph
    // drawn in a fainter colour than the line's strongest (a shell prompt's green beside its black
    // commands) has none.
    bool holdsInk(const QRectF& box) const { return !inkIn(pixelsIn(box)).isEmpty(); }

    // The marks among `pixels` (image pixels), trimmed to their ink, whether or not they go on
    // beyond them: a glyph cut from a neighbour it touches at the side of its cell.
    Marks marksCutIn(const QRect& pixels) const {
        const QRect ink = inkIn(pixels);
        return ink.isEmpty() ? Marks() : marksOf(ink);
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

    // Whether any of `pixels` (image pixels) stands off the background as far as ink does: faint
    // ink too, text drawn in a colour of less contrast than the line's strongest, which the
    // marks, cut at half way, leave out.
    bool anyInkIn(const QRect& pixels) const {
        const QRect area = pixels.intersected(m_grey.rect());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uchar* row = m_grey.constScanLine(y);
            for (int x = area.left(); x <= area.right(); ++x)
                if (std::abs(int(row[x]) - int(m_background)) >= kLeastContrast) return true;
        }
        return false;
    }

    // How far the pixels of each column of `pixels` (image pixels) stand off the background,
    // summed, left to right: faint ink and the smoothing of glyphs weigh little, ink of any colour
    // counts. 0 for the columns outside the image.
    std::vector<int> inkPerColumn(const QRect& pixels) const {
        std::vector<int> columns(size_t(std::max(0, pixels.width())), 0);
        const QRect area = pixels.intersected(m_grey.rect());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uchar* row = m_grey.constScanLine(y);
            for (int x = area.left(); x <= area.right(); ++x)
                columns[size_t(x - pixels.left())] += std::abs(int(row[x]) - int(m_background));
        }
        return columns;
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

    // How much of each pixel of the marks' box and the ring around it the ink covers, as a share
    // of the way from the background to the strongest ink (255 all of it), row by row: a smoothed
    // glyph's coverage as its font draws it.
    std::vector<uint8_t> coverageOf(const Marks& marks) const {
        const QByteArray levels = greyLevels(marks);
        std::vector<uint8_t> coverage(size_t(levels.size()));
        const int span = m_ink - int(m_background);
        for (qsizetype i = 0; i < levels.size(); ++i)
            coverage[size_t(i)] = uint8_t(std::clamp(
                (int(uchar(levels[i])) - int(m_background)) * 255 / (span == 0 ? 1 : span), 0,
                255));
        return coverage;
    }

private:
    // The least difference of grey levels between a terminal's ink and its background for its
    // marks to be cut at half way. Not measured: below it, noise and the smoothing of faint text
    // decide which pixels are ink.
    static constexpr int kLeastContrast = 32;

    // The pixels whose middles lie in `box` (image pixels).
    QRect pixelsIn(const QRectF& box) const {
        return QRect(
                   QPoint(int(std::ceil(box.left() - 0.5)), int(std::ceil(box.top() - 0.5))),
                   QPoint(int(std::floor(box.right() - 0.5)), int(std::floor(box.bottom() - 0.5))))
            .intersected(m_grey.rect());
    }

    bool isInk(int x, int y) const {
        const int v = m_grey.constScanLine(y)[x];
        return m_lighter ? v > m_threshold : v < m_threshold;
    }

    // The marks of the pixels of `ink` (image pixels).
    Marks marksOf(const QRect& ink) const {
        Marks marks;
        marks.box = ink;
        marks.on.resize(size_t(ink.width()) * size_t(ink.height()));
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x)
                marks.on[size_t(y) * size_t(ink.width()) + size_t(x)] =
                    isInk(ink.left() + x, ink.top() + y);
        return marks;
    }

    const QImage& m_grey;
    int m_threshold = 128;
    uchar m_background = 255;
    int m_ink = 0;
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
    // Read by the drawings of the font it is drawn in (readByDrawnFonts): no vote changes it.
    bool readByFont = false;
};

// The symbols a unit read, line by line.
using UnitSymbols = std::vector<std::vector<ReadSymbol>>;

// A whole glyph of a terminal's line, by its marks and their height on the line (the same glyph
// drawn anywhere has the same shape), by its grey levels (GlyphInk::greyLevels) and by the cell of
// its line (cellOf, in half pixels), and where it was read: in which unit, line and symbol.
struct DrawnGlyph {
    QByteArray shape;
    QByteArray grey;
    int cell = 0;
    size_t unit = 0;
    size_t line = 0;
    size_t symbol = 0;
};

// What the engine read of one unit: the image it read, each line's symbols (their boxes in that
// image's pixels), whether its type is smoothed, its terminals' whole glyphs, and its box in the
// image.
struct UnitRead {
    TextRegionFinder::Prepared prepared;
    UnitSymbols symbols;
    bool smoothed = true;
    std::vector<DrawnGlyph> drawn;
    QRect area;
    // The unit is a mark read by its shape (readRowMark).
    bool readByShape = false;
};

// One unit the engine reads: a line, or several read as one block of rows.
struct Unit {
    // The line, or for a block the box of its lines with the ink of each as its cells.
    TextRegion region;
    // Several lines read as one block of rows.
    bool block = false;
    // A line on its own: neither a row of several cells, nor one of a block of lines, nor one of
    // a column of lines (standsInColumn), while other lines were found elsewhere in the image.
    bool alone = false;
};

// Whether a line stands in a column of other lines: a line on the same background begins at its
// left edge in the row right above or below it (a line number on an empty line of an editor, under
// and over the numbers of the lines around it).
bool standsInColumn(const TextRegion& line, const std::vector<TextRegion>& lines);

// The height of a region's type in image pixels.
int typeHeightOf(const TextRegion& region);

// Passes 1-4b on what the engine read of `region` of the grey image: its symbols corrected, whether
// its type is smoothed, and its terminals' whole glyphs for pass 5.
void correctUnitRead(UnitRead& unitRead, const QImage& grey, const TextRegion& region);

// Passes 5-10 over every unit of a capture (`reads[i]` what the engine read of `units[i]`): the
// lines of text, unit after unit. `linesFound` is how many lines were found in the image; without
// `matchGlyphs`, pass 5 is left out.
QList<RecognizedLine> linesOfText(const QImage& grey, const std::vector<Unit>& units,
                                  std::vector<UnitRead>& reads, size_t linesFound,
                                  TextRecognitionLevel level, bool matchGlyphs);

// The passes, each on its own (see their definitions for the rules).
void dropInklessSymbols(UnitSymbols& lines, const QImage& prepared, bool smoothed);
void readCaseTwinsOnce(UnitSymbols& lines);
void measureMarks(UnitSymbols& lines, const GlyphInk& ink,
                  const TextRegionFinder::Prepared& prepared);
void readUnderscoreRuns(UnitSymbols& lines, const GlyphInk& ink,
                        const TextRegionFinder::Prepared& prepared);
std::vector<DrawnGlyph> readAsDrawn(UnitSymbols& lines, const GlyphInk& ink,
                                    const TextRegionFinder::Prepared& prepared,
                                    bool withoutSmoothing);
void readByDrawnFonts(UnitSymbols& lines, const GlyphInk& ink,
                      const TextRegionFinder::Prepared& prepared, const DrawnFonts& fonts,
                      bool withoutSmoothing);
bool readRowMark(UnitSymbols& lines, const GlyphInk& ink,
                 const TextRegionFinder::Prepared& prepared, const TextRegion& region);
// The window each unit stands in, as a number: units of one window's text share it.
std::vector<size_t> windowsOf(const QImage& grey, const std::vector<UnitRead>& units);
void readGlyphsAlike(std::vector<UnitRead>& units, const std::vector<size_t>& windows);
void readGlyphsLeftOut(std::vector<UnitRead>& reads, const std::vector<Unit>& units,
                       const QImage& grey, const std::vector<size_t>& windows);
QList<RecognizedLine> textOf(const QImage& grey, const Unit& unit, const UnitRead& unitRead,
                             size_t lines, TextRecognitionLevel level);
// Pass 6: for each symbol of a line, whether a word begins at it (wordsByCells: 1 yes, 0 no,
// -1 the cells say nothing).
std::vector<signed char> wordsByCells(const std::vector<ReadSymbol>& line, const GlyphInk& ink,
                                      const TextRegionFinder::Prepared& prepared);
std::vector<bool> wordsRunTogether(const std::vector<ReadSymbol>& symbols, const QImage& prepared,
                                   double typeHeight, bool proportional);
std::vector<bool> digitGroupsRunTogether(const std::vector<ReadSymbol>& line);
RecognizedLine withoutCellWidgets(const RecognizedLine& line, const std::vector<QRect>& cells);
// Pass 8 is textOfRecognizedLine (TextRecognitionEngine.h).
float minimumLineConfidence(const TextRegion& region, int imageHeight, size_t lines);
bool isSpeck(const RecognizedLine& line, bool alone);

// What the passes decide by.
// Whether a line is set in proportional type rather than in a terminal's cells.
bool setInProportionalType(const std::vector<ReadSymbol>& line);
// Characters whose glyphs differ only in the faint pixels of their smoothing in some fonts.
bool lookAlikes(const QString& a, const QString& b);
// The reading most glyphs of one shape have, clearly (see its definition); empty when none.
QString mostCommonReading(const std::map<QString, size_t>& readings);

}  // namespace tavrine::text_post_recognition
