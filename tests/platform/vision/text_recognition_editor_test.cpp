// An editor in a terminal draws its text in cells, with the block cursor over one character (the
// cell filled with the cursor's colour, the character in the background's) and words in syntax
// colours beside the text's own. The character under the cursor and the coloured words are read
// like the rest of the line.
#include <gtest/gtest.h>

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <vector>

#include "TestFonts.h"
#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

// One run of a row's characters and the colour they are drawn in.
struct Run {
    QString text;
    QColor colour;
};

struct Theme {
    QColor background;
    QColor text;
    QColor cursor;
};

// Rows of an editor's text, every character drawn in its own cell as a terminal draws it, the
// first cell of the first row under a block cursor.
QImage drawEditor(const Theme& theme, const std::vector<std::vector<Run>>& rows) {
    constexpr int kCellWidth = 9;
    constexpr int kCellHeight = 18;
    constexpr int kAscent = 14;
    QFont font = test::monoFont(15);
    font.setHintingPreference(QFont::PreferFullHinting);
    int columns = 0;
    for (const std::vector<Run>& row : rows) {
        int length = 0;
        for (const Run& run : row) length += int(run.text.size());
        columns = std::max(columns, length);
    }
    QImage image(24 + columns * kCellWidth, 16 + kCellHeight * int(rows.size() + 2),
                 QImage::Format_RGB32);
    image.fill(theme.background);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    for (size_t r = 0; r < rows.size(); ++r) {
        int column = 0;
        for (const Run& run : rows[r]) {
            for (const QChar c : run.text) {
                const QRect cell(12 + column * kCellWidth, 8 + int(r) * kCellHeight, kCellWidth,
                                 kCellHeight);
                const bool underCursor = r == 0 && column == 0;
                if (underCursor) p.fillRect(cell, theme.cursor);
                p.setPen(underCursor ? theme.background : run.colour);
                if (!c.isSpace()) p.drawText(cell.left(), cell.top() + kAscent, QString(c));
                ++column;
            }
        }
    }
    return image;
}

TesseractTextRecognitionEngine::Options twoWorkers() {
    TesseractTextRecognitionEngine::Options options;
    options.workers = 2;
    return options;
}

// The first word of a file, its first letter under the cursor, reads whole, on a light and on a
// dark theme and under a cursor of the text's colour or of a colour of its own.
TEST(TextRecognitionOfAnEditor, TheCharacterUnderTheBlockCursorIsReadAsTheRest) {
    const TesseractTextRecognitionEngine engine(twoWorkers());
    ASSERT_TRUE(engine.isAvailable()) << engine.unavailableReason().toStdString();
    struct Case {
        const char* name;
        Theme theme;
    };
    const Case cases[] = {
        {"light, magenta cursor", {Qt::white, Qt::black, QColor(0xcd, 0x00, 0xcd)}},
        {"dark, cursor of the text", {QColor(0x1d, 0x1d, 0x1d), Qt::white, Qt::white}},
    };
    for (const Case& c : cases) {
        const QColor ink = c.theme.text;
        const QImage image = drawEditor(c.theme, {{{QStringLiteral("import csv"), ink}},
                                                  {{QStringLiteral("Paul Hansen"), ink}},
                                                  {{QStringLiteral("Mei Tanaka"), ink}}});
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            SCOPED_TRACE(testing::Message()
                         << c.name
                         << (level == TextRecognitionLevel::fast ? ", fast" : ", accurate"));
            const test::WordsRead read = test::wordsRead(engine, image, level);
            ASSERT_FALSE(read.lines.isEmpty());
            EXPECT_EQ(read.lines.front(), QStringLiteral("import csv"))
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
}

// Names, keywords and numbers in syntax colours lighter than the code around them once grey (teal,
// magenta and brown on white) are read with it.
TEST(TextRecognitionOfAnEditor, WordsInSyntaxColoursAreReadWithTheirLine) {
    const TesseractTextRecognitionEngine engine(twoWorkers());
    ASSERT_TRUE(engine.isAvailable()) << engine.unavailableReason().toStdString();
    const Theme light{Qt::white, Qt::black, Qt::black};
    const QColor teal(0x00, 0xcd, 0xcd);
    const QColor magenta(0xcd, 0x00, 0xcd);
    const QColor brown(0xaf, 0x5f, 0x00);
    const QImage image =
        drawEditor(light, {{{QStringLiteral("from datetime import date"), Qt::black}},
                           {{QStringLiteral("def "), Qt::black},
                            {QStringLiteral("tally"), teal},
                            {QStringLiteral("(count, limit="), Qt::black},
                            {QStringLiteral("30"), brown},
                            {QStringLiteral("):"), Qt::black}},
                           {{QStringLiteral("    for row in "), Qt::black},
                            {QStringLiteral("range"), magenta},
                            {QStringLiteral("(count):"), Qt::black}}});
    for (TextRecognitionLevel level :
         {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
        SCOPED_TRACE(level == TextRecognitionLevel::fast ? "fast" : "accurate");
        const test::WordsRead read = test::wordsRead(engine, image, level);
        EXPECT_EQ(read.lines, QStringList({QStringLiteral("from datetime import date"),
                                           QStringLiteral("def tally(count, limit=30):"),
                                           QStringLiteral("for row in range(count):")}))
            << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
    }
}

// A status line drawn in reverse video from the window's left edge, its first glyph against the
// bar's side (the column beside it is the window's background), reads without that side taken for
// a glyph ("|tally.py", "fletter.txt").
TEST(TextRecognitionOfAnEditor, AStatusLineAgainstTheWindowsEdgeReadsWithoutTheEdge) {
    const TesseractTextRecognitionEngine engine(twoWorkers());
    ASSERT_TRUE(engine.isAvailable()) << engine.unavailableReason().toStdString();
    const Theme dark{QColor(0x1d, 0x1d, 0x1d), Qt::white, Qt::white};
    const QStringList statuses = {QStringLiteral("tally.py   1,1   Top"),
                                  QStringLiteral("letter.txt   1,1   Top")};
    for (const QString& status : statuses) {
        QImage image =
            drawEditor(dark, {{{QStringLiteral("import csv"), Qt::white}},
                              {{QStringLiteral("from datetime import date"), Qt::white}}});
        {
            // The bar from the window's edge two pixels in, its text from the bar's first column
            // as a terminal draws a glyph with no room before it.
            QPainter p(&image);
            const QRect bar(2, image.height() - 30, image.width() - 2, 18);
            p.fillRect(bar, Qt::white);
            QFont font = test::monoFont(15);
            font.setHintingPreference(QFont::PreferFullHinting);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.setFont(font);
            p.setPen(dark.background);
            const int bearing = QFontMetrics(font).leftBearing(status.front());
            p.drawText(bar.left() - bearing, bar.top() + 14, status);
        }
        for (TextRecognitionLevel level :
             {TextRecognitionLevel::fast, TextRecognitionLevel::accurate}) {
            SCOPED_TRACE(testing::Message()
                         << status.toStdString()
                         << (level == TextRecognitionLevel::fast ? ", fast" : ", accurate"));
            const test::WordsRead read = test::wordsRead(engine, image, level);
            ASSERT_FALSE(read.lines.isEmpty());
            EXPECT_EQ(read.lines.back(), status.simplified())
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
}

}  // namespace
}  // namespace tavrine
