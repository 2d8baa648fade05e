// The passes that follow the engine's reading, each on a table of symbols made by hand: no engine
// runs, only small images of blocks standing for glyphs.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStringList>
#include <map>
#include <optional>
#include <string>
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
// standing on the baseline ("M" and "W" fill their cells and touch their neighbours), a full stop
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

// The text of the line, after the passes of one unit and the choice of words.
QString readTerminalLine(const QImage& grey, std::vector<ReadSymbol> symbols) {
    Unit unit;
    unit.region = regionOf(grey);
    std::vector<UnitRead> reads(1);
    reads[0].prepared.image = grey;
    reads[0].prepared.scale = 1.0;
    reads[0].symbols = {std::move(symbols)};
    correctUnitRead(reads[0], grey, unit.region);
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

// One unit whose glyphs all have one shape, read as `readings`, each its own word read at 0.9;
// `grey` gives each glyph's grey levels.
UnitRead glyphsRead(const QStringList& readings, const std::vector<char>& grey) {
    UnitRead read;
    read.symbols.resize(1);
    for (qsizetype i = 0; i < readings.size(); ++i) {
        ReadSymbol symbol;
        symbol.text = readings[i];
        symbol.startsWord = true;
        symbol.wordConfidence = 0.9f;
        read.symbols[0].push_back(symbol);
        // Cells of 8 whole pixels (cells are counted in half pixels).
        read.drawn.push_back(
            {QByteArray("shape"), QByteArray(1, grey[size_t(i)]), 16, 0, 0, size_t(i)});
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
        readGlyphsAlike(units, QImage());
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
    readGlyphsAlike(units, QImage());
    EXPECT_EQ(utf8(readingsOf(units[0])), "0 0 0 0 0 8 8");
    EXPECT_FLOAT_EQ(units[0].symbols[0][0].wordConfidence, 0.9f);
    EXPECT_LT(units[0].symbols[0][3].wordConfidence, 0.9f);
    EXPECT_LT(units[0].symbols[0][4].wordConfidence, 0.9f);

    // Without another drawing of "8", the engine's readings stand.
    units = {glyphsRead({"0", "0", "0", "8", "8"}, {'a', 'a', 'a', 'a', 'a'})};
    readGlyphsAlike(units, QImage());
    EXPECT_EQ(utf8(readingsOf(units[0])), "0 0 0 8 8");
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
// unsurely stays, a pattern and a lone stroke do not.
TEST(TextPostRecognition, TheLineFiltersKeepTextAndDropWhatIsNot) {
    const struct {
        const char* name;
        RecognizedLine line;
        std::optional<QString> kept;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RecognizedLine> text = textOfRecognizedLine(c.line);
        ASSERT_EQ(text.has_value(), c.kept.has_value()) << (text ? text->text.toStdString() : "");
        if (!text) continue;
        EXPECT_EQ(utf8(text->text), utf8(*c.kept));
    }
}

}  // namespace
}  // namespace tavrine
