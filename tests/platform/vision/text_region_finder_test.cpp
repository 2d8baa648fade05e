#include <gtest/gtest.h>

#include <QByteArray>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QRect>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <utility>
#include <vector>

#include "RenderedText.h"
#include "platform/vision/TextRegionFinder.h"

namespace tavrine {
namespace {

// Fills `box` of a grey picture with `level`.
void paint(QImage& grey, const QRect& box, int level) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        std::fill_n(grey.scanLine(y) + box.left(), box.width(), uchar(level));
}

// The grey level of a line prepared at scale 1 where the picture's pixel (x, y) was.
int preparedLevelAt(const TextRegionFinder::Prepared& prepared, int x, int y) {
    const QPointF p = QPointF(x, y) - prepared.origin;
    return qGray(prepared.image.pixel(int(p.x()), int(p.y())));
}

// A 64x14 grey picture of short rules and dots (found by fuzzing): the line at [15,8 49x6] was
// found by the first look and again by the second look of a cluttered line beside it.
const QByteArray& lineFoundTwicePng() {
    static const QByteArray bytes(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x40\x00\x00"
        "\x00\x0e"
        "\x08\x00\x00\x00\x00\xba\x50\x45\x1e\x00\x00\x00\x04\x67\x41\x4d\x41\x00\x00\xb1\x8f\x0b"
        "\xfc\x61"
        "\x05\x00\x00\x00\x20\x63\x48\x52\x4d\x00\x00\x7a\x26\x00\x00\x80\x84\x00\x00\xfa\x00\x00"
        "\x00\x80"
        "\xe8\x00\x00\x75\x30\x00\x00\xea\x60\x00\x00\x3a\x98\x00\x00\x17\x70\x9c\xba\x51\x3c\x00"
        "\x00\x00"
        "\x02\x62\x4b\x47\x44\x00\xff\x87\x8f\xcc\xbf\x00\x00\x00\x07\x74\x49\x4d\x45\x07\xea\x0c"
        "\x0f\x11"
        "\x13\x2f\x31\x42\xda\x9f\x00\x00\x00\x6d\x49\x44\x41\x54\x28\xcf\x63\x64\xf8\xcf\x40\x11"
        "\x60\x22"
        "\x5d\xbf\x13\x2a\xf7\x3f\x11\xc0\x1a\x99\xa3\x86\x2a\xc7\x88\xe6\x02\x13\x5c\xf6\x9e\xc1"
        "\x21\xce"
        "\xf8\x9f\xe5\x2f\x03\x3c\x1c\x6c\x8e\x10\xe9\x8d\x95\x08\x03\x56\x40\xe8\x70\x72\x03\x91"
        "\x91\xc2"
        "\x48\x60\x60\xa2\x50\x3f\x4d\x0c\x70\x22\xc9\x00\x16\x06\x06\xb4\xc0\x57\xbf\x89\x4f\x3d"
        "\x46\x34"
        "\x33\x1a\x43\x19\xb8\xe2\x99\x81\x40\x34\xe3\x88\x85\x95\xe8\x02\x38\xa3\x99\xe2\x68\x04"
        "\x00\xb9"
        "\x23\x52\x90\xa3\xe7\x20\x84\x00\x00\x00\x25\x74\x45\x58\x74\x64\x61\x74\x65\x3a\x63\x72"
        "\x65\x61"
        "\x74\x65\x00\x32\x30\x32\x36\x2d\x31\x32\x2d\x31\x35\x54\x31\x37\x3a\x31\x39\x3a\x34\x37"
        "\x2b\x30"
        "\x30\x3a\x30\x30\x0e\x4b\x34\xc0\x00\x00\x00\x25\x74\x45\x58\x74\x64\x61\x74\x65\x3a\x6d"
        "\x6f\x64"
        "\x69\x66\x79\x00\x32\x30\x32\x36\x2d\x31\x32\x2d\x31\x35\x54\x31\x37\x3a\x31\x39\x3a\x34"
        "\x37\x2b"
        "\x30\x30\x3a\x30\x30\x7f\x16\x8c\x7c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        357);
    return bytes;
}

// Whether the prepared image holds ink: a pixel clearly darker than its white background.
bool holdsInk(const QImage& prepared) {
    for (int y = 0; y < prepared.height(); ++y) {
        const uchar* row = prepared.constScanLine(y);
        for (int x = 0; x < prepared.width(); ++x)
            if (row[x] < 128) return true;
    }
    return false;
}

TEST(TextRegionFinderLines, ALineFoundByBothLooksIsFoundOnceAndKeepsItsInk) {
    const QImage image = QImage::fromData(lineFoundTwicePng());
    ASSERT_FALSE(image.isNull());
    const QImage grey = TextRegionFinder::grey(image);
    const std::vector<TextRegion> regions = TextRegionFinder::findLines(grey);
    // About [15,8 49x6], depending on how the picture's grey levels are rounded.
    const QRect line(15, 8, 49, 6);
    EXPECT_EQ(std::count_if(regions.begin(), regions.end(),
                            [&line](const TextRegion& region) {
                                return region.box.intersects(line) &&
                                       line.adjusted(-1, -1, 1, 1).contains(region.box);
                            }),
              1);
    for (size_t i = 0; i < regions.size(); ++i) {
        for (size_t j = i + 1; j < regions.size(); ++j) EXPECT_NE(regions[i].box, regions[j].box);
        EXPECT_TRUE(holdsInk(TextRegionFinder::prepare(grey, regions[i], 1.0).image))
            << "line " << i << " comes out blank";
    }
}

// Neighbours are painted over with the background around the line, never over the line itself.
TEST(TextRegionFinderLines, NeighboursArePaintedOverAroundTheLineOnly) {
    // The line's box is [20,20 60x10]; ink (black pixels) lies at the points each case names.
    const QRect lineBox(20, 20, 60, 10);
    struct Case {
        const char* name;
        QRect neighbour;
        std::vector<QPoint> kept;     // ink that stays
        std::vector<QPoint> painted;  // ink that the neighbour's box takes away
    };
    // Around the line's box a pixel of margin is kept as ink; the rest of the crop is painted
    // with the background anyway, so what a neighbour takes lies on that margin.
    const Case cases[] = {
        {"the same box", lineBox, {{22, 22}, {50, 25}, {78, 28}}, {}},
        {"a box around the line",
         lineBox.adjusted(-4, -2, 4, 2),
         {{22, 22}, {78, 28}},
         {{19, 25}, {80, 25}, {50, 19}}},
        {"a box overlapping the line's end",
         QRect(70, 18, 20, 14),
         {{72, 25}, {78, 21}},
         {{80, 25}, {75, 19}}},
        {"a line above reaching into the margin", QRect(20, 10, 60, 10), {{50, 20}}, {{50, 19}}},
        {"a box inside the line", QRect(40, 22, 10, 6), {{45, 25}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage grey(120, 50, QImage::Format_Grayscale8);
        grey.fill(255);
        for (const std::vector<QPoint>* points : {&c.kept, &c.painted})
            for (const QPoint& point : *points) grey.setPixel(point, 0);
        TextRegion region;
        region.box = lineBox;
        region.background = 255;
        region.neighbours = {c.neighbour};
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, region, 1.0);
        ASSERT_DOUBLE_EQ(prepared.scale, 1.0);
        const auto at = [&](const QPoint& point) {
            return preparedLevelAt(prepared, point.x(), point.y());
        };
        for (const QPoint& point : c.kept)
            EXPECT_LT(at(point), 128) << point.x() << "," << point.y() << " was painted over";
        for (const QPoint& point : c.painted)
            EXPECT_GT(at(point), 200) << point.x() << "," << point.y() << " was kept";
    }
}

// A line of two glyphs (bars of ink): one on a ground of its own that reaches beyond the box of its
// marks (an editor's gutter behind a line number, a button's face), one on the line's background.
// Prepared, both stand on white and keep their ink black: a grey box left around the number would
// be read with it, its side taken for a stroke or the "1" of "13" for the box's side.
TEST(TextRegionFinderLines, AGlyphOnAGroundOfItsOwnIsPreparedOnTheLinesBackground) {
    struct Case {
        const char* name;
        int background;
        int ground;
        int ink;
        bool lightOnDark;
    };
    const Case cases[] = {
        {"dark digits on a grey gutter beside code on white", 255, 200, 40, false},
        {"dark digits on a faint gutter", 255, 225, 60, false},
        {"a row's number on a header a few levels darker than the row", 255, 246, 60, false},
        {"light text on a lighter band of a dark theme", 30, 75, 220, true},
        {"text on the line's own background", 255, 255, 40, false},
    };
    const QRect lineBox(10, 10, 60, 12);
    const QRect groundBox(10, 10, 12, 12);
    const QRect glyphs[] = {QRect(15, 12, 2, 8), QRect(50, 12, 6, 8)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage grey(90, 32, QImage::Format_Grayscale8);
        paint(grey, grey.rect(), c.background);
        paint(grey, groundBox, c.ground);
        TextRegion region;
        region.box = lineBox;
        region.background = uint8_t(c.background);
        region.lightOnDark = c.lightOnDark;
        for (const QRect& glyph : glyphs) {
            paint(grey, glyph, c.ink);
            region.ink.push_back(glyph.adjusted(-1, -1, 1, 1));
        }
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, region, 1.0);
        ASSERT_DOUBLE_EQ(prepared.scale, 1.0);
        const auto at = [&](int x, int y) { return preparedLevelAt(prepared, x, y); };
        for (const QRect& glyph : glyphs) {
            const QRect box = glyph.adjusted(-1, -1, 1, 1);
            EXPECT_LT(at(glyph.left(), glyph.center().y()), 64) << glyph.left() << " lost its ink";
            for (const QPoint& ring :
                 {box.topLeft(), box.bottomRight(), QPoint(box.left(), box.center().y()),
                  QPoint(box.right(), box.center().y())})
                EXPECT_GT(at(ring.x(), ring.y()), 250)
                    << ring.x() << "," << ring.y() << " kept its glyph's ground";
        }
    }
}

// A radio button or check box beside its label: a face of another colour than the ink, beyond the
// line's background (white in a grey ring on a grey dialog), is no glyph and is prepared as
// background, so that the engine is not thrown off the label after it. Type is drawn in shades
// between its background and its ink; a glyph on a ground of its own (an entry field) keeps its
// ink.
TEST(TextRegionFinderLines, AWidgetsFaceBesideALabelIsNoGlyph) {
    struct Case {
        const char* name;
        int background;
        int rim;
        int face;
        int ink;
        bool lightOnDark;
        bool dot;      // a chosen option's dot, as dark as the ink, in the face
        QRect ground;  // a ground of its own around the glyphs, if any
    };
    const QRect faceBox(12, 11, 11, 11);
    const QRect glyphs[] = {QRect(30, 12, 2, 9), QRect(36, 12, 6, 9)};
    const Case cases[] = {
        {"a radio button's white face in a grey rim", 217, 130, 255, 0, false, false, {}},
        {"a chosen radio button, its dot as dark as the ink", 217, 130, 255, 0, false, true, {}},
        {"a check box's dark face on a dark theme", 60, 120, 20, 230, true, false, {}},
        {"beside a label in a white entry field", 217, 130, 255, 0, false, false,
         QRect(27, 9, 20, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage grey(70, 32, QImage::Format_Grayscale8);
        paint(grey, grey.rect(), c.background);
        TextRegion region;
        region.box = QRect(12, 11, 32, 11);
        region.background = uint8_t(c.background);
        region.lightOnDark = c.lightOnDark;
        paint(grey, faceBox, c.rim);
        paint(grey, faceBox.adjusted(1, 1, -1, -1), c.face);
        if (c.dot) paint(grey, QRect(faceBox.center() - QPoint(1, 1), QSize(3, 3)), c.ink);
        region.ink.push_back(faceBox.adjusted(-1, -1, 1, 1));
        if (!c.ground.isNull()) paint(grey, c.ground, 255);
        for (const QRect& glyph : glyphs) {
            paint(grey, glyph, c.ink);
            region.ink.push_back(glyph.adjusted(-1, -1, 1, 1));
        }
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, region, 1.0);
        ASSERT_DOUBLE_EQ(prepared.scale, 1.0);
        const auto at = [&](int x, int y) { return preparedLevelAt(prepared, x, y); };
        for (const QRect& glyph : glyphs)
            EXPECT_LT(at(glyph.left(), glyph.center().y()), 64) << glyph.left() << " lost its ink";
        for (const QPoint& p : {faceBox.topLeft() + QPoint(faceBox.width() / 2, 0),
                                QPoint(faceBox.left(), faceBox.center().y()), faceBox.center()})
            EXPECT_GT(at(p.x(), p.y()), 250) << p.x() << "," << p.y() << " kept the face";
    }
}

// A spreadsheet's cell cursor: a frame set close around the cell's word, two rows over its tallest
// glyphs and a column before its first. The marks of the glyphs' tops
// run on into those of the frame's top; such a stroke reaches the frame's top but not its bottom,
// so it is no side of the frame: every glyph of the word is found, the first ("P" beside the
// frame's side) and the last ("t" under its top) too.
TEST(TextRegionFinderLines, AWordSetCloseInsideAFrameKeepsTheStrokesThatTouchItsTop) {
    for (const char* word : {"Part", "Hint", "Bolt"}) {
        SCOPED_TRACE(word);
        QImage image(200, 60, QImage::Format_RGB32);
        image.fill(Qt::white);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        const QString text = QString::fromLatin1(word);
        QRect ink;
        {
            QPainter p(&image);
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(QPoint(40, 34), text);
        }
        // The box of the word's ink as drawn: the pixels that stand out from the white.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 160) ink |= QRect(x, y, 1, 1);
        {
            QPainter p(&image);
            p.setPen(Qt::black);
            const QRect inner(QPoint(ink.left() - 2, ink.top() - 3),
                              QPoint(ink.right() + 30, ink.bottom() + 3));
            p.drawRect(inner);
        }
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        const auto line = std::find_if(regions.begin(), regions.end(),
                                       [&](const TextRegion& r) { return r.box.intersects(ink); });
        ASSERT_NE(line, regions.end());
        // Every pixel of the word's ink lies in the box of one of the line's glyphs.
        int lost = 0;
        for (int y = ink.top(); y <= ink.bottom(); ++y)
            for (int x = ink.left(); x <= ink.right(); ++x)
                if (qGray(image.pixel(x, y)) < 100 &&
                    std::none_of(line->ink.begin(), line->ink.end(),
                                 [x, y](const QRect& glyph) { return glyph.contains(x, y); }))
                    ++lost;
        EXPECT_EQ(lost, 0);
    }
}

// A list box taller than any line of text in a dark theme, its rows set against its frame's side.
// Where a row's first glyph begins with a thin smooth stroke (a light "M" in small type),
// the column next to the side holds greys between the side's and the stroke's, and the step from
// the side into the list has no mark for a few rows. The side's run down goes on there, so it is
// cleared whole and joins none of the rows' first glyphs: every row is found from its first glyph.
TEST(TextRegionFinderLines, RowsSetAgainstATallFramesSideKeepTheirFirstGlyphs) {
    constexpr int kOutside = 43, kSide = 86, kInside = 30;
    constexpr int kSideX = 11, kTop = 20, kBottom = 150;
    QImage image(220, 170, QImage::Format_RGB32);
    image.fill(QColor(kOutside, kOutside, kOutside));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    const QFontMetrics metrics(font);
    const QStringList rows = {QStringLiteral("Parking 6,535"), QStringLiteral("Budget 2026"),
                              QStringLiteral("README.md"),     QStringLiteral("Rent 1,200"),
                              QStringLiteral("Bills paid"),    QStringLiteral("Park lane 4")};
    // The row with the thin stroke, midway down: the side's run is parted into two, each shorter
    // than the tallest glyph.
    constexpr int kThin = 2;
    std::vector<QRect> inks;
    {
        QPainter p(&image);
        p.fillRect(QRect(QPoint(kSideX, kTop), QPoint(200, kBottom)), QColor(kSide, kSide, kSide));
        p.fillRect(QRect(QPoint(kSideX + 1, kTop + 1), QPoint(199, kBottom - 1)),
                   QColor(kInside, kInside, kInside));
        p.setFont(font);
        p.setPen(QColor(210, 210, 210));
        for (int i = 0; i < int(rows.size()); ++i) {
            const int baseline = kTop + 16 + 20 * i;
            // The first glyph's ink starts in the column next to the side, or one further where
            // the thin stroke goes before it.
            const int left = kSideX + (i == kThin ? 3 : 1);
            const QRect ink = metrics.tightBoundingRect(rows[i]);
            p.drawText(QPoint(left - ink.left(), baseline), rows[i]);
            inks.push_back(ink.translated(left - ink.left(), baseline));
        }
        // The thin stroke and its smooth edge beside the side, down the row's capitals.
        const QRect thin = inks[size_t(kThin)];
        p.fillRect(QRect(kSideX + 1, thin.top(), 1, thin.height()), QColor(100, 100, 100));
        p.fillRect(QRect(kSideX + 2, thin.top(), 1, thin.height()), QColor(135, 135, 135));
        inks[size_t(kThin)].setLeft(kSideX + 1);
    }
    const std::vector<TextRegion> regions =
        TextRegionFinder::findLines(TextRegionFinder::grey(image));
    for (int i = 0; i < int(rows.size()); ++i) {
        SCOPED_TRACE(rows[i].toStdString());
        const QRect& ink = inks[size_t(i)];
        const auto line = std::find_if(regions.begin(), regions.end(),
                                       [&](const TextRegion& r) { return r.box.intersects(ink); });
        ASSERT_NE(line, regions.end());
        EXPECT_LE(line->box.left(), ink.left() + 1);
        EXPECT_GE(line->box.right(), ink.right() - 1);
    }
}

// A spreadsheet's cell cursor on the cell over a row of words: a frame of two black lines on
// either side of the grey grid line, with its fill handle (a small black square) on its bottom
// right corner, two pixels over the tops of the next row's glyphs. What is left of the cursor's
// bottom line touches the first word and chains the handle's corner with it; that corner is no
// mark of the text, and the row is read without it.
// An editor's block cursor over the first character of a line (dark on white here) is drawn as the
// rest of the line: its cell becomes the background and its character the ink, also where the
// character touches the cell's top row (the dot of an "i" in small type) and where the next
// character touches the cell's side (an "m" against it). A capital of a title's small type on a
// bar, lower than a cell, with a gap in its top row, is no cursor and keeps its level.
TEST(TextRegionFinderLines, ABlockCursorsCellIsPreparedAsTheLine) {
    struct Case {
        const char* name;
        int blockBottom;     // the cell's last row; its top is row 10
        bool dotInTopRow;    // the character's dot in the cell's top row
        bool nextAgainstIt;  // the next character's stem against the cell's right side
        bool drawnAsLine;
    };
    const Case cases[] = {
        {"a dot in the cell's top row", 21, true, false, true},
        {"the next character against its side", 21, false, true, true},
        {"both", 21, true, true, true},
        {"a block lower than a cell with a gap in its top row", 17, true, false, false},
    };
    constexpr int kBlock = 40;
    constexpr int kLeft = 10;
    constexpr int kRight = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage grey(80, 34, QImage::Format_Grayscale8);
        paint(grey, grey.rect(), 255);
        paint(grey, QRect(QPoint(kLeft, 10), QPoint(kRight, c.blockBottom)), kBlock);
        // The character in the background's level: a stem, and a dot above it.
        paint(grey, QRect(13, 13, 1, 3), 255);
        if (c.dotInTopRow) paint(grey, QRect(13, 10, 1, 1), 255);
        // The next character, an "m", and a word after it.
        paint(grey, QRect(c.nextAgainstIt ? kRight + 1 : kRight + 2, 13, 1, 4), kBlock);
        paint(grey, QRect(kRight + 2, 13, 5, 1), kBlock);
        paint(grey, QRect(kRight + 4, 13, 1, 4), kBlock);
        paint(grey, QRect(kRight + 6, 13, 1, 4), kBlock);
        paint(grey, QRect(30, 13, 12, 4), kBlock);
        TextRegion region;
        region.box = QRect(QPoint(kLeft, 10), QPoint(41, 21));
        region.background = 255;
        region.textHeight = 12;
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, region, 1.0);
        ASSERT_DOUBLE_EQ(prepared.scale, 1.0);
        const auto at = [&](int x, int y) { return preparedLevelAt(prepared, x, y); };
        if (c.drawnAsLine) {
            EXPECT_GT(at(kLeft, c.blockBottom), 250) << "the cell kept the cursor's level";
            EXPECT_GT(at(kRight, 12), 250) << "the cell kept the cursor's level";
            EXPECT_LT(at(13, 14), 64) << "the character is not the ink";
        } else {
            EXPECT_LT(at(kLeft, c.blockBottom), 64) << "the block was drawn as a cell";
        }
    }
}

TEST(TextRegionFinderLines, ACellCursorsHandleOverTheNextRowIsNoPartOfItsText) {
    struct Case {
        const char* word;
        const char* next;
    };
    const Case cases[] = {{"Hinge", "K7"}, {"Washer", "M2"}, {"Spring", "P1"}};
    constexpr int kGridY = 38;
    constexpr int kGridX = 135;
    const QRect handle(kGridX - 2, kGridY - 2, 5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        QImage image(240, 70, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            const auto frame = [&p](const QRect& box) {
                p.fillRect(QRect(box.topLeft(), QSize(box.width(), 1)), Qt::black);
                p.fillRect(QRect(box.bottomLeft(), QSize(box.width(), 1)), Qt::black);
                p.fillRect(QRect(box.topLeft(), QSize(1, box.height())), Qt::black);
                p.fillRect(QRect(box.topRight(), QSize(1, box.height())), Qt::black);
            };
            frame(QRect(QPoint(54, kGridY - 19), QPoint(kGridX + 1, kGridY + 1)));
            frame(QRect(QPoint(56, kGridY - 17), QPoint(kGridX - 1, kGridY - 1)));
            // The handle stands a pixel clear of the cursor's lines.
            p.fillRect(handle.adjusted(-1, -1, 1, 1), Qt::white);
            p.fillRect(handle, Qt::black);
            p.setPen(QColor(199, 199, 199));
            for (const int y : {kGridY - 18, kGridY, kGridY + 18}) p.drawLine(0, y, 239, y);
            for (const int x : {55, kGridX, 215}) p.drawLine(x, 0, x, 69);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(12);
            p.setFont(font);
            p.setPen(Qt::black);
            // The tops of the capitals three rows under the cursor's bottom line.
            const int baseline = kGridY + 5 + QFontMetrics(font).capHeight();
            p.drawText(QPoint(57, baseline), QString::fromLatin1(c.word));
            p.drawText(QPoint(kGridX + 3, baseline), QString::fromLatin1(c.next));
        }
        const QImage grey = TextRegionFinder::grey(image);
        const std::vector<TextRegion> regions = TextRegionFinder::findLines(grey);
        const QRect word(60, kGridY + 6, 20, 6);
        const auto line = std::find_if(regions.begin(), regions.end(),
                                       [&](const TextRegion& r) { return r.box.intersects(word); });
        ASSERT_NE(line, regions.end());
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, *line, 1.0);
        ASSERT_DOUBLE_EQ(prepared.scale, 1.0);
        // The handle's pixels under the grid line, beside the next cell's text.
        for (int y = kGridY + 1; y <= handle.bottom(); ++y)
            for (int x = handle.left(); x < kGridX; ++x)
                EXPECT_GT(preparedLevelAt(prepared, x, y), 200)
                    << x << "," << y << " was kept with the row";
    }
}

