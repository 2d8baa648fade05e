#include "platform/vision/TextReadingOrder.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace tavrine {

namespace {

int overlap(int a0, int a1, int b0, int b1) {
    return std::min(a1, b1) - std::max(a0, b0) + 1;
}

int verticalOverlap(const QRect& a, const QRect& b) {
    return overlap(a.top(), a.bottom(), b.top(), b.bottom());
}

int horizontalOverlap(const QRect& a, const QRect& b) {
    return overlap(a.left(), a.right(), b.left(), b.right());
}

// Two lines on one baseline share at least half the height of the shorter one.
bool sideBySide(const QRect& a, const QRect& b) {
    return 2 * verticalOverlap(a, b) >= std::min(a.height(), b.height());
}

// Backgrounds further apart than this are different surfaces: a title bar and its window, a
// panel and the page around it.
constexpr int kSameBackground = 24;

struct Building {
    QRect box;
    QRect last;  // the lowest line so far
    // The height of its type.
    int lastType = 0;
    int background = 255;
    std::vector<size_t> lines;
    // Within one row: how many of its lines overlap the block, or only come near it, and
    // whether the block ends there.
    int overlappingClaims = 0;
    int nearClaims = 0;
    bool ends = false;
};

enum class Fit { none, near, overlapping };

// The height of a line's type: that of its box, but for a block of rows (its box more than a
// quarter again as high as its type).
int typeHeightOf(const TextReadingOrder::Line& line) {
    const int box = line.box.height();
    return line.typeHeight > 0 && 4 * box > 5 * line.typeHeight ? line.typeHeight : box;
}

// Whether `line` can go on below the block: right under its last line (a gap of at most a line's
// height, as between the lines of a paragraph), of about its type's height (a block of rows set
// close, found as one line, is as high as its rows), and overlapping the block across. A line
// that does not overlap it may still continue it when it starts near its left edge: an outdented
// line ("}" under an indented body), or one indented past a short line.
Fit fit(const Building& block, const TextReadingOrder::Line& candidate) {
    const QRect& line = candidate.box;
    const QRect& last = block.last;
    if (std::abs(candidate.background - block.background) > kSameBackground) return Fit::none;
    if (line.top() <= last.top() || sideBySide(line, last)) return Fit::none;
    const int taller = std::max(line.height(), last.height());
    if (line.top() - last.bottom() - 1 > taller) return Fit::none;
    if (std::max(typeHeightOf(candidate), block.lastType) >
        2 * std::min(typeHeightOf(candidate), block.lastType))
        return Fit::none;
    if (horizontalOverlap(line, block.box) > 0) return Fit::overlapping;
    if (std::abs(line.left() - block.box.left()) <= 3 * taller) return Fit::near;
    return Fit::none;
}

std::vector<TextBlock> groupIntoBlocks(const std::vector<TextReadingOrder::Line>& input) {
    std::vector<QRect> lines;
    lines.reserve(input.size());
    for (const TextReadingOrder::Line& line : input) lines.push_back(line.box);
    std::vector<size_t> byTop(lines.size());
    std::iota(byTop.begin(), byTop.end(), size_t(0));
    std::sort(byTop.begin(), byTop.end(), [&lines](size_t a, size_t b) {
        const QRect& p = lines[a];
        const QRect& q = lines[b];
        return p.top() != q.top() ? p.top() < q.top() : p.left() < q.left();
    });

    // Rows: lines that share their baseline's band, left to right. A block of rows set close
    // widens the band by its first row only: the rows under it are bands of their own. Were the
    // band as high as the block, the lines of a column beside it, found one row each, would fall
    // into it, and the next block with them: the rows of two columns chained into one band down
    // the page, whose lines no block could take one after the other. A block joins a band that
    // half of it or half of the band shares (a block beside the first row of another).
    std::vector<std::vector<size_t>> rows;
    int rowTop = 0, rowBottom = -1;
    for (size_t index : byTop) {
        const QRect& line = lines[index];
        const int type = typeHeightOf(input[index]);
        const int firstRowBottom = line.top() + type - 1;
        const int shared =
            type < line.height() ? std::min(line.height(), rowBottom - rowTop + 1) : line.height();
        if (!rows.empty() && 2 * overlap(rowTop, rowBottom, line.top(), line.bottom()) >= shared) {
            rows.back().push_back(index);
            rowBottom = std::max(rowBottom, firstRowBottom);
            continue;
        }
        rows.push_back({index});
        rowTop = line.top();
        rowBottom = firstRowBottom;
    }

    std::vector<Building> building;
    // The blocks that may still take lines.
    std::vector<size_t> open;
    for (std::vector<size_t>& row : rows) {
        std::sort(row.begin(), row.end(),
                  [&lines](size_t a, size_t b) { return lines[a].left() < lines[b].left(); });
        // A block whose last line lies further above than twice its height can take no more
        // lines: no line below it will be of its height and that close.
        int top = lines[row.front()].top();
        for (size_t index : row) top = std::min(top, lines[index].top());
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&](size_t b) {
                                      const QRect& last = building[b].last;
                                      return top - last.bottom() - 1 > 2 * last.height();
                                  }),
                   open.end());
        for (size_t b : open) {
            building[b].overlappingClaims = 0;
            building[b].nearClaims = 0;
            building[b].ends = false;
        }
        // Each line's blocks among the open ones: those it overlaps, and the one it is nearest to
        // when it overlaps none. Only the open blocks that reach across near a line can take it:
        // sorted by their left edges, with the furthest right edge so far, they are found without
        // walking them all.
        std::vector<size_t> byLeft(open.size());
        std::iota(byLeft.begin(), byLeft.end(), size_t(0));
        std::sort(byLeft.begin(), byLeft.end(), [&](size_t a, size_t b) {
            return building[open[a]].box.left() < building[open[b]].box.left();
        });
        std::vector<int> reach(open.size());
        for (size_t k = 0; k < byLeft.size(); ++k)
            reach[k] = std::max(k > 0 ? reach[k - 1] : building[open[byLeft[k]]].box.right(),
                                building[open[byLeft[k]]].box.right());
        std::vector<size_t> candidates;
        std::vector<std::vector<size_t>> overlapping(row.size());
        std::vector<int> near(row.size(), -1);
        for (size_t i = 0; i < row.size(); ++i) {
            const QRect& line = lines[row[i]];
            // A block that fits lies across the line, or starts within three times the taller
            // line's height of it, which is at most twice this line's.
            const int margin = 6 * line.height();
            const int from = line.left() - margin;
            const int to = std::max(line.right(), line.left() + margin);
            candidates.clear();
            for (size_t k = size_t(std::upper_bound(byLeft.begin(), byLeft.end(), to,
                                                    [&](int x, size_t a) {
                                                        return x < building[open[a]].box.left();
                                                    }) -
                                   byLeft.begin());
                 k > 0 && reach[k - 1] >= from; --k)
                if (building[open[byLeft[k - 1]]].box.right() >= from)
                    candidates.push_back(byLeft[k - 1]);
            // In the order of the open blocks, as when all were walked.
            std::sort(candidates.begin(), candidates.end());
            int nearest = 0;
            for (size_t k : candidates) {
                const size_t b = open[k];
                const Fit f = fit(building[b], input[row[i]]);
                if (f == Fit::overlapping) {
                    overlapping[i].push_back(b);
                    ++building[b].overlappingClaims;
                } else if (f == Fit::near) {
                    const int distance = std::abs(line.left() - building[b].box.left());
                    if (near[i] < 0 || distance < nearest) {
                        near[i] = int(b);
                        nearest = distance;
                    }
                }
            }
            if (!overlapping[i].empty()) near[i] = -1;
            if (near[i] >= 0) ++building[size_t(near[i])].nearClaims;
        }
        // A line across two blocks ends them and starts a block of its own (a line under two
        // columns). A block that two lines of one row overlap ends there: what follows is two
        // columns (under a heading across both). A line that only comes near a block continues
        // it when no other line of the row wants it.
        std::vector<int> joins(row.size(), -1);
        for (size_t i = 0; i < row.size(); ++i) {
            if (overlapping[i].size() > 1) {
                for (size_t b : overlapping[i]) building[b].ends = true;
            } else if (overlapping[i].size() == 1) {
                const size_t b = overlapping[i][0];
                if (building[b].overlappingClaims > 1)
                    building[b].ends = true;
                else
                    joins[i] = int(b);
            } else if (near[i] >= 0) {
                const size_t b = size_t(near[i]);
                if (building[b].overlappingClaims == 0 && building[b].nearClaims == 1)
                    joins[i] = int(b);
            }
        }
        // A line that joins no block ends every block it lies under: a line further down goes on
        // after it, never after the block above it (the line numbers of empty rows between two
        // stretches of code).
        for (size_t i = 0; i < row.size(); ++i) {
            if (joins[i] >= 0) continue;
            const QRect& line = lines[row[i]];
            for (size_t b : open)
                if (line.top() > building[b].last.bottom() &&
                    horizontalOverlap(line, building[b].box) > 0 &&
                    std::find(joins.begin(), joins.end(), int(b)) == joins.end())
                    building[b].ends = true;
        }
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&building](size_t b) { return building[b].ends; }),
                   open.end());
        for (size_t i = 0; i < row.size(); ++i) {
            const QRect& line = lines[row[i]];
            if (joins[i] >= 0 && !building[size_t(joins[i])].ends) {
                Building& block = building[size_t(joins[i])];
                block.box |= line;
                block.last = line;
                block.lastType = typeHeightOf(input[row[i]]);
                block.lines.push_back(row[i]);
                continue;
            }
            open.push_back(building.size());
            building.push_back(
                {line, line, typeHeightOf(input[row[i]]), input[row[i]].background, {row[i]}});
        }
    }

    std::vector<TextBlock> blocks;
    blocks.reserve(building.size());
    for (Building& block : building) blocks.push_back({block.box, std::move(block.lines)});
    return blocks;
}

