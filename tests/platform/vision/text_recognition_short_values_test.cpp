// What real windows show beside running text: short values, rows of alike values, small line
// numbers, a line selected tightly, words made of upright strokes. Each is read as text, at both
// levels, and none is taken for a pattern, a texture or a frame.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <functional>

#include "RenderedText.h"
#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

QFont font(const QString& family, int pixelSize) {
    QFont f(family);
    f.setPixelSize(pixelSize);
    f.setHintingPreference(QFont::PreferFullHinting);
    return f;
}

// Lines of text drawn one under the other on white, each a list of cells at the given x.
struct Cell {
    int x;
    QString text;
};
QImage drawRows(const QFont& f, const QList<QList<Cell>>& rows, int width, int lineStep,
                QColor ink = QColor(20, 20, 20), QColor paper = Qt::white) {
    const int height = lineStep * (int(rows.size()) + 1);
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(paper);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(f);
    p.setPen(ink);
    for (int r = 0; r < rows.size(); ++r)
        for (const Cell& cell : rows[r]) p.drawText(cell.x, lineStep * (r + 1), cell.text);
    return image;
}

// A spreadsheet's grid: cells 80 pixels wide and 22 high with grey lines between them.
QImage drawGrid(const QFont& f, const QList<QStringList>& rows) {
    const int columns = int(rows.front().size());
    QImage image(columns * 80 + 1, int(rows.size()) * 22 + 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QColor(200, 200, 200));
    for (int c = 0; c <= columns; ++c) p.drawLine(c * 80, 0, c * 80, image.height());
    for (int r = 0; r <= rows.size(); ++r) p.drawLine(0, r * 22, image.width(), r * 22);
    p.setFont(f);
    p.setPen(Qt::black);
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < columns; ++c) p.drawText(c * 80 + 4, r * 22 + 16, rows[r][c]);
    return image;
}

// A row of radio options on a grey dialog: each a white circle with a grey rim, the chosen one
// with a black dot, beside its label.
QImage drawRadioRow(const QFont& f, const QStringList& labels) {
    QImage image(420, 60, QImage::Format_RGB32);
    image.fill(QColor(217, 217, 217));
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(f);
    int x = 16;
    for (qsizetype i = 0; i < labels.size(); ++i) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(150, 150, 150), 1));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(x, 21, 12, 12));
        if (i == 1) {
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(QRectF(x + 3.5, 24.5, 5, 5));
        }
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::black);
        p.drawText(x + 20, 32, labels[i]);
        x += 20 + QFontMetrics(f).horizontalAdvance(labels[i]) + 32;
    }
    return image;
}

// A row of buttons drawn as pills, as some toolkits draw them: a one-pixel outline with round
// ends, its label a few pixels from it.
QImage drawPillRow(const QFont& f, const QStringList& labels) {
    QImage image(420, 50, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(f);
    const QFontMetrics metrics(f);
    int x = 6;
    for (const QString& label : labels) {
        const QRectF pill(x + 0.5, 10.5, metrics.horizontalAdvance(label) + 12, 24);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(pill, 12, 12);
        p.drawText(x + 6, 28, label);
        x += int(pill.width()) + 4;
    }
    return image;
}

// A text field sunk into a grey dialog, as Tk draws one: white inside, a dark line along its top
// and left side, a light one along its bottom and right side; its text starts two pixels from its
// left side.
QImage drawSunkenField(const QFont& f, const QString& text) {
    QImage image(260, 40, QImage::Format_RGB32);
    image.fill(QColor(217, 217, 217));
    QPainter p(&image);
    const QRect field(10, 8, 220, 17);
    p.fillRect(field, Qt::white);
    p.setPen(QColor(153, 153, 153));
    p.drawLine(field.topLeft(), field.topRight());
    p.drawLine(field.topLeft(), field.bottomLeft());
    p.setPen(QColor(230, 230, 230));
    p.drawLine(field.bottomLeft() + QPoint(1, 0), field.bottomRight());
    p.drawLine(field.topRight() + QPoint(0, 1), field.bottomRight());
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(f);
    p.setPen(Qt::black);
    const int inkLeft = QFontMetrics(f).boundingRect(text.left(1)).left();
    p.drawText(field.left() + 3 - inkLeft, field.top() + 12, text);
    return image;
}

// The box of every pixel unlike the top left one.
QImage trimmedToInk(const QImage& image) {
    const QRgb background = image.pixel(0, 0);
    QRect ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) ink |= QRect(x, y, 1, 1);
    return image.copy(ink);
}

