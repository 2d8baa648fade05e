#pragma once

#include <QRect>
#include <cstddef>
#include <vector>

namespace tavrine {

// Lines of text that a reader takes one after the other: a column, a paragraph, the text of one
// window or panel. `lines` are indices into the boxes given to TextReadingOrder, top to bottom.
struct TextBlock {
    QRect box;
    std::vector<size_t> lines;
};

// The order in which a reader takes the lines of a screenshot, from where they are and what they
// stand on. Lines stacked under each other on the same background, each overlapping the column
// above it (or indented from it), form a block; a block never holds two lines side by side, so
// two columns, two windows or two panels next to each other are two blocks, and a line spanning
// several columns ends them. A title bar and the window under it are two blocks. The blocks are
// then cut apart along the empty bands of the page, as a reader's eye does: the widest band
// between columns first, when it runs through the rows (windows or columns side by side: left,
// then right), otherwise the bands between rows (top to bottom), and so on within each part. One
// column of text keeps its order, top to bottom. Stateless; any thread.
class TextReadingOrder {
public:
    struct Line {
        QRect box;
        // The grey level of the background around the line.
        int background = 255;
        // The height of its type where the line is a block of rows of type set close, found as
        // one line (its box more than a quarter again as high); otherwise the box's height counts.
        int typeHeight = 0;
    };

    // The blocks in reading order.
    static std::vector<TextBlock> blocks(const std::vector<Line>& lines);
    // The indices of `lines` in reading order: block after block, each top to bottom.
    static std::vector<size_t> order(const std::vector<Line>& lines);
};

}  // namespace tavrine
