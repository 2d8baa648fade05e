#include "platform/vision/TextRegionFinder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "platform/vision/GreyLevels.h"
#include "platform/vision/TextReadingOrder.h"

namespace tavrine {

namespace {

// Pieces taller than this are not glyphs (frames, pictures, panels).
constexpr int kMaxGlyphHeight = 96;
// Lines lower than this are dots, commas or noise, attached to a line next to them or dropped.
constexpr int kMinLineHeight = 6;
// Extra white margin around a prepared line, in prepared pixels.
constexpr int kMargin = 6;

struct Run {
    int y;
    int x0;
    int x1;  // inclusive
    int parent;
};

int findRoot(std::vector<Run>& runs, int i) {
    while (runs[i].parent != i) {
        runs[i].parent = runs[runs[i].parent].parent;
        i = runs[i].parent;
    }
    return i;
}

void unite(std::vector<Run>& runs, int a, int b) {
    a = findRoot(runs, a);
    b = findRoot(runs, b);
    if (a == b) return;
    if (a < b)
        runs[b].parent = a;
    else
        runs[a].parent = b;
}

struct Piece {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive
    int pixels = 0;
    bool hollow = true;
    // Whether its ink is all of one grey, inside the ring of marks around it: a bar, a dot, a
    // stroke; not a glyph with a counter or a bay ("0", "4", "m"), which has background inside.
    bool solid = false;
    int height() const { return y1 - y0 + 1; }
    int width() const { return x1 - x0 + 1; }
};

// Boxes bucketed in square cells, so that the boxes near an area are found by looking at the
// cells under it only: the work grows with the boxes found, not with all boxes.
class BoxGrid {
public:
    BoxGrid(const std::vector<QRect>& boxes, int cell) : m_boxes(boxes), m_cell(cell) {
        for (const QRect& box : boxes) {
            m_columns = std::max(m_columns, box.right() / m_cell + 1);
            m_rows = std::max(m_rows, box.bottom() / m_cell + 1);
        }
        m_start.assign(size_t(m_columns) * size_t(m_rows) + 1, 0);
        for (const QRect& box : boxes) forCells(box, [this](size_t c) { ++m_start[c + 1]; });
        std::partial_sum(m_start.begin(), m_start.end(), m_start.begin());
        m_entries.resize(m_start.back());
        std::vector<size_t> next(m_start.begin(), m_start.end() - 1);
        for (size_t i = 0; i < boxes.size(); ++i)
            forCells(boxes[i], [&](size_t c) { m_entries[next[c]++] = i; });
        m_seen.assign(boxes.size(), 0);
    }

    // Calls `visit` once with the index of every box that intersects `area`.
    template <typename Visit>
    void near(const QRect& area, Visit visit) {
        ++m_stamp;
        forCells(area, [&](size_t c) {
            for (size_t e = m_start[c]; e < m_start[c + 1]; ++e) {
                const size_t i = m_entries[e];
                if (m_seen[i] == m_stamp || !overlaps(m_boxes[i], area)) continue;
                m_seen[i] = m_stamp;
                visit(i);
            }
        });
    }

private:
    // QRect::intersects, inline: it is asked for every box in every cell looked at.
    static bool overlaps(const QRect& a, const QRect& b) {
        return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() &&
               b.top() <= a.bottom() && !a.isEmpty() && !b.isEmpty();
    }

    template <typename Cell>
    void forCells(const QRect& area, Cell cell) const {
        const int left = std::max(0, area.left()) / m_cell;
        const int top = std::max(0, area.top()) / m_cell;
        const int right = std::min(m_columns - 1, std::max(0, area.right()) / m_cell);
        const int bottom = std::min(m_rows - 1, std::max(0, area.bottom()) / m_cell);
        for (int row = top; row <= bottom; ++row)
            for (int column = left; column <= right; ++column)
                cell(size_t(row) * size_t(m_columns) + size_t(column));
    }

    const std::vector<QRect>& m_boxes;
    int m_cell;
    int m_columns = 0;
    int m_rows = 0;
    std::vector<size_t> m_start;
    std::vector<size_t> m_entries;
    std::vector<unsigned> m_seen;
    unsigned m_stamp = 0;
};

long long area(const QRect& box) {
    return static_cast<long long>(box.width()) * box.height();
}

// Marks both pixels of every strong step, across and down, so a mark surrounds the ink by one
// pixel on each side whatever the polarity of the text.
std::vector<uint8_t> edgeMask(const QImage& grey, int edgeStep) {
    const int w = grey.width();
    const int h = grey.height();
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y) {
        const uchar* row = grey.constScanLine(y);
        const uchar* below = y + 1 < h ? grey.constScanLine(y + 1) : nullptr;
        uint8_t* m = mask.data() + size_t(y) * size_t(w);
        uint8_t* mBelow = below ? m + w : nullptr;
        for (int x = 0; x < w; ++x) {
            if (x + 1 < w && std::abs(int(row[x]) - int(row[x + 1])) >= edgeStep) {
                m[x] = 1;
                m[x + 1] = 1;
            }
            if (below && std::abs(int(row[x]) - int(below[x])) >= edgeStep) {
                m[x] = 1;
                mBelow[x] = 1;
            }
        }
    }
    return mask;
}

// Values of the edge mask: no step, a step, a step cleared as part of a frame or a rule (no
// longer a mark, but still where the frame's outline was).
constexpr uint8_t kMark = 1;
constexpr uint8_t kCleared = 2;

// A straight run of marks: along row `fixed` from column `from` (or down column `fixed` from row
// `from`) to `to`, exclusive.
struct Span {
    int fixed;
    int from;
    int to;
};

struct Spans {
    std::vector<Span> across;
    std::vector<Span> down;
};

// Clears the runs of marks inside `area` that go straight across for more than `across` pixels or
// straight down for more than `down`; the runs it cleared. With `sidesOnly` (`area` is a frame's
// box), a run down that reaches one of the area's ends but not the other is left: a stroke of a
// glyph set close under the frame's top or over its bottom, whose marks touch those of the frame's
// line (a spreadsheet's cell cursor around its text); the frame's sides and what goes down inside
// it (a scroll bar, a rule) reach both ends or neither. A frame's line marks three columns: its
// sides are the area's three outermost columns on either hand.
Spans clearLongRuns(std::vector<uint8_t>& mask, int w, const QRect& area, int across, int down,
                    bool sidesOnly = false) {
    Spans spans;
    const int aw = area.width();
    // How many rows each column's current run down has so far, and how many rows under its last
    // mark have none: a run down goes on across one row without a mark but with marks beside it,
    // where a grid line crosses it and the step across it is gone for that row (a spreadsheet's
    // grid). It goes on across more such rows between marks on both sides, one of them a run down
    // that reaches as far back as it does: a line's inner step has no mark where a glyph set
    // against the line has the line's own grey at its edge (a list's rows a pixel from its
    // frame), and stopping there would leave the step's column joining the first glyph of every
    // row down the line into one piece taller than a line of text. Beside the glyph's own
    // strokes the rows between the list's rows have no mark, so no glyph's column goes on so.
    std::vector<int> length(size_t(aw), 0);
    std::vector<int> gap(size_t(aw), 0);
    for (int y = area.top(); y <= area.bottom() + 1; ++y) {
        const uint8_t* m =
            y <= area.bottom() ? mask.data() + size_t(y) * size_t(w) + area.left() : nullptr;
        // Whether the run down a column goes on across this row without a mark: a grid line
        // crosses it here, the first such row.
        // Inside a frame, only along its sides: a glyph's stroke beside the side would go on
        // into the frame's bottom line.
        const auto crossing = [&](int column) {
            if (sidesOnly && column > 2 && column < aw - 3) return false;
            const int run = length[size_t(column)];
            const int open = gap[size_t(column)];
            if (run == 0) return false;
            if (!open)
                return (column > 0 && m[column - 1] == kMark) ||
                       (column + 1 < aw && m[column + 1] == kMark);
            if (column == 0 || column + 1 == aw || m[column - 1] != kMark || m[column + 1] != kMark)
                return false;
            return length[size_t(column) - 1] >= run + open ||
                   length[size_t(column) + 1] >= run + open;
        };
        // Runs down that end here (at the image's end, or at a row without a mark that no grid line
        // crosses); most rows end none, and the test is cheap for all columns.
        bool ending = false;
        for (int column = 0; column < aw; ++column)
            ending |= (!m || m[column] != kMark) & (length[size_t(column)] > down);
        if (ending)
            for (int column = 0; column < aw; ++column)
                if ((!m || (m[column] != kMark && !crossing(column))) &&
                    length[size_t(column)] > down) {
                    const int end = y - gap[size_t(column)];
                    const int from = end - length[size_t(column)];
                    const bool top = from <= area.top();
                    const bool bottom = end - 1 >= area.bottom();
                    if (sidesOnly && top != bottom) continue;
                    spans.down.push_back({area.left() + column, from, end});
                }
        if (!m) break;
        for (int column = 0; column < aw; ++column) {
            int& run = length[size_t(column)];
            int& open = gap[size_t(column)];
            if (m[column] == kMark) {
                run += 1 + open;
                open = 0;
            } else if (crossing(column)) {
                ++open;
            } else {
                run = 0;
                open = 0;
            }
        }
        // Runs across this row.
        for (const uint8_t* x = m; x < m + aw;) {
            x = static_cast<const uint8_t*>(std::memchr(x, kMark, size_t(m + aw - x)));
            if (!x) break;
            const uint8_t* x0 = x;
            while (x < m + aw && *x == kMark) ++x;
            if (x - x0 > across)
                spans.across.push_back({y, area.left() + int(x0 - m), area.left() + int(x - m)});
        }
    }
    for (const Span& span : spans.across)
        std::fill(mask.begin() + ptrdiff_t(size_t(span.fixed) * size_t(w) + size_t(span.from)),
                  mask.begin() + ptrdiff_t(size_t(span.fixed) * size_t(w) + size_t(span.to)),
                  kCleared);
    for (const Span& span : spans.down)
        for (int y = span.from; y < span.to; ++y)
            mask[size_t(y) * size_t(w) + size_t(span.fixed)] = kCleared;
    return spans;
}

// The pieces (8-connected marks) inside `area` of the mask.
std::vector<Piece> findPieces(const std::vector<uint8_t>& mask, int w, const QRect& area) {
    std::vector<Run> runs;
    runs.reserve(size_t(area.width()) * size_t(area.height()) / 16);
    int previousStart = 0, previousEnd = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uint8_t* m = mask.data() + size_t(y) * size_t(w);
        const int rowStart = int(runs.size());
        int cursor = previousStart;
        for (int x = area.left(); x <= area.right();) {
            if (m[x] != kMark) {
                ++x;
                continue;
            }
            const int x0 = x;
            while (x <= area.right() && m[x] == kMark) ++x;
            const int index = int(runs.size());
            runs.push_back({y, x0, x - 1, index});
            // 8-connected: a run of the row above touching [x0 - 1, x] joins this one.
            while (cursor < previousEnd && runs[cursor].x1 < x0 - 1) ++cursor;
            for (int k = cursor; k < previousEnd && runs[k].x0 <= x; ++k) unite(runs, k, index);
        }
        previousStart = rowStart;
        previousEnd = int(runs.size());
    }
    std::vector<int> pieceOf(runs.size(), -1);
    std::vector<Piece> pieces;
    for (int i = 0; i < int(runs.size()); ++i) {
        const int root = findRoot(runs, i);
        int& p = pieceOf[root];
        if (p < 0) {
            p = int(pieces.size());
            pieces.push_back({runs[i].x0, runs[i].y, runs[i].x1, runs[i].y, 0, true});
        }
        pieceOf[i] = p;
        Piece& piece = pieces[p];
        piece.x0 = std::min(piece.x0, runs[i].x0);
        piece.x1 = std::max(piece.x1, runs[i].x1);
        piece.y0 = std::min(piece.y0, runs[i].y);
        piece.y1 = std::max(piece.y1, runs[i].y);
        piece.pixels += runs[i].x1 - runs[i].x0 + 1;
    }
    // A frame (a button, a field, a panel's outline) is a ring: nothing of it lies inside its
    // box, three pixels in from the edges; or, for a frame far wider than high, half its height in
    // from its ends, which may be round (a button drawn as a pill).
    for (int i = 0; i < int(runs.size()); ++i) {
        Piece& piece = pieces[pieceOf[i]];
        if (!piece.hollow) continue;
        const Run& run = runs[i];
        const int ends = piece.width() >= 2 * piece.height() ? std::max(3, piece.height() / 2) : 3;
        if (run.y > piece.y0 + 3 && run.y < piece.y1 - 3 && run.x1 > piece.x0 + ends &&
            run.x0 < piece.x1 - ends)
            piece.hollow = false;
    }
    return pieces;
}

bool isGlyph(const Piece& piece) {
    const int h = piece.height();
    const int w = piece.width();
    if (h > kMaxGlyphHeight) return false;
    // Every step marks the pixels on both of its sides, so ink, stepped into and out of, marks
    // at least three pixels across and down. A piece one pixel thin is what clearing a frame left
    // of the edge beside it (where a title bar meets the window's frame); one two pixels thin is
    // a single step between flat areas (the edge of a label's box over a busy picture).
    if (w <= 2 || h <= 2) return false;
    if (h <= 5 && w > 48) return false;                                    // a rule
    if (h >= 10 && (w >= 2 * h || h >= 48) && piece.hollow) return false;  // a frame
    return true;
}

// The longest run of marks, cleared or not, along a row (or down a column) of the mask within
// [from, to].
int longestRun(const std::vector<uint8_t>& mask, size_t first, size_t step, int from, int to) {
    int longest = 0;
    int current = 0;
    for (int i = from; i <= to; ++i) {
        current = mask[first + size_t(i) * step] ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    return longest;
}

// A frame (a button, a field, a panel, a title bar's button): its box, and how far its outline
// runs straight across (top and bottom) and down (left and right side).
struct Frame {
    QRect box;
    int across = 0;
    int down = 0;
};

// The frame whose box is `box`, if it is one, whatever is inside it: marks (cleared or not) run
// straight along its top and bottom nearly corner to corner and along more than half of its sides,
// so that rounded corners are allowed. A line of a frame marks three rows (or columns): its own and
// those on either side, so the outermost row of its top and of its bottom runs across. No letter,
// nor a few letters run together, is such a box: the stems of "ill", close together, mark the rows
// of their tops and of their baseline across, but the row over their tops only above each stem.
std::optional<Frame> frameAt(const QRect& box, const std::vector<uint8_t>& mask, int w) {
    if (box.width() < 12 || box.height() < 12) return std::nullopt;
    const size_t stride = size_t(w);
    const int top = longestRun(mask, size_t(box.top()) * stride, 1, box.left(), box.right());
    const int bottom = longestRun(mask, size_t(box.bottom()) * stride, 1, box.left(), box.right());
    int left = 0, right = 0;
    for (int d = 0; d < 3; ++d) {
        left = std::max(left,
                        longestRun(mask, size_t(box.left() + d), stride, box.top(), box.bottom()));
        right = std::max(
            right, longestRun(mask, size_t(box.right() - d), stride, box.top(), box.bottom()));
    }
    const Frame frame{box, std::min(top, bottom), std::min(left, right)};
    if (5 * frame.across < 4 * box.width() || 20 * frame.down < 11 * box.height())
        return std::nullopt;
    return frame;
}

// Frames wider than any glyph, whose top and bottom were cleared as long runs: two runs across of
// about the same reach (round corners, drawn smooth, are not quite alike), the upper one the
// outermost row of its line and the lower one the outermost of its, no further apart than a glyph
// is tall, with sides at their ends or a few pixels beyond. A frame that is taller too has lost
// all four sides already.
std::vector<Frame> widerFrames(const std::vector<Span>& across, const std::vector<uint8_t>& mask,
                               int w) {
    const auto alike = [](const Span& a, const Span& b) {
        return std::abs(a.from - b.from) <= 4 && std::abs(a.to - b.to) <= 4;
    };
    // The runs come row by row, left to right, and never overlap within a row: the runs of a row
    // that start within four pixels of a given start are found by a binary search among the
    // row's runs alone (where each row's runs begin is listed), and there are at most a few.
    const auto byStart = [](const Span& a, const Span& b) {
        return a.fixed != b.fixed ? a.fixed < b.fixed : a.from < b.from;
    };
    struct ByRow {
        std::vector<const Span*> spans;
        int top = 0;
        std::vector<size_t> rowStart;  // where the runs of row `top + r` begin in `spans`
        void index() {
            if (spans.empty()) return;
            top = spans.front()->fixed;
            rowStart.assign(size_t(spans.back()->fixed - top) + 2, 0);
            for (const Span* span : spans) ++rowStart[size_t(span->fixed - top) + 1];
            std::partial_sum(rowStart.begin(), rowStart.end(), rowStart.begin());
        }
    };
    const auto forAlike = [&](const ByRow& sorted, const Span& span, int row, auto visit) {
        if (sorted.spans.empty() || row < sorted.top ||
            row - sorted.top + 1 >= int(sorted.rowStart.size()))
            return;
        const auto begin =
            sorted.spans.begin() + ptrdiff_t(sorted.rowStart[size_t(row - sorted.top)]);
        const auto end =
            sorted.spans.begin() + ptrdiff_t(sorted.rowStart[size_t(row - sorted.top) + 1]);
        auto it = std::lower_bound(begin, end, span.from - 4,
                                   [](const Span* a, int from) { return a->from < from; });
        for (; it != end && (*it)->from <= span.from + 4; ++it)
            if (alike(span, **it)) visit(*it);
    };
    ByRow all;
    all.spans.reserve(across.size());
    for (const Span& span : across) all.spans.push_back(&span);
    const auto bySpanStart = [&](const Span* a, const Span* b) { return byStart(*a, *b); };
    if (!std::is_sorted(all.spans.begin(), all.spans.end(), bySpanStart))
        std::stable_sort(all.spans.begin(), all.spans.end(), bySpanStart);
    all.index();
    // Whether a run of about the same reach lies on the row `offset` away.
    const auto continued = [&](const Span& span, int offset) {
        bool found = false;
        forAlike(all, span, span.fixed + offset, [&found](const Span*) { found = true; });
        return found;
    };
    std::vector<const Span*> tops;
    ByRow bottoms;
    for (const Span* span : all.spans) {
        if (!continued(*span, -1)) tops.push_back(span);
        if (!continued(*span, 1)) bottoms.spans.push_back(span);
    }
    bottoms.index();
    // A top closes with the nearest bottom that makes a frame with it, and a bottom closes one
    // frame: frames nested a few pixels apart (where every top is alike many bottoms) give a
    // frame each, not one for every pair.
    std::vector<Frame> frames;
    std::vector<bool> closed(across.size(), false);
    for (const Span* top : tops) {
        bool found = false;
        for (int row = top->fixed + 11; row < top->fixed + kMaxGlyphHeight && !found; ++row) {
            forAlike(bottoms, *top, row, [&](const Span* bottom) {
                if (found || closed[size_t(bottom - across.data())]) return;
                const int height = bottom->fixed - top->fixed + 1;
                // The outermost column within reach of each end that runs down most of the way.
                const auto side = [&](int from, int outward) {
                    int found = -1;
                    for (int d = 0; d <= 8; ++d) {
                        const int x = from + d * outward;
                        if (x < 0 || x >= w) break;
                        if (20 *
                                longestRun(mask, size_t(x), size_t(w), top->fixed, bottom->fixed) >=
                            11 * height)
                            found = x;
                    }
                    return found;
                };
                const int left = side(std::min(top->from, bottom->from), -1);
                const int right = side(std::max(top->to, bottom->to) - 1, 1);
                if (left < 0 || right < 0) return;
                const QRect box(QPoint(left, top->fixed), QPoint(right, bottom->fixed));
                if (const std::optional<Frame> frame = frameAt(box, mask, w)) {
                    frames.push_back(*frame);
                    closed[size_t(bottom - across.data())] = true;
                    found = true;
                }
            });
        }
    }
    return frames;
}

// Whether `piece` lies wholly within `box`.
bool within(const Piece& piece, const QRect& box) {
    return piece.x0 >= box.left() && piece.x1 <= box.right() && piece.y0 >= box.top() &&
           piece.y1 <= box.bottom();
}

// Clears the outline of each frame, with what inside it goes straight down or across as far as
// the outline does, or four fifths of the way (a scroll bar, a rule). What was in a frame is taken
// apart again: the pieces inside it give way to those found there now, once for frames inside
// frames (the outermost is taken apart). The pieces found anew are added to `fresh` too.
void peelFrames(const std::vector<Frame>& frames, std::vector<uint8_t>& mask, int w,
                std::vector<Piece>& pieces, std::vector<Piece>& fresh) {
    for (const Frame& frame : frames)
        clearLongRuns(mask, w, frame.box, std::min(frame.box.width() * 4 / 5, frame.across) - 1,
                      std::min(frame.box.height() * 4 / 5, frame.down) - 1, true);
    // The outermost boxes: the larger ones first, each kept unless a kept one holds it.
    std::vector<QRect> boxes;
    boxes.reserve(frames.size());
    for (const Frame& frame : frames) boxes.push_back(frame.box);
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const QRect& a, const QRect& b) { return area(a) > area(b); });
    std::vector<bool> outermost(boxes.size(), false);
    {
        BoxGrid grid(boxes, 32);
        for (size_t i = 0; i < boxes.size(); ++i) {
            bool held = false;
            grid.near(boxes[i], [&](size_t j) {
                if (j < i && outermost[j] && boxes[j].contains(boxes[i])) held = true;
            });
            outermost[i] = !held;
        }
    }
    size_t count = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
        if (outermost[i]) boxes[count++] = boxes[i];
    boxes.resize(count);
    BoxGrid grid(boxes, 32);
    const auto inAny = [&grid, &boxes](const Piece& piece, size_t before) {
        bool inside = false;
        grid.near(QRect(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1)), [&](size_t j) {
            if (j < before && within(piece, boxes[j])) inside = true;
        });
        return inside;
    };
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [&](const Piece& piece) { return inAny(piece, boxes.size()); }),
                 pieces.end());
    fresh.clear();
    for (size_t i = 0; i < boxes.size(); ++i)
        for (const Piece& piece : findPieces(mask, w, boxes[i]))
            // Where boxes overlap, a piece in both was found with the first.
            if (!inAny(piece, i)) fresh.push_back(piece);
    pieces.insert(pieces.end(), fresh.begin(), fresh.end());
}

