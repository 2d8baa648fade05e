// A terminal's glyphs are read by their own pixels. Characters that look alike ("O" and "0",
// "l" and "1") are different glyphs in their grey levels even where cutting them at half grey
// makes them one shape; many of one beside a few of the other in one capture never turn the few
// into the many.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStringList>

#include "TestFonts.h"
#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

// Rows of a terminal's text, every character drawn in its own cell of `cell` pixels as a terminal
// draws it, so that one character is the same pixels wherever it stands.
QImage drawTerminal(const QFont& font, int cell, int lineStep, const QStringList& rows) {
    int columns = 0;
    for (const QString& row : rows) columns = std::max(columns, int(row.size()));
    QImage image(16 + columns * cell, lineStep * (int(rows.size()) + 1), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(QColor(20, 20, 20));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].size(); ++c)
            if (!rows[r][c].isSpace()) p.drawText(8 + c * cell, lineStep * (r + 1), rows[r][c]);
    return image;
}

struct Case {
    const char* name;
    int pixelSize;
    int cell;
    int lineStep;
    QStringList rows;
};

class TextRecognitionOfTerminalGlyphs : public test::RecognitionTest {};

// Each row is read as drawn: the few capitals "O" among many zeros, the letters "l" among many
// ones, stay what they are.
TEST_F(TextRecognitionOfTerminalGlyphs, LookAlikesSideBySideKeepTheirReadings) {
    const Case cases[] = {
        {"at 14 pixels",
         14,
         8,
         18,
         {"fill 1 11 111 1 10", "lull 11 1 111 1 01", "all 1 11 1 111 10", "OK 10 ON 100 OFF 00",
          "SOLO 00 10 0 100 0"}},
    };
    for (const Case& c : cases) {
        QFont font = test::monoFont(c.pixelSize);
        font.setHintingPreference(QFont::PreferFullHinting);
        const QImage image = drawTerminal(font, c.cell, c.lineStep, c.rows);
        for (TextRecognitionLevel level : test::kLevels) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << test::levelName(level));
            const test::WordsRead read = test::wordsRead(m_engine, image, level);
            QStringList simplified;
            for (const QString& row : c.rows) simplified << row.simplified();
            EXPECT_EQ(read.lines, simplified)
                << "read: " << read.lines.join(QStringLiteral(" | ")).toStdString();
        }
    }
}

}  // namespace
}  // namespace tavrine
