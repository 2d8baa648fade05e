/*
 * Converts rectangles between display space and X11 root-window pixels when each display has its
 * own scale. Going to pixels, each corner is assigned to a display, scaled about that display's
 * origin and then rounded outward; going back, one display's scale serves the whole rectangle and
 * nothing is rounded. The functions keep no state: results depend only on the arguments and the
 * display list.
 */
#include "platform/x11/X11DisplayGeometry.h"

#include <cmath>
#include <limits>

namespace tavrine::x11geometry {

namespace {

bool containsHalfOpen(const QRectF& r, const QPointF& p) {
    return p.x() >= r.left() && p.x() < r.left() + r.width() && p.y() >= r.top() &&
           p.y() < r.top() + r.height();
}

// Zero inside or on the edge. Left squared because callers only compare distances: 3 left of and 4
// above the rectangle gives 25.
double distanceSquared(const QRectF& r, const QPointF& p) {
    const double dx = p.x() < r.left()    ? r.left() - p.x()
                      : p.x() > r.right() ? p.x() - r.right()
                                          : 0.0;
    const double dy = p.y() < r.top()      ? r.top() - p.y()
                      : p.y() > r.bottom() ? p.y() - r.bottom()
                                           : 0.0;
    return dx * dx + dy * dy;
}

QPointF toNative(const QPointF& p, const DisplayMapping& d) {
    return QPointF(d.native.x() + (p.x() - d.points.x()) * d.scale,
                   d.native.y() + (p.y() - d.points.y()) * d.scale);
}

// Rounds to whole pixels, absorbing the error of a scaled coordinate (1e-6 of a pixel).
double floorPixel(double v) {
    return std::floor(v + 1e-6);
}
// The mirror of floorPixel: 150.0000001 stays 150 instead of growing the rectangle to 151.
double ceilPixel(double v) {
    return std::ceil(v - 1e-6);
}

}  // namespace

// The result points into `displays`, so it is valid only while that vector is unchanged.
const DisplayMapping* displayForPoint(const QPointF& p,
                                      const std::vector<DisplayMapping>& displays) {
    for (const auto& d : displays)
        if (containsHalfOpen(d.points, p)) return &d;
    // Scaling only sizes leaves gaps: 3840 pixels at scale 2 span points 0 to 1920, while the next
    // display starts at 3840. A point at 2500 is 580 from the first and 1340 from the second, so
    // the first is chosen; ties keep the earlier entry.
    const DisplayMapping* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& d : displays) {
        const double dist = distanceSquared(d.points, p);
        if (dist < bestDistance) {
            best = &d;
            bestDistance = dist;
        }
    }
    return best;
}

QRect toRootPixels(const QRectF& rect, const std::vector<DisplayMapping>& displays) {
    const QRectF r = rect.normalized();
    if (!std::isfinite(r.x()) || !std::isfinite(r.y()) || !std::isfinite(r.width()) ||
        !std::isfinite(r.height()) || displays.empty())
        return {};
    const DisplayMapping* first = nullptr;
    const DisplayMapping* last = nullptr;
    for (const auto& d : displays) {
        // Edges count as inside here, so a rectangle ending exactly on the display's right edge
        // still uses this display for both corners.
        if (d.points.contains(r)) {
            first = last = &d;
            break;
        }
    }
    if (!first) {
        first = displayForPoint(r.topLeft(), displays);
        // The far corner belongs to the display holding the last point inside the rectangle.
        const QPointF inner(r.right() - std::min(r.width(), 1e-3) / 2,
                            r.bottom() - std::min(r.height(), 1e-3) / 2);
        last = displayForPoint(inner, displays);
    }
    const QPointF a = toNative(r.topLeft(), *first);
    const QPointF b = toNative(r.bottomRight(), *last);
    const double limit = 1 << 30;
    const double x0 = floorPixel(a.x()), y0 = floorPixel(a.y());
    const double x1 = ceilPixel(b.x()), y1 = ceilPixel(b.y());
    // Tested while still double, because converting an out-of-range double to int is undefined.
    if (std::fabs(x0) > limit || std::fabs(y0) > limit || std::fabs(x1) > limit ||
        std::fabs(y1) > limit)
        return {};
    // Built from a size because QRect's two-point constructor counts the second point as inside.
    // At scale 1.5 from origin 0, points 10.5 to 20.5 give 15.75 and 30.75, hence x 15 and width
    // 16.
    return QRect(QPoint(int(x0), int(y0)), QSize(int(x1 - x0), int(y1 - y0)));
}

QRectF toPoints(const QRect& pixels, const std::vector<DisplayMapping>& displays) {
    const DisplayMapping* d = nullptr;
    // There is no break, so where native rectangles overlap the last match wins.
    for (const auto& m : displays)
        if (m.native.contains(pixels.topLeft())) d = &m;
    if (!d) {
        // Nearest by native geometry.
        double best = std::numeric_limits<double>::infinity();
        for (const auto& m : displays) {
            const double dist = distanceSquared(QRectF(m.native), QPointF(pixels.topLeft()));
            if (dist < best) {
                best = dist;
                d = &m;
            }
        }
    }
    // Without displays the pixel values pass through unchanged.
    if (!d) return QRectF(pixels);
    return QRectF(d->points.x() + (pixels.x() - d->native.x()) / d->scale,
                  d->points.y() + (pixels.y() - d->native.y()) / d->scale,
                  pixels.width() / d->scale, pixels.height() / d->scale);
}

}  // namespace tavrine::x11geometry