// Takes off a piece's top and bottom rows of marks that run straight across nearly all of it, at
// least twice its height: what is left of a frame's line that a row of text under it touches (the
// bottom of a spreadsheet's cell cursor over the next row, an underline). Such a row holds no
// glyph's ink, and what else it reaches (the cursor's fill handle at its corner) would be read as
// a mark of the text.
void trimRuleRows(const std::vector<uint8_t>& mask, int w, Piece& piece) {
    const auto straight = [&](int y) {
        const uint8_t* m = mask.data() + size_t(y) * size_t(w);
        int run = 0;
        int longest = 0;
        for (int x = piece.x0; x <= piece.x1; ++x) {
            run = m[x] == kMark ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return 8 * longest >= 7 * piece.width() && longest >= 2 * piece.height();
    };
    int top = piece.y0;
    int bottom = piece.y1;
    while (top - piece.y0 < 3 && bottom - top >= kMinLineHeight && straight(top)) ++top;
    while (piece.y1 - bottom < 3 && bottom - top >= kMinLineHeight && straight(bottom)) --bottom;
    if (top == piece.y0 && bottom == piece.y1) return;
    // Only a glyph's rows are left: no row of what is left runs straight across it (the nested
    // outlines of frames inside frames do, all the way down).
    for (int y = top; y <= bottom; ++y)
        if (straight(y)) return;
    piece.y0 = top;
    piece.y1 = bottom;
}

// Grows a piece back over the rows next to it whose marks were cleared as runs longer than any
// glyph (clearLongRuns) where those rows are glyphs' rows, onto the rest of its glyphs' marks
// beyond them: small type set so close that its glyphs touch (a terminal's 9 pixel capitals, a
// long path) has marks along its tops and its baseline that run on as far as a frame's line does,
// and clearing them parts its glyphs across, leaving pieces a row or two short of their ink. A
// glyphs' row is of ink and background mixed; a frame's line, and the background beside it, are
// one grey nearly all along the piece, and the piece stops there. Returns whether its bottom
// stopped on rows of its own ground (what it took in there is its glyphs' own ink).
bool growOverClearedRows(const std::vector<uint8_t>& mask, const QImage& grey, int edgeStep,
                         Piece& piece) {
    const int w = grey.width();
    // How row `y` is marked along the piece: cleared along half of it or more, of ink and
    // background mixed (a glyphs' row) or nearly all of one grey (a line); or otherwise. With the
    // row's most common level.
    enum class Row { glyph, line, other };
    const auto rowAt = [&](int y) -> std::pair<Row, int> {
        const uint8_t* m = mask.data() + size_t(y) * size_t(w);
        const auto cleared = std::count(m + piece.x0, m + piece.x1 + 1, kCleared);
        const std::array<qint64, 256> levels =
            histogramOf(grey, QRect(piece.x0, y, piece.width(), 1));
        const int common = mostCommonLevel(levels);
        if (2 * cleared < piece.width()) return {Row::other, common};
        qint64 same = 0;
        for (int v = std::max(0, common - edgeStep / 2); v <= std::min(255, common + edgeStep / 2);
             ++v)
            same += levels[size_t(v)];
        return {8 * same >= 7 * piece.width() ? Row::line : Row::glyph, common};
    };
    const auto marked = [&](int y) {
        const uint8_t* m = mask.data() + size_t(y) * size_t(w);
        return std::any_of(m + piece.x0, m + piece.x1 + 1, [](uint8_t v) { return v == kMark; });
    };
    // The ground the piece stands on: the most common level over its box.
    const int ground = mostCommonLevel(
        histogramOf(grey, QRect(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1))));
    // Over cleared rows of glyphs onto the marks of the rest of them beyond; not where nothing of
    // the glyphs lies beyond (the rows cleared are the edge of something else). Where the rows of
    // glyphs end at the piece's own ground, cleared as well, they are the baseline (or the tops)
    // of small type whose glyphs touch all along it, a word or more wide (a list's 8 pt type):
    // the piece takes them in up to that ground. A frame's line is of another grey than the
    // ground. Whether it stopped on rows of its own ground: what it took in is its glyphs' own.
    const auto grow = [&](int& edge, int step) {
        bool toGround = false;
        int reached = edge;
        int lastGlyphRow = edge;
        bool crossed = false;
        for (int y = edge + step; y >= 0 && y < grey.height() && std::abs(y - edge) <= 3;
             y += step) {
            const auto [row, common] = rowAt(y);
            if (row == Row::glyph) {
                crossed = true;
                lastGlyphRow = y;
                continue;
            }
            if (row == Row::line && crossed && std::abs(common - ground) <= edgeStep / 4) {
                reached = lastGlyphRow;
                toGround = true;
                break;
            }
            if (row == Row::line || !crossed || !marked(y)) break;
            reached = y;
            toGround = std::abs(common - ground) <= edgeStep / 4;
        }
        edge = reached;
        return toGround;
    };
    grow(piece.y0, -1);
    return grow(piece.y1, 1);
}

bool isThinStroke(const Piece& piece);

// How many columns (or rows) of marks a frame's line one pixel wide has: its own and those on
// either side.
constexpr int kFrameLineMarks = 3;

// How long a side of a frame down from (or up to) a corner must be to be taken for one, shorter
// than the longest glyph: a glyph's stroke that long is of type over 60 pixels high.
constexpr int kLeastCornerSide = kMaxGlyphHeight / 2;

// Clears the sides of frames that go down from the end of a line across (their corner), or up to
// one, for more than kLeastCornerSide but less than any glyph may be tall, with glyphs of several
// rows set against them, and end without meeting another line, which clearing long runs left: a
// list's box whose bottom line is too faint to mark (a sunken frame's light edge), its side set
// close beside the first glyph of every row, would join those glyphs into one piece as tall as the
// list. A glyph's stroke that meets a line across meets it along it, not at its end.
void clearSidesAtCorners(std::vector<uint8_t>& mask, int w, int h, const std::vector<Span>& lines) {
    const auto at = [&](int x, int y) -> uint8_t& {
        return mask[size_t(y) * size_t(w) + size_t(x)];
    };
    // The run of marks down column `x` from row `y` on, or up from it (`step` -1).
    const auto runFrom = [&](int x, int y, int step) {
        int length = 0;
        while (y >= 0 && y < h && at(x, y) == kMark) {
            ++length;
            y += step;
        }
        return length;
    };
    // Whether something is marked right inside the side (column `inside`) in at least two runs of
    // rows apart along it, past its corner: the glyphs of two rows set against it. Lines nested
    // in a pattern touch a side at its corners only.
    const auto besideRows = [&](int inside, int start, int length, int step) {
        if (inside < 0 || inside >= w) return false;
        int runs = 0;
        bool previous = false;
        for (int i = kFrameLineMarks, y = start + kFrameLineMarks * step; i < length;
             ++i, y += step) {
            const bool marked = at(inside, y) == kMark;
            runs += marked && !previous ? 1 : 0;
            previous = marked;
        }
        return runs >= 2;
    };
    for (const Span& line : lines)
        for (const auto& [first, inside] :
             {std::pair{line.from, line.from + kFrameLineMarks},
              std::pair{line.to - kFrameLineMarks, line.to - kFrameLineMarks - 1}})
            for (int step : {1, -1}) {
                const int start = line.fixed + step;
                if (start < 0 || start >= h) continue;
                for (int x = std::max(0, first); x < std::min(w, first + kFrameLineMarks); ++x) {
                    const int length = runFrom(x, start, step);
                    if (length <= kLeastCornerSide || !besideRows(inside, start, length, step))
                        continue;
                    // A side ends in the list's ground: nothing is marked around its end. One
                    // that meets a line or an edge there is one of a whole frame, found and
                    // peeled as such.
                    bool clean = true;
                    for (int i = 0, y = start + length * step; i < 2 && clean; ++i, y += step)
                        for (int c = std::max(0, x - 1); c <= std::min(w - 1, x + 1) && clean; ++c)
                            clean = y < 0 || y >= h || at(c, y) == 0;
                    if (!clean) continue;
                    for (int i = 0, y = start; i < length; ++i, y += step) at(x, y) = kCleared;
                }
            }
}

// Whether `piece` is a stretch of a rule down between two lines it crosses: a thin stroke whose
// marks meet, right above its top and right under its bottom, the cleared marks of lines across
// (the column rules of a table of cells, each row's stretch between the row's lines). A glyph's
// stroke meets a line at one end at most: even set tight in a cell, from its top line down to the
// baseline or from the top of its type to its bottom line, never both.
bool isRuleBetweenLines(const Piece& piece, const std::vector<uint8_t>& mask, int w, int h) {
    if (!isThinStroke(piece)) return false;
    const auto cleared = [&](int y) {
        if (y < 0 || y >= h) return false;
        const uint8_t* m = mask.data() + size_t(y) * size_t(w);
        return std::all_of(m + piece.x0, m + piece.x1 + 1, [](uint8_t v) { return v == kCleared; });
    };
    // The image's edge cuts a rule off as a line across does (the last row of a table at the
    // capture's bottom), at one end: a stroke from edge to edge is a glyph taken tightly ("l").
    const bool top = cleared(piece.y0 - 1);
    const bool bottom = cleared(piece.y1 + 1);
    return (top || piece.y0 == 0) && (bottom || piece.y1 == h - 1) && (top || bottom);
}

// The pieces of the mask that may be glyphs. Frames, borders, rules and scroll bars are straight
// edges; a glyph a pixel or two from one joins it and would be dropped or read with it (the first
// letter of every line beside a window's frame, the text of a framed panel). So every run of
// marks longer than any glyph is cleared, then the outline of every frame, and what was joined to
// them is taken apart again, as often as frames stand inside frames.
std::vector<Piece> findGlyphPieces(std::vector<uint8_t>& mask, int w, int h) {
    const Spans spans = clearLongRuns(mask, w, QRect(0, 0, w, h), kMaxGlyphHeight, kMaxGlyphHeight);
    clearSidesAtCorners(mask, w, h, spans.across);
    std::vector<Piece> pieces = findPieces(mask, w, QRect(0, 0, w, h));
    std::vector<Frame> frames = widerFrames(spans.across, mask, w);
    // A piece that is no frame stays none when frames around it are peeled (what is cleared still
    // counts as their outline): each round looks only at the pieces found anew.
    std::vector<Piece> fresh = pieces;
    for (int round = 0; round < 3; ++round) {
        for (const Piece& piece : fresh) {
            const QRect box(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1));
            if (box.height() > kMaxGlyphHeight) continue;
            if (const std::optional<Frame> frame = frameAt(box, mask, w)) frames.push_back(*frame);
        }
        if (frames.empty()) break;
        peelFrames(frames, mask, w, pieces, fresh);
        frames.clear();
    }
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [&](const Piece& piece) {
                                    return !isGlyph(piece) || isRuleBetweenLines(piece, mask, w, h);
                                }),
                 pieces.end());
    // A frame's ring keeps its box; a glyph's piece may have taken a frame's line along.
    for (Piece& piece : pieces)
        if (!piece.hollow) trimRuleRows(mask, w, piece);
    return pieces;
}

// Whether `piece` is one of a row of alike solid pieces set out at an even pitch with gaps at
// least as wide as themselves: the bars of a chart, the dots of a dotted rule, the nested sides of
// frames inside frames. Glyphs of text stand closer than their own width, and the few narrow ones
// do not repeat evenly five times over; a row of alike values in a table (a zero in every cell)
// does, but its glyphs have counters and bays that bars and dots do not.
std::vector<bool> inSparseRows(const std::vector<Piece>& pieces) {
    constexpr int kRepeats = 5;
    std::vector<bool> sparse(pieces.size(), false);
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Alike pieces of a row share their top and height; their widths may differ by a pixel where
    // the pitch is not a whole number of pixels.
    std::sort(order.begin(), order.end(), [&pieces](size_t a, size_t b) {
        const Piece& p = pieces[a];
        const Piece& q = pieces[b];
        if (p.y0 != q.y0) return p.y0 < q.y0;
        if (p.height() != q.height()) return p.height() < q.height();
        return p.x0 < q.x0;
    });
    const auto alike = [&pieces](size_t a, size_t b) {
        const Piece& p = pieces[a];
        const Piece& q = pieces[b];
        return p.solid && q.solid && p.y0 == q.y0 && p.height() == q.height() &&
               std::abs(p.width() - q.width()) <= 1 &&
               std::abs(p.pixels - q.pixels) <= std::max(2, p.pixels / 8);
    };
    // Runs of alike pieces next to each other in that order whose pitch stays within a pixel.
    for (size_t from = 0; from < order.size();) {
        size_t to = from + 1;
        int pitch = -1;
        while (to < order.size() && alike(order[to - 1], order[to])) {
            const Piece& left = pieces[order[to - 1]];
            const Piece& right = pieces[order[to]];
            const int step = right.x0 - left.x0;
            if (right.x0 - left.x1 - 1 < std::max(left.width(), right.width())) break;
            if (pitch >= 0 && std::abs(step - pitch) > 1) break;
            pitch = pitch < 0 ? step : pitch;
            ++to;
        }
        if (to - from >= size_t(kRepeats))
            for (size_t k = from; k < to; ++k) sparse[order[k]] = true;
        // A run that broke on its pitch or gap may start again at its last piece.
        from = to - from > 1 ? to - 1 : to;
    }
    return sparse;
}

// What the marks of a line one pixel wide make: a stroke three pixels wide.
constexpr int kMaxStrokeWidth = 3;

