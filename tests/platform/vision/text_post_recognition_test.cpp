// The passes that follow the engine's reading, each on a table of symbols made by hand: no engine
// runs, only small images of blocks standing for glyphs.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/vision/TextPostRecognition.h"

namespace tavrine {
namespace {

using namespace text_post_recognition;

// Texts compared as UTF-8, so that a failure shows them.
std::string utf8(const QString& text) {
    return text.toStdString();
}

// ---------------------------------------------------------------------------------------------
// A terminal's line drawn in cells 8 pixels wide: a letter, digit or sign a solid block 6 x 10
// standing on the baseline ("M" and "W" fill their cells and touch their neighbours, "I" is a
// stem a pixel wide in the middle of its cell), a full stop
// a 2 x 2 dot on it, a colon two such dots, an underscore a bar as wide as its cell two pixels
// below the baseline, a space an empty cell. Dark on white (or grey where `faint` holds an
// "f"), at the engine's own scale (the prepared image is the image).

constexpr int kCell = 8;
constexpr int kLeft = 8;
constexpr int kTop = 6;
constexpr int kTypeHeight = 10;
constexpr int kBaseline = kTop + kTypeHeight - 1;

QRect inkOf(QChar c, int cell) {
    const int x = kLeft + cell * kCell;
    if (c == QLatin1Char('.')) return QRect(x + 3, kBaseline - 1, 2, 2);
    if (c == QLatin1Char('_')) return QRect(x, kBaseline + 2, kCell, 2);
    if (c == QLatin1Char('M') || c == QLatin1Char('W')) return QRect(x, kTop, kCell, kTypeHeight);
    if (c == QLatin1Char('I')) return QRect(x + 4, kTop, 1, kTypeHeight);
    return QRect(x + 1, kTop, 6, kTypeHeight);
}

QImage terminalLine(const QString& drawn, const QString& faint = {}) {
    QImage grey(kLeft * 2 + kCell * int(drawn.size()), kTop + kTypeHeight + 10,
                QImage::Format_Grayscale8);
    grey.fill(255);
    QPainter painter(&grey);
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        const QChar c = drawn[i];
        if (c == QLatin1Char(' ')) continue;
        if (c == QLatin1Char(':')) {
            const int x = kLeft + int(i) * kCell;
            painter.fillRect(QRect(x + 3, kTop + 3, 2, 2), Qt::black);
            painter.fillRect(QRect(x + 3, kBaseline - 1, 2, 2), Qt::black);
            continue;
        }
        painter.fillRect(inkOf(c, int(i)), i < faint.size() && faint[i] == QLatin1Char('f')
                                               ? QColor(140, 140, 140)
                                               : QColor(Qt::black));
    }
    return grey;
}

// What the engine read of a line drawn as `drawn`: `read` holds its characters in order, a space
// where it began a word; a drawn character missing from `read` it read as nothing. Each symbol's
// box is the ink of its character, each word read at 0.9.
std::vector<ReadSymbol> engineReading(const QString& drawn, const QString& read) {
    std::vector<ReadSymbol> symbols;
    qsizetype cell = 0;
    bool startsWord = true;
    for (const QChar c : read) {
        if (c == QLatin1Char(' ')) {
            startsWord = true;
            continue;
        }
        while (cell < drawn.size() && drawn[cell] != c) ++cell;
        EXPECT_LT(cell, drawn.size()) << "no " << QString(c).toStdString() << " drawn";
        ReadSymbol symbol;
        symbol.text = QString(c);
        symbol.box = c == QLatin1Char(':') ? QRect(QPoint(kLeft + int(cell) * kCell + 3, kTop + 3),
                                                   QPoint(kLeft + int(cell) * kCell + 4, kBaseline))
                                           : inkOf(c, int(cell));
        symbol.startsWord = startsWord;
        if (startsWord) {
            symbol.wordBox = symbol.box;
            symbol.wordConfidence = 0.9f;
        }
        symbols.push_back(symbol);
        startsWord = false;
        ++cell;
    }
    return symbols;
}

TextRegion regionOf(const QImage& grey) {
    TextRegion region;
    region.box = QRect(kLeft / 2, kTop - 2, grey.width() - kLeft, kTypeHeight + 8);
    region.textHeight = kTypeHeight;
    region.background = 255;
    return region;
}

// A line as one unit, and what the engine read of it after the passes of that unit.
struct ReadUnit {
    Unit unit;
    std::vector<UnitRead> reads;
};

ReadUnit readUnit(const QImage& grey, std::vector<ReadSymbol> symbols) {
    ReadUnit read;
    read.unit.region = regionOf(grey);
    read.reads.resize(1);
    read.reads[0].prepared.image = grey;
    read.reads[0].prepared.scale = 1.0;
    read.reads[0].symbols = {std::move(symbols)};
    correctUnitRead(read.reads[0], grey, read.unit.region);
    return read;
}

// The text of the line, after the passes of one unit and the choice of words; its type taken as
// smoothed where `smoothed` holds (the blocks are drawn without smoothing).
QString readTerminalLine(const QImage& grey, std::vector<ReadSymbol> symbols,
                         bool smoothed = false) {
    auto [unit, reads] = readUnit(grey, std::move(symbols));
    reads[0].smoothed = reads[0].smoothed || smoothed;
    const QList<RecognizedLine> lines =
        linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, false);
    return lines.size() == 1 ? lines[0].text : QStringLiteral("<%1 lines>").arg(lines.size());
}

QString readTerminalLine(const QString& drawn, const QString& read) {
    return readTerminalLine(terminalLine(drawn), engineReading(drawn, read));
}

struct TerminalCase {
    const char* name;
    QString drawn;
    QString read;  // by the engine
    QString expected;
};

// In a terminal's cells a word ends only at an empty cell, wherever the engine put its spaces,
// and an underscore it lost is read again from its bar.
TEST(TextPostRecognition, TerminalWordsFollowTheCells) {
    const TerminalCase cases[] = {
        {"a space after a full stop inside an address", "maria.lopez@example.org",
         "maria. lopez@example.org", "maria.lopez@example.org"},
        {"a space after a colon inside a prompt", "root@vm:/tmp#", "root@vm: /tmp#",
         "root@vm:/tmp#"},
        {"words the engine ran together across an empty cell", "ls -la", "ls-la", "ls -la"},
        {"columns of a table two cells apart", "0  0  99", "0099", "0 0 99"},
        {"an underscore read as a space", "sk_4eC39", "sk 4eC39", "sk_4eC39"},
        {"an underscore read as nothing", "api_key", "apikey", "api_key"},
        {"a right reading stays", "cat notes.txt", "cat notes.txt", "cat notes.txt"},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(readTerminalLine(c.drawn, c.read)), utf8(c.expected));
    }
}

// A glyph the engine read as nothing in a terminal's line is read by the window's glyphs of its
// very pixels, or, a point of type drawn without smoothing, by its marks; an empty cell stays a
// space, and a glyph drawn as none other that was read stays unread.
TEST(TextPostRecognition, AGlyphTheEngineLeftOutIsReadByItsTwinsOrItsMarks) {
    const struct {
        const char* name;
        QString drawn;
        QString read;  // by the engine
        bool smoothed;
        QString expected;
    } cases[] = {
        {"a full stop left out", "cat notes.txt", "cat notes txt", false, "cat notes.txt"},
        {"a full stop left out where the engine parted no words", "cat notes.txt", "cat notestxt",
         false, "cat notes.txt"},
        {"a stroke left out, read as its twins are", "AIB AIB AIB", "AIB AIB AB", true,
         "AIB AIB AIB"},
        {"a smoothed full stop left out, read as its twins are", "ab.cd ef.gh ij.kl",
         "ab.cd ef.gh ij kl", true, "ab.cd ef.gh ij.kl"},
        {"a smoothed full stop with no twin read", "abcd efgh ij.kl", "abcd efgh ij kl", true,
         "abcd efgh ij kl"},
        {"a stroke with one twin read", "AIB AB AIB", "AIB AB AB", true, "AIB AB A B"},
        {"an empty cell", "cat notes txt", "cat notes txt", false, "cat notes txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage grey = terminalLine(c.drawn);
        auto [unit, reads] = readUnit(grey, engineReading(c.drawn, c.read));
        reads[0].smoothed = c.smoothed;
        // Alone, without the vote: every letter of these lines is drawn alike.
        readGlyphsLeftOut(reads, {unit}, grey, windowsOf(grey, reads));
        const QList<RecognizedLine> lines =
            linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, false);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(utf8(lines[0].text), utf8(c.expected));
    }
}

// A sign alone at an end of a terminal's line that the engine read unsurely is a character the
// terminal drew when its glyph stands whole in the line's cells, an empty cell from the next word
// (the "$" of a prompt, the "/" a mount point); a mark whose box holds no glyph whole is what a
// widget beside text reads as, and goes.
TEST(TextPostRecognition, UnsureSignsAtTheEndsOfATerminalsLineStayInItsCells) {
    const struct {
        const char* name;
        QString drawn;
        QString read;
        size_t unsure;  // the symbol that begins the word read unsurely
        bool wholeInItsBox;
        QString expected;
    } cases[] = {
        {"a prompt's sign", "$ du -sh", "$ du -sh", 0, true, "$ du -sh"},
        {"a mount point", "tmpfs 531G 36G 495G 6% /", "tmpfs 531G 36G 495G 6% /", 18, true,
         "tmpfs 531G 36G 495G 6% /"},
        {"a mark whose box holds more than a glyph", "$ du -sh", "$ du -sh", 0, false, "du -sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage grey = terminalLine(c.drawn);
        std::vector<ReadSymbol> symbols = engineReading(c.drawn, c.read);
        symbols[c.unsure].wordConfidence = 0.3f;
        if (!c.wholeInItsBox) symbols[c.unsure].box.adjust(-5, 0, 0, 0);
        auto [unit, reads] = readUnit(grey, std::move(symbols));
        const QList<RecognizedLine> lines =
            linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, false);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(utf8(lines[0].text), utf8(c.expected));
    }
}

struct CellsCase {
    const char* name;
    QString drawn;
    QString read;    // by the engine
    QString astray;  // "^" under each symbol of `read` whose box the engine set half a cell right
    QString faint;   // "f" under each character of `drawn` drawn in light grey
    QString expected;
};

// A space is an empty cell also where the engine's boxes do not hold its glyphs one by one: boxes
// astray, glyphs that touch their neighbours, glyphs drawn fainter than the rest; the symbols
// between two whole glyphs fill the cells with ink between them. Where they are not as many as
// those cells (a glyph lost), the engine's reading stands.
TEST(TextPostRecognition, TerminalWordsFollowTheCellsWhereTheBoxesDoNot) {
    const CellsCase cases[] = {
        {"a full stop boxed astray", "notes.txt", "notes. txt", "     ^    ", "", "notes.txt"},
        {"the glyphs after the last whole one boxed astray", "cat notes.txt", "cat notes. txt",
         "           ^^^", "", "cat notes.txt"},
        {"glyphs that touch after a full stop", "abcdef.MMgh", "abcdef. MMgh", "", "",
         "abcdef.MMgh"},
        {"an empty cell before glyphs that touch", "abcdef MMgh", "abcdefMMgh", "", "",
         "abcdef MMgh"},
        {"a bracket after a word drawn fainter", "def fooo(bar, baz)", "def fooo (bar, baz)", "",
         "    ffff", "def fooo(bar, baz)"},
        {"a glyph lost between two whole ones", "abcdef.xyzuvw", "abcdef yzuvw", "       ^", "",
         "abcdef yzuvw"},
    };
    for (const CellsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReadSymbol> symbols = engineReading(c.drawn, c.read);
        size_t symbol = 0;
        for (qsizetype i = 0; i < c.read.size(); ++i) {
            if (c.read[i] == QLatin1Char(' ')) continue;
            if (i < c.astray.size() && c.astray[i] == QLatin1Char('^')) {
                symbols[symbol].box.translate(kCell / 2, 0);
                if (symbols[symbol].startsWord) symbols[symbol].wordBox = symbols[symbol].box;
            }
            ++symbol;
        }
        EXPECT_EQ(utf8(readTerminalLine(terminalLine(c.drawn, c.faint), std::move(symbols))),
                  utf8(c.expected));
    }
}

// The grey level of a smoothed glyph's edge on row `y`, lighter than half way: smoothing draws
// its edges in many levels, one a row here, as no text in a few colours is drawn.
int smoothedEdgeLevel(int y, int lightest) {
    return lightest - 10 * (y % 8);
}

// A terminal's line as smoothed type draws it: a grey edge right of each glyph's ink.
QImage withSmoothedEdges(QImage grey) {
    for (int y = 0; y < grey.height(); ++y) {
        uchar* row = grey.scanLine(y);
        for (int x = 1; x < grey.width(); ++x)
            if (row[x - 1] == 0 && row[x] == 255) row[x] = uchar(smoothedEdgeLevel(y, 200));
    }
    return grey;
}

