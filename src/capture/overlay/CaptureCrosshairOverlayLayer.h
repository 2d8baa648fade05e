#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <array>
#include <optional>

class QPainter;

namespace tavrine {

// The pixel-aligned geometry of the four crosshair arms around centre, in this order: low-x arm,
// high-x arm, low-y arm, high-y arm. Each arm spans 3 to 7 points from the centre. Coordinates are
// those of the host (points, y upwards); pixelSize is the size of one device pixel in points.
std::array<QRectF, 4> crosshairSegmentRects(QPointF centre, qreal thickness, qreal pixelSize);

// Rounds v to whole device pixels (halves away from zero).
qreal alignToPixel(qreal v, qreal pixelSize);

// The crosshair that stands in for the hidden pointer over a capture overlay: a dark backing of
// four arms under four light arms. It holds geometry only; the host view paints it.
class CaptureCrosshairOverlayLayer {
public:
    // One container of four arm rectangles (host coordinates, y upwards).
    struct Container {
        bool hidden = true;
        qreal contentsScale = 1.0;
        QColor color;
        std::array<QRectF, 4> segments{};
    };

    CaptureCrosshairOverlayLayer();

    // Contents scale of both containers; hosts pass their backing scale, or 2 without a window.
    void setContentsScale(qreal scale);
    // Moves the crosshair to point within bounds (host coordinates, y upwards). A point outside
    // the bounds (maximum edges exclusive) hides it and keeps the arms where they were.
    void update(QPointF point, const QRectF& bounds);
    void hide();

    const Container& backingLayer() const { return m_backing; }
    const Container& strokeLayer() const { return m_stroke; }
    const std::array<QRectF, 4>& backingSegments() const { return m_backing.segments; }
    const std::array<QRectF, 4>& strokeSegments() const { return m_stroke.segments; }
    const std::optional<QPointF>& currentPoint() const { return m_currentPoint; }
    bool isVisible() const { return !m_stroke.hidden; }

    // The area the arms cover, in host coordinates; empty when hidden.
    QRectF visualBounds() const;
    // Paints both containers; hostHeight flips the y-up geometry into widget coordinates.
    void paint(QPainter& painter, qreal hostHeight) const;

private:
    Container m_backing;
    Container m_stroke;
    std::optional<QPointF> m_currentPoint;
};

// A y-up rectangle of a host of the given height as a widget rectangle (y downwards).
inline QRectF flippedRect(const QRectF& r, qreal hostHeight) {
    return QRectF(r.x(), hostHeight - r.y() - r.height(), r.width(), r.height());
}

}  // namespace tavrine