// Whether `piece` is a straight stroke down, one pixel wide: "l", "|", the side of a frame.
bool isThinStroke(const Piece& piece) {
    return piece.width() <= kMaxStrokeWidth && piece.height() >= 2 * piece.width();
}

// The longest run, along one of the rows of `piece`, of pixels that step by `edgeStep` or more from
// the pixel above them or the one below: the edge of a straight line across runs on as far as the
// line does. Where a stroke crosses a line of its own (a pixel stepping from both), the line's
// pixels step from neither; the run goes on over such a crossing, a stroke or two wide, while the
// row keeps the line's level.
int longestEdgeAcross(const QImage& grey, int edgeStep, const Piece& piece) {
    // The widest stroke a run goes on across.
    constexpr int kCrossing = 2;
    int longest = 0;
    for (int y = std::max(piece.y0, 0); y <= std::min(piece.y1, grey.height() - 1); ++y) {
        const uchar* row = grey.constScanLine(y);
        const uchar* above = y > 0 ? grey.constScanLine(y - 1) : nullptr;
        const uchar* below = y + 1 < grey.height() ? grey.constScanLine(y + 1) : nullptr;
        int run = 0;
        int crossing = 0;
        int lineLevel = -1;  // the level of the line's own pixels just before, -1 off such a line
        for (int x = std::max(piece.x0, 0); x <= std::min(piece.x1, grey.width() - 1); ++x) {
            const bool fromAbove = above && std::abs(int(row[x]) - int(above[x])) >= edgeStep;
            const bool fromBelow = below && std::abs(int(row[x]) - int(below[x])) >= edgeStep;
            if (fromAbove || fromBelow) {
                run += 1 + crossing;
                crossing = 0;
                lineLevel = fromAbove && fromBelow ? row[x] : -1;
            } else if (lineLevel >= 0 && crossing < kCrossing &&
                       std::abs(int(row[x]) - lineLevel) < edgeStep) {
                ++crossing;
                continue;
            } else {
                run = 0;
                crossing = 0;
                lineLevel = -1;
            }
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// Whether `piece` is a straight line across one pixel high, or two close together, with at most
// short stubs down, longer than any dash of text drawn with strokes that thin: the top or bottom
// of a frame cut short. Glyphs run together as long are far denser, but for small type whose
// glyphs touch only by their marks (a terminal's "-rw-r--r--" at a 4 pixel x-height): the edges
// of its ink across break at every glyph, while a line's run along most of the piece.
bool isThinRule(const Piece& piece, const QImage& grey, int edgeStep) {
    return piece.width() > 32 && piece.width() >= 4 * piece.height() &&
           piece.pixels <= 4 * piece.width() &&
           2 * longestEdgeAcross(grey, edgeStep, piece) >= piece.width();
}

// Whether `piece` is one of a row of three or more thin strokes side by side at an even pitch, with
// nothing between them and gaps about as wide as the strokes: the sides of frames nested in
// frames where a band cut them short, the teeth of a comb or a ruler. The thin strokes of text
// ("l", "i", "|") stand closer, or between other glyphs.
std::vector<bool> inStrokeRows(const std::vector<Piece>& pieces) {
    constexpr int kRepeats = 3;
    // A stroke down, or one a little aslant (the ticks of a clock's face), whose line one pixel
    // wide crosses into a second column of pixels. Strokes aslant (and the stems of a few glyphs
    // as wide) take a longer run: five.
    constexpr int kAslantRepeats = 5;
    const auto isStroke = [](const Piece& piece) {
        return isThinStroke(piece) ||
               (piece.width() <= kMaxStrokeWidth + 1 && piece.height() >= piece.width() + 3);
    };
    std::vector<bool> inRow(pieces.size(), false);
    std::vector<QRect> boxes;
    boxes.reserve(pieces.size());
    for (const Piece& piece : pieces)
        boxes.emplace_back(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1));
    BoxGrid grid(boxes, 64);
    // The piece next to each stroke on its right, when that is a stroke too that shares some of
    // its rows and stands apart from it by about its width.
    std::vector<int> next(pieces.size(), -1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!isStroke(pieces[i])) continue;
        const QRect& box = boxes[i];
        const QRect right(QPoint(box.right() + 1, box.top()),
                          QPoint(box.right() + 4 * kMaxStrokeWidth, box.bottom()));
        int nearest = -1;
        grid.near(right, [&](size_t j) {
            if (j == i || boxes[j].left() <= box.right()) return;
            if (nearest < 0 || boxes[j].left() < boxes[size_t(nearest)].left()) nearest = int(j);
        });
        if (nearest < 0) continue;
        const Piece& other = pieces[size_t(nearest)];
        if (!isStroke(other) || other.x0 - pieces[i].x1 - 1 < pieces[i].width() - 1) continue;
        // Nothing else between the two, above or below the nearest one's rows.
        bool between = false;
        const QRect gap(QPoint(box.right() + 1, std::min(box.top(), other.y0)),
                        QPoint(other.x0 - 1, std::max(box.bottom(), other.y1)));
        if (gap.isValid())
            grid.near(gap, [&](size_t j) { between |= j != i && j != size_t(nearest); });
        if (!between) next[i] = nearest;
    }
    // A run with strokes aslant must also climb or fall along its row, sharing neither its top
    // nor its bottom (ticks along a rim): glyphs stand on a baseline, the bars of a chart on
    // their axis.
    const auto repeatsOf = [&pieces](const std::vector<size_t>& run) {
        if (std::all_of(run.begin(), run.end(),
                        [&pieces](size_t k) { return isThinStroke(pieces[k]); }))
            return size_t(kRepeats);
        const auto [lowTop, highTop] = std::minmax_element(
            run.begin(), run.end(),
            [&pieces](size_t a, size_t b) { return pieces[a].y0 < pieces[b].y0; });
        const auto [lowBottom, highBottom] = std::minmax_element(
            run.begin(), run.end(),
            [&pieces](size_t a, size_t b) { return pieces[a].y1 < pieces[b].y1; });
        const bool climbs = pieces[*highTop].y0 - pieces[*lowTop].y0 > 1 &&
                            pieces[*highBottom].y1 - pieces[*lowBottom].y1 > 1;
        return climbs ? size_t(kAslantRepeats) : std::numeric_limits<size_t>::max();
    };
    std::vector<bool> followed(pieces.size(), false);
    for (int n : next)
        if (n >= 0) followed[size_t(n)] = true;
    for (size_t start = 0; start < pieces.size(); ++start) {
        if (followed[start] || next[start] < 0) continue;
        // Walk the chain from its first stroke; a change of pitch starts a new run.
        std::vector<size_t> run{start};
        int pitch = -1;
        for (size_t at = start; next[at] >= 0; at = size_t(next[at])) {
            const int step = pieces[size_t(next[at])].x0 - pieces[at].x0;
            if (pitch >= 0 && std::abs(step - pitch) > 1) {
                if (run.size() >= repeatsOf(run))
                    for (size_t k : run) inRow[k] = true;
                run = {at};
            }
            pitch = step;
            run.push_back(size_t(next[at]));
        }
        if (run.size() >= repeatsOf(run))
            for (size_t k : run) inRow[k] = true;
    }
    return inRow;
}

// Whether `piece` is one of three or more pieces whose boxes stand one inside the other: the
// corners and sides of frames nested in frames, cut short by a band laid over them. A glyph may
// hold one smaller glyph within its box ("To", the ring of "©"), never two nested. Two pieces
// whose boxes only overlap, each holding a glyph where they cross, are no nest: words of small
// type chained down a terminal's rows by their descenders ("Headphones" over "Printer paper",
// "paper" over "Water bottle" in lucidatypewriter at 12 pixels).
std::vector<bool> inNests(const std::vector<Piece>& pieces) {
    std::vector<bool> nested(pieces.size(), false);
    std::vector<QRect> boxes;
    boxes.reserve(pieces.size());
    for (const Piece& piece : pieces)
        boxes.emplace_back(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1));
    BoxGrid grid(boxes, 64);
    std::vector<size_t> holders;
    for (size_t i = 0; i < boxes.size(); ++i) {
        holders.clear();
        grid.near(boxes[i], [&](size_t j) {
            if (j != i && boxes[j].contains(boxes[i]) && area(boxes[j]) > area(boxes[i]))
                holders.push_back(j);
        });
        const bool oneInAnother = std::any_of(holders.begin(), holders.end(), [&](size_t j) {
            return std::any_of(holders.begin(), holders.end(),
                               [&](size_t k) { return k != j && boxes[j].contains(boxes[k]); });
        });
        if (!oneInAnother) continue;
        nested[i] = true;
        for (size_t j : holders) nested[j] = true;
    }
    return nested;
}

// Whether `piece` is what is left of a frame cut open (a band laid over frames, a tab's outline):
// a wide ring or part of one, drawn with a line one pixel wide, taller than small text. A glyph as
// large is drawn with thicker strokes, and the hollow ones ("O", "U") are not so wide.
bool isOpenFrame(const Piece& piece) {
    return piece.hollow && piece.height() >= 20 && 2 * piece.width() >= 3 * piece.height() &&
           piece.pixels <= 5 * (piece.width() + piece.height());
}

// Marks the pieces whose ink, inside the ring of marks around it, is all of one grey
// (Piece::solid).
void markSolidPieces(const QImage& grey, int edgeStep, std::vector<Piece>& pieces) {
    for (Piece& piece : pieces) {
        int darkest = 255;
        int lightest = 0;
        for (int y = piece.y0 + 1; y < piece.y1; ++y) {
            const uchar* row = grey.constScanLine(y);
            for (int x = piece.x0 + 1; x < piece.x1; ++x) {
                darkest = std::min(darkest, int(row[x]));
                lightest = std::max(lightest, int(row[x]));
            }
        }
        piece.solid = lightest - darkest < edgeStep;
    }
}

// Drops the pieces that are part of a pattern rather than of text: alike pieces repeated evenly
// and sparsely along a row, rows of thin strokes, pieces nested in each other, and what is left
// of frames cut open, thin rules (by the pixels of `grey`, where they were found at `edgeStep`).
// Chained with the glyphs beside them, they would stretch a line of text across the picture and
// be read as letters.
void dropPatternPieces(std::vector<Piece>& pieces, const QImage& grey, int edgeStep) {
    const std::vector<bool> sparse = inSparseRows(pieces);
    const std::vector<bool> nested = inNests(pieces);
    const std::vector<bool> strokes = inStrokeRows(pieces);
    size_t count = 0;
    for (size_t i = 0; i < pieces.size(); ++i)
        if (!sparse[i] && !nested[i] && !strokes[i] && !isOpenFrame(pieces[i]) &&
            !isThinRule(pieces[i], grey, edgeStep))
            pieces[count++] = pieces[i];
    pieces.resize(count);
}

struct Line {
    int x0, y0, x1, y1;  // inclusive
    // The heights of the pieces chained into the line, each weighted by its width.
    long long pieceArea = 0;
    long long pieceWidth = 0;
    int pieceCount = 0;
    // How many of its pieces are thin strokes (isThinStroke).
    int strokeCount = 0;
    // The box of each of its pieces, and of the marks (dots, commas, accents) that joined it last.
    std::vector<QRect> pieceBoxes;
    std::vector<QRect> markBoxes;
    int height() const { return y1 - y0 + 1; }
    int width() const { return x1 - x0 + 1; }
    void add(int ax0, int ay0, int ax1, int ay1) {
        x0 = std::min(x0, ax0);
        y0 = std::min(y0, ay0);
        x1 = std::max(x1, ax1);
        y1 = std::max(y1, ay1);
    }
    void addPiece(const Piece& piece) {
        add(piece.x0, piece.y0, piece.x1, piece.y1);
        pieceArea += static_cast<long long>(piece.height()) * piece.width();
        pieceWidth += piece.width();
        ++pieceCount;
        strokeCount += isThinStroke(piece) ? 1 : 0;
        pieceBoxes.emplace_back(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1));
    }
    void addLine(const Line& other) {
        add(other.x0, other.y0, other.x1, other.y1);
        pieceArea += other.pieceArea;
        pieceWidth += other.pieceWidth;
        pieceCount += other.pieceCount;
        strokeCount += other.strokeCount;
        pieceBoxes.insert(pieceBoxes.end(), other.pieceBoxes.begin(), other.pieceBoxes.end());
    }
    // The height of its type: that of the line, or less where rows of small type set close
    // together touch and were chained into one taller line (a line is about half again as high as
    // the median of its glyphs). A piece that is glyphs of two rows run together (partingRow)
    // counts as a glyph of each row: where many are, as whole pieces they would make the median
    // a row and a half, and two rows would read as one line (measured on tuning captures: words
    // found in urxvt's Hack at 8 pixels went from 87.9% to 95.0%, in Tk's FreeSans from 94.4% to
    // 98.6%).
    int typeHeight() const {
        if (pieceBoxes.empty()) return height();
        const int median = medianPieceHeight();
        std::vector<int> heights;
        heights.reserve(pieceBoxes.size());
        for (const QRect& box : pieceBoxes)
            if (const std::optional<int> parting = partingRow(box, median)) {
                heights.push_back(*parting - box.top());
                heights.push_back(box.bottom() - *parting + 1);
            } else {
                heights.push_back(box.height());
            }
        return std::clamp(medianOf(heights) * 3 / 2, 1, height());
    }
    int medianPieceHeight() const {
        if (pieceBoxes.empty()) return height();
        std::vector<int> heights;
        heights.reserve(pieceBoxes.size());
        for (const QRect& box : pieceBoxes) heights.push_back(box.height());
        return medianOf(heights);
    }
    static int medianOf(std::vector<int>& heights) {
        std::nth_element(heights.begin(), heights.begin() + ptrdiff_t(heights.size() / 2),
                         heights.end());
        return heights[heights.size() / 2];
    }
    // Where a piece of the line that is glyphs of two rows run together (a descender touching the
    // glyph under it in the next row) parts into them: the first row of the lower one. It reaches
    // above or below a glyph of the usual height that lies within its rows by that glyph's whole
    // height, so another row's glyphs stand there. A bracket or a tall letter reaches past the
    // glyphs beside it by far less than a glyph; a label centred beside a tall icon, by less on
    // either side. The usual height is three quarters of the line's median or more: a quote is
    // lower, and a word reaching from its ascenders to its descenders reaches a quote's height
    // below it (measured on scratch terminal captures in Hack at 13 pixels: with two thirds,
    // such a word made one row of type read as rows).
    std::optional<int> partingRow(const QRect& piece, int median) const {
        if (2 * piece.height() < 3 * median) return std::nullopt;
        for (const QRect& glyph : pieceBoxes) {
            if (4 * glyph.height() < 3 * median || glyph.top() < piece.top() ||
                glyph.bottom() > piece.bottom())
                continue;
            if (glyph.top() - piece.top() >= glyph.height()) return glyph.top();
            if (piece.bottom() - glyph.bottom() >= glyph.height()) return glyph.bottom() + 1;
        }
        return std::nullopt;
    }
    // Whether it is rows of small type set close together, chained into one line by what reaches
    // from one row into the next (a bracket, an editor's fold markers): the middles of its glyphs
    // of the usual height fall into bands a row apart, which fill much of the line's width.
    // What a busy picture chains lies all over the line's height, or leaves it mostly empty.
    bool isRowsOfType() const {
        const int median = medianPieceHeight();
        if (height() < 2 * median) return false;
        // Twice the middle of each glyph of the usual height, with its width.
        std::vector<std::pair<int, int>> middles;
        for (const QRect& box : pieceBoxes) {
            const int h = box.height();
            if (2 * h < median || 10 * h > 13 * median) continue;
            middles.emplace_back(box.top() + box.bottom(), box.width());
        }
        std::sort(middles.begin(), middles.end());
        int rows = 0;
        int previous = -1;
        long long total = 0;
        for (size_t from = 0; from < middles.size();) {
            size_t to = from + 1;
            while (to < middles.size() && middles[to].first - middles[to - 1].first <= median) ++to;
            long long filled = 0;
            for (size_t k = from; k < to; ++k) filled += middles[k].second;
            const int first = middles[from].first;
            const int last = middles[to - 1].first;
            // One band is one row: its middles lie within a little more than half a glyph.
            if (5 * (last - first) > 6 * median) return false;
            total += filled;
            if (previous >= 0 && 5 * (first + last - previous) < 8 * median) return false;
            previous = first + last;
            ++rows;
            from = to;
        }
        return rows >= 2 && 6 * total >= 1LL * rows * width();
    }
    // The glyphs of one line are about as tall as the line. A line far taller than its pieces are
    // on average is made of things stacked over each other: a picture's details chained with the
    // text over it.
    bool isCluttered() const {
        return height() > kMaxGlyphHeight ||
               (pieceWidth > 0 && static_cast<long long>(height()) * pieceWidth > 2 * pieceArea);
    }
};

int verticalOverlap(int a0, int a1, int b0, int b1) {
    return std::min(a1, b1) - std::max(a0, b0) + 1;
}

// Whether something spanning rows [y0, y1] stands on the same baseline as the line.
bool sameRow(const Line& line, int y0, int y1) {
    const int overlap = verticalOverlap(line.y0, line.y1, y0, y1);
    return 2 * overlap >= std::min(line.height(), y1 - y0 + 1);
}

// Whether a thin stroke down over rows [top, bottom] beside glyphs over rows [besideTop,
// besideBottom] is a rule between them: a grid line of a table between its cells, the side of a
// button. It reaches over them and under them, by a quarter of their height in all; the strokes of
// text ("l", "1", "I") end on the baseline.
bool gridStroke(int top, int bottom, bool thinStroke, int besideTop, int besideBottom) {
    const int beside = besideBottom - besideTop + 1;
    return thinStroke && beside >= kMinLineHeight && top < besideTop && bottom > besideBottom &&
           4 * (bottom - top + 1) > 5 * beside;
}

int maxGap(int heightA, int heightB) {
    return std::max(heightA, heightB) * 3 / 2;
}

// A line of several glyphs: its box and the height of its type.
struct LineOfGlyphs {
    QRect box;
    int typeHeight;
};