// The parts of `sorted` (sorted by `start`) between empty bands along one axis, in order, as
// ranges of it, and the width of the band after each part but the last; one part when there is
// no such band.
struct Parts {
    std::vector<size_t> ends;  // each part ends before this position of `sorted`
    std::vector<int> gaps;
};

template <typename Start, typename End>
Parts split(const std::vector<size_t>& sorted, Start start, End end) {
    Parts result;
    int reach = 0;
    for (size_t position = 0; position < sorted.size(); ++position) {
        const size_t index = sorted[position];
        if (position > 0 && start(index) > reach) {
            result.gaps.push_back(start(index) - reach - 1);
            result.ends.push_back(position);
            reach = end(index);
            continue;
        }
        reach = position == 0 ? end(index) : std::max(reach, end(index));
    }
    if (!sorted.empty()) result.ends.push_back(sorted.size());
    return result;
}

// The blocks of one part of the page, in two orders: by their left edges and by their tops.
struct Sorted {
    std::vector<size_t> byLeft;
    std::vector<size_t> byTop;
};

// Which part of the page each block is in, while a part is taken apart.
struct Marks {
    std::vector<int> side;
};

// Whether the cut between the blocks marked `left` and the rest goes through the page's rows: at
// least two of the bands between rows have blocks on both sides of it, as two windows side by side
// have their title bars and their text. When only one band has (a title bar's icon, title and
// buttons over a window's text), or none (one block above and left of the next), the page is read
// band after band, top to bottom.
bool cutsThroughRows(const std::vector<size_t>& byTop, const Parts& rows, const Marks& marks,
                     int left) {
    int split = 0;
    size_t from = 0;
    for (size_t end : rows.ends) {
        const bool first = marks.side[byTop[from]] == left;
        for (size_t position = from + 1; position < end; ++position)
            if ((marks.side[byTop[position]] == left) != first) {
                ++split;
                break;
            }
        from = end;
    }
    return split >= 2;
}