struct Case {
    const char* name;
    std::function<QImage()> draw;
    // Words that must be read, in this order (the lines joined), whatever else is read beside them:
    // what the engine makes of a glyph ("C" as "c") is not what these cases are about.
    QStringList words;
    bool fastToo = true;  // read at the fast level too, not only at the accurate one
    bool only = false;    // nothing but these words is read
};

// Whether a font family is installed, from whichever foundry.
bool installed(const QString& family) {
    const QStringList families = QFontDatabase::families();
    return std::any_of(families.begin(), families.end(), [&family](const QString& name) {
        return name == family || name.startsWith(family + QStringLiteral(" ["));
    });
}

class TextRecognitionOfShortValues : public test::RecognitionTest {};

TEST_F(TextRecognitionOfShortValues, ReadsWhatWindowsShowBesideRunningText) {
    const QString sans = QStringLiteral("DejaVu Sans");
    const QString mono = QStringLiteral("DejaVu Sans Mono");
    const auto words = [](const char* text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };

    std::vector<Case> cases = {
        // Short values, each alone: a grade or a column letter, a sign with a number, a letter
        // repeated.
        {"one letter",
         [&] {
             return drawRows(font(sans, 15), {{{30, "A"}}}, 80, 30);
         },
         words("A")},
        {"a percentage",
         [&] {
             return drawRows(font(sans, 15), {{{30, "5%"}}}, 90, 30);
         },
         words("5%")},
        {"an amount",
         [&] {
             return drawRows(font(sans, 15), {{{30, "$5"}}}, 90, 30);
         },
         words("$5")},
        {"a number sign",
         [&] {
             return drawRows(font(sans, 15), {{{30, "#3"}}}, 90, 30);
         },
         words("#3")},
        {"a negative number",
         [&] {
             return drawRows(font(sans, 15), {{{30, "-1"}}}, 90, 30);
         },
         words("-1")},
        {"a numbered item",
         [&] {
             return drawRows(font(sans, 15), {{{30, "1."}}}, 90, 30);
         },
         words("1.")},
        {"a repeated letter",
         [&] {
             return drawRows(font(sans, 15), {{{30, "www"}}}, 110, 30);
         },
         words("www")},
        // A spreadsheet: column letters over rows of short values, grid lines between the cells;
        // read row by row, each left to right.
        {"a spreadsheet with grid lines",
         [&] {
             return drawGrid(font(sans, 13), {{"", "A", "B", "C", "D"},
                                              {"Name", "Grade", "Paid", "Share", "Change"},
                                              {"Ruth", "B", "Y", "15%", "-2"},
                                              {"Omar", "A", "N", "40%", "7"}});
         },
         words("A B D Name Grade Paid Share Change Ruth B Y 15% Omar A N 40% 7")},
        // Capitals whose small letter is the same shape, alone in their cells at 12 pixels: the
        // engine reads each twice over, as its capital and its small letter in one box.
        {"capitals alone in their cells",
         [&] {
             return drawGrid(font(sans, 12), {{"M2", "C", "Y", "C"}, {"K9", "A", "N", "K7"}});
         },
         words("M2 C Y C K9 A N K7")},
        // Rows of alike values: a total over cells 80 pixels apart.
        {"a total of zeros",
         [&] {
             QList<Cell> row{{10, "Total"}};
             for (int i = 1; i <= 6; ++i) row.append({10 + 80 * i, "0"});
             return drawRows(font(sans, 14), {row}, 600, 30);
         },
         words("Total 0 0 0 0 0 0")},
        // Line numbers in 9 pixel type beside their code, each with its row.
        {"an editor's gutter",
         [&] {
             QList<QList<Cell>> rows;
             const QStringList code{
                 "int a = 4;",    "int b = a * 2;",  "if (b > a) {", "    a = b - 1;", "}",
                 "return a + b;", "// nothing more", "int c = 0;",   "c += a;"};
             for (int i = 0; i < code.size(); ++i)
                 rows.append({{8, QString::number(i + 1)}, {40, code[i]}});
             return drawRows(font(mono, 9), rows, 200, 13);
         },
         words("1 2 3 4 5 6 return 7 nothing more 8 9"), false},
        // An editor's numbered lines, light on dark, the third empty but for its number, the
        // first two close enough to be found as one line: the lone number stands in the column
        // of the numbers over and under it.
        {"an empty numbered line",
         [&] {
             return drawRows(font(mono, 14),
                             {{{8, "1"}, {30, "import sys"}},
                              {{8, "2"}, {30, "from datetime import date"}},
                              {{8, "3"}},
                              {{8, "4"}, {30, "def height(config):"}},
                              {{8, "5"}, {30, "    return config"}}},
                             300, 15, QColor(230, 230, 90), QColor(30, 30, 30));
         },
         words("1 import sys 2 from datetime import date 3 4 def height(config): 5 return config")},
        // Widgets on one row: the circles of radio options are no text.
        {"a row of radio options",
         [&] {
             return drawRadioRow(font(sans, 13), {"Hourly", "Daily", "Weekly"});
         },
         words("Hourly Daily Weekly"), true, true},
        {"a row of buttons drawn as pills",
         [&] {
             return drawPillRow(font(sans, 16), {"Save All", "Discard", "Cancel"});
         },
         words("Save All Discard Cancel"), true, true},
        // The side of a field is no glyph of the text beside it.
        {"text two pixels from the side of a sunken field",
         [&] { return drawSunkenField(font(sans, 12), QStringLiteral("Kitchen printer, room 4")); },
         words("Kitchen printer, room 4"), true, true},
        {"words of upright strokes",
         [&] {
             return drawRows(font(sans, 13), {{{10, "Bill Hill will fill the till"}}}, 260, 22);
         },
         words("Bill Hill will fill the till")},
    };
    // A terminal's line of zeros, and a line selected tightly, flush with its ink on every side,
    // in a monospace font whose zero has no dot inside and whose "1" does not read as "l" (what
    // the engine makes of those glyphs is not what these cases are about).
    const QString plainMono =
        installed(QStringLiteral("Nimbus Mono PS")) ? QStringLiteral("Nimbus Mono PS") : mono;
    cases.push_back(
        {"a terminal line of zeros",
         [&] {
             return drawRows(font(plainMono, 13), {{{8, "1  0  0  0  0  0  0  0"}}}, 260, 24);
         },
         words("1 0 0 0 0 0 0 0"), true, true});
    cases.push_back(
        {"a tight selection",
         [&] {
             return trimmedToInk(drawRows(font(plainMono, 14), {{{10, "n = -1;"}}}, 200, 30));
         },
         words("n =")});
    if (installed(QStringLiteral("Nimbus Sans")))
        cases.push_back({"words of upright strokes in Nimbus Sans",
                         [&] {
                             return drawRows(font(QStringLiteral("Nimbus Sans"), 14),
                                             {{{10, "till Bill fills it"}}}, 200, 24);
                         },
                         words("till Bill fills it")});
    // A toolkit's narrow spaces at small sizes: an option's label, a status bar's text, set a pixel
    // tighter than the font's own spacing. Read as the words they are, never run together; the
    // digits about a full stop stay one number.
    if (installed(QStringLiteral("Nimbus Sans"))) {
        QFont toolkit = font(QStringLiteral("Nimbus Sans"), 12);
        toolkit.setHintingPreference(QFont::PreferVerticalHinting);
        toolkit.setWordSpacing(-1);
        cases.push_back({"an option's label set close",
                         [toolkit] {
                             return drawRadioRow(toolkit, {"All pages", "Current page"});
                         },
                         words("All pages Current page"), true, true});
        cases.push_back({"a status bar set close",
                         [toolkit] {
                             return drawRows(
                                 toolkit, {{{4, "Last copy: 3 days ago"}, {150, "12.4 GB free"}}},
                                 260, 20, Qt::black, QColor(217, 217, 217));
                         },
                         words("Last copy: 3 days ago 12.4 GB free"), true, true});
    }
    for (const Case& c : cases) {
        const QImage image = c.draw();
        for (TextRecognitionLevel level : test::kLevels) {
            if (level == TextRecognitionLevel::fast && !c.fastToo) continue;
            SCOPED_TRACE(testing::Message() << c.name << ", " << test::levelName(level));
            const test::WordsRead read = test::wordsRead(m_engine, image, level);
            EXPECT_TRUE(c.only ? read.words == c.words : test::inOrder(c.words, read.words))
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
}

}  // namespace
}  // namespace tavrine