// Whether a mark is flat, as the marks an editor sets alone at the start of its rows are ("~"):
// no higher than it is wide. A faint tilde in small type may leave only its middle's steps at the
// edge step, a square a few pixels wide (Inconsolata at 14 pixels, blue on black). A digit alone
// on its row (an editor's line number on an empty line) is higher than wide.
bool isFlatMark(const QRect& box) {
    return box.width() >= box.height();
}

// Whether a column of alike marks from `first` down to `last`, one every `pitch` rows, goes on the
// rows of a terminal's text: one of `lines`, whose type a row of that pitch holds, stands one, two
// or three rows above the first mark or below the last, at the pitch, and begins at the marks'
// column or a few cells right of it (indented code, an editor's line numbers). An editor marks the
// rows past the end of its file so, with a "~" at the start of each.
bool continuesTerminalRows(const std::vector<LineOfGlyphs>& lines, const QRect& first,
                           const QRect& last, int pitch) {
    constexpr int kRowsAway = 3;
    return std::any_of(lines.begin(), lines.end(), [&](const LineOfGlyphs& line) {
        const QRect& box = line.box;
        if (line.typeHeight > pitch + 1 || 2 * line.typeHeight < pitch ||
            box.left() < first.left() - 1 || box.left() - first.left() > 3 * pitch)
            return false;
        for (int k = 1; k <= kRowsAway; ++k) {
            const int above = first.center().y() - k * pitch;
            const int below = last.center().y() + k * pitch;
            if ((above >= box.top() && above <= box.bottom()) ||
                (below >= box.top() && below <= box.bottom()))
                return true;
        }
        return false;
    });
}

// The columns of `marks` (boxes) stacked at an even pitch, each at least `least` long, in which
// neighbours are `alike`: for each, the indices of its marks top to bottom and the pitch.
template <typename Alike>
std::vector<std::pair<std::vector<size_t>, int>> columnsOfMarks(const std::vector<QRect>& marks,
                                                                size_t least, Alike alike) {
    std::vector<size_t> order(marks.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&marks](size_t a, size_t b) {
        const QRect& p = marks[a];
        const QRect& q = marks[b];
        if (p.left() != q.left()) return p.left() < q.left();
        return p.top() < q.top();
    });
    std::vector<std::pair<std::vector<size_t>, int>> columns;
    for (size_t from = 0; from < order.size();) {
        size_t to = from + 1;
        int pitch = -1;
        while (to < order.size() && alike(order[to - 1], order[to])) {
            const QRect& above = marks[order[to - 1]];
            const QRect& below = marks[order[to]];
            const int step = below.top() - above.top();
            const int stepOfBottoms = below.bottom() - above.bottom();
            if (pitch >= 0 && std::abs(step - pitch) > 1 && std::abs(stepOfBottoms - pitch) > 1)
                break;
            pitch = pitch < 0 ? step : pitch;
            ++to;
        }
        if (to - from >= least)
            columns.emplace_back(
                std::vector<size_t>(order.begin() + ptrdiff_t(from), order.begin() + ptrdiff_t(to)),
                pitch);
        from = to - from > 1 ? to - 1 : to;
    }
    return columns;
}

std::vector<Line> chainLines(std::vector<Piece> pieces, TextRegionFinder::Work& work) {
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.x0 != b.x0 ? a.x0 < b.x0 : a.y0 < b.y0;
    });
    // Pieces come from left to right; a line far behind the current piece can take no more and
    // leaves the active set, so a busy image costs no more than a tidy one per piece. A piece
    // joins a line it overlaps down the page: the active lines are kept in bands of rows, listed
    // in every band they reach into, and a piece looks only at the bands it reaches into.
    constexpr int kBand = 16;
    std::vector<Line> lines;
    std::vector<bool> retired;
    std::vector<std::vector<size_t>> bands;
    const auto enlist = [&bands](size_t index, int from, int to) {
        if (size_t(to / kBand) >= bands.size()) bands.resize(size_t(to / kBand) + 1);
        for (int band = from / kBand; band <= to / kBand; ++band)
            bands[size_t(band)].push_back(index);
    };
    std::vector<size_t> candidates;
    std::vector<size_t> seen;
    const int retireDistance = maxGap(kMaxGlyphHeight, kMaxGlyphHeight);
    for (const Piece& piece : pieces) {
        candidates.clear();
        for (int band = piece.y0 / kBand; band <= piece.y1 / kBand && size_t(band) < bands.size();
             ++band) {
            std::vector<size_t>& listed = bands[size_t(band)];
            for (size_t k = 0; k < listed.size();) {
                const size_t i = listed[k];
                if (retired[i] || piece.x0 - lines[i].x1 >
                                      std::max(retireDistance, maxGap(lines[i].height(), 0))) {
                    retired[i] = true;
                    listed[k] = listed.back();
                    listed.pop_back();
                    continue;
                }
                ++k;
                if (seen[i] == size_t(&piece - pieces.data()) + 1) continue;
                seen[i] = size_t(&piece - pieces.data()) + 1;
                candidates.push_back(i);
            }
        }
        // The oldest line first, as they were walked in the order they started.
        std::sort(candidates.begin(), candidates.end());
        int best = -1;
        double bestScore = 0.0;
        for (size_t i : candidates) {
            const Line& line = lines[i];
            if (piece.x0 - line.x1 > maxGap(line.height(), piece.height())) continue;
            if (!sameRow(line, piece.y0, piece.y1)) continue;
            if (gridStroke(piece.y0, piece.y1, isThinStroke(piece), line.y0, line.y1) ||
                gridStroke(line.y0, line.y1, line.strokeCount == line.pieceCount, piece.y0,
                           piece.y1))
                continue;
            // Glyphs of one line share its height; a piece that would stretch the line a lot is
            // something else next to it (a picture's speckle, the line above).
            const int joined = std::max(line.y1, piece.y1) - std::min(line.y0, piece.y0) + 1;
            if (2 * joined > 3 * std::max(line.height(), piece.height())) continue;
            const double score = double(verticalOverlap(line.y0, line.y1, piece.y0, piece.y1)) /
                                 std::max(line.height(), piece.height());
            if (score > bestScore) {
                bestScore = score;
                best = int(i);
            }
        }
        if (best >= 0) {
            Line& line = lines[size_t(best)];
            const int y0 = line.y0;
            const int y1 = line.y1;
            line.addPiece(piece);
            if (line.y0 < y0) enlist(size_t(best), line.y0, y0 - 1);
            if (line.y1 > y1) enlist(size_t(best), y1 + 1, line.y1);
        } else {
            lines.push_back({piece.x0,
                             piece.y0,
                             piece.x1,
                             piece.y1,
                             piece.height() * piece.width(),
                             piece.width(),
                             1,
                             isThinStroke(piece) ? 1 : 0,
                             {QRect(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1))},
                             {}});
            retired.push_back(false);
            seen.push_back(0);
            enlist(lines.size() - 1, piece.y0, piece.y1);
        }
    }

    // Lines that grew into each other join. Sorted by their tops, a line can only join the ones
    // that start above its bottom.
    auto byTop = [](const Line& a, const Line& b) {
        return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
    };
    // Two lines join only when they are at most a gap apart across (half again the taller one's
    // height): each line is looked for in a grid by its box widened by half again its height.
    const auto widened = [](const Line& line) {
        const int gap = maxGap(line.height(), 0);
        return QRect(QPoint(line.x0 - gap, line.y0), QPoint(line.x1 + gap, line.y1));
    };
    // A round after the first looks again only where the last one joined lines: at the lines
    // that grew and those within their reach. Elsewhere nothing changed, and what did not join
    // then does not join now; so a round costs what changed, not the whole picture again.
    std::vector<size_t> near;
    std::vector<size_t> order;
    std::vector<uint8_t> grown(lines.size(), 1);
    work.linesJoined += static_cast<long long>(lines.size());
    for (bool merged = true, first = true; merged; first = false) {
        merged = false;
        order.resize(lines.size());
        std::iota(order.begin(), order.end(), size_t(0));
        // Ties broken on the whole box, so the order does not depend on the sort.
        std::sort(order.begin(), order.end(), [&lines, &byTop](size_t p, size_t q) {
            const Line& a = lines[p];
            const Line& b = lines[q];
            if (byTop(a, b) || byTop(b, a)) return byTop(a, b);
            return a.y1 != b.y1 ? a.y1 < b.y1 : a.x1 != b.x1 ? a.x1 < b.x1 : p < q;
        });
        {
            std::vector<Line> sorted;
            std::vector<uint8_t> sortedGrown;
            sorted.reserve(lines.size());
            sortedGrown.reserve(lines.size());
            for (size_t index : order) {
                sorted.push_back(lines[index]);
                sortedGrown.push_back(grown[index]);
            }
            lines.swap(sorted);
            grown.swap(sortedGrown);
        }
        std::vector<bool> gone(lines.size(), false);
        std::vector<QRect> reaches;
        reaches.reserve(lines.size());
        for (const Line& line : lines) reaches.push_back(widened(line));
        BoxGrid grid(reaches, 64);
        std::vector<uint8_t> look(lines.size(), first ? 1 : 0);
        if (!first)
            for (size_t i = 0; i < lines.size(); ++i)
                if (grown[i]) {
                    look[i] = 1;
                    grid.near(reaches[i], [&look](size_t j) { look[j] = 1; });
                }
        std::fill(grown.begin(), grown.end(), 0);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!look[i] || gone[i] || lines[i].height() < kMinLineHeight) continue;
            ++work.linesLookedAt;
            Line& a = lines[i];
            // The lines after it that start above its bottom, in their order; again when it grew.
            for (bool grew = true; grew;) {
                grew = false;
                near.clear();
                grid.near(widened(a), [&](size_t j) {
                    if (j > i && !gone[j]) near.push_back(j);
                });
                std::sort(near.begin(), near.end());
                for (size_t j : near) {
                    const Line& b = lines[j];
                    if (b.y0 > a.y1 || b.height() < kMinLineHeight) continue;
                    const int gap = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
                    if (gap > maxGap(a.height(), b.height())) continue;
                    if (!sameRow(a, b.y0, b.y1)) continue;
                    if (gridStroke(a.y0, a.y1, a.strokeCount == a.pieceCount, b.y0, b.y1) ||
                        gridStroke(b.y0, b.y1, b.strokeCount == b.pieceCount, a.y0, a.y1))
                        continue;
                    a.addLine(b);
                    gone[j] = true;
                    merged = true;
                    grew = true;
                    grown[i] = 1;
                }
            }
        }
        size_t count = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (!gone[i]) {
                lines[count] = lines[i];
                grown[count++] = grown[i];
            }
        lines.resize(count);
        grown.resize(count);
    }

    // Dots, commas and accents that started lines of their own go to the line they belong to.
    std::vector<Line> full;
    std::vector<Line> small;
    for (const Line& line : lines) (line.height() >= kMinLineHeight ? full : small).push_back(line);
    std::sort(full.begin(), full.end(), byTop);
    int tallest = 0;
    for (const Line& line : full) tallest = std::max(tallest, line.height());
    const int reach = std::max(3, tallest * 2 / 5);
    std::vector<std::pair<size_t, const Line*>> attachments;
    for (const Line& mark : small) {
        // Only lines starting between (mark top - tallest - reach) and (mark bottom + reach).
        const Line from{0, mark.y0 - tallest - reach, 0, 0, 0, 0, 0, 0, {}, {}};
        auto it = std::lower_bound(full.begin(), full.end(), from, byTop);
        int best = -1;
        int bestDistance = 0;
        for (; it != full.end() && it->y0 <= mark.y1 + reach; ++it) {
            const Line& line = *it;
            if (mark.x1 < line.x0 - 2 || mark.x0 > line.x1 + 2) continue;
            const int distance = std::max({0, line.y0 - mark.y1, mark.y0 - line.y1});
            if (distance > std::max(3, line.height() * 2 / 5)) continue;
            if (best < 0 || distance < bestDistance) {
                best = int(it - full.begin());
                bestDistance = distance;
            }
        }
        if (best >= 0) attachments.emplace_back(size_t(best), &mark);
    }
    for (const auto& [index, mark] : attachments) {
        full[index].add(mark->x0, mark->y0, mark->x1, mark->y1);
        full[index].markBoxes.insert(full[index].markBoxes.end(), mark->pieceBoxes.begin(),
                                     mark->pieceBoxes.end());
    }
    // A flat mark of its own that goes with no line is a line of its own where it is one of a
    // column of alike marks on a terminal's rows (continuesTerminalRows): an editor's "~" past the
    // end of its file, lower than any line of text in small type.
    std::vector<bool> attached(small.size(), false);
    for (const auto& attachment : attachments)
        attached[size_t(attachment.second - small.data())] = true;
    std::vector<size_t> alone;
    std::vector<QRect> boxes;
    for (size_t i = 0; i < small.size(); ++i)
        if (const QRect box(QPoint(small[i].x0, small[i].y0), QPoint(small[i].x1, small[i].y1));
            !attached[i] && small[i].pieceCount == 1 && isFlatMark(box)) {
            alone.push_back(i);
            boxes.push_back(box);
        }
    if (boxes.size() >= 2) {
        std::vector<LineOfGlyphs> glyphLines;
        for (const Line& line : full)
            if (line.pieceCount >= 2)
                glyphLines.push_back(
                    {QRect(QPoint(line.x0, line.y0), QPoint(line.x1, line.y1)), line.typeHeight()});
        const auto alike = [&boxes](size_t a, size_t b) {
            const QRect& p = boxes[a];
            const QRect& q = boxes[b];
            return std::abs(p.left() - q.left()) <= 1 && std::abs(p.width() - q.width()) <= 1 &&
                   std::abs(p.height() - q.height()) <= 1;
        };
        for (const auto& [stack, pitch] : columnsOfMarks(boxes, 2, alike))
            if (continuesTerminalRows(glyphLines, boxes[stack.front()], boxes[stack.back()], pitch))
                for (size_t k : stack) full.push_back(small[alone[k]]);
    }
    return full;
}

QRect padded(const QRect& box, const QSize& size) {
    const int h = box.height();
    return box
        .adjusted(-std::max(2, h / 2), -std::max(2, h / 4), std::max(2, h / 2), std::max(2, h / 4))
        .intersected(QRect(QPoint(0, 0), size));
}

// The level of `histogram` with the most pixels within two levels of it (the first of equals), or
// -1 when it holds none.
int mostFrequentLevel(const std::array<qint64, 256>& histogram) {
    int most = -1;
    qint64 mostCount = 0;
    for (int level = 0; level < 256; ++level) {
        qint64 count = 0;
        for (int d = -2; d <= 2; ++d)
            if (level + d >= 0 && level + d < 256) count += histogram[size_t(level + d)];
        if (count > mostCount) {
            mostCount = count;
            most = level;
        }
    }
    return most;
}

void measurePolarity(const QImage& grey, int edgeStep, TextRegion& region) {
    const QRect& box = region.box;
    const std::array<qint64, 256> histogram = histogramOf(grey, box);
    // The background of a screenshot is flat: the most frequent level (smoothed over +-2).
    int background = std::max(0, mostFrequentLevel(histogram));
    // Bold type set close (a window's title, white with a shadow on a shaded bar) may cover more
    // of its box than any one level of a shaded ground does: the ground of a line of glyphs is
    // then what lies around the box, the ring of pixels just outside it, where that stands clearly
    // apart from the level found inside. A mark about as wide as high (an icon beside the title)
    // keeps the level of its own box.
    std::array<qint64, 256> around{};
    const bool glyphs = box.width() >= 3 * box.height();
    const QRect ring = box.adjusted(-1, -1, 1, 1).intersected(grey.rect());
    for (int y = ring.top(); y <= ring.bottom(); ++y) {
        const uchar* row = grey.constScanLine(y);
        for (int x = ring.left(); x <= ring.right(); ++x)
            if (!box.contains(x, y)) ++around[row[x]];
    }
    const int ground = mostFrequentLevel(around);
    // The ground goes on all around the line, on each of its four sides apart from the level
    // inside as the ring is (a shaded bar's levels differ from one side to the other): a bar just
    // as high as its text (an editor's status line) has that level above or below it, or at its
    // ends.
    const auto onGround = [&](const QRect& side) {
        const QRect pixels = side.intersected(grey.rect());
        if (pixels.isEmpty()) return false;
        int on = 0;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y)
            for (int x = pixels.left(); x <= pixels.right(); ++x)
                if (const int v = grey.constScanLine(y)[x];
                    ground < background ? v <= background - edgeStep : v >= background + edgeStep)
                    ++on;
        return 2 * on > pixels.width() * pixels.height();
    };
    if (glyphs && ground >= 0 && std::abs(ground - background) >= edgeStep &&
        onGround(QRect(box.left(), box.top() - 1, box.width(), 1)) &&
        onGround(QRect(box.left(), box.bottom() + 1, box.width(), 1)) &&
        onGround(QRect(box.left() - 1, box.top(), 1, box.height())) &&
        onGround(QRect(box.right() + 1, box.top(), 1, box.height())))
        background = ground;
    long long inkSum = 0;
    long long inkCount = 0;
    for (int level = 0; level < 256; ++level) {
        if (std::abs(level - background) < edgeStep) continue;
        inkSum += static_cast<long long>(level) * histogram[level];
        inkCount += histogram[level];
    }
    region.background = static_cast<uint8_t>(background);
    region.lightOnDark = inkCount > 0 && inkSum > static_cast<long long>(background) * inkCount;
}

struct FoundLine {
    QRect box;
    int edgeStep;
    int pieceCount = 0;
    // Made only of thin strokes down: the sides of frames, a comb; "l", "I" and "|" alone.
    bool onlyStrokes = false;
    // The height of its type (Line::typeHeight).
    int typeHeight = 0;
    // The boxes of its glyphs and marks (TextRegion::ink).
    std::vector<QRect> ink;
    // Rows of small type set close (Line::isRowsOfType), which may be two columns side by side.
    bool rowsSetClose = false;
    // One of a column of alike marks at the start of a terminal's rows (TextRegion::rowMark).
    bool rowMark = false;
};

