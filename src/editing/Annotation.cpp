/*
 * Draws arrow, rectangle and highlight marks, both live on the canvas and into a full-size copy of
 * the screenshot. Marks are stored in canvas points, so the export path first converts their
 * points to image points through AnnotationCoordTransform and enlarges stroke widths and head legs
 * by its scale, while the canvas path draws them as they are with a unit of 1. Both paths end in
 * drawMark(), which keeps the shapes the same on screen and in the result. The text and symbol
 * functions give each tool its label and toolbar picture.
 */
#include "editing/Annotation.h"

#include <QPainter>
#include <cmath>

#include "platform/imaging/LargeImageBuffer.h"

namespace tavrine {

namespace {

// Half the opening at the tip. With equal legs and 60 degrees between them the head is
// equilateral: legs of 15 give a base of 15.
constexpr double kHeadHalfAngle = M_PI / 6;

// Accepts the corners in either order, as a drag may go up or left: (10, 8) and (4, 2) give the
// rectangle at (4, 2) sized 6 x 6.
QRectF spannedRect(QPointF a, QPointF b) {
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()),
                  std::abs(b.y() - a.y()));
}

QPen strokePen(const QColor& colour, double width) {
    // The flat cap ends the shaft exactly at its end point, and the miter join keeps rectangle
    // corners sharp.
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

// One mark with its points already where it is drawn; `unit` scales widths and legs.
void drawMark(QPainter& p, AnnotationTool tool, QPointF s, QPointF e, const QColor& colour,
              double unit, const QColor& highlightColour) {
    switch (tool) {
        case AnnotationTool::arrow: {
            p.setPen(strokePen(colour, kAnnotationLineWidth * unit));
            p.setBrush(Qt::NoBrush);
            p.drawLine(s, e);
            // If both points coincide, atan2(0, 0) is 0 and the head points right.
            const ArrowHeadShape head{e, std::atan2(e.y() - s.y(), e.x() - s.x())};
            p.fillPath(head.path(kArrowHeadLegLength * unit), colour);
            break;
        }
        case AnnotationTool::rectangle:
            p.setPen(strokePen(colour, kAnnotationLineWidth * unit));
            p.setBrush(Qt::NoBrush);
            p.drawRect(spannedRect(s, e));
            break;
        case AnnotationTool::highlight:
            p.fillRect(spannedRect(s, e), highlightColour);
            break;
    }
}

}  // namespace

QString annotationToolRawValue(AnnotationTool tool) {
    switch (tool) {
        case AnnotationTool::arrow:
            return QStringLiteral("Arrow");
        case AnnotationTool::rectangle:
            return QStringLiteral("Rectangle");
        case AnnotationTool::highlight:
            return QStringLiteral("Highlight");
    }
    // Reached only for a value outside the enumeration.
    return {};
}

std::optional<AnnotationTool> annotationToolFromRawValue(const QString& text) {
    // Searches with the forward function, so the two directions cannot drift apart; a new tool
    // must also be in kAllAnnotationTools to be found.
    for (AnnotationTool tool : kAllAnnotationTools)
        if (annotationToolRawValue(tool) == text) return tool;
    return std::nullopt;
}

QString annotationToolSymbol(AnnotationTool tool) {
    switch (tool) {
        case AnnotationTool::arrow:
            return QStringLiteral("arrow.up.right");
        case AnnotationTool::rectangle:
            return QStringLiteral("rectangle");
        case AnnotationTool::highlight:
            return QStringLiteral("highlighter");
    }
    return {};
}

