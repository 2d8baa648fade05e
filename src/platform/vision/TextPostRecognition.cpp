#include "platform/vision/TextPostRecognition.h"

#include <QPoint>
#include <QPointF>
#include <QSizeF>
#include <QStringView>
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/vision/DrawnFonts.h"
#include "platform/vision/GreyLevels.h"

namespace tavrine {
namespace text_post_recognition {

namespace {

QRectF mapBox(const TextRegionFinder::Prepared& prepared, int left, int top, int right,
              int bottom) {
    const double s = prepared.scale;
    return QRectF(prepared.origin.x() + left / s, prepared.origin.y() + top / s, (right - left) / s,
                  (bottom - top) / s);
}

// A box in the prepared image's pixels, in the image's.
QRectF imageBoxOf(const TextRegionFinder::Prepared& prepared, const QRect& box) {
    return mapBox(prepared, box.left(), box.top(), box.right() + 1, box.bottom() + 1);
}

}  // namespace

// The marks each symbol's box holds whole, for all that follows to read.
void measureMarks(UnitSymbols& lines, const GlyphInk& ink,
                  const TextRegionFinder::Prepared& prepared) {
    if (!ink.valid()) return;
    for (std::vector<ReadSymbol>& line : lines)
        for (ReadSymbol& symbol : line)
            if (!symbol.box.isNull()) symbol.marks = ink.marksIn(imageBoxOf(prepared, symbol.box));
}

namespace {

// The steps between the middles of neighbouring whole glyphs of a line, in half pixels; only
// those within a word when `withinWords`, and past marks wider than `widest` pixels.
std::vector<int> stepsBetweenWholeGlyphs(
    const std::vector<ReadSymbol>& line, bool withinWords,
    const std::function<bool(const GlyphInk::Marks&)>& passedOver = {}) {
    std::vector<int> steps;
    int previous = -1;
    for (const ReadSymbol& symbol : line) {
        if (symbol.marks.on.empty() || (passedOver && passedOver(symbol.marks))) continue;
        const int middle = 2 * symbol.marks.box.left() + symbol.marks.box.width();
        if (previous >= 0 && !(withinWords && symbol.startsWord))
            steps.push_back(middle - previous);
        previous = middle;
    }
    return steps;
}

// Ink darker than this in a prepared image (dark text on white) parts the columns of two glyphs.
// Not measured: a prepared image is dark ink on white whatever the capture's colours, and a level
// lighter than half way counts the smoothed edges of glyphs as ink, so that a gap is only the white
// between them.
constexpr int kInkLevel = 160;

// The widest run of columns without ink between the middles of two neighbouring symbols, over the
// rows of both, in the prepared image's pixels.
int inkGapBetween(const QImage& prepared, const QRect& a, const QRect& b) {
    const int top = std::max(0, std::min(a.top(), b.top()));
    const int bottom = std::min(prepared.height() - 1, std::max(a.bottom(), b.bottom()));
    const int from = std::max(0, a.center().x());
    const int to = std::min(prepared.width() - 1, b.center().x());
    int widest = 0;
    int run = 0;
    for (int x = from; x <= to; ++x) {
        bool ink = false;
        for (int y = top; y <= bottom && !ink; ++y) ink = prepared.constScanLine(y)[x] < kInkLevel;
        run = ink ? 0 : run + 1;
        widest = std::max(widest, run);
    }
    return widest;
}

// How a space shows in smoothed, proportional type set as toolkits set it: a gap between two
// letters or digits at least this share of the type's height, and at least twice the line's usual
// gap between the letters of a word. Inside a word no gap reaches it: the widest measured on real
// windows is about a fifth of the type's height (a full stop between digits), and a full stop or
// other sign never counts (a comma only in proportional type), nor a gap between two digits.
constexpr double kSpaceShareOfType = 0.28;
// The least share of the type's height a gap must have to be a space at all, beside being twice
// the line's usual gap: a space the engine found narrower than this is its boxes gone astray, not
// the narrowest space of the line. Not measured on its own; it guards the narrowest-space rule
// against such boxes.
constexpr double kLeastSpaceShareOfType = 0.18;

bool isLetterOrDigitSymbol(const QString& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Whether the engine's boxes of two neighbouring symbols can be told apart: the second begins and
// ends after the first, and neither is much wider than the type is high. The boxes the engine
// gives its symbols are rough; where one spans its neighbours, no gap is measured.
bool apart(const QRect& a, const QRect& b, double typeHeight) {
    const double widest = 1.2 * typeHeight;
    return !a.isNull() && !b.isNull() && a.width() <= widest && b.width() <= widest &&
           b.left() > a.left() && b.right() > a.right() && b.center().x() > a.center().x();
}

}  // namespace

// Where the engine ran two words of smoothed type together ("Allpages", "3daysago": a toolkit's
// spaces at small sizes are narrow), the symbols at which a word begins again: where the ink parts
// at least as widely as at the narrowest space the engine found in the line, or in proportional
// type as widely as a space parts such type, and far wider than the line's letters part.
// `typeHeight` is in the prepared image's pixels.
std::vector<bool> wordsRunTogether(const std::vector<ReadSymbol>& symbols, const QImage& prepared,
                                   double typeHeight, bool proportional) {
    std::vector<bool> starts(symbols.size(), false);
    if (symbols.size() < 4) return starts;
    std::vector<int> gaps(symbols.size(), -1);
    std::vector<int> inside;
    int narrowestSpace = std::numeric_limits<int>::max();
    for (size_t i = 1; i < symbols.size(); ++i) {
        if (!apart(symbols[i - 1].box, symbols[i].box, typeHeight)) continue;
        gaps[i] = inkGapBetween(prepared, symbols[i - 1].box, symbols[i].box);
        // A space narrower than any is no space but boxes gone astray.
        if (symbols[i].startsWord) {
            if (gaps[i] >= kLeastSpaceShareOfType * typeHeight)
                narrowestSpace = std::min(narrowestSpace, gaps[i]);
        } else
            inside.push_back(gaps[i]);
    }
    if (inside.size() < 3) return starts;
    std::nth_element(inside.begin(), inside.begin() + ptrdiff_t(inside.size() / 2), inside.end());
    const double usual = inside[inside.size() / 2];
    for (size_t i = 1; i < symbols.size(); ++i) {
        if (symbols[i].startsWord || gaps[i] < 0) continue;
        const QString& before = symbols[i - 1].text;
        const QString& after = symbols[i].text;
        if (!isLetterOrDigitSymbol(after)) continue;
        // After a comma only the gap a space leaves in proportional type parts words: a comma
        // between digits ("1,250") stands at most a fifth of the type's height from the next
        // digit, while a space after a comma that the engine ran together ("Dec 24,2022" for
        // "Dec 24, 2022") leaves about 0.4 of it (measured on the tuning captures of Tk, GTK,
        // mupdf and dillo); a narrow "1" after a comma stands off as widely in a monospace font
        // (a status line's "1,1").
        const bool afterComma = before == QStringLiteral(",");
        if (afterComma ? after == QStringLiteral("1") : !isLetterOrDigitSymbol(before)) continue;
        // Digits are set at one width in most fonts: a narrow "1" parts from its neighbour as
        // widely as a space parts letters.
        if (before.front().isDigit() && after.front().isDigit()) continue;
        const double gap = gaps[i];
        if (gap < kLeastSpaceShareOfType * typeHeight || gap < 2 * usual + 1) continue;
        const bool proportionalSpace = proportional && gap >= kSpaceShareOfType * typeHeight;
        starts[i] = afterComma ? proportionalSpace : gap >= narrowestSpace || proportionalSpace;
    }
    return starts;
}

// A step between two digits at least this much wider than the line's usual one (by a third, and
// by at least a pixel: steps are in half pixels) is a space's: a space adds about half a digit's
// width, while a narrow "1" stands only a little off its place. Not measured: of fewer steps than
// kLeastDigitSteps the usual step is not known, and a usual step under two pixels is no type.
constexpr int kDigitGroupStepNumerator = 4;
constexpr int kDigitGroupStepDenominator = 3;
constexpr int kLeastDigitGroupStepExcess = 2;
constexpr size_t kLeastDigitSteps = 4;
constexpr int kLeastUsualDigitStep = 4;

// Where the engine ran groups of digits together in proportional type ("+46 18555 0193"): digits
// are set at one width, so neighbouring whole digits of a number stand one step apart, a narrow
// "1" a little off it; a space between two groups adds a space's width, about half a digit's, to
// that step. A digit begins a group where its step from the digit before is at least a third
// again the line's usual step between digits: the step of a quarter of the steps between other
// digits than "1" within the engine's words, which may hold as many steps over a space as not
// ("129384107" read for "1 29 38 41 07").
std::vector<bool> digitGroupsRunTogether(const std::vector<ReadSymbol>& line) {
    std::vector<bool> starts(line.size(), false);
    // A digit's marks are higher than wide; marks wider hold more than the glyph read.
    const auto isWholeDigit = [](const ReadSymbol& symbol) {
        return symbol.text.size() == 1 && symbol.text.front().isDigit() &&
               !symbol.marks.on.empty() && symbol.marks.box.width() < symbol.marks.box.height();
    };
    const auto isOne = [](const ReadSymbol& symbol) { return symbol.text == QStringLiteral("1"); };
    std::vector<int> steps(line.size(), 0);
    size_t inside = 0;
    std::vector<int> besideNoOne;
    for (size_t i = 1; i < line.size(); ++i) {
        if (!isWholeDigit(line[i - 1]) || !isWholeDigit(line[i])) continue;
        const QRect& a = line[i - 1].marks.box;
        const QRect& b = line[i].marks.box;
        if (b.left() <= a.right()) continue;
        steps[i] = (2 * b.left() + b.width()) - (2 * a.left() + a.width());
        if (line[i].startsWord) continue;
        ++inside;
        if (!isOne(line[i - 1]) && !isOne(line[i])) besideNoOne.push_back(steps[i]);
    }
    if (inside < kLeastDigitSteps || besideNoOne.empty()) return starts;
    std::nth_element(besideNoOne.begin(), besideNoOne.begin() + ptrdiff_t(besideNoOne.size() / 4),
                     besideNoOne.end());
    const int usual = besideNoOne[besideNoOne.size() / 4];
    if (usual < kLeastUsualDigitStep) return starts;
    for (size_t i = 1; i < line.size(); ++i)
        starts[i] = !line[i].startsWord && steps[i] > 0 &&
                    kDigitGroupStepDenominator * steps[i] >= kDigitGroupStepNumerator * usual &&
                    steps[i] - usual >= kLeastDigitGroupStepExcess;
    return starts;
}

namespace {

// The boxes of the 8-connected parts of `marks`, in its own pixels.
std::vector<QRect> partsOf(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    std::vector<uint8_t> seen(marks.on.size(), 0);
    std::vector<QRect> parts;
    std::vector<QPoint> stack;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!marks.at(x, y) || seen[size_t(y * w + x)]) continue;
            QRect part;
            stack.push_back({x, y});
            seen[size_t(y * w + x)] = 1;
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                part |= QRect(p, QSize(1, 1));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = p.x() + dx;
                        const int ny = p.y() + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        if (!marks.at(nx, ny) || seen[size_t(ny * w + nx)]) continue;
                        seen[size_t(ny * w + nx)] = 1;
                        stack.push_back({nx, ny});
                    }
            }
            parts.push_back(part);
        }
    return parts;
}

// A dot: a small part the same on its left and right (a full stop's square or diamond, never a
// comma's tail).
bool isDot(const GlyphInk::Marks& marks, const QRect& part, int largest) {
    if (part.width() > largest || part.height() > largest) return false;
    for (int y = part.top(); y <= part.bottom(); ++y)
        for (int x = 0; x < part.width(); ++x)
            if (marks.at(part.left() + x, y) != marks.at(part.right() - x, y)) return false;
    return true;
}

// A comma: one small stroke whose head stands on the baseline and whose tail hangs below it,
// its foot left of its head's right side (rows of misc-fixed 7x13: .###|.##.|#..., of 7x14:
// ##|.#|.#|#., of Terminus: .#|.#|#.); a full stop's dot is the same on its left and right.
// Measured on the tuning captures of xterm's bitmap fonts: every comma's head begins one row above
// the baseline and its tail reaches one or two rows below it, no wider or higher than a dot and a
// row.
bool isComma(const GlyphInk::Marks& marks, const QRect& part, int largest, int baseline) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (h < 3 || w > largest + 1 || h > largest + 1 || isDot(marks, part, largest) ||
        marks.box.top() < baseline - 2 || marks.box.bottom() <= baseline)
        return false;
    const auto inkOfRow = [&](int y) {
        int first = -1;
        int last = -1;
        for (int x = 0; x < w; ++x)
            if (marks.at(x, y)) {
                if (first < 0) first = x;
                last = x;
            }
        return std::pair(first, last);
    };
    const auto [headLeft, headRight] = inkOfRow(0);
    const auto [footLeft, footRight] = inkOfRow(h - 1);
    return footLeft <= headLeft && footRight < headRight;
}

// What a bitmap font's marks are, whatever the engine read: a dot on the baseline is a full stop,
// a dot with a tail below it a comma (isComma; read as "." or "-"), two dots one above the other
// a colon (read as "," or ";", or as "3" or "7" between digits). Empty when they are something
// else.
QString dotsOf(const GlyphInk::Marks& marks, int baseline, int typeHeight) {
    if (marks.on.empty()) return {};
    const int largest = std::max(3, typeHeight / 4);
    const std::vector<QRect> parts = partsOf(marks);
    // A stroke straight down from the baseline, hanging below it, is a comma drawn upright
    // (Inconsolata drawn without smoothing: one pixel wide, two rows high at 10 pixels and three
    // at 14, its top on the baseline); a full stop's dot ends on the baseline.
    if (parts.size() == 1 && marks.box.height() > marks.box.width() &&
        marks.box.width() <= largest && marks.box.height() <= largest + 1 &&
        marks.box.top() >= baseline - 1 && marks.box.bottom() > baseline)
        return QStringLiteral(",");
    if (parts.size() == 1 && isDot(marks, parts[0], largest) &&
        marks.box.top() + parts[0].bottom() >= baseline - 1)
        return QStringLiteral(".");
    if (parts.size() == 1 && isComma(marks, parts[0], largest, baseline))
        return QStringLiteral(",");
    if (parts.size() == 2) {
        const QRect& upper = parts[0].top() <= parts[1].top() ? parts[0] : parts[1];
        const QRect& lower = parts[0].top() <= parts[1].top() ? parts[1] : parts[0];
        if (isDot(marks, upper, largest) && isDot(marks, lower, largest) &&
            upper.bottom() < lower.top() - 0 && upper.left() <= lower.right() &&
            lower.left() <= upper.right() && marks.box.top() + lower.bottom() >= baseline - 1)
            return QStringLiteral(":");
    }
    return {};
}

// A square bracket of a bitmap font: a stem down one side with a bar at its top and bottom, read
// as a round one. Empty when the marks are something else.
QString bracketOf(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (w < 2 || h < 5 || partsOf(marks).size() != 1) return {};
    for (bool left : {true, false}) {
        const int stem = left ? 0 : w - 1;
        bool square = true;
        for (int y = 0; y < h && square; ++y)
            for (int x = 0; x < w && square; ++x) {
                const bool bar = y == 0 || y == h - 1;
                square = marks.at(x, y) == (bar || x == stem);
            }
        if (square) return left ? QStringLiteral("[") : QStringLiteral("]");
    }
    return {};
}

// A round bracket drawn without smoothing, read as a square one, a brace or a stroke: a curve one
// run of ink across in every row, its middle flat against one side for a third of its height or
// more, its ends bending away from that side step by step, never back (a brace's point touches its
// side for a row or two only, a square bracket's bars reach its stem's side). Empty when the marks
// are something else.
QString roundBracketOf(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (w < 2 || h < 5 || partsOf(marks).size() != 1) return {};
    for (bool left : {true, false}) {
        // How far the row's ink stands off the side the curve bulges to; -1 where the row holds
        // other than one run of ink.
        const auto offSide = [&](int y) {
            int runs = 0;
            int first = -1;
            int last = -1;
            for (int x = 0; x < w; ++x) {
                if (!marks.at(x, y)) continue;
                if (x == 0 || !marks.at(x - 1, y)) ++runs;
                if (first < 0) first = x;
                last = x;
            }
            if (runs != 1) return -1;
            return left ? first : w - 1 - last;
        };
        std::vector<int> off;
        off.reserve(size_t(h));
        for (int y = 0; y < h; ++y) off.push_back(offSide(y));
        if (std::find(off.begin(), off.end(), -1) != off.end()) continue;
        const auto flatFrom = std::find(off.begin(), off.end(), 0);
        const auto flatTo = std::find_if(flatFrom, off.end(), [](int o) { return o != 0; });
        if (flatFrom == off.begin() || flatTo == off.end() ||
            std::find(flatTo, off.end(), 0) != off.end() || 3 * (flatTo - flatFrom) < h)
            continue;
        if (std::is_sorted(off.begin(), flatFrom, std::greater<int>()) &&
            std::is_sorted(flatTo, off.end()))
            return left ? QStringLiteral("(") : QStringLiteral(")");
    }
    return {};
}

// A glyph drawn without smoothing that holds a dot of its own, read as a glyph without one: a
// stroke with a dot over it, read as "1" or "l", is an "i", or a "j" where it hangs below the
// baseline (image pixels); a ring with a dot in its hole, read as "O", "6" or "8", is a zero of a
// font that marks its zeros so; and marks of one piece read as "?", whose dot stands apart from
// its hook, are a "7" whose stroke the engine took for the hook (measured on a scratch corpus of
// 304 xterm captures: 9 of the 14 sevens read so are mended, and no other glyph is read "7"
// for it; lucidatypewriter's words read 95.1% -> 95.6%).
// Empty when the marks are something else.
QString dottedGlyphOf(const GlyphInk::Marks& marks, const QString& reading, int baseline) {
    const std::vector<QRect> parts = partsOf(marks);
    if (reading == QStringLiteral("?") && parts.size() == 1) return QStringLiteral("7");
    if (parts.size() != 2 || reading.size() != 1) return {};
    const QChar read = reading.front();
    const auto [upper, lower] = parts[0].top() <= parts[1].top() ? std::pair(parts[0], parts[1])
                                                                 : std::pair(parts[1], parts[0]);
    if (QStringLiteral("1lI|").contains(read) && upper.bottom() + 1 < lower.top() &&
        3 * upper.height() <= lower.height() && upper.width() <= lower.width())
        return marks.box.top() + lower.bottom() > baseline + 1 ? QStringLiteral("j")
                                                               : QStringLiteral("i");
    const auto size = [](const QRect& r) { return r.width() * r.height(); };
    const auto [ring, dot] = size(parts[0]) >= size(parts[1]) ? std::pair(parts[0], parts[1])
                                                              : std::pair(parts[1], parts[0]);
    if (QStringLiteral("O68").contains(read) && dot.left() > ring.left() &&
        dot.right() < ring.right() && dot.top() > ring.top() && dot.bottom() < ring.bottom() &&
        3 * dot.height() <= ring.height())
        return QStringLiteral("0");
    return {};
}

// A ring read as the letter "O" whose ink hangs below the baseline (image pixels) on one side
// only is a "Q" with its tail: an "O" stands on the baseline, and a line under it would run the
// glyph's whole width. Type drawn with smoothing may overshoot the baseline by a pixel, so there
// the tail must reach two below it. Empty when the marks are something else.
QString tailedGlyphOf(const GlyphInk::Marks& marks, const QString& reading, int baseline,
                      bool withoutSmoothing) {
    if (reading != QStringLiteral("O")) return {};
    const int w = marks.box.width();
    const int below = marks.box.bottom() - baseline;
    if (w < 3 || below < (withoutSmoothing ? 1 : 2)) return {};
    int from = w;
    int to = -1;
    for (int y = marks.box.height() - below; y < marks.box.height(); ++y)
        for (int x = 0; x < w; ++x)
            if (marks.at(x, y)) {
                from = std::min(from, x);
                to = std::max(to, x);
            }
    return to >= from && 2 * (to - from + 1) <= w ? QStringLiteral("Q") : QString();
}

// The holes of `marks`: the boxes of the 4-connected parts of its background that reach no edge
// of its box, in its own pixels.
std::vector<QRect> holesOf(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    std::vector<uint8_t> seen(marks.on.size(), 0);
    std::vector<QRect> holes;
    std::vector<QPoint> stack;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (marks.at(x, y) || seen[size_t(y * w + x)]) continue;
            QRect hole;
            bool open = false;
            stack.push_back({x, y});
            seen[size_t(y * w + x)] = 1;
            while (!stack.empty()) {
                const QPoint p = stack.back();
                stack.pop_back();
                hole |= QRect(p, QSize(1, 1));
                open = open || p.x() == 0 || p.y() == 0 || p.x() == w - 1 || p.y() == h - 1;
                for (const QPoint step :
                     {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint q = p + step;
                    if (q.x() < 0 || q.y() < 0 || q.x() >= w || q.y() >= h) continue;
                    if (marks.at(q.x(), q.y()) || seen[size_t(q.y() * w + q.x())]) continue;
                    seen[size_t(q.y() * w + q.x())] = 1;
                    stack.push_back(q);
                }
            }
            if (!open) holes.push_back(hole);
        }
    return holes;
}

// Whether the outline of `marks` runs without a waist: down each side, its ink comes out to the
// side and goes back in once, never in and out again (an "8" pinches in at its middle on both
// sides, a "B" on its right).
bool withoutWaist(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    for (bool left : {true, false}) {
        bool goingIn = false;
        int last = -1;
        for (int y = 0; y < marks.box.height(); ++y) {
            int off = -1;
            for (int i = 0; i < w && off < 0; ++i)
                if (marks.at(left ? i : w - 1 - i, y)) off = i;
            if (off < 0) return false;
            if (last >= 0 && off > last) goingIn = true;
            if (last >= 0 && off < last && goingIn) return false;
            last = off;
        }
    }
    return true;
}

// How surely marks are a zero marked inside: not, surely, or only by the grey levels of their
// smoothing.
enum class MarkedZero { no, surely, byGreyLevels };