// The boxes of the glyphs and marks of a line, in the grey image's pixels; `part` is the part of
// it the line was found in at `edgeStep`, `mask` its marks. A glyph's box takes in the rows of its
// ink that were cleared as a frame's line would be (growOverClearedRows), within the line; only
// rows of glyphs down to their ground may reach past the line's bottom: the baseline of small type
// whose marks along it were cleared. (Growing past the line's top took a row's tops into the
// descenders of the row above where rows are set close, a dialog's 9 pt rows; growing past its
// bottom onto any marks took the edge of an editor's mode line under it: measured on tuning
// captures.)
std::vector<QRect> inkOf(const Line& line, QPoint offset, const std::vector<uint8_t>& mask,
                         const QImage& part, int edgeStep) {
    std::vector<QRect> ink;
    ink.reserve(line.pieceBoxes.size() + line.markBoxes.size());
    for (const QRect& box : line.pieceBoxes) {
        Piece piece;
        piece.x0 = box.left();
        piece.x1 = box.right();
        piece.y0 = box.top();
        piece.y1 = box.bottom();
        const bool downToGround = growOverClearedRows(mask, part, edgeStep, piece);
        ink.push_back(QRect(QPoint(piece.x0, std::max(piece.y0, line.y0)),
                            QPoint(piece.x1, downToGround ? piece.y1 : std::min(piece.y1, line.y1)))
                          .translated(offset));
    }
    for (const QRect& box : line.markBoxes) ink.push_back(box.translated(offset));
    return ink;
}

// Edge steps beyond this see only the starkest contrasts; a cluttered line is not looked at again.
constexpr int kMaxEdgeStep = 160;

// A line found only by looking again at a cluttered one must look like a clean line of words: a
// few pieces side by side, far wider than tall, no longer cluttered. A picture's details that
// still stand out at the stronger step (a ball, a dot on the sky) are single pieces, or a clump.
bool isLineOfWords(const Line& line) {
    return line.pieceCount >= 3 && line.width() >= 3 * line.height();
}

// Whether a line holds glyphs of the usual height one wholly above another: rows of type that a
// glyph reaching down from one row into the next ("j" over "d") chained into one line. The glyphs
// of one row all cross its middle; what stands above or below them alone (quotes, an underscore,
// a comma) is far lower than a glyph. Glyphs of two rows may run together into one piece, twice
// as high as a glyph and far wider than high (a bitmap font's glyphs touch along a row, and a
// descender reaches the row below): it holds a glyph of each row. So does a piece that reaches
// a glyph's height past a glyph within its rows (Line::partingRow), however wide.
bool holdsRowsAboveEachOther(const Line& line) {
    const int median = line.medianPieceHeight();
    int lowestBottom = std::numeric_limits<int>::max();
    int highestTop = std::numeric_limits<int>::min();
    for (const QRect& box : line.pieceBoxes) {
        if (3 * box.height() < 2 * median) continue;
        if (line.partingRow(box, median)) return true;
        const bool twoRows = box.height() >= 2 * median && box.width() >= 4 * box.height();
        lowestBottom = std::min(lowestBottom, twoRows ? box.top() + median - 1 : box.bottom());
        highestTop = std::max(highestTop, twoRows ? box.bottom() - median + 1 : box.top());
    }
    return highestTop > lowestBottom;
}

// The lines of words left of a cluttered line without the icon in it: one piece far taller than
// most of the line's pieces (more than two and a half times their median height), about as wide
// as high, with the label all on one side of it. None when the line holds no such piece, or more
// than one (a picture's details), or what is left is neither lines nor rows of type.
// `grid` holds the boxes of `pieces`.
std::vector<Line> withoutTallPieces(const std::vector<Piece>& pieces, BoxGrid& grid,
                                    const Line& line, TextRegionFinder::Work& work) {
    std::vector<Piece> inside;
    const QRect box(QPoint(line.x0, line.y0), QPoint(line.x1, line.y1));
    grid.near(box, [&](size_t i) {
        if (within(pieces[i], box)) inside.push_back(pieces[i]);
    });
    const int median = line.medianPieceHeight();
    const auto tall = [median](const Piece& piece) { return 2 * piece.height() > 5 * median; };
    const auto end = std::stable_partition(inside.begin(), inside.end(),
                                           [&](const Piece& p) { return !tall(p); });
    if (inside.end() - end != 1) return {};
    const Piece icon = *end;
    if (3 * icon.width() < 2 * icon.height() || 2 * icon.width() > 3 * icon.height()) return {};
    // A sign's edges run round its shapes: a fifth to a quarter of its box at the edge step (GTK's
    // dialog signs, 44 to 46 pixels square, on the tuning captures). Glyphs of small type chained
    // down the rows of a terminal (a bitmap font's descenders touching the capitals below) are
    // strokes a pixel or two wide with edges all over, half their box (Terminus at 12 pixels):
    // text, which the rows it stands in keep.
    if (5 * icon.pixels > 2 * icon.width() * icon.height()) return {};
    inside.erase(end, inside.end());
    // What is drawn on the icon (the "!" of a warning sign) goes with it.
    const QRect iconBox(QPoint(icon.x0, icon.y0), QPoint(icon.x1, icon.y1));
    inside.erase(std::remove_if(inside.begin(), inside.end(),
                                [&iconBox](const Piece& p) { return within(p, iconBox); }),
                 inside.end());
    // An icon stands beside its label, not among its words: glyphs that touch down rows of type
    // (a terminal's brackets in a bitmap font) chain into a tall piece inside the text.
    const bool labelRight = std::all_of(inside.begin(), inside.end(),
                                        [&icon](const Piece& p) { return p.x0 > icon.x1; });
    const bool labelLeft = std::all_of(inside.begin(), inside.end(),
                                       [&icon](const Piece& p) { return p.x1 < icon.x0; });
    if (!labelRight && !labelLeft) return {};
    std::vector<Line> words = chainLines(std::move(inside), work);
    // Without the icon, its label is lines of words, or rows of type set close (a dialog's message
    // of several lines). What is cluttered otherwise was not made so by the icon.
    if (std::any_of(words.begin(), words.end(),
                    [](const Line& l) { return l.isCluttered() && !l.isRowsOfType(); }))
        return {};
    // A word of the label may be a piece or two (smoothed glyphs touch), but is wider than high;
    // what is not is a speck beside the icon.
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](const Line& l) { return l.width() <= l.height(); }),
                words.end());
    return words;
}

// The lines of `area` of the grey image found at `edgeStep`, each with the step that found it. A
// cluttered line is looked at again with twice the step: text meant to be read over a busy
// picture (a caption on a translucent band) stands out from it far more than the picture's own
// details do, so at the stronger step the text's glyphs come apart from the detail around them.
// What that finds replaces the line when it is a clean split (lines of words clearly lower than
// the cluttered one); otherwise the line stays as it was, or is dropped when it is taller than
// any line of text.
void collectLines(const QImage& grey, const QRect& area, int edgeStep, bool onlyLinesOfWords,
                  std::vector<FoundLine>& found, TextRegionFinder::Work& work) {
    const QImage part = area == grey.rect() ? grey : grey.copy(area);
    std::vector<uint8_t> mask = edgeMask(part, edgeStep);
    std::vector<Piece> pieces = findGlyphPieces(mask, part.width(), part.height());
    markSolidPieces(part, edgeStep, pieces);
    dropPatternPieces(pieces, part, edgeStep);
    // The pieces, for taking an icon out of a cluttered line: only on the first look.
    const std::vector<Piece> all = onlyLinesOfWords ? std::vector<Piece>() : pieces;
    std::vector<QRect> boxes;
    boxes.reserve(all.size());
    for (const Piece& piece : all)
        boxes.emplace_back(QPoint(piece.x0, piece.y0), QPoint(piece.x1, piece.y1));
    BoxGrid grid(boxes, 64);
    const std::vector<Line> lines = chainLines(std::move(pieces), work);
    for (const Line& line : lines) {
        const QRect box =
            QRect(QPoint(line.x0, line.y0), QPoint(line.x1, line.y1)).translated(area.topLeft());
        if (line.isCluttered() && !onlyLinesOfWords) {
            // An icon beside its label (a dialog's sign) chains with it into one cluttered line:
            // without the pieces far taller than most of the line's, what is left may be lines of
            // words, found at this step like any other.
            const std::vector<Line> peeled = withoutTallPieces(all, grid, line, work);
            if (!peeled.empty()) {
                for (const Line& words : peeled) {
                    std::vector<QRect> ink = inkOf(words, area.topLeft(), mask, part, edgeStep);
                    QRect reach = QRect(QPoint(words.x0, words.y0), QPoint(words.x1, words.y1))
                                      .translated(area.topLeft());
                    for (const QRect& glyph : ink) reach |= glyph;
                    found.push_back({reach, edgeStep, words.pieceCount,
                                     words.strokeCount == words.pieceCount,
                                     words.isRowsOfType() ? words.typeHeight() : reach.height(),
                                     std::move(ink), words.isRowsOfType()});
                }
                continue;
            }
        }
        // Rows of type set close (descenders touching the next row's capitals, an editor's
        // block cursor or its column of "~" joining rows) are text, not a picture: the stronger
        // step would find only some of their rows and lose the others.
        if (line.isCluttered() && !line.isRowsOfType() && 2 * edgeStep <= kMaxEdgeStep) {
            std::vector<FoundLine> refined;
            collectLines(grey, box.adjusted(-2, -2, 2, 2).intersected(grey.rect()), 2 * edgeStep,
                         true, refined, work);
            const bool split =
                !refined.empty() &&
                std::all_of(refined.begin(), refined.end(), [&box](const FoundLine& other) {
                    return 3 * other.box.height() <= 2 * box.height();
                });
            if (split) {
                found.insert(found.end(), refined.begin(), refined.end());
                continue;
            }
        }
        if (line.height() > kMaxGlyphHeight) continue;
        if (onlyLinesOfWords && (line.isCluttered() || !isLineOfWords(line))) continue;
        // Rows of small type set close are read as a block of rows; anything else as one line.
        // A cluttered line that the stronger step did not part is read as rows too: rows of type
        // whose glyphs touch down the rows chain so (a terminal's brackets in a bitmap font), and
        // read as one line they would read as nothing.
        // So is a line with glyphs one above another, which no one row holds.
        const bool rows = !onlyLinesOfWords && (line.isRowsOfType() || line.isCluttered() ||
                                                holdsRowsAboveEachOther(line));
        // The line reaches as far as its glyphs' ink does, rows of it cleared with the marks of
        // their baseline included.
        std::vector<QRect> ink = inkOf(line, area.topLeft(), mask, part, edgeStep);
        QRect reach = box;
        for (const QRect& glyph : ink) reach |= glyph;
        found.push_back({reach, edgeStep, line.pieceCount, line.strokeCount == line.pieceCount,
                         rows ? line.typeHeight() : reach.height(), std::move(ink),
                         line.isRowsOfType()});
    }
}

// How much of `box` the union of `others` covers, in pixels.
long long coveredArea(const QRect& box, const std::vector<QRect>& others) {
    long long covered = 0;
    std::vector<std::pair<int, int>> spans;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        spans.clear();
        for (const QRect& other : others)
            if (y >= other.top() && y <= other.bottom())
                spans.emplace_back(std::max(box.left(), other.left()),
                                   std::min(box.right(), other.right()));
        std::sort(spans.begin(), spans.end());
        int reach = box.left() - 1;
        for (const auto& [from, to] : spans) {
            if (to <= reach) continue;
            covered += to - std::max(from, reach + 1) + 1;
            reach = to;
        }
    }
    return covered;
}

// A line is found once. Cluttered lines next to each other may both find the same line when
// looked at again, and a line found again may be one the first look found already: the line
// found first is kept, and one found again that lies more than half within a kept one goes. Of
// the first look's lines, one that lies wholly within the others kept (a texture of dots chains
// into lines over lines) goes too; the larger lines are kept first.
void dropRepeatedLines(std::vector<FoundLine>& found, int edgeStep) {
    std::sort(found.begin(), found.end(), [edgeStep](const FoundLine& a, const FoundLine& b) {
        const bool firstA = a.edgeStep == edgeStep;
        const bool firstB = b.edgeStep == edgeStep;
        if (firstA != firstB) return firstA;
        if (firstA && area(a.box) != area(b.box)) return area(a.box) > area(b.box);
        return a.box.top() != b.box.top() ? a.box.top() < b.box.top() : a.box.left() < b.box.left();
    });
    std::vector<QRect> boxes;
    boxes.reserve(found.size());
    for (const FoundLine& line : found) boxes.push_back(line.box);
    BoxGrid grid(boxes, 64);
    std::vector<bool> repeated(found.size(), false);
    std::vector<QRect> kept;
    for (size_t i = 0; i < found.size(); ++i) {
        const bool firstLook = found[i].edgeStep == edgeStep;
        kept.clear();
        bool within = false;
        grid.near(boxes[i], [&](size_t j) {
            if (j >= i || repeated[j]) return;
            if (firstLook) {
                kept.push_back(boxes[j]);
                return;
            }
            // Within a line of the first look, or overlapping one found again.
            const long long common = area(boxes[i].intersected(boxes[j]));
            const bool again = found[j].edgeStep != edgeStep;
            if (2 * common > (again ? std::min(area(boxes[i]), area(boxes[j])) : area(boxes[i])))
                within = true;
        });
        repeated[i] =
            firstLook ? !kept.empty() && coveredArea(boxes[i], kept) == area(boxes[i]) : within;
    }
    size_t count = 0;
    for (size_t i = 0; i < found.size(); ++i)
        if (!repeated[i]) found[count++] = found[i];
    found.resize(count);
}

// Lines of a single piece too small or too thin to be read alone (lower than a small letter, or a
// sliver of a few pixels), repeated all over the picture in the same size, are a texture (the
// bars of a chart, the sides of frames nested in frames, a pattern), not text: recognising each
// would invent a character for every one. A mark on each of a terminal's rows (FoundLine::rowMark:
// an editor's "~" down a tall window) is no texture, however many rows it marks.
void dropTexture(std::vector<FoundLine>& found) {
    constexpr int kTextureRepeats = 64;
    constexpr int kMaxTextureHeight = 9;
    constexpr int kMaxTextureWidth = 4;
    const auto lone = [](const FoundLine& line) {
        return line.pieceCount == 1 && !line.rowMark &&
               (line.box.height() <= kMaxTextureHeight || line.box.width() <= kMaxTextureWidth);
    };
    std::vector<std::pair<int, int>> sizes;
    for (const FoundLine& line : found)
        if (lone(line)) sizes.emplace_back(line.box.width(), line.box.height());
    std::sort(sizes.begin(), sizes.end());
    const auto repeats = [&sizes](const QRect& box) {
        const auto [from, to] =
            std::equal_range(sizes.begin(), sizes.end(), std::pair(box.width(), box.height()));
        return to - from;
    };
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const FoundLine& line) {
                                   return lone(line) && repeats(line.box) >= kTextureRepeats;
                               }),
                found.end());
}

// Lines made only of thin strokes down are no text: the sides of frames nested in frames cut
// short, a comb, a ruler's ticks. Text has other glyphs than "l", "I" and "|" alone.
void dropStrokeLines(std::vector<FoundLine>& found) {
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const FoundLine& line) { return line.onlyStrokes; }),
                found.end());
}

// Whether the pixels of two boxes look the same, laid over each other from their tops or from
// their bottoms (one of them may be cut short): the same bar drawn twice, not two digits.
bool samePixels(const QImage& grey, const QRect& a, const QRect& b) {
    const int width = std::min(a.width(), b.width());
    const int height = std::min(a.height(), b.height());
    if (width <= 0 || height <= 0) return false;
    const auto difference = [&](int offsetA, int offsetB) {
        long long sum = 0;
        for (int y = 0; y < height; ++y) {
            const uchar* p = grey.constScanLine(a.top() + offsetA + y) + a.left();
            const uchar* q = grey.constScanLine(b.top() + offsetB + y) + b.left();
            for (int x = 0; x < width; ++x) sum += std::abs(int(p[x]) - int(q[x]));
        }
        return sum;
    };
    const long long best =
        std::min(difference(0, 0), difference(a.height() - height, b.height() - height));
    // A mean difference of a few grey levels: the same drawing, whatever its antialiasing.
    return best <= 12LL * width * height;
}

// Lines of a single small piece (as `dropTexture` takes them) stacked in a column at an even
// pitch, five or more alike, each drawn as the one above it: the bars of a chart cut by the
// picture's edge, a ruler's ticks. A column of text repeats no glyph alone on every line; the
// line numbers of an editor's gutter are alike in size but not in shape. A column of two or more
// flat marks (isFlatMark) that goes on the rows of a terminal's text (continuesTerminalRows) is no
// texture but a mark on each of those rows: it is kept, its marks taken as such
// (FoundLine::rowMark).
void dropTextureColumns(std::vector<FoundLine>& found, const QImage& grey) {
    constexpr size_t kRepeats = 5;
    const auto lone = [](const FoundLine& line) {
        return line.pieceCount == 1 && (line.box.height() <= 9 || line.box.width() <= 4);
    };
    std::vector<size_t> marks;
    std::vector<QRect> boxes;
    std::vector<LineOfGlyphs> lines;
    for (size_t i = 0; i < found.size(); ++i) {
        if (lone(found[i])) {
            marks.push_back(i);
            boxes.push_back(found[i].box);
        } else if (found[i].pieceCount >= 2) {
            lines.push_back({found[i].box, found[i].typeHeight});
        }
    }
    // Alike: in the same column, about as wide and as high; a piece cut short by the picture's
    // edge or a band across the pattern keeps its other end on the pitch.
    const auto alike = [&boxes, &grey](size_t a, size_t b) {
        const QRect& p = boxes[a];
        const QRect& q = boxes[b];
        return std::abs(p.left() - q.left()) <= 1 && std::abs(p.width() - q.width()) <= 1 &&
               std::abs(p.height() - q.height()) <= 3 && samePixels(grey, p, q);
    };
    std::vector<bool> column(found.size(), false);
    for (const auto& [stack, pitch] : columnsOfMarks(boxes, 2, alike)) {
        const bool onRows =
            std::all_of(stack.begin(), stack.end(),
                        [&](size_t k) { return isFlatMark(boxes[k]); }) &&
            continuesTerminalRows(lines, boxes[stack.front()], boxes[stack.back()], pitch);
        if (!onRows && stack.size() < kRepeats) continue;
        for (size_t k : stack) {
            if (onRows)
                found[marks[k]].rowMark = true;
            else
                column[marks[k]] = true;
        }
    }
    size_t count = 0;
    for (size_t i = 0; i < found.size(); ++i)
        if (!column[i]) found[count++] = found[i];
    found.resize(count);
}

