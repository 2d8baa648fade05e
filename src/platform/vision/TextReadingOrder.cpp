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
    int background = 255;
    std::vector<size_t> lines;
    // Within one row: how many of its lines overlap the block, or only come near it, and
    // whether the block ends there.
    int overlappingClaims = 0;
    int nearClaims = 0;
    bool ends = false;
};

enum class Fit { none, near, overlapping };

// Whether `line` can go on below the block: right under its last line (a gap of at most a line's
// height, as between the lines of a paragraph), of about its height, and overlapping the block
// across. A line that does not overlap it may still continue it when it starts near its left
// edge: an outdented line ("}" under an indented body), or one indented past a short line.
Fit fit(const Building& block, const TextReadingOrder::Line& candidate) {
    const QRect& line = candidate.box;
    const QRect& last = block.last;
    if (std::abs(candidate.background - block.background) > kSameBackground) return Fit::none;
    if (line.top() <= last.top() || sideBySide(line, last)) return Fit::none;
    const int taller = std::max(line.height(), last.height());
    const int shorter = std::min(line.height(), last.height());
    if (line.top() - last.bottom() - 1 > taller) return Fit::none;
    if (taller > 2 * shorter) return Fit::none;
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

    // Rows: lines that share their baseline's band, left to right.
    std::vector<std::vector<size_t>> rows;
    int rowTop = 0, rowBottom = -1;
    for (size_t index : byTop) {
        const QRect& line = lines[index];
        if (!rows.empty() &&
            2 * overlap(rowTop, rowBottom, line.top(), line.bottom()) >= line.height()) {
            rows.back().push_back(index);
            rowBottom = std::max(rowBottom, line.bottom());
            continue;
        }
        rows.push_back({index});
        rowTop = line.top();
        rowBottom = line.bottom();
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
        // when it overlaps none.
        std::vector<std::vector<size_t>> overlapping(row.size());
        std::vector<int> near(row.size(), -1);
        for (size_t i = 0; i < row.size(); ++i) {
            const QRect& line = lines[row[i]];
            int nearest = 0;
            for (size_t b : open) {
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
        open.erase(std::remove_if(open.begin(), open.end(),
                                  [&building](size_t b) { return building[b].ends; }),
                   open.end());
        for (size_t i = 0; i < row.size(); ++i) {
            const QRect& line = lines[row[i]];
            if (joins[i] >= 0 && !building[size_t(joins[i])].ends) {
                Building& block = building[size_t(joins[i])];
                block.box |= line;
                block.last = line;
                block.lines.push_back(row[i]);
                continue;
            }
            open.push_back(building.size());
            building.push_back({line, line, input[row[i]].background, {row[i]}});
        }
    }

    std::vector<TextBlock> blocks;
    blocks.reserve(building.size());
    for (Building& block : building) blocks.push_back({block.box, std::move(block.lines)});
    return blocks;
}

// The parts of `indices` between empty bands along one axis, in order, and the width of the band
// after each part but the last; one part when there is no such band.
struct Parts {
    std::vector<std::vector<size_t>> parts;
    std::vector<int> gaps;
};

template <typename Start, typename End>
Parts split(std::vector<size_t> indices, Start start, End end) {
    std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
        return start(a) != start(b) ? start(a) < start(b) : a < b;
    });
    Parts result;
    int reach = 0;
    for (size_t index : indices) {
        if (result.parts.empty() || start(index) > reach) {
            if (!result.parts.empty()) result.gaps.push_back(start(index) - reach - 1);
            result.parts.push_back({index});
            reach = end(index);
            continue;
        }
        result.parts.back().push_back(index);
        reach = std::max(reach, end(index));
    }
    return result;
}

// Whether the cut between `left` and the rest goes through the page's rows: at least two of the
// bands between rows have blocks on both sides of it, as two windows side by side have their
// title bars and their text. When only one band has (a title bar's icon, title and buttons over
// a window's text), or none (one block above and left of the next), the page is read band after
// band, top to bottom.
bool cutsThroughRows(const std::vector<size_t>& left, const std::vector<std::vector<size_t>>& rows,
                     size_t blockCount) {
    std::vector<bool> onLeft(blockCount, false);
    for (size_t block : left) onLeft[block] = true;
    int split = 0;
    for (const std::vector<size_t>& row : rows) {
        const bool first = onLeft[row.front()];
        if (std::any_of(row.begin(), row.end(),
                        [&](size_t block) { return onLeft[block] != first; }))
            ++split;
    }
    return split >= 2;
}

// Reading order by cutting the page along its empty bands, as a reader's eye does: first the band
// between columns that is widest, when it goes through the rows (windows, columns side by side);
// otherwise every band between rows, top to bottom; and the same within each part.
void orderBlocks(const std::vector<TextBlock>& blocks, std::vector<size_t> indices,
                 std::vector<size_t>& out) {
    if (indices.size() <= 1) {
        out.insert(out.end(), indices.begin(), indices.end());
        return;
    }
    const Parts across = split(
        indices, [&](size_t i) { return blocks[i].box.left(); },
        [&](size_t i) { return blocks[i].box.right(); });
    const Parts down = split(
        indices, [&](size_t i) { return blocks[i].box.top(); },
        [&](size_t i) { return blocks[i].box.bottom(); });
    if (across.parts.size() > 1) {
        const size_t widest =
            size_t(std::max_element(across.gaps.begin(), across.gaps.end()) - across.gaps.begin());
        std::vector<size_t> left;
        std::vector<size_t> right;
        for (size_t p = 0; p < across.parts.size(); ++p) {
            std::vector<size_t>& side = p <= widest ? left : right;
            side.insert(side.end(), across.parts[p].begin(), across.parts[p].end());
        }
        if (down.parts.size() == 1 || cutsThroughRows(left, down.parts, blocks.size())) {
            orderBlocks(blocks, std::move(left), out);
            orderBlocks(blocks, std::move(right), out);
            return;
        }
    }
    if (down.parts.size() > 1) {
        for (const std::vector<size_t>& part : down.parts) orderBlocks(blocks, part, out);
        return;
    }
    // Blocks that no band parts (an L of blocks around another): top to bottom, then left.
    std::sort(indices.begin(), indices.end(), [&blocks](size_t a, size_t b) {
        const QRect& p = blocks[a].box;
        const QRect& q = blocks[b].box;
        return p.top() != q.top() ? p.top() < q.top() : p.left() < q.left();
    });
    out.insert(out.end(), indices.begin(), indices.end());
}

}  // namespace

std::vector<TextBlock> TextReadingOrder::blocks(const std::vector<Line>& lines) {
    std::vector<TextBlock> grouped = groupIntoBlocks(lines);
    std::vector<size_t> indices(grouped.size());
    std::iota(indices.begin(), indices.end(), size_t(0));
    std::vector<size_t> order;
    order.reserve(grouped.size());
    orderBlocks(grouped, std::move(indices), order);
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
