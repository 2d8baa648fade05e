#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace tavrine {

// How one display's points map to root-window pixels. Qt keeps each screen's top-left corner at
// its native position and divides only its size by the screen's scale, so a point p on the
// display lies at native.topLeft() + (p - points.topLeft()) * scale.
struct DisplayMapping {
    quint32 displayID = 0;
    QRectF points;  // display space
    QRect native;   // root pixels
    double scale = 1.0;
};

namespace x11geometry {

// The display that contains p (half-open on the right and bottom edges), else the nearest one.
// Null when there is no display.
const DisplayMapping* displayForPoint(const QPointF& p,
                                      const std::vector<DisplayMapping>& displays);

// A rectangle in display space as root pixels: the top-left corner rounded down and the far
// corner rounded up, each through its own display (a rectangle wholly on one display uses only
// that one). An empty rectangle when there is no display or the input is not finite.
QRect toRootPixels(const QRectF& rect, const std::vector<DisplayMapping>& displays);

// Root pixels back to display space, through the display that holds the rectangle's top-left.
QRectF toPoints(const QRect& pixels, const std::vector<DisplayMapping>& displays);

}  // namespace x11geometry

}  // namespace tavrine