// The blocks of `order` marked `side`, in their order.
std::vector<size_t> marked(const std::vector<size_t>& order, const Marks& marks, int side) {
    std::vector<size_t> kept;
    for (size_t index : order)
        if (marks.side[index] == side) kept.push_back(index);
    return kept;
}

// Reading order by cutting the page along its empty bands, as a reader's eye does: first the band
// between columns that is widest, when it goes through the rows (windows, columns side by side);
// otherwise every band between rows, top to bottom; and the same within each part. Each part
// keeps its blocks sorted both ways, so that taking it apart costs a walk over it.
void orderBlocks(const std::vector<TextBlock>& blocks, Sorted part, Marks& marks,
                 std::vector<size_t>& out) {
    if (part.byLeft.size() <= 1) {
        out.insert(out.end(), part.byLeft.begin(), part.byLeft.end());
        return;
    }
    const Parts across = split(
        part.byLeft, [&](size_t i) { return blocks[i].box.left(); },
        [&](size_t i) { return blocks[i].box.right(); });
    const Parts down = split(
        part.byTop, [&](size_t i) { return blocks[i].box.top(); },
        [&](size_t i) { return blocks[i].box.bottom(); });
    if (across.ends.size() > 1) {
        // The widest band; of bands alike, the middle one, so that a row of blocks evenly apart
        // is taken apart in halves.
        const int widest = *std::max_element(across.gaps.begin(), across.gaps.end());
        std::vector<size_t> widestBands;
        for (size_t g = 0; g < across.gaps.size(); ++g)
            if (across.gaps[g] == widest) widestBands.push_back(g);
        const size_t band = widestBands[(widestBands.size() - 1) / 2];
        const size_t cut = across.ends[band];
        for (size_t position = 0; position < part.byLeft.size(); ++position)
            marks.side[part.byLeft[position]] = position < cut ? 0 : 1;
        if (down.ends.size() == 1 || cutsThroughRows(part.byTop, down, marks, 0)) {
            Sorted left{{part.byLeft.begin(), part.byLeft.begin() + ptrdiff_t(cut)},
                        marked(part.byTop, marks, 0)};
            Sorted right{{part.byLeft.begin() + ptrdiff_t(cut), part.byLeft.end()},
                         marked(part.byTop, marks, 1)};
            part = {};
            orderBlocks(blocks, std::move(left), marks, out);
            orderBlocks(blocks, std::move(right), marks, out);
            return;
        }
    }
    if (down.ends.size() > 1) {
        size_t from = 0;
        for (size_t p = 0; p < down.ends.size(); ++p) {
            for (size_t position = from; position < down.ends[p]; ++position)
                marks.side[part.byTop[position]] = int(p);
            from = down.ends[p];
        }
        std::vector<Sorted> parts(down.ends.size());
        for (size_t index : part.byLeft) parts[size_t(marks.side[index])].byLeft.push_back(index);
        from = 0;
        for (size_t p = 0; p < down.ends.size(); ++p) {
            parts[p].byTop.assign(part.byTop.begin() + ptrdiff_t(from),
                                  part.byTop.begin() + ptrdiff_t(down.ends[p]));
            from = down.ends[p];
        }
        part = {};
        for (Sorted& piece : parts) orderBlocks(blocks, std::move(piece), marks, out);
        return;
    }
    // Blocks that no band parts (an L of blocks around another): top to bottom, then left.
    std::vector<size_t> indices = std::move(part.byTop);
    std::sort(indices.begin(), indices.end(), [&blocks](size_t a, size_t b) {
        const QRect& p = blocks[a].box;
        const QRect& q = blocks[b].box;
        return p.top() != q.top() ? p.top() < q.top() : p.left() < q.left();
    });
    out.insert(out.end(), indices.begin(), indices.end());
}

