/*
 * Builds and paints a crosshair from two sets of four rectangles, wide dark arms under narrow
 * white ones. update() snaps the point to the device-pixel grid and derives both sets from that
 * one centre; painting and bounds then read the stored rectangles. A new contents scale reaches
 * the arms at the next update().
 */
#include "capture/overlay/CaptureCrosshairOverlayLayer.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/concurrency/Tasks.h"

namespace tavrine {

qreal alignToPixel(qreal v, qreal pixelSize) {
    // std::round rounds halves away from zero.
    return std::round(v / pixelSize) * pixelSize;
}

// Position and length are snapped but thickness is not, so it must be a whole number of pixels.
// With y = 10 and pixelSize 0.5, thickness 2.5 gives 8.75, rounded to 9.0, up to 11.5; thickness 1
// gives 9.5 to 10.5, inside it.
std::array<QRectF, 4> crosshairSegmentRects(QPointF centre, qreal thickness, qreal pixelSize) {
    const qreal x = centre.x();
    const qreal y = centre.y();
    const qreal t = thickness;
    const qreal length = alignToPixel(4.0, pixelSize);
    auto a = [pixelSize](qreal v) { return alignToPixel(v, pixelSize); };
    return {
        QRectF(a(x - 7.0), a(y - t / 2.0), length, t),
        QRectF(a(x + 3.0), a(y - t / 2.0), length, t),
        QRectF(a(x - t / 2.0), a(y - 7.0), t, length),
        QRectF(a(x - t / 2.0), a(y + 3.0), t, length),
    };
}

CaptureCrosshairOverlayLayer::CaptureCrosshairOverlayLayer() {
    assertMainThread("CaptureCrosshairOverlayLayer");
    m_backing.color = QColor::fromRgbF(0, 0, 0, 0.8f);
    m_stroke.color = QColor(Qt::white);
}

void CaptureCrosshairOverlayLayer::setContentsScale(qreal scale) {
    assertMainThread("CaptureCrosshairOverlayLayer::setContentsScale");
    m_backing.contentsScale = scale;
    m_stroke.contentsScale = scale;
}

void CaptureCrosshairOverlayLayer::update(QPointF point, const QRectF& bounds) {
    // Stored before the bounds test, so currentPoint() also reports a point where the crosshair is
    // hidden.
    m_currentPoint = point;
    const bool inside = point.x() >= bounds.left() && point.x() < bounds.right() &&
                        point.y() >= bounds.top() && point.y() < bounds.bottom();
    m_backing.hidden = !inside;
    m_stroke.hidden = !inside;
    if (!inside) return;
    const qreal scale = m_stroke.contentsScale;
    // The lower limit of 1 avoids dividing by zero. Scale 2 gives 0.5, hence thicknesses of 2.5
    // and 1 points.
    const qreal p = 1.0 / std::max<qreal>(1.0, scale);
    const QPointF c(alignToPixel(point.x(), p), alignToPixel(point.y(), p));
    m_backing.segments = crosshairSegmentRects(c, 5.0 * p, p);
    m_stroke.segments = crosshairSegmentRects(c, 2.0 * p, p);
}

void CaptureCrosshairOverlayLayer::hide() {
    m_currentPoint.reset();
    m_backing.hidden = true;
    m_stroke.hidden = true;
}

QRectF CaptureCrosshairOverlayLayer::visualBounds() const {
    if (m_stroke.hidden) return {};
    // united() ignores a null rectangle, so the origin is not pulled into the result.
    QRectF r;
    for (const QRectF& s : m_backing.segments) r = r.united(s);
    for (const QRectF& s : m_stroke.segments) r = r.united(s);
    return r;
}

void CaptureCrosshairOverlayLayer::paint(QPainter& painter, qreal hostHeight) const {
    if (m_stroke.hidden) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The backing goes first so that the light arms end up on top.
    for (const Container* c : {&m_backing, &m_stroke}) {
        for (const QRectF& s : c->segments) painter.fillRect(flippedRect(s, hostHeight), c->color);
    }
    painter.restore();
}

}  // namespace tavrine
