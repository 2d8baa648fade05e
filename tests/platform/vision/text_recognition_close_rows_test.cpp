// Rows of type set close together, as toolkits and editors set them: the descenders of one row
// reach down to the ascenders of the next, an editor's block cursor fills its cell from row to
// row, the "~" an editor marks its empty rows with stands in a column below the text. None of it
// is a busy picture; every row is read.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "TestFonts.h"
#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

struct Rows {
    QImage image;
    QStringList lines;  // the text drawn, row by row
};

// `lines` drawn row under row at the font's own line spacing (its ascent and descent, no extra
// leading), on `background`. A block cursor, when asked for, fills the first cell of the first
// row and shows its glyph in the background's colour. `marks` rows of a lone "~" follow the text.
Rows drawRows(const QFont& font, const QStringList& lines, QColor ink, QColor background,
              bool cursor = false, int marks = 0) {
    const QFontMetrics metrics(font);
    const int pitch = metrics.ascent() + metrics.descent();
    const int left = 12;
    const int top = 10;
    int width = 0;
    for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
    Rows rows;
    rows.lines = lines;
    rows.image =
        QImage(width + 2 * left, top * 2 + pitch * int(lines.size() + marks), QImage::Format_RGB32);
    rows.image.fill(background);
    QPainter painter(&rows.image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    for (int i = 0; i < int(lines.size()); ++i) {
        const int rowTop = top + i * pitch;
        QString text = lines[i];
        if (cursor && i == 0) {
            const QString first = text.left(1);
            const QRect cell(left, rowTop, metrics.horizontalAdvance(first), pitch);
            painter.fillRect(cell, ink);
            painter.setPen(background);
            painter.drawText(left, rowTop + metrics.ascent(), first);
            painter.setPen(ink);
            painter.drawText(left + cell.width(), rowTop + metrics.ascent(), text.mid(1));
            continue;
        }
        painter.setPen(ink);
        painter.drawText(left, rowTop + metrics.ascent(), text);
    }
    for (int i = 0; i < marks; ++i)
        painter.drawText(left, top + int(lines.size() + i) * pitch + metrics.ascent(),
                         QStringLiteral("~"));
    return rows;
}

// The rows drawn that were read whole: some line read holds all but at most one of its words.
QStringList rowsMissed(const Rows& rows, const test::WordsRead& read) {
    QStringList missed;
    for (const QString& line : rows.lines) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const bool found = std::any_of(read.lines.begin(), read.lines.end(), [&](const QString& l) {
            const QStringList got = l.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const auto hits = std::count_if(words.begin(), words.end(),
                                            [&got](const QString& w) { return got.contains(w); });
            return hits + 1 >= words.size() && hits > 0;
        });
        if (!found) missed << line;
    }
    return missed;
}

class TextRecognitionOfCloseRows : public test::RecognitionTest {
protected:
    void expectEveryRowRead(const Rows& rows) {
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(test::levelName(level));
            const test::WordsRead read = test::wordsRead(m_engine, rows.image, level);
            EXPECT_EQ(rowsMissed(rows, read).join(QStringLiteral(" | ")).toStdString(), "")
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
};

TEST_F(TextRecognitionOfCloseRows, ReadsEveryRowOfALabelAtTheFontsOwnSpacing) {
    // A toolkit's label of five lines in 9 point type, dark on its grey.
    const QStringList lines{
        QStringLiteral("anything good community will my, example different number after"),
        QStringLiteral("individual seen being only. side hands example Special think along,"),
        QStringLiteral("group find her real many until along light her going street west,"),
        QStringLiteral("first like quite, position such name come west shall others night"),
        QStringLiteral("present do them heard, still us, about now will good yet. they,"),
    };
    for (const QFont& font : {test::sansFont(12), test::sansFont(13)}) {
        SCOPED_TRACE(font.pixelSize());
        expectEveryRowRead(drawRows(font, lines, QColor(0, 0, 0), QColor(0xd9, 0xd9, 0xd9)));
    }
}

TEST_F(TextRecognitionOfCloseRows, ReadsTheRowsOfAnEditorBesideItsMarks) {
    const QStringList code{
        QStringLiteral("import csv"),
        QStringLiteral("from datetime import date"),
        QStringLiteral("def totals(rows, start=0):"),
        QStringLiteral("    return sum(rows) + start"),
    };
    const QStringList numbered{
        QStringLiteral(" 17 done=0"),
        QStringLiteral(" 18 total=$((total + 1))"),
        QStringLiteral(" 19 echo done"),
    };
    struct Case {
        const char* name;
        Rows rows;
    };
    const Case cases[] = {
        // A block cursor on the first row, light on dark and dark on light.
        {"cursor, dark", drawRows(test::monoFont(15), code, QColor(0xdc, 0xdc, 0xcc),
                                  QColor(0x1e, 0x1e, 0x1e), true)},
        {"cursor, light",
         drawRows(test::monoFont(14), code, QColor(0, 0, 0), QColor(0xff, 0xff, 0xff), true)},
        // The "~" of the empty rows below a short file.
        {"marks below", drawRows(test::monoFont(15), numbered, QColor(0, 0, 0),
                                 QColor(0xff, 0xff, 0xff), false, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectEveryRowRead(c.rows);
    }
}

}  // namespace
}  // namespace tavrine