// An icon at either end of a tab's title (its close button after it, a document's sign before it)
// is no glyph of the title: the line is the title's ink alone. A glyph standing alone after words,
// as tall as the line or reaching out on one side only, stays.
TEST(TextRegionFinderLines, AnIconBesideATitleIsNoPartOfItsLine) {
    struct Case {
        const char* text;
        // The icon after the text, or before it; or, with `glyph`, the glyph after it.
        bool after;
        const char* glyph;
    };
    const Case cases[] = {
        {"tally.py", true, nullptr}, {"report.txt", false, nullptr},
        {"Settings", true, nullptr}, {"ran", true, "W"},
        {"mail", true, "Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QImage image(260, 50, QImage::Format_RGB32);
        image.fill(QColor(231, 231, 231));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(15);
        const auto inkOf = [&image](const QRect& area) {
            QRect ink;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (qGray(image.pixel(x, y)) < 180) ink |= QRect(x, y, 1, 1);
            return ink;
        };
        const int left = c.after ? 20 : 60;
        {
            QPainter p(&image);
            p.setFont(font);
            p.setPen(QColor(50, 50, 50));
            p.drawText(QPoint(left, 30), QString::fromLatin1(c.text));
        }
        const QRect text = inkOf(image.rect());
        QRect icon;
        {
            QPainter p(&image);
            if (c.glyph) {
                p.setFont(font);
                p.setPen(QColor(50, 50, 50));
                p.drawText(QPoint(text.right() + 12, 30), QString::fromLatin1(c.glyph));
            } else {
                // A grey cross with a dark outline, two pixels over and under the title's ink.
                const int side = text.height() + 4;
                icon = QRect(c.after ? text.right() + 13 : text.left() - 12 - side, text.top() - 2,
                             side, side);
                p.setRenderHint(QPainter::Antialiasing);
                for (const auto& [width, colour] :
                     {std::pair{5, QColor(100, 100, 100)}, std::pair{3, QColor(160, 160, 160)}}) {
                    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
                    const QRect in = icon.adjusted(2, 2, -2, -2);
                    p.drawLine(in.topLeft(), in.bottomRight());
                    p.drawLine(in.bottomLeft(), in.topRight());
                }
            }
        }
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        const auto line = std::find_if(regions.begin(), regions.end(),
                                       [&](const TextRegion& r) { return r.box.intersects(text); });
        ASSERT_NE(line, regions.end());
        if (c.glyph) {
            const QRect glyph = inkOf(QRect(text.right() + 4, 0, 60, image.height()));
            EXPECT_TRUE(line->box.contains(glyph)) << "the glyph after the words was lost";
            continue;
        }
        EXPECT_FALSE(line->box.intersects(icon)) << "the line reaches into the icon";
        for (const QRect& glyph : line->ink) EXPECT_FALSE(glyph.intersects(icon));
        EXPECT_LE(line->textHeight, text.height() + 2);
    }
}

// A chart of tiny bars (2x5 pixels every 14x8) with a caption on a clean band across it (the box
// of its ink in `caption`) and, with `label`, a label on a white box of its own lower down.
QImage chartOfTinyBars(QSize size, QRect& caption, bool label = false) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    for (int y = 0; y + 5 <= image.height(); y += 8)
        for (int x = 0; x + 2 <= image.width(); x += 14)
            p.fillRect(x, y, 2, 5, QColor(40, 90, 170));
    const int band = image.height() * 4 / 9;
    p.fillRect(0, band, image.width(), 40, Qt::white);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    p.setFont(font);
    p.setPen(QColor(25, 25, 25));
    const QString text = QStringLiteral("Quarterly revenue by region");
    p.drawText(40, band + 26, text);
    caption = QFontMetrics(font).tightBoundingRect(text).translated(40, band + 26);
    if (label) {
        const QString labelText = QStringLiteral("Response time in ms");
        const QRect box(image.width() / 3, image.height() * 7 / 10,
                        QFontMetrics(font).horizontalAdvance(labelText) + 24, 40);
        p.fillRect(box, Qt::white);
        p.drawText(box.left() + 12, box.top() + 27, labelText);
    }
    return image;
}

