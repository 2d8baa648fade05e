#include <gtest/gtest.h>

#include <QRect>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <vector>

#include "platform/vision/TextReadingOrder.h"

namespace tavrine {
namespace {

// A line of a layout: its name, its box and the grey level of its background. Lines are 14
// pixels high and 20 apart, on white, unless a case says otherwise.
struct Line {
    const char* name;
    QRect box;
    int background = 255;
    // The height of its type where it is a block of rows set close, found as one line.
    int typeHeight = 0;
};

constexpr int kPitch = 20;
constexpr int kHeight = 14;

Line at(const char* name, int x, int row, int width, int height = kHeight) {
    return {name, QRect(x, 10 + row * kPitch, width, height)};
}

Line on(int background, Line line) {
    line.background = background;
    return line;
}

// A block of `rows` rows of type set close (each `kHeight - 2` high, a row's pitch apart, their
// descenders touching the next row), found as one line from `row` down.
Line rowsOf(const char* name, int x, int row, int width, int rows) {
    return {name, QRect(x, 10 + row * kPitch, width, rows * (kHeight - 2)), 255, kHeight - 2};
}

struct Case {
    const char* layout;
    std::vector<Line> lines;
    // The names in reading order, blocks apart by " | ".
    const char* expected;
};

// What the reader takes: the names of each block's lines, block after block.
QString read(const std::vector<Line>& lines) {
    std::vector<TextReadingOrder::Line> boxes;
    for (const Line& line : lines) boxes.push_back({line.box, line.background, line.typeHeight});
    QStringList blocks;
    for (const TextBlock& block : TextReadingOrder::blocks(boxes)) {
        QStringList names;
        QRect box;
        for (size_t index : block.lines) {
            names << QString::fromLatin1(lines[index].name);
            box |= lines[index].box;
        }
        EXPECT_EQ(block.box, box) << "the box of " << names.join(' ').toStdString();
        blocks << names.join(' ');
    }
    return blocks.join(QStringLiteral(" | "));
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"one column",
         {at("a", 20, 0, 300), at("b", 20, 1, 280), at("c", 20, 2, 120), at("d", 20, 3, 310)},
         "a b c d"},
        {"one column of code with indents and a closing brace",
         {at("fn", 20, 0, 200), at("body1", 52, 1, 260), at("if", 52, 2, 140),
          at("nested", 84, 3, 200), at("close1", 52, 4, 8), at("close2", 20, 5, 8),
          at("next", 20, 6, 180)},
         "fn body1 if nested close1 close2 next"},
        {"an indented body closed by an outdented brace",
         {at("b1", 52, 0, 200), at("b2", 52, 1, 160), at("close", 20, 2, 8)},
         "b1 b2 close"},
        {"one column whose body is indented beyond the lines around it",
         {at("a", 20, 0, 40), at("b", 20, 1, 40), at("x", 84, 2, 80), at("y", 84, 3, 80),
          at("c", 20, 4, 40)},
         "a b | x y | c"},
        // Stretches of code read as blocks of rows, each found as one line, and the numbers of
        // the empty rows between them: the second stretch goes on after the numbers.
        {"stretches of code with the numbers of empty rows between them",
         {{"code1", QRect(4, 79, 399, 70)},
          {"n11", QRect(4, 152, 12, 9)},
          {"n12", QRect(4, 164, 12, 9)},
          {"code2", QRect(4, 175, 387, 46)}},
         "code1 | n11 n12 | code2"},
        {"paragraphs of one column, a blank line apart",
         {at("p1", 20, 0, 400), at("p2", 20, 1, 380), at("q1", 20, 3, 400), at("q2", 20, 4, 200),
          at("r1", 40, 6, 360)},
         "p1 p2 | q1 q2 | r1"},
        {"two columns, row by row",
         {at("l1", 20, 0, 300), at("r1", 400, 0, 300), at("l2", 20, 1, 290), at("r2", 400, 1, 280),
          at("l3", 20, 2, 300), at("r3", 400, 2, 120), at("l4", 20, 3, 150)},
         "l1 l2 l3 l4 | r1 r2 r3"},
        {"two columns, the right half a line lower",
         {at("l1", 20, 0, 300),
          at("l2", 20, 1, 300),
          at("l3", 20, 2, 300),
          {"r1", QRect(400, 20, 300, kHeight)},
          {"r2", QRect(400, 40, 300, kHeight)},
          {"r3", QRect(400, 60, 300, kHeight)}},
         "l1 l2 l3 | r1 r2 r3"},
        {"two windows side by side with centred titles over their text",
         {{"title1", QRect(180, 2, 40, 10)},
          {"title2", QRect(660, 2, 40, 10)},
          at("l1", 23, 1, 180),
          at("r1", 503, 1, 190),
          at("l2", 23, 2, 170),
          at("r2", 503, 2, 170),
          at("l3", 23, 3, 170),
          at("r3", 503, 3, 180)},
         "title1 | l1 l2 l3 | title2 | r1 r2 r3"},
        {"a title bar's icon, title and buttons over a window's text",
         {on(218, {"icon", QRect(24, 12, 16, 16)}), on(229, {"title", QRect(205, 14, 36, 10)}),
          on(230, {"buttons", QRect(376, 13, 46, 14)}), at("l1", 23, 1, 180), at("l2", 23, 2, 170),
          at("l3", 23, 3, 120), at("l4", 23, 4, 190)},
         "icon | title | buttons | l1 l2 l3 l4"},
        {"two windows side by side, their title bars on a grey of their own",
         {on(218, {"icon1", QRect(24, 12, 16, 16)}), on(229, {"title1", QRect(205, 14, 36, 10)}),
          on(177, {"icon2", QRect(504, 12, 16, 16)}), on(177, {"title2", QRect(685, 14, 36, 10)}),
          at("l1", 23, 1, 180), at("r1", 503, 1, 190), at("l2", 23, 2, 170), at("r2", 503, 2, 170)},
         "icon1 | title1 | l1 l2 | icon2 | title2 | r1 r2"},
        {"a dark panel's lines under a light page's lines",
         {at("page1", 20, 0, 300), at("page2", 20, 1, 280), on(30, at("panel1", 20, 2, 300)),
          on(30, at("panel2", 20, 3, 260))},
         "page1 page2 | panel1 panel2"},
        {"a heading across two columns",
         {at("heading", 20, 0, 680, 20), at("l1", 20, 2, 300), at("r1", 400, 2, 300),
          at("l2", 20, 3, 300), at("r2", 400, 3, 300), at("l3", 20, 4, 200)},
         "heading | l1 l2 l3 | r1 r2"},
        {"a heading over the left of two columns",
         {at("heading", 20, 0, 200), at("l1", 20, 1, 300), at("r1", 400, 1, 300),
          at("l2", 20, 2, 300), at("r2", 400, 2, 300)},
         "heading l1 l2 | r1 r2"},
        {"two columns and a footer across both",
         {at("l1", 20, 0, 300), at("r1", 400, 0, 300), at("l2", 20, 1, 300), at("r2", 400, 1, 300),
          at("footer", 20, 2, 680), at("after", 20, 3, 500)},
         "l1 l2 | r1 r2 | footer after"},
        {"three panels: two side by side over one across",
         {at("a1", 20, 0, 250), at("b1", 420, 0, 250), at("a2", 20, 1, 250), at("b2", 420, 1, 200),
          at("a3", 20, 2, 150), at("c1", 100, 6, 500), at("c2", 100, 7, 400)},
         "a1 a2 a3 | b1 b2 | c1 c2"},
        {"three panels in a row, of other heights and tops",
         {at("a1", 20, 0, 200), at("a2", 20, 1, 200), at("a3", 20, 2, 200), at("a4", 20, 3, 200),
          at("b1", 320, 2, 200), at("b2", 320, 3, 200), at("c1", 620, 1, 200),
          at("c2", 620, 2, 200), at("c3", 620, 3, 200), at("c4", 620, 4, 200),
          at("c5", 620, 5, 200)},
         "a1 a2 a3 a4 | b1 b2 | c1 c2 c3 c4 c5"},
        {"a side bar of short entries beside a page",
         {at("home", 10, 0, 40), at("page1", 150, 0, 500), at("files", 10, 1, 36),
          at("page2", 150, 1, 480), at("settings", 10, 2, 60), at("page3", 150, 2, 500),
          at("page4", 150, 3, 300)},
         "home files settings | page1 page2 page3 page4"},
        {"a dialog's text over a row of buttons",
         {at("text1", 20, 0, 380), at("text2", 20, 1, 400), at("save", 30, 3, 50),
          at("discard", 120, 3, 60), at("cancel", 220, 3, 55)},
         "text1 text2 | save | discard | cancel"},
        {"a panel beside two stacked ones",
         {at("a1", 20, 0, 250), at("a2", 20, 1, 250), at("a3", 20, 2, 250), at("a4", 20, 3, 250),
          at("a5", 20, 4, 250), at("a6", 20, 5, 250), at("b1", 400, 0, 250), at("b2", 400, 1, 250),
          at("c1", 400, 4, 250), at("c2", 400, 5, 250)},
         "a1 a2 a3 a4 a5 a6 | b1 b2 | c1 c2"},
        {"a table whose columns are set apart by spaces, row by row",
         {at("pid", 20, 0, 24), at("tty", 64, 0, 24), at("cmd", 110, 0, 24), at("p1", 20, 1, 32),
          at("t1", 64, 1, 40), at("c1", 110, 1, 120), at("p2", 20, 2, 32), at("t2", 64, 2, 40),
          at("c2", 110, 2, 90)},
         "pid tty cmd p1 t1 c1 p2 t2 c2"},
        {"three columns of running text further apart",
         {at("a1", 20, 0, 250), at("b1", 320, 0, 250), at("c1", 620, 0, 250), at("a2", 20, 1, 250),
          at("b2", 320, 1, 250), at("c2", 620, 1, 250)},
         "a1 a2 | b1 b2 | c1 c2"},
        // Two narrow columns of small prose set close: the first row of each stands clear, the
        // rows under it touch and were found as one block of rows per column.
        {"two columns whose rows under the first were found as blocks of rows",
         {at("l1", 20, 0, 180), at("r1", 240, 0, 190), rowsOf("lrows", 20, 1, 185, 3),
          rowsOf("rrows", 240, 1, 180, 3)},
         "l1 lrows | r1 rrows"},
        // A browser's two columns of prose 16 px apart: some rows touch the next and were found
        // as blocks of two rows (32 px high, of 19 px type), a row further down in one column
        // than in the other, so that each block stands beside two single rows of the other.
        {"two columns whose blocks of two rows stand beside single rows of the other",
         {{"l1", QRect(26, 53, 215, 16)},
          {"l2", QRect(25, 69, 200, 16)},
          {"l34", QRect(25, 85, 187, 32), 255, 19},
          {"l56", QRect(25, 117, 218, 31), 255, 19},
          {"l7", QRect(25, 149, 233, 16)},
          {"r1", QRect(293, 53, 212, 16)},
          {"r2", QRect(292, 69, 214, 16)},
          {"r3", QRect(292, 85, 212, 16)},
          {"r45", QRect(292, 101, 221, 32), 255, 19},
          {"r6", QRect(292, 133, 181, 16)},
          {"r7", QRect(293, 149, 175, 16)}},
         "l1 l2 l34 l56 l7 | r1 r2 r3 r45 r6 r7"},
        {"a line alone", {at("only", 50, 3, 120)}, "only"},
        {"nothing", {}, ""},
    };
    return table;
}

