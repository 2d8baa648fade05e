/*
 * Paints opaque rectangles over the parts of an image given as boxes in the unit square, with y
 * growing upwards. Each box becomes a slightly enlarged pixel rectangle clipped to the image,
 * overlapping rectangles are merged, and only then are they flipped to the image's downward y and
 * rounded out to whole pixels. The input image is never painted on: the result is either a filled
 * copy or, when nothing needs covering, the input itself. The background variant runs the same
 * rendering as a coroutine.
 */
#include "editing/RedactionRenderer.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/concurrency/Tasks.h"
#include "platform/imaging/LargeImageBuffer.h"

namespace tavrine {

namespace {

// Edges closer than this to a whole pixel count as on it, so that arithmetic noise (0.6 - 0.5 is
// not quite 0.1) never adds a column or a row.
constexpr double kPixelTolerance = 1e-6;

// The low edge of a box's axis in the unit square: the minimum inside [0, 1), 0 below, 1 at or
// above 1.
double clampedLow(double minimum) {
    if (minimum < 0.0) return 0.0;
    if (minimum >= 1.0) return 1.0;
    return minimum;
}

bool isFinite(const QRectF& r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) &&
           std::isfinite(r.height());
}

// Strict overlap: the two share some area (edge or corner contact is not enough).
bool overlaps(const QRectF& a, const QRectF& b) {
    return std::max(a.left(), b.left()) < std::min(a.right(), b.right()) &&
           std::max(a.top(), b.top()) < std::min(a.bottom(), b.bottom());
}

}  // namespace

const QColor& redactionFillColor() {
    static const QColor colour = QColor::fromRgbF(0.15f, 0.15f, 0.15f, 1.0f);
    return colour;
}

// Gives nullopt for a non-finite box, an empty image or a box with no area inside the unit square.
// The result still has y upwards. For example, x 0.1, y 0.2, width 0.3, height 0.05 in 1000 x 800
// covers 300 x 40 pixels and, with a margin of 2, becomes (98, 158) sized 304 x 44.
std::optional<QRectF> redactionPixelRect(const QRectF& normalisedBox, int width, int height) {
    if (width < 1 || height < 1 || !isFinite(normalisedBox)) return std::nullopt;
    const QRectF box = normalisedBox.normalized();
    const double lowX = clampedLow(box.left());
    const double lowY = clampedLow(box.top());
    // The outer max keeps the span at zero, not negative, for a box wholly outside the square.
    const double highX = std::max(lowX, std::min(box.right(), 1.0));
    const double highY = std::max(lowY, std::min(box.bottom(), 1.0));

    const double w = (highX - lowX) * width;
    const double h = (highY - lowY) * height;
    if (w <= 0.0 || h <= 0.0) return std::nullopt;
    // The margin follows the box's height on both axes and exceeds 2 pixels only above a height of
    // 200.
    const double margin = std::max(2.0, 0.01 * h);
    const QRectF grown(lowX * width - margin, lowY * height - margin, w + 2 * margin,
                       h + 2 * margin);
    const QRectF clipped = grown.intersected(QRectF(0, 0, width, height));
    if (clipped.width() <= 0.0 || clipped.height() <= 0.0) return std::nullopt;
    return clipped;
}

QList<QRectF> mergeOverlappingRects(const QList<QRectF>& rects) {
    QList<QRectF> working;
    working.reserve(rects.size());
    for (const QRectF& r : rects)
        if (r.width() > 0.0 && r.height() > 0.0) working.append(r);
    if (working.isEmpty()) return {};

    // A union can reach a rectangle placed earlier, so passes repeat until one merges nothing.
    // With equal y ranges, x spans 0-10, 20-30 and 5-25 give 0-25 and 20-30, then 0-30. Each
    // merging pass shortens the list, so the loop ends.
    for (;;) {
        QList<QRectF> output;
        output.reserve(working.size());
        bool changed = false;
        for (const QRectF& r : working) {
            auto hit = std::find_if(output.begin(), output.end(),
                                    [&r](const QRectF& placed) { return overlaps(placed, r); });
            if (hit != output.end()) {
                *hit = hit->united(r);
                changed = true;
            } else {
                output.append(r);
            }
        }
        if (!changed) return output;
        working = std::move(output);
    }
}

QRect redactionFillRect(const QRectF& pixelRect, int imageHeight) {
    // y grows upwards in the pixel rectangle and downwards in the image.
    const int left = static_cast<int>(std::floor(pixelRect.left() + kPixelTolerance));
    const int right = static_cast<int>(std::ceil(pixelRect.right() - kPixelTolerance));
    const int top =
        static_cast<int>(std::floor(imageHeight - pixelRect.bottom() + kPixelTolerance));
    const int bottom = static_cast<int>(std::ceil(imageHeight - pixelRect.top() - kPixelTolerance));
    // QRect's corner points are inclusive, hence the - 1.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

QImage renderRedactedImage(const QImage& image, const QList<QRectF>& normalisedBoxes) {
    const int width = image.width();
    const int height = image.height();
    if (image.isNull() || width < 1 || height < 1) return image;

    QList<QRectF> pixelRects;
    pixelRects.reserve(normalisedBoxes.size());
    for (const QRectF& box : normalisedBoxes)
        if (const std::optional<QRectF> r = redactionPixelRect(box, width, height))
            pixelRects.append(*r);
    const QList<QRectF> merged = mergeOverlappingRects(pixelRects);
    if (merged.isEmpty()) return image;

    const QImage::Format format =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    // A copy of its own to paint on, in memory that does not pay a page fault per 4 KiB on a
    // full-resolution capture.
    QImage out = copyIntoLargeImageBuffer(image, format);
    // Fails rather than hand back an image without its redactions or paint on pixels shared with
    // the input.
    if (out.isNull() || out.constBits() == image.constBits()) throw RedactionRenderError();

    const QRect bounds(0, 0, width, height);
    QPainter painter(&out);
    if (!painter.isActive()) throw RedactionRenderError();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Source mode replaces pixels, alpha included, instead of blending with what lies beneath.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRectF& r : merged)
        painter.fillRect(redactionFillRect(r, height).intersected(bounds), redactionFillColor());
    painter.end();
    return out;
}

QCoro::Task<QImage> renderRedactedImageInBackground(QImage image, QList<QRectF> normalisedBoxes) {
    if (normalisedBoxes.isEmpty()) co_return image;
    // The lambda holds its own image handle and boxes, so the work does not depend on the caller's
    // objects.
    auto render = [image, boxes = std::move(normalisedBoxes)] {
        return renderRedactedImage(image, boxes);
    };
    QCoro::Task<QImage> rendering = runInBackground(std::move(render));
    QImage result = co_await rendering;
    co_return result;
}

}  // namespace tavrine