// The bars are no text; the caption is.
TEST(TextRegionFinderLines, FindsTheCaptionOverAChartOfTinyBarsAndNotTheBars) {
    QRect caption;
    const QImage image = chartOfTinyBars(QSize(640, 360), caption);
    const std::vector<TextRegion> regions =
        TextRegionFinder::findLines(TextRegionFinder::grey(image));
    EXPECT_EQ(std::count_if(regions.begin(), regions.end(),
                            [&](const TextRegion& region) {
                                return region.box.adjusted(-3, -3, 3, 3).contains(caption);
                            }),
              1);
    // The picture holds about 2,000 bars; some along its edges and the band may stay.
    EXPECT_LT(regions.size(), size_t(200));
}

// An editor's window in a terminal's cells (a 15 pixel monospace font, rows 18 pixels apart):
// `file` rows of code, then `marks` rows each with `mark` at its start alone; and right of the
// text, beside no row of it, a column of `ticks` alike short dashes at the rows' pitch, a ruler.
// Each mark is drawn in its own pixels, the same on every row, as a terminal draws it.
QImage editorPastItsFile(int file, int marks, int ticks, std::vector<QRect>& tildes,
                         QChar mark = QLatin1Char('~')) {
    constexpr int kLeft = 12;
    constexpr int kRow = 18;
    constexpr int kAscent = 14;
    QFont font = test::monoFont(15);
    font.setHintingPreference(QFont::PreferFullHinting);
    const QStringList code = {QStringLiteral("import json"),
                              QStringLiteral("def count_rows(rows, limit=27):"),
                              QStringLiteral("    return rows * 4 + limit")};
    QImage image(520, 20 + kRow * (file + std::max(marks, ticks)), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(Qt::black);
    for (int r = 0; r < file; ++r) p.drawText(kLeft, 8 + r * kRow + kAscent, code[r % code.size()]);
    const QRect tilde = QFontMetrics(font).tightBoundingRect(QString(mark));
    p.setPen(QColor(0, 0, 230));
    for (int r = file; r < file + marks; ++r) {
        if (mark == QLatin1Char('s')) {
            // A faint tilde of small smoothed type: only its middle steps off the ground by an
            // edge's step on every side, a square of a few pixels.
            static const int kFaint[3][7] = {
                {0, 10, 31, 11, 0, 3, 5}, {10, 59, 33, 62, 41, 57, 24}, {3, 0, 3, 28, 13, 0, 0}};
            const QRect box(kLeft, 8 + r * kRow + 8, 7, 3);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 7; ++x)
                    p.fillRect(box.left() + x, box.top() + y, 1, 1,
                               QColor::fromHsv(0, 0, 255 - kFaint[y][x]));
            tildes.push_back(box);
            continue;
        }
        if (mark == QLatin1Char('|')) {
            // A bar at the very start of the row's first cell.
            p.fillRect(kLeft, 8 + r * kRow + 5, 2, 8, p.pen().color());
            tildes.push_back(QRect(kLeft, 8 + r * kRow + 5, 2, 8));
            continue;
        }
        p.drawText(kLeft, 8 + r * kRow + kAscent, QString(mark));
        tildes.push_back(tilde.translated(kLeft, 8 + r * kRow + kAscent));
    }
    for (int r = file; r < file + ticks; ++r) p.fillRect(440, 8 + r * kRow + 6, 6, 4, Qt::black);
    return image;
}