// Whether the rows [top, bottom] between columns `left` and `right` (inclusive) are the
// background of one line or the other, but for a few pixels: a grid line, a button's edge, an
// editor's margin between its line numbers and its code; not a window's frame and the desktop
// beyond it.
bool onlyBackgroundBetween(const QImage& grey, int left, int right, int top, int bottom,
                           int backgroundA, int backgroundB) {
    if (right < left) return true;
    long long like = 0;
    for (int y = top; y <= bottom; ++y) {
        const uchar* row = grey.constScanLine(y);
        for (int x = left; x <= right; ++x)
            like += std::min(std::abs(int(row[x]) - backgroundA),
                             std::abs(int(row[x]) - backgroundB)) <= 40;
    }
    return 4 * like >= 3LL * (right - left + 1) * (bottom - top + 1);
}

// Lines of a row wider than this many times their height are running text: two such lines side
// by side are columns, read one after the other, not a row.
constexpr int kLongLine = 12;
// The widest gap, in line heights, across which two lines on one baseline still make a row.
constexpr int kRowGap = 12;
// The narrowest gutter, in heights of the type, that parts two columns of running text whatever
// the length of their lines. A page's columns stand 4 or more apart (mupdf at 9-12 pt: 4-5); the
// pieces of a terminal's row split at its aligned fields stand 1-2 apart.
constexpr int kColumnGutter = 2;

// The height of a line's type: less than its box where it is a block of rows of small type.
int typeHeightOf(const TextRegion& region) {
    return region.textHeight > 0 ? std::min(region.textHeight, region.box.height())
                                 : region.box.height();
}

// The widest gap across the line between its glyphs and marks (their boxes overlap in columns
// or stand apart), in pixels; 0 for a line of fewer than two.
int widestGapWithin(const TextRegion& region) {
    std::vector<std::pair<int, int>> spans;
    spans.reserve(region.ink.size());
    for (const QRect& glyph : region.ink) spans.emplace_back(glyph.left(), glyph.right());
    std::sort(spans.begin(), spans.end());
    int widest = 0;
    for (size_t i = 1, reach = 0; i < spans.size(); ++i) {
        if (spans[i - 1].second > spans[reach].second) reach = i - 1;
        widest = std::max(widest, spans[i].first - spans[reach].second - 1);
    }
    return widest;
}

// The height of a line's type as its glyphs tell it, for finding the columns of a page. Where the
// rows of prose are set close, a descender touches the capital under it and the two words are one
// glyph two rows high: a row's words are then found with a word of the next row as one line, as
// high as two rows and taken for one line of type that high, though most of its glyphs are one
// row's. Such a line's type is half again the median height of its glyphs (as Line::typeHeight)
// where that is at most 0.7 of the line's height: half again the glyphs of a line of one row comes
// to 0.75 of its height or more, of a line as high as two rows to 0.5-0.67 (measured on two columns
// of prose set close at 12-16 px). Marks (dots, commas: under a third of the line's height) are no
// glyphs. A block of rows set close has its type already.
int glyphTypeHeightOf(const TextRegion& region) {
    const int type = typeHeightOf(region);
    if (type < region.box.height()) return type;
    std::vector<int> heights;
    heights.reserve(region.ink.size());
    for (const QRect& glyph : region.ink)
        if (3 * glyph.height() >= type) heights.push_back(glyph.height());
    if (heights.size() < 3) return type;
    const int glyphs = Line::medianOf(heights) * 3 / 2;
    return 10 * glyphs <= 7 * type ? glyphs : type;
}

// How many rows of type a line holds: one, or several where it is a block of rows set close (its
// box more than a quarter again as high as its type of glyphTypeHeightOf, as the recogniser reads
// such a block).
int glyphRowsOf(const TextRegion& region) {
    const int type = glyphTypeHeightOf(region);
    return 4 * region.box.height() > 5 * type ? std::max(2, region.box.height() / type) : 1;
}

// The columns of running text of a page.
struct Columns {
    // For each line the column of running text it stands in (an index of `lines`), or -1.
    std::vector<int> of;
    // The lines of each column of running text, top to bottom.
    std::vector<std::vector<size_t>> lines;
};

// The columns of running text among the lines. A column is a stack of lines of about one type
// height, each starting where the one above it starts (within a third of their type's height) and
// at most a line's height under it (or reaching into a block of rows above it, whose descenders
// touch its capitals), on the same background and polarity: the lines of a paragraph. A
// column of one row is running text when it is long (kLongLine); a column of several when half
// its rows at least are three quarters as long: prose in a narrow column, whose short lines (the
// last of a paragraph, one that ends before a long word) are running text as much as its long
// ones. The cells of a table column are of any width, most of them short.
Columns columnsOfRunningText(const std::vector<TextRegion>& regions, BoxGrid& grid) {
    std::vector<int> below(regions.size(), -1);
    std::vector<bool> hasAbove(regions.size(), false);
    for (size_t i = 0; i < regions.size(); ++i) {
        const TextRegion& a = regions[i];
        const QRect& box = a.box;
        const int height = glyphTypeHeightOf(a);
        const int slack = std::max(1, height / 3);
        // The next line starts under this one's upper half. Under a block of rows, how high each
        // of its rows is, is known to a few pixels only; rows set close share a row of pixels or
        // two, where one's descenders reach as low as the next one's capitals reach high (1-2 px
        // at 12-16 px type a pixel apart); and a row found with a word of the next row, as high
        // as two rows, reaches half way down the line that holds the rest of that row.
        const int from = box.top() + box.height() / 2;
        const QRect reach(QPoint(box.left() - slack, from),
                          QPoint(box.left() + slack, box.bottom() + height + 1));
        int nearest = -1;
        grid.near(reach, [&](size_t j) {
            const TextRegion& b = regions[j];
            const QRect& other = b.box;
            if (j == i || other.top() < from || other.top() - box.bottom() - 1 > height) return;
            if (std::abs(other.left() - box.left()) > slack) return;
            const int taller = std::max(height, glyphTypeHeightOf(b));
            const int shorter = std::min(height, glyphTypeHeightOf(b));
            if (2 * taller > 3 * shorter || a.lightOnDark != b.lightOnDark ||
                std::abs(a.background - b.background) > 64)
                return;
            if (nearest < 0 || other.top() < regions[size_t(nearest)].box.top()) nearest = int(j);
        });
        if (nearest < 0 || hasAbove[size_t(nearest)]) continue;
        below[i] = nearest;
        hasAbove[size_t(nearest)] = true;
    }
    Columns columns;
    columns.of.assign(regions.size(), -1);
    // The length of each row of the column, in heights of its type.
    std::vector<double> lengths;
    for (size_t top = 0; top < regions.size(); ++top) {
        if (hasAbove[top]) continue;
        lengths.clear();
        for (int k = int(top); k >= 0; k = below[size_t(k)]) {
            const TextRegion& line = regions[size_t(k)];
            lengths.insert(lengths.end(), size_t(glyphRowsOf(line)),
                           double(line.box.width()) / glyphTypeHeightOf(line));
        }
        // The lower median: half the rows at least are that long.
        const size_t middle = (lengths.size() - 1) / 2;
        std::nth_element(lengths.begin(), lengths.begin() + ptrdiff_t(middle), lengths.end());
        const double median = lengths[middle];
        const bool prose = lengths.size() == 1 ? median >= kLongLine : 4 * median >= 3 * kLongLine;
        if (!prose) continue;
        std::vector<size_t>& column = columns.lines.emplace_back();
        for (int k = int(top); k >= 0; k = below[size_t(k)]) {
            columns.of[size_t(k)] = int(columns.lines.size() - 1);
            column.push_back(size_t(k));
        }
    }
    return columns;
}

// How two columns of running text stand side by side, `left` before `right`.
struct SideBySide {
    // On the rows they share, the width between the end of the left one's longest line and the
    // start of the right one's first; -1 when some line of the left one runs on to where the
    // right one begins, so that they are no columns side by side. A heading over both may start
    // the left one; a table's cells run into the next column where a row's cells were found as
    // one line.
    int gutter = -1;
    // Whether on those rows both are prose, half their lines at least three quarters as long as
    // a long line: a page's two columns, not an editor's line numbers beside its indented code.
    bool prose = false;
};

SideBySide sideBySideColumns(const std::vector<TextRegion>& regions,
                             const std::vector<size_t>& left, const std::vector<size_t>& right) {
    const auto extent = [&regions](const std::vector<size_t>& column) {
        return std::make_pair(regions[column.front()].box.top(),
                              regions[column.back()].box.bottom());
    };
    const auto [leftTop, leftBottom] = extent(left);
    const auto [rightTop, rightBottom] = extent(right);
    // The lower median of the lengths, in heights of their type, of a column's lines on the rows
    // from `top` to `bottom`, and where the column reaches furthest out on them (`end`).
    const auto onRows = [&regions](const std::vector<size_t>& column, int top, int bottom,
                                   bool rightmost, int& end) {
        std::vector<double> lengths;
        for (size_t k : column) {
            const QRect& box = regions[k].box;
            if (box.bottom() < top || box.top() > bottom) continue;
            end = rightmost ? std::max(end, box.right()) : std::min(end, box.left());
            lengths.push_back(double(box.width()) / glyphTypeHeightOf(regions[k]));
        }
        if (lengths.empty()) return 0.0;
        const size_t middle = (lengths.size() - 1) / 2;
        std::nth_element(lengths.begin(), lengths.begin() + ptrdiff_t(middle), lengths.end());
        return lengths[middle];
    };
    int leftEnd = std::numeric_limits<int>::min();
    int rightStart = std::numeric_limits<int>::max();
    const double leftLength = onRows(left, rightTop, rightBottom, true, leftEnd);
    const double rightLength = onRows(right, leftTop, leftBottom, false, rightStart);
    SideBySide sides;
    if (leftEnd >= rightStart) return sides;
    // A column of one line whose neighbours' rows right above and below it run on past its start
    // stands in the text beside it: a terminal's row parted at a field two spaces wide ("Aug  9")
    // between rows that are whole.
    if (right.size() == 1) {
        const int height = rightBottom - rightTop + 1;
        int around = leftEnd;
        onRows(left, rightTop - height, rightBottom + height, true, around);
        if (around >= rightStart) return sides;
    }
    sides.gutter = rightStart - leftEnd - 1;
    sides.prose = 4 * leftLength >= 3 * kLongLine && 4 * rightLength >= 3 * kLongLine;
    return sides;
}

// For each line the line after it on its row (its index), or -1: the nearest line to its right on
// the same baseline, of about its height, polarity and background, with only background between
// them, at most kRowGap heights away, the two not both long nor in two columns of running text
// side by side. A line follows one line at most: the nearest.
std::vector<int> rowNeighbours(const QImage& grey, const std::vector<TextRegion>& regions,
                               BoxGrid& grid) {
    std::vector<int> next(regions.size(), -1);
    std::vector<int> gapOf(regions.size(), -1);
    std::vector<int> previous(regions.size(), -1);
    const Columns columns = columnsOfRunningText(regions, grid);
    for (size_t i = 0; i < regions.size(); ++i) {
        const TextRegion& a = regions[i];
        const QRect& box = a.box;
        const QRect reach(
            QPoint(box.right() + 1, box.top()),
            QPoint(std::min(grey.width() - 1, box.right() + kRowGap * box.height()), box.bottom()));
        if (!reach.isValid()) continue;
        // On one baseline and of about the same height: what stands between (a button's edge, a
        // radio button) is looked at with the background.
        const auto alike = [&box](const QRect& other) {
            const int taller = std::max(box.height(), other.height());
            const int shorter = std::min(box.height(), other.height());
            const int overlap =
                std::min(box.bottom(), other.bottom()) - std::max(box.top(), other.top());
            return 2 * (overlap + 1) >= shorter && 2 * taller <= 3 * shorter;
        };
        int nearest = -1;
        grid.near(reach, [&](size_t j) {
            const QRect& other = regions[j].box;
            if (j == i || other.left() <= box.right() || !alike(other)) return;
            if (nearest < 0 || other.left() < regions[size_t(nearest)].box.left()) nearest = int(j);
        });
        if (nearest < 0) continue;
        const TextRegion& b = regions[size_t(nearest)];
        const QRect& other = b.box;
        const int taller = std::max(box.height(), other.height());
        if (a.lightOnDark != b.lightOnDark || std::abs(a.background - b.background) > 64) continue;
        const int gap = other.left() - box.right() - 1;
        if (gap > kRowGap * taller) continue;
        // Two lines that both hold a gap as wide as their type is high are cells of a table's
        // row, chained across the rules between them where those were cleared as long runs: the
        // words of running text stand a space apart, about a third of that (a table of 14 px
        // type: 18-19 px between its cells). They make a row however long they are, and
        // whatever columns their rows stack into.
        const auto cellsChained = [](const TextRegion& line) {
            return widestGapWithin(line) >= typeHeightOf(line);
        };
        const bool tableRow = cellsChained(a) && cellsChained(b);
        if (!tableRow && box.width() >= kLongLine * taller && other.width() >= kLongLine * taller)
            continue;
        // Lines of two columns of running text side by side are read column after column, when
        // they are about as long as a column's lines are as a rule (or blocks of its rows), or
        // when a page's gutter parts two columns of prose: a short piece of a row beside another
        // (a terminal's "-rw-r--r-- 1" split from the rest of its row, a few cells away; an
        // editor's line number before its indented line) stays in its row, the short last line
        // of a paragraph beside the next column's line does not. The gutter is wanted as wide
        // as the smaller type of the two: a line as high as two rows, its type taken for that
        // high, stands beside a line of the other column at the top of a page's two columns.
        const auto asLongAsProse = [](const TextRegion& line) {
            return glyphRowsOf(line) > 1 ||
                   4 * line.box.width() >= 3 * kLongLine * glyphTypeHeightOf(line);
        };
        const int leftColumn = columns.of[i];
        const int rightColumn = columns.of[size_t(nearest)];
        if (!tableRow && leftColumn >= 0 && rightColumn >= 0) {
            const SideBySide sides = sideBySideColumns(regions, columns.lines[size_t(leftColumn)],
                                                       columns.lines[size_t(rightColumn)]);
            const int gutterWanted =
                kColumnGutter * std::min(glyphTypeHeightOf(a), glyphTypeHeightOf(b));
            if (sides.gutter >= 0 && ((asLongAsProse(a) && asLongAsProse(b)) ||
                                      (sides.prose && sides.gutter >= gutterWanted)))
                continue;
        }
        // A square (its sides within a quarter of each other) taller than the text beside it is
        // high, or of one piece and wider, is an icon (a window's, a dialog's), not a cell: a
        // glyph is narrower than its line is high, one taller than the text beside it (a brace, a
        // bracket) is far narrower than high, and a short cell ("-3") is no taller than its row.
        const auto icon = [](const TextRegion& square, const QRect& beside) {
            const QRect& s = square.box;
            return 4 * s.width() <= 5 * s.height() && 5 * s.width() >= 4 * s.height() &&
                   (5 * s.height() > 6 * beside.height() ||
                    (square.ink.size() <= 1 && 5 * s.width() >= 6 * beside.height()));
        };
        if (icon(a, other) || icon(b, box)) continue;
        if (!onlyBackgroundBetween(
                grey, box.right() + 1, other.left() - 1, std::max(box.top(), other.top()),
                std::min(box.bottom(), other.bottom()), a.background, b.background))
            continue;
        // Of two lines that the same line follows, the nearer keeps it.
        const int j = nearest;
        if (previous[size_t(j)] >= 0) {
            if (gapOf[size_t(j)] <= gap) continue;
            next[size_t(previous[size_t(j)])] = -1;
        }
        previous[size_t(j)] = int(i);
        gapOf[size_t(j)] = gap;
        next[i] = j;
    }
    return next;
}

// The level most frequent (smoothed over +-2) along the outermost pixels of `box`: for the box of
// a glyph's marks, the ground it stands on; `background` when most of them lie within `near` of
// it, as for nearly every glyph.
int groundOf(const std::vector<uint8_t>& pixels, int cw, const QRect& box, int background,
             int near) {
    std::array<int, 256> histogram{};
    const auto at = [&](int x, int y) { return pixels[size_t(y) * size_t(cw) + size_t(x)]; };
    for (int x = box.left(); x <= box.right(); ++x) {
        ++histogram[at(x, box.top())];
        ++histogram[at(x, box.bottom())];
    }
    for (int y = box.top() + 1; y < box.bottom(); ++y) {
        ++histogram[at(box.left(), y)];
        ++histogram[at(box.right(), y)];
    }
    const int ring = 2 * (box.width() + box.height()) - 4;
    int onBackground = 0;
    for (int level = std::max(0, background - near + 1);
         level <= std::min(255, background + near - 1); ++level)
        onBackground += histogram[size_t(level)];
    if (2 * onBackground >= ring) return background;
    int ground = 0;
    int bestCount = -1;
    for (int level = 0; level < 256; ++level) {
        int count = 0;
        for (int d = std::max(0, level - 2); d <= std::min(255, level + 2); ++d)
            count += histogram[size_t(d)];
        if (count > bestCount) {
            bestCount = count;
            ground = level;
        }
    }
    // The most frequent level of that window itself: a flat ground keeps its own level.
    const int window = ground;
    for (int level = std::max(0, window - 2); level <= std::min(255, window + 2); ++level)
        if (histogram[size_t(level)] > histogram[size_t(ground)]) ground = level;
    return ground;
}