// A table whose columns are set apart by spaces is read row by row: three or more blocks side by
// side, each of as many lines (two at least), whose lines stand row for row on one baseline, with
// no more than three line heights between neighbouring columns, are one block whose lines go
// across each row, then down. Columns of running text further apart stay columns.
void joinTables(std::vector<TextBlock>& blocks, const std::vector<QRect>& lines) {
    std::vector<size_t> byLeft(blocks.size());
    std::iota(byLeft.begin(), byLeft.end(), size_t(0));
    std::sort(byLeft.begin(), byLeft.end(), [&](size_t a, size_t b) {
        return blocks[a].box.left() != blocks[b].box.left()
                   ? blocks[a].box.left() < blocks[b].box.left()
                   : a < b;
    });
    const auto rowsAlign = [&](const TextBlock& a, const TextBlock& b) {
        if (a.lines.size() != b.lines.size() || a.lines.size() < 2) return false;
        for (size_t r = 0; r < a.lines.size(); ++r)
            if (!sideBySide(lines[a.lines[r]], lines[b.lines[r]])) return false;
        return true;
    };
    const auto height = [&](const TextBlock& block) { return lines[block.lines.front()].height(); };
    // The next column of each block: the first block to its right, within reach, that aligns.
    std::vector<int> next(blocks.size(), -1);
    std::vector<bool> hasPrevious(blocks.size(), false);
    for (size_t k = 0; k < byLeft.size(); ++k) {
        const TextBlock& block = blocks[byLeft[k]];
        const int reach = block.box.right() + 3 * height(block);
        auto it = std::upper_bound(byLeft.begin(), byLeft.end(), block.box.right(),
                                   [&](int x, size_t b) { return x < blocks[b].box.left(); });
        for (; it != byLeft.end() && blocks[*it].box.left() <= reach; ++it) {
            if (hasPrevious[*it] || !rowsAlign(block, blocks[*it])) continue;
            next[byLeft[k]] = int(*it);
            hasPrevious[*it] = true;
            break;
        }
    }
    std::vector<bool> joined(blocks.size(), false);
    std::vector<TextBlock> tables;
    for (size_t start = 0; start < blocks.size(); ++start) {
        if (hasPrevious[start] || next[start] < 0) continue;
        std::vector<size_t> columns{start};
        for (int b = next[start]; b >= 0; b = next[size_t(b)]) columns.push_back(size_t(b));
        if (columns.size() < 3) continue;
        TextBlock table;
        for (size_t r = 0; r < blocks[start].lines.size(); ++r)
            for (size_t column : columns) table.lines.push_back(blocks[column].lines[r]);
        for (size_t column : columns) {
            table.box |= blocks[column].box;
            joined[column] = true;
        }
        tables.push_back(std::move(table));
    }
    if (tables.empty()) return;
    std::vector<TextBlock> kept;
    kept.reserve(blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b)
        if (!joined[b]) kept.push_back(std::move(blocks[b]));
    for (TextBlock& table : tables) kept.push_back(std::move(table));
    blocks.swap(kept);
}

}  // namespace

