#pragma once

#include <QByteArray>
#include <QFont>
#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrine {

// One fixed-pitch font at one pixel size, regular and bold, as a terminal draws it: without
// smoothing every pixel of a glyph is ink or not, and the hinting puts each stroke on whole
// pixels; smoothed (greyscale anti-aliasing, the light hinting that fits strokes to whole rows
// only), each pixel is covered by the glyph in part. Either way a terminal draws a character at
// whole pixels, so that its pixels are the same wherever it stands.
struct DrawnFont {
    QString name;
    bool smoothed = false;
    // The step from one cell to the next, and the rows of a cell above the baseline and from it
    // down, in pixels.
    int advance = 0;
    int ascent = 0;
    int descent = 0;

    // Where a character's marks stand: their top-left corner from the pen on the baseline.
    struct Glyph {
        QChar character;
        int left = 0;
        int top = 0;
        // Smoothed: how much of each pixel of the marks' box and the ring of pixels around it
        // the glyph covers (255 whole), row by row.
        std::vector<uint8_t> coverage;
        bool operator==(const Glyph&) const = default;
    };
    // The drawings of the printable ASCII characters by their marks (keyOf: the pixels at least
    // half covered; smoothed, sizeKeyOf), trimmed to their ink: whole, and, without smoothing, cut
    // to the cell they are drawn in, from the pen to the next and from `ascent` above the baseline
    // to `descent` below it. Characters drawn alike share a key.
    QHash<QByteArray, std::vector<Glyph>> whole;
    QHash<QByteArray, std::vector<Glyph>> inCell;

    // The key of marks `width` pixels wide, `on` holding their pixels row by row (1: ink).
    static QByteArray keyOf(int width, const std::vector<uint8_t>& on);
    // Smoothed, the key of marks by their size alone: a pixel covered about half way falls on
    // either side of the cut, and the coverage tells the drawings of one size apart.
    static QByteArray sizeKeyOf(int width, int height);
};

// The fonts a terminal on this desktop may draw its text with.
class DrawnFonts {
public:
    virtual ~DrawnFonts() = default;
    // The fonts whose cells are `advance` pixels wide, at every size that has such cells, drawn
    // smoothed or not.
    virtual std::vector<std::shared_ptr<const DrawnFont>> withAdvance(int advance,
                                                                      bool smoothed) const = 0;
};

// The fixed-pitch families installed here (fontconfig's, through Qt's font database), drawn as
// X terminals draw them: with anti-aliasing off (FreeType's monochrome rendering, fully hinted),
// or on in grey levels (lightly hinted),
// each size drawn the first time it is asked for and kept for the process. None without a
// QGuiApplication. Any thread.
const DrawnFonts& installedFonts();

// `family` at `pixelSize` as such a terminal draws it, smoothed or not.
QFont terminalFont(const QString& family, int pixelSize, bool smoothed, bool bold = false);

// `family` at `pixelSize`, drawn so; null without a QGuiApplication.
std::shared_ptr<const DrawnFont> drawFont(const QString& family, int pixelSize,
                                          bool smoothed = false);

}  // namespace tavrine