// Whether the marks in `area` are the face of a widget beside a label (a radio button, a check
// box) rather than a glyph: standing on the line's background, they hold a patch of another colour
// beyond the background, away from the ink (a white disc inside a grey ring on a grey dialog).
// Type is drawn in shades between its background and its ink only; a glyph on a ground of its own
// (text in an entry field) has that ground around its box, not the line's background. Left in,
// such a face is read as a sign and throws the engine off the words after it ("Hourly" read
// "Houry").
bool isWidgetFace(const std::vector<uint8_t>& pixels, int cw, const QRect& area, int background,
                  bool lightOnDark) {
    // How far beyond the background a level must be to be of another colour, and the share of the
    // marks' box such levels must fill: a face is a quarter or more of its widget.
    constexpr int kBeyond = 24;
    if (area.width() < 5 || area.height() < 5) return false;
    if (groundOf(pixels, cw, area, background, kBeyond / 4) != background) return false;
    const int sign = lightOnDark ? -1 : 1;
    int beyond = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uint8_t* row = pixels.data() + size_t(y) * size_t(cw);
        for (int x = area.left(); x <= area.right(); ++x)
            if (sign * (int(row[x]) - background) > kBeyond) ++beyond;
    }
    return 4 * beyond >= area.width() * area.height();
}

// Glyphs of one line may stand on grounds of their own within it: an editor's line numbers on
// its grey gutter beside code on white, a label on a button's face. Kept as they are, each glyph
// is a grey box with its ink at the edge, and the engine takes the box's side for part of the
// glyph or the glyph for part of the box (the "1" of "13" lost against the gutter). The ground of
// each glyph's box becomes the line's background, its ink staying as it is and the levels
// between stretched alike. `areas` are the glyphs' boxes in the pixels' coordinates.
void levelGlyphGrounds(std::vector<uint8_t>& pixels, int cw, const std::vector<QRect>& areas,
                       int background, bool lightOnDark) {
    // Grounds closer than this to the line's background are that background: a ground's level is
    // smoothed over +-2, so two grounds this far apart are told apart. A spreadsheet's header
    // cells, a few levels darker than its rows, are grounds of their own.
    constexpr int kGroundStep = 6;
    const std::vector<uint8_t> original = pixels;
    for (const QRect& area : areas) {
        if (area.width() < 3 || area.height() < 3) continue;
        const int ground = groundOf(original, cw, area, background, kGroundStep);
        if (std::abs(ground - background) < kGroundStep) continue;
        int ink = ground;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uint8_t* row = original.data() + size_t(y) * size_t(cw);
            for (int x = area.left(); x <= area.right(); ++x)
                ink = lightOnDark ? std::max(ink, int(row[x])) : std::min(ink, int(row[x]));
        }
        // Only a glyph that stands out from its ground, on the side of the line's background.
        const int sign = lightOnDark ? -1 : 1;
        if (sign * (ground - ink) < TextRegionFinder::kEdgeStep ||
            sign * (background - ink) < TextRegionFinder::kEdgeStep)
            continue;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const uint8_t* from = original.data() + size_t(y) * size_t(cw);
            uint8_t* to = pixels.data() + size_t(y) * size_t(cw);
            for (int x = area.left(); x <= area.right(); ++x) {
                const int v = ink + (int(from[x]) - ink) * (background - ink) / (ground - ink);
                to[x] = uint8_t(std::clamp(v, 0, 255));
            }
        }
    }
}

// A cell drawn in reverse: a terminal's or an editor's block cursor over a character, a selected
// character. Its block is one level on the ink's side of the background, about as high as the type
// or higher and narrower than high, and holds its glyph in a level on the background's side. The
// engine takes the block for a glyph of its own ("import" read "Bmport", "Mei" read "lei"); the
// cell is drawn the way the rest of the line is: the block's level becomes the background and the
// glyph's level the block's. A block with nothing inside is left as it is (a stem of heavy type
// is such a block). `typeHeight` is the line's type height in the pixels' scale.
void drawReversedCellsAsTheLine(std::vector<uint8_t>& pixels, int cw, int ch, int background,
                                bool lightOnDark, int typeHeight) {
    // Levels this close to the block's own are the block (smoothed edges aside); a glyph inside
    // stands a glyph's edge step from it.
    constexpr int kAlike = 10;
    const int sign = lightOnDark ? -1 : 1;
    const auto at = [&](int x, int y) { return int(pixels[size_t(y) * size_t(cw) + size_t(x)]); };
    // The least height of a block: most of the type's. A cursor touching the row below joins the
    // two rows into one line whose type height is of both, so no more than twice the least
    // line's height is asked.
    const int lowest = std::min(std::max(kMinLineHeight, 3 * typeHeight / 5), 2 * kMinLineHeight);
    for (int top = 0; top + lowest <= ch; ++top) {
        for (int x0 = 0; x0 < cw;) {
            const int level = at(x0, top);
            if (sign * (background - level) < TextRegionFinder::kEdgeStep) {
                ++x0;
                continue;
            }
            // The glyph inside may touch the block's top row (the dot of an "i", the apex of an
            // "A" in small type): the row runs on over a gap of up to kGlyphInTopRow pixels on the
            // background's side of the block's level where the block's level follows.
            constexpr int kGlyphInTopRow = 2;
            const auto towardGround = [&](int v) { return (v - level) * (background - level) > 0; };
            int x1 = x0;
            bool gapped = false;
            for (;;) {
                if (x1 + 1 < cw && std::abs(at(x1 + 1, top) - level) <= kAlike) {
                    ++x1;
                    continue;
                }
                int gap = 0;
                while (gap < kGlyphInTopRow && x1 + 1 + gap < cw &&
                       towardGround(at(x1 + 1 + gap, top)))
                    ++gap;
                if (gap == 0 || x1 + 1 + gap >= cw ||
                    std::abs(at(x1 + 1 + gap, top) - level) > kAlike)
                    break;
                x1 += gap + 1;
                gapped = true;
            }
            const int width = x1 - x0 + 1;
            const int next = x1 + 1;
            if (width < 4) {
                x0 = next;
                continue;
            }
            // The block's sides run down from its top row (a glyph inside may touch them here
            // and there) until both turn to the background, at most two and a half times
            // its width (a cell is about twice as high as wide); its bottom row is the last run
            // as wide as its top.
            const auto alike = [&](int x, int y) { return std::abs(at(x, y) - level) <= kAlike; };
            const auto grounded = [&](int x, int y) {
                return std::abs(at(x, y) - background) <= kAlike;
            };
            int end = top;
            while (end + 1 < ch && end + 1 - top < 5 * width / 2 &&
                   !(grounded(x0, end + 1) && grounded(x1, end + 1)))
                ++end;
            int bottom = end;
            const auto across = [&](int y) {
                for (int x = x0; x <= x1; ++x)
                    if (!alike(x, y)) return false;
                return true;
            };
            while (bottom > top && !across(bottom)) --bottom;
            const int height = bottom - top + 1;
            // A side is the block's on most rows, and the row above the block is none of it (a
            // glyph's stem with its flag atop is no block).
            int sided = 0;
            int straight = 0;
            for (int y = top; y <= bottom; ++y) {
                sided += alike(x0, y) || alike(x1, y) ? 1 : 0;
                straight += alike(x0, y) && alike(x1, y) ? 1 : 0;
            }
            // A block as high as a whole cell, ascent and descent: about as high as the line's
            // type, or full across in its last kDescentRows rows, below the glyph in it (a
            // cursor's is, on "import", "Aug"; a capital of a title's small type on its bar, a
            // white "E" or "B" on a gradient, is neither). Only such a block may have a glyph in
            // its top row, and then only where both its sides run straight down (a "B" or an "M"
            // has a gap in its top row too); only such a block may touch a glyph beside it
            // (below). Measured on tuning captures and scratch editors: the cursors of Nimbus
            // Mono PS at 10 px and Noto Mono at 13 px, none of the title bars' capitals.
            constexpr int kDescentRows = 3;
            bool descent = height > 2 * kDescentRows;
            for (int y = bottom - kDescentRows + 1; y <= bottom && descent; ++y)
                descent = across(y);
            const bool cellHigh = 5 * height >= 4 * typeHeight || descent;
            if (gapped && (straight < height || !cellHigh)) {
                x0 = next;
                continue;
            }
            bool closed = height >= lowest && 5 * width >= 2 * height && width <= height &&
                          4 * sided >= 3 * height;
            for (int x = x0; x <= x1 && closed && top > 0; ++x) closed = !alike(x, top - 1);
            if (!closed) {
                x0 = next;
                continue;
            }
            // Most of the block's inside is its level (a ring of ink around a hole is a glyph:
            // "d", "0" drawn without smoothing), the glyph inside reaches the background's side,
            // and the block ends at its sides (a round glyph bulges beyond its top), its bottom
            // row too (the foot of a "1" in heavy type runs on past its stem and flag).
            int block = 0;
            int glyph = level;
            for (int y = top + 1; y < bottom; ++y)
                for (int x = x0 + 1; x < x1; ++x) {
                    const int v = at(x, y);
                    if (std::abs(v - level) <= kAlike) ++block;
                    if (sign * (v - glyph) > 0) glyph = v;
                }
            // A round glyph bulges beyond both its sides; a cursor may touch the glyph after it
            // (Noto Mono's "m" against the block on its "i"), on one side only.
            std::array<int, 2> sides{};
            for (int y = top; y <= bottom; ++y)
                for (const int side : {0, 1})
                    if (const int x = side == 0 ? x0 - 1 : x1 + 1;
                        x >= 0 && x < cw && std::abs(at(x, y) - level) <= kAlike)
                        ++sides[size_t(side)];
            const int beyond = cellHigh ? std::min(sides[0], sides[1]) : sides[0] + sides[1];
            const bool footRunsOn =
                (x0 > 0 && alike(x0 - 1, bottom)) || (x1 + 1 < cw && alike(x1 + 1, bottom));
            if (2 * block < (width - 2) * (height - 2) || 5 * beyond > height || footRunsOn ||
                sign * (glyph - level) < TextRegionFinder::kEdgeStep) {
                x0 = next;
                continue;
            }
            for (int y = top; y <= bottom; ++y)
                for (int x = x0; x <= x1; ++x) {
                    const int v =
                        background + (at(x, y) - level) * (level - background) / (glyph - level);
                    pixels[size_t(y) * size_t(cw) + size_t(x)] = uint8_t(std::clamp(v, 0, 255));
                }
            x0 = next;
        }
    }
}

// The side of the ground a line stands on, taken in at an end of its box: a bar of reversed
// video (an editor's status or mode line) begins with its first glyph, and the column beside it
// is the window's background, a level on the ink's side of the bar's. It runs straight up and
// down beyond the line (no glyph reaches out of its line's box) and is read as a glyph of its own
// ("|tally.py", "fletter.txt"); it becomes the line's background. `box` is the line's box in the
// pixels' coordinates.
void clearGroundSidesAtEnds(std::vector<uint8_t>& pixels, int cw, int ch, const QRect& box,
                            int background, bool lightOnDark) {
    // Rows beyond the line the column must run on; levels this close are one level.
    constexpr int kBeyond = 2;
    constexpr int kAlike = 10;
    const int sign = lightOnDark ? -1 : 1;
    const int top = box.top() - kBeyond;
    const int bottom = box.bottom() + kBeyond;
    if (top < 0 || bottom >= ch || box.width() < 4) return;
    const auto at = [&](int x, int y) { return int(pixels[size_t(y) * size_t(cw) + size_t(x)]); };
    const auto straight = [&](int x) {
        const int level = at(x, top);
        if (sign * (background - level) < TextRegionFinder::kEdgeStep) return false;
        for (int y = top + 1; y <= bottom; ++y)
            if (std::abs(at(x, y) - level) > kAlike) return false;
        return true;
    };
    for (const int x : {box.left(), box.right()}) {
        if (x < 0 || x >= cw || !straight(x)) continue;
        for (int y = box.top(); y <= box.bottom(); ++y)
            pixels[size_t(y) * size_t(cw) + size_t(x)] = uint8_t(background);
    }
}

// Words of one line in colours of their own (an editor's syntax colours: names in teal, numbers
// in red beside black code) are lighter than the rest once grey, and the engine leaves light grey
// words out ("def width_height(width" read "def (width"). Each glyph whose ink stops well short of
// the line's darkest is stretched to it, its smoothed edges alike. Marks lower than half the type
// (dots and dashes, which smoothing leaves grey in any colour) are stretched only beside such a
// glyph: an underscore inside a light name. Dark text on a light `background`; `areas` are the
// glyphs' boxes in the pixels' coordinates.
void darkenLightGlyphs(std::vector<uint8_t>& pixels, int cw, const std::vector<QRect>& areas,
                       int background, int typeHeight) {
    // A glyph whose contrast is less than this share of the line's is in another colour.
    constexpr int kShareNumerator = 3;
    constexpr int kShareDenominator = 4;
    int darkest = background;
    for (const uint8_t v : pixels) darkest = std::min(darkest, int(v));
    const int full = background - darkest;
    if (full < TextRegionFinder::kEdgeStep) return;
    const auto contrastOf = [&](const QRect& area) {
        int ink = background;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                ink = std::min(ink, int(pixels[size_t(y) * size_t(cw) + size_t(x)]));
        return background - ink;
    };
    const auto light = [&](int contrast) {
        return contrast >= TextRegionFinder::kEdgeStep &&
               kShareDenominator * contrast < kShareNumerator * full;
    };
    const auto low = [&](const QRect& area) { return 2 * area.height() < typeHeight; };
    std::vector<int> contrasts(areas.size(), 0);
    std::vector<bool> stretched(areas.size(), false);
    for (size_t i = 0; i < areas.size(); ++i) {
        if (areas[i].isEmpty()) continue;
        contrasts[i] = contrastOf(areas[i]);
        stretched[i] = !low(areas[i]) && light(contrasts[i]);
    }
    for (size_t i = 0; i < areas.size(); ++i) {
        if (areas[i].isEmpty() || !low(areas[i]) || !light(contrasts[i])) continue;
        for (size_t j = 0; j < areas.size() && !stretched[i]; ++j) {
            if (j == i || low(areas[j]) || !stretched[j] || contrasts[j] < contrasts[i]) continue;
            const int gap =
                std::max(areas[j].left() - areas[i].right(), areas[i].left() - areas[j].right());
            stretched[i] = gap <= typeHeight / 2;
        }
    }
    // Boxes may overlap: each stretches the levels as they were, the darker result standing.
    const std::vector<uint8_t> original = pixels;
    for (size_t i = 0; i < areas.size(); ++i) {
        if (!stretched[i]) continue;
        const QRect& area = areas[i];
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const size_t at = size_t(y) * size_t(cw) + size_t(x);
                if (original[at] >= background) continue;
                const int v = background - (background - int(original[at])) * full / contrasts[i];
                pixels[at] = uint8_t(std::min(int(pixels[at]), std::clamp(v, 0, 255)));
            }
    }
}

}  // namespace

// The grey of a coloured pixel. Qt's conversion weighs the channels in linear light, where a
// saturated green or yellow is nearly as light as white: a terminal's bold green prompt (0,255,0)
// comes out at 220 on a white ground of 255, and on a light grey ground of 208 it is lighter than
// the ground, under the edge step either way. Weighed as the channels' values stand (qGray), the
// same green is 127; but there a blue (0,0,238) on black is 37 where Qt gives 64. The two agree on
// every grey pixel. Where they differ by more than kTintLevels, a pixel takes the one farther from
// the lightness of its surroundings: the darker on a light ground, the lighter on a dark one. The
// surroundings are the mean of Qt's grey over the square of kGroundReach pixels each side, about
// two rows of usual type (measured on tuning captures: 7 and 15 read alike, and both lost fewer of
// the lines the plain engine reads than taking always the level nearer the middle grey, which
// brightens a green theme's smoothed pixels more than its full ink, or always qGray). A tinted
// grey (a toolkit's warm header gradient) differs by a level or two, the faintest smoothing of
// coloured type by a few: they keep Qt's grey, so that the type beside them is read as before (a
// spreadsheet's header letters, read "C" as "E" when every tinted pixel moved by one level).
QImage TextRegionFinder::grey(const QImage& image) {
    if (image.format() == QImage::Format_Grayscale8) return image;
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull()) return grey;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int w = grey.width();
    const int h = grey.height();
    constexpr int kTintLevels = 6;
    bool coloured = false;
    for (int y = 0; y < h && !coloured; ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        const uchar* out = grey.constScanLine(y);
        for (int x = 0; x < w && !coloured; ++x)
            coloured = std::abs(qGray(in[x]) - int(out[x])) > kTintLevels;
    }
    if (!coloured) return grey;
    constexpr int kGroundReach = 15;
    const QImage linear = grey;
    // The sums of each column over the rows within reach of the row, kept as the row moves down.
    std::vector<int> columns(size_t(w), 0);
    const auto addRow = [&](int y, int sign) {
        const uchar* row = linear.constScanLine(y);
        for (int x = 0; x < w; ++x) columns[size_t(x)] += sign * int(row[x]);
    };
    for (int y = 0; y < std::min(h, kGroundReach); ++y) addRow(y, 1);
    for (int y = 0; y < h; ++y) {
        if (y + kGroundReach < h) addRow(y + kGroundReach, 1);
        if (y - kGroundReach - 1 >= 0) addRow(y - kGroundReach - 1, -1);
        const int rows = std::min(h - 1, y + kGroundReach) - std::max(0, y - kGroundReach) + 1;
        const QRgb* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        uchar* out = grey.scanLine(y);
        long long sum = 0;
        for (int x = 0; x < std::min(w, kGroundReach); ++x) sum += columns[size_t(x)];
        for (int x = 0; x < w; ++x) {
            if (x + kGroundReach < w) sum += columns[size_t(x + kGroundReach)];
            if (x - kGroundReach - 1 >= 0) sum -= columns[size_t(x - kGroundReach - 1)];
            const int level = qGray(in[x]);
            if (std::abs(level - int(out[x])) <= kTintLevels) continue;
            const long long area =
                (long long)(std::min(w - 1, x + kGroundReach) - std::max(0, x - kGroundReach) + 1) *
                rows;
            const bool lightGround = sum >= 128 * area;
            if (lightGround ? level < out[x] : level > out[x]) out[x] = uchar(level);
        }
    }
    return grey;
}