std::vector<TextBlock> TextReadingOrder::blocks(const std::vector<Line>& lines) {
    std::vector<TextBlock> grouped = groupIntoBlocks(lines);
    {
        std::vector<QRect> boxes;
        boxes.reserve(lines.size());
        for (const Line& line : lines) boxes.push_back(line.box);
        joinTables(grouped, boxes);
    }
    Sorted all;
    all.byLeft.resize(grouped.size());
    std::iota(all.byLeft.begin(), all.byLeft.end(), size_t(0));
    all.byTop = all.byLeft;
    const auto sortBy = [&grouped](std::vector<size_t>& indices, auto edge) {
        std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
            const int p = edge(grouped[a].box);
            const int q = edge(grouped[b].box);
            return p != q ? p < q : a < b;
        });
    };
    sortBy(all.byLeft, [](const QRect& box) { return box.left(); });
    sortBy(all.byTop, [](const QRect& box) { return box.top(); });
    Marks marks{std::vector<int>(grouped.size(), 0)};
    std::vector<size_t> order;
    order.reserve(grouped.size());
    orderBlocks(grouped, std::move(all), marks, order);
    std::vector<TextBlock> ordered;
    ordered.reserve(grouped.size());
    for (size_t index : order) ordered.push_back(std::move(grouped[index]));
    return ordered;
}

std::vector<size_t> TextReadingOrder::order(const std::vector<Line>& lines) {
    std::vector<size_t> order;
    order.reserve(lines.size());
    for (const TextBlock& block : blocks(lines))
        order.insert(order.end(), block.lines.begin(), block.lines.end());
    return order;
}

}  // namespace tavrine