// The engine's box of one symbol may hold its neighbour's glyph too, whole (small smoothed type):
// the line's cells are still found from its other whole glyphs, so that a glyph read twice in one
// cell is read once there too; and a symbol beside such a box, in part of the cell its middle
// falls near, is the reading of another glyph, which stays.
TEST(TextPostRecognition, ABoxHoldingTwoGlyphsLeavesTheLinesCells) {
    const QString drawn = QStringLiteral("abcdefghijkl");
    const auto ink = [](int cell) { return inkOf(QLatin1Char('a'), cell); };
    const struct {
        const char* name;
        int wide;            // the symbol whose box holds its glyph and the next one
        int partial;         // the symbol whose box holds the right half of its glyph, or -1
        int readTwiceAfter;  // the symbol after which the engine read its glyph again, or -1
        QString expected;
    } cases[] = {
        {"a glyph read twice beside a box of two", 1, -1, 6, "abcdefghijkl"},
        {"a glyph boxed in part before a box of it and the next", 2, 1, -1, "abcdefghijkl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReadSymbol> symbols = engineReading(drawn, drawn);
        const int wideCell = c.partial == c.wide - 1 ? c.wide - 1 : c.wide;
        symbols[size_t(c.wide)].box = ink(wideCell) | ink(wideCell + 1);
        if (c.partial >= 0) symbols[size_t(c.partial)].box = ink(c.partial).adjusted(3, 0, 0, 0);
        if (c.readTwiceAfter >= 0) {
            ReadSymbol again;
            again.text = QStringLiteral("r");
            again.box = ink(c.readTwiceAfter).adjusted(0, 0, -3, 0);
            symbols.insert(symbols.begin() + c.readTwiceAfter + 1, again);
        }
        for (ReadSymbol& symbol : symbols)
            if (symbol.startsWord) symbol.wordBox = symbol.box;
        EXPECT_EQ(
            utf8(readTerminalLine(withSmoothedEdges(terminalLine(drawn)), std::move(symbols))),
            utf8(c.expected));
    }
}

// Glyphs that touch, held whole by one box, are no one glyph's shape: the symbols boxed so do not
// vote as one kind. "M" and "W" fill their cells and touch; the engine boxed each pair as one,
// with its "M" three times and with its "W" once.
TEST(TextPostRecognition, GlyphsTouchingInOneBoxDoNotVoteAsOneGlyph) {
    const QString drawn = QStringLiteral("abMWcdMWefMWghMWij");
    std::vector<ReadSymbol> symbols = engineReading(drawn, drawn);
    for (const int m : {2, 6, 10, 14}) {
        const QRect pair = inkOf(QLatin1Char('M'), m) | inkOf(QLatin1Char('W'), m + 1);
        const bool boxedWithW = m == 14;
        symbols[size_t(m)].box =
            boxedWithW ? inkOf(QLatin1Char('M'), m).adjusted(0, 0, -3, 0) : pair;
        symbols[size_t(m + 1)].box =
            boxedWithW ? pair : inkOf(QLatin1Char('W'), m + 1).adjusted(3, 0, 0, 0);
    }
    for (ReadSymbol& symbol : symbols)
        if (symbol.startsWord) symbol.wordBox = symbol.box;
    const QImage grey = withSmoothedEdges(terminalLine(drawn));
    auto [unit, reads] = readUnit(grey, std::move(symbols));
    const QList<RecognizedLine> lines =
        linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, true);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(utf8(lines[0].text), utf8(drawn));
}

// In type drawn without smoothing, glyphs that touch (small scalable type touching corner to
// corner), each pair held whole by one box, leave the line's cells to its other glyphs: a full
// stop read as a comma there is read by its dot.
TEST(TextPostRecognition, GlyphsTouchingInOneBoxLeaveTheLinesCellsInTypeDrawnWithoutSmoothing) {
    const QString drawn = QStringLiteral("abMWcd.eMWfg");
    std::vector<ReadSymbol> symbols = engineReading(drawn, drawn);
    for (const int m : {2, 8}) {
        symbols[size_t(m)].box = inkOf(QLatin1Char('M'), m) | inkOf(QLatin1Char('W'), m + 1);
        symbols[size_t(m + 1)].box = inkOf(QLatin1Char('W'), m + 1).adjusted(3, 0, 0, 0);
    }
    symbols[6].text = QStringLiteral(",");
    for (ReadSymbol& symbol : symbols)
        if (symbol.startsWord) symbol.wordBox = symbol.box;
    EXPECT_EQ(utf8(readTerminalLine(terminalLine(drawn), std::move(symbols))), utf8(drawn));
}