TEST(TextReadingOrder, ReadsBlocksAsAReaderTakesThem) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.layout);
        EXPECT_EQ(read(c.lines).toStdString(), c.expected);
        // The order the lines come in does not matter.
        std::vector<Line> reversed(c.lines.rbegin(), c.lines.rend());
        EXPECT_EQ(read(reversed).toStdString(), c.expected);
    }
}

TEST(TextReadingOrder, OrderIsTheBlocksOneAfterTheOther) {
    const auto found = std::find_if(cases().begin(), cases().end(), [](const Case& c) {
        return QString::fromLatin1(c.layout) == QStringLiteral("two columns, row by row");
    });
    ASSERT_NE(found, cases().end());
    const Case& twoColumns = *found;
    std::vector<TextReadingOrder::Line> boxes;
    for (const Line& line : twoColumns.lines) boxes.push_back({line.box, line.background});
    const std::vector<size_t> order = TextReadingOrder::order(boxes);
    QStringList names;
    for (size_t index : order) names << QString::fromLatin1(twoColumns.lines[index].name);
    EXPECT_EQ(names.join(' ').toStdString(), "l1 l2 l3 l4 r1 r2 r3");
}

TEST(TextReadingOrder, KeepsEveryLineOnceOnABusyPage) {
    // A grid of short words, as a picture's speckle or a table makes them.
    std::vector<TextReadingOrder::Line> boxes;
    for (int row = 0; row < 40; ++row)
        for (int column = 0; column < 25; ++column)
            boxes.push_back({QRect(column * 60 + (row * 7) % 23, row * 18 + (column * 5) % 9,
                                   20 + (row + column) % 30, 10 + (row * column) % 6),
                             (row * column) % 3 == 0 ? 255 : 30});
    std::vector<size_t> order = TextReadingOrder::order(boxes);
    ASSERT_EQ(order.size(), boxes.size());
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace tavrine
