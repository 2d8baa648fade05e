// Captures of real windows. In terminals the engine reads a glyph by its neighbours and so reads
// one glyph differently here and there ("0" as "O", "." as ",", ":" as "3" between digits, "[" as
// "("); in dialogs it runs words a toolkit sets close together. What is drawn is read as drawn;
// type that is no terminal's keeps what the engine read of its glyphs.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QStringList>

#include "WordsRead.h"
#include "platform/vision/TextRecognitionEngine.h"

namespace tavrine {
namespace {

QImage scene(const char* name) {
    return QImage(QStringLiteral(TAVRINE_WINDOW_SCENES "/") + QString::fromUtf8(name) +
                  QStringLiteral(".png"));
}

class TextRecognitionOfRealWindows : public test::RecognitionTest {};

TEST_F(TextRecognitionOfRealWindows, ReadsWhatTheyDrawAsDrawn) {
    struct Case {
        const char* scene;
        const char* words;  // in this order, whatever else is read beside them
    };
    const Case cases[] = {
        // A 6x13 font's full stop (a small diamond) between words, light on dark and amber.
        {"xterm-6x13-light", "$ tail -n 4 server.log 09:14:02 GET /index.html 200"},
        {"xterm-6x13-amber", "$ cat todo.txt Thu Mar 14 09:12:44 CET 2024"},
        // A 6x10 font's colons between digits and after a bracket, its square brackets (one read
        // twice over), its full stops in a number and at the end of a line.
        {"xterm-6x10-log",
         "Jun 02 03:00:01 vault systemd[1]: Starting nightly backup... Jun 02 03:00:04 vault "
         "restic[812]: scanned 48211 files Jun 02 03:07:45 vault restic[812]: added 1.274 GiB "
         "backup.service: Succeeded. Finished nightly backup."},
        // Smoothed type in a terminal's cells: a zero among letters and digits, a "G" after a
        // "6".
        {"terminals-hex",
         "c07a5e1 Update the translations 9f3c2ab81e4d07c5a1b2d94f6e3a8c0d7b5f1e29"},
        // A table's header and rows; zeros far apart in a row of values, the engine reading some
        // as "6" or "@"; lone zeros of a table read as "O", read right in the next table;
        // symbols the engine boxed on the glyph beside theirs ("M" on the "1" of "M 1") or read
        // twice over ("si_", "#1", "@0").
        {"terminal-tables",
         "device mount size used free use% tmpfs /run 1.6G 2.1M 1.6G 1% 3648 0 S Xvfb 3656 0 S "
         "openbox vmstat -S M 1 3 | tail -n "
         "+2 r b swpd free buff cache si so bi bo in cs us sy id wa st 15 0 0 1317 49 18353 0 0 8 "
         "0 2075 1010 85 15 0 0 0 16 1 0 1317 49 18353 0 0 36 8276 2210 1221 77 23 0 0 0"},
        // An editor's line number beside its code on a gutter of its own, and a run of
        // underscores the engine reads as one bar.
        {"editor-gutter", "13 if __name__ =="},
        // A spreadsheet's row header in heavy red type beside the selected cell's frame: the
        // "1" is no block cursor over a light glyph, though its stem and flag are a block's
        // shape.
        {"sheet-parts", "A B C D E F G H I J 1 Part Bin Class Stock Spare Trend Loss 2 Hinge K7"},
        // A dialog's option whose label's space is narrower than the gap beside its circle.
        {"tk-dialog", "Pages to print All pages Current page"},
        // A row of options: their circles, white faces in grey rims, are no glyphs; left in, they
        // throw the engine off the labels after them.
        {"tk-radio-row", "Hourly Daily Weekly"},
        // Dialogs drawn without smoothing in a proportional font: no terminal's cells, and the
        // engine's boxes of its glyphs are rough. Read as the engine reads them.
        {"screen-three-windows",
         "Save the changes to budget.ods? Your changes are lost if you do not save"},
    };
    for (const Case& c : cases) {
        const QImage image = scene(c.scene);
        ASSERT_FALSE(image.isNull()) << c.scene;
        SCOPED_TRACE(c.scene);
        expectReadInOrder(image, c.words);
    }
}

}  // namespace
}  // namespace tavrine