// The confidence of a word at most where a zero in it was told from the digit it was read as by
// its grey levels alone. Not measured: below that of a word read surely, above what keeps a lone
// value.
constexpr float kZeroByGreyLevelsConfidence = 0.7f;

// Whether `marks` are a zero marked inside, as terminal fonts draw it so as to tell it from an
// "O" (and the engine reads it as another round glyph, "8", "6", "9", "@"): a ring taller than
// wide whose sides run without a waist, with a slash or a dot inside that parts its hole in two
// side by side or across (never one above the other, as an "8"'s, nor one within the other, as an
// "@"'s), or with a dot standing apart in its hole. A dot of smoothed type cut at half grey may
// join both sides as a bar, parting the hole in two one above the other as an "8"'s waist does;
// there the grey levels (`grey`, GlyphInk::greyLevels) tell: at a waist the strokes cross and
// their middle is the strongest ink of the row, where a dot joins the sides its faint smoothing is
// weaker than theirs in every row of the bar. Type drawn without smoothing has one level of ink,
// so such a bar is never taken for a dot there.
MarkedZero markedZeroOf(const GlyphInk::Marks& marks, const QByteArray& grey) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (w < 3 || h < 5 || h <= w || !withoutWaist(marks)) return MarkedZero::no;
    const std::vector<QRect> parts = partsOf(marks);
    const std::vector<QRect> holes = holesOf(marks);
    if (parts.size() == 2 && holes.size() == 1) {
        const QRect& hole = holes[0];
        const auto size = [](const QRect& r) { return r.width() * r.height(); };
        const QRect& island = size(parts[0]) < size(parts[1]) ? parts[0] : parts[1];
        return hole.contains(island) && island.left() > hole.left() && island.right() < hole.right()
                   ? MarkedZero::surely
                   : MarkedZero::no;
    }
    if (parts.size() != 1 || holes.size() != 2) return MarkedZero::no;
    const QRect& upper = holes[0].top() <= holes[1].top() ? holes[0] : holes[1];
    const QRect& lower = holes[0].top() <= holes[1].top() ? holes[1] : holes[0];
    if (upper.contains(lower) || lower.contains(upper)) return MarkedZero::no;
    if (upper.bottom() >= lower.top()) return MarkedZero::surely;
    // One hole above the other, parted by a bar: each hole two rows high or more (so that the bar
    // is no more than a glyph's stroke), the bar's ink weaker in its middle than at both sides.
    if (w < 4 || upper.height() < 2 || lower.height() < 2 ||
        grey.size() != qsizetype(w + 2) * qsizetype(h + 2))
        return MarkedZero::no;
    const int background = uchar(grey[0]);
    const auto strength = [&](int x, int y) {
        return std::abs(int(uchar(grey[qsizetype(y + 1) * (w + 2) + x + 1])) - background);
    };
    for (int y = upper.bottom() + 1; y < lower.top(); ++y) {
        const int sides = std::min(strength(0, y), strength(w - 1, y));
        for (int x = 1; x < w - 1; ++x)
            if (strength(x, y) >= sides) return MarkedZero::no;
    }
    return MarkedZero::byGreyLevels;
}

// How far an edge of a smoothed glyph must step in and back out, in pixels, to be a waist rather
// than the unevenness of its smoothing. Not measured: a quarter of a pixel.
constexpr double kLeastWaist = 0.25;

// Whether the grey levels of a small smoothed glyph (`grey`, GlyphInk::greyLevels of `marks`)
// show a zero marked inside, where cut at half grey its strokes, a pixel wide or less, fall apart:
// down each side its edge (where its ink, summed from that side, comes to half a pixel of full
// ink) runs without a waist, where an "8"'s steps in at its middle and a "6"'s or a "9"'s at its
// open side; and in the middle third of its height ink stands inside, between the sides, where
// an "O"'s hole is.
bool isSmoothedMarkedZero(const GlyphInk::Marks& marks, const QByteArray& grey) {
    const int w = marks.box.width() + 2;
    const int h = marks.box.height() + 2;
    if (marks.box.width() < 3 || marks.box.height() <= marks.box.width() ||
        grey.size() != qsizetype(w) * qsizetype(h))
        return false;
    const int background = uchar(grey[0]);
    const auto strength = [&](int x, int y) {
        return std::abs(int(uchar(grey[qsizetype(y) * w + x])) - background);
    };
    int contrast = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) contrast = std::max(contrast, strength(x, y));
    if (contrast == 0) return false;
    const double half = contrast / 2.0;
    // Each row's edge on the left and on the right, in pixels from the left.
    std::vector<double> lefts;
    std::vector<double> rights;
    for (int y = 1; y < h - 1; ++y) {
        double sum = 0.0;
        int x = 0;
        while (x < w && sum + strength(x, y) < half) sum += strength(x++, y);
        if (x == w) return false;
        lefts.push_back(x + (half - sum) / strength(x, y));
        sum = 0.0;
        x = w - 1;
        while (x >= 0 && sum + strength(x, y) < half) sum += strength(x--, y);
        rights.push_back(x + 1 - (half - sum) / strength(x, y));
    }
    // A waist: an edge standing further in than somewhere above and somewhere below it.
    const auto waisted = [](const std::vector<double>& in) {
        for (size_t j = 1; j + 1 < in.size(); ++j) {
            const double above = *std::min_element(in.begin(), in.begin() + ptrdiff_t(j));
            const double below = *std::min_element(in.begin() + ptrdiff_t(j) + 1, in.end());
            if (in[j] - above >= kLeastWaist && in[j] - below >= kLeastWaist) return true;
        }
        return false;
    };
    std::vector<double> fromRight(rights.size());
    std::transform(rights.begin(), rights.end(), fromRight.begin(),
                   [w](double r) { return w - r; });
    if (waisted(lefts) || waisted(fromRight)) return false;
    const int rows = int(lefts.size());
    for (int y = rows / 3; y < rows - rows / 3; ++y)
        for (int x = 0; x < w; ++x)
            if (x + 0.5 > lefts[size_t(y)] + 1.0 && x + 0.5 < rights[size_t(y)] - 1.0 &&
                strength(x, y + 1) >= half)
                return true;
    return false;
}

// Whether `marks` are a "G" (which the engine reads as "6"): a ring open on its right above the
// middle, its left side running down whole (in its leftmost quarter: a small G of Hack at 9 pixels
// is round, its side a column in from its top and bottom), its right side rising from the bottom
// to a bar that reaches inwards further than the side's stroke is wide, the bar standing free of
// the left side. A "6" closes its counter, a hole, from its left side.
bool isCapitalG(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (w < 4 || h < 6 || h <= w || partsOf(marks).size() != 1 || !holesOf(marks).empty())
        return false;
    // The left side runs down whole from a quarter of the height to three quarters.
    for (int y = h / 4; y < h - h / 4; ++y) {
        int x = 0;
        while (x < w / 4 && !marks.at(x, y)) ++x;
        if (!marks.at(x, y)) return false;
    }
    // The right side's stroke: its run of ink in the last column ending by the bottom row's.
    int top = h - 1;
    while (top >= 0 && !marks.at(w - 1, top)) --top;
    if (top < h - 2) return false;
    while (top > 0 && marks.at(w - 1, top - 1)) --top;
    // It rises to no higher than a third of the height, and is open above it.
    if (3 * top < h || marks.at(w - 1, top - 1)) return false;
    const auto runFromRight = [&](int y) {
        int x = w - 1;
        while (x > 0 && marks.at(x - 1, y)) --x;
        return w - x;
    };
    const int bar = runFromRight(top);
    const int stroke = runFromRight(top + 1);
    // The left side is no wider beside the bar than under it: in a "6" whose counter is open at
    // half grey where its stem meets its bowl (Inconsolata at 14 pixels), the bowl's top runs in
    // from the side there.
    const auto runFromLeft = [&](int y) {
        int x = 0;
        while (x < w && marks.at(x, y)) ++x;
        return x;
    };
    return bar > stroke && bar < w - 1 && stroke < w / 2 &&
           runFromLeft(top) <= runFromLeft(top + 1);
}

// What the engine reads dots of a bitmap font as: a full stop as a comma, a comma as a full stop
// or a dash, a colon as a semicolon, a brace, or as "3" or "7" between digits.
bool mayBeDots(const QString& reading) {
    static const QString dotted = QStringLiteral(".,:;37{}tij!|'`-\u2018\u2019\u201c\u201d");
    return reading.size() == 1 && dotted.contains(reading.front());
}

// The engine reads a glyph by its neighbours, and reads one glyph of a terminal differently here
// and there ("0" as "O", "8", "6" or "@", "%" as "t"). Where one reading of one glyph's marks, at
// one height on their lines, is the most common by half again over any other, the rest take it
// too: a reading alike in shape to it always, one unlike it where it is rarer by three to one.
// Neither count was measured: the most common reading must be had by three glyphs at least, so
// that two glyphs read alike never rewrite others; and a reading unlike in shape is taken for a
// misreading only where it is that much rarer, not for another character sharing the marks.
constexpr int kLeastAlikeGlyphs = 3;
constexpr size_t kUnlikeReadingsToOne = 3;

// The most colours of ink a terminal's text drawn without smoothing is taken to be in: a shell's
// prompt in green and blue before black commands, an editor's keywords in colour. Over the xterm
// captures of a scratch corpus, lines of type drawn so are of two to four grey levels, those of
// smoothed type of seventy and more, and the levels of three inks and the background cover 98%
// of no smoothed line (isDrawnWithoutSmoothing).
constexpr int kMostTerminalInks = 3;

bool alikeInShape(const QString& a, const QString& b) {
    static const QString groups[] = {
        QStringLiteral("0OoGDQ"), QStringLiteral("08"),
        QStringLiteral("09"),     QStringLiteral("1lI|!]["),
        QStringLiteral("5Ss$"),   QStringLiteral("8B&"),
        QStringLiteral("2Zz"),    QStringLiteral("6bG"),
        QStringLiteral("9gq"),    QStringLiteral("[({<"),
        QStringLiteral("])}>"),   QStringLiteral(".,"),
        QStringLiteral("-~_"),    QStringLiteral("/\\|'`\u2018\u2019\u201c\u201d"),
    };
    if (a.size() != 1 || b.size() != 1) return false;
    return std::any_of(std::begin(groups), std::end(groups), [&](const QString& group) {
        return group.contains(a.front()) && group.contains(b.front());
    });
}

// The width of the cells of a terminal whole glyphs stand in, in half pixels: the middles of
// neighbouring ones a whole number of cells apart, to a fifth of a cell or a pixel, nearly all.
// 0 when they stand in no such cells. Unless `wide` keeps them, marks more than twice as wide
// as the median of the line's whole letters and digits are passed over: the engine's box of one
// symbol of small smoothed type may hold its neighbour too, whole (xterm's Liberation Mono at 8
// pixels, a "U" boxed with the "R" after it, a "b" with the "l"), and the middle of the two
// stands between cells, so that a line of a few such boxes was found in no cells and none of its
// glyphs was read by its marks (measured on tuning captures: xterm's words read 93.9% -> 94.1%,
// urxvt's 92.0% -> 92.1%, mostly small smoothed digits voted alike). Only for reading glyphs by
// their marks: whether a line is text at any confidence (glyphsStandInCells) still asks for the
// cells of all its whole marks, so that a block of what is no text, read as a word whose boxes
// hold marks rows high, is not kept by cells found past one of them.
enum class WideMarks {
    // Every whole glyph's middle counts.
    kept,
    // Marks more than twice as wide as the line's usual letters are passed over.
    passed,
    // Only where they are one piece: glyphs touching, not a box holding glyphs that stand apart.
    passedWhereJoined,
};

int cellOf(const std::vector<ReadSymbol>& line, WideMarks wide = WideMarks::kept) {
    int widest = std::numeric_limits<int>::max();
    if (wide != WideMarks::kept) {
        std::vector<int> widths;
        for (const ReadSymbol& symbol : line)
            if (!symbol.marks.on.empty() && symbol.text.size() == 1 &&
                symbol.text.front().isLetterOrNumber())
                widths.push_back(symbol.marks.box.width());
        if (widths.size() >= 3) {
            std::nth_element(widths.begin(), widths.begin() + ptrdiff_t(widths.size() / 2),
                             widths.end());
            widest = 2 * widths[widths.size() / 2];
        }
    }
    const std::vector<int> steps =
        stepsBetweenWholeGlyphs(line, false, [widest, wide](const GlyphInk::Marks& marks) {
            return marks.box.width() > widest &&
                   (wide == WideMarks::passed || partsOf(marks).size() == 1);
        });
    if (steps.size() < 3) return 0;
    // Most steps are of one cell, but in a table's rows of short values many are of several.
    std::vector<int> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 4), sorted.end());
    const int guess = sorted[sorted.size() / 4];
    if (guess < 6) return 0;
    // The middles of glyphs stand a little off their cells' (a "1" right of its cell's middle),
    // so one step may be off the cell by a half pixel or so, and a step of many cells taken as a
    // whole number of such cells by that many times as much. The cell is measured over every step
    // of about a whole number of cells instead.
    int total = 0;
    int cells = 0;
    for (int step : steps) {
        const int n = int(std::lround(double(step) / guess));
        if (n < 1 || 5 * std::abs(step - n * guess) > std::max(10, guess) * n) continue;
        total += step;
        cells += n;
    }
    if (cells == 0) return 0;
    const double cell = double(total) / cells;
    const auto fitting = std::count_if(steps.begin(), steps.end(), [cell](int step) {
        const auto n = std::lround(step / cell);
        return n >= 1 && 5 * std::abs(step - double(n) * cell) <= std::max(10.0, cell);
    });
    return 10 * fitting >= 9 * qsizetype(steps.size()) ? int(std::lround(cell)) : 0;
}

}  // namespace

// Whether a line is set in proportional type: the engine's boxes hold most of its glyphs whole
// (what else they hold says nothing), and those stand in no terminal's cells.
bool setInProportionalType(const std::vector<ReadSymbol>& line) {
    const auto boxed = std::count_if(line.begin(), line.end(),
                                     [](const ReadSymbol& symbol) { return !symbol.box.isNull(); });
    const auto whole = std::count_if(line.begin(), line.end(), [](const ReadSymbol& symbol) {
        return !symbol.marks.on.empty();
    });
    return whole >= 4 && 3 * whole >= 2 * boxed && cellOf(line) == 0;
}

// A letter the engine read twice over, as its capital and its small letter ("Cc", "kK") in boxes
// that begin together, is read once, as the capital: a lone capital whose small letter has its
// shape ("C", "K" alone in a spreadsheet's cell) is what it makes two of. Letters side by side
// ("Oo") have boxes apart.
void readCaseTwinsOnce(UnitSymbols& lines) {
    for (std::vector<ReadSymbol>& line : lines)
        for (size_t i = 1; i < line.size(); ++i) {
            ReadSymbol& first = line[i - 1];
            const ReadSymbol& second = line[i];
            if (first.text.size() != 1 || second.text.size() != 1 || second.startsWord ||
                first.box.isNull() || second.box.isNull())
                continue;
            const QChar a = first.text.front();
            const QChar b = second.text.front();
            if (!a.isLetter() || a == b || a.toUpper() != b.toUpper()) continue;
            const int narrower = std::min(first.box.width(), second.box.width());
            if (2 * std::abs(first.box.left() - second.box.left()) > narrower) continue;
            first.text = QString(a.toUpper());
            first.box |= second.box;
            line.erase(line.begin() + ptrdiff_t(i));
            --i;
        }
}