// A glyph read twice in one cell is read once also where a quarter of the engine's boxes hold no
// glyph whole (small glyphs that touch their neighbours, at half grey in smoothed type, corner to
// corner in small type drawn without it), when the line's letters show cells a whole number of
// pixels wide; a line of too few letters to show them needs nine boxes in ten to hold, and where
// more than a quarter went astray the glyph stays as read. Smoothed blocks are drawn with a faint
// edge to their right, as smoothing draws them.
TEST(TextPostRecognition, AGlyphReadTwiceIsReadOnceAmongBoxesAstray) {
    const struct {
        const char* name;
        bool smoothed;
        QString drawn;
        std::vector<int> astray;  // the symbols whose box holds part of their glyph
        int readTwiceAfter;       // the symbol after which the engine read its glyph again
        QString expected;
    } cases[] = {
        {"smoothed, two boxes of twelve astray", true, "abcdefghijkl", {2, 9}, 5, "abcdefghijkl"},
        {"smoothed, six letters, every box whole", true, "abcdef", {}, 4, "abcdeef"},
        {"unsmoothed, two of twelve astray", false, "abcdefghijkl", {2, 9}, 5, "abcdefghijkl"},
        {"unsmoothed, four astray", false, "abcdefghijkl", {1, 3, 8, 10}, 5, "abcdeffghijkl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage grey = terminalLine(c.drawn);
        for (qsizetype i = 0; c.smoothed && i < c.drawn.size(); ++i) {
            const QRect ink = inkOf(c.drawn[i], int(i));
            for (int y = ink.top(); y <= ink.bottom(); ++y) {
                const int level = smoothedEdgeLevel(y, 230);
                grey.setPixel(ink.right() + 1, y, qRgb(level, level, level));
            }
        }
        std::vector<ReadSymbol> symbols = engineReading(c.drawn, c.drawn);
        for (const int i : c.astray) symbols[size_t(i)].box.adjust(2, 0, 0, 0);
        ReadSymbol again = symbols[size_t(c.readTwiceAfter)];
        again.box.adjust(0, 0, -3, 0);
        again.startsWord = false;
        symbols.insert(symbols.begin() + c.readTwiceAfter + 1, again);
        for (ReadSymbol& symbol : symbols)
            if (symbol.startsWord) symbol.wordBox = symbol.box;
        EXPECT_EQ(utf8(readTerminalLine(grey, std::move(symbols))), utf8(c.expected));
    }
}

// Where too many of a line's boxes went astray (a bold prompt whose glyphs touch), the words whose
// boxes each hold their glyph whole are read as drawn all the same, in smoothed type too: their
// glyphs, and none of the others, go to the vote over the capture.
TEST(TextPostRecognition, AWordWhoseBoxesHoldItsGlyphsIsReadAsDrawnAmongBoxesAstray) {
    const QString drawn = QStringLiteral("abcdefgh ab cd");
    for (const bool smoothed : {false, true}) {
        SCOPED_TRACE(smoothed ? "smoothed" : "drawn without smoothing");
        QImage grey = terminalLine(drawn);
        if (smoothed) grey = withSmoothedEdges(grey);
        std::vector<ReadSymbol> symbols = engineReading(drawn, drawn);
        for (size_t i = 0; i < 6; ++i) symbols[i].box.adjust(3, 0, 0, 0);
        symbols[11].box.adjust(3, 0, 0, 0);
        const auto [unit, reads] = readUnit(grey, std::move(symbols));
        std::vector<size_t> drawnSymbols;
        for (const DrawnGlyph& glyph : reads[0].drawn) drawnSymbols.push_back(glyph.symbol);
        std::sort(drawnSymbols.begin(), drawnSymbols.end());
        EXPECT_EQ(drawnSymbols, (std::vector<size_t>{8, 9}));
    }
}

// A full stop of a bitmap font read as a comma is read by its dot also in a line whose other
// boxes went astray (a hash read in boxes that do not hold its glyphs before "README.md").
TEST(TextPostRecognition, AFullStopIsReadByItsDotAmongBoxesAstray) {
    const struct {
        const char* name;
        QString drawn;
        QString astray;  // "^" under each glyph whose box went astray
        QString expected;
    } cases[] = {
        {"every box whole", "abcdefgh.ij", "", "abcdefgh.ij"},
        {"two boxes of eleven astray", "abcdefgh.ij", "^^", "abcdefgh.ij"},
        {"the boxes after it astray", "abcdefgh.ij", "         ^^", "abcdefgh.ij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReadSymbol> symbols = engineReading(c.drawn, c.drawn);
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (symbols[i].text == QStringLiteral(".")) symbols[i].text = QStringLiteral(",");
            if (qsizetype(i) < c.astray.size() && c.astray[qsizetype(i)] == QLatin1Char('^')) {
                symbols[i].box.translate(kCell / 2, 0);
                if (symbols[i].startsWord) symbols[i].wordBox = symbols[i].box;
            }
        }
        EXPECT_EQ(utf8(readTerminalLine(terminalLine(c.drawn), std::move(symbols))),
                  utf8(c.expected));
    }
}

// wordsByCells on its own: a word begins after an empty cell, never in the cell right after a
// whole glyph; the cells say nothing where the ink between two glyphs is no symbol's.
TEST(TextPostRecognition, WordsByCellsTellsWhereEachSymbolStands) {
    const QString drawn = QStringLiteral("abcdef gh:ij");
    const QImage grey = terminalLine(drawn);
    UnitSymbols lines = {engineReading(drawn, QStringLiteral("abc def gh:ij"))};
    const GlyphInk ink(grey, regionOf(grey));
    TextRegionFinder::Prepared prepared;
    prepared.image = grey;
    measureMarks(lines, ink, prepared);
    EXPECT_EQ(wordsByCells(lines[0], ink, prepared),
              (std::vector<signed char>{-1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

    // Where a symbol's box holds more than its glyph (the engine's box astray over the "g"), the
    // symbol fills the one cell with ink between its whole neighbours.
    lines[0][7].box = lines[0][7].box.adjusted(-4, 0, 0, 0);
    measureMarks(lines, ink, prepared);
    EXPECT_EQ(wordsByCells(lines[0], ink, prepared),
              (std::vector<signed char>{-1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

    // Where the engine lost the "h", the cells say nothing of the symbol after its ink.
    lines[0].erase(lines[0].begin() + 7);
    EXPECT_EQ(wordsByCells(lines[0], ink, prepared),
              (std::vector<signed char>{-1, 0, 0, 0, 0, 0, 1, -1, 0, 0}));
}

// Where the engine's boxes hold none of a terminal's glyphs whole (smoothed glyphs that touch their
// neighbours, boxes a pixel or two wider than the ink), the cells are found in the ink: a space is
// an empty cell, and glyphs in neighbouring cells are of one word, whatever the engine's spaces
// and, in smoothed type, the gaps in the ink say. Where a cell between two symbols holds ink that
// no symbol reads (a glyph lost), the engine's reading stands.
TEST(TextPostRecognition, TerminalWordsFollowTheCellsOfTheInkWhereNoGlyphIsBoxedWhole) {
    const TerminalCase cases[] = {
        {"a space before a bracket and inside a word", "index_items(index, items=98):",
         "index_items (in dex, items=98):", "index_items(index, items=98):"},
        {"a space inside a long key", "36ab37d53dead45b25bfa Makefile",
         "36ab3 7d53dead45b25bfa Makefile", "36ab37d53dead45b25bfa Makefile"},
        {"words run together across an empty cell", "ls -la /tmp/cache", "ls-la /tmp/cache",
         "ls -la /tmp/cache"},
        {"a glyph lost between two symbols", "du -sh notes.txt app.log", "du -sh notes txt app.log",
         "du -sh notes txt app.log"},
        {"a right reading stays", "cat notes.txt README.md", "cat notes.txt README.md",
         "cat notes.txt README.md"},
        // In smoothed type a gap in the ink as wide as the narrowest space the engine found (here
        // the one it put before the bracket) would part a word: beside a narrow glyph in its
        // cell the gap is no space.
        {"the gap beside a narrow glyph",
         "def sIze(items, IIst):", "def sIze (items, IIst):", "def sIze(items, IIst):"},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool smoothed : {false, true}) {
            SCOPED_TRACE(smoothed ? "smoothed" : "not smoothed");
            std::vector<ReadSymbol> symbols = engineReading(c.drawn, c.read);
            for (ReadSymbol& symbol : symbols) {
                symbol.box.adjust(-2, -2, 2, 2);
                if (symbol.startsWord) symbol.wordBox = symbol.box;
            }
            EXPECT_EQ(utf8(readTerminalLine(terminalLine(c.drawn), std::move(symbols), smoothed)),
                      utf8(c.expected));
        }
    }
}

// A terminal's line of small smoothed type whose glyphs touch, in cells a fraction of a pixel wide
// (5.4): a letter a block filling its cell, a full stop a 2 x 2 dot in its middle, a space an
// empty cell. What the engine read of it: `read` as in engineReading, each symbol's box its cell
// (the dot's, its ink), so that no box holds its glyph whole.
constexpr double kFractionalCell = 5.4;
constexpr int kSmallTop = 4;
constexpr int kSmallBaseline = kSmallTop + 7;

QRect smallCellOf(QChar c, qsizetype cell) {
    const double left = kLeft + double(cell) * kFractionalCell;
    if (c == QLatin1Char('.')) {
        const int x = int(std::lround(left + kFractionalCell / 2)) - 1;
        return QRect(QPoint(x, kSmallBaseline - 1), QPoint(x + 1, kSmallBaseline));
    }
    return QRect(QPoint(int(std::ceil(left - 0.5)), kSmallTop),
                 QPoint(int(std::ceil(left + kFractionalCell - 0.5)) - 1, kSmallBaseline));
}

std::pair<QImage, std::vector<ReadSymbol>> touchingLine(const QString& drawn, const QString& read) {
    QImage grey(kLeft * 2 + int(std::ceil(kFractionalCell * double(drawn.size()))),
                kSmallBaseline + 8, QImage::Format_Grayscale8);
    grey.fill(255);
    QPainter painter(&grey);
    for (qsizetype i = 0; i < drawn.size(); ++i)
        if (drawn[i] != QLatin1Char(' ')) painter.fillRect(smallCellOf(drawn[i], i), Qt::black);
    painter.end();
    std::vector<ReadSymbol> symbols = engineReading(drawn, read);
    qsizetype cell = 0;
    for (ReadSymbol& symbol : symbols) {
        while (drawn[cell] != symbol.text.front()) ++cell;
        symbol.box = smallCellOf(drawn[cell], cell);
        ++cell;
        if (symbol.startsWord) symbol.wordBox = symbol.box;
    }
    return {grey, symbols};
}

// Where the engine began a word at a glyph in its cell and the cell before it holds ink that the
// box before reaches into, no empty cell parts them, however the engine boxed the glyphs around:
// here it boxed the full stop with the glyphs after it, the last box holds a glyph it lost too,
// and the boxes between stand astray, so that the cells say nothing of them one by one.
TEST(TextPostRecognition, AWordBegunBesideAnInkedCellIsNone) {
    const QString drawn = QStringLiteral("mail yuki.lopez@example.com>");
    std::vector<ReadSymbol> symbols =
        engineReading(drawn, QStringLiteral("mail yuki.lopez@example. com"));
    // The symbols of ".com", in cells 23 to 26; the ">" in cell 27 was read as nothing.
    constexpr size_t kStop = 22;
    symbols[kStop].box = inkOf(QLatin1Char('.'), 23) | inkOf(QLatin1Char('>'), 27);
    symbols[kStop + 1].box.translate(-kCell / 4, 0);
    symbols[kStop + 2].box.translate(-kCell / 4, 0);
    symbols[kStop + 3].box |= inkOf(QLatin1Char('>'), 27);
    for (ReadSymbol& symbol : symbols)
        if (symbol.startsWord) symbol.wordBox = symbol.box;
    EXPECT_EQ(utf8(readTerminalLine(terminalLine(drawn), std::move(symbols))),
              "mail yuki.lopez@example.com");
}

// Where the glyphs of a terminal's line touch and its cells are a fraction of a pixel wide, the
// cells are found from the middles of the engine's boxes of single glyphs, all at one step: two
// glyphs a step apart are of one word, whatever the engine made of the blank beside a full stop,
// and an empty cell is a space.
TEST(TextPostRecognition, TerminalWordsFollowCellsAFractionOfAPixelWide) {
    const TerminalCase cases[] = {
        {"a space after a full stop", "du -sh build.sh notes.txt", "du -sh build.sh notes. txt",
         "du -sh build.sh notes.txt"},
        {"a space before a full stop", "93.4M README.md", "93.4M README .md", "93.4M README.md"},
        {"words run together across an empty cell", "ls -la notes.txt", "ls-la notes.txt",
         "ls -la notes.txt"},
        {"a right reading stays", "du -sh build.sh notes.txt", "du -sh build.sh notes.txt",
         "du -sh build.sh notes.txt"},
    };
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool smoothed : {false, true}) {
            SCOPED_TRACE(smoothed ? "smoothed" : "not smoothed");
            auto [grey, symbols] = touchingLine(c.drawn, c.read);
            EXPECT_EQ(utf8(readTerminalLine(grey, std::move(symbols), smoothed)), utf8(c.expected));
        }
    }
}

struct EvenLettersCase {
    const char* name;
    // Each letter's left edge and width; tall letters rise above the others.
    std::vector<std::pair<int, int>> letters;
    QString read;  // by the engine
    QString expected;
};

// Letters of a proportional font may stand about evenly, as in cells found from their steps
// alone: where the engine parted two words at a space as wide as such type's, the cells do not
// join them, however near one cell apart their middles stand.
TEST(TextPostRecognition, EvenProportionalLettersKeepTheEnginesSpaces) {
    const EvenLettersCase cases[] = {
        {"a heading's letters about a cell apart, an \"r\", a space and an \"l\" about one",
         {{17, 16},
          {35, 14},
          {53, 10},
          {74, 4},
          {82, 15},
          {99, 15},
          {117, 15},
          {133, 15},
          {150, 15}},
         "Car looked",
         "Car looked"},
    };
    for (const EvenLettersCase& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kTall = 19;
        constexpr int kSmall = 14;
        constexpr int kHeadingTop = 6;
        QImage grey(200, kHeadingTop + kTall + 10, QImage::Format_Grayscale8);
        grey.fill(255);
        QPainter painter(&grey);
        std::vector<ReadSymbol> symbols;
        const QString letters = QString(c.read).remove(QLatin1Char(' '));
        bool startsWord = true;
        size_t next = 0;
        for (const QChar ch : c.read) {
            if (ch == QLatin1Char(' ')) {
                startsWord = true;
                continue;
            }
            const auto [left, width] = c.letters[next++];
            const int height = QStringLiteral("Cbdfhklt").contains(ch) ? kTall : kSmall;
            const QRect box(left, kHeadingTop + kTall - height, width, height);
            painter.fillRect(box, Qt::black);
            ReadSymbol symbol;
            symbol.text = QString(ch);
            symbol.box = box;
            symbol.startsWord = startsWord;
            if (startsWord) {
                symbol.wordBox = box;
                symbol.wordConfidence = 0.9f;
            }
            symbols.push_back(symbol);
            startsWord = false;
        }
        painter.end();
        ASSERT_EQ(next, size_t(letters.size()));
        Unit unit;
        unit.region.box = QRect(4, kHeadingTop - 2, grey.width() - 8, kTall + 4);
        unit.region.textHeight = kTall;
        unit.region.background = 255;
        std::vector<UnitRead> reads(1);
        reads[0].prepared.image = grey;
        reads[0].prepared.scale = 1.0;
        reads[0].symbols = {std::move(symbols)};
        correctUnitRead(reads[0], grey, unit.region);
        const QList<RecognizedLine> lines =
            linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, false);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(utf8(lines[0].text), utf8(c.expected));
    }
}

// ---------------------------------------------------------------------------------------------
// A terminal's glyphs as drawn: a row of one glyph, given pixel by pixel ("#" ink, "+" ink of a
// smoothed edge, fainter but darker than half grey, "." background, a digit the share of full ink
// in ninths, as smoothing draws it), in cells 10 pixels wide, and a "1" (a stroke) after them,
// each read by the engine as one word of one character.

struct DrawnGlyphCase {
    const char* name;
    std::vector<const char*> pixels;
    const char* read;      // by the engine
    const char* expected;  // once read as drawn
    bool unsure = false;   // the word's confidence is lowered
};

constexpr int kGlyphCell = 10;
constexpr int kGlyphsInRow = 4;

// The symbols of a row of `c`'s glyph and a "1" after the passes of one unit.
std::vector<ReadSymbol> readAsDrawnRow(const DrawnGlyphCase& c) {
    const int height = int(c.pixels.size());
    const int width = int(std::string(c.pixels.front()).size());
    QImage grey(kLeft * 2 + kGlyphCell * (kGlyphsInRow + 1), kTop * 2 + height,
                QImage::Format_Grayscale8);
    grey.fill(255);
    std::vector<ReadSymbol> symbols;
    for (int g = 0; g <= kGlyphsInRow; ++g) {
        const bool stroke = g == kGlyphsInRow;
        // The stroke stands in the middle of its cell.
        const QPoint at(kLeft + g * kGlyphCell + (stroke ? width / 2 : 0), kTop);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < (stroke ? 1 : width); ++x) {
                const char p = stroke ? '#' : c.pixels[size_t(y)][x];
                const int level = p == '#'               ? 0
                                  : p == '+'             ? 60
                                  : p >= '0' && p <= '9' ? 255 - (p - '0') * 255 / 9
                                                         : 255;
                grey.setPixel(at + QPoint(x, y), qRgb(level, level, level));
            }
        ReadSymbol symbol;
        symbol.text = stroke ? QStringLiteral("1") : QString::fromUtf8(c.read);
        symbol.box = QRect(at, QSize(stroke ? 1 : width, height));
        symbol.startsWord = true;
        symbol.wordBox = symbol.box;
        symbol.wordConfidence = 0.9f;
        symbols.push_back(symbol);
    }
    TextRegion region;
    region.box = grey.rect().adjusted(kLeft / 2, kTop / 2, -kLeft / 2, -kTop / 2);
    region.textHeight = height;
    region.background = 255;
    UnitRead read;
    read.prepared.image = grey;
    read.prepared.scale = 1.0;
    read.symbols = {symbols};
    correctUnitRead(read, grey, region);
    return read.symbols[0];
}

// A zero that a terminal font marks inside with a slash or a dot is read as "0" whatever round
// glyph the engine took it for, and a "G" read as "6" as "G"; glyphs whose pixels do not
// contradict their reading keep it: an "8" pinched at its waist, a "B", an "@", a "6".
TEST(TextPostRecognition, ZerosMarkedInsideAndGsAreReadAsDrawn) {
    const DrawnGlyphCase cases[] = {
        {"a slashed zero of a bitmap font, read as 8",
         {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", "#...#", ".###."},
         "8",
         "0"},
        {"a slashed zero with a pointed top, read as 6",
         {"..#..", ".#.#.", "#...#", "#..##", "#.#.#", "##..#", "##..#", "#...#", ".###."},
         "6",
         "0"},
        {"a zero whose dot touches its ring, read as 8",
         {".####.", "##..#.", "#.#.##", "#.#..#", "#.##.#", "#.#..#", "#.#.##", "##..#.", ".####."},
         "8",
         "0"},
        {"a zero with a dot apart in its hole, read as @",
         {".####.", "#....#", "#....#", "#.##.#", "#.##.#", "#....#", "#....#", ".####."},
         "@",
         "0"},
        {"a smoothed zero whose dot, fainter, joins its sides, read as 6",
         {".##.", "#..#", "#..#", "#++#", "#..#", "#..#", "#..#", ".##."},
         "6",
         "0",
         true},
        {"a small smoothed zero, its slash and sides falling apart at half grey, read as 8",
         {"000000", "037600", "080450", "340780", "436380", "485070", "190160", "057810", "000000"},
         "8",
         "0",
         true},
        {"a small smoothed 8, pinched at its waist",
         {"004410", "064370", "070070", "036540", "046740", "170071", "270072", "057750", "000000"},
         "8",
         "8"},
        {"a G of a bitmap font, read as 6",
         {".###.", "#...#", "#....", "#....", "#....", "#..##", "#...#", "#...#", ".###."},
         "6",
         "G"},
        {"an 8",
         {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", "#...#", ".###."},
         "8",
         "8"},
        {"an 8 of a bitmap font without a waist",
         {".##.", "#..#", "#..#", "####", "#..#", "#..#", "#..#", ".##."},
         "8",
         "8"},
        {"a B read as 8",
         {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."},
         "8",
         "8"},
        {"an @", {".###.", "#...#", "#.###", "#.#.#", "#.###", "#....", ".####"}, "@", "@"},
        {"a 6", {".###.", "#...#", "#....", "####.", "#...#", "#...#", "#...#", ".###."}, "6", "6"},
        {"a smoothed 6 open at its foot",
         {"..###", ".#...", "#....", "#.##.", "##..#", "#...#", "#...#", "....#", ".###."},
         "6",
         "6"},
        // Inconsolata at 14 pixels: at half grey the counter opens where the stem meets the bowl.
        {"a smoothed 6 open where its stem meets its bowl",
         {"01860", "07310", "84100", "82000", "86475", "93016", "90027", "72038", "26862"},
         "6",
         "6"},
    };
    for (const DrawnGlyphCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ReadSymbol> symbols = readAsDrawnRow(c);
        ASSERT_EQ(symbols.size(), size_t(kGlyphsInRow + 1));
        for (int g = 0; g < kGlyphsInRow; ++g) {
            EXPECT_EQ(utf8(symbols[size_t(g)].text), c.expected);
            if (c.unsure)
                EXPECT_LT(symbols[size_t(g)].wordConfidence, 0.9f);
            else
                EXPECT_FLOAT_EQ(symbols[size_t(g)].wordConfidence, 0.9f);
        }
        EXPECT_EQ(utf8(symbols.back().text), "1");
    }
}

// ---------------------------------------------------------------------------------------------
// Proportional type: blocks 20 pixels high standing for glyphs, their widths and gaps given.

struct Glyph {
    const char* text;
    int width;
    int gapBefore;  // columns without ink before it
    bool startsWord = false;
};

struct SmoothedLine {
    QImage prepared;
    std::vector<ReadSymbol> symbols;
};

constexpr int kProportionalHeight = 20;

SmoothedLine smoothedLine(const std::vector<Glyph>& glyphs) {
    int width = 10;
    for (const Glyph& glyph : glyphs) width += glyph.gapBefore + glyph.width;
    SmoothedLine line{QImage(width + 10, kProportionalHeight + 10, QImage::Format_Grayscale8), {}};
    line.prepared.fill(255);
    QPainter painter(&line.prepared);
    int x = 10;
    for (const Glyph& glyph : glyphs) {
        x += glyph.gapBefore;
        const QRect box(x, 5, glyph.width, kProportionalHeight);
        painter.fillRect(box, Qt::black);
        ReadSymbol symbol;
        symbol.text = QString::fromUtf8(glyph.text);
        symbol.box = box;
        symbol.startsWord = glyph.startsWord;
        line.symbols.push_back(symbol);
        x += glyph.width;
    }
    return line;
}

// The symbols at which a word begins again, as the text read with a space before each.
QString parted(const std::vector<ReadSymbol>& symbols, const std::vector<bool>& starts) {
    QString text;
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && (symbols[i].startsWord || starts[i])) text += QLatin1Char(' ');
        text += symbols[i].text;
    }
    return text;
}

struct RunTogetherCase {
    const char* name;
    std::vector<Glyph> glyphs;
    bool proportional;
    QString expected;
};

// A gap in the ink as wide as a space parts words the engine ran together; narrower gaps, gaps
// beside signs and between digits do not.
TEST(TextPostRecognition, WordsRunTogetherPartAtASpaceWideGapInTheInk) {
    const RunTogetherCase cases[] = {
        {"a toolkit's narrow space in proportional type",
         {{"A", 12, 0, true}, {"l", 4, 2}, {"l", 4, 2}, {"p", 10, 7}, {"a", 10, 2}, {"g", 10, 2}},
         true,
         "All pag"},
        {"as wide a gap in a terminal's type, with no space of the engine's that wide",
         {{"A", 12, 0, true}, {"l", 4, 2}, {"l", 4, 2}, {"p", 10, 7}, {"a", 10, 2}, {"g", 10, 2}},
         false,
         "Allpag"},
        {"as wide a gap where the engine found one as narrow elsewhere in the line",
         {{"A", 12, 0, true},
          {"l", 4, 2},
          {"l", 4, 2},
          {"p", 10, 7},
          {"a", 10, 2},
          {"g", 10, 2},
          {"o", 10, 7, true}},
         false,
         "All pag o"},
        {"a date: a gap between a digit and a letter",
         {{"1", 10, 0, true}, {"2", 10, 2}, {"J", 10, 7}, {"u", 10, 2}, {"n", 10, 2}},
         true,
         "12 Jun"},
        {"the gap a narrow digit leaves is no space",
         {{"2", 10, 0, true}, {"0", 10, 2}, {"1", 4, 7}, {"9", 10, 2}, {"5", 10, 2}},
         true,
         "20195"},
        {"the gap beside a full stop is no space",
         {{"e", 10, 0, true}, {"x", 10, 2}, {".", 3, 7}, {"o", 10, 7}, {"r", 10, 2}, {"g", 10, 2}},
         true,
         "ex.org"},
        {"a date: a space after a comma",
         {{"J", 10, 0, true},
          {"u", 10, 2},
          {"n", 10, 2},
          {"2", 10, 7, true},
          {"4", 10, 2},
          {",", 3, 2},
          {"2", 10, 7},
          {"0", 10, 2}},
         true,
         "Jun 24, 20"},
        {"a comma between digits",
         {{"1", 10, 0, true}, {"2", 10, 2}, {",", 3, 2}, {"5", 10, 3}, {"0", 10, 2}, {"0", 10, 2}},
         true,
         "12,500"},
        {"a narrow digit after a comma, as a monospace font sets it",
         {{"x", 10, 0, true},
          {"t", 10, 2},
          {"x", 10, 2},
          {"t", 10, 2},
          {"1", 4, 7, true},
          {",", 3, 2},
          {"1", 4, 7}},
         true,
         "xtxt 1,1"},
        {"a gap after a comma in a terminal's type, with no space of the engine's that wide",
         {{"J", 10, 0, true},
          {"u", 10, 2},
          {"n", 10, 2},
          {"2", 10, 7, true},
          {"4", 10, 2},
          {",", 3, 2},
          {"2", 10, 7},
          {"0", 10, 2}},
         false,
         "Jun 24,20"},
        {"a gap a little wider than the letters' is no space",
         {{"w", 12, 0, true}, {"o", 10, 2}, {"r", 8, 2}, {"d", 10, 4}, {"s", 10, 2}},
         true,
         "words"},
    };
    for (const RunTogetherCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SmoothedLine line = smoothedLine(c.glyphs);
        const std::vector<bool> starts =
            wordsRunTogether(line.symbols, line.prepared, kProportionalHeight, c.proportional);
        EXPECT_EQ(utf8(parted(line.symbols, starts)), utf8(c.expected));
    }
}

struct DigitsCase {
    const char* name;
    QString digits;
    std::vector<int> steps;  // pixels from each digit's left to the next's
    QString expected;
};

// Digits of one width stand one step apart: a step wider by a space parts groups of digits the
// engine ran together; a narrow "1" a pixel off its place does not.
TEST(TextPostRecognition, DigitGroupsPartWhereAStepIsASpaceWider) {
    const DigitsCase cases[] = {
        {"a phone number's groups",
         "46185550193",
         {8, 12, 8, 12, 8, 8, 12, 8, 8, 8},
         "46 18 555 0193"},
        {"one group", "4618555", {8, 8, 8, 8, 8, 8}, "4618555"},
        {"steps a pixel off", "1015101", {9, 7, 8, 9, 7, 8}, "1015101"},
        {"as many steps over a space as not, a narrow \"1\" a pixel off its place",
         "129384107",
         {12, 9, 13, 9, 13, 9, 12, 9},
         "1 29 38 41 07"},
        {"too few digits to know their step", "4618", {8, 12, 8}, "4618"},
    };
    for (const DigitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReadSymbol> line;
        int x = 10;
        for (qsizetype i = 0; i < c.digits.size(); ++i) {
            ReadSymbol digit;
            digit.text = QString(c.digits[i]);
            digit.startsWord = i == 0;
            digit.marks.box = QRect(x, 10, 6, 10);
            digit.marks.on.assign(60, 1);
            digit.box = digit.marks.box;
            line.push_back(digit);
            if (size_t(i) < c.steps.size()) x += c.steps[size_t(i)];
        }
        EXPECT_EQ(utf8(parted(line, digitGroupsRunTogether(line))), utf8(c.expected));
    }
}

// A symbol of a line in proportional type as the engine read it: its text, where its box stands
// (left and width) and whether ink is drawn there, and how dark (0 black).
struct ReadSign {
    const char* text;
    int left;
    int width;
    int ink;  // the grey of its box; 255: nothing drawn
    bool startsWord = false;
};

struct InklessCase {
    const char* name;
    std::vector<ReadSign> signs;
    bool smoothed;
    QString expected;  // the words kept, a space before each that begins one
};

// A sign read where the image holds no ink is made up (the blank between a table's cells); one
// with ink, however faint for a full stop, a letter whose box missed its glyph, and any symbol of
// type drawn without smoothing stay.
TEST(TextPostRecognition, SignsReadWhereNoInkIsAreDropped) {
    const InklessCase cases[] = {
        {"signs made up in the blank between two cells",
         {{"2", 10, 10, 0, true},
          {"3", 22, 10, 0},
          {"\u00ab", 60, 1, 255, true},
          {"(", 60, 1, 255},
          {"8", 61, 10, 0},
          {"5", 73, 10, 0},
          {"=", 110, 6, 255, true},
          {"1", 140, 10, 0, true}},
         true,
         "23 85 1"},
        {"a word of made-up signs alone",
         {{"Q", 10, 12, 0, true},
          {"t", 24, 6, 0},
          {"\u2014", 50, 12, 255, true},
          {"_", 62, 4, 255},
          {"-", 66, 3, 255},
          {"U", 90, 12, 0, true}},
         true,
         "Qt U"},
        {"a faint full stop, a faint hyphen and a dark sign stay",
         {{"1", 10, 10, 0, true},
          {".", 22, 2, 190},
          {"5", 26, 10, 0},
          {"-", 40, 6, 200},
          {"/", 50, 6, 100}},
         true,
         "1.5-/"},
        {"a box a pixel wide on the faint edge of its neighbour holds no sign",
         {{"2", 10, 10, 0, true}, {"(", 22, 1, 200, true}, {"8", 23, 10, 0}},
         true,
         "2 8"},
        {"a letter whose box missed its glyph stays",
         {{"U", 10, 12, 0, true}, {"c", 26, 1, 255, true}, {"a", 28, 10, 0}},
         true,
         "U ca"},
        {"type drawn without smoothing keeps its signs",
         {{"2", 10, 10, 0, true}, {"=", 40, 6, 255, true}, {"1", 60, 10, 0, true}},
         false,
         "2 = 1"},
    };
    for (const InklessCase& c : cases) {
        SCOPED_TRACE(c.name);
        QImage prepared(200, 30, QImage::Format_Grayscale8);
        prepared.fill(255);
        UnitSymbols lines(1);
        {
            QPainter painter(&prepared);
            for (const ReadSign& sign : c.signs) {
                const QRect box(sign.left, 5, sign.width, kProportionalHeight);
                if (sign.ink < 255) painter.fillRect(box, QColor(sign.ink, sign.ink, sign.ink));
                ReadSymbol symbol;
                symbol.text = QString::fromUtf8(sign.text);
                symbol.box = box;
                symbol.startsWord = sign.startsWord;
                symbol.wordConfidence = sign.startsWord ? 0.5f : 0.0f;
                lines[0].push_back(symbol);
            }
        }
        dropInklessSymbols(lines, prepared, c.smoothed);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(utf8(parted(lines[0], std::vector<bool>(lines[0].size(), false))),
                  utf8(c.expected));
        EXPECT_TRUE(lines[0].front().startsWord);
        for (const ReadSymbol& symbol : lines[0]) {
            if (symbol.startsWord) {
                EXPECT_EQ(symbol.wordConfidence, 0.5f);
            }
        }
    }
}

// A unit of two rows read together (a table's rows): the engine's boxes of the first hold its
// glyphs whole, set in proportional type; those of the second hold none of them whole, and a space
// as narrow as a toolkit's small type sets between two of its words is found in the ink all the
// same: the rows of a unit are set in one type.
TEST(TextPostRecognition, ASpaceIsFoundInTheInkOfEveryRowOfAUnitInProportionalType) {
    QImage prepared(300, 70, QImage::Format_Grayscale8);
    prepared.fill(255);
    UnitRead read;
    read.smoothed = true;
    const auto row = [&](int top, const std::vector<Glyph>& glyphs, bool whole) {
        std::vector<ReadSymbol> line;
        QPainter painter(&prepared);
        int x = 10;
        for (const Glyph& glyph : glyphs) {
            x += glyph.gapBefore;
            const QRect box(x, top, glyph.width, kProportionalHeight);
            painter.fillRect(box, Qt::black);
            ReadSymbol symbol;
            symbol.text = QString::fromUtf8(glyph.text);
            symbol.box = box;
            symbol.startsWord = glyph.startsWord;
            symbol.wordBox = box;
            symbol.wordConfidence = 0.9f;
            if (whole) {
                symbol.marks.box = box;
                symbol.marks.on.assign(size_t(box.width() * box.height()), 1);
            }
            line.push_back(symbol);
            x += glyph.width;
        }
        read.symbols.push_back(line);
    };
    row(5,
        {{"N", 14, 0, true},
         {"o", 10, 2},
         {"l", 5, 2},
         {"e", 10, 2},
         {"b", 10, 2},
         {"o", 10, 2},
         {"o", 10, 2},
         {"k", 9, 2}},
        true);
    row(40,
        {{"P", 12, 0, true},
         {"r", 8, 2},
         {"i", 4, 2},
         {"n", 10, 2},
         {"t", 6, 2},
         {"p", 10, 7},
         {"a", 10, 2},
         {"p", 10, 2}},
        false);
    read.prepared.image = prepared;
    read.prepared.scale = 1.0;
    // The image is its own prepared image, at the engine's scale.
    const QImage grey = prepared;
    Unit unit;
    unit.block = true;
    unit.region.box = QRect(0, 0, 300, 70);
    unit.region.textHeight = kProportionalHeight;
    unit.region.background = 255;
    const QList<RecognizedLine> lines = textOf(grey, unit, read, 2, TextRecognitionLevel::fast);
    QStringList texts;
    for (const RecognizedLine& line : lines) texts << line.text;
    EXPECT_EQ(utf8(texts.join(QLatin1Char('|'))), "Nolebook|Print pap");
}

// ---------------------------------------------------------------------------------------------
// Glyphs drawn pixel by pixel ("X" ink, "." background), each in its own cell of a terminal's
// line, standing on the baseline; an empty glyph is an empty cell. A row "-" in a glyph is the
// baseline: the rows after it hang below.

using Bitmap = QStringList;

const QString kBaselineRow = QStringLiteral("-");

// The rows of a glyph that hold pixels.
Bitmap drawnRows(const Bitmap& glyph) {
    Bitmap rows = glyph;
    rows.removeAll(kBaselineRow);
    return rows;
}

// The columns of background left of a glyph's ink in every row: where it stands in its cell.
int bearingOf(const Bitmap& rows) {
    int bearing = rows.isEmpty() ? 0 : int(rows.front().size());
    for (const QString& row : rows)
        if (const qsizetype ink = row.indexOf(QLatin1Char('X')); ink >= 0)
            bearing = std::min(bearing, int(ink));
    return bearing;
}

// The box of a glyph's ink in cell `cell`.
QRect bitmapBox(const Bitmap& glyph, int cell) {
    const Bitmap rows = drawnRows(glyph);
    const int height = int(rows.size());
    const int bearing = bearingOf(rows);
    const int width = height > 0 ? int(rows.front().size()) - bearing : 0;
    const int at = int(glyph.indexOf(kBaselineRow));
    const int below = at < 0 ? 0 : int(glyph.size()) - 1 - at;
    return QRect(kLeft + cell * kCell + 1 + bearing, kBaseline + below - height + 1, width, height);
}

QImage bitmapLine(const std::vector<Bitmap>& glyphs) {
    QImage grey(kLeft * 2 + kCell * int(glyphs.size()), kTop + kTypeHeight + 10,
                QImage::Format_Grayscale8);
    grey.fill(255);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const QRect box = bitmapBox(glyphs[i], int(i));
        const Bitmap rows = drawnRows(glyphs[i]);
        const int bearing = bearingOf(rows);
        for (int y = 0; y < box.height(); ++y)
            for (int x = 0; x < box.width(); ++x)
                if (rows[y][bearing + x] == QLatin1Char('X'))
                    grey.scanLine(box.top() + y)[box.left() + x] = 0;
    }
    return grey;
}

// What the passes make of the engine's reading `read` of `glyphs`: one character of `read` for
// each glyph drawn, a space for each empty cell, each read in the box of its ink.
QString readBitmapLine(const std::vector<Bitmap>& glyphs, const QString& read) {
    const QImage grey = bitmapLine(glyphs);
    std::vector<ReadSymbol> symbols;
    bool startsWord = true;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        if (glyphs[i].isEmpty()) {
            startsWord = true;
            continue;
        }
        ReadSymbol symbol;
        symbol.text = read.mid(qsizetype(i), 1);
        symbol.box = bitmapBox(glyphs[i], int(i));
        symbol.startsWord = startsWord;
        if (startsWord) {
            symbol.wordBox = symbol.box;
            symbol.wordConfidence = 0.9f;
        }
        symbols.push_back(symbol);
        startsWord = false;
    }
    Unit unit;
    unit.region = regionOf(grey);
    std::vector<UnitRead> reads(1);
    reads[0].prepared.image = grey;
    reads[0].prepared.scale = 1.0;
    reads[0].symbols = {symbols};
    correctUnitRead(reads[0], grey, unit.region);
    const QList<RecognizedLine> lines =
        linesOfText(grey, {unit}, reads, 1, TextRecognitionLevel::fast, false);
    return lines.size() == 1 ? lines[0].text : QStringLiteral("<%1 lines>").arg(lines.size());
}

// A line of bitmap glyphs, what the engine read of it, and what their marks make of that reading.
struct BitmapLine {
    const char* name;
    std::vector<Bitmap> glyphs;
    QString read;
    QString expected;
};

void expectReadByTheirMarks(const std::vector<BitmapLine>& lines) {
    for (const BitmapLine& line : lines) {
        SCOPED_TRACE(line.name);
        EXPECT_EQ(utf8(readBitmapLine(line.glyphs, line.read)), utf8(line.expected));
    }
}

const Bitmap kBlock(10, QStringLiteral("XXXXXX"));
// A small "l" as some monospace fonts draw it: a serif left of its stem's top, a foot that bends
// to the right.
const Bitmap kSmallL = {QStringLiteral("XXX..."), QStringLiteral("XXX..."),
                        QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                        QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                        QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                        QStringLiteral(".XXXX."), QStringLiteral("..XXXX")};
const Bitmap kCapitalL = {QStringLiteral("XX...."), QStringLiteral("XX...."),
                          QStringLiteral("XX...."), QStringLiteral("XX...."),
                          QStringLiteral("XX...."), QStringLiteral("XX...."),
                          QStringLiteral("XX...."), QStringLiteral("XX...."),
                          QStringLiteral("XXXXXX"), QStringLiteral("XXXXXX")};
// A capital L with serifs on both sides of its stem, as typewriter faces draw it.
const Bitmap kSerifCapitalL = {QStringLiteral("XXXX.."), QStringLiteral(".XX..."),
                               QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                               QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                               QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                               QStringLiteral(".XX..X"), QStringLiteral("XXXXXX")};

// A typewriter face's capital L at a small size: a serif on both sides of its top, none left of
// its foot.
const Bitmap kTypewriterCapitalL = {QStringLiteral("XXXX.."), QStringLiteral(".XX..."),
                                    QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                                    QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                                    QStringLiteral(".XX..."), QStringLiteral(".XX..."),
                                    QStringLiteral(".XX..X"), QStringLiteral(".XXXXX")};

// A small "l" the engine read as a capital beside capitals ("ALL" for "All") is read by its
// marks; a capital L, with or without serifs, stays as read.
TEST(TextPostRecognition, ASmallLReadAsACapitalIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"a small l with a foot read as a capital",
         {kBlock, kBlock, {}, kBlock, kSmallL, kSmallL},
         "XY ALL",
         "XY All"},
        {"a small l read right stays", {kBlock, kSmallL, kSmallL}, "All", "All"},
        {"a capital L stays", {kBlock, kBlock, {}, kCapitalL, kBlock, kBlock}, "XY LOG", "XY LOG"},
        {"a capital L with serifs stays",
         {kBlock, kBlock, {}, kSerifCapitalL, kBlock, kBlock},
         "XY LOG",
         "XY LOG"},
        {"a typewriter capital L without a serif left of its foot stays",
         {kBlock, kBlock, {}, kTypewriterCapitalL, kBlock, kBlock},
         "XY LOG",
         "XY LOG"},
    });
}