// The side of a field chained with the first glyph of the text in it: a straight line down at the
// line's left end, as high as the line, whose top or bottom turns into a line across to the right
// (the field's corner), with a column of the field's inside between it and the text. The column
// where the text may start instead, or the line's left edge when there is no such side.
int leftOfTextBesideFieldSide(const QImage& grey, const QRect& box) {
    constexpr int kAlike = 12;
    const auto at = [&grey](int x, int y) { return int(grey.constScanLine(y)[x]); };
    for (int x = box.left(); x <= box.left() + 1 && x + 2 < box.right(); ++x) {
        const int level = at(x, box.center().y());
        const auto alike = [&](int px, int py, int to) {
            return std::abs(at(px, py) - to) <= kAlike;
        };
        // The box reaches a pixel beyond the marks of the side's ends.
        const int top = box.top() + 1;
        const int bottom = box.bottom() - 1;
        bool straight = true;
        for (int y = top; y <= bottom && straight; ++y) straight = alike(x, y, level);
        if (!straight) continue;
        // The side ends a few pixels beyond the line, and there turns right.
        const auto turns = [&](int step) {
            int y = step < 0 ? top : bottom;
            int beyond = 0;
            while (beyond < 5 && y + step >= 0 && y + step < grey.height() &&
                   alike(x, y + step, level)) {
                y += step;
                ++beyond;
            }
            if (beyond >= 5 || y + step < 0 || y + step >= grey.height()) return false;
            const int across = std::min(grey.width() - 1, x + box.width() / 2);
            if (across <= x + 2) return false;
            for (int px = x + 1; px <= across; ++px)
                if (!alike(px, y, level)) return false;
            return true;
        };
        if (!turns(-1) && !turns(1)) continue;
        // The field's inside between the side and the text: a column unlike the side, alike
        // down its height but for the rows of the field's other edges.
        const int inside = at(x + 1, box.center().y());
        if (std::abs(inside - level) <= 2 * kAlike) continue;
        int unlike = 0;
        for (int y = top; y <= bottom; ++y) unlike += alike(x + 1, y, inside) ? 0 : 1;
        if (unlike > 2) continue;
        return x + 2;
    }
    return box.left();
}

// Takes an icon off either end of a line: a tab's close button after its title, a document's
// sign before it. It is one piece about as wide as high, a word's space or more from the rest of
// the line (half the rest's height), and reaches over the rest's tallest glyphs and under its
// deepest; a glyph standing alone after words ("Q" after lower case, "@") reaches out on one side
// at most. What is left keeps its box and type height.
void dropIconsAtEnds(FoundLine& line) {
    for (const bool last : {true, false}) {
        if (line.ink.size() < 2) return;
        const auto end =
            last ? std::max_element(
                       line.ink.begin(), line.ink.end(),
                       [](const QRect& a, const QRect& b) { return a.right() < b.right(); })
                 : std::min_element(
                       line.ink.begin(), line.ink.end(),
                       [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
        const QRect icon = *end;
        QRect rest;
        for (auto it = line.ink.begin(); it != line.ink.end(); ++it)
            if (it != end) rest |= *it;
        const int gap = last ? icon.left() - rest.right() - 1 : rest.left() - icon.right() - 1;
        const bool square =
            5 * icon.width() >= 4 * icon.height() && 4 * icon.width() <= 5 * icon.height();
        if (!square || 2 * gap < rest.height() || icon.top() >= rest.top() ||
            icon.bottom() <= rest.bottom() || rest.height() < kMinLineHeight)
            continue;
        line.ink.erase(end);
        const int height = line.box.height();
        line.box = rest;
        line.typeHeight =
            line.typeHeight >= height ? rest.height() : std::min(line.typeHeight, rest.height());
        --line.pieceCount;
    }
}

// Parts a block of rows of type set close (FoundLine::typeHeight less than its height) where an
// empty band runs down all its rows, wider than the gap lines of its type are chained across:
// two columns of small prose set close, whose rows touch, were chained as the rows grew tall, and
// the band between the columns is no word's space. Each part keeps the ink within it.
void splitRowsAtColumnGaps(std::vector<FoundLine>& found) {
    std::vector<FoundLine> parts;
    std::vector<QRect> ink;
    for (FoundLine& line : found) {
        // Rows read as a block for another reason (a cluttered line, glyphs chained down the rows)
        // are no columns of prose: parted, a picture's marks would read as words.
        if (!line.rowsSetClose || line.typeHeight <= 0 || line.typeHeight >= line.box.height() ||
            line.ink.size() < 2)
            continue;
        ink = line.ink;
        std::sort(ink.begin(), ink.end(),
                  [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
        const int widest = maxGap(line.typeHeight, 0);
        std::vector<size_t> starts{0};
        int reach = ink.front().right();
        for (size_t k = 1; k < ink.size(); ++k) {
            if (ink[k].left() - reach - 1 > widest) starts.push_back(k);
            reach = std::max(reach, ink[k].right());
        }
        if (starts.size() == 1) continue;
        starts.push_back(ink.size());
        for (size_t p = 0; p + 1 < starts.size(); ++p) {
            FoundLine part{QRect(), line.edgeStep, 0, line.onlyStrokes, line.typeHeight, {}, true};
            part.ink.assign(ink.begin() + ptrdiff_t(starts[p]),
                            ink.begin() + ptrdiff_t(starts[p + 1]));
            for (const QRect& glyph : part.ink) part.box |= glyph;
            part.pieceCount = int(part.ink.size());
            part.typeHeight = std::min(line.typeHeight, part.box.height());
            parts.push_back(std::move(part));
        }
        // The first part takes the line's place; the others go after the lines found.
        line = std::move(parts[parts.size() - (starts.size() - 1)]);
        parts.erase(parts.end() - ptrdiff_t(starts.size() - 1));
    }
    for (FoundLine& part : parts) found.push_back(std::move(part));
}

std::vector<TextRegion> TextRegionFinder::findLines(const QImage& grey, int edgeStep, Work* work) {
    std::vector<TextRegion> regions;
    if (grey.isNull() || grey.format() != QImage::Format_Grayscale8) return regions;
    edgeStep = std::clamp(edgeStep, 1, 255);
    std::vector<FoundLine> found;
    Work walked;
    collectLines(grey, grey.rect(), edgeStep, false, found, walked);
    if (work) *work = walked;
    dropRepeatedLines(found, edgeStep);
    dropTextureColumns(found, grey);
    dropTexture(found);
    dropStrokeLines(found);
    splitRowsAtColumnGaps(found);
    for (FoundLine& line : found) {
        if (line.edgeStep > edgeStep || line.ink.size() < 2) continue;
        dropIconsAtEnds(line);
        if (line.ink.size() < 2) continue;
        const int left = leftOfTextBesideFieldSide(grey, line.box);
        if (left == line.box.left()) continue;
        line.box.setLeft(left);
        line.ink.erase(std::remove_if(line.ink.begin(), line.ink.end(),
                                      [left](const QRect& glyph) { return glyph.right() < left; }),
                       line.ink.end());
        for (QRect& glyph : line.ink) glyph.setLeft(std::max(glyph.left(), left));
    }
    regions.reserve(found.size());
    for (const FoundLine& line : found) {
        TextRegion region;
        region.box = line.box;
        region.overClutter = line.edgeStep > edgeStep;
        region.textHeight = line.typeHeight;
        region.ink = line.ink;
        region.rowMark = line.rowMark;
        measurePolarity(grey, line.edgeStep, region);
        regions.push_back(std::move(region));
    }
    const auto byTop = [](const TextRegion& a, const TextRegion& b) {
        return a.box.top() != b.box.top() ? a.box.top() < b.box.top() : a.box.left() < b.box.left();
    };
    std::sort(regions.begin(), regions.end(), byTop);
    // Rows: the lines chained to their right neighbours become one line each, read as one.
    {
        std::vector<QRect> boxes;
        boxes.reserve(regions.size());
        for (const TextRegion& region : regions) boxes.push_back(region.box);
        BoxGrid grid(boxes, 64);
        const std::vector<int> next = rowNeighbours(grey, regions, grid);
        std::vector<bool> followsAnother(regions.size(), false);
        for (int n : next)
            if (n >= 0) followsAnother[size_t(n)] = true;
        std::vector<TextRegion> rows;
        rows.reserve(regions.size());
        for (size_t i = 0; i < regions.size(); ++i) {
            if (followsAnother[i]) continue;
            TextRegion row = regions[i];
            if (next[i] >= 0) row.cells.push_back(row.box);
            for (int n = next[i]; n >= 0; n = next[size_t(n)]) {
                const TextRegion& cell = regions[size_t(n)];
                row.box |= cell.box;
                row.cells.push_back(cell.box);
                row.overClutter = row.overClutter || cell.overClutter;
                row.textHeight = std::max(row.textHeight, cell.textHeight);
                row.ink.insert(row.ink.end(), cell.ink.begin(), cell.ink.end());
            }
            rows.push_back(std::move(row));
        }
        regions.swap(rows);
        std::sort(regions.begin(), regions.end(), byTop);
    }
    std::vector<QRect> boxes;
    boxes.reserve(regions.size());
    for (const TextRegion& region : regions) boxes.push_back(region.box);
    BoxGrid grid(boxes, 64);
    for (size_t i = 0; i < regions.size(); ++i)
        grid.near(padded(regions[i].box, grey.size()), [&](size_t j) {
            if (j != i) regions[i].neighbours.push_back(boxes[j]);
        });
    // The neighbours in the order of their tops, as they always were.
    for (TextRegion& region : regions)
        std::sort(region.neighbours.begin(), region.neighbours.end(),
                  [](const QRect& a, const QRect& b) {
                      return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
                  });
    std::vector<TextReadingOrder::Line> lines;
    lines.reserve(regions.size());
    for (const TextRegion& region : regions)
        lines.push_back({region.box, region.background, typeHeightOf(region)});
    std::vector<TextRegion> ordered;
    ordered.reserve(regions.size());
    for (size_t index : TextReadingOrder::order(lines))
        ordered.push_back(std::move(regions[index]));
    return ordered;
}

TextRegionFinder::Prepared TextRegionFinder::prepare(const QImage& grey, const TextRegion& region,
                                                     double scale) {
    scale = std::clamp(scale, 1.0, 8.0);
    const QRect crop = padded(region.box, grey.size());
    const int cw = crop.width();
    const int ch = crop.height();
    std::vector<uint8_t> pixels(size_t(cw) * size_t(ch));
    for (int y = 0; y < ch; ++y)
        std::copy_n(grey.constScanLine(crop.top() + y) + crop.left(), cw,
                    pixels.data() + size_t(y) * size_t(cw));
    const int typeHeight = region.textHeight > 0 ? region.textHeight : region.box.height();
    if (!region.overClutter) {
        drawReversedCellsAsTheLine(pixels, cw, ch, region.background, region.lightOnDark,
                                   typeHeight);
        clearGroundSidesAtEnds(pixels, cw, ch, region.box.translated(-crop.topLeft()),
                               region.background, region.lightOnDark);
    }
    // The padding around the line's ink is the line's background, whatever was there: the edge
    // of a frame, a scroll bar or an icon a few pixels from the first glyph would be read as a
    // character of its own. Not so over a busy picture, where the stronger edges found the ink
    // only in part.
    const QRect ink =
        region.overClutter
            ? QRect(0, 0, cw, ch)
            : region.box.adjusted(-1, -1, 1, 1).intersected(crop).translated(-crop.topLeft());
    for (int y = 0; y < ch; ++y) {
        uint8_t* row = pixels.data() + size_t(y) * size_t(cw);
        if (y < ink.top() || y > ink.bottom()) {
            std::fill_n(row, cw, region.background);
            continue;
        }
        std::fill(row, row + ink.left(), region.background);
        std::fill(row + ink.right() + 1, row + cw, region.background);
    }
    // A row of cells keeps the ink of its cells only: what stands between them (a grid line, the
    // edges of buttons) is background.
    if (!region.cells.empty() && !region.overClutter) {
        std::vector<uint8_t> kept(size_t(cw), 0);
        for (int y = 0; y < ch; ++y) {
            std::fill(kept.begin(), kept.end(), 0);
            for (const QRect& cell : region.cells) {
                const QRect area =
                    cell.adjusted(-1, -1, 1, 1).intersected(crop).translated(-crop.topLeft());
                if (y < area.top() || y > area.bottom()) continue;
                std::fill(kept.begin() + area.left(), kept.begin() + area.right() + 1, 1);
            }
            uint8_t* row = pixels.data() + size_t(y) * size_t(cw);
            for (int x = 0; x < cw; ++x)
                if (!kept[size_t(x)]) row[x] = region.background;
        }
    }
    // Only the ink of the line's glyphs is read: what else lies among them (what is left of a
    // frame around each of a row of buttons, a rule) is background.
    if (!region.ink.empty() && !region.overClutter) {
        std::vector<uint8_t> kept(size_t(cw) * size_t(ch), 0);
        for (const QRect& glyph : region.ink) {
            // The box of a glyph's marks holds its ink and the pixel around it.
            const QRect area = glyph.intersected(crop).translated(-crop.topLeft());
            if (isWidgetFace(pixels, cw, area, region.background, region.lightOnDark)) continue;
            for (int y = area.top(); y <= area.bottom(); ++y)
                std::fill_n(kept.begin() + ptrdiff_t(size_t(y) * size_t(cw) + size_t(area.left())),
                            area.width(), uint8_t(1));
        }
        for (size_t i = 0; i < kept.size(); ++i)
            if (!kept[i]) pixels[i] = region.background;
        std::vector<QRect> areas;
        areas.reserve(region.ink.size());
        for (const QRect& glyph : region.ink)
            areas.push_back(glyph.intersected(crop).translated(-crop.topLeft()));
        levelGlyphGrounds(pixels, cw, areas, region.background, region.lightOnDark);
    }
    // A neighbour is painted over around the line only, never over the line itself: where two
    // lines overlap, what lies in both is read with each.
    const QRect own = region.box.intersected(crop).translated(-crop.topLeft());
    for (const QRect& other : region.neighbours) {
        const QRect covered = other.intersected(crop).translated(-crop.topLeft());
        for (int y = covered.top(); y <= covered.bottom(); ++y) {
            uint8_t* row = pixels.data() + size_t(y) * size_t(cw);
            if (y < own.top() || y > own.bottom()) {
                std::fill_n(row + covered.left(), covered.width(), region.background);
                continue;
            }
            if (covered.left() < own.left())
                std::fill(row + covered.left(), row + std::min(covered.right() + 1, own.left()),
                          region.background);
            if (covered.right() > own.right())
                std::fill(row + std::max(covered.left(), own.right() + 1),
                          row + covered.right() + 1, region.background);
        }
    }
    // Dark text on white: invert light text, then stretch so the background becomes white and
    // the darkest ink black.
    int background = region.background;
    if (region.lightOnDark) {
        for (uint8_t& v : pixels) v = uint8_t(255 - v);
        background = 255 - background;
    }
    if (!region.ink.empty() && !region.overClutter) {
        std::vector<QRect> areas;
        areas.reserve(region.ink.size());
        for (const QRect& glyph : region.ink)
            areas.push_back(glyph.intersected(crop).translated(-crop.topLeft()));
        darkenLightGlyphs(pixels, cw, areas, background, typeHeight);
    }
    const int darkest = pixels.empty() ? 0 : *std::min_element(pixels.begin(), pixels.end());
    if (background - darkest >= 16) {
        std::array<uint8_t, 256> lut{};
        for (int v = 0; v < 256; ++v)
            lut[v] = uint8_t(std::clamp((v - darkest) * 255 / (background - darkest), 0, 255));
        for (uint8_t& v : pixels) v = lut[v];
    }

    const int sw = std::max(1, int(std::lround(cw * scale)));
    const int sh = std::max(1, int(std::lround(ch * scale)));
    const bool unscaled = sw == cw && sh == ch;
    QImage out(sw + 2 * kMargin, sh + 2 * kMargin, QImage::Format_Grayscale8);
    out.fill(255);
    for (int y = 0; y < sh; ++y) {
        uchar* row = out.scanLine(y + kMargin) + kMargin;
        // Bilinear, sampling at pixel centres.
        const double fy = std::clamp((y + 0.5) / scale - 0.5, 0.0, double(ch - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, ch - 1);
        const int wy = int((fy - y0) * 256);
        const uint8_t* r0 = pixels.data() + size_t(y0) * size_t(cw);
        const uint8_t* r1 = pixels.data() + size_t(y1) * size_t(cw);
        for (int x = 0; x < sw; ++x) {
            if (unscaled) {
                row[x] = r0[x];
                continue;
            }
            const double fx = std::clamp((x + 0.5) / scale - 0.5, 0.0, double(cw - 1));
            const int x0 = int(fx);
            const int x1 = std::min(x0 + 1, cw - 1);
            const int wx = int((fx - x0) * 256);
            const int top = r0[x0] * (256 - wx) + r0[x1] * wx;
            const int bottom = r1[x0] * (256 - wx) + r1[x1] * wx;
            row[x] = uchar((top * (256 - wy) + bottom * wy) >> 16);
        }
    }
    Prepared prepared;
    prepared.image = std::move(out);
    prepared.scale = double(sw) / cw;
    prepared.origin =
        QPointF(crop.left() - kMargin / prepared.scale, crop.top() - kMargin / prepared.scale);
    return prepared;
}

}  // namespace tavrine
