#pragma once

#include <QColor>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <optional>
#include <stdexcept>

namespace tavrine {

// A render that had something to mask could not draw it (no memory for the copy to paint on).
class RedactionRenderError : public std::runtime_error {
public:
    RedactionRenderError()
        : std::runtime_error("There is not enough memory to mask this screenshot.") {}
};

// Masks personal data in a screenshot: every box becomes an opaque dark-grey rectangle that
// overwrites the pixels under it (never a blur). Boxes are normalised to the unit square of the
// image with the origin at the lower-left corner and y upwards, as the text recogniser reports
// them. Pure functions of their inputs; any thread.

// The one fill colour of every mask: red, green and blue 0.15, opaque.
const QColor& redactionFillColor();

// The pixel rectangle a normalised box masks, origin at the lower-left pixel corner: the box
// standardised, clamped to the unit square, scaled to the image, grown on every side by the larger
// of 2 px and 1 % of its pixel height, and clipped to the image. Nothing when it masks nothing (an
// empty box, one wholly outside the image, an empty image).
std::optional<QRectF> redactionPixelRect(const QRectF& normalisedBox, int width, int height);

// Rectangles that pairwise do not overlap and together cover every non-empty input rectangle:
// each overlapping group becomes its bounding rectangle, at the place of the group's first member.
// Passes repeat until one merges nothing, so chains and rectangles caught by a grown union end in
// one rectangle. Rectangles that only touch along an edge do not overlap.
QList<QRectF> mergeOverlappingRects(const QList<QRectF>& rects);

// The whole pixels a pixel rectangle (origin lower left) covers, in the image's own coordinates
// (origin top left), with its edges rounded outwards.
QRect redactionFillRect(const QRectF& pixelRect, int imageHeight);

// The screenshot with every box masked, at the input's pixel size: 32-bit premultiplied, opaque
// (QImage::Format_RGB32) when the input has no alpha channel. Returns the input image itself
// (the same pixel data) when nothing is to be filled or the image is empty. Throws
// RedactionRenderError when there is something to fill and it cannot be drawn: it never hands back
// unmasked pixels for masked ones.
QImage renderRedactedImage(const QImage& image, const QList<QRectF>& normalisedBoxes);

// The same render on the thread pool, resuming the caller on its own thread; an empty box list
// gives the input back at once without rendering.
QCoro::Task<QImage> renderRedactedImageInBackground(QImage image, QList<QRectF> normalisedBoxes);

}  // namespace tavrine