QRectF AnnotationCoordTransform::fittedRect() const {
    const double iw = imageSize.width(), ih = imageSize.height();
    const double cw = canvasSize.width(), ch = canvasSize.height();
    // Written as negated comparisons so that NaN sizes are caught along with zero and negative
    // ones.
    if (!(iw > 0) || !(ih > 0) || !(cw > 0) || !(ch > 0)) return QRectF(QPointF(0, 0), imageSize);
    const double aspect = iw / ih;
    // A canvas wider than the image leaves room at the sides, otherwise above and below. A 200 x
    // 100 image sits at (50, 0) on a 300 x 100 canvas and at (0, 50) on a 200 x 200 one.
    if (cw / ch > aspect) {
        const double width = aspect * ch;
        return QRectF((cw - width) * 0.5, 0, width, ch);
    }
    const double height = cw / aspect;
    return QRectF(0, (ch - height) * 0.5, cw, height);
}

double AnnotationCoordTransform::scale() const {
    const QRectF fitted = fittedRect();
    return fitted.width() > 0 ? imageSize.width() / fitted.width() : 1.0;
}

// Does not clamp: a point beside the fitted screenshot maps outside the image. With a 400 x 200
// image on a 200 x 200 canvas, (100, 100) becomes (200, 100).
QPointF AnnotationCoordTransform::imagePoint(QPointF p) const {
    const QRectF f = fittedRect();
    if (!(f.width() > 0) || !(f.height() > 0)) return p;
    return QPointF((p.x() - f.x()) * imageSize.width() / f.width(),
                   (p.y() - f.y()) * imageSize.height() / f.height());
}

QPointF AnnotationCoordTransform::canvasPoint(QPointF p) const {
    const QRectF f = fittedRect();
    if (!(f.width() > 0) || !(f.height() > 0) || !(imageSize.width() > 0) ||
        !(imageSize.height() > 0))
        return p;
    return QPointF(f.x() + p.x() * f.width() / imageSize.width(),
                   f.y() + p.y() * f.height() / imageSize.height());
}

QPainterPath ArrowHeadShape::path(double legLength) const {
    QPainterPath path;
    path.moveTo(end);
    // Subtracting runs the legs back from the tip: at angle 0 with the tip at (100, 50), the
    // corners are near (87, 57.5) and (87, 42.5).
    path.lineTo(end - legLength * QPointF(std::cos(angle - kHeadHalfAngle),
                                          std::sin(angle - kHeadHalfAngle)));
    path.lineTo(end - legLength * QPointF(std::cos(angle + kHeadHalfAngle),
                                          std::sin(angle + kHeadHalfAngle)));
    path.closeSubpath();
    return path;
}

void drawAnnotation(QPainter& painter, const Annotation& a) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor highlight = a.color;
    highlight.setAlphaF(static_cast<float>(a.color.alphaF() * kHighlightOpacity));
    drawMark(painter, a.tool, a.startPoint, a.endPoint, a.color, 1.0, highlight);
    painter.restore();
}

QImage renderAnnotations(const QImage& screenshot, const QList<Annotation>& annotations,
                         QSizeF canvasSize) {
    if (screenshot.isNull()) return {};
    const QImage::Format format =
        screenshot.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    // Without marks the pixels stay as they are, but the format matches that of a drawn result.
    if (annotations.isEmpty()) return screenshot.convertToFormat(format);
    // The marks are drawn into a copy of the screenshot's pixels.
    QImage out = copyIntoLargeImageBuffer(screenshot, format);
    const double pixelsPerPoint = screenshot.devicePixelRatio();
    const AnnotationCoordTransform transform{screenshot.deviceIndependentSize(), canvasSize};
    const double k = transform.scale();

    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawing happens in image points. The painter already maps logical units by the bitmap's
    // own ratio (the same as the screenshot's); any difference is made up here.
    const double rest = pixelsPerPoint / out.devicePixelRatio();
    // Equal ratios give 1 here; a screenshot ratio of 2 with an output ratio of 1 would give 2.
    painter.scale(rest, rest);
    for (const Annotation& a : annotations) {
        QColor highlight = a.color;
        highlight.setAlphaF(static_cast<float>(kHighlightOpacity));
        drawMark(painter, a.tool, transform.imagePoint(a.startPoint),
                 transform.imagePoint(a.endPoint), a.color, k, highlight);
    }
    painter.end();
    return out;
}

}  // namespace tavrine