// A "1" of a bitmap font, its flag slanting down to the left of its stem's top, and one of a
// smoothed font cut at half grey, its stem two pixels wide.
const Bitmap kFlaggedOne = {QStringLiteral("..X.."), QStringLiteral(".XX.."),
                            QStringLiteral("X.X.."), QStringLiteral("..X.."),
                            QStringLiteral("..X.."), QStringLiteral("..X.."),
                            QStringLiteral("..X.."), QStringLiteral("..X.."),
                            QStringLiteral("..X.."), QStringLiteral("XXXXX")};
const Bitmap kBoldFlaggedOne = {QStringLiteral("..XX.."), QStringLiteral(".XXX.."),
                                QStringLiteral("XXXX.."), QStringLiteral("X.XX.."),
                                QStringLiteral("..XX.."), QStringLiteral("..XX.."),
                                QStringLiteral("..XX.."), QStringLiteral("..XX.."),
                                QStringLiteral("..XX.."), QStringLiteral("XXXXXX")};
// A small "l" of the same bitmap font: its serif flat, left of its stem's top.
const Bitmap kSerifSmallL = {QStringLiteral(".XX.."), QStringLiteral("..X.."),
                             QStringLiteral("..X.."), QStringLiteral("..X.."),
                             QStringLiteral("..X.."), QStringLiteral("..X.."),
                             QStringLiteral("..X.."), QStringLiteral("..X.."),
                             QStringLiteral("..X.."), QStringLiteral("XXXXX")};