namespace {

// The cell of a terminal's line (cellOf) in half pixels, where the engine's boxes hold nearly all
// of its glyphs whole and its glyphs fill their cells; 0 for any other line (the letters heading a
// spreadsheet's columns stand a column apart, far wider than they are).
int cellOfTerminalLine(const std::vector<ReadSymbol>& line) {
    const auto boxed = std::count_if(line.begin(), line.end(),
                                     [](const ReadSymbol& symbol) { return !symbol.box.isNull(); });
    std::vector<int> widths;
    for (const ReadSymbol& symbol : line)
        if (!symbol.marks.on.empty()) widths.push_back(symbol.marks.box.width());
    if (widths.empty() || 10 * qsizetype(widths.size()) < 9 * boxed) return 0;
    std::nth_element(widths.begin(), widths.begin() + ptrdiff_t(widths.size() / 2), widths.end());
    const int cell = cellOf(line);
    return 6 * widths[widths.size() / 2] >= cell ? cell : 0;
}

// Whether the pixels show most of a line's symbols (three in four) as whole glyphs standing in a
// terminal's cells (cellOf): what the engine read there is the text of those glyphs, however
// unsurely it read them (an address in an editor's light colour reads at 0.0).
bool glyphsStandInCells(const std::vector<ReadSymbol>& line) {
    const auto boxed = std::count_if(line.begin(), line.end(),
                                     [](const ReadSymbol& symbol) { return !symbol.box.isNull(); });
    const auto whole = std::count_if(line.begin(), line.end(), [](const ReadSymbol& symbol) {
        return !symbol.marks.on.empty();
    });
    return boxed > 0 && 4 * whole >= 3 * boxed && cellOf(line) > 0;
}

// How many cells apart the middles of two whole glyphs of a line in cells of `cell` half pixels
// stand: 0 when they stand in no whole number of its cells.
int cellsBetween(const GlyphInk::Marks& a, const GlyphInk::Marks& b, int cell) {
    const int step = (2 * b.box.left() + b.box.width()) - (2 * a.box.left() + a.box.width());
    const auto n = std::lround(double(step) / cell);
    return n >= 1 && 5 * std::abs(step - n * cell) <= std::max(10L, long(cell)) ? int(n) : 0;
}

// The line's baseline and the height of its letters and digits above it, by its whole glyphs (in
// image pixels); a height of 0 when it has none.
std::pair<int, int> baselineOf(const std::vector<ReadSymbol>& line) {
    std::vector<int> bottoms;
    int top = std::numeric_limits<int>::max();
    for (const ReadSymbol& symbol : line) {
        const QChar first = symbol.text.isEmpty() ? QChar() : symbol.text.front();
        if (symbol.marks.on.empty() || !first.isLetterOrNumber()) continue;
        top = std::min(top, symbol.marks.box.top());
        if (!QStringLiteral("gjpqyQ").contains(first)) bottoms.push_back(symbol.marks.box.bottom());
    }
    if (bottoms.empty()) return {0, 0};
    std::nth_element(bottoms.begin(), bottoms.begin() + ptrdiff_t(bottoms.size() / 2),
                     bottoms.end());
    const int baseline = bottoms[bottoms.size() / 2];
    return {baseline, std::max(0, baseline - top + 1)};
}

// A box in the image's pixels, in the prepared image's.
QRect preparedBoxOf(const TextRegionFinder::Prepared& prepared, const QRect& box) {
    const double s = prepared.scale;
    const QPointF from = (QPointF(box.topLeft()) - prepared.origin) * s;
    const QPointF to = (QPointF(box.bottomRight() + QPoint(1, 1)) - prepared.origin) * s;
    return QRect(QPoint(int(std::floor(from.x())), int(std::floor(from.y()))),
                 QPoint(int(std::ceil(to.x())) - 1, int(std::ceil(to.y())) - 1));
}

// An underscore's bar is at most this share of the letters' height high, and at least this share
// of its box is ink (a bar is flat and solid). Not measured: they keep what is no bar (a glyph's
// tail, marks of the line below) from being read as one.
constexpr int kUnderscoreHeightsPerLetter = 4;
constexpr int kUnderscoreSolidFifths = 4;
// A line whose letters stand lower than this (pixels) is too small to tell a bar below its
// baseline from its letters' feet.
constexpr int kLeastLetterHeight = 5;

// The bar of an underscore in `area` (image pixels) of a line whose letters stand `height` pixels
// over `baseline`: ink only on or below the baseline, lower than a quarter of the letters, solid,
// and standing apart from all other ink. Empty marks when there is no such bar.
GlyphInk::Marks underscoreBarIn(const GlyphInk& ink, QRect area, int baseline, int height) {
    // From the top of the letters down to where the line below could begin: an underscore lies
    // under the baseline, lower than any other mark of its cell.
    area.setTop(baseline - height + 1);
    area.setBottom(baseline + height / 2);
    const QRect bar = ink.inkIn(area);
    if (bar.isEmpty() || bar.top() < baseline - 1 ||
        kUnderscoreHeightsPerLetter * bar.height() > height)
        return {};
    GlyphInk::Marks marks = ink.marksIn(QRectF(bar));
    if (marks.on.empty() || std::count(marks.on.begin(), marks.on.end(), uint8_t(1)) * 5 <
                                qsizetype(marks.on.size()) * kUnderscoreSolidFifths)
        return {};
    return marks;
}

// Underscores in a terminal's line that the engine read as nothing, or as the space between two
// words ("sk 4eC39" for "sk_4eC39"), or took into the box of the glyph beside them: between two
// whole glyphs two or more cells apart, with no symbol between them, or in the first or last
// cells of one symbol's marks two or more cells wide, the cells hold one bar of ink on or below
// the baseline, lower than a stroke is high and as wide as the cells. It is read as one
// underscore a cell.
void readLostUnderscores(std::vector<ReadSymbol>& line, const GlyphInk& ink,
                         const TextRegionFinder::Prepared& prepared) {
    const int cell = cellOfTerminalLine(line);
    if (cell == 0) return;
    const auto [baseline, height] = baselineOf(line);
    if (height < kLeastLetterHeight) return;
    const double cellWidth = cell / 2.0;
    const auto underscores = [&](GlyphInk::Marks bar, int cells) {
        ReadSymbol underscore;
        underscore.text = QString(qsizetype(cells), QLatin1Char('_'));
        underscore.box = preparedBoxOf(prepared, bar.box);
        underscore.marks = std::move(bar);
        return underscore;
    };
    // One glyph whose marks hold an underscore in the cell before or after it.
    for (size_t i = 0; i < line.size(); ++i) {
        const GlyphInk::Marks& marks = line[i].marks;
        if (marks.on.empty() || line[i].text.size() != 1 || line[i].text == QStringLiteral("_") ||
            std::lround(marks.box.width() / cellWidth) != 2)
            continue;
        const int middle = marks.box.left() + int(std::lround(cellWidth));
        const QRect first(QPoint(marks.box.left(), 0), QPoint(middle - 1, 0));
        const QRect last(QPoint(middle, 0), QPoint(marks.box.right(), 0));
        for (bool before : {true, false}) {
            GlyphInk::Marks bar = underscoreBarIn(ink, before ? first : last, baseline, height);
            if (bar.on.empty() || bar.box.width() * 2 < cellWidth) continue;
            QRect rest = marks.box;
            if (before)
                rest.setLeft(bar.box.right() + 1);
            else
                rest.setRight(bar.box.left() - 1);
            const QRect glyph = ink.inkIn(rest);
            if (glyph.isEmpty()) continue;
            line[i].box = preparedBoxOf(prepared, glyph);
            line[i].marks = ink.marksIn(QRectF(glyph));
            ReadSymbol underscore = underscores(std::move(bar), 1);
            if (before) {
                underscore.startsWord = line[i].startsWord;
                underscore.wordBox = line[i].wordBox;
                underscore.wordConfidence = line[i].wordConfidence;
                line[i].startsWord = false;
            }
            line.insert(line.begin() + ptrdiff_t(before ? i : i + 1), std::move(underscore));
            ++i;
            break;
        }
    }
    for (size_t i = 1; i < line.size(); ++i) {
        const GlyphInk::Marks& before = line[i - 1].marks;
        const GlyphInk::Marks& after = line[i].marks;
        if (before.on.empty() || after.on.empty()) continue;
        const int cells = cellsBetween(before, after, cell);
        if (cells < 2) continue;
        const QRect between(QPoint(before.box.right() + 1, 0), QPoint(after.box.left() - 1, 0));
        if (between.width() < 2) continue;
        GlyphInk::Marks bar = underscoreBarIn(ink, between, baseline, height);
        if (bar.on.empty() || std::lround(bar.box.width() / cellWidth) != cells - 1 ||
            bar.box.width() < (cells - 1) * cellWidth - std::max(2.0, cellWidth / 4))
            continue;
        line.insert(line.begin() + ptrdiff_t(i), underscores(std::move(bar), cells - 1));
        ++i;
    }
}

// The cells of a terminal's line: the middle of cell `n` is at `origin + n * pitch` (image
// pixels).
struct CellGrid {
    double pitch = 0.0;
    double origin = 0.0;
    // Whether the cells were found a whole number of pixels wide over the line's letters; else
    // only neighbouring whole glyphs a whole number of cells apart showed them
    // (cellOfTerminalLine), as a proportional font's digits, all of one width, may be.
    bool wholePixels = false;
    int cellAt(double x) const { return int(std::lround((x - origin) / pitch)); }
};

// A letter's marks at least this many times as wide as the line's usual letter's hold more than
// one glyph: the glyphs of a bitmap font that fill their cells touch ("un" of a small Courier),
// and the engine boxes them as one.
constexpr double kSeveralGlyphsWidths = 1.5;
// The least whole letters and digits that tell a line's cells.
constexpr size_t kLeastGridGlyphs = 4;
// How far from a whole number of pixels the cells fitted to a terminal's glyphs may be: the
// middles of its glyphs stand up to a pixel or so off their cells' (fitted over eight glyphs or
// more, a few hundredths of a pixel on the corpus's terminals).
constexpr double kGridPitchFromWhole = 0.1;
// The least whole letters and digits that tell cells a whole number of pixels wide on their own:
// a few letters of proportional type of about one width ("All pages", 7) may keep to such a step.
constexpr size_t kLeastWholePixelGridGlyphs = 8;
// How far off their cells' middles (pixels) at most half of a terminal's glyphs' middles stand
// (a tenth to a third of a pixel on the corpus's terminals; about half a pixel or more for
// proportional type that happens to keep to a whole-pixel step within a pixel).
constexpr double kMostGlyphsOffTheirCells = 0.45;

// The cells glyphs' middles (left to right) stand in, fitted over their line: each middle's cell
// counted along the line from the first, a step of many cells measured by the cells of the line
// so far once three are counted, by `firstCell` before (a cell measured over a few steps may be
// off by a fraction of a pixel, which many cells make a whole cell); and the cell width fitted to
// them all at once by least squares. None where a step is shorter than half a cell, or where all
// the middles stand in one cell.
struct FittedCells {
    std::vector<double> numbers;
    double meanNumber = 0.0;
    double meanMiddle = 0.0;
    double pitch = 0.0;
    // How far each middle stands off its cell's middle (pixels), in cells `width` wide set about
    // the same mean.
    std::vector<double> offsets(const std::vector<double>& middles, double width) const {
        std::vector<double> off;
        for (size_t i = 0; i < middles.size(); ++i)
            off.push_back(std::abs(middles[i] - (meanMiddle + width * (numbers[i] - meanNumber))));
        return off;
    }
    double origin(double width) const { return meanMiddle - width * meanNumber; }
};

std::optional<FittedCells> fitCells(const std::vector<double>& middles, double firstCell) {
    FittedCells fit;
    fit.numbers.assign(1, 0.0);
    for (size_t i = 1; i < middles.size(); ++i) {
        const double soFar = fit.numbers.back() >= 3
                                 ? (middles[i - 1] - middles[0]) / fit.numbers.back()
                                 : firstCell;
        const long n = std::lround((middles[i] - middles[i - 1]) / soFar);
        if (n < 1) return std::nullopt;
        fit.numbers.push_back(fit.numbers.back() + double(n));
    }
    const double count = double(middles.size());
    for (size_t i = 0; i < middles.size(); ++i) {
        fit.meanNumber += fit.numbers[i] / count;
        fit.meanMiddle += middles[i] / count;
    }
    double covariance = 0.0;
    double variance = 0.0;
    for (size_t i = 0; i < middles.size(); ++i) {
        covariance += (fit.numbers[i] - fit.meanNumber) * (middles[i] - fit.meanMiddle);
        variance += (fit.numbers[i] - fit.meanNumber) * (fit.numbers[i] - fit.meanNumber);
    }
    if (variance <= 0.0) return std::nullopt;
    fit.pitch = covariance / variance;
    return fit;
}

// The cells a terminal's line is set in, by the middles of its whole letters and digits (those of
// other signs stand off their cells' middles: a full stop left, a bracket towards what it holds):
// fitted over the whole line, they stand a whole number of cells apart and nearly all within a
// pixel (or an eighth of a cell, for cells a whole number of pixels wide; a fifth for those of
// cellOfTerminalLine) of their cell's middle. Marks holding several glyphs say nothing of where
// the middles are. No grid where they stand in no such cells, or where the letters are narrower
// than half a cell (the letters heading a spreadsheet's columns stand a column apart) or wider
// than a cell.
std::optional<CellGrid> gridOf(const std::vector<ReadSymbol>& line) {
    std::vector<const GlyphInk::Marks*> letters;
    for (const ReadSymbol& symbol : line)
        if (!symbol.marks.on.empty() && symbol.text.size() == 1 &&
            symbol.text.front().isLetterOrNumber())
            letters.push_back(&symbol.marks);
    if (letters.size() < kLeastGridGlyphs) return std::nullopt;
    std::vector<int> widths;
    for (const GlyphInk::Marks* marks : letters) widths.push_back(marks->box.width());
    std::nth_element(widths.begin(), widths.begin() + ptrdiff_t(widths.size() / 2), widths.end());
    const int usualWidth = widths[widths.size() / 2];
    std::vector<double> middles;
    for (const GlyphInk::Marks* marks : letters) {
        const double middle = marks->box.left() + marks->box.width() / 2.0;
        if (marks->box.width() < kSeveralGlyphsWidths * usualWidth &&
            (middles.empty() || middle > middles.back()))
            middles.push_back(middle);
    }
    if (middles.size() < kLeastGridGlyphs) return std::nullopt;
    std::vector<double> steps;
    for (size_t i = 1; i < middles.size(); ++i) steps.push_back(middles[i] - middles[i - 1]);
    // The narrowest step is of one cell, where any is (in a line of short words some glyphs'
    // marks are not whole, and most steps left are of several); the cell is then measured over
    // every step within a fifth of a cell (or a pixel) of a whole number of them.
    const double guess = *std::min_element(steps.begin(), steps.end());
    if (guess < 3.0) return std::nullopt;
    double total = 0.0;
    long cells = 0;
    for (double step : steps) {
        const long n = std::lround(step / guess);
        if (n < 1 || 5 * std::abs(step - double(n) * guess) > std::max(5.0, guess)) continue;
        total += step;
        cells += n;
    }
    if (cells == 0) return std::nullopt;
    const std::optional<FittedCells> fit = fitCells(middles, total / double(cells));
    if (!fit) return std::nullopt;
    // A terminal's cells are a whole number of pixels wide, and it draws each glyph at the same
    // place in its cell: most middles stand within half a pixel of their cell's, off only by
    // their glyph's own shape. Glyphs that only happen to stand about evenly (letters of
    // proportional type of about one width, its digits, all of one width, between spaces narrower
    // than they) do not keep so closely to such a step over many glyphs. Monospaced type that a
    // toolkit sets at a fraction of a pixel is found in cells only where its neighbouring whole
    // glyphs stand a whole number of cells apart (cellOfTerminalLine).
    const double fitted = fit->pitch;
    // Proportional type sets all its digits at one width, and a row of them between spaces
    // narrower than a digit ("Phone: (555) 401-0614") keeps to a step as closely as a terminal's
    // glyphs: the step tells cells only where letters, of widths of their own, keep to it too.
    const auto lettersKept = std::count_if(line.begin(), line.end(), [](const ReadSymbol& s) {
        return !s.marks.on.empty() && s.text.size() == 1 && s.text.front().isLetter();
    });
    bool wholePixels = std::abs(fitted - std::round(fitted)) <= kGridPitchFromWhole &&
                       middles.size() >= kLeastWholePixelGridGlyphs &&
                       size_t(lettersKept) >= kLeastWholePixelGridGlyphs;
    if (wholePixels) {
        std::vector<double> off = fit->offsets(middles, std::round(fitted));
        std::nth_element(off.begin(), off.begin() + ptrdiff_t(off.size() / 2), off.end());
        wholePixels = off[off.size() / 2] < kMostGlyphsOffTheirCells;
    }
    const bool terminalLine = cellOfTerminalLine(line) != 0;
    if (!wholePixels && !terminalLine) return std::nullopt;
    CellGrid grid;
    grid.pitch = wholePixels ? std::round(fitted) : fitted;
    grid.wholePixels = wholePixels;
    // A glyph fits in its cell, and fills at least half of it.
    if (grid.pitch < 3.0 || 2 * usualWidth < grid.pitch || usualWidth > grid.pitch + 1)
        return std::nullopt;
    grid.origin = fit->origin(grid.pitch);
    const double tolerance = std::max(1.0, grid.pitch / (terminalLine ? 5 : 8));
    size_t fitting = 0;
    for (double off : fit->offsets(middles, grid.pitch))
        if (off <= tolerance) ++fitting;
    if (10 * fitting < 9 * middles.size()) return std::nullopt;
    return grid;
}

}  // namespace

// Ink in a prepared image, for the question whether a sign's box holds any: anything darker than
// this. The faintest stroke of small smoothed type (a full stop of Inconsolata at 8 pixels) is
// about 190 at its darkest; what a prepared image has blanked out is white. A box a pixel wide
// holds no glyph of its own, only, at most, the smoothed edge of its neighbour's: there ink is
// darker than kInkLevel.
constexpr int kFaintestInkLevel = 224;

// The signs the engine read where the image it read holds no ink, in smoothed type outside a
// terminal's cells: in the blank between a table's cells it may make up a sign or two ("=",
// "\u00ab(", "\u2014_-") that no glyph stands for. Not a letter or a digit: the box the engine
// gives a letter may miss its glyph by a pixel or two (a "c" in a box a pixel wide before it),
// where a sign made up stands alone. A symbol that began a word hands the word on to the next
// symbol of it.
void dropInklessSymbols(UnitSymbols& lines, const QImage& prepared, bool smoothed) {
    if (!smoothed) return;
    const auto inkless = [&prepared](const ReadSymbol& symbol) {
        if (symbol.box.isNull() || std::any_of(symbol.text.begin(), symbol.text.end(),
                                               [](QChar c) { return c.isLetterOrNumber(); }))
            return false;
        const int level = symbol.box.width() > 1 ? kFaintestInkLevel : kInkLevel;
        const QRect box = symbol.box.intersected(prepared.rect());
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const uchar* row = prepared.constScanLine(y);
            if (std::any_of(row + box.left(), row + box.right() + 1,
                            [level](uchar v) { return v < level; }))
                return false;
        }
        return true;
    };
    for (std::vector<ReadSymbol>& line : lines) {
        if (cellOfTerminalLine(line) != 0) continue;
        std::vector<ReadSymbol> kept;
        kept.reserve(line.size());
        bool wordOpen = false;  // the last symbol dropped began a word none kept has taken yet
        ReadSymbol word;
        for (ReadSymbol& symbol : line) {
            if (symbol.startsWord) wordOpen = false;
            if (inkless(symbol)) {
                if (symbol.startsWord) {
                    wordOpen = true;
                    word = symbol;
                }
                continue;
            }
            if (wordOpen) {
                symbol.startsWord = true;
                symbol.wordBox = word.wordBox;
                symbol.wordConfidence = word.wordConfidence;
                wordOpen = false;
            }
            kept.push_back(std::move(symbol));
        }
        line = std::move(kept);
    }
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::vector<ReadSymbol>& line) { return line.empty(); }),
                lines.end());
}

// The least blank between the marks of two letters or digits of proportional type that a space
// parts, as a share of the letters' height: measured on the tuning captures of Tk, GTK, mupdf and
// dillo, at least a quarter (a quarter to 0.3 at 8-10 points, where pixels are coarse); glyphs of
// a terminal's line in neighbouring cells across a break the engine made ("172.97 .222") stand
// 0.22 of it apart.
constexpr double kLeastSpaceShareOfLetters = 0.25;

namespace {

// The least single glyphs the engine boxed in a line whose cells are found from its ink alone,
// and the least cells its ink spans.
constexpr size_t kLeastInkGridSymbols = 8;
// How deep the ink of a terminal's line falls at the edges of its cells: the columns at one place
// of every cell weigh at most this share of what the line's columns weigh on average. Measured on
// the tuning captures: the lines of terminals and editors whose cells show in their ink weigh 0.2
// or less there (FreeMono at 9 and 10 pixels, whose glyphs touch at half grey, 0.23 to 0.4), at
// a step a pixel off 0.6 and up; lines of proportional type (Tk, GTK, dillo, mupdf) 0.3 and up at
// their best step, and as low only at steps where the engine's boxes stray from the cells.
constexpr double kCellEdgeInkShare = 0.5;
// The least share of a line's boxed glyphs whose middles stand within a quarter of a cell of
// their cells' middles. Measured on the tuning captures: 0.9 and up on nearly every line of
// terminals and editors; 0.45 to 0.8 on lines of proportional type whose ink falls deep enough at
// some step, a few up to 0.92 (these the marks show to be proportional: setInProportionalType).
constexpr double kLeastBoxesInCells = 0.85;

// The engine's box of each single glyph of a line, in image pixels (null for others).
std::vector<QRectF> glyphBoxesOf(const std::vector<ReadSymbol>& line,
                                 const TextRegionFinder::Prepared& prepared) {
    std::vector<QRectF> boxes(line.size());
    for (size_t i = 0; i < line.size(); ++i)
        if (!line[i].box.isNull() && line[i].text.size() == 1)
            boxes[i] = imageBoxOf(prepared, line[i].box);
    return boxes;
}

// The rows from a line's usual glyph's top to its usual glyph's bottom (the medians of its
// glyphs' boxes' tops and bottoms, in image pixels): the letters' bodies. None where they are
// fewer than kLeastLetterHeight.
std::optional<std::pair<int, int>> bodyRowsOf(std::vector<double> tops,
                                              std::vector<double> bottoms) {
    std::nth_element(tops.begin(), tops.begin() + ptrdiff_t(tops.size() / 2), tops.end());
    std::nth_element(bottoms.begin(), bottoms.begin() + ptrdiff_t(bottoms.size() / 2),
                     bottoms.end());
    const int top = int(std::floor(tops[tops.size() / 2]));
    const int bottom = int(std::ceil(bottoms[bottoms.size() / 2])) - 1;
    if (bottom - top + 1 < kLeastLetterHeight) return std::nullopt;
    return std::pair(top, bottom);
}

// The cells of a terminal's line whose glyphs the engine's boxes do not hold whole (glyphs that
// touch their neighbours at half grey, boxes a pixel or two wider than the ink), found from the
// ink: a terminal draws every glyph in a cell a whole number of pixels wide, and the columns at the
// cells' edges weigh far less than the others. The engine's words tell about how wide a cell is
// (the median step between the middles of a word's glyphs); of the whole numbers of pixels
// within a pixel of that, the one at whose edges the ink falls deepest is the cell, its middle
// where the line's ink weighs most within the cell, and nearly all the engine's boxes stand in
// such cells. `rows` is set to the rows of the line's glyphs: from the top of the tallest to the
// bottom of the usual one (the baseline). No cells where the ink falls so deep at no step, or the
// boxes stand off the cells: proportional type. `boxes` are the line's glyph boxes (glyphBoxesOf).
std::optional<CellGrid> gridOfInk(const std::vector<ReadSymbol>& line,
                                  const std::vector<QRectF>& boxes, const GlyphInk& ink,
                                  QRect& rows) {
    std::vector<double> tops;
    std::vector<double> bottoms;
    double left = std::numeric_limits<double>::max();
    double right = std::numeric_limits<double>::lowest();
    for (const QRectF& box : boxes)
        if (!box.isNull()) {
            tops.push_back(box.top());
            bottoms.push_back(box.bottom());
            left = std::min(left, box.left());
            right = std::max(right, box.right());
        }
    if (tops.size() < kLeastInkGridSymbols) return std::nullopt;
    // Each word's step, as many times as it has steps.
    std::vector<double> steps;
    for (size_t i = 0; i < line.size();) {
        size_t end = i + 1;
        while (end < line.size() && !line[end].startsWord) ++end;
        std::vector<double> middles;
        for (size_t j = i; j < end; ++j)
            if (!boxes[j].isNull()) middles.push_back(boxes[j].center().x());
        if (end - i == middles.size() && middles.size() >= 3) {
            const double step = (middles.back() - middles.front()) / double(middles.size() - 1);
            steps.insert(steps.end(), middles.size() - 1, step);
        }
        i = end;
    }
    if (steps.size() + 1 < kLeastInkGridSymbols) return std::nullopt;
    std::nth_element(steps.begin(), steps.begin() + ptrdiff_t(steps.size() / 2), steps.end());
    const double step = steps[steps.size() / 2];
    // The letters' bodies.
    const std::optional<std::pair<int, int>> body = bodyRowsOf(tops, bottoms);
    if (!body) return std::nullopt;
    const auto [top, bottom] = *body;
    const QRect span(QPoint(int(std::floor(left)), top), QPoint(int(std::ceil(right)) - 1, bottom));
    const std::vector<int> columns = ink.inkPerColumn(span);
    std::optional<CellGrid> best;
    double deepest = kCellEdgeInkShare;
    for (int pitch = std::max(3, int(std::floor(step)) - 1); pitch <= int(std::ceil(step)) + 1;
         ++pitch) {
        if (span.width() < int(kLeastInkGridSymbols) * pitch) continue;
        std::vector<double> sums(size_t(pitch), 0.0);
        std::vector<int> counts(size_t(pitch), 0);
        double total = 0.0;
        // The ink's weight around the cell, as a direction: its mean is the middle of the cell.
        double across = 0.0;
        double along = 0.0;
        const double turn = 2 * std::numbers::pi / pitch;
        for (int x = 0; x < span.width(); ++x) {
            const int at = span.left() + x;
            const size_t phase = size_t(((at % pitch) + pitch) % pitch);
            sums[phase] += columns[size_t(x)];
            ++counts[phase];
            total += columns[size_t(x)];
            across += columns[size_t(x)] * std::cos(turn * (at + 0.5));
            along += columns[size_t(x)] * std::sin(turn * (at + 0.5));
        }
        if (total <= 0.0) continue;
        double least = std::numeric_limits<double>::max();
        for (size_t phase = 0; phase < sums.size(); ++phase)
            least = std::min(least, sums[phase] / std::max(1, counts[phase]));
        const double share = least / (total / span.width());
        if (share >= deepest) continue;
        deepest = share;
        CellGrid grid;
        grid.pitch = pitch;
        grid.wholePixels = true;
        double middle = std::atan2(along, across) / turn;
        middle += pitch * std::floor((span.left() - middle) / pitch);
        grid.origin = middle;
        best = grid;
    }
    if (!best) return std::nullopt;
    // The engine's boxes of a terminal's glyphs stand in their cells, their middles near the
    // cells' middles; those of proportional type that happens to keep to a step stray from them.
    size_t inCells = 0;
    for (const QRectF& box : boxes) {
        if (box.isNull()) continue;
        const double middle = box.center().x();
        if (std::abs(middle - (best->origin + best->pitch * best->cellAt(middle))) <=
            best->pitch / 4)
            ++inCells;
    }
    if (double(inCells) < kLeastBoxesInCells * double(tops.size())) return std::nullopt;
    const double tallest = *std::min_element(tops.begin(), tops.end());
    rows = QRect(QPoint(span.left(), int(std::floor(tallest))), QPoint(span.right(), bottom));
    return best;
}

// A box at most this many times as wide as the line's usual single glyph's box holds one glyph:
// the engine boxes two glyphs of small smoothed type that touch as one symbol twice as wide and
// its neighbour as a sliver (Noto Mono at 9 pixels, "du" in a box 10 pixels wide).
constexpr double kSingleGlyphBoxWidths = 1.4;
// How far off their cells' middles nine in ten of the engine's boxes of a terminal's single glyphs
// stand at most, as a share of a cell: nine in ten within a sixth of a cell, all within a quarter,
// on the tuning captures of small smoothed type whose glyphs touch (xterm's Noto Mono and Nimbus
// Mono at 9 pixels, urxvt's Inconsolata at 8); a narrow letter of proportional type beside a wide
// one stands up to half a cell off.
constexpr double kBoxOffCellShare = 0.2;
// How far off their cells' middles half of those boxes stand at most, as a share of a cell: up to
// 0.065 on those captures' lines, from 0.075 up on lines of small proportional type whose glyphs
// touch (Tk's FreeSerif at 8 points) and happen to keep about to a step.
constexpr double kMostBoxesOffCellShare = 0.07;

// Whether most of a line's glyphs touch their neighbours: the engine's boxes hold fewer than two
// in three of its symbols as marks of one glyph each (marks no wider than kSingleGlyphBoxWidths
// times the usual), as in small smoothed monospaced type, where two glyphs that touch make one
// mark as wide as a proportional font's wide letter. Proportional type's glyphs stand apart, and
// the boxes hold most of them whole one by one (setInProportionalType).
bool glyphsTouch(const std::vector<ReadSymbol>& line) {
    std::vector<int> widths;
    for (const ReadSymbol& symbol : line)
        if (!symbol.marks.on.empty()) widths.push_back(symbol.marks.box.width());
    const auto boxed = std::count_if(line.begin(), line.end(),
                                     [](const ReadSymbol& symbol) { return !symbol.box.isNull(); });
    if (widths.empty()) return boxed > 0;
    std::nth_element(widths.begin(), widths.begin() + ptrdiff_t(widths.size() / 2), widths.end());
    const double widest = kSingleGlyphBoxWidths * widths[widths.size() / 2];
    const auto single = std::count_if(widths.begin(), widths.end(),
                                      [widest](int width) { return width <= widest; });
    return 3 * single < 2 * boxed;
}

// The cells of a terminal's line whose glyphs touch, found from the middles of the engine's boxes
// of its single glyphs (gridOfInk asks for cells a whole number of pixels wide, at whose edges
// the ink falls deep): a terminal's glyphs, narrow or wide, stand at one step, a fraction of a
// pixel too where a toolkit sets them so, and the engine's boxes of them, a whole number of
// cells apart across its spaces too, nearly all within a fifth of a cell of their cells' middles.
// Proportional type keeps to no such step: its narrow letters stand closer to their neighbours,
// and a space parts words by less than a letter's width. Boxes wider than one glyph's say
// nothing. `rows` is set as by gridOfInk.
std::optional<CellGrid> gridOfBoxes(const std::vector<QRectF>& boxes, const GlyphInk& ink,
                                    QRect& rows) {
    std::vector<double> widths;
    std::vector<double> tops;
    std::vector<double> bottoms;
    for (const QRectF& box : boxes)
        if (!box.isNull()) {
            widths.push_back(box.width());
            tops.push_back(box.top());
            bottoms.push_back(box.bottom());
        }
    if (widths.size() < kLeastInkGridSymbols) return std::nullopt;
    std::nth_element(widths.begin(), widths.begin() + ptrdiff_t(widths.size() / 2), widths.end());
    const double usualWidth = widths[widths.size() / 2];
    std::vector<double> middles;
    for (const QRectF& box : boxes)
        if (!box.isNull() && box.width() <= kSingleGlyphBoxWidths * usualWidth &&
            (middles.empty() || box.center().x() > middles.back() + 1.0))
            middles.push_back(box.center().x());
    if (middles.size() < kLeastInkGridSymbols || 3 * middles.size() < 2 * widths.size())
        return std::nullopt;
    std::vector<double> steps;
    for (size_t i = 1; i < middles.size(); ++i) steps.push_back(middles[i] - middles[i - 1]);
    std::vector<double> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 4), sorted.end());
    const double guess = sorted[sorted.size() / 4];
    if (guess < 3.0) return std::nullopt;
    // Each box's cell along the line and the cells fitted to all of them at once, as in gridOf.
    const std::optional<FittedCells> fit = fitCells(middles, guess);
    if (!fit) return std::nullopt;
    CellGrid grid;
    grid.pitch = fit->pitch;
    grid.origin = fit->origin(grid.pitch);
    if (grid.pitch < 3.0) return std::nullopt;
    std::vector<double> off = fit->offsets(middles, grid.pitch);
    for (double& share : off) share /= grid.pitch;
    const auto fitting = std::count_if(off.begin(), off.end(),
                                       [](double share) { return share <= kBoxOffCellShare; });
    if (10 * size_t(fitting) < 9 * middles.size()) return std::nullopt;
    std::nth_element(off.begin(), off.begin() + ptrdiff_t(off.size() / 2), off.end());
    if (off[off.size() / 2] > kMostBoxesOffCellShare) return std::nullopt;
    const std::optional<std::pair<int, int>> body = bodyRowsOf(tops, bottoms);
    if (!body) return std::nullopt;
    const auto [top, bottom] = *body;
    // The tall glyphs' tops: those of a quarter of the boxes, as capitals, digits and letters with
    // ascenders are; a box astray up into the line above, where small type is set close, is not
    // taken for one, or a cell would hold that line's ink.
    std::nth_element(tops.begin(), tops.begin() + ptrdiff_t(tops.size() / 4), tops.end());
    const int tall = int(std::floor(tops[tops.size() / 4]));
    const int left = int(std::floor(middles.front()));
    const int right = int(std::ceil(middles.back()));
    // The engine's boxes of small type reach above its glyphs, into the line above where lines
    // are set close (Inconsolata at 8 pixels, a line every 9): the glyphs' rows end upwards at the
    // first row blank all along the line.
    int inkTop = tall;
    for (int y = top; y >= tall; --y)
        if (!ink.anyInkIn(QRect(QPoint(left, y), QPoint(right, y)))) {
            inkTop = y + 1;
            break;
        }
    rows = QRect(QPoint(left, inkTop), QPoint(right, bottom));
    return grid;
}