// The "~" at the start of each row past the end of an editor's file is a line of its own, one of
// a column of marks on the rows of text, however many rows there are; alike short dashes down a
// ruler beside no text stay texture, and so does a column of "~" with no text over it. Glyphs
// taller than wide alone down the rows (a bar, a digit) are no such marks.
TEST(TextRegionFinderLines, AColumnOfMarksOnATerminalsRowsIsALineOnEachRow) {
    const struct {
        const char* name;
        int file;
        int marks;
        int ticks;
        char mark;
        int found;  // rows of marks found, each as a mark at the start of its row
    } cases[] = {
        {"four rows past the file", 3, 4, 0, '~', 4},
        {"six rows past the file", 3, 6, 0, '~', 6},
        {"two rows past the file", 3, 2, 0, '~', 2},
        {"seventy rows past the file", 3, 70, 0, '~', 70},
        {"a ruler's ticks beside the text", 3, 0, 6, '~', 0},
        {"marks over no text", 0, 6, 0, '~', 0},
        {"a bar alone down the rows", 3, 3, 0, '|', 0},
        {"faint tildes whose edges are a square", 3, 4, 0, 's', 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QRect> tildes;
        const QImage image =
            editorPastItsFile(c.file, c.marks, c.ticks, tildes, QLatin1Char(c.mark));
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        int found = 0;
        for (const QRect& tilde : tildes)
            found += int(std::count_if(regions.begin(), regions.end(), [&](const TextRegion& r) {
                return r.rowMark && r.box.intersects(tilde);
            }));
        EXPECT_EQ(found, c.found);
        EXPECT_TRUE(std::none_of(regions.begin(), regions.end(), [](const TextRegion& r) {
            return r.box.right() >= 430;
        })) << "a tick of the ruler was found";
        EXPECT_EQ(std::count_if(regions.begin(), regions.end(),
                                [](const TextRegion& r) { return r.rowMark; }),
                  c.found);
    }
}

// A terminal's prompt drawn in a colour whose grey in linear light is close to its ground's (a bold
// green on white or on light grey) is part of its line, and is prepared as dark as ink; so is a
// blue on black, whose grey weighed as the channels stand is close to black.
TEST(TextRegionFinderLines, APromptInAColourCloseToItsGroundsGreyIsPartOfItsLine) {
    const struct {
        const char* name;
        QColor ground;
        QColor prompt;
        QColor text;
    } cases[] = {
        {"bright green on white", Qt::white, QColor(0, 255, 0), Qt::black},
        {"bright green on light grey", QColor(208, 208, 208), QColor(0, 255, 0),
         QColor(32, 32, 32)},
        {"yellow on white", Qt::white, QColor(205, 205, 0), Qt::black},
        {"blue on black", Qt::black, QColor(0, 0, 238), QColor(212, 212, 212)},
        {"green on a dark ground", QColor(30, 30, 30), QColor(0, 205, 0), QColor(212, 212, 212)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(320, 60, QImage::Format_RGB32);
        image.fill(c.ground);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(15);
        font.setBold(true);
        const QFontMetrics metrics(font);
        const QString prompt = QStringLiteral("mei@pi4");
        const QPoint baseline(12, 34);
        {
            QPainter p(&image);
            p.setFont(font);
            p.setPen(c.prompt);
            p.drawText(baseline, prompt);
            p.setPen(c.text);
            p.drawText(baseline + QPoint(metrics.horizontalAdvance(prompt), 0),
                       QStringLiteral(":~/src$ git log"));
        }
        const QRect promptInk = metrics.tightBoundingRect(prompt).translated(baseline);
        const QImage grey = TextRegionFinder::grey(image);
        const std::vector<TextRegion> regions = TextRegionFinder::findLines(grey);
        const auto line = std::find_if(regions.begin(), regions.end(), [&](const TextRegion& r) {
            return r.box.intersects(promptInk.adjusted(0, 0, 200, 0));
        });
        ASSERT_NE(line, regions.end());
        const bool withPrompt = line->box.left() <= promptInk.left() + 1;
        EXPECT_TRUE(withPrompt) << "the line begins at " << line->box.left();
        if (!withPrompt) continue;
        const TextRegionFinder::Prepared prepared = TextRegionFinder::prepare(grey, *line, 1.0);
        int darkest = 255;
        for (int y = promptInk.top(); y <= promptInk.bottom(); ++y)
            for (int x = promptInk.left(); x <= promptInk.right(); ++x)
                darkest = std::min(darkest, preparedLevelAt(prepared, x, y));
        EXPECT_LT(darkest, 96);
    }
}

// A window's title, bold white with a dark shadow on a bar shaded from top to bottom, covers more
// of its box than any one level of the shaded bar: the bar around it is its ground and the title
// light on dark. Dark text on a bar just as high as itself over a dark window (an editor's status
// line) stays dark on the bar's light.
TEST(TextRegionFinderLines, AShadedBarAroundATitleIsItsGround) {
    const struct {
        const char* name;
        bool title;  // else a status line
        bool lightOnDark;
    } cases[] = {
        {"a white title with a shadow on a shaded bar", true, true},
        {"a status line on a bar as high as its text", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(240, 40, QImage::Format_RGB32);
        image.fill(QColor(0, 32, 91));
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(12);
        font.setBold(c.title);
        const QFontMetrics metrics(font);
        const QString text = QStringLiteral("README.md");
        const QPoint baseline(60, 24);
        const QRect ink = metrics.tightBoundingRect(text).translated(baseline);
        {
            QPainter p(&image);
            p.setFont(font);
            if (c.title) {
                // Three grey levels a row, as a window manager's theme shades its title bars.
                for (int y = 4; y < 34; ++y)
                    p.fillRect(0, y, image.width(), 1,
                               QColor(170 - 3 * (y - 4), 200 - 3 * (y - 4), 240 - 2 * (y - 4)));
                p.setPen(QColor(20, 30, 60));
                p.drawText(baseline + QPoint(1, 1), text);
                p.setPen(Qt::white);
            } else {
                p.fillRect(0, ink.top() - 1, image.width(), ink.height() + 1, Qt::white);
                p.setPen(Qt::black);
            }
            p.drawText(baseline, text);
        }
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        const auto line = std::find_if(regions.begin(), regions.end(), [&](const TextRegion& r) {
            return r.box.intersects(ink) && r.box.width() > ink.width() / 2;
        });
        ASSERT_NE(line, regions.end());
        EXPECT_EQ(line->lightOnDark, c.lightOnDark) << "ground " << int(line->background);
    }
}

// A label on a white box over a busy picture (every pixel its own grey): the line is the label's
// words, not the edges of its box nor the picture's slivers along them, which a step between two
// flat areas marks two pixels thin, where ink, stepped into and out of, is at least three.
TEST(TextRegionFinderLines, FindsALabelOverABusyPictureWithoutTheEdgesOfItsBox) {
    for (const QSize size : {QSize(800, 300), QSize(1600, 600)}) {
        SCOPED_TRACE(size.width());
        QImage image(size, QImage::Format_RGB32);
        QRandomGenerator random(23);
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int v = int(random.bounded(256));
                row[x] = qRgb(v, v, v);
            }
        }
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(26);
        const QFontMetrics metrics(font);
        const QString text = QStringLiteral("Response time of the search service in ms");
        const QRect box(size.width() / 8, size.height() * 7 / 10 - 26,
                        metrics.horizontalAdvance(text) + 32, 52);
        {
            QPainter p(&image);
            p.fillRect(box, Qt::white);
            p.setFont(font);
            p.setPen(QColor(25, 25, 25));
            p.drawText(box.left() + 16, box.top() + 36, text);
        }
        const QRect ink =
            metrics.tightBoundingRect(text).translated(box.left() + 16, box.top() + 36);
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        const auto label = std::find_if(regions.begin(), regions.end(), [&](const TextRegion& r) {
            return r.box.intersects(ink) && r.box.width() > ink.width() / 2;
        });
        ASSERT_NE(label, regions.end());
        // The marks around the ink reach a pixel or two beyond it; the box's sides lie 16
        // pixels from it, its top and bottom 9 or more.
        EXPECT_TRUE(ink.adjusted(-4, -4, 4, 4).contains(label->box))
            << label->box.x() << "," << label->box.y() << " " << label->box.width() << "x"
            << label->box.height();
    }
}

// Lines that grew into each other join in rounds until none does; a round after the first looks
// only where the last one joined lines, so that looking again costs no more than the lines that
// joined. (The chart's bars are left out as a pattern before lines are chained; what is counted
// is the lines of the captions and the cut bars along the bands.)
TEST(TextRegionFinderWork, JoiningLinesLooksAgainOnlyWhereLinesJoined) {
    for (const QSize size : {QSize(640, 360), QSize(1280, 720)}) {
        SCOPED_TRACE(size.width());
        QRect caption;
        const QImage image = chartOfTinyBars(size, caption, true);
        TextRegionFinder::Work work;
        (void)TextRegionFinder::findLines(TextRegionFinder::grey(image),
                                          TextRegionFinder::kEdgeStep, &work);
        EXPECT_GT(work.linesJoined, 0);
        EXPECT_LT(work.linesLookedAt, work.linesJoined * 11 / 10);
    }
}

// The captions over a chart of tiny bars or frames nested in frames are lines of their own: no
// bar or side of a frame beside them is chained into them, whatever the pattern's size and spacing.
TEST(TextRegionFinderLines, CaptionsOverPatternsAreFoundWithoutThePatternBesideThem) {
    for (const test::Pattern& pattern : test::patterns()) {
        SCOPED_TRACE(pattern.name);
        const test::TextScreen screen = test::renderPatternWithCaptions(pattern, QSize(960, 540));
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(screen.image));
        for (const test::DrawnLine& caption : screen.lines) {
            SCOPED_TRACE(caption.text.toStdString());
            const auto holding =
                std::find_if(regions.begin(), regions.end(), [&caption](const TextRegion& region) {
                    return region.box.adjusted(-3, -3, 3, 3).contains(caption.ink);
                });
            ASSERT_NE(holding, regions.end());
            EXPECT_LE(holding->box.width(), caption.ink.width() + caption.ink.height());
        }
        // Besides the captions, at most a few cut pieces where the pattern meets the picture's
        // edges and the bands.
        EXPECT_LE(regions.size(), size_t(24));
    }
}