// A "1" whose flag is drawn flat, as a small "l" of a typewriter face is.
const Bitmap kFlatFlaggedOne = {QStringLiteral("XXX.."), QStringLiteral("..X.."),
                                QStringLiteral("..X.."), QStringLiteral("..X.."),
                                QStringLiteral("..X.."), QStringLiteral("..X.."),
                                QStringLiteral("..X.."), QStringLiteral("..X.."),
                                QStringLiteral("..X.."), QStringLiteral("XXXXX")};
// An "i", its dot apart from its stem.
const Bitmap kSmallI = {QStringLiteral("..X.."), QStringLiteral("....."), QStringLiteral("XXX.."),
                        QStringLiteral("..X.."), QStringLiteral("..X.."), QStringLiteral("..X.."),
                        QStringLiteral("..X.."), QStringLiteral("..X.."), QStringLiteral("..X.."),
                        QStringLiteral("XXXXX")};

// A "1" whose flag slants down to the left of its stem's top, read as a stroke ("l", "I", "|",
// "i"), is read by its marks, beside an "l" of the same font in the same line ("ls -l" read as
// "1s -1" the other way round); strokes that show no such flag stay as the engine read them.
TEST(TextPostRecognition, AOneFlaggedDownLeftOfItsStemIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"ones read as strokes beside an l",
         {kBlock,
          kBlock,
          {},
          kFlaggedOne,
          kSerifSmallL,
          kFlaggedOne,
          kFlaggedOne,
          kFlaggedOne,
          kFlaggedOne},
         "XY lllI|i",
         "XY 1l1111"},
        {"a one with a stem two pixels wide read as l",
         {kBlock, kBlock, {}, kBlock, kBoldFlaggedOne},
         "XY Xl",
         "XY X1"},
        {"ones read right stay",
         {kBlock, kBlock, {}, kFlaggedOne, kSerifSmallL, kFlaggedOne},
         "XY 1l1",
         "XY 1l1"},
        {"strokes without a flag stay",
         {kBlock, kBlock, {}, kSerifSmallL, kSmallL, kFlatFlaggedOne, kSmallI},
         "XY llli",
         "XY llli"},
    });
}

// Points of bitmap fonts: commas, a head on the baseline with a tail below it (misc-fixed 7x13's
// and 7x14's), and a full stop, a dot the same on its left and right reaching as far below.
const Bitmap kComma = {QStringLiteral(".XXX"), QStringLiteral(".XX."), kBaselineRow,
                       QStringLiteral("X...")};
const Bitmap kLongComma = {QStringLiteral(".XX"), QStringLiteral("..X"), kBaselineRow,
                           QStringLiteral("..X"), QStringLiteral(".X.")};
const Bitmap kDiamondStop = {QStringLiteral(".X."), QStringLiteral("XXX"), kBaselineRow,
                             QStringLiteral(".X.")};
// Inconsolata's points drawn without smoothing, in the middle of their cells: a comma a stroke
// straight down from the baseline, two rows long at 10 pixels and three at 14, and a full stop
// one pixel.
const Bitmap kUprightComma = {QStringLiteral("...X"), kBaselineRow, QStringLiteral("...X")};
const Bitmap kLongUprightComma = {QStringLiteral("...X"), kBaselineRow, QStringLiteral("...X"),
                                  QStringLiteral("...X")};
const Bitmap kPixelStop = {QStringLiteral("...X")};

// A comma of a bitmap font read as a full stop or a dash is read by its tail, and a full stop
// read as a comma by its dot; points read right stay, an upright comma too, which is no dot.
TEST(TextPostRecognition, APointOfABitmapFontIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"a comma read as a full stop", {kBlock, kBlock, kComma, kBlock, kBlock}, "XY.XY", "XY,XY"},
        {"a comma read as a dash", {kBlock, kBlock, kComma, kBlock, kBlock}, "XY-XY", "XY,XY"},
        {"a long-tailed comma read as a full stop",
         {kBlock, kBlock, kLongComma, kBlock, kBlock},
         "XY.XY",
         "XY,XY"},
        {"a comma read right", {kBlock, kBlock, kComma, kBlock, kBlock}, "XY,XY", "XY,XY"},
        {"a full stop read as a comma",
         {kBlock, kBlock, kDiamondStop, kBlock, kBlock},
         "XY,XY",
         "XY.XY"},
        {"a full stop read right",
         {kBlock, kBlock, kDiamondStop, kBlock, kBlock},
         "XY.XY",
         "XY.XY"},
        {"upright commas read right",
         {kBlock, kBlock, kUprightComma, kBlock, kBlock, kLongUprightComma, kBlock, kBlock},
         "XY,XY,XY",
         "XY,XY,XY"},
        {"upright commas read as full stops",
         {kBlock, kBlock, kUprightComma, kBlock, kBlock, kLongUprightComma, kBlock, kBlock},
         "XY.XY.XY",
         "XY,XY,XY"},
        {"a full stop of one pixel read right",
         {kBlock, kBlock, kPixelStop, kBlock, kBlock},
         "XY.XY",
         "XY.XY"},
    });
}