// A box of one symbol at most this many cells wide stands in one cell: wider, it holds a
// neighbour's glyph too (a smoothed "ti" that touches, boxed as "t"), and its middle stands
// between two cells.
constexpr double kOneCellBoxWidth = 1.2;

// Where the engine began a word at a symbol that the cells place beside ink, a space the pixels
// do not show: the symbol stands in its cell, and the cell before it holds ink under the middle
// of its neighbour's box, which holds no cell with ink further from it that no symbol stands in; or
// the other way round (the neighbour's box holds two glyphs or none, as "<yuki.lopez@example.com"
// whose ".com>" the engine boxed as the full stop, then read ". com"). Where the neighbour's box
// holds more cells with ink than its one glyph, the engine lost a glyph there ("notes txt" of
// "notes.txt", the full stop boxed with the "s"), and its space stands. `inked` tells whether a
// cell holds ink away from its sides.
template <typename Inked>
void joinBesideInkedCells(const std::vector<ReadSymbol>& line,
                          const TextRegionFinder::Prepared& prepared, const CellGrid& grid,
                          const Inked& inked, std::vector<signed char>& starts) {
    std::vector<QRectF> boxes(line.size());
    for (size_t i = 0; i < line.size(); ++i)
        if (!line[i].box.isNull()) boxes[i] = imageBoxOf(prepared, line[i].box);
    const double pitch = grid.pitch;
    const auto middleOf = [&grid](int n) { return grid.origin + double(n) * grid.pitch; };
    const auto cellOfBox = [&](size_t i) -> std::optional<int> {
        const QRectF& box = boxes[i];
        if (box.isNull() || line[i].text.size() != 1 || box.width() > kOneCellBoxWidth * pitch)
            return std::nullopt;
        const int cell = grid.cellAt(box.center().x());
        if (std::abs(box.center().x() - middleOf(cell)) > pitch / 3) return std::nullopt;
        return cell;
    };
    std::vector<std::optional<int>> cells(line.size());
    std::vector<int> standing;
    for (size_t i = 0; i < line.size(); ++i)
        if ((cells[i] = cellOfBox(i))) standing.push_back(*cells[i]);
    // Whether `box` holds cell `n` (its middle) with ink, and beyond it, away from the symbol
    // beside (`away` cells on), no other cell with ink that no symbol stands in.
    const auto holdsOnly = [&](const QRectF& box, int n, int away) {
        if (box.left() > middleOf(n) || box.right() < middleOf(n) || !inked(n)) return false;
        for (int k = n + away; middleOf(k) >= box.left() && middleOf(k) <= box.right(); k += away)
            if (inked(k) && std::find(standing.begin(), standing.end(), k) == standing.end())
                return false;
        return true;
    };
    for (size_t i = 1; i < line.size(); ++i) {
        if (starts[i] != -1 || !line[i].startsWord || boxes[i - 1].isNull() || boxes[i].isNull())
            continue;
        const std::optional<int> before = cells[i - 1];
        const std::optional<int> after = cells[i];
        if (before && after) {
            if (*after - *before == 1 && inked(*before) && inked(*after)) starts[i] = 0;
        } else if (after) {
            if (boxes[i - 1].left() < boxes[i].left() && inked(*after) &&
                holdsOnly(boxes[i - 1], *after - 1, -1))
                starts[i] = 0;
        } else if (before) {
            if (boxes[i].right() > boxes[i - 1].right() && inked(*before) &&
                holdsOnly(boxes[i], *before + 1, 1))
                starts[i] = 0;
        }
    }
}

// Where words begin in a terminal's line whose glyphs the engine's boxes do not hold whole, by the
// cells of its ink (gridOfInk) or, where its glyphs touch, of the engine's boxes of them
// (gridOfBoxes), as wordsByCells says: a symbol stands in the cell its box's
// middle is in, where that is within a third of a cell of the cell's middle. Two neighbouring
// symbols in neighbouring cells that both hold ink are of one word, whatever the engine made of
// the blank between them ("36ab3 7d53dead" of a hash, "index_items (in dex,"); two with only
// empty cells between them are two words. -1 where the cells say nothing (a box off its cell or
// wider than one, a glyph the engine lost between two symbols, a line the marks show to be set
// in proportional type).
std::vector<signed char> wordsByInkCells(const std::vector<ReadSymbol>& line, const GlyphInk& ink,
                                         const TextRegionFinder::Prepared& prepared) {
    std::vector<signed char> starts(line.size(), -1);
    const std::vector<QRectF> boxes = glyphBoxesOf(line, prepared);
    QRect rows;
    // Glyphs that touch make marks as wide as a proportional font's wide letters, and the line
    // looks set in such type; the engine's boxes of its single glyphs still keep to its cells.
    const bool touching = glyphsTouch(line);
    const bool proportional = setInProportionalType(line);
    if (proportional && !touching) return starts;
    std::optional<CellGrid> grid;
    if (!proportional) grid = gridOfInk(line, boxes, ink, rows);
    if (!grid && touching) grid = gridOfBoxes(boxes, ink, rows);
    if (!grid) return starts;
    const double pitch = grid->pitch;
    // Ink away from the cell's sides from the top of the letters to the baseline, or below it
    // down to half a letter's height, where an underscore's bar lies, unless that ink goes on
    // further down (the tops of the glyphs of a line set close below), as in wordsByCells.
    const int baseline = rows.bottom();
    const int under = baseline + rows.height() / 2;
    const auto inked = [&](int n) {
        const double left = grid->origin + (double(n) - 0.5) * pitch + pitch / 6;
        const double right = grid->origin + (double(n) + 0.5) * pitch - pitch / 6;
        const int from = int(std::ceil(left - 0.5));
        const int to = int(std::floor(right - 0.5));
        return ink.anyInkIn(QRect(QPoint(from, rows.top()), QPoint(to, baseline))) ||
               (ink.anyInkIn(QRect(QPoint(from, baseline + 1), QPoint(to, under))) &&
                !ink.anyInkIn(QRect(QPoint(from, under + 1), QPoint(to, under + 1))));
    };
    constexpr int kUnknown = std::numeric_limits<int>::min();
    std::vector<int> cells(line.size(), kUnknown);
    for (size_t i = 0; i < line.size(); ++i) {
        if (boxes[i].isNull() || boxes[i].width() > 1.5 * pitch) continue;
        const double middle = boxes[i].center().x();
        const int cell = grid->cellAt(middle);
        if (std::abs(middle - (grid->origin + cell * pitch)) <= pitch / 3) cells[i] = cell;
    }
    for (size_t i = 1; i < line.size(); ++i) {
        if (cells[i - 1] == kUnknown || cells[i] == kUnknown) continue;
        const int apart = cells[i] - cells[i - 1];
        if (apart == 1 && inked(cells[i - 1]) && inked(cells[i])) {
            starts[i] = 0;
        } else if (apart >= 2) {
            bool empty = true;
            for (int n = cells[i - 1] + 1; n < cells[i] && empty; ++n) empty = !inked(n);
            if (empty) starts[i] = 1;
        }
    }
    joinBesideInkedCells(line, prepared, *grid, inked, starts);
    return starts;
}

}  // namespace

// Where words begin in a terminal's line, by its cells rather than by the engine's gaps, which
// part a word after a full stop, a colon or before a bracket ("maria. lopez@example.org",
// "root@vm: /tmp#", "range (62)"): a space is an empty cell. Each whole glyph no wider than a
// cell stands in the cell of its middle (gridOf); the symbols between two such, whose boxes the
// engine set astray or which touch their neighbours, fill the cells with ink between them in
// order where they are as many, and so do those before the first and after the last as far as
// the engine's boxes of them reach. For each symbol, 1 where it begins a word after an empty cell
// or more, 0 where it stands in the cell after its neighbour's, -1 where the cells say nothing
// (more or fewer symbols than cells with ink, a line in no cells).
std::vector<signed char> wordsByCells(const std::vector<ReadSymbol>& line, const GlyphInk& ink,
                                      const TextRegionFinder::Prepared& prepared) {
    std::vector<signed char> starts(line.size(), -1);
    if (!ink.valid()) return starts;
    const std::optional<CellGrid> grid = gridOf(line);
    // Too few whole glyphs to tell the cells: the cells of the line's ink.
    if (!grid) return wordsByInkCells(line, ink, prepared);
    const auto [baseline, height] = baselineOf(line);
    if (height < kLeastLetterHeight) return starts;
    const double pitch = grid->pitch;
    // Whether a cell holds ink away from its sides, over which a neighbour's smoothing may reach:
    // from the top of the letters to the baseline, or below it down to half a letter's height,
    // where an underscore's bar lies, unless that ink goes on further down (the tops of the glyphs
    // of a line set close below).
    const auto inked = [&, baseline = baseline, height = height](int n) {
        const double left = grid->origin + (double(n) - 0.5) * pitch + pitch / 6;
        const double right = grid->origin + (double(n) + 0.5) * pitch - pitch / 6;
        const int from = int(std::ceil(left - 0.5));
        const int to = int(std::floor(right - 0.5));
        const int bottom = baseline + height / 2;
        return ink.anyInkIn(QRect(QPoint(from, baseline - height + 1), QPoint(to, baseline))) ||
               (ink.anyInkIn(QRect(QPoint(from, baseline + 1), QPoint(to, bottom))) &&
                !ink.anyInkIn(QRect(QPoint(from, bottom + 1), QPoint(to, bottom + 1))));
    };
    const auto width = [&line](size_t i) {
        return int(std::max<qsizetype>(1, line[i].text.size()));
    };
    // The first and last cells of each symbol, where known.
    constexpr int kUnknown = std::numeric_limits<int>::min();
    std::vector<int> first(line.size(), kUnknown);
    std::vector<int> last(line.size(), kUnknown);
    std::vector<size_t> anchors;
    // A whole glyph stands in a cell where its middle is about the cell's: a letter or a digit as
    // close as those the cells were fitted to, another sign within a third of a cell (a full
    // stop, a bracket stand off the middle) where the cells are a whole number of pixels wide,
    // else as close as a letter (a bracket after a proportional font's digit, all of one width,
    // stands about that far off). A glyph further off (after a space narrower than a cell, in
    // proportional type) says nothing of the cells.
    for (size_t i = 0; i < line.size(); ++i) {
        const QRect& box = line[i].marks.box;
        if (line[i].marks.on.empty() || box.width() > pitch + 1) continue;
        const double middle = box.left() + box.width() / 2.0;
        const int cell = grid->cellAt(middle);
        const bool letter = line[i].text.size() == 1 && line[i].text.front().isLetterOrNumber();
        if (std::abs(middle - (grid->origin + cell * pitch)) >
            (letter || !grid->wholePixels ? std::max(1.0, pitch / 5) : pitch / 3))
            continue;
        first[i] = cell;
        last[i] = first[i] + width(i) - 1;
        anchors.push_back(i);
    }
    if (anchors.empty()) return starts;
    // The symbols [from, to) fill the cells with ink of [firstCell, lastCell] in order, where they
    // are as many and each symbol's cells stand together; then words begin where cells part them.
    const auto fill = [&](size_t from, size_t to, int firstCell, int lastCell) {
        std::vector<int> cells;
        for (int n = firstCell; n <= lastCell; ++n)
            if (inked(n)) cells.push_back(n);
        size_t next = 0;
        for (size_t i = from; i < to; ++i) {
            const size_t w = size_t(width(i));
            if (next + w > cells.size() || cells[next + w - 1] - cells[next] != int(w) - 1)
                return false;
            first[i] = cells[next];
            last[i] = cells[next + w - 1];
            next += w;
        }
        return next == cells.size();
    };
    // Cells found only from neighbouring glyphs (not a whole number of pixels wide) may be a
    // proportional font's letters that happen to stand about evenly (a heading's "Car looked":
    // "r", a space and "l" are about one cell): there a word the engine began at a letter or
    // digit in the cell after another is joined to it only where their marks stand closer than a
    // space parts such type (kLeastSpaceShareOfLetters). Beside a sign, narrow in its cell, the
    // blank says nothing ("maria. lopez" of a monospace font a toolkit sets).
    const auto joinsByCells = [&, height = height](size_t i) {
        if (grid->wholePixels || !line[i].startsWord || !isLetterOrDigitSymbol(line[i - 1].text) ||
            !isLetterOrDigitSymbol(line[i].text))
            return true;
        const GlyphInk::Marks& before = line[i - 1].marks;
        const GlyphInk::Marks& after = line[i].marks;
        return !before.on.empty() && !after.on.empty() &&
               after.box.left() - before.box.right() - 1 < kLeastSpaceShareOfLetters * height;
    };
    const auto partByCells = [&](size_t from, size_t to) {
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
            starts[i] = first[i] - last[i - 1] > 1 ? 1 : joinsByCells(i) ? 0 : -1;
    };
    const auto imageBox = [&](size_t i) {
        return line[i].box.isNull() ? QRectF() : imageBoxOf(prepared, line[i].box);
    };
    // The symbols between two whole glyphs fill the cells with ink between them, stretch after
    // stretch, where the line is read glyph for glyph in its cells. A stretch where they do not
    // (a glyph the engine lost or read twice) says nothing; where as many stretches do not as do
    // (proportional type whose letters only happen to stand about evenly), the line's cells say
    // nothing but between neighbouring whole glyphs.
    std::vector<bool> fits(anchors.size(), false);
    int stretchesFit = 0;
    int stretchesNot = 0;
    for (size_t a = 1; a < anchors.size(); ++a) {
        const size_t from = anchors[a - 1];
        const size_t to = anchors[a];
        fits[a] = first[to] > last[from] && fill(from + 1, to, last[from] + 1, first[to] - 1);
        if (to > from + 1) ++(fits[a] ? stretchesFit : stretchesNot);
    }
    const bool glyphForGlyph =
        grid->wholePixels && (stretchesNot == 0 || stretchesFit > stretchesNot);
    for (size_t a = 1; a < anchors.size(); ++a)
        if (fits[a] && (glyphForGlyph || anchors[a] == anchors[a - 1] + 1))
            partByCells(anchors[a - 1] + 1, anchors[a] + 1);
    // Before the first whole glyph, from the cell the engine's box of the line's first symbol
    // begins in; after the last, to the cell the box of its last symbol ends in.
    const size_t head = anchors.front();
    if (const QRectF box = imageBox(0);
        head > 0 && !box.isNull() &&
        fill(0, head, grid->cellAt(box.left() + pitch / 2), first[head] - 1))
        partByCells(0, head + 1);
    const size_t tail = anchors.back();
    if (const QRectF box = imageBox(line.size() - 1);
        tail + 1 < line.size() && !box.isNull() &&
        fill(tail + 1, line.size(), last[tail] + 1, grid->cellAt(box.right() - pitch / 2)))
        partByCells(tail + 1, line.size());
    // Where a symbol's neighbour stands in no cell the cells found, the ink beside it tells; only
    // in cells a whole number of pixels wide (a proportional font's digits, all of one width,
    // may show cells, and the bracket before them stands in a space narrower than a cell).
    if (grid->wholePixels) joinBesideInkedCells(line, prepared, *grid, inked, starts);
    return starts;
}

// The longest run of underscores read from one bar, in glyphs: a longer bar is a rule or a field's
// line under text, not underscores. Not measured: identifiers such as "__init__" hold two.
constexpr long kLongestUnderscoreRun = 8;

// A run of underscores is one bar of ink, and the engine reads a bar two or more glyphs wide as
// one underscore ("__name_" for "__name__"). A lone "_" whose box holds a whole bar is read as
// as many underscores as the bar is glyphs wide, by the line's usual step between the middles of
// its whole glyphs. In a terminal's line, underscores the engine read as nothing are found in the
// empty cells between its glyphs (readLostUnderscores).
void readUnderscoreRuns(UnitSymbols& lines, const GlyphInk& ink,
                        const TextRegionFinder::Prepared& prepared) {
    const auto isUnderscore = [](const ReadSymbol& symbol) {
        return symbol.text == QStringLiteral("_");
    };
    for (std::vector<ReadSymbol>& line : lines) {
        if (ink.valid()) readLostUnderscores(line, ink, prepared);
        if (std::none_of(line.begin(), line.end(), isUnderscore)) continue;
        std::vector<int> steps = stepsBetweenWholeGlyphs(line, true);
        if (steps.size() < 3) continue;
        std::nth_element(steps.begin(), steps.begin() + ptrdiff_t(steps.size() / 2), steps.end());
        const int step = steps[steps.size() / 2];
        if (step < 4) continue;
        for (size_t i = 0; i < line.size(); ++i) {
            const GlyphInk::Marks& bar = line[i].marks;
            if (!isUnderscore(line[i]) || bar.on.empty() || 4 * bar.box.height() > step) continue;
            const bool besideAnother = (i > 0 && isUnderscore(line[i - 1])) ||
                                       (i + 1 < line.size() && isUnderscore(line[i + 1]));
            const auto glyphs = std::lround(2.0 * bar.box.width() / step);
            if (!besideAnother && glyphs >= 2 && glyphs <= kLongestUnderscoreRun)
                line[i].text = QString(qsizetype(glyphs), QLatin1Char('_'));
        }
    }
}