// A page of a light browser: a heading over two narrow columns of prose, each line a few words
// shorter or longer than the next (some far shorter than a long line), a gutter of three
// type sizes between them; `step` apart, so that at a step as large as the type the descenders of
// one row touch the capitals of the next. The gutter's span across goes to `gutter`.
// Two columns of seven lines under a heading. With `shortLastLine`, the left column's last line
// ends its paragraph after two words. `gutterSizes` is the gutter's least width, in tenths of the
// type's size. The type is `family` (DejaVu Sans without), the text starts at word `firstWord`.
QImage twoNarrowColumns(int pixelSize, int step, std::pair<int, int>& gutter,
                        bool shortLastLine = false, int gutterSizes = 30,
                        const char* family = nullptr, size_t firstWord = 0) {
    static const QStringList words =
        QStringLiteral(
            "during take economic year Looked quite money some within other name right these least "
            "Through go under heard problems perhaps close taken last among find being put "
            "community "
            "even number white life among individual out look let brought each seen little night "
            "question why while present whether making most here like both help almost again")
            .split(QLatin1Char(' '));
    QFont font = test::sansFont(pixelSize);
    if (family) font.setFamily(QString::fromLatin1(family));
    const QFontMetrics metrics(font);
    // Lines wrapped at this width: about 30 characters, as a narrow column of a page sets them.
    const int measure = 15 * pixelSize;
    std::vector<QStringList> columns(2);
    size_t next = firstWord;
    for (QStringList& column : columns) {
        QString line;
        while (column.size() < 7) {
            const QString word = words[qsizetype(next++ % size_t(words.size()))];
            const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            if (metrics.horizontalAdvance(longer) > measure) {
                column << line;
                line = word;
                continue;
            }
            line = longer;
        }
    }
    if (shortLastLine) columns[0][6] = columns[0][6].section(QLatin1Char(' '), 0, 1);
    const int x0 = 2 * pixelSize;
    const int x1 = x0 + measure + gutterSizes * pixelSize / 10;
    QImage image(x1 + measure + 2 * pixelSize, 4 * pixelSize + 8 * step, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 248));
    QPainter p(&image);
    p.setPen(QColor(20, 20, 20));
    QFont heading = font;
    heading.setPixelSize(pixelSize * 3 / 2);
    heading.setBold(true);
    p.setFont(heading);
    p.drawText(x0, 2 * pixelSize, QStringLiteral("Group family"));
    p.setFont(font);
    for (int row = 0; row < 7; ++row) {
        const int baseline = 3 * pixelSize + (row + 1) * step;
        p.drawText(x0, baseline, columns[0][row]);
        p.drawText(x1, baseline, columns[1][row]);
    }
    int widest = 0;
    for (const QString& line : columns[0])
        widest = std::max(widest, metrics.horizontalAdvance(line));
    gutter = {x0 + widest + 1, x1 - 1};
    return image;
}