// An "@" whose inner bowl runs into its right side, and one whose bowl stands inside the ring,
// joined to it at its foot; and glyphs with the hole of one bowl: an "e", a "g", an "a".
const Bitmap kAtSign = {QStringLiteral("..XXX."), QStringLiteral(".X...X"),
                        QStringLiteral("X..XXX"), QStringLiteral("X.X..X"),
                        QStringLiteral("X.X..X"), QStringLiteral("X.X..X"),
                        QStringLiteral("X.X..X"), QStringLiteral("X..XXX"),
                        QStringLiteral(".X...."), QStringLiteral("..XXXX")};
const Bitmap kRoundAtSign = {
    QStringLiteral("..XXX.."), QStringLiteral(".X...X."), QStringLiteral("X.....X"),
    QStringLiteral("X.XXX.X"), QStringLiteral("X.X.X.X"), QStringLiteral("X.XXXXX"),
    QStringLiteral("X......"), QStringLiteral(".X....."), QStringLiteral("..XXXX.")};
const Bitmap kSmallE = {QStringLiteral(".XXXX."), QStringLiteral("X....X"),
                        QStringLiteral("XXXXXX"), QStringLiteral("X....."),
                        QStringLiteral("X....X"), QStringLiteral(".XXXX.")};
const Bitmap kSmallG = {QStringLiteral(".XXXXX"), QStringLiteral("X....X"),
                        QStringLiteral("X....X"), QStringLiteral("X....X"),
                        QStringLiteral(".XXXXX"), QStringLiteral(".....X"),
                        QStringLiteral("X....X"), QStringLiteral(".XXXX.")};
const Bitmap kSmallA = {QStringLiteral(".XXXX."), QStringLiteral(".....X"),
                        QStringLiteral(".XXXXX"), QStringLiteral("X....X"),
                        QStringLiteral("X...XX"), QStringLiteral(".XXX.X")};

// An "@", whose ring runs round an inner bowl with a hole of its own, is read as one whatever the
// engine took it for ("t", "e", "g"), beside glyphs of one bowl that keep their readings.
TEST(TextPostRecognition, AnAtSignIsReadByItsRingAroundABowl) {
    expectReadByTheirMarks({
        {"at signs misread beside glyphs of one bowl",
         {kBlock, kBlock, {}, kAtSign, kSmallE, kRoundAtSign, kSmallG, kSmallA},
         "XY tegga",
         "XY @e@ga"},
        {"at signs read right stay",
         {kBlock, kBlock, {}, kAtSign, kSmallE, kRoundAtSign},
         "XY @e@",
         "XY @e@"},
    });
}

// A dollar sign of misc-fixed 6x10, its stem standing out above and below its S; hash signs with
// upright strokes and with slanting ones, each parting its top and bottom rows in two.
const Bitmap kDollarSign = {QStringLiteral("..X.."), QStringLiteral(".XXX."),
                            QStringLiteral("X.X.."), QStringLiteral(".XXX."),
                            QStringLiteral("..X.X"), QStringLiteral(".XXX."),
                            QStringLiteral("..X..")};
const Bitmap kHashSign = {QStringLiteral(".X.X."), QStringLiteral(".X.X."), QStringLiteral("XXXXX"),
                          QStringLiteral(".X.X."), QStringLiteral("XXXXX"), QStringLiteral(".X.X."),
                          QStringLiteral(".X.X.")};
const Bitmap kSlantedHashSign = {QStringLiteral("..X.X"), QStringLiteral("..X.X"),
                                 QStringLiteral("XXXXX"), QStringLiteral(".X.X."),
                                 QStringLiteral("XXXXX"), QStringLiteral("X.X.."),
                                 QStringLiteral("X.X..")};

// A dollar sign of a bitmap font read as a hash ("# du -sh", "#2208.11") is read by its stem;
// hash signs stay.
TEST(TextPostRecognition, ADollarSignReadAsAHashIsReadByItsStem) {
    expectReadByTheirMarks({
        {"a dollar sign read as a hash beside hashes",
         {kBlock, kBlock, {}, kDollarSign, kSmallA, kSmallE, kHashSign, kSlantedHashSign},
         "XY #ae##",
         "XY $ae##"},
        {"hashes read right stay",
         {kBlock, kBlock, {}, kHashSign, kSmallA, kSmallE, kSlantedHashSign},
         "XY #ae#",
         "XY #ae#"},
    });
}

// A seven of a bitmap font, one stroke, and a question mark, whose dot stands apart from its hook.
const Bitmap kSeven = {QStringLiteral("XXXXX"), QStringLiteral("....X"), QStringLiteral("...X."),
                       QStringLiteral("..X.."), QStringLiteral("..X.."), QStringLiteral(".X..."),
                       QStringLiteral(".X...")};
const Bitmap kQuestionMark = {QStringLiteral(".XXX."), QStringLiteral("X...X"),
                              QStringLiteral("....X"), QStringLiteral("...X."),
                              QStringLiteral("..X.."), QStringLiteral("....."),
                              QStringLiteral("..X..")};

// A seven read as a question mark ("f?" in a hash of lucidatypewriter) is read by its one piece;
// a question mark keeps its reading.
TEST(TextPostRecognition, ASevenReadAsAQuestionMarkIsReadByItsOnePiece) {
    expectReadByTheirMarks({
        {"a seven and a question mark, both read as question marks",
         {kBlock, kBlock, {}, kSmallA, kSeven, kSmallE, kQuestionMark},
         "XY a?e?",
         "XY a7e?"},
    });
}

// Small f's of monospace fonts drawn without smoothing at 9 and 10 pixels: one whose top is a
// hook bent right from its stem, one whose bar juts out left of its stem. Capital F's, one with a
// serif left of its stem's foot: their top rows begin at their leftmost column.
const Bitmap kHookedSmallF = {
    QStringLiteral("..X."), QStringLiteral("XX.X"), QStringLiteral("X..."), QStringLiteral("XX.."),
    QStringLiteral("X..."), QStringLiteral("X..."), QStringLiteral("X...")};
const Bitmap kBarredSmallF = {
    QStringLiteral(".XXX"), QStringLiteral(".X.."), QStringLiteral("XXXX"), QStringLiteral(".X.."),
    QStringLiteral(".X.."), QStringLiteral(".X.."), QStringLiteral(".X..")};
const Bitmap kCapitalF = {QStringLiteral("XXXX"), QStringLiteral("X..."), QStringLiteral("X..."),
                          QStringLiteral("XXX."), QStringLiteral("X..."), QStringLiteral("X..."),
                          QStringLiteral("X...")};
const Bitmap kSerifCapitalF = {QStringLiteral("XXXXX"), QStringLiteral(".X..X"),
                               QStringLiteral(".XX.."), QStringLiteral(".X..."),
                               QStringLiteral(".X..."), QStringLiteral("XXX..")};

// A small f read as a capital ("For" for "for") is read by its marks; capital F's stay.
TEST(TextPostRecognition, ASmallFReadAsACapitalIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"small f's read as capitals",
         {kBlock, kBlock, {}, kHookedSmallF, kBlock, {}, kBarredSmallF, kBlock},
         "XY FX FX",
         "XY fX fX"},
        {"capital F's stay",
         {kBlock, kBlock, {}, kCapitalF, kBlock, {}, kSerifCapitalF, kBlock},
         "XY FX FX",
         "XY FX FX"},
    });
}

// Glyphs of monospace fonts drawn without smoothing at 9 and 10 pixels that touch the glyph after
// them: a small f of Inconsolata whose bar runs on into the next cell, a round G of Hack with a
// pixel of the next glyph beside its bar; and a capital F and a 6 touching it so.
const Bitmap kTouchingSmallF = {QStringLiteral("...X...."), QStringLiteral(".XX.X..."),
                                QStringLiteral(".X......"), QStringLiteral(".XXXXXXX"),
                                QStringLiteral(".X......"), QStringLiteral(".X......"),
                                QStringLiteral(".X......")};
const Bitmap kTouchingCapitalF = {QStringLiteral(".XXXX..."), QStringLiteral(".X......"),
                                  QStringLiteral(".X......"), QStringLiteral(".XXXXXXX"),
                                  QStringLiteral(".X......"), QStringLiteral(".X......"),
                                  QStringLiteral(".X......")};
const Bitmap kTouchingRoundG = {QStringLiteral("....XXX."), QStringLiteral("...X...."),
                                QStringLiteral("..X....."), QStringLiteral("..X..XXX"),
                                QStringLiteral("..X...X."), QStringLiteral("...X..X."),
                                QStringLiteral("....XXX.")};
const Bitmap kTouchingSix = {QStringLiteral("....XX.."), QStringLiteral("...X...."),
                             QStringLiteral("..X....."), QStringLiteral("..XXXX.X"),
                             QStringLiteral("..X...X."), QStringLiteral("..X...X."),
                             QStringLiteral("...XXX..")};

// A glyph that touches the glyph after it is held whole by no box; in type drawn without
// smoothing, set in cells a whole number of pixels wide, the ink of its cell is its glyph: a small
// f read as a capital and a G read as a 6 are read by it, a capital F and a 6 stay.
TEST(TextPostRecognition, AGlyphTouchingItsNeighbourIsReadByTheInkOfItsCell) {
    const std::vector<Bitmap> head(6, kBlock);
    const auto line = [&head](const Bitmap& glyph) {
        std::vector<Bitmap> glyphs = head;
        glyphs.insert(glyphs.end(), {{}, glyph, kBlock, kBlock, kBlock});
        return glyphs;
    };
    expectReadByTheirMarks({
        {"a small f read as a capital", line(kTouchingSmallF), "XYXYXY FXYX", "XYXYXY fXYX"},
        {"a G read as a 6", line(kTouchingRoundG), "XYXYXY 6XYX", "XYXYXY GXYX"},
        {"a capital F", line(kTouchingCapitalF), "XYXYXY FXYX", "XYXYXY FXYX"},
        {"a 6", line(kTouchingSix), "XYXYXY 6XYX", "XYXYXY 6XYX"},
    });
}

// A round bracket of a monospace font drawn without smoothing at 9 pixels: a curve of single
// pixels that hangs a row below the baseline. A "t" and a "c" of such a font are curves of one
// run per row too, standing on the baseline.
const Bitmap kHangingBracket = {
    QStringLiteral("..X."), QStringLiteral("..X."), QStringLiteral(".X.."),
    QStringLiteral(".X.."), QStringLiteral(".X.."), QStringLiteral(".X.."),
    QStringLiteral("..X."), kBaselineRow,           QStringLiteral("..X.")};
const Bitmap kCurvedT = {QStringLiteral(".X.."), QStringLiteral("XXX."), QStringLiteral("X..."),
                         QStringLiteral("X..."), QStringLiteral("X..."), QStringLiteral(".XX.")};
const Bitmap kCurvedC = {QStringLiteral(".XXX"), QStringLiteral("X..."), QStringLiteral("X..."),
                         QStringLiteral("X..."), QStringLiteral(".XXX")};

// A round bracket that hangs below the baseline is read as one whatever letter or sign of about
// its shape the engine took it for ("t", "g", "c", "\u00a2"); a "t" and a "c" of the same shape
// standing on the baseline keep their readings.
TEST(TextPostRecognition, ARoundBracketBelowTheBaselineIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"a bracket read as t",
         {kBlock, kBlock, {}, kBlock, kHangingBracket, kBlock},
         "XY XtX",
         "XY X(X"},
        {"a bracket read as g",
         {kBlock, kBlock, {}, kBlock, kHangingBracket, kBlock},
         "XY XgX",
         "XY X(X"},
        {"a bracket read as c",
         {kBlock, kBlock, {}, kBlock, kHangingBracket, kBlock},
         "XY XcX",
         "XY X(X"},
        {"a bracket read as a cent sign",
         {kBlock, kBlock, {}, kBlock, kHangingBracket, kBlock},
         QStringLiteral("XY X\u00a2X"),
         "XY X(X"},
        {"letters of the shape on the baseline stay",
         {kBlock, kBlock, {}, kCurvedT, kBlock, kCurvedC},
         "XY tXc",
         "XY tXc"},
    });
}

