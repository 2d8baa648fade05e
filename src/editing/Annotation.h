#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QUuid>
#include <optional>

class QPainter;

namespace tavrine {

// The drawing tools of the annotation editor, in toolbar order.
enum class AnnotationTool { arrow, rectangle, highlight };

inline constexpr AnnotationTool kAllAnnotationTools[] = {
    AnnotationTool::arrow, AnnotationTool::rectangle, AnnotationTool::highlight};

// "Arrow", "Rectangle", "Highlight".
QString annotationToolRawValue(AnnotationTool tool);
// Exactly the three text values, case-sensitive; nothing for any other text.
std::optional<AnnotationTool> annotationToolFromRawValue(const QString& text);
// The name of the toolbar symbol: "arrow.up.right", "rectangle", "highlighter".
QString annotationToolSymbol(AnnotationTool tool);

// One mark. Points are canvas coordinates: the canvas area's own points, origin top-left, y down.
struct Annotation {
    QUuid id;
    AnnotationTool tool = AnnotationTool::arrow;
    QPointF startPoint;
    QPointF endPoint;
    QColor color;

    friend bool operator==(const Annotation&, const Annotation&) = default;
};

// Maps canvas coordinates onto the screenshot, which the canvas shows fitted (aspect kept,
// centred). Sizes are in points.
struct AnnotationCoordTransform {
    QSizeF imageSize;
    QSizeF canvasSize;

    // Where the screenshot sits on the canvas; the image's own rectangle when a size is empty.
    QRectF fittedRect() const;
    // Image points per canvas point; 1 when nothing is fitted.
    double scale() const;
    // A canvas point in image points (origin at the image's top-left corner).
    QPointF imagePoint(QPointF canvasPoint) const;
    // The inverse: an image point on the canvas.
    QPointF canvasPoint(QPointF imagePoint) const;
};

// The filled triangular head at the end of an arrow: legs of `legLength` at 30 degrees either
// side of the shaft, whose direction is `angle` (radians).
struct ArrowHeadShape {
    QPointF end;
    double angle = 0;

    QPainterPath path(double legLength = 15.0) const;
};

// The stroke width of arrows and rectangles and the head's leg length, in canvas points.
inline constexpr double kAnnotationLineWidth = 3.0;
inline constexpr double kArrowHeadLegLength = 15.0;
// A highlight's opacity, relative to its colour.
inline constexpr double kHighlightOpacity = 0.3;

// Draws one mark on the canvas in canvas coordinates.
void drawAnnotation(QPainter& painter, const Annotation& annotation);

// The screenshot with every mark drawn into it at its pixel size: mark points go through the
// transform of (the screenshot's size in points, canvasSize) and widths are scaled by its scale,
// so marks keep their size relative to the screenshot. A highlight's alpha is 0.3 whatever the
// colour's own opacity. An empty list gives the screenshot unchanged.
QImage renderAnnotations(const QImage& screenshot, const QList<Annotation>& annotations,
                         QSizeF canvasSize);

}  // namespace tavrine