namespace {

// Where a symbol whose box is too narrow for a glyph, beside a whole glyph in its cell, read a
// glyph of its own: on its side of the whole glyph, between it and the nearest symbol boxed as a
// glyph, the ink that no symbol's box holds, its box then moved there ("M" of "M 1" boxed on the
// "1"); nowhere when no ink stands there, the engine having read one glyph twice ("#1", "si_");
// unknown when another symbol's box holds that ink.
enum class Astray { found, nowhere, unknown };

Astray strayReading(std::vector<ReadSymbol>& line, size_t stray, size_t whole, double cellWidth,
                    const GlyphInk& ink, const TextRegionFinder::Prepared& prepared) {
    const QRect glyph = line[whole].marks.box;
    int top = glyph.top();
    int bottom = glyph.bottom();
    for (const ReadSymbol& symbol : line)
        if (!symbol.marks.on.empty()) {
            top = std::min(top, symbol.marks.box.top());
            bottom = std::max(bottom, symbol.marks.box.bottom());
        }
    const auto boxedAsGlyph = [&](const ReadSymbol& symbol) {
        return !symbol.box.isNull() && 4 * symbol.box.width() >= cellWidth;
    };
    const QRectF unit(prepared.origin, QSizeF(prepared.image.size()) / prepared.scale);
    int left = int(std::ceil(unit.left()));
    int right = int(std::floor(unit.right())) - 1;
    if (stray < whole) {
        right = glyph.left() - 2;
        for (size_t i = stray; i-- > 0;)
            if (boxedAsGlyph(line[i])) {
                left = int(std::ceil(imageBoxOf(prepared, line[i].box).right()));
                break;
            }
    } else {
        left = glyph.right() + 2;
        for (size_t i = stray + 1; i < line.size(); ++i)
            if (boxedAsGlyph(line[i])) {
                right = int(std::floor(imageBoxOf(prepared, line[i].box).left())) - 1;
                break;
            }
    }
    if (right < left) return Astray::unknown;
    const QRect found = ink.inkIn(QRect(QPoint(left, top), QPoint(right, bottom)));
    if (found.isEmpty()) return Astray::nowhere;
    for (size_t i = 0; i < line.size(); ++i) {
        if (i == stray || line[i].box.isNull()) continue;
        const QRectF box = imageBoxOf(prepared, line[i].box);
        if (std::min(box.right(), found.right() + 1.0) -
                std::max(box.left(), double(found.left())) >
            found.width() / 2.0)
            return Astray::unknown;
    }
    const double s = prepared.scale;
    const QPointF from = (QPointF(found.topLeft()) - prepared.origin) * s;
    const QPointF to = (QPointF(found.bottomRight() + QPoint(1, 1)) - prepared.origin) * s;
    line[stray].box = QRect(QPoint(int(std::floor(from.x())), int(std::floor(from.y()))),
                            QPoint(int(std::ceil(to.x())) - 1, int(std::ceil(to.y())) - 1));
    line[stray].marks = ink.marksIn(imageBoxOf(prepared, line[stray].box));
    return Astray::found;
}

// The columns of a stroke's stem: the leftmost run of neighbouring columns whose ink runs down
// three quarters of the marks' height or more; {-1, -1} when no column does.
std::pair<int, int> stemOf(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    const auto isStem = [&](int x) {
        int run = 0;
        int longest = 0;
        for (int y = 0; y < h; ++y) {
            run = marks.at(x, y) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return 4 * longest >= 3 * h;
    };
    int stem = 0;
    while (stem < w && !isStem(stem)) ++stem;
    if (stem == w) return {-1, -1};
    int stemRight = stem;
    while (stemRight + 1 < w && isStem(stemRight + 1)) ++stemRight;
    return {stem, stemRight};
}

// Whether marks read as a capital "F" are a small "f": the top row of a capital's ink begins at
// its leftmost column, where its stem (or the serif left of it) meets its top bar; a small f's
// top is the hook that bends right from its stem, and its bar may jut out left of the stem.
bool isSmallF(const GlyphInk::Marks& marks) {
    if (marks.on.empty() || marks.box.width() < 3 || marks.box.height() < 5) return false;
    return !marks.at(0, 0);
}

// Whether marks read as a capital "L" are a small "l" of the fonts that draw it with a serif to
// the left of its stem's top and a foot to the right only ("ALL" for "All"): the stem, the
// leftmost columns of ink down three quarters of the height or more, has ink left of it in the top
// rows, none right of it there, and none left of it in the bottom rows. A capital L's stem has
// nothing left of it, or a serif on both sides of its top (a typewriter face's, whose foot may
// lose its serif on the left at small sizes).
bool isSmallL(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (marks.on.empty() || h < 6 || w < 3) return false;
    const auto [stem, stemRight] = stemOf(marks);
    if (stem <= 0) return false;
    const int quarter = std::max(1, h / 4);
    const auto inkIn = [&](int fromRow, int toRow, int fromColumn, int toColumn) {
        for (int y = fromRow; y < toRow; ++y)
            for (int x = fromColumn; x < toColumn; ++x)
                if (marks.at(x, y)) return true;
        return false;
    };
    return inkIn(0, quarter, 0, stem) && !inkIn(0, quarter, stemRight + 1, w) &&
           !inkIn(h - quarter, h, 0, stem);
}

// Whether marks read as "#" are a "$": one piece whose stem stands out above and below its S, so
// that its top row and its bottom row each hold one short run of ink (a third of its width at
// most), over each other. A "#"'s two strokes, upright or slanting, part both rows in two runs.
// Measured on a scratch corpus of 304 xterm captures: the 16 dollar signs of fixed and its kin
// read as "#" are stemmed so, and no "#" read there is; words read on xterm's fixed 95.4% ->
// 95.8%, on the tuning captures' 97.0% -> 97.1%.
bool isDollarSign(const GlyphInk::Marks& marks) {
    const int width = marks.box.width();
    const int height = marks.box.height();
    if (width < 3 || height < 5 || partsOf(marks).size() != 1) return false;
    // The one run of ink of row `y`, as its first and last column; none where it holds another
    // number of runs.
    const auto runOf = [&](int y) -> std::optional<std::pair<int, int>> {
        int first = -1;
        int last = -1;
        int runs = 0;
        for (int x = 0; x < width; ++x) {
            if (!marks.at(x, y)) continue;
            if (x == 0 || !marks.at(x - 1, y)) ++runs;
            if (first < 0) first = x;
            last = x;
        }
        if (runs != 1) return std::nullopt;
        return std::make_pair(first, last);
    };
    const auto top = runOf(0);
    const auto bottom = runOf(height - 1);
    const int widest = (width + 2) / 3;
    return top && bottom && top->second - top->first < widest &&
           bottom->second - bottom->first < widest && top->first <= bottom->second &&
           bottom->first <= top->second;
}

// Whether marks read as a stroke ("l", "I", "|", "i") are a "1" of the fonts that draw its flag
// slanting down to the left of its stem's top: the stem, the leftmost columns of ink down three
// quarters of the height or more, with nothing right of it in its upper half; left of it, in the
// rows above the middle, ink that reaches further out in a lower row than in the top row and steps
// out row by row down to there. An "l"'s serif, and a "1" whose flag is drawn flat, reach out
// furthest in the top row; an "i"'s dot stands apart, and a "1" whose flag falls apart when cut at
// half grey shows nothing left of its stem. Measured on tuning captures: the ones of fixed,
// Terminus, Noto Mono, Hack and Liberation Mono are flagged so, in bitmap and smoothed type alike;
// none of the glyphs read as "l", "I", "|" or "i" there that were no "1" is.
bool isFlaggedOne(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (marks.on.empty() || h < 6 || w < 3 || partsOf(marks).size() != 1) return false;
    const auto [stem, stemRight] = stemOf(marks);
    if (stem <= 0) return false;
    const int upper = h / 2;
    for (int y = 0; y < upper; ++y)
        for (int x = stemRight + 1; x < w; ++x)
            if (marks.at(x, y)) return false;
    // How far left of the stem each upper row's ink reaches: the column it begins at, or the
    // stem's where it has none there.
    std::vector<int> reach(size_t(upper), stem);
    for (int y = 0; y < upper; ++y)
        for (int x = stem - 1; x >= 0; --x)
            if (marks.at(x, y)) reach[size_t(y)] = x;
    const auto furthest = std::min_element(reach.begin(), reach.end());
    if (*furthest == stem || furthest == reach.begin()) return false;
    return std::is_sorted(reach.begin(), furthest + 1, std::greater<int>());
}

// Whether marks are an "@", whatever the engine read ("e", "g", "t", "G"): one stroke that rings
// an inner bowl with a hole of its own and opens out at its foot, so that left of the hole and
// above it the ink is crossed twice, the inner bowl's side and the outer ring's, with background
// open to the outside between them. The hole of an "e", a "g", an "a" or a "6" has one side of
// ink between it and the outside; a zero marked inside is parted into two holes or two parts.
// Measured on tuning captures: the "@"s of fixed, Hack, DejaVu Sans Mono and Noto Mono, read as
// "t", "g", "G" or "e", are crossed so; no other glyph there is.
bool isAtSign(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (marks.on.empty() || h < 7 || w < 5 || partsOf(marks).size() != 1) return false;
    const std::vector<QRect> holes = holesOf(marks);
    if (holes.size() != 1) return false;
    const QRect& hole = holes[0];
    // Whether, from the hole outwards, a run of ink, a run of background and a run of ink follow.
    const auto crossedTwice = [&](QPoint from, QPoint step) {
        int runs = 0;
        bool inInk = false;
        for (QPoint p = from; p.x() >= 0 && p.y() >= 0; p += step) {
            const bool ink = marks.at(p.x(), p.y());
            if (ink && !inInk) ++runs;
            inInk = ink;
        }
        return runs >= 2;
    };
    const QPoint middle = hole.center();
    return crossedTwice(QPoint(hole.left() - 1, middle.y()), QPoint(-1, 0)) &&
           crossedTwice(QPoint(middle.x(), hole.top() - 1), QPoint(0, -1));
}

// Whether marks are a tilde: one stroke across, wider than high, one run of ink in every column,
// with a crest in its left half above a trough in its right half, and at least one of its ends
// above that trough (it rises again to its right end, or, drawn two pixels high, its left end is
// the crest) or its crest all in its left half (a faint tilde of small type, cut at half grey: a
// bump left of its middle over a flat stroke). A dash is flat; a caret's crest is in its middle,
// and both its ends are low.
bool isWave(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (marks.on.empty() || h < 2 || 2 * w < 3 * h || partsOf(marks).size() != 1) return false;
    // The middle of each column's run, in half pixels down from the marks' top.
    std::vector<int> middle(size_t(w), 0);
    for (int x = 0; x < w; ++x) {
        int top = -1;
        int bottom = -1;
        for (int y = 0; y < h; ++y) {
            if (!marks.at(x, y)) continue;
            if (bottom >= 0 && bottom < y - 1) return false;
            if (top < 0) top = y;
            bottom = y;
        }
        if (top < 0) return false;
        middle[size_t(x)] = top + bottom;
    }
    const int crest = *std::min_element(middle.begin(), middle.begin() + w / 2);
    const int trough = *std::max_element(middle.begin() + (w + 1) / 2, middle.end());
    const bool crestLeftOfMiddle =
        std::find(middle.begin() + w / 2, middle.end(), crest) == middle.end();
    return crest < trough &&
           (middle.front() < trough || middle.back() < trough || crestLeftOfMiddle);
}

// Whether marks are a slash: one stroke leaning right, one run of ink in every row, each row's run
// beginning and ending at or right of the run of the row below, and stepping right between the
// bottom row, the middle one and the top one. A small "f"'s bar or a "t"'s juts out left of the
// stem below it or right of the stem above it, and an "f"'s hook bends back left or parts its row
// in two runs; an "r"'s arm steps right in its top rows only, over a stem that stands upright.
// Measured on tuning captures: the slashes of fixed, Terminus, FreeMono and Nimbus Mono PS drawn
// without smoothing, 5 to 11 pixels high, are strokes so; no glyph read other than "/" there is,
// but for slashes read as "f", "\u00a2" or "\u201c".
bool isSlash(const GlyphInk::Marks& marks) {
    const int w = marks.box.width();
    const int h = marks.box.height();
    if (marks.on.empty() || h < 5 || w < 3) return false;
    // Where each row's run begins and ends.
    std::vector<int> first(size_t(h), -1);
    std::vector<int> last(size_t(h), -1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!marks.at(x, y)) continue;
            if (last[size_t(y)] >= 0 && last[size_t(y)] < x - 1) return false;
            if (first[size_t(y)] < 0) first[size_t(y)] = x;
            last[size_t(y)] = x;
        }
    if (std::find(first.begin(), first.end(), -1) != first.end()) return false;
    for (size_t y = 0; y + 1 < size_t(h); ++y)
        if (first[y] < first[y + 1] || last[y] < last[y + 1]) return false;
    const size_t middle = size_t(h / 2);
    return first.front() > first[middle] && first[middle] > first.back() &&
           last.front() > last[middle] && last[middle] > last.back();
}

// Glyphs that touch a neighbour (a small "f" whose bar runs into the "o" after it, "5G" of Hack
// at 9 pixels) are held whole by no box. In type drawn without smoothing, set in cells a whole
// number of pixels wide, a glyph is drawn within its cell: the ink of the cell a symbol's box
// stands in, over the rows of the line's whole glyphs, is its glyph cut from its neighbours at
// the cell's sides, and tells a small "f" read as a capital and a "G" read as a "6" as whole
// marks do. A box that stands off its cell's middle by a quarter of a cell went astray: it says
// nothing of which glyph it read.
void readTouchingGlyphsByCells(std::vector<ReadSymbol>& line, const GlyphInk& ink,
                               const TextRegionFinder::Prepared& prepared, const CellGrid& grid) {
    int top = std::numeric_limits<int>::max();
    int bottom = std::numeric_limits<int>::min();
    for (const ReadSymbol& symbol : line)
        if (!symbol.marks.on.empty()) {
            top = std::min(top, symbol.marks.box.top());
            bottom = std::max(bottom, symbol.marks.box.bottom());
        }
    if (top > bottom) return;
    for (ReadSymbol& symbol : line) {
        if (!symbol.marks.on.empty() || symbol.box.isNull() ||
            (symbol.text != QStringLiteral("F") && symbol.text != QStringLiteral("6")))
            continue;
        const double middle = imageBoxOf(prepared, symbol.box).center().x();
        const int cell = grid.cellAt(middle);
        const double cellMiddle = grid.origin + cell * grid.pitch;
        if (4 * std::abs(middle - cellMiddle) > grid.pitch) continue;
        const int left = int(std::ceil(cellMiddle - grid.pitch / 2 - 0.5));
        const int right = int(std::ceil(cellMiddle + grid.pitch / 2 - 0.5)) - 1;
        const GlyphInk::Marks cut = ink.marksCutIn(QRect(QPoint(left, top), QPoint(right, bottom)));
        if (symbol.text == QStringLiteral("F") && isSmallF(cut))
            symbol.text = QStringLiteral("f");
        else if (symbol.text == QStringLiteral("6") && isCapitalG(cut))
            symbol.text = QStringLiteral("G");
    }
}

}  // namespace