// Slashes of monospace fonts drawn without smoothing: a steep one a pixel wide (fixed 6x13), a
// wide one, and one two pixels wide; and glyphs of about their shape that are no slash: a small
// f, its bar a row much wider than its stem, a stroke whose top only steps right (an "r"'s arm),
// and a slash shorter than the type.
const Bitmap kSlash = {QStringLiteral("....X"), QStringLiteral("....X"), QStringLiteral("...X."),
                       QStringLiteral("...X."), QStringLiteral("..X.."), QStringLiteral("..X.."),
                       QStringLiteral(".X..."), QStringLiteral(".X..."), QStringLiteral("X...."),
                       QStringLiteral("X....")};
const Bitmap kWideSlash = {QStringLiteral("......X"), QStringLiteral("......X"),
                           QStringLiteral(".....X."), QStringLiteral("....X.."),
                           QStringLiteral("...X..."), QStringLiteral("..X...."),
                           QStringLiteral(".X....."), QStringLiteral(".X....."),
                           QStringLiteral("X......"), QStringLiteral("X......")};
const Bitmap kBoldSlash = {QStringLiteral("...XX"), QStringLiteral("...XX"),
                           QStringLiteral("..XX."), QStringLiteral("..XX."),
                           QStringLiteral("..XX."), QStringLiteral(".XX.."),
                           QStringLiteral(".XX.."), QStringLiteral("XX..."),
                           QStringLiteral("XX..."), QStringLiteral("XX...")};
const Bitmap kTallSmallF = {QStringLiteral("..XX"), QStringLiteral(".X.."), QStringLiteral(".X.."),
                            QStringLiteral("XXXX"), QStringLiteral(".X.."), QStringLiteral(".X.."),
                            QStringLiteral(".X.."), QStringLiteral(".X.."), QStringLiteral(".X.."),
                            QStringLiteral(".X..")};
const Bitmap kArmedStem = {QStringLiteral("...XX"), QStringLiteral("XXX.."),
                           QStringLiteral("XX..."), QStringLiteral("XX..."),
                           QStringLiteral("XX..."), QStringLiteral("XX..."),
                           QStringLiteral("XX..."), QStringLiteral("XX..."),
                           QStringLiteral("XX..."), QStringLiteral("XX...")};
const Bitmap kShortSlash = {QStringLiteral("..X"), QStringLiteral("..X"), QStringLiteral(".X."),
                            QStringLiteral(".X."), QStringLiteral("X..")};

// A slash read as a letter or a sign of about its shape ("/dev" read "fdev", "/home" read
// "\u201chome", "/" read "\u00a2") is read by its marks; glyphs that are no slash, and a slash
// read as "l" (an oblique face may draw its "l" so), stay as read.
TEST(TextPostRecognition, ASlashIsReadByItsMarks) {
    expectReadByTheirMarks({
        {"slashes read as f",
         {kBlock, kBlock, {}, kSlash, kBlock, kBlock, kBlock, kSlash, kBlock},
         "XY fXXXfX",
         "XY /XXX/X"},
        {"slashes read as signs",
         {kBlock, kBlock, {}, kWideSlash, kBlock, {}, kWideSlash},
         QStringLiteral("XY \u201cX \u00a2"),
         "XY /X /"},
        {"a slash two pixels wide read as t",
         {kBlock, kBlock, {}, kBoldSlash, kBlock},
         "XY tX",
         "XY /X"},
        {"slashes read right stay",
         {kBlock, kBlock, {}, kSlash, kBlock, kWideSlash},
         "XY /X/",
         "XY /X/"},
        {"a small f stays", {kBlock, kBlock, {}, kTallSmallF, kBlock}, "XY fX", "XY fX"},
        {"a stroke whose top only steps right stays",
         {kBlock, kBlock, {}, kArmedStem, kBlock},
         "XY fX",
         "XY fX"},
        {"a slash shorter than the type stays",
         {kBlock, kBlock, {}, kBlock, kShortSlash, kBlock},
         "XY X'X",
         "XY X'X"},
        {"a slash read as l stays", {kBlock, kBlock, {}, kSlash, kBlock}, "XY lX", "XY lX"},
    });
}

// A mark alone at the start of its row, one of a column of alike marks on a terminal's rows
// (TextRegion::rowMark): what the engine read of it, seeing it without a line of type around it.
QString readRowMarkAs(const Bitmap& mark, bool rowMark, const QString& read,
                      std::optional<QRect> edges = std::nullopt) {
    QImage grey(40, 24, QImage::Format_Grayscale8);
    grey.fill(255);
    const QRect ink(10, 10, int(mark.front().size()), int(mark.size()));
    for (int y = 0; y < ink.height(); ++y)
        for (int x = 0; x < ink.width(); ++x)
            if (mark[y][x] == QLatin1Char('X')) grey.scanLine(ink.top() + y)[ink.left() + x] = 0;
    Unit unit;
    unit.region.box = ink.adjusted(-1, -1, 1, 1);
    unit.region.ink = {edges ? edges->translated(ink.topLeft()) : unit.region.box};
    unit.region.textHeight = unit.region.box.height();
    unit.region.rowMark = rowMark;
    unit.alone = true;
    std::vector<UnitRead> reads(1);
    reads[0].prepared.image = grey;
    reads[0].prepared.scale = 1.0;
    std::vector<ReadSymbol> symbols;
    for (const QChar c : read) {
        ReadSymbol symbol;
        symbol.text = QString(c);
        symbol.box = ink;
        symbol.startsWord = symbols.empty();
        symbol.wordBox = ink;
        symbol.wordConfidence = symbols.empty() ? 0.57f : 0.0f;
        symbols.push_back(symbol);
    }
    reads[0].symbols = {symbols};
    correctUnitRead(reads[0], grey, unit.region);
    const QList<RecognizedLine> lines =
        linesOfText(grey, {unit}, reads, 3, TextRecognitionLevel::fast, false);
    return lines.size() == 1 ? lines[0].text : QStringLiteral("<%1 lines>").arg(lines.size());
}

