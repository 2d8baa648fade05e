#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <vector>

namespace tavrine {

// One line of text found on a screenshot: the box of its ink in image pixels (origin top left),
// the grey level of the background around it, and whether the text is lighter than that
// background (a dark theme), so that it must be inverted before recognition.
struct TextRegion {
    QRect box;
    uint8_t background = 255;
    bool lightOnDark = false;
    // Found only by looking again, with a stronger edge step, at a cluttered part of a busy
    // picture; the recogniser asks more confidence of such a line before it counts as text.
    bool overClutter = false;
    // Boxes of neighbouring lines that reach into this line's padded crop; they are painted over
    // with the background so that no part of another line is read with this one.
    std::vector<QRect> neighbours;
    // The height of its type in image pixels, which the recogniser scales by: the box's height, or
    // less where small type set close together runs over several rows of text (a bitmap font's
    // brackets touching the line below), found as one taller line; read as a block of rows.
    int textHeight = 0;
    // A row read as one line: the boxes of the lines it joins, left to right (the cells of a table
    // row, the buttons of a dialog, a line number and its code); only their ink is read. Empty
    // for a line found whole.
    std::vector<QRect> cells;
    // The boxes of its glyphs and marks, as the finder found them: only their ink is read, what
    // lies among them that is no glyph (what is left of frames and rules) is background. Empty
    // for a line that keeps everything in its box.
    std::vector<QRect> ink;
    // A mark alone at the start of its row, one of a column of alike marks that goes on the rows
    // of a terminal's text (an editor's "~" on each row past the end of its file): a glyph of its
    // own, which the recogniser reads by its shape.
    bool rowMark = false;
};

// Finds the lines of text of a screenshot. Screenshots are not scanned pages: backgrounds are
// flat, text is sharp and may be dark on light or light on dark within one image, and windows,
// panels and buttons have frames a pixel or two from their text. The finder marks strong
// grey-level steps, clears the straight edges of frames, borders, rules and scroll bars (so that
// a window's frame is never taken for part of its first letter), joins the rest into glyph-sized
// pieces (8-connected), drops what is left of frames, and chains pieces that sit side by side on
// one baseline into lines; a gap of more than about one and a half line heights starts a new
// line, so columns stay apart; where rows of small type set close touch and run across a gutter as
// one block of rows, the block is parted along the gutter. Lines on one baseline with only their
// background between them, not both long nor both in columns of running text (a table's cells, a
// row of buttons; not two columns of prose, however short some of their lines), make one row, read
// left to right; so do two that both hold a gap as wide as their type is high, however long: the
// cells of a ruled table's row, chained across its rules. Stateless; any thread.
class TextRegionFinder {
public:
    // The grey (Format_Grayscale8) copy of any image the finder and recogniser work on: Qt's own
    // conversion, but a coloured pixel that weighed as its channels' values stand lies farther
    // from the lightness of its surroundings takes that grey (a green prompt on white), so that
    // coloured text keeps its contrast with its ground.
    static QImage grey(const QImage& image);

    // A grey-level step between neighbouring pixels at least this large is an edge of a glyph.
    static constexpr int kEdgeStep = 40;

    // What finding the lines walked, counted in the things each step goes through, so that tests
    // and benchmarks can see how the work grows with the picture. Nothing depends on it.
    struct Work {
        long long linesJoined = 0;    // lines chained from pieces, before those that touch join
        long long linesLookedAt = 0;  // how often one of them looked for lines to join
    };

    // The lines of a grey image in reading order (TextReadingOrder). A larger `edgeStep`
    // sees only stronger edges: text that stands out from a busy picture behind it, without the
    // picture's own details. `work`, when given, receives what the finder walked.
    static std::vector<TextRegion> findLines(const QImage& grey, int edgeStep = kEdgeStep,
                                             Work* work = nullptr);

    // The line prepared for recognition: dark text on a light background, neighbours painted
    // over, a cell drawn in reverse (a block cursor) drawn as the rest of the line, the side of a
    // bar it stands on at its ends taken out, glyphs in a lighter colour than the rest (syntax
    // colours) as dark as it, padded, scaled by `scale` (bilinear, at least 1) and surrounded by
    // a white margin.
    // `origin` receives where the prepared image's (0, 0) lies in the grey image's pixels and
    // every prepared pixel is 1 / scale image pixels wide.
    struct Prepared {
        QImage image;  // Format_Grayscale8
        QPointF origin;
        double scale = 1.0;
    };
    static Prepared prepare(const QImage& grey, const TextRegion& region, double scale);
};

}  // namespace tavrine