// Two narrow columns of prose side by side are read column after column: no line found reaches
// across the gutter, and every line of the left column comes before the right one's, whether a
// column's short lines stand beside the other's (once chained into rows, as a table's cells are)
// or its rows are set so close that they touch (once found as blocks of rows running across both
// columns, or as lines of a row and a word of the next, as high as two rows, that were no lines
// of a column and chained into rows across the gutter).
TEST(TextRegionFinderLines, TwoNarrowColumnsOfProseAreReadColumnAfterColumn) {
    struct Case {
        const char* name;
        int pixelSize;
        int step;
        bool shortLastLine = false;
        int gutterSizes = 30;
        const char* family = nullptr;
        size_t firstWord = 0;
    };
    const Case cases[] = {
        {"12 px type at a step of 15", 12, 15},
        {"13 px type at a step of 15", 13, 15},
        {"14 px type at a step of 17", 14, 17},
        {"16 px type at a step of 19", 16, 19},
        {"14 px type set close, at a step of 14", 14, 14},
        {"16 px type set close, at a step of 16", 16, 16},
        // The last line of a paragraph, two words long, beside a full line of the next column:
        // as a PDF viewer sets a page, and as a browser does, with a narrower gutter.
        {"a paragraph's short last line, 14 px type", 14, 17, true},
        {"a paragraph's short last line, 15 px type, narrow gutter", 15, 18, true, 25},
        // A light browser's page: the rows a pixel further apart than the type's size, the
        // gutter about 36 px whatever the type.
        {"Nimbus Sans 13 px at a step of 14", 13, 14, false, 27, "Nimbus Sans", 2},
        {"Nimbus Sans 14 px at a step of 15", 14, 15, false, 25, "Nimbus Sans", 1},
        {"Nimbus Sans 15 px set close, at a step of 15", 15, 15, false, 24, "Nimbus Sans", 2},
        {"Nimbus Sans 16 px at a step of 17", 16, 17, false, 22, "Nimbus Sans", 2},
        {"DejaVu Sans 13 px at a step of 14", 13, 14, false, 27, nullptr, 3},
        // Rows set so close that a row's first line reaches half way down the one under it.
        {"DejaVu Sans 12 px at a step of 13", 12, 13, false, 30, nullptr, 2},
        {"Nimbus Sans 13 px set close, at a step of 13", 13, 13, false, 27, "Nimbus Sans", 2},
        {"Liberation Sans 13 px set close, at a step of 13", 13, 13, false, 27, "Liberation Sans",
         24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::pair<int, int> gutter;
        const QImage image = twoNarrowColumns(c.pixelSize, c.step, gutter, c.shortLastLine,
                                              c.gutterSizes, c.family, c.firstWord);
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        const int columnsTop = 2 * c.pixelSize + c.step / 2;
        size_t lastLeft = 0;
        size_t firstRight = regions.size();
        int leftLines = 0;
        int rightLines = 0;
        for (size_t i = 0; i < regions.size(); ++i) {
            const QRect& box = regions[i].box;
            if (box.bottom() < columnsTop) continue;  // the heading
            EXPECT_FALSE(box.left() < gutter.first && box.right() > gutter.second)
                << "a line at " << box.left() << "," << box.top() << " " << box.width() << "x"
                << box.height() << " reaches across the gutter";
            if (box.right() < gutter.first) {
                lastLeft = i;
                ++leftLines;
            }
            if (box.left() > gutter.second) {
                firstRight = std::min(firstRight, i);
                ++rightLines;
            }
        }
        EXPECT_GT(leftLines, 0);
        EXPECT_GT(rightLines, 0);
        EXPECT_LT(lastLeft, firstRight);
    }
}

// A row of a list in 8 pt type, 133x16, as a toolkit draws it ("yuki.tanaka@example.net"): its
// glyphs touch all along the baseline at rows 9-10, which run on as far as a frame's line does.
const QByteArray& listRowOfSmallTypePng() {
    static const QByteArray bytes(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x85\x00\x00"
        "\x00\x10\x08\x00\x00\x00\x00\x1d\x1a\xe3\x10\x00\x00\x02\x9a\x49\x44\x41\x54\x48\xc7\xed"
        "\x55\x5f\x48\x53\x61\x1c\x3d\xbb\x9b\x05\x66\x32\x82\x26\x85\x58\x60\x92\x82\x22\xa2\x29"
        "\x29\x3a\x75\x39\x51\x6c\xfd\x71\x75\x67\x16\xb8\x72\x32\x11\x04\xa3\xb2\x87\x1e\x34\x7c"
        "\xaa\x87\x14\x32\x11\xd2\xd0\xde\xc2\x30\xad\x39\xa7\x0e\xa4\xc0\x07\x91\xcd\x19\x2e\xc8"
        "\x7a\x58\x0d\x56\x6a\xdb\x02\xcd\x36\xa7\xbf\x1e\xbe\x3b\xda\x2a\xb2\x7c\x69\x0f\xfd\x9e"
        "\xce\xf9\xee\x39\xe7\x3b\xf7\x5e\xee\xfd\x44\x84\x08\x18\xee\x5f\x17\x88\xd0\x16\xa3\x1a"
        "\x00\xe6\x4b\x00\xf0\xe8\x17\xd2\x51\x4d\x28\x7b\x78\xe2\xa4\x8a\xb7\x6f\xbd\x41\xb8\xeb"
        "\xfb\x84\xed\xf0\xd3\xb3\x50\xf4\x00\xf0\x76\x6d\x15\x5e\xe7\x1e\x78\x32\xdc\xa6\x7b\xb3"
        "\xdd\xbb\x0f\xdf\x81\xcb\x9d\x06\x92\xdb\xcf\x03\x85\xb3\x00\x86\x14\xc3\x1a\x00\x7a\x5b"
        "\x93\xbf\x5a\x9e\x7d\x07\x26\x55\x7d\xa5\x1a\x0c\x03\x18\x52\xac\x30\xd8\x77\xa8\x46\xad"
        "\x6c\xae\x6a\xbf\x05\xb4\x2a\x95\xad\xb8\x7d\x05\x93\x72\x1f\xb3\x1c\x6f\xc8\x6f\xbd\xa6"
        "\xd6\xc0\x50\x7a\xf1\x74\xed\x26\x04\x05\x20\x84\x31\xaa\xb7\x35\x85\xd6\xe8\x69\xa0\xb9"
        "\xa2\xc1\x6a\x22\xb9\xd5\xc8\x5b\x72\x3c\x46\x9e\x88\xac\x72\x72\xde\x23\xbf\x6c\x6d\x3c"
        "\xc1\x47\x59\x76\x86\x8d\xbc\x25\xc7\xc3\x20\x15\xfb\xab\x26\xa8\x4b\x41\x65\x34\xa6\x21"
        "\x2a\x9d\x0a\xe4\x5a\xb2\x5e\x0b\x96\xc4\x8d\x8f\x70\x50\x8a\xd3\x18\xef\xa7\xb2\x09\x23"
        "\xcf\x14\x44\xc4\xc2\x18\xb5\xca\x29\x64\x24\x7c\xdb\xfa\x80\x56\x68\xe4\x52\x99\xa5\xc1"
        "\x76\x71\x0e\x65\xf4\xaa\x17\x19\x3b\x10\xe7\x4e\x62\xd8\xa5\x32\x4b\x63\x1c\xca\xe8\x55"
        "\x6f\xcc\xee\xf5\x79\x05\xf6\x67\x40\x82\xe7\xd3\x85\xf0\xbc\x3d\xda\x5d\x7c\x35\x29\xc0"
        "\x64\x69\x9c\x4c\x9a\x00\x99\x17\x47\xa2\x90\xfe\x32\x39\xa8\x00\x58\x18\xa3\xa9\x61\xef"
        "\x47\xb2\xeb\xd8\x98\xa9\x79\x1c\x40\x00\x58\x28\xef\xe8\x0c\x5e\xe8\x75\x9a\x44\xf1\x80"
        "\x04\x00\x09\x78\xa1\xbc\xa3\x93\xc1\xc5\xbd\xef\x0f\x00\xe6\xcc\xaf\x51\xd8\x79\xa1\x05"
        "\x00\x96\x62\xdf\x05\x2d\x62\x40\x0c\x80\x10\x00\x36\x45\x08\x2a\x20\x84\x31\x3a\x1b\xd6"
        "\x82\x43\x6d\x5b\x6a\x74\xec\x27\xac\xd8\x81\x82\x6e\xcb\x08\x40\x36\x70\x3e\x7c\x38\x28"
        "\x32\xb9\xfd\x4c\x24\xe0\x82\x6e\xcb\x08\x83\x7b\x9c\x32\xc7\x86\xed\x99\xac\xf7\x0c\xf2"
        "\x9e\xae\xa3\xd9\xb5\x76\x79\xd2\xfe\x22\xd4\x02\x00\xd3\x5f\x68\x2a\x1d\x82\x82\x6c\xc2"
        "\x2a\xa3\x9c\x2f\xbc\x45\xb6\x5b\x8b\xbc\xc0\xd9\xeb\xe9\x04\x88\xfb\x1b\x97\xe0\xcb\x44"
        "\xe2\x72\xe5\x39\x43\xc9\x8c\x56\xc7\x44\x41\x2c\xee\x6f\x2c\x31\x94\xcc\x68\x75\x52\xf1"
        "\xaa\x5e\xfd\xf8\x7e\xbb\x5b\x83\xa2\x8a\xfc\x3c\xda\x77\xa3\x26\xfe\x6e\xfd\xa9\x10\x0b"
        "\x00\xa4\xd6\x15\xa4\xc8\x21\x28\x7c\x99\xc2\x2a\xa3\x89\xcb\x95\xa1\x35\xe8\x55\x0e\xfd"
        "\xfd\xcc\x29\xec\x44\x9f\x7b\xe7\x7f\xa7\x31\xf2\x7f\x1c\x27\xb9\x39\xf8\x60\x1b\x9f\x7b"
        "\x5a\x5f\xcb\x22\x17\x5b\x71\x78\xbb\xbf\x8b\x1f\x46\xf4\xff\x34\x8b\xb0\x16\xdf\x00\xdb"
        "\x4e\xc2\xf5\x45\x57\x40\x2b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        723);
    return bytes;
}

// Where small type's glyphs touch all along their baseline, the marks there run on as a frame's
// line's would and are cleared with it; the line found still reaches down to its baseline, so
// that the lower parts of its glyphs are read with it.
TEST(TextRegionFinderLines, ALineOfSmallTypeTouchingAlongItsBaselineReachesDownToIt) {
    QImage image;
    ASSERT_TRUE(image.loadFromData(listRowOfSmallTypePng(), "PNG"));
    const std::vector<TextRegion> regions =
        TextRegionFinder::findLines(TextRegionFinder::grey(image));
    ASSERT_FALSE(regions.empty());
    const auto widest = std::max_element(
        regions.begin(), regions.end(),
        [](const TextRegion& a, const TextRegion& b) { return a.box.width() < b.box.width(); });
    EXPECT_GT(widest->box.width(), 100);
    EXPECT_LE(widest->box.top(), 3);
    EXPECT_GE(widest->box.bottom(), 10);
    EXPECT_GE(widest->textHeight, 8);
}

// A table ruled into cells, as a browser draws one: the rows of `cells`, each cell padded by
// `padding` pixels inside its rules, the columns as wide as their widest cell. `rowBoxes` gets the
// box from each row's first cell's text to its last's.
QImage ruledTable(int pixelSize, int padding, const std::vector<QStringList>& cells,
                  std::vector<QRect>& rowBoxes) {
    const QFont font = test::sansFont(pixelSize);
    const QFontMetrics metrics(font);
    std::vector<int> widths(size_t(cells.front().size()), 0);
    for (const QStringList& row : cells)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[size_t(c)] = std::max(widths[size_t(c)], metrics.horizontalAdvance(row[c]));
    const int rowHeight = pixelSize + 2 * padding / 3 + 6;
    const int left = 16;
    const int top = 16;
    int tableWidth = 1;
    for (int w : widths) tableWidth += w + 2 * padding + 1;
    const int tableHeight = int(cells.size()) * (rowHeight + 1) + 1;
    QImage image(tableWidth + 2 * left, tableHeight + 2 * top, QImage::Format_RGB32);
    image.fill(QColor(244, 241, 234));
    QPainter p(&image);
    p.setFont(font);
    p.setPen(QColor(110, 110, 110));
    for (size_t r = 0; r <= cells.size(); ++r) {
        const int y = top + int(r) * (rowHeight + 1);
        p.drawLine(left, y, left + tableWidth - 1, y);
    }
    int x = left;
    std::vector<int> starts;
    for (int w : widths) {
        p.drawLine(x, top, x, top + tableHeight - 1);
        starts.push_back(x + 1 + padding);
        x += w + 2 * padding + 1;
    }
    p.drawLine(x, top, x, top + tableHeight - 1);
    p.setPen(QColor(40, 40, 40));
    for (size_t r = 0; r < cells.size(); ++r) {
        const int baseline = top + int(r) * (rowHeight + 1) + 1 +
                             (rowHeight + metrics.ascent() - metrics.descent()) / 2;
        for (qsizetype c = 0; c < cells[r].size(); ++c)
            p.drawText(starts[size_t(c)], baseline, cells[r][c]);
        const int last = int(cells[r].size()) - 1;
        rowBoxes.emplace_back(
            QPoint(starts.front(), baseline - metrics.ascent()),
            QPoint(starts[size_t(last)] + metrics.horizontalAdvance(cells[r][last]) - 1,
                   baseline + metrics.descent()));
    }
    return image;
}

// A row of a ruled table is one line, read left to right, even where the cells chained across
// the rules between them make two lines each as long as running text: their gaps at the rules
// are no space between words.
TEST(TextRegionFinderLines, ARowOfARuledTableIsOneLine) {
    struct Case {
        const char* name;
        int pixelSize;
        int padding;
    };
    const Case cases[] = {
        {"12 px type padded by 8", 12, 8},
        {"13 px type padded by 8", 13, 8},
        {"14 px type padded by 9", 14, 9},
        {"16 px type padded by 10", 16, 10},
    };
    // The cities column is as wide as its longest name, so that "Turin" stands far from the date
    // after it, and the names column so that "Li Silva" stands far from its number: the row
    // chains into a name, a number with its city, and a date with its amount.
    const std::vector<QStringList> cells = {
        {QStringLiteral("Li Silva"), QStringLiteral("+33 1 29 38 41 07"), QStringLiteral("Turin"),
         QStringLiteral("Dec 24, 2022"), QStringLiteral("2392.78")},
        {QStringLiteral("Tariq Kowalski"), QStringLiteral("036 692 5331"), QStringLiteral("Bergen"),
         QStringLiteral("02/08/2026"), QStringLiteral("$2452.94")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QRect> rows;
        const QImage image = ruledTable(c.pixelSize, c.padding, cells, rows);
        const std::vector<TextRegion> regions =
            TextRegionFinder::findLines(TextRegionFinder::grey(image));
        for (const QRect& row : rows) {
            int found = 0;
            for (const TextRegion& region : regions) {
                if (region.box.bottom() < row.top() || region.box.top() > row.bottom()) continue;
                ++found;
                EXPECT_LE(region.box.left(), row.left() + 2);
                EXPECT_GE(region.box.right(), row.right() - 2);
            }
            EXPECT_EQ(found, 1) << "the row at " << row.top() << " is in " << found << " lines";
        }
    }
}

// `lines` in the monospace font at `pixelSize`, one row a line's height below the other, starting
// a row down and `pixelSize` in.
QImage monospaceRows(const QStringList& lines, int pixelSize, const QColor& ground,
                     const QColor& ink) {
    const QFont font = test::monoFont(pixelSize);
    const QFontMetrics metrics(font);
    const int step = metrics.height();
    QImage image(48 * pixelSize, (int(lines.size()) + 2) * step, QImage::Format_RGB32);
    image.fill(ground);
    QPainter p(&image);
    p.setPen(ink);
    p.setFont(font);
    for (int row = 0; row < lines.size(); ++row)
        p.drawText(pixelSize, (row + 1) * step + metrics.ascent() / 2, lines[row]);
    return image;
}

// An editor's numbered lines, light on dark, the last one indented: its number stands apart from
// its text as a page's column stands from the next, yet the number and its line are one row.
TEST(TextRegionFinderLines, AnEditorsLineNumberStaysInTheRowOfItsIndentedLine) {
    const QStringList lines = {
        QStringLiteral("1 import json"),
        QStringLiteral("2 from datetime import date"),
        QStringLiteral("3"),
        QStringLiteral("4 def count_buffer(count, buffer=27):"),
        QStringLiteral("5     if rows > 314 and not path:"),
        QStringLiteral("6         return count_buffer(rows, 2)"),
    };
    for (const int pixelSize : {10, 12, 14}) {
        SCOPED_TRACE(pixelSize);
        const QFontMetrics metrics(test::monoFont(pixelSize));
        const int step = metrics.height();
        const std::vector<TextRegion> regions = TextRegionFinder::findLines(TextRegionFinder::grey(
            monospaceRows(lines, pixelSize, QColor(30, 30, 30), QColor(220, 220, 220))));
        for (const int row : {4, 5}) {
            const int middle = (row + 1) * step + metrics.ascent() / 2 - metrics.ascent() / 3;
            const int numberEnd = pixelSize + metrics.horizontalAdvance(QStringLiteral("5"));
            qsizetype first = 1;
            while (lines[row][first] == QLatin1Char(' ')) ++first;
            const int textStart = pixelSize + metrics.horizontalAdvance(lines[row].left(first));
            const bool whole =
                std::any_of(regions.begin(), regions.end(), [&](const TextRegion& r) {
                    return r.box.top() <= middle && r.box.bottom() >= middle &&
                           r.box.left() < numberEnd && r.box.right() > textStart;
                });
            EXPECT_TRUE(whole) << "row " << row + 1 << " is parted after its number";
        }
    }
}

// A terminal's row parted by a field a few spaces wide, between rows that run on across it, is one
// line: the piece after the gap, long enough to be taken for a line of running text, is no
// column of its own beside the rows.
TEST(TextRegionFinderLines, ATerminalsRowPartedAtAWideFieldStaysOneLine) {
    const QStringList lines = {
        QStringLiteral("-rwxr-xr-x 1 omar staff 17360 Oct 21 01:43 main-and-helpers.c"),
        QStringLiteral("-rw-r--r-- 1 ana staff 57064 Aug    9 00:12 notes-11.txt"),
        QStringLiteral("-rwxr-xr-x 1 omar staff 62801 Nov 12 11:59 app-server.log"),
    };
    for (const int pixelSize : {12, 14, 16}) {
        SCOPED_TRACE(pixelSize);
        const QFontMetrics metrics(test::monoFont(pixelSize));
        const int step = metrics.height();
        const std::vector<TextRegion> regions = TextRegionFinder::findLines(
            TextRegionFinder::grey(monospaceRows(lines, pixelSize, Qt::white, Qt::black)));
        const int middle = 2 * step + metrics.ascent() / 2 - metrics.ascent() / 3;
        const int before = pixelSize + metrics.horizontalAdvance(
                                           lines[1].left(lines[1].indexOf(QStringLiteral("Aug"))));
        const int after = pixelSize + metrics.horizontalAdvance(
                                          lines[1].left(lines[1].indexOf(QStringLiteral("notes"))));
        const bool whole = std::any_of(regions.begin(), regions.end(), [&](const TextRegion& r) {
            return r.box.top() <= middle && r.box.bottom() >= middle && r.box.left() < before &&
                   r.box.right() > after;
        });
        EXPECT_TRUE(whole) << "the row is parted at its wide field";
    }
}

}  // namespace
}  // namespace tavrine