// An editor's "~" on each row past the end of its file is read as one whatever the engine made
// of it, smoothed (cut at half grey into a wave four pixels high, or, small and faint, into a
// bump left of its middle over a flat stroke) or drawn two pixels high, and whether the edges
// that found it hold all its ink or only its middle; other marks of such a column, and a tilde
// that stands in none, stay as the engine read them.
TEST(TextPostRecognition, AMarkAtTheStartOfItsRowIsReadByItsShape) {
    const Bitmap smoothedTilde = {QStringLiteral(".XX....X"), QStringLiteral("XX.X...X"),
                                  QStringLiteral("X..XX.XX"), QStringLiteral("X...XXX.")};
    const Bitmap smallTilde = {QStringLiteral("XXX...X"), QStringLiteral("...XXX.")};
    const Bitmap faintTilde = {QStringLiteral(".X..."), QStringLiteral("XXXXX")};
    const Bitmap dash = {QStringLiteral("XXXXXX"), QStringLiteral("XXXXXX")};
    const Bitmap caret = {QStringLiteral("..XX.."), QStringLiteral(".X..X."),
                          QStringLiteral("X....X")};
    const struct {
        const char* name;
        Bitmap mark;
        bool rowMark;
        QString read;
        QString expected;
        std::optional<QRect> edges;  // the box of the edges that found it, in the mark's pixels
    } cases[] = {
        {"a smoothed tilde read as two glyphs", smoothedTilde, true, "~w", "~", {}},
        {"a tilde two pixels high read as a letter", smallTilde, true, "N", "~", {}},
        {"a tilde read right", smallTilde, true, "~", "~", {}},
        {"a faint tilde read as nothing", faintTilde, true, "", "~", {}},
        {"a tilde whose edges hold its middle", smallTilde, true, "N", "~", QRect(2, 0, 3, 2)},
        {"a tilde in no column of marks", smoothedTilde, false, "~w", "<0 lines>", {}},
        {"a dash", dash, true, "-", "<0 lines>", {}},
        {"a caret", caret, true, "^", "<0 lines>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(readRowMarkAs(c.mark, c.rowMark, c.read, c.edges)), utf8(c.expected));
    }
}

// ---------------------------------------------------------------------------------------------
// The vote between glyphs of one shape.

TEST(TextPostRecognition, MostCommonReadingNeedsAClearMajority) {
    const struct {
        const char* name;
        std::map<QString, size_t> readings;
        QString expected;
    } cases[] = {
        {"four to one", {{"0", 4}, {"O", 1}}, "0"},
        {"half again as many", {{"0", 3}, {"O", 2}}, "0"},
        {"less than half again", {{"0", 4}, {"O", 3}}, ""},
        {"a tie", {{"l", 3}, {"1", 3}}, ""},
        {"too few glyphs", {{"0", 2}, {"O", 1}}, ""},
        {"one reading only: nothing to change", {{"0", 9}}, ""},
        {"the largest of three", {{"%", 6}, {"t", 2}, {"#", 1}}, "%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(mostCommonReading(c.readings)), utf8(c.expected));
    }
}

TEST(TextPostRecognition, LookAlikesAreTheStrokesAndTheRings) {
    const struct {
        const char* a;
        const char* b;
        bool alike;
    } cases[] = {
        {"l", "1", true},  {"1", "I", true},  {"I", "|", true},
        {"O", "0", true},  {"o", "0", false}, {"l", "L", false},
        {"1", "7", false}, {"8", "0", false}, {"ll", "11", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(lookAlikes(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.alike);
        EXPECT_EQ(lookAlikes(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), c.alike);
    }
}

// One unit whose glyphs all have one shape, or each the shape `shapes` names, read as `readings`,
// each its own word read at 0.9; `grey` gives each glyph's grey levels, `smoothed` whether its
// type is smoothed.
UnitRead glyphsRead(const QStringList& readings, const std::vector<char>& grey,
                    bool smoothed = true, const char* shapes = nullptr) {
    UnitRead read;
    read.smoothed = smoothed;
    read.symbols.resize(1);
    for (qsizetype i = 0; i < readings.size(); ++i) {
        ReadSymbol symbol;
        symbol.text = readings[i];
        symbol.startsWord = true;
        symbol.wordConfidence = 0.9f;
        read.symbols[0].push_back(symbol);
        // Cells of 8 whole pixels (cells are counted in half pixels).
        read.drawn.push_back({shapes ? QByteArray(1, shapes[i]) : QByteArray("shape"),
                              QByteArray(1, grey[size_t(i)]), 16, 0, 0, size_t(i)});
    }
    return read;
}

QString readingsOf(const UnitRead& read) {
    QStringList texts;
    for (const ReadSymbol& symbol : read.symbols[0]) texts << symbol.text;
    return texts.join(QLatin1Char(' '));
}

// A glyph read differently here and there takes the reading of the glyphs drawn with its very
// grey pixels. A look-alike keeps its own reading where its grey pixels differ ("l" and "1" of a
// small smoothed font share their marks), and where they are the same but the text has no other
// drawing of that character: then nothing in the pixels says which reading is wrong.
TEST(TextPostRecognition, TheVoteChangesALookAlikeOnlyWhereThePixelsTellItApart) {
    struct Case {
        const char* name;
        QStringList readings;
        std::vector<char> grey;
        const char* expected;
    } cases[] = {
        {"other grey levels", {"l", "l", "l", "l", "1"}, {'a', 'a', 'a', 'a', 'b'}, "l l l l 1"},
        {"the same pixels, no other drawing of 1",
         {"l", "l", "l", "l", "1"},
         {'a', 'a', 'a', 'a', 'a'},
         "l l l l 1"},
        {"the same pixels, and 1 drawn otherwise",
         {"l", "l", "l", "l", "1", "1", "1"},
         {'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         "l l l l l 1 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UnitRead> units = {glyphsRead(c.readings, c.grey)};
        readGlyphsAlike(units, windowsOf(QImage(), units));
        EXPECT_EQ(utf8(readingsOf(units[0])), c.expected);
        // A strong majority leaves the word's confidence as it was.
        for (const ReadSymbol& symbol : units[0].symbols[0])
            EXPECT_FLOAT_EQ(symbol.wordConfidence, 0.9f);
    }
}

// On weak evidence (fewer than three readings to one) a reading alike in shape is taken only where
// the text shows the glyph's own reading drawn otherwise, and the word it is taken into is then
// read less surely.
TEST(TextPostRecognition, AReadingTakenOnWeakEvidenceLowersItsWordsConfidence) {
    std::vector<UnitRead> units = {
        glyphsRead({"0", "0", "0", "8", "8", "8", "8"}, {'a', 'a', 'a', 'a', 'a', 'c', 'c'})};
    readGlyphsAlike(units, windowsOf(QImage(), units));
    EXPECT_EQ(utf8(readingsOf(units[0])), "0 0 0 0 0 8 8");
    EXPECT_FLOAT_EQ(units[0].symbols[0][0].wordConfidence, 0.9f);
    EXPECT_LT(units[0].symbols[0][3].wordConfidence, 0.9f);
    EXPECT_LT(units[0].symbols[0][4].wordConfidence, 0.9f);

    // Without another drawing of "8", the engine's readings stand.
    units = {glyphsRead({"0", "0", "0", "8", "8"}, {'a', 'a', 'a', 'a', 'a'})};
    readGlyphsAlike(units, windowsOf(QImage(), units));
    EXPECT_EQ(utf8(readingsOf(units[0])), "0 0 0 8 8");
}

// Marks of one piece (a stroke 3 pixels high) or of two (a stroke over a dot).
GlyphInk::Marks marksOfPieces(int pieces) {
    GlyphInk::Marks marks;
    marks.box = QRect(0, 0, 1, 3);
    marks.on = {1, uint8_t(pieces == 1 ? 1 : 0), 1};
    return marks;
}

// In type drawn without smoothing, glyphs of the very same pixels are one character: a reading
// unlike in shape to their most common one ("4" read "d") or a look-alike ("1" for "l") takes it
// on weak evidence too, where the text shows the reading drawn otherwise, and so does a reading
// of a character with a dot of its own ("?" for "7") where the glyph is of one piece. Where the
// pixels speak against every reading but one, had by two glyphs at least, that one is taken
// without a majority ("w" read "u" more often than not beside the text's u's). The same marks in
// another colour are no other drawing in such type. In smoothed type, and without such evidence
// against the reading, the engine's readings stand.
TEST(TextPostRecognition, BitmapGlyphsOfTheSamePixelsTakeTheirMostCommonReadingOnWeakEvidence) {
    const struct {
        const char* name;
        QStringList readings;
        std::vector<char> grey;
        bool smoothed;
        const char* expected;
        bool unsure;                   // the changed words' confidence is lowered
        int pieces = 0;                // of the glyphs' marks; 0 for none measured
        const char* shapes = nullptr;  // each glyph's marks; all alike unless given
    } cases[] = {
        {"a bitmap 4 read d beside d's drawn otherwise",
         {"4", "4", "4", "4", "d", "d", "d", "d"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "4 4 4 4 4 4 d d",
         true,
         0,
         "ssssssoo"},
        {"a bitmap 4 read d, no d drawn otherwise",
         {"4", "4", "4", "4", "d", "d"},
         {'a', 'a', 'a', 'a', 'a', 'a'},
         false,
         "4 4 4 4 d d",
         false},
        {"a smoothed 4 read d beside d's drawn otherwise",
         {"4", "4", "4", "4", "d", "d", "d", "d"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         true,
         "4 4 4 4 d d d d",
         false,
         0,
         "ssssssoo"},
        {"no clear majority in a bitmap font, d drawn otherwise",
         {"4", "4", "4", "4", "d", "d", "d", "d", "d"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "4 4 4 4 4 4 4 d d",
         true,
         0,
         "sssssssoo"},
        {"no clear majority in a bitmap font, no other drawing",
         {"4", "4", "4", "4", "d", "d", "d"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'a'},
         false,
         "4 4 4 4 d d d",
         false},
        {"a bitmap w read u more often than not beside u's drawn otherwise",
         {"u", "u", "u", "u", "u", "w", "w", "u", "u"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "w w w w w w w u u",
         true,
         0,
         "sssssssoo"},
        {"a bitmap w read u more often than not beside u's of its marks in another colour",
         {"u", "u", "u", "u", "u", "w", "w", "u", "u"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "u u u u u w w u u",
         false},
        {"a bitmap w read so once only",
         {"u", "u", "u", "u", "u", "w", "u", "u"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "u u u u u w u u",
         false,
         0,
         "ssssssoo"},
        {"a smoothed w read u more often than not beside u's drawn otherwise",
         {"u", "u", "u", "u", "u", "w", "w", "u", "u"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         true,
         "u u u u u w w u u",
         false,
         0,
         "sssssssoo"},
        {"a bitmap l read 1 beside 1's drawn otherwise",
         {"l", "l", "l", "l", "1", "1", "1", "1"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         false,
         "l l l l l l 1 1",
         true,
         0,
         "ssssssoo"},
        {"a smoothed l read 1 beside 1's drawn otherwise",
         {"l", "l", "l", "l", "1", "1", "1", "1"},
         {'a', 'a', 'a', 'a', 'a', 'a', 'c', 'c'},
         true,
         "l l l l 1 1 1 1",
         false,
         0,
         "ssssssoo"},
        {"a bitmap 7 of one piece read ?",
         {"7", "7", "7", "7", "?", "?"},
         {'a', 'a', 'a', 'a', 'a', 'a'},
         false,
         "7 7 7 7 7 7",
         true,
         1},
        {"a bitmap glyph of two pieces read ?",
         {"7", "7", "7", "7", "?", "?"},
         {'a', 'a', 'a', 'a', 'a', 'a'},
         false,
         "7 7 7 7 ? ?",
         false,
         2},
        {"a smoothed 7 of one piece read ?",
         {"7", "7", "7", "7", "?", "?"},
         {'a', 'a', 'a', 'a', 'a', 'a'},
         true,
         "7 7 7 7 ? ?",
         false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UnitRead> units = {glyphsRead(c.readings, c.grey, c.smoothed, c.shapes)};
        if (c.pieces > 0)
            for (ReadSymbol& symbol : units[0].symbols[0]) symbol.marks = marksOfPieces(c.pieces);
        readGlyphsAlike(units, windowsOf(QImage(), units));
        EXPECT_EQ(utf8(readingsOf(units[0])), c.expected);
        for (qsizetype i = 0; i < c.readings.size(); ++i) {
            const ReadSymbol& symbol = units[0].symbols[0][size_t(i)];
            if (c.unsure && symbol.text != c.readings[i])
                EXPECT_LT(symbol.wordConfidence, 0.9f);
            else
                EXPECT_FLOAT_EQ(symbol.wordConfidence, 0.9f);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The choice of lines.

RecognizedLine lineOf(const QString& text, float confidence) {
    RecognizedLine line;
    line.text = text;
    line.confidence = confidence;
    qsizetype start = 0;
    for (const QString& word : text.split(QLatin1Char(' '))) {
        line.words.append(
            {start, word.size(), QRectF(10.0 * start, 0, 10.0 * word.size(), 12), confidence});
        start += word.size() + 1;
    }
    line.box = QRectF(0, 0, 10.0 * text.size(), 12);
    return line;
}

// A line alone among others must hold a word of two letters or digits, read surely unless it
// holds a longer one; in a row or a block, or alone in the image, a short value is text.
TEST(TextPostRecognition, ASpeckIsAShortLineAlone) {
    const struct {
        const char* text;
        float confidence;
        bool alone;
        bool speck;
    } cases[] = {
        {"7", 0.96f, true, true},     {"7", 0.96f, false, false}, {"x 1", 0.95f, true, true},
        {"le", 0.87f, true, true},    {"le", 0.95f, true, false}, {"Save", 0.5f, true, false},
        {"$ 42", 0.92f, true, false}, {"fi", 0.6f, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isSpeck(lineOf(QString::fromUtf8(c.text), c.confidence), c.alone), c.speck);
    }
}

// A short line right under or over another beginning at its left edge, on the same background,
// stands in a column (a line number on an empty line of an editor) and is not alone; an icon on a
// title bar over the window's text, a line further down or one beginning elsewhere is.
TEST(TextPostRecognition, ALineUnderOrOverAnotherAtItsLeftEdgeStandsInAColumn) {
    const auto line = [](QRect box, int background = 30, int textHeight = 11) {
        TextRegion r;
        r.box = box;
        r.background = uint8_t(background);
        r.lightOnDark = background < 128;
        r.textHeight = textHeight;
        return r;
    };
    const TextRegion above = line({16, 1, 189, 32}, 30, 18);  // two numbered lines found as one
    const TextRegion below = line({16, 48, 278, 149}, 30, 15);
    const struct {
        const char* name;
        TextRegion line;
        bool inColumn;
    } cases[] = {
        {"a line number under another", line({16, 34, 7, 11}), true},
        {"one pixel further in", line({17, 34, 7, 11}), true},
        {"a line number over another", line({16, 36, 7, 11}), true},
        {"beginning elsewhere", line({40, 34, 7, 11}), false},
        {"far below the other lines", line({16, 230, 7, 11}), false},
        {"on another background", line({16, 34, 7, 11}, 90), false},
        {"dark on light", line({16, 34, 7, 11}, 240), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TextRegion> lines{above, c.line, below};
        EXPECT_EQ(standsInColumn(lines[1], lines), c.inColumn);
    }
    // A line alone in the image stands in no column.
    const std::vector<TextRegion> one{line({16, 34, 7, 11})};
    EXPECT_FALSE(standsInColumn(one.front(), one));
}

// Over the clutter of a picture, or cut by the capture's top or bottom edge while other lines
// were found, a line must be read surely; elsewhere its text alone decides.
TEST(TextPostRecognition, ClutteredAndCutLinesMustBeReadSurely) {
    const auto region = [](QRect box, bool overClutter) {
        TextRegion r;
        r.box = box;
        r.overClutter = overClutter;
        return r;
    };
    const int height = 100;
    EXPECT_FLOAT_EQ(minimumLineConfidence(region({10, 40, 50, 12}, false), height, 5), 0.0f);
    const float cluttered = minimumLineConfidence(region({10, 40, 50, 12}, true), height, 5);
    const float cut = minimumLineConfidence(region({10, 0, 50, 12}, false), height, 5);
    EXPECT_GT(cluttered, 0.6f);  // above what a picture's details read at
    EXPECT_GT(cut, 0.55f);       // above what halves of glyphs read at
    EXPECT_LT(cut, 0.9f);        // below whole text touching the edge
    EXPECT_FLOAT_EQ(minimumLineConfidence(region({10, 88, 50, 12}, false), height, 5), cut);
    // A line from the top to the bottom of the capture is what the capture is of, and so is the
    // only line found.
    EXPECT_FLOAT_EQ(minimumLineConfidence(region({0, 0, 50, 100}, false), height, 5), 0.0f);
    EXPECT_FLOAT_EQ(minimumLineConfidence(region({0, 0, 50, 12}, false), height, 1), 0.0f);
}

// A row's cell that begins with a sign text does not begin a cell with is a widget; signs that do
// begin cells (a dash for an empty value, a bullet) and signs inside a cell stay.
TEST(TextPostRecognition, CellWidgetsLeaveTheRow) {
    RecognizedLine line = lineOf(QStringLiteral("= Sans ~ Serif - none a = b"), 0.9f);
    // Cells: "= Sans" [0, 60), "~ Serif" [70, 140), "- none" [150, 210), "a = b" [220, 270).
    const std::vector<QRect> cells = {QRect(0, 0, 60, 12), QRect(70, 0, 70, 12),
                                      QRect(150, 0, 60, 12), QRect(220, 0, 50, 12)};
    const RecognizedLine kept = withoutCellWidgets(line, cells);
    EXPECT_EQ(utf8(kept.text), "Sans Serif - none a = b");
    EXPECT_EQ(kept.words.size(), 7);
}

// The line filters of the unit as a whole: widgets at the ends of a line leave it, a hash read
// unsurely stays, a pattern and a lone stroke do not; words read at nothing at all stay only where
// the pixels show their glyphs whole in a terminal's cells.
TEST(TextPostRecognition, TheLineFiltersKeepTextAndDropWhatIsNot) {
    const struct {
        const char* name;
        RecognizedLine line;
        std::optional<QString> kept;
        bool inCells = false;
    } cases[] = {
        {"a check box before a label",
         [] {
             RecognizedLine l = lineOf(QStringLiteral("[ Collate copies"), 0.9f);
             l.words[0].confidence = 0.2f;
             return l;
         }(),
         QStringLiteral("Collate copies")},
        {"a sign between words stays", lineOf(QStringLiteral("Print | on"), 0.9f),
         QStringLiteral("Print | on")},
        {"a hash read unsurely", lineOf(QStringLiteral("9f3c2ab81e4d07c5a1b2"), 0.28f),
         QStringLiteral("9f3c2ab81e4d07c5a1b2")},
        {"a line number read surely", lineOf(QStringLiteral("7"), 0.95f), QStringLiteral("7")},
        {"a bar of a chart read as a one", lineOf(QStringLiteral("1"), 0.7f), std::nullopt},
        {"rows of dots", lineOf(QStringLiteral("eee eeee"), 0.5f), std::nullopt},
        {"stripes", lineOf(QStringLiteral("Il lI| llll"), 0.5f), std::nullopt},
        {"frames' corners read at nothing", lineOf(QStringLiteral("EEFRT BOEEQ"), 0.0f),
         std::nullopt},
        {"an address in an editor's light colour read at nothing",
         lineOf(QStringLiteral("sofia.fischer@northwind.example"), 0.0f),
         QStringLiteral("sofia.fischer@northwind.example"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RecognizedLine> text = textOfRecognizedLine(c.line, {{}, c.inCells});
        ASSERT_EQ(text.has_value(), c.kept.has_value()) << (text ? text->text.toStdString() : "");
        if (!text) continue;
        EXPECT_EQ(utf8(text->text), utf8(*c.kept));
    }
}

}  // namespace
}  // namespace tavrine