// Corrects the readings of the symbols of lines set in a terminal's cells (cellOf) by their
// marks: a glyph read twice is read once; zeros marked inside (markedZeroOf), ones flagged down
// to the left of their stem's top (isFlaggedOne), at signs (isAtSign), slashes (isSlash), G's
// (isCapitalG) and Q's (tailedGlyphOf); in type drawn without smoothing (a bitmap font), dots
// (dotsOf), the glyphs that hold a dot of their own (dottedGlyphOf), square brackets (bracketOf)
// and round ones (roundBracketOf). Returns the whole glyphs of those lines, for readGlyphsAlike to
// compare over all units. Lines of other type are left as they were read, but for a small "l" read
// as a capital (isSmallL), and a small "f" in type drawn without smoothing (isSmallF), which their
// whole marks tell in any line.
std::vector<DrawnGlyph> readAsDrawn(UnitSymbols& lines, const GlyphInk& ink,
                                    const TextRegionFinder::Prepared& prepared,
                                    bool withoutSmoothing) {
    std::vector<DrawnGlyph> drawn;
    for (size_t l = 0; l < lines.size(); ++l) {
        std::vector<ReadSymbol>& line = lines[l];
        // A small "l" read as the capital, wherever its marks are whole: its shape says so alone;
        // so does a small "f"'s, in type drawn without smoothing.
        for (ReadSymbol& symbol : line) {
            if (symbol.text == QStringLiteral("L") && isSmallL(symbol.marks))
                symbol.text = QStringLiteral("l");
            if (withoutSmoothing && symbol.text == QStringLiteral("F") && isSmallF(symbol.marks))
                symbol.text = QStringLiteral("f");
        }
        // The engine's boxes of a terminal's glyphs hold them whole, nearly all; where they do
        // not, its boxes went astray and say nothing of what it read.
        // Glyphs drawn in a fainter colour than the line's strongest (a prompt's green user and
        // blue path before its black command) have no ink cut at half way, and say nothing of
        // the boxes either way: the command's glyphs are read as drawn.
        const auto boxed =
            std::count_if(line.begin(), line.end(), [&ink, &prepared](const ReadSymbol& symbol) {
                return !symbol.box.isNull() && ink.holdsInk(imageBoxOf(prepared, symbol.box));
            });
        const auto whole = std::count_if(line.begin(), line.end(), [](const ReadSymbol& symbol) {
            return !symbol.marks.on.empty();
        });
        // In type drawn without smoothing, cells past wide marks only where they are one piece:
        // small scalable type drawn so touches corner to corner ("5G" of Hack at 9 pixels), where
        // a bitmap font's glyphs stand apart and a box holding two of them is a reading gone
        // astray. Measured on tuning captures: xterm's error in reading order 1.36% -> 1.31%, its
        // Inconsolata 3.87% -> 3.44%, its courier 0.68% -> 0.49%; over a scratch corpus of 304
        // other xterm captures 2.03% -> 1.97%, no capture worse. It holds with the marks that
        // wide kept out of the reading by shape and of the vote (below): with them, core
        // lucidatypewriter's "kim@" read "ki@@" and "+=" read "++".
        const int cell =
            cellOf(line, withoutSmoothing ? WideMarks::passedWhereJoined : WideMarks::passed);
        if (cell == 0) continue;
        // Where the boxes hold fewer of the glyphs whole, only the marks a box holds whole are
        // read, each on its own, and only a point's, in type drawn without smoothing (dotsOf: a
        // full stop read as a comma in a line whose other boxes went astray). Small smoothed
        // glyphs touch their neighbours at half grey, and the boxes of those hold no marks whole
        // however right they are: there three in four whole are enough, where the line's letters
        // show cells a whole number of pixels wide (gridOf; a proportional font's letters that
        // happen to keep to a step, found in cells of their neighbours only, lost letters read
        // "twice": "Skip" read "Sip"). Measured on tuning captures: words read on xterm 94.1% ->
        // 94.2%, on urxvt 92.1% -> 92.4%, over the half 95.1% -> 95.2%; two in three or four in
        // five read within a tenth of a point of three in four. So in type drawn without
        // smoothing too: the glyphs of a small scalable font drawn so touch their neighbours
        // corner to corner ("5G" of Hack at 9 pixels), and a line of a disk table there had no
        // glyph read by its marks (tuning captures: xterm's error in reading order 1.46% ->
        // 1.37%, words read 94.1% -> 94.2%).
        const std::optional<CellGrid> grid = gridOf(line);
        if (withoutSmoothing && grid && grid->wholePixels)
            readTouchingGlyphsByCells(line, ink, prepared, *grid);
        const bool boxesHold =
            grid && grid->wholePixels ? 4 * whole >= 3 * boxed : 10 * whole >= 9 * boxed;
        // Where the boxes of the line hold too few glyphs whole, a word whose boxes hold each of
        // its glyphs whole is read as drawn all the same: a bold prompt's glyphs touch and no box
        // holds them whole, where the command after it stands apart ("ls -l" read "1s -1").
        // Measured on a scratch corpus of 304 xterm captures: words read 93.4% -> 93.6%, on its
        // smoothed DejaVu Sans Mono 96.6% -> 97.3%, on its Hack 95.5% -> 95.8%.
        std::vector<bool> wordHeld(line.size(), boxesHold);
        if (!boxesHold)
            for (size_t first = 0; first < line.size();) {
                size_t end = first + 1;
                while (end < line.size() && !line[end].startsWord) ++end;
                bool held = true;
                for (size_t i = first; i < end && held; ++i)
                    held = !line[i].box.isNull() && !line[i].marks.on.empty();
                std::fill(wordHeld.begin() + ptrdiff_t(first), wordHeld.begin() + ptrdiff_t(end),
                          held);
                first = end;
            }
        if (!withoutSmoothing && std::none_of(wordHeld.begin(), wordHeld.end(), std::identity()))
            continue;
        // A glyph the engine read twice, as two symbols in one cell, is read once: as the one
        // whose box holds it whole.
        const double cellWidth = cell / 2.0 * prepared.scale;
        for (size_t i = 1; boxesHold && i < line.size(); ++i) {
            const QRect& a = line[i - 1].box;
            const QRect& b = line[i].box;
            if (a.isNull() || b.isNull() ||
                2 * std::abs(a.center().x() - b.center().x()) >= cellWidth)
                continue;
            // A box wider than a cell and a half holds several glyphs, its middle between them:
            // its symbol and its neighbour's read two glyphs ("about" read "aout" where the "o"
            // was boxed with the "b" before it).
            if (2 * a.width() > 3 * cellWidth || 2 * b.width() > 3 * cellWidth) continue;
            const bool firstWhole = !line[i - 1].marks.on.empty();
            size_t gone = i;
            if (firstWhole != line[i].marks.on.empty()) {
                // Both hold the same marks: the glyph was read twice over.
                if (!firstWhole || line[i - 1].marks.box != line[i].marks.box) continue;
            } else {
                gone = firstWhole ? i : i - 1;
                // A box too narrow for a glyph of the cell went astray from the glyph it read.
                if (4 * line[gone].box.width() < cellWidth &&
                    strayReading(line, gone, gone == i ? i - 1 : i, cellWidth, ink, prepared) !=
                        Astray::nowhere)
                    continue;
            }
            const size_t kept = gone == i ? i - 1 : i;
            if (line[gone].startsWord && gone < kept) {
                line[kept].startsWord = true;
                line[kept].wordBox = line[gone].wordBox;
                line[kept].wordConfidence = line[gone].wordConfidence;
            }
            line.erase(line.begin() + ptrdiff_t(gone));
            // The pair before the one that stays is looked at next.
            i = gone > 0 ? gone - 1 : 0;
        }
        std::vector<int> bottoms;
        std::vector<int> heights;
        for (const ReadSymbol& symbol : line) {
            const QChar first = symbol.text.isEmpty() ? QChar() : symbol.text.front();
            if (symbol.marks.on.empty() || !first.isLetterOrNumber()) continue;
            // Letters and digits stand on the baseline, but for those that hang below it.
            if (!QStringLiteral("gjpqyQ").contains(first))
                bottoms.push_back(symbol.marks.box.bottom());
            heights.push_back(symbol.marks.box.height());
        }
        if (bottoms.empty() || heights.empty()) continue;
        std::nth_element(bottoms.begin(), bottoms.begin() + ptrdiff_t(bottoms.size() / 2),
                         bottoms.end());
        std::nth_element(heights.begin(), heights.begin() + ptrdiff_t(heights.size() / 2),
                         heights.end());
        const int baseline = bottoms[bottoms.size() / 2];
        const int typeHeight = heights[heights.size() / 2];
        for (size_t i = 0; i < line.size(); ++i) {
            const GlyphInk::Marks& marks = line[i].marks;
            // Marks a cell and a half wide or more are glyphs that touch, held whole by one box:
            // they tell nothing of the shape of the one glyph the symbol stands for, and symbols
            // boxed so in different places would vote as one kind ("+=" read "++" where the "="
            // was boxed with its "+"). Measured on tuning captures: words read on xterm's fixed
            // 96.7% -> 96.9%, on vim's Liberation Mono 95.6% -> 96.0%, no family worse.
            if (marks.on.empty() || marks.box.width() > kSeveralGlyphsWidths * cell / 2.0) continue;
            if (withoutSmoothing && mayBeDots(line[i].text))
                if (const QString dots = dotsOf(marks, baseline, typeHeight); !dots.isEmpty())
                    line[i].text = dots;
            if (!wordHeld[i]) continue;
            if (withoutSmoothing)
                if (const QString dotted = dottedGlyphOf(marks, line[i].text, baseline);
                    !dotted.isEmpty())
                    line[i].text = dotted;
            if (withoutSmoothing && line[i].text.size() == 1 &&
                QStringLiteral("([{)]}").contains(line[i].text.front()))
                if (const QString bracket = bracketOf(marks); !bracket.isEmpty())
                    line[i].text = bracket;
            // A zero marked inside is read as another round glyph, a "G" as a "6".
            if (line[i].text.size() == 1 &&
                QStringLiteral("869@OoQDG").contains(line[i].text.front()))
                if (const MarkedZero zero = markedZeroOf(marks, ink.greyLevels(marks));
                    zero != MarkedZero::no) {
                    line[i].text = QStringLiteral("0");
                    if (zero == MarkedZero::byGreyLevels) {
                        size_t first = i;
                        while (first > 0 && !line[first].startsWord) --first;
                        line[first].wordConfidence =
                            std::min(line[first].wordConfidence, kZeroByGreyLevelsConfidence);
                    }
                }
            // Cut at half grey, a small smoothed zero falls apart; its grey levels tell it from
            // the digits the engine takes it for, on weaker evidence.
            if (!withoutSmoothing && line[i].text.size() == 1 &&
                QStringLiteral("869@").contains(line[i].text.front()) &&
                isSmoothedMarkedZero(marks, ink.greyLevels(marks))) {
                line[i].text = QStringLiteral("0");
                size_t first = i;
                while (first > 0 && !line[first].startsWord) --first;
                line[first].wordConfidence =
                    std::min(line[first].wordConfidence, kZeroByGreyLevelsConfidence);
            }
            if (line[i].text.size() == 1 && QStringLiteral("lI|i").contains(line[i].text.front()) &&
                isFlaggedOne(marks))
                line[i].text = QStringLiteral("1");
            if (withoutSmoothing && line[i].text == QStringLiteral("#") && isDollarSign(marks))
                line[i].text = QStringLiteral("$");
            if (line[i].text.size() == 1 && line[i].text != QStringLiteral("@") && isAtSign(marks))
                line[i].text = QStringLiteral("@");
            // A slash as tall as the line's type or taller, read as a letter or a sign of about
            // its shape ("/dev" read "fdev", "/home" read "\u201chome"). An "l" or an "I" stays: an
            // oblique face may draw it as such a stroke.
            if (line[i].text.size() == 1 &&
                QStringLiteral("ft\u00a2\u201c\u201d\u2018\u2019'")
                    .contains(line[i].text.front()) &&
                marks.box.height() >= typeHeight && isSlash(marks))
                line[i].text = QStringLiteral("/");
            if (line[i].text == QStringLiteral("6") && isCapitalG(marks))
                line[i].text = QStringLiteral("G");
            if (const QString tailed =
                    tailedGlyphOf(marks, line[i].text, baseline, withoutSmoothing);
                !tailed.isEmpty())
                line[i].text = tailed;
            // A round bracket is read as a square one, a brace or a stroke; one that hangs below
            // the baseline, as a letter or sign of about its shape (xterm's Hack at 9 pixels and
            // Inconsolata at 10 drawn without smoothing: "range(" read "ranget", "rangeg", or with
            // a cent sign). A "t" or a "c" of such a font can be a curve of one run per row too,
            // but stands on the baseline.
            const QChar read = line[i].text.size() == 1 ? line[i].text.front() : QChar();
            if (withoutSmoothing && !read.isNull() &&
                (QStringLiteral("[{]}l1I|").contains(read) ||
                 (QStringLiteral("tfgc<C\u00a2").contains(read) && marks.box.bottom() > baseline)))
                if (const QString round = roundBracketOf(marks); !round.isEmpty())
                    line[i].text = round;
            drawn.push_back({marks.key(baseline), ink.greyLevels(marks), cell, 0, l, i});
        }
    }
    return drawn;
}

// A mark alone at the start of its row, one of a column of alike marks on a terminal's rows
// (TextRegion::rowMark), is one glyph, which the engine, seeing it without a line of type around
// it, reads as something else ("~w", "N"): a tilde by its marks (isWave) is read as one. Whether
// it was read so; the engine's reading stays for any other mark.
bool readRowMark(UnitSymbols& lines, const GlyphInk& ink,
                 const TextRegionFinder::Prepared& prepared, const TextRegion& region) {
    if (!region.rowMark || region.ink.size() != 1 || !ink.valid()) return false;
    // The box of the mark's edges reaches a pixel or two beyond its ink, or, where the mark is
    // faint, holds only its middle: its ends step off the ground by less than the edge step. Its
    // ink is the parts of the ink up to two pixels around that box that reach into it (a frame's
    // side or a cursor may stand that near, apart from it).
    const QRect edges = region.ink.front();
    const GlyphInk::Marks around = ink.marksCutIn(edges.adjusted(-2, -2, 2, 2));
    QRect found;
    for (const QRect& part : partsOf(around))
        if (const QRect inImage = part.translated(around.box.topLeft()); inImage.intersects(edges))
            found |= inImage;
    const GlyphInk::Marks marks = ink.marksIn(QRectF(found));
    if (!isWave(marks)) return false;
    ReadSymbol tilde;
    tilde.text = QStringLiteral("~");
    tilde.box = preparedBoxOf(prepared, marks.box);
    tilde.startsWord = true;
    tilde.wordBox = tilde.box;
    tilde.wordConfidence = 1.0f;
    tilde.marks = marks;
    lines.assign(1, {std::move(tilde)});
    return true;
}

// Characters some fonts draw alike, or with the very same pixels.
bool lookAlikes(const QString& a, const QString& b) {
    static const QString groups[] = {QStringLiteral("l1I|"), QStringLiteral("O0")};
    if (a.size() != 1 || b.size() != 1) return false;
    return std::any_of(std::begin(groups), std::end(groups), [&](const QString& group) {
        return group.contains(a.front()) && group.contains(b.front());
    });
}

// Whether the symbol `at` of `line` stands among characters of the kind of `character` in its
// word: more of the word's other letters and digits are digits for a digit, letters for a letter.
bool amongItsKind(const std::vector<ReadSymbol>& line, size_t at, QChar character) {
    size_t first = at;
    while (first > 0 && !line[first].startsWord) --first;
    int same = 0;
    int other = 0;
    for (size_t i = first; i < line.size() && (i == first || !line[i].startsWord); ++i) {
        if (i == at || line[i].text.size() != 1) continue;
        const QChar c = line[i].text.front();
        if (c.isLetterOrNumber()) ++(c.isDigit() == character.isDigit() ? same : other);
    }
    return same > other;
}

// How far apart the grey levels of two drawings of one shape are: the largest difference of one
// pixel's level.
int greyDistance(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return 256;
    int distance = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        distance = std::max(distance, std::abs(int(uchar(a[i])) - int(uchar(b[i]))));
    return distance;
}

// The level of a glyph's ink among its grey levels (GlyphInk::greyLevels): the one furthest from
// the level of their first pixel, which lies outside the glyph's marks, on its background.
int inkLevelOf(const QByteArray& grey) {
    if (grey.isEmpty()) return -1;
    const int background = uchar(grey.front());
    int ink = background;
    for (const char level : grey)
        if (std::abs(int(uchar(level)) - background) > std::abs(ink - background))
            ink = uchar(level);
    return ink;
}

