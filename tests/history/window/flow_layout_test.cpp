/*
 * Checks how chips are laid out in rows and what the chips show. The pure calculation,
 * FlowLayout::arrange, is tested with a table of sizes; the same three widths then go through a
 * real layout with widgets, so both have to agree on the numbers. The chip tests feed markup as
 * tag text and expect it to be shown literally.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <cmath>
#include <limits>

#include "history/window/AutoTagChip.h"
#include "history/window/FlowLayout.h"
#include "history/window/TagChip.h"

namespace tavrine {
namespace {

using Sizes = QList<QSizeF>;

// With a spacing of 3, the first case puts the second chip at 40 + 3 = 43. The third would start
// at 96 and end at 126, past 100, so it opens a row at 16 + 3 = 19 and the height is 19 + 16 = 35.
// The reported width is the width offered, even when a chip is wider or there are none.
TEST(FlowLayoutTest, Arrange) {
    struct Case {
        const char* name;
        Sizes sizes;
        qreal width;
        QList<QPointF> positions;
        QSizeF size;
    };
    const qreal inf = std::numeric_limits<qreal>::infinity();
    const Case cases[] = {
        {"wraps the third chip",
         {{40, 16}, {50, 16}, {30, 16}},
         100,
         {{0, 0}, {43, 0}, {0, 19}},
         {100, 35}},
        {"exact fit stays", {{40, 10}, {57, 10}}, 100, {{0, 0}, {43, 0}}, {100, 10}},
        {"one over moves down", {{40, 10}, {58, 10}}, 100, {{0, 0}, {0, 13}}, {100, 23}},
        {"too wide alone stays at origin", {{150, 12}}, 100, {{0, 0}}, {100, 12}},
        {"too wide as first of a row",
         {{40, 10}, {150, 12}, {10, 10}},
         100,
         {{0, 0}, {0, 13}, {0, 28}},
         {100, 38}},
        {"tallest sets the row",
         {{20, 10}, {20, 30}, {80, 10}},
         100,
         {{0, 0}, {23, 0}, {0, 33}},
         {100, 43}},
        {"nothing", {}, 100, {}, {100, 0}},
        {"open width never wraps", {{40, 10}, {500, 10}}, inf, {{0, 0}, {43, 0}}, {inf, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = FlowLayout::arrange(c.sizes, c.width, 3);
        EXPECT_EQ(result.positions, c.positions);
        // Compared as plain numbers, since QSizeF's own == is a fuzzy one that works with
        // differences, and infinity minus infinity is not a number.
        EXPECT_EQ(result.size.height(), c.size.height());
        EXPECT_EQ(result.size.width(), c.size.width());
    }
}

TEST(FlowLayoutTest, PlacesWidgetsAndReportsHeightForWidth) {
    QWidget host;
    auto* layout = new FlowLayout(3, &host);
    for (int w : {40, 50, 30}) {
        auto* box = new QWidget(&host);
        box->setFixedSize(w, 16);
        layout->addWidget(box);
    }
    EXPECT_TRUE(layout->hasHeightForWidth());
    EXPECT_EQ(layout->heightForWidth(100), 35);
    EXPECT_EQ(layout->heightForWidth(200), 16);
    // The hint is the single row without wrapping: 40 + 3 + 50 + 3 + 30 = 126.
    EXPECT_EQ(layout->sizeHint(), QSize(126, 16));
    // Positions are relative to the rectangle's corner: the second box lands at 10 + 43 = 53, the
    // third at 20 + 19 = 39 down.
    layout->setGeometry(QRect(10, 20, 100, 35));
    EXPECT_EQ(layout->itemAt(1)->geometry(), QRect(53, 20, 50, 16));
    EXPECT_EQ(layout->itemAt(2)->geometry(), QRect(10, 39, 30, 16));
    FlowLayout empty(3);
    EXPECT_EQ(empty.heightForWidth(100), 0);
}

TEST(TagChipTest, RemoveCallsOnceAndTextIsPlain) {
    int removed = 0;
    const QString hostile = QStringLiteral("<b>bold</b><img src=x>");
    TagChip chip(hostile, [&] { ++removed; });
    // A QLabel left on its default format would guess from the text and render these tags as rich
    // text.
    EXPECT_EQ(chip.textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(chip.textLabel()->text(), hostile);
    chip.removeButton()->click();
    EXPECT_EQ(removed, 1);

    AutoTagChip autoChip(hostile);
    EXPECT_EQ(autoChip.textLabel()->text(), hostile);
    for (QLabel* label : autoChip.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(autoChip.findChildren<QAbstractButton*>().isEmpty());
}

}  // namespace
}  // namespace tavrine