// How wide the strokes of a glyph's marks are, by the marks' key (GlyphInk::Marks::key): the
// median length of their runs along a row. A terminal's bold type is drawn in wider strokes.
int strokeOf(const QByteArray& shape) {
    constexpr qsizetype header = GlyphInk::Marks::kKeyHeader;
    const int width = GlyphInk::Marks::widthOfKey(shape);
    if (width <= 0) return 0;
    std::vector<int> runs;
    int run = 0;
    for (qsizetype i = header; i < shape.size(); ++i) {
        if (shape[i] != 0) ++run;
        const bool rowEnds = (i - header + 1) % width == 0;
        if ((shape[i] == 0 || rowEnds) && run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    if (runs.empty()) return 0;
    std::nth_element(runs.begin(), runs.begin() + ptrdiff_t(runs.size() / 2), runs.end());
    return runs[runs.size() / 2];
}

// The reading most of `readings` have, by half again over any other and at least
// kLeastAlikeGlyphs times; empty when there is none.
QString mostCommonReading(const std::map<QString, size_t>& readings) {
    if (readings.size() < 2) return {};
    const auto most =
        std::max_element(readings.begin(), readings.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    size_t next = 0;
    for (const auto& [reading, count] : readings)
        if (reading != most->first) next = std::max(next, count);
    if (most->second < size_t(kLeastAlikeGlyphs) || 2 * most->second < 3 * next) return {};
    return most->first;
}

// The window each unit of a terminal's glyphs stands in, as a number: the expanse of its
// background's grey level (the level of most of its box) that reaches its box, taken as far as
// that level goes without a break (4-connected). A window's or a panel's text stands on one such
// expanse, its lines, columns and the gaps of a table alike, where the reading blocks part the
// columns of one terminal; another window beside it stands on its own, across the frames,
// borders and desktop between them. Any other unit is a window of its own.
std::vector<size_t> windowsOf(const QImage& grey, const std::vector<UnitRead>& units) {
    std::vector<size_t> windows(units.size());
    for (size_t u = 0; u < units.size(); ++u) windows[u] = u + 1;
    if (std::all_of(units.begin(), units.end(),
                    [](const UnitRead& unit) { return unit.drawn.empty(); }))
        return windows;
    const int width = grey.width();
    std::vector<uint32_t> expanse(size_t(width) * size_t(grey.height()), 0);
    // Units keep their own number (1 to units.size()) unless they stand on an expanse; the
    // expanses are numbered after them.
    size_t next = units.size() + 1;
    std::vector<QPoint> todo;
    for (size_t u = 0; u < units.size(); ++u) {
        if (units[u].drawn.empty()) continue;
        // The level most of the box's pixels have: the estimate of a unit's background may be a
        // level or two off, and pixels of that level only the faint edges of its glyphs.
        const QRect box = units[u].area.intersected(grey.rect());
        const auto level = uchar(mostCommonLevel(histogramOf(grey, box)));
        QPoint seed(-1, -1);
        for (int y = box.top(); y <= box.bottom() && seed.x() < 0; ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (grey.constScanLine(y)[x] == level) {
                    seed = QPoint(x, y);
                    break;
                }
        if (seed.x() < 0) continue;
        if (const uint32_t known = expanse[size_t(seed.y()) * size_t(width) + size_t(seed.x())]) {
            windows[u] = known;
            continue;
        }
        const auto label = uint32_t(next++);
        windows[u] = label;
        expanse[size_t(seed.y()) * size_t(width) + size_t(seed.x())] = label;
        todo.assign(1, seed);
        while (!todo.empty()) {
            const QPoint p = todo.back();
            todo.pop_back();
            for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                const QPoint q = p + step;
                if (!grey.rect().contains(q)) continue;
                uint32_t& mark = expanse[size_t(q.y()) * size_t(width) + size_t(q.x())];
                if (mark != 0 || grey.constScanLine(q.y())[q.x()] != level) continue;
                mark = label;
                todo.push_back(q);
            }
        }
    }
    return windows;
}

// Glyphs of a terminal read differently here and there in one window's text (a lone "0" of one
// row of a table read as "O", the same glyph in the next rows read right) take their most common
// reading (kLeastAlikeGlyphs), by votes of the glyphs drawn as they are: of the same shape and
// cell, in the same window (windowsOf: another window beside it in the same font has its own
// readings, and a table of ones there says nothing of a shell's "l"), and of the same grey levels,
// the background around them included. Different characters may have one shape when cut at half
// grey ("l" and "1", "O" and "0" of a small smoothed font) and differ only in the faint pixels of
// their smoothing, so the grey levels decide, to within how far apart the text's own drawings of
// one character are: each glyph's nearest twin, a glyph of its shape read alike on its line, lies
// that far from it (the median over the window; nothing at all in a capture taken of the screen).
// Where a line's cells are a fraction of a pixel wide (an editor's text), one character is drawn
// at several offsets within its pixels and its grey levels tell nothing: there its shape decides
// (an editor's "readAll" read "readA11" among its other l's), but look-alikes and readings
// against another drawing stay as the engine read them. A reading taken on weak evidence,
// from a glyph read so only less than kUnlikeReadingsToOne times as often, lowers its word's
// confidence to the share of that reading.
void readGlyphsAlike(std::vector<UnitRead>& units, const std::vector<size_t>& windows) {
    struct Kind {
        size_t window;
        int cell;
        QByteArray shape;
        bool operator<(const Kind& other) const {
            return std::tie(window, cell, shape) < std::tie(other.window, other.cell, other.shape);
        }
    };
    std::map<Kind, std::vector<const DrawnGlyph*>> alike;
    for (size_t u = 0; u < units.size(); ++u)
        for (DrawnGlyph& glyph : units[u].drawn) {
            glyph.unit = u;
            alike[{windows[u], glyph.cell, glyph.shape}].push_back(&glyph);
        }
    const auto symbolOf = [&units](const DrawnGlyph& glyph) -> ReadSymbol& {
        return units[glyph.unit].symbols[glyph.line][glyph.symbol];
    };
    // How far apart drawings of one character are in each window's text: each glyph's distance to
    // its nearest twin on its line.
    std::map<size_t, std::vector<int>> twinDistances;
    for (const auto& [kind, places] : alike) {
        std::map<std::tuple<size_t, size_t, QString>, std::vector<const DrawnGlyph*>> twins;
        for (const DrawnGlyph* place : places)
            twins[{place->unit, place->line, symbolOf(*place).text}].push_back(place);
        for (const auto& [where, glyphs] : twins)
            for (const DrawnGlyph* glyph : glyphs) {
                int nearest = -1;
                for (const DrawnGlyph* twin : glyphs)
                    if (twin != glyph)
                        if (const int d = greyDistance(glyph->grey, twin->grey);
                            nearest < 0 || d < nearest)
                            nearest = d;
                if (nearest >= 0) twinDistances[kind.window].push_back(nearest);
            }
    }
    std::map<size_t, int> tolerance;
    for (auto& [window, distances] : twinDistances) {
        std::nth_element(distances.begin(), distances.begin() + ptrdiff_t(distances.size() / 2),
                         distances.end());
        tolerance[window] = distances[distances.size() / 2];
    }
    struct Change {
        const DrawnGlyph* glyph;
        QString reading;
        float share;  // of the reading taken, among the glyphs it was taken from; 1 when strong
    };
    // The glyphs of each shape by their grey levels, each set of levels with the readings of its
    // glyphs; and each window's drawings by what they read as: the sets of levels most of whose
    // glyphs read so.
    struct Drawing {
        const Kind* kind;
        const QByteArray* grey;
    };
    std::map<Kind, std::map<QByteArray, std::map<QString, size_t>>> byGrey;
    std::map<size_t, std::map<QString, std::vector<Drawing>>> drawingsReadAs;
    for (const auto& [kind, places] : alike) {
        std::map<QByteArray, std::map<QString, size_t>>& greys = byGrey[kind];
        for (const DrawnGlyph* place : places) ++greys[place->grey][symbolOf(*place).text];
        for (const auto& [levels, readings] : greys) {
            const auto most =
                std::max_element(readings.begin(), readings.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            const bool alone = std::none_of(readings.begin(), readings.end(), [&](const auto& r) {
                return r.first != most->first && r.second == most->second;
            });
            if (alone) drawingsReadAs[kind.window][most->first].push_back({&kind, &levels});
        }
    }
    std::vector<Change> changes;
    for (const auto& [kind, places] : alike) {
        if (places.size() < size_t(kLeastAlikeGlyphs)) continue;
        const auto found = tolerance.find(kind.window);
        const int apart = found == tolerance.end() ? 0 : found->second;
        // Where the line's cells are a fraction of a pixel wide, one character is drawn at
        // several offsets within its pixels and its grey levels differ from place to place: there
        // its shape decides alone, and the checks below keep look-alikes apart.
        const bool wholePixelCells = kind.cell % 2 == 0;
        const auto drawnAlike = [apart, wholePixelCells](const QByteArray& a, const QByteArray& b) {
            return !wholePixelCells || a == b || (apart > 0 && greyDistance(a, b) <= apart);
        };
        // The readings of the glyphs of each set of grey levels and of those drawn alike.
        const std::map<QByteArray, std::map<QString, size_t>>& greys = byGrey.at(kind);
        std::map<QByteArray, std::map<QString, size_t>> voters;
        for (const auto& [levels, readings] : greys) {
            std::map<QString, size_t>& votes = voters[levels];
            for (const auto& [other, theirs] : greys)
                if (drawnAlike(levels, other))
                    for (const auto& [reading, count] : theirs) votes[reading] += count;
        }
        const std::map<QString, std::vector<Drawing>>& drawings = drawingsReadAs[kind.window];
        for (const DrawnGlyph* place : places) {
            const std::map<QString, size_t>& readings = voters.at(place->grey);
            const QString& reading = symbolOf(*place).text;
            // In type drawn without smoothing every drawing of one character has the very same
            // pixels, and different characters never share them but for look-alikes: a glyph
            // drawn as the most common reading's glyphs are, read otherwise and unlike it in
            // shape ("4" read "d" beside a hash's other 4's), takes that reading on weak evidence
            // too, where the window shows its own reading drawn otherwise (below).
            const bool sharedPixels = !units[place->unit].smoothed;
            // Some fonts draw different characters alike, or with the very same pixels ("O" and
            // "0", "l" and "1" of a small font drawn without smoothing), and the engine may read
            // one glyph wrongly more often than not (a terminal font's "0" as "8"). The pixels
            // say a glyph is not what it was read as where the text has a drawing of its own of
            // that character, and that it is what most of its kind read as unless the text has
            // another drawing of that: a glyph takes the reading of its kind only where no
            // drawing of that reading speaks against it, and, on weak evidence or between
            // look-alikes, where the text shows its own reading drawn otherwise. Where it does
            // not, look-alikes of the very same pixels are told apart only by the word they
            // stand in (amongItsKind): "O" among digits is a zero, "O" of "Okafor" stays.
            // In type drawn without smoothing the same marks in another colour are the same
            // character (a prompt's green "u" beside the white ones): there only other marks are
            // another drawing, but for bolder ones in another colour. A terminal draws its bold
            // text, a prompt's colours most often, in strokes of its own: the bold blue "l" of a
            // prompt's "/var/log" says nothing of the black "l" of its "ls -l", where an editor's
            // magenta "1" of a number speaks against a black "1".
            const auto another = [&](const Drawing& d) {
                if (d.kind->cell != kind.cell) return true;
                if (!sharedPixels)
                    return d.kind->shape != kind.shape || !drawnAlike(*d.grey, place->grey);
                return d.kind->shape != kind.shape &&
                       (inkLevelOf(*d.grey) == inkLevelOf(place->grey) ||
                        strokeOf(d.kind->shape) <= strokeOf(kind.shape));
            };
            const auto drawnOtherwise = [&](const QString& character) {
                const auto drawn = drawings.find(character);
                return drawn != drawings.end() &&
                       std::any_of(drawn->second.begin(), drawn->second.end(), another);
            };
            // The pixels say a glyph is not what it was read as where the text has a drawing of
            // its own of that character, and, in type drawn without smoothing, where the glyph is
            // of one piece and the character is drawn with a dot of its own ("7" read "?"). In
            // such type that decides between look-alikes on a weaker majority too: an "l" read
            // "1" beside the text's 1's drawn otherwise ("ls -l" read "1s -1") is an "l".
            const auto notDrawnAs = [&](const QString& character) {
                return drawnOtherwise(character) ||
                       (sharedPixels && character.size() == 1 &&
                        QStringLiteral("?!ij:;").contains(character.front()) &&
                        partsOf(symbolOf(*place).marks).size() == 1);
            };
            QString most = mostCommonReading(readings);
            // In such type too, where the pixels speak against every reading of a glyph's kind
            // but one, had by two glyphs at least, that one is the glyph's, however few have it
            // ("w" read "u" more often than not, beside the text's u's drawn otherwise). Not
            // measured: a reading of one glyph alone may be the engine's stray guess.
            bool byElimination = false;
            if (sharedPixels && (most.isEmpty() || drawnOtherwise(most))) {
                size_t glyphs = 0;
                std::vector<QString> possible;
                for (const auto& [other, n] : readings) {
                    glyphs += n;
                    if (!notDrawnAs(other)) possible.push_back(other);
                }
                if (glyphs >= size_t(kLeastAlikeGlyphs) && possible.size() == 1 &&
                    readings.at(possible.front()) >= 2) {
                    most = possible.front();
                    byElimination = true;
                }
            }
            if (most.isEmpty() || reading == most) continue;
            const size_t count = readings.at(reading);
            const size_t majority = readings.at(most);
            if (byElimination) {
                changes.push_back({place, most, float(majority) / float(majority + count)});
                continue;
            }
            const bool strong = majority >= kUnlikeReadingsToOne * count;
            if (!strong && !sharedPixels && !alikeInShape(reading, most)) continue;
            const bool notItsReading = notDrawnAs(reading);
            const bool alike = lookAlikes(reading, most);
            if (alike && !strong && !(sharedPixels && notItsReading)) continue;
            if (drawnOtherwise(most)) continue;
            if ((alike || !strong) && !notItsReading &&
                !(alike && amongItsKind(units[place->unit].symbols[place->line], place->symbol,
                                        most.front())))
                continue;
            changes.push_back(
                {place, most, strong ? 1.0f : float(majority) / float(majority + count)});
        }
    }
    for (const Change& change : changes) {
        if (symbolOf(*change.glyph).readByFont) continue;
        symbolOf(*change.glyph).text = change.reading;
        if (change.share >= 1.0f) continue;
        std::vector<ReadSymbol>& line = units[change.glyph->unit].symbols[change.glyph->line];
        size_t first = change.glyph->symbol;
        while (first > 0 && !line[first].startsWord) --first;
        line[first].wordConfidence = std::min(line[first].wordConfidence, change.share);
    }
}

namespace {

// A glyph the engine left out takes the reading of the glyphs of its very pixels in its window
// only where at least this many of them read so, and this many times as many as read otherwise.
// Not measured: one glyph's reading may be the engine's stray guess, and a reading the window's
// glyphs of those pixels share with another is no evidence.
constexpr size_t kLeastTwinsOfALeftOutGlyph = 2;
constexpr size_t kLeftOutReadingsToOne = 3;

using ReadingsOfKinds = std::map<std::tuple<size_t, int, QByteArray>,
                                 std::vector<std::pair<const QByteArray*, QString>>>;

// The reading the glyphs of `kind` (window, cell, shape) share, those of grey levels `levels`
// only unless they are drawn without smoothing: had by kLeastTwinsOfALeftOutGlyph of them and
// kLeftOutReadingsToOne times as many as any other reading is. Empty when there is none.
QString readingOfTwins(const ReadingsOfKinds& readAs, const ReadingsOfKinds::key_type& kind,
                       bool sharedPixels, const QByteArray& levels) {
    const auto found = readAs.find(kind);
    if (found == readAs.end()) return {};
    std::map<QString, size_t> readings;
    for (const auto& [drawnLevels, reading] : found->second)
        if (sharedPixels || *drawnLevels == levels) ++readings[reading];
    const auto most =
        std::max_element(readings.begin(), readings.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
    if (most == readings.end() || most->second < kLeastTwinsOfALeftOutGlyph) return {};
    size_t others = 0;
    for (const auto& [reading, count] : readings)
        if (reading != most->first) others += count;
    return most->second >= kLeftOutReadingsToOne * others ? most->first : QString();
}

}  // namespace

// Glyphs of a terminal's line that the engine read as nothing: where it dropped a glyph, its
// boxes of the glyphs after it slip onto their neighbours' ("retries" read "retris", "photo.jpg"
// read "phoo. jpg"), the vote then reads each box by the glyph it holds ("retrie", "photo jpg"),
// and the glyph left over has no symbol; a full stop between two letters may be left out with no
// slip at all ("notes txt"). Between two whole glyphs two or more cells apart, a cell that holds
// a whole glyph of its own, drawn with the very pixels of glyphs read alike elsewhere in its
// window, is read as they are; in type drawn without smoothing, a point by its marks (dotsOf). A
// cell with no ink is a space, and a glyph drawn as none other in the window, or whose ink runs on
// into the next cell, stays unread.
void readGlyphsLeftOut(std::vector<UnitRead>& reads, const std::vector<Unit>& units,
                       const QImage& grey, const std::vector<size_t>& windows) {
    if (reads.size() != units.size() || windows.size() != reads.size()) return;
    // The readings of the windows' glyphs, taken on the first glyph left out.
    ReadingsOfKinds readAs;
    const auto readingsOfKinds = [&]() -> const ReadingsOfKinds& {
        if (readAs.empty())
            for (size_t v = 0; v < reads.size(); ++v)
                for (const DrawnGlyph& glyph : reads[v].drawn)
                    readAs[{windows[v], glyph.cell, glyph.shape}].emplace_back(
                        &glyph.grey, reads[v].symbols[glyph.line][glyph.symbol].text);
        return readAs;
    };
    // Where each glyph found goes: its unit, line and the symbol it goes before. All go in once
    // all are found, so that the places of the glyphs read stay where they were until then.
    struct Found {
        size_t unit;
        size_t line;
        size_t before;
        ReadSymbol symbol;
    };
    std::vector<Found> found;
    for (size_t u = 0; u < reads.size(); ++u) {
        // The unit's ink, measured on its first gap.
        std::optional<GlyphInk> inkOfUnit;
        const auto inkOf = [&]() -> const GlyphInk& {
            if (!inkOfUnit) inkOfUnit.emplace(grey, units[u].region);
            return *inkOfUnit;
        };
        const bool sharedPixels = !reads[u].smoothed;
        for (size_t l = 0; l < reads[u].symbols.size(); ++l) {
            const std::vector<ReadSymbol>& line = reads[u].symbols[l];
            const int cell = cellOf(line);
            // Smoothed glyphs in cells a fraction of a pixel wide are drawn at several offsets,
            // each with grey levels of its own: there no two drawings are the very same pixels.
            if (cell == 0 || (!sharedPixels && cell % 2 != 0)) continue;
            const auto [baseline, height] = baselineOf(line);
            if (height < kLeastLetterHeight) continue;
            for (size_t i = 1; i < line.size(); ++i) {
                const GlyphInk::Marks& a = line[i - 1].marks;
                const GlyphInk::Marks& b = line[i].marks;
                if (a.on.empty() || b.on.empty()) continue;
                // Both stand on the line's baseline: no mark of another row, no stray speck.
                const auto onTheLine = [&, baseline = baseline, height = height](const QRect& box) {
                    return box.bottom() >= baseline - height / 2 &&
                           box.bottom() <= baseline + height / 2 && box.top() <= baseline &&
                           box.top() >= baseline - height - height / 4;
                };
                if (!onTheLine(a.box) || !onTheLine(b.box)) continue;
                const int cells = cellsBetween(a, b, cell);
                if (cells < 2 || !inkOf().valid()) continue;
                const GlyphInk& ink = inkOf();
                const double from = a.box.left() + a.box.width() / 2.0;
                const double pitch = (b.box.left() + b.box.width() / 2.0 - from) / cells;
                for (int k = 1; k < cells; ++k) {
                    const double middle = from + k * pitch;
                    const int left =
                        std::max(a.box.right() + 1, int(std::lround(middle - pitch / 2)));
                    const int right =
                        std::min(b.box.left() - 1, int(std::lround(middle + pitch / 2)) - 1);
                    if (right < left) continue;
                    const QRect area(QPoint(left, baseline - height - height / 4),
                                     QPoint(right, baseline + height / 2));
                    const QRect glyphInk = ink.inkIn(area);
                    if (glyphInk.isEmpty()) continue;
                    // A glyph of the line reaches up to its baseline at least (a full stop's dot
                    // stands on it); ink only below it is the top of the row below.
                    if (glyphInk.top() > baseline) continue;
                    GlyphInk::Marks marks = ink.marksIn(QRectF(glyphInk));
                    if (marks.on.empty()) continue;
                    QString reading =
                        readingOfTwins(readingsOfKinds(), {windows[u], cell, marks.key(baseline)},
                                       sharedPixels, ink.greyLevels(marks));
                    // A point of a bitmap font is read by its marks where no twin says what it is.
                    if (reading.isEmpty() && sharedPixels)
                        reading = dotsOf(marks, baseline, height);
                    if (reading.isEmpty()) continue;
                    ReadSymbol symbol;
                    symbol.text = reading;
                    symbol.box = preparedBoxOf(reads[u].prepared, marks.box);
                    symbol.marks = std::move(marks);
                    found.push_back({u, l, i, std::move(symbol)});
                }
            }
        }
    }
    // From the end, so that the places found before stay where they were.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        std::vector<ReadSymbol>& line = reads[it->unit].symbols[it->line];
        line.insert(line.begin() + ptrdiff_t(it->before), std::move(it->symbol));
    }
}

namespace {

// A word with no letter or digit at an end of a line read with less confidence than this is the
// engine's reading of a widget beside the text: a check box read as "[" or "|", an entry's frame.
// Not measured: text's own signs at a line's ends (a prompt, a dash) read surely.
constexpr float kMinimumGlyphConfidence = 0.5f;
// Below this confidence a line is text only when most of it is in words of four letters or
// digits or more (a path's slashes counting as letters): what the engine makes of a picture's
// details reads unsurely as short words ("et Bo QR", "oot" for the corners of frames), while text
// read unsurely (a small bitmap font, a hash) still has long ones.
constexpr float kSureLineConfidence = 0.45f;
// A line read with next to no confidence at all is what the engine makes of shapes it cannot read
// (the cut corners of frames nested closely read as long runs of capitals at 0.0); text read
// unsurely, a hash or a small bitmap font, reads at 0.25 and up.
constexpr float kNoLineConfidence = 0.1f;
// The letters or digits of a long word (kSureLineConfidence).
constexpr qsizetype kLongWordLetters = 4;
// A line of one digit (a line number, a count) must be read this surely: a bar of a chart reads as
// "1" at up to 0.7 or so, a digit at 0.9 and up.
constexpr float kMinimumDigitLineConfidence = 0.9f;
// A line of closing brackets (the "}" of code) must be read this surely. Not measured: it guards
// against the bracket a frame's corner or a speck reads as unsurely.
constexpr float kMinimumBracketLineConfidence = 0.5f;

qsizetype lettersAndDigits(QStringView text) {
    return std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Characters that stand alone in text: a prompt, a dash, an operator, brackets, punctuation.
bool isTextPunctuation(QChar c) {
    static constexpr QStringView kPunctuation = u"$#%&*-+=:;,.!?/\\\"'()[]{}<>~_";
    return kPunctuation.contains(c);
}

// A word at an end of a line that is the reading of a widget rather than text: no letter or
// digit, and read unsurely or a lone sign that text does not use alone (a radio button read as
// "@" or "©", a scroll arrow as "»").
bool isWidgetGlyph(QStringView word, float confidence) {
    if (lettersAndDigits(word) > 0) return false;
    return confidence < kMinimumGlyphConfidence ||
           (word.size() == 1 && !isTextPunctuation(word.front()));
}

// How surely a word made only of strokes or of one letter repeated must be read to be text: "III",
// "www" and "lll" read surely; stripes and rows of dots read so at 0.6 or less.
constexpr float kSureWordConfidence = 0.8f;
// How surely a line of one letter or digit must be read: a column letter, a grade, a lone value.
// Not measured: it guards against the letter a speck or an icon reads as unsurely; a lone stroke
// must be read as surely as a digit line (kMinimumDigitLineConfidence).
constexpr float kMinimumLetterLineConfidence = 0.5f;

// Whether a word has the shape of a word of text: it holds a letter or digit, and unless read
// surely it is not one letter repeated ("eee", "llll": what rows of dots and stripes read as) nor
// made only of the strokes that bars and rules read as ("Il", "lI|").
bool isWordShaped(QStringView word, float confidence) {
    if (lettersAndDigits(word) == 0) return false;
    if (confidence >= kSureWordConfidence) return true;
    const QChar first = word.front().toLower();
    const bool oneLetterRepeated =
        word.size() >= 3 && first.isLetter() &&
        std::all_of(word.begin(), word.end(), [first](QChar c) { return c.toLower() == first; });
    if (oneLetterRepeated) return false;
    static constexpr QStringView kStrokes = u"lI|!";
    const bool onlyStrokes = word.size() >= 2 && std::all_of(word.begin(), word.end(), [](QChar c) {
                                 return kStrokes.contains(c);
                             });
    return !onlyStrokes;
}

// Whether a word of a line with fewer than two letters or digits is text: one letter or digit,
// alone or with the signs a short value has ("A", "x", "7", "5%", "-1", "$5", "#3", "1.", "(b)"),
// read with some confidence (a lone stroke, which bars and rules read as, surely); or closing
// brackets of code.
bool isShortText(QStringView text, float confidence) {
    static constexpr QStringView kBefore = u"-+$#(\u20ac\u00a3";
    static constexpr QStringView kAfter = u"%.,:;)";
    QStringView value = text;
    if (value.size() > 1 && kBefore.contains(value.front())) value = value.mid(1);
    if (value.size() > 1 && kAfter.contains(value.back())) value.chop(1);
    if (value.size() == 1 && value.front().isLetterOrNumber()) {
        // A stroke alone must be read surely; with a sign ("-1", "1.") it is a value.
        static constexpr QStringView kStrokeLike = u"1lIi";
        const bool stroke = text.size() == 1 && kStrokeLike.contains(value.front());
        return confidence >= (stroke ? kMinimumDigitLineConfidence : kMinimumLetterLineConfidence);
    }
    static constexpr QStringView kClosers = u"{}()[];,";
    return lettersAndDigits(text) == 0 && confidence >= kMinimumBracketLineConfidence &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return kClosers.contains(c); });
}

// The words [first, last) of `line` (with `words` standing for its words) that `keep` takes, as a
// line of their own: their text joined by single spaces, their characters and the box of them all.
template <typename Keep>
RecognizedLine withWords(const RecognizedLine& line, const QList<RecognizedWord>& words,
                         qsizetype first, qsizetype last, Keep keep) {
    RecognizedLine text;
    for (qsizetype i = first; i < last; ++i) {
        const RecognizedWord& word = words[i];
        if (!keep(i)) continue;
        if (!text.text.isEmpty()) text.text += QLatin1Char(' ');
        const qsizetype shift = text.text.size() - word.start;
        text.text += QStringView(line.text).mid(word.start, word.length);
        text.box = text.box.united(word.box);
        text.words.append({word.start + shift, word.length, word.box, word.confidence});
        for (const RecognizedCharacter& character : line.characters)
            if (character.start >= word.start && character.start < word.start + word.length)
                text.characters.append({character.start + shift, character.length, character.box});
    }
    return text;
}

// Signs that begin a table's cell alone: a dash or a sign for an empty value, a prompt, a bullet,
// brackets, quotes; not a star, which is what the dot of a chosen radio option reads as.
bool beginsText(QChar c) {
    static constexpr QStringView kSigns = u"-+#$%.()[]{}<>'\"\u2013\u2014\u2022\u2026";
    return c.isLetterOrNumber() || kSigns.contains(c);
}

}  // namespace

// The line without the widgets that begin the cells of a row (a radio button read as "=", "~" or
// "©"): a cell's first word of one or two signs that text does not begin a cell with.
RecognizedLine withoutCellWidgets(const RecognizedLine& line, const std::vector<QRect>& cells) {
    const auto cellOf = [&cells](const QRectF& box) {
        int best = -1;
        double bestOverlap = 0.0;
        for (size_t c = 0; c < cells.size(); ++c) {
            const double overlap = std::min(box.right(), double(cells[c].right() + 1)) -
                                   std::max(box.left(), double(cells[c].left()));
            if (overlap > bestOverlap) {
                bestOverlap = overlap;
                best = int(c);
            }
        }
        return best;
    };
    std::vector<bool> keep(size_t(line.words.size()), true);
    bool dropped = false;
    int previousCell = -2;
    for (qsizetype i = 0; i < line.words.size(); ++i) {
        const RecognizedWord& word = line.words[i];
        const int cell = cellOf(word.box);
        const QStringView text = QStringView(line.text).mid(word.start, word.length);
        if (cell != previousCell && !text.isEmpty() && text.size() <= 2 &&
            std::none_of(text.begin(), text.end(), beginsText)) {
            keep[size_t(i)] = false;
            dropped = true;
        }
        previousCell = cell;
    }
    if (!dropped) return line;
    RecognizedLine kept = withWords(line, line.words, 0, line.words.size(),
                                    [&keep](qsizetype i) { return keep[size_t(i)]; });
    kept.confidence = line.confidence;
    return kept;
}

// How surely a line alone among others (see isSpeck) whose words are of two letters or digits at
// most must be read: the specks of a busy picture read as "le", "fi" or "or" at up to 0.87 or so.
constexpr float kMinimumAloneShortLineConfidence = 0.9f;

// Whether a line read as text is what the engine makes of an icon or a speck of a picture: alone
// among other lines (neither a row of several cells nor one of a block of lines, with other lines
// elsewhere in the image), it has no word of two letters or digits, or only such short words read
// unsurely. A short value (a letter, a digit, a sign with a number) is text in a row or a column
// of others, or where it is all the image holds.
bool isSpeck(const RecognizedLine& line, bool alone) {
    if (!alone) return false;
    qsizetype longest = 0;
    for (const QStringView word : QStringView(line.text).split(QLatin1Char(' ')))
        longest = std::max(longest, lettersAndDigits(word));
    return longest < 2 || (longest < 3 && line.confidence < kMinimumAloneShortLineConfidence);
}

}  // namespace text_post_recognition

using namespace text_post_recognition;

std::optional<RecognizedLine> textOfRecognizedLine(RecognizedLine line, const LineInCells& cells) {
    const std::vector<bool>& drawnInCells = cells.wordsDrawnInCells;
    QList<RecognizedWord> words = line.words;
    if (words.isEmpty() && !line.text.isEmpty())
        words.append({0, line.text.size(), line.box, line.confidence});
    const auto textOf = [&line](const RecognizedWord& word) {
        return QStringView(line.text).mid(word.start, word.length);
    };
    const auto widget = [&](qsizetype i) {
        const bool inCells = size_t(i) < drawnInCells.size() && drawnInCells[size_t(i)];
        return !inCells && isWidgetGlyph(textOf(words[i]), words[i].confidence);
    };
    qsizetype first = 0;
    qsizetype last = words.size();
    while (first < last && widget(first)) ++first;
    while (last > first && widget(last - 1)) --last;

    qsizetype characters = 0;
    qsizetype shaped = 0;
    qsizetype longWords = 0;
    qsizetype alphanumeric = 0;
    bool hasLongWordReadAtAll = false;
    float confidenceSum = 0.0f;
    for (qsizetype i = first; i < last; ++i) {
        const QStringView word = textOf(words[i]);
        const qsizetype letters = lettersAndDigits(word);
        characters += word.size();
        alphanumeric += letters;
        confidenceSum += words[i].confidence;
        if (!isWordShaped(word, words[i].confidence)) continue;
        shaped += word.size();
        // A path's slashes part its names as its letters do: "/run" is as long a word as "root".
        if (letters + word.count(u'/') >= kLongWordLetters) longWords += word.size();
        hasLongWordReadAtAll = hasLongWordReadAtAll || (letters >= kLongWordLetters &&
                                                        words[i].confidence >= kNoLineConfidence);
    }
    if (first == last) return std::nullopt;
    const float confidence = confidenceSum / float(last - first);
    // A hash or a key reads unsurely as a whole, and the words beside it on its line may read at
    // nothing at all: such a line still has a long word read with some confidence.
    if (confidence < kNoLineConfidence && !hasLongWordReadAtAll && !cells.glyphsInCells)
        return std::nullopt;
    if (alphanumeric < 2) {
        // A sign alone ("|", "'") is a widget or a speck; a short value, or the closing brackets
        // of code, with or without a line number before them ("9 }"), is text.
        for (qsizetype i = first; i < last; ++i)
            if (!isShortText(textOf(words[i]), words[i].confidence)) return std::nullopt;
    } else if (2 * shaped < characters) {
        // Most of it is not in words: what the engine made of a pattern.
        return std::nullopt;
    } else if (confidence < kSureLineConfidence && 2 * longWords < characters) {
        return std::nullopt;
    }
    if (first == 0 && last == words.size() && !line.words.isEmpty()) return line;
    RecognizedLine text = withWords(line, words, first, last, [](qsizetype) { return true; });
    text.confidence = confidence;
    return text;
}

namespace text_post_recognition {

int typeHeightOf(const TextRegion& region) {
    return region.textHeight > 0 ? region.textHeight : region.box.height();
}

namespace {

// Backgrounds further apart than this are different surfaces (as the reading order parts blocks):
// a title bar and its window, a gutter and its code.
constexpr int kSameBackground = 24;
// How far apart the left edges of the lines of one column may begin. A lone line number of an
// editor begins at the very pixel of the numbers over it (the vim captures of the tuning half);
// one pixel more allows for smoothing.
constexpr int kColumnEdge = 1;

}  // namespace

bool standsInColumn(const TextRegion& line, const std::vector<TextRegion>& lines) {
    const int height = typeHeightOf(line);
    return std::any_of(lines.begin(), lines.end(), [&](const TextRegion& other) {
        if (&other == &line || other.lightOnDark != line.lightOnDark ||
            std::abs(int(other.background) - int(line.background)) > kSameBackground ||
            std::abs(other.box.left() - line.box.left()) > kColumnEdge)
            return false;
        // The row right above or below: apart by less than a line's height, not overlapping.
        const int gap =
            std::max(other.box.top() - line.box.bottom(), line.box.top() - other.box.bottom()) - 1;
        return gap >= 0 && gap < std::min(height, typeHeightOf(other));
    });
}

namespace {

// A line found inside the clutter of a busy picture must be read far more surely: the details of
// a picture that look most like glyphs read at up to 0.6 or so, text over it at 0.9 and up.
constexpr float kMinimumClutteredLineConfidence = 0.8f;

// A line that the image's top or bottom edge runs through must be read fairly surely: the halves
// of glyphs a capture cut off (the text of the desktop around a window taken with its frame) read
// as invented words at up to 0.55 or so, while whole text that merely touches the edge reads at
// 0.9 and up.
constexpr float kMinimumCutLineConfidence = 0.7f;

}  // namespace

// How surely a line found in this region must be read to count as text, beside looking like it.
// A line is cut by the capture's edge when it touches the top or the bottom, not both, and other
// lines were found: a line taken on its own and selected tightly, flush with its ink on every side,
// is what the capture is of.
float minimumLineConfidence(const TextRegion& region, int imageHeight, size_t lines) {
    const bool atTop = region.box.top() <= 0;
    const bool atBottom = region.box.bottom() >= imageHeight - 1;
    const bool cut = atTop != atBottom && lines > 1;
    return std::max(region.overClutter ? kMinimumClutteredLineConfidence : 0.0f,
                    cut ? kMinimumCutLineConfidence : 0.0f);
}

// The lines of text of what the engine read of one unit (readUnit), each symbol's box in the
// image's pixels; what is no text left out. `lines` is how many lines were found in the image.
QList<RecognizedLine> textOf(const QImage& grey, const Unit& unit, const UnitRead& unitRead,
                             size_t lines, TextRecognitionLevel level) {
    const TextRegion& region = unit.region;
    const TextRegionFinder::Prepared& prepared = unitRead.prepared;
    QList<RecognizedLine> read;
    const bool withCharacters = level == TextRecognitionLevel::accurate;
    const QRectF bounds(0, 0, grey.width(), grey.height());
    const float minimumConfidence = minimumLineConfidence(region, grey.height(), lines);
    // Where the engine runs two words together across a gap wider than half the height of the
    // type (cells of a terminal's table, "0  0  0"), they are parted again: no gap inside a
    // word is so wide, a space is in a monospace font. In smoothed type, narrower spaces are
    // found in the ink (wordsRunTogether).
    const double wideGap = 0.5 * (region.textHeight > 0 ? region.textHeight : region.box.height());
    // In a terminal's cells, words begin where the cells say (wordsByCells).
    const GlyphInk glyphInk(grey, region, !unitRead.smoothed);
    // The rows of a unit are set in one type: where the engine's boxes show one of them set in
    // proportional type, and none in a terminal's cells, all of them are, whatever their boxes
    // show (boxes that hold few glyphs whole say nothing).
    bool unitProportional = false;
    for (const std::vector<ReadSymbol>& symbols : unitRead.symbols)
        unitProportional = unitProportional || setInProportionalType(symbols);
    for (const std::vector<ReadSymbol>& symbols : unitRead.symbols)
        unitProportional = unitProportional && cellOfTerminalLine(symbols) == 0;
    for (const std::vector<ReadSymbol>& symbols : unitRead.symbols) {
        if (symbols.empty()) continue;
        const bool lineProportional = setInProportionalType(symbols);
        const bool proportional = unitProportional || lineProportional;
        const std::vector<bool> runTogether =
            unitRead.smoothed
                ? wordsRunTogether(symbols, prepared.image, typeHeightOf(region) * prepared.scale,
                                   proportional)
                : std::vector<bool>(symbols.size(), false);
        const std::vector<signed char> byCells = wordsByCells(symbols, glyphInk, prepared);
        const std::vector<bool> digitGroups = unitRead.smoothed && lineProportional
                                                  ? digitGroupsRunTogether(symbols)
                                                  : std::vector<bool>(symbols.size(), false);
        RecognizedLine line;
        // For each word, whether all its glyphs are whole, and whether an empty cell or more
        // parts it from the word before it (wordsByCells).
        std::vector<bool> wordWhole;
        std::vector<bool> afterEmptyCell;
        QRectF previousSymbol;
        QRectF partInk;
        bool parted = false;
        const auto closeWord = [&] {
            if (parted && !line.words.isEmpty() && !partInk.isNull())
                line.words.last().box = partInk;
            parted = false;
            partInk = QRectF();
            previousSymbol = QRectF();
        };
        for (size_t i = 0; i < symbols.size(); ++i) {
            const ReadSymbol& symbol = symbols[i];
            const QRectF symbolBox =
                symbol.box.isNull() ? QRectF() : imageBoxOf(prepared, symbol.box);
            if (symbol.startsWord && byCells[i] == 0 && !line.words.isEmpty()) {
                // The engine began a word in the cell right after the last glyph: the words are
                // one.
                RecognizedWord& word = line.words.last();
                if (!symbol.wordBox.isNull()) {
                    const QRectF box = imageBoxOf(prepared, symbol.wordBox);
                    word.box = word.box.united(box);
                    line.box = line.box.united(box);
                }
                word.confidence = (word.confidence + symbol.wordConfidence) / 2;
            } else if (symbol.startsWord || line.words.isEmpty()) {
                closeWord();
                if (!line.text.isEmpty()) line.text += QLatin1Char(' ');
                RecognizedWord word;
                word.start = line.text.size();
                if (!symbol.wordBox.isNull()) {
                    word.box = imageBoxOf(prepared, symbol.wordBox);
                    line.box = line.box.united(word.box);
                }
                word.confidence = symbol.wordConfidence;
                line.words.append(word);
                wordWhole.push_back(true);
                afterEmptyCell.push_back(byCells[i] == 1);
            } else if (byCells[i] == 1 ||
                       // A gap in the ink of a terminal's glyphs in neighbouring cells is no
                       // space ("in dex" of a FreeMono at 10 pixels).
                       (runTogether[i] && (byCells[i] != 0 || proportional)) || digitGroups[i] ||
                       (byCells[i] != 0 && !previousSymbol.isNull() && !symbolBox.isNull() &&
                        symbolBox.left() - previousSymbol.right() > wideGap)) {
                line.words.last().box = partInk;
                line.text += QLatin1Char(' ');
                RecognizedWord part = line.words.last();
                part.start = line.text.size();
                line.words.append(part);
                wordWhole.push_back(true);
                afterEmptyCell.push_back(byCells[i] == 1);
                parted = true;
                partInk = QRectF();
            }
            wordWhole.back() = wordWhole.back() && !symbol.marks.on.empty();
            if (!symbolBox.isNull()) {
                partInk = partInk.isNull() ? symbolBox : partInk.united(symbolBox);
                previousSymbol = symbolBox;
            }
            if (withCharacters && !symbolBox.isNull())
                line.characters.append({line.text.size(), symbol.text.size(), symbolBox});
            line.text += symbol.text;
            line.words.last().length = line.text.size() - line.words.last().start;
        }
        closeWord();
        float confidenceSum = 0.0f;
        for (const RecognizedWord& word : line.words) confidenceSum += word.confidence;
        line.confidence = line.words.isEmpty() ? 0.0f : confidenceSum / float(line.words.size());
        // What the engine makes of a picture, a pattern or a widget is not text; a line of
        // text is kept whatever its confidence. Inside the clutter of a busy picture, or where
        // the image's edge cuts through it, a line must also be read surely.
        // The widgets that begin the cells of a row are no text.
        if (!unit.block && region.cells.size() > 1) line = withoutCellWidgets(line, region.cells);
        // A word whose glyphs stand whole in a terminal's cells, an empty cell from its
        // neighbours, is a character the terminal drew, whatever it reads as ("$" of a prompt
        // read unsurely): no widget.
        std::vector<bool> inCells(size_t(line.words.size()), false);
        if (size_t(line.words.size()) == wordWhole.size())
            for (size_t w = 0; w < inCells.size(); ++w)
                inCells[w] = inCells.size() > 1 && wordWhole[w] && (w == 0 || afterEmptyCell[w]) &&
                             (w + 1 == inCells.size() || afterEmptyCell[w + 1]);
        // A mark read by its shape (readRowMark) is the glyph it is, alone on its row.
        if (std::optional<RecognizedLine> text =
                unitRead.readByShape
                    ? std::optional(std::move(line))
                    : textOfRecognizedLine(std::move(line),
                                           {std::move(inCells), glyphsStandInCells(symbols)});
            text && text->confidence >= minimumConfidence &&
            (unitRead.readByShape || !isSpeck(*text, unit.alone))) {
            text->box = text->box.intersected(bounds);
            for (RecognizedWord& word : text->words) word.box = word.box.intersected(bounds);
            read.append(std::move(*text));
        }
    }
    return read;
}

namespace {

// The fewest glyphs of a unit that must match a font's drawings, and the share of its whole glyphs
// that must, for its text to be taken as drawn in that font. Not measured: a few glyphs of one
// or two pixels ("." "-" "'") match many fonts, and a unit in another font matches little else.
constexpr int kLeastFontMatches = 6;
constexpr double kLeastFontShare = 0.6;
// How far from a whole number of pixels the step between a line's glyphs may fall for the cell
// beside it to be tried too. Not measured: a step that far off is a fraction of a pixel a
// few glyphs of odd widths pulled away from the cell.
constexpr double kStepNearHalfWay = 0.3;
// A word whose every glyph is a font's drawing, pixel for pixel, is read surely.
constexpr float kDrawnFontConfidence = 0.95f;

// Where a font's drawings stand on one line of a unit: the baseline, and the pen's place in a
// cell (its left modulo the cell's width); `cells` false where no glyph says where.
struct FontPlace {
    int baseline = 0;
    int phase = 0;
    bool cells = false;
    int matches = 0;
};

// The characters of `drawings` of glyphs `at` their place.
QString charactersAt(const std::vector<DrawnFont::Glyph>& drawings,
                     const std::function<bool(const DrawnFont::Glyph&)>& at) {
    QString characters;
    for (const DrawnFont::Glyph& glyph : drawings)
        if (at(glyph) && !characters.contains(glyph.character)) characters.append(glyph.character);
    return characters;
}

// How far, at most, a pixel of a smoothed glyph may stand from its font's drawing, in 255ths of
// full coverage. Not measured: the grey levels of a terminal's glyph differ from the font's
// drawing here by a few 255ths only; the tolerance takes in a line's strongest ink a little off
// its glyphs' full coverage.
constexpr int kCoverageTolerance = 40;

// What a glyph's pixels give to look it up among a font's drawings: its marks' key
// (DrawnFont::keyOf) and, in smoothed type, its coverage (GlyphInk::coverageOf). Empty for no
// marks.
struct GlyphPixels {
    QByteArray key;
    std::vector<uint8_t> coverage;
};

GlyphPixels pixelsOf(const GlyphInk::Marks& marks, const GlyphInk& ink, bool smoothed) {
    if (marks.on.empty()) return {};
    if (smoothed)
        return {DrawnFont::sizeKeyOf(marks.box.width(), marks.box.height()), ink.coverageOf(marks)};
    return {DrawnFont::keyOf(marks.box.width(), marks.on), {}};
}

// The drawings of `font` whose marks are a glyph's, and, smoothed, whose coverage is its grey
// levels; empty when none is.
std::vector<DrawnFont::Glyph> drawingsOf(const DrawnFont& font, const GlyphPixels& pixels,
                                         bool inCell = false) {
    const QHash<QByteArray, std::vector<DrawnFont::Glyph>>& drawings =
        inCell ? font.inCell : font.whole;
    const auto found = pixels.key.isEmpty() ? drawings.cend() : drawings.constFind(pixels.key);
    if (found == drawings.cend()) return {};
    if (!font.smoothed) return *found;
    std::vector<DrawnFont::Glyph> alike;
    for (const DrawnFont::Glyph& glyph : *found)
        if (glyph.coverage.size() == pixels.coverage.size() &&
            std::equal(pixels.coverage.begin(), pixels.coverage.end(), glyph.coverage.begin(),
                       [](uint8_t a, uint8_t b) { return std::abs(a - b) <= kCoverageTolerance; }))
            alike.push_back(glyph);
    return alike;
}

// The place of `font`'s drawings on `line`: the baseline most of its whole glyphs stand on as the
// font draws them, and the pen's place in the cells where most of those agree.
FontPlace placeOf(const std::vector<ReadSymbol>& line, const std::vector<GlyphPixels>& pixels,
                  const DrawnFont& font) {
    // The whole glyphs the font draws, with their drawings.
    std::vector<std::pair<const GlyphInk::Marks*, std::vector<DrawnFont::Glyph>>> drawn;
    for (size_t i = 0; i < line.size(); ++i)
        if (std::vector<DrawnFont::Glyph> drawings = drawingsOf(font, pixels[i]); !drawings.empty())
            drawn.emplace_back(&line[i].marks, std::move(drawings));
    // The values of `field` among `drawings`, each once, of those `at` their place.
    const auto distinct = [](const std::vector<DrawnFont::Glyph>& drawings,
                             int DrawnFont::Glyph::*field, const auto& at) {
        std::vector<int> values;
        for (const DrawnFont::Glyph& glyph : drawings)
            if (at(glyph) && std::find(values.begin(), values.end(), glyph.*field) == values.end())
                values.push_back(glyph.*field);
        return values;
    };
    std::map<int, int> baselines;
    for (const auto& [marks, drawings] : drawn)
        for (int top : distinct(drawings, &DrawnFont::Glyph::top, [](const auto&) { return true; }))
            ++baselines[marks->box.top() - top];
    FontPlace place;
    for (const auto& [baseline, count] : baselines)
        if (count > place.matches) place = {baseline, 0, false, count};
    if (place.matches == 0) return place;
    std::map<int, int> phases;
    int pens = 0;
    for (const auto& [marks, drawings] : drawn) {
        const std::vector<int> lefts =
            distinct(drawings, &DrawnFont::Glyph::left, [&](const DrawnFont::Glyph& glyph) {
                return glyph.top == marks->box.top() - place.baseline;
            });
        if (lefts.size() != 1) continue;
        const int pen = marks->box.left() - lefts.front();
        ++phases[((pen % font.advance) + font.advance) % font.advance];
        ++pens;
    }
    const auto most =
        std::max_element(phases.begin(), phases.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // Glyphs drawn at the pen's place in their cells, all but a stray one.
    if (most != phases.end() && most->second >= 2 && 4 * most->second >= 3 * pens) {
        place.phase = most->first;
        place.cells = true;
    }
    return place;
}

}  // namespace

// A unit in a fixed-pitch font installed here is read by the font's own drawings: a glyph whose
// marks are, pixel for pixel, the font's drawing of one character at its place on the line (in
// smoothed type, whose grey levels are the drawing's too) is that character, whatever the engine
// read. The font is the one whose
// drawings most of the unit's whole glyphs are, at cells as wide as the step between the
// engine's symbols; where a line's glyphs say where its cells stand, a glyph touching its
// neighbours is read by the ink of its cell.
void readByDrawnFonts(UnitSymbols& lines, const GlyphInk& ink,
                      const TextRegionFinder::Prepared& prepared, const DrawnFonts& fonts,
                      bool withoutSmoothing) {
    if (!ink.valid()) return;
    std::vector<double> steps;
    int whole = 0;
    for (const std::vector<ReadSymbol>& line : lines)
        for (size_t i = 0; i < line.size(); ++i) {
            whole += line[i].marks.on.empty() ? 0 : 1;
            if (i > 0 && !line[i].startsWord && !line[i].box.isNull() && !line[i - 1].box.isNull())
                steps.push_back(imageBoxOf(prepared, line[i].box).center().x() -
                                imageBoxOf(prepared, line[i - 1].box).center().x());
        }
    if (whole < kLeastFontMatches || steps.empty()) return;
    std::vector<std::vector<GlyphPixels>> pixels;
    for (const std::vector<ReadSymbol>& line : lines) {
        pixels.emplace_back();
        for (const ReadSymbol& symbol : line)
            pixels.back().push_back(pixelsOf(symbol.marks, ink, !withoutSmoothing));
    }
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
    // The middles of a terminal's neighbouring glyphs stand a cell apart, give or take the half
    // pixel a glyph of odd width stands off its cell's middle: the cell is the step's whole
    // number of pixels, or the one beside it where the step falls near half way.
    const double step = steps[steps.size() / 2];
    std::vector<int> advances = {int(std::lround(step))};
    const double off = step - advances.front();
    if (std::abs(off) > kStepNearHalfWay) advances.push_back(advances.front() + (off > 0 ? 1 : -1));
    // The font most glyphs are drawn in, among those of cells about as wide as the step.
    std::shared_ptr<const DrawnFont> font;
    std::vector<FontPlace> places;
    int best = 0;
    for (const int advance : advances) {
        if (advance < 2) continue;
        for (const std::shared_ptr<const DrawnFont>& candidate :
             fonts.withAdvance(advance, !withoutSmoothing)) {
            std::vector<FontPlace> placed;
            int matches = 0;
            for (size_t l = 0; l < lines.size(); ++l) {
                placed.push_back(placeOf(lines[l], pixels[l], *candidate));
                matches += placed.back().matches;
            }
            if (matches > best) {
                best = matches;
                font = candidate;
                places = std::move(placed);
            }
        }
    }
    if (!font || best < kLeastFontMatches || best < kLeastFontShare * whole) return;
    for (size_t l = 0; l < lines.size(); ++l) {
        std::vector<ReadSymbol>& line = lines[l];
        const FontPlace& place = places[l];
        if (place.matches == 0) continue;
        std::vector<bool> read(line.size(), false);
        for (size_t i = 0; i < line.size(); ++i) {
            ReadSymbol& symbol = line[i];
            QString characters;
            if (!symbol.marks.on.empty()) {
                const GlyphInk::Marks& marks = symbol.marks;
                if (const std::vector<DrawnFont::Glyph> drawings = drawingsOf(*font, pixels[l][i]);
                    !drawings.empty())
                    characters = charactersAt(drawings, [&](const DrawnFont::Glyph& glyph) {
                        const int pen = marks.box.left() - glyph.left - place.phase;
                        return glyph.top == marks.box.top() - place.baseline &&
                               (!place.cells || pen % font->advance == 0);
                    });
            } else if (withoutSmoothing && place.cells && !symbol.box.isNull()) {
                // A glyph touching its neighbours: the ink of the cell its box stands in, where
                // the box holds no more than one cell.
                const QRectF box = imageBoxOf(prepared, symbol.box);
                if (box.width() > font->advance + 1) continue;
                const int cell = int(std::floor((box.center().x() - place.phase) / font->advance));
                const int cellLeft = place.phase + cell * font->advance;
                const GlyphInk::Marks cut =
                    ink.marksCutIn(QRect(cellLeft, place.baseline - font->ascent, font->advance,
                                         font->ascent + font->descent));
                if (cut.on.empty()) continue;
                if (const std::vector<DrawnFont::Glyph> drawings =
                        drawingsOf(*font, pixelsOf(cut, ink, false), true);
                    !drawings.empty())
                    characters = charactersAt(drawings, [&](const DrawnFont::Glyph& glyph) {
                        return glyph.top == cut.box.top() - place.baseline &&
                               glyph.left == cut.box.left() - cellLeft;
                    });
            }
            if (characters.size() != 1) continue;
            symbol.text = characters;
            symbol.readByFont = true;
            read[i] = true;
        }
        // A word all of whose glyphs are the font's drawings is read surely.
        for (size_t first = 0; first < line.size();) {
            size_t end = first + 1;
            while (end < line.size() && !line[end].startsWord) ++end;
            if (std::all_of(read.begin() + std::ptrdiff_t(first),
                            read.begin() + std::ptrdiff_t(end), [](bool r) { return r; }))
                line[first].wordConfidence =
                    std::max(line[first].wordConfidence, kDrawnFontConfidence);
            first = end;
        }
    }
}

void correctUnitRead(UnitRead& unitRead, const QImage& grey, const TextRegion& region) {
    const TextRegionFinder::Prepared& prepared = unitRead.prepared;
    UnitSymbols& readLines = unitRead.symbols;
    readCaseTwinsOnce(readLines);
    unitRead.smoothed = !isDrawnWithoutSmoothing(grey, region.box, kMostTerminalInks);
    const GlyphInk glyphInk(grey, region, !unitRead.smoothed);
    measureMarks(readLines, glyphInk, prepared);
    readUnderscoreRuns(readLines, glyphInk, prepared);
    dropInklessSymbols(readLines, prepared.image, unitRead.smoothed);
    unitRead.drawn = readAsDrawn(readLines, glyphInk, prepared, !unitRead.smoothed);
    readByDrawnFonts(readLines, glyphInk, prepared, installedFonts(), !unitRead.smoothed);
    unitRead.readByShape = readRowMark(readLines, glyphInk, prepared, region);
    unitRead.area = region.box;
}

QList<RecognizedLine> linesOfText(const QImage& grey, const std::vector<Unit>& units,
                                  std::vector<UnitRead>& reads, size_t linesFound,
                                  TextRecognitionLevel level, bool matchGlyphs) {
    // A glyph is read alike wherever a terminal draws it, in any of its units.
    if (matchGlyphs) {
        // Finding the windows takes a pass over the whole image.
        const std::vector<size_t> windows = windowsOf(grey, reads);
        readGlyphsAlike(reads, windows);
        readGlyphsLeftOut(reads, units, grey, windows);
    }
    QList<RecognizedLine> lines;
    for (size_t u = 0; u < reads.size(); ++u)
        for (RecognizedLine& line : textOf(grey, units[u], reads[u], linesFound, level))
            lines.append(std::move(line));
    return lines;
}

}  // namespace text_post_recognition
}  // namespace tavrine
