/*
 * Lets the user drag out a rectangle over a frozen image or, in live mode, over the screen itself,
 * and reports the result through callbacks. The Qt event handlers convert positions to a view
 * space whose y axis points up and pass them to the mouse methods, which change the selection and
 * the crosshair. The picture is kept as simple layer records: updateSelectionVisuals() derives
 * them from the selection, and paintEvent() flips them back to widget coordinates. A change is
 * bracketed by snapshot() before and invalidate() after, so that just the parts that differ are
 * repainted. Code that alters a layer outside such a pair leaves old pixels on screen.
 */
#include "capture/overlay/RegionSelectionView.h"

#include <QAccessible>
#include <QCursor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Takes the corners in either order, so a drag in any direction gives a positive size: (300, 50)
// and (100, 200) become a rectangle at (100, 50), 200 wide and 150 high.
QRectF normalizedRect(QPointF a, QPointF b) {
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()),
                  std::abs(a.y() - b.y()));
}

// The height is that of the font, not of the characters, so a pill keeps its height while its text
// changes.
QSizeF textSize(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

QColor blackAt(qreal alpha) {
    return QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha));
}
QColor whiteAt(qreal alpha) {
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha));
}

// The pill radii of the size and hint containers.
constexpr qreal kSizeCornerRadius = 4.0;
constexpr qreal kHintCornerRadius = 8.0;

}  // namespace

// The values that decide what is on screen, in view coordinates. A new layer property that affects
// painting has to be added here and compared in invalidate(), or changing it will not cause a
// repaint.
struct RegionSelectionView::Snapshot {
    bool dimVisible = false;
    QColor dimColor;
    qreal dimOpacity = 1.0;
    std::optional<QRectF> hole;
    std::optional<QRectF> border;
    QRectF sizeFrame;
    bool sizeHidden = true;
    QString sizeText;
    QRectF hintFrame;
    bool hintVisible = false;
    QRectF crosshair;
    // QImage's cache key stands for the image content, so two backgrounds are compared without
    // looking at their pixels.
    qint64 backgroundKey = 0;
};

RegionSelectionView::RegionSelectionView(const QRectF& frame, QWidget* parent) : QWidget(parent) {
    assertMainThread("RegionSelectionView");
    // Only the size of the frame is used; its position is dropped.
    setGeometry(QRect(0, 0, qRound(frame.width()), qRound(frame.height())));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, Qt sends moves only while a button is down, and the crosshair would stand
    // still before the drag.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(crosshairCursor());
    setAccessibleName(QStringLiteral("Screen capture region selector"));
    setAccessibleDescription(
        QStringLiteral("Drag to select a capture region. Press Escape to cancel."));

    m_sizeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_sizeFont.setPixelSize(11);
    m_sizeFont.setWeight(QFont::Medium);
    m_hintFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_hintFont.setPixelSize(13);
    m_hintFont.setWeight(QFont::Medium);

    const QScreen* mainScreen = QGuiApplication::primaryScreen();
    m_backgroundLayer.contentsScale = mainScreen ? mainScreen->devicePixelRatio() : 2.0;

    m_dimmingLayer.fillColor = Qt::transparent;
    m_borderLayer.strokeColor = whiteAt(0.9);
    m_borderLayer.lineWidth = 1.0;
    m_borderLayer.hidden = true;
    m_sizeContainer.hidden = true;
    m_sizeTextLayer.color = whiteAt(0.9);
    m_hintTextLayer.string = kHintText;
    m_hintTextLayer.color = whiteAt(0.8);

    // Measures the hint string with m_hintFont, so both have to be set by now.
    layoutHint();
    updateSelectionVisuals();
}

RegionSelectionView::~RegionSelectionView() = default;

// Turns y around at the current height: in a view 1000 high, widget y 100 becomes 900. View points
// therefore count from the bottom edge and land elsewhere in the widget once its height changes.
QPointF RegionSelectionView::toViewPoint(const QPointF& widgetPoint) const {
    return QPointF(widgetPoint.x(), height() - widgetPoint.y());
}

QPointF RegionSelectionView::toWidgetPoint(const QPointF& viewPoint) const {
    return QPointF(viewPoint.x(), height() - viewPoint.y());
}

// Until a host window is set there is no ratio to ask for, and 2.0 stands in.
qreal RegionSelectionView::backingScaleFactor() const {
    return m_hostWindow ? m_hostWindow->devicePixelRatioF() : 2.0;
}

RegionSelectionView::Snapshot RegionSelectionView::snapshot() const {
    Snapshot s;
    s.dimVisible = m_dimmingLayer.path.has_value() && m_dimmingLayer.fillColor.alpha() > 0 &&
                   m_dimmingLayer.opacity > 0;
    s.dimColor = m_dimmingLayer.fillColor;
    s.dimOpacity = m_dimmingLayer.opacity;
    s.hole = currentSelectionRect();
    if (!m_borderLayer.hidden && m_borderLayer.path) s.border = m_borderLayer.path->boundingRect();
    s.sizeFrame = m_sizeContainer.frame;
    s.sizeHidden = m_sizeContainer.hidden;
    s.sizeText = m_sizeTextLayer.string;
    s.hintFrame = m_hintContainer.frame;
    s.hintVisible = !m_hintContainer.hidden && m_hintContainer.opacity > 0;
    s.crosshair = m_crosshairOverlay.visualBounds();
    s.backgroundKey = m_backgroundLayer.contents.cacheKey();
    return s;
}

// Expects a snapshot taken before the change and compares it with the state now. Old and new
// places are both marked, the one to be erased and the other to be drawn.
void RegionSelectionView::invalidate(const Snapshot& before) {
    const Snapshot after = snapshot();
    const qreal h = height();
    // Flips to widget coordinates, adds the margin and rounds outwards to whole pixels.
    auto widgetRect = [h](const QRectF& r, qreal margin) {
        return flippedRect(r, h).adjusted(-margin, -margin, margin, margin).toAlignedRect();
    };
    bool changed = false;
    if (before.dimVisible != after.dimVisible || before.dimColor != after.dimColor ||
        before.dimOpacity != after.dimOpacity || before.backgroundKey != after.backgroundKey) {
        // Dimming and background reach across the whole widget, so no smaller region would do.
        update();
        changed = true;
    } else {
        QRegion dirty;
        if (before.hole != after.hole || before.border != after.border) {
            // The border is painted outside the selection, up to two one-point lines in live mode,
            // and the margin of 3 covers them. Dimming that changes with the hole lies inside the
            // old or the new rectangle.
            for (const auto& r : {before.hole, after.hole, before.border, after.border})
                if (r) dirty += widgetRect(*r, 3);
        }
        if (before.sizeFrame != after.sizeFrame || before.sizeHidden != after.sizeHidden ||
            before.sizeText != after.sizeText) {
            dirty += widgetRect(before.sizeFrame, 2);
            dirty += widgetRect(after.sizeFrame, 2);
        }
        if (before.hintFrame != after.hintFrame || before.hintVisible != after.hintVisible) {
            dirty += widgetRect(before.hintFrame, 2);
            dirty += widgetRect(after.hintFrame, 2);
        }
        if (before.crosshair != after.crosshair) {
            // An empty rectangle is left out, because the margin would turn it into a 4 by 4
            // patch.
            if (!before.crosshair.isEmpty()) dirty += widgetRect(before.crosshair, 2);
            if (!after.crosshair.isEmpty()) dirty += widgetRect(after.crosshair, 2);
        }
        if (!dirty.isEmpty()) {
            update(dirty);
            changed = true;
        }
    }
    // In live mode any visible change can alter the outline given by liveModeShape(). A changed
    // background is signalled in either mode.
    if (changed && (isLiveMode() || before.backgroundKey != after.backgroundKey))
        Q_EMIT liveShapeChanged();
}

// Has a value only while the button is down. Right after the press it is a rectangle of zero size;
// after the release it is empty again, although the layers go on showing an accepted selection.
std::optional<QRectF> RegionSelectionView::currentSelectionRect() const {
    if (!m_isSelecting || !m_selectionStart || !m_selectionEnd) return std::nullopt;
    return normalizedRect(*m_selectionStart, *m_selectionEnd);
}

void RegionSelectionView::setDimmingSuppressed(bool suppressed) {
    assertMainThread("RegionSelectionView::setDimmingSuppressed");
    const Snapshot before = snapshot();
    m_isDimmingSuppressed = suppressed;
    // Only the opacity changes. Colour and path stay as they are, so ending the suppression brings
    // the dimming back without rebuilding it.
    m_dimmingLayer.opacity = suppressed ? 0.0 : 1.0;
    m_hintContainer.opacity = suppressed ? 0.0 : 1.0;
    invalidate(before);
}

// Rebuilds dimming, border, size label and hint from currentSelectionRect(), so the selection
// members must be up to date before the call. Without a selection the fill is transparent: the
// picture darkens when a drag starts, not before.
void RegionSelectionView::updateSelectionVisuals() {
    assertMainThread("RegionSelectionView::updateSelectionVisuals");
    const Snapshot before = snapshot();
    const QRectF b = bounds();
    const std::optional<QRectF> rect = currentSelectionRect();
    if (!rect) {
        m_dimmingLayer.fillColor = Qt::transparent;
        QPainterPath path;
        path.addRect(b);
        m_dimmingLayer.path = path;
        m_borderLayer.path.reset();
        m_borderLayer.hidden = true;
    } else {
        m_dimmingLayer.fillColor = blackAt(0.32);
        QPainterPath path;
        // With this rule the area inside both rectangles counts as outside the path, which leaves
        // the selection undimmed.
        path.setFillRule(Qt::OddEvenFill);
        path.addRect(b);
        if (!frozenImage.isNull()) path.addRect(*rect);
        m_dimmingLayer.path = path;
        QPainterPath border;
        border.addRect(*rect);
        m_borderLayer.path = border;
        m_borderLayer.hidden = false;
        updateSizeLabel(*rect);
    }
    // Size label and hint take turns: exactly one of them is unhidden.
    m_sizeContainer.hidden = !rect.has_value();
    m_hintContainer.hidden = rect.has_value();
    invalidate(before);
}

void RegionSelectionView::updateSizeLabel(const QRectF& rect) {
    const qreal scale = backingScaleFactor();
    // The label shows device pixels, with the fraction cut off: 100.5 points at a scale of 1.5 are
    // 150.75, shown as 150.
    const auto pixelsWide = static_cast<long long>(rect.width() * scale);
    const auto pixelsHigh = static_cast<long long>(rect.height() * scale);
    const QString text =
        QString::number(pixelsWide) + QStringLiteral(" \u00D7 ") + QString::number(pixelsHigh);
    m_sizeTextLayer.string = text;
    const QSizeF t = textSize(text, m_sizeFont);
    const qreal pillWidth = t.width() + 2 * labelPadding;
    const qreal pillHeight = t.height() + 6;
    // As y points up, top() is the edge nearest the bottom of the screen, so the label goes below
    // the selection. If that leaves less than 4 points to the edge, it goes above: with a pill 20
    // high and a selection starting at y 20, 20 - 20 - 6 = -6, so bottom() + 6 is used.
    qreal y = rect.top() - pillHeight - 6;
    if (y < 4) y = rect.bottom() + 6;
    qreal x = rect.center().x() - pillWidth / 2;
    // The right limit comes first and the left one last, so in a view too narrow for the pill its
    // left end stays visible. With the right edge at 1000 and a pill 80 wide, x is at most 916.
    x = std::min(x, bounds().right() - pillWidth - 4);
    x = std::max(x, 4.0);
    m_sizeContainer.frame = QRectF(x, y, pillWidth, pillHeight);
    // Relative to the container, not to the view; drawPill in paintEvent() adds the two.
    m_sizeTextLayer.frame =
        QRectF(labelPadding, (pillHeight - t.height()) / 2, t.width(), t.height());
}

void RegionSelectionView::layoutHint() {
    const QSizeF t = textSize(m_hintTextLayer.string, m_hintFont);
    const qreal pillWidth = t.width() + 2 * hintPadding;
    const qreal pillHeight = t.height() + hintPadding;
    // View coordinates again: the pill sits 24 points above the bottom edge.
    m_hintContainer.frame =
        QRectF(bounds().center().x() - pillWidth / 2, 24, pillWidth, pillHeight);
    m_hintTextLayer.frame =
        QRectF(hintPadding, (pillHeight - t.height()) / 2, t.width(), t.height());
}

void RegionSelectionView::layoutLayers() {
    const Snapshot before = snapshot();
    // After an accepted selection m_selectionStart is still set, so the dimming around it is kept
    // and not replaced by a plain rectangle.
    if (!m_isSelecting && !m_selectionStart) {
        QPainterPath path;
        path.addRect(bounds());
        m_dimmingLayer.path = path;
    }
    layoutHint();
    m_crosshairOverlay.setContentsScale(backingScaleFactor());
    // Placed again at the same point, since it is laid out against the bounds, which may have
    // changed.
    if (const auto p = m_crosshairOverlay.currentPoint()) m_crosshairOverlay.update(*p, bounds());
    invalidate(before);
    // The dimming path follows the selection; restore it for a selection in progress.
    if (currentSelectionRect()) updateSelectionVisuals();
}

void RegionSelectionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutLayers();
    // The comparison in layoutLayers() is made in view coordinates. If only the height changes,
    // the hint's frame there stays equal while its place in the widget moves, so everything is
    // repainted.
    update();
}

void RegionSelectionView::viewDidMoveToWindow(QWidget* window) {
    assertMainThread("RegionSelectionView::viewDidMoveToWindow");
    // Stored first, because the scale and the crosshair's position below are worked out from it.
    // With a null window nothing else is done.
    m_hostWindow = window;
    if (window) {
        setFocus(Qt::OtherFocusReason);
        setMouseTracking(true);
        // The controller is held weakly and may be gone; the view then works without it.
        if (auto controller = cursorController.lock()) {
            controller->handleCursorUpdate();
            controller->scheduleReprime();
        }
        updateContentsScale(backingScaleFactor());
        placeCrosshairAtInitialPoint();
    }
}

void RegionSelectionView::updateContentsScale(qreal scale) {
    m_backgroundLayer.contentsScale = scale;
    m_sizeTextLayer.contentsScale = scale;
    m_hintTextLayer.contentsScale = scale;
}

void RegionSelectionView::setFrozenBackground(const QImage& image) {
    assertMainThread("RegionSelectionView::setFrozenBackground");
    const Snapshot before = snapshot();
    // The image is kept twice: updateSelectionVisuals() looks at frozenImage to decide on the
    // hole, and paintEvent() draws the layer's contents. They have to be set together. QImage
    // shares its data, so no pixels are copied.
    frozenImage = image;
    m_backgroundLayer.contents = image;
    invalidate(before);
}

// Does not ask for a repaint; each caller takes a snapshot before and invalidates after.
void RegionSelectionView::moveCrosshair(QPointF p) {
    m_crosshairOverlay.update(p, bounds());
}

void RegionSelectionView::placeCrosshairAtInitialPoint() {
    const Snapshot before = snapshot();
    if (!m_hostWindow) {
        m_crosshairOverlay.hide();
    } else {
        // Goes from global to window, then widget, then view coordinates. With the window at
        // (1920, 0), the pointer at (2000, 100) and a view 1080 high that fills the window, the
        // steps give (80, 100) and then (80, 980).
        const QPointF global = initialGlobalCrosshairPoint.value_or(QPointF(QCursor::pos()));
        const QPointF local = global - QPointF(m_hostWindow->geometry().topLeft());
        const QPointF inView = toViewPoint(mapFrom(m_hostWindow, local));
        m_crosshairOverlay.setContentsScale(backingScaleFactor());
        m_crosshairOverlay.update(inView, bounds());
    }
    invalidate(before);
}

void RegionSelectionView::prepareForReuse(std::weak_ptr<CaptureCursorControlling> controller) {
    assertMainThread("RegionSelectionView::prepareForReuse");
    cursorController = std::move(controller);
    // The selection and the background are cleared before updateSelectionVisuals(), which reads
    // them to rebuild the layers.
    m_selectionStart.reset();
    m_selectionEnd.reset();
    m_isSelecting = false;
    // Lets onFirstMouseDown fire once more for the next use of the view.
    m_hasSentFirstMouseDown = false;
    setFrozenBackground(QImage());
    setDimmingSuppressed(false);
    updateSelectionVisuals();
    placeCrosshairAtInitialPoint();
}

void RegionSelectionView::announceCaptureMode() {
    // Recorded even when no assistive technology is active and no event is sent.
    m_lastAnnouncement =
        QStringLiteral("Capture mode active. Drag to select a region. Press Escape to cancel.");
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void RegionSelectionView::makeKeyIfNeeded() {
    if (!m_hostWindow) return;
    auto& input = CaptureOverlayWindowInput::shared();
    // Asked on every move of the pointer, so a window that already has the keyboard is left alone.
    if (!input.isKeyWindow(m_hostWindow)) input.makeKeyWindow(m_hostWindow);
}

void RegionSelectionView::mouseDownAt(QPointF p) {
    const Snapshot before = snapshot();
    if (!m_hasSentFirstMouseDown) {
        // Set before the callback, so a press that arrives while it runs does not call it again.
        m_hasSentFirstMouseDown = true;
        if (onFirstMouseDown) onFirstMouseDown();
    }
    moveCrosshair(p);
    m_selectionStart = p;
    m_selectionEnd = p;
    m_isSelecting = true;
    // Covers the crosshair and the selection rectangle. updateSelectionVisuals() then takes a
    // snapshot of its own for the border, the label and the dimming, so neither step can stand in
    // for the other.
    invalidate(before);
    updateSelectionVisuals();
}

void RegionSelectionView::mouseDraggedTo(QPointF p) {
    // A move with the button held whose press did not start a selection here is ignored, crosshair
    // included.
    if (!m_isSelecting) return;
    const Snapshot before = snapshot();
    moveCrosshair(p);
    m_selectionEnd = p;
    invalidate(before);
    updateSelectionVisuals();
}

void RegionSelectionView::mouseUpAt(QPointF p) {
    const Snapshot before = snapshot();
    moveCrosshair(p);
    invalidate(before);
    if (m_isSelecting && m_selectionStart) {
        // Cleared before the callback, so from here on currentSelectionRect() is empty.
        m_isSelecting = false;
        // The release point is the final corner, even if no drag event reported it.
        const QRectF rect = normalizedRect(p, *m_selectionStart);
        // Both sides must reach the minimum, so a long but very thin drag is dropped just like a
        // plain click. The rectangle handed on is in view coordinates, with y pointing up.
        if (rect.width() >= minimumSelectionSize && rect.height() >= minimumSelectionSize) {
            // The view keeps showing the selection; the caller takes the window away.
            if (onRegionSelected) onRegionSelected(rect);
        } else {
            // Start and end go together, and the rebuild then hides border and label and brings
            // the hint back.
            m_selectionStart.reset();
            m_selectionEnd.reset();
            updateSelectionVisuals();
        }
        // m_hostWindow is read after the callback has run, so the state it leaves behind decides.
        if (m_hostWindow) setFocus(Qt::OtherFocusReason);
    }
}

void RegionSelectionView::mouseMovedTo(QPointF p) {
    makeKeyIfNeeded();
    const Snapshot before = snapshot();
    moveCrosshair(p);
    invalidate(before);
    if (auto controller = cursorController.lock()) {
        controller->handleCursorUpdate();
        controller->scheduleReprime();
    }
}

void RegionSelectionView::mouseEntered() {
    makeKeyIfNeeded();
    if (auto controller = cursorController.lock()) {
        controller->handleCursorUpdate();
        controller->scheduleReprime();
    }
}

void RegionSelectionView::mouseExited() {
    // A drag keeps the crosshair: it follows the pointer beyond the bounds and hides there.
    if (m_isSelecting) return;
    const Snapshot before = snapshot();
    m_crosshairOverlay.hide();
    invalidate(before);
}

void RegionSelectionView::cursorUpdate() {
    if (auto controller = cursorController.lock()) controller->handleCursorUpdate();
}

void RegionSelectionView::keyDown(int qtKey) {
    // The selection is not touched here; what follows a cancel is up to the callback.
    if (qtKey == Qt::Key_Escape && onCancelled) onCancelled();
}

void RegionSelectionView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Other buttons are accepted as well, so they do not reach a parent widget, but they have no
    // effect.
    if (event->button() != Qt::LeftButton) return;
    mouseDownAt(toViewPoint(event->position()));
}

void RegionSelectionView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (event->buttons() & Qt::LeftButton) {
        mouseDraggedTo(toViewPoint(event->position()));
    } else {
        mouseMovedTo(toViewPoint(event->position()));
    }
}

void RegionSelectionView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    mouseUpAt(toViewPoint(event->position()));
}

void RegionSelectionView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    keyDown(event->key());
}

void RegionSelectionView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    mouseEntered();
    // Shows the crosshair at the point of entry without waiting for the first move.
    mouseMovedTo(toViewPoint(event->position()));
}

void RegionSelectionView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    mouseExited();
}

bool RegionSelectionView::event(QEvent* event) {
    // Tab and Backtab must not move the focus away from the overlay.
    if (event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

// The union, in widget coordinates, of what stays visible over the live screen: pills, border and
// crosshair. The inside of the selection is left out. Frames and radii are those paintEvent()
// uses, so a change there has to be made here too.
QRegion RegionSelectionView::liveModeShape() const {
    const qreal h = height();
    QRegion shape;
    auto rounded = [h](const QRectF& r, qreal radius) {
        QPainterPath path;
        path.addRoundedRect(flippedRect(r, h), radius, radius);
        return QRegion(path.toFillPolygon().toPolygon());
    };
    if (!m_hintContainer.hidden && m_hintContainer.opacity > 0)
        shape += rounded(m_hintContainer.frame, kHintCornerRadius);
    if (!m_sizeContainer.hidden) shape += rounded(m_sizeContainer.frame, kSizeCornerRadius);
    if (!m_borderLayer.hidden && m_borderLayer.path) {
        // The white ring and the dark one around it.
        const QRectF inner = flippedRect(m_borderLayer.path->boundingRect(), h);
        // Rounded to pixels before growing, so the frame is 2 pixels wide on each side: an inner
        // square of 50 at (100, 100) gives an outer one of 54 at (98, 98).
        const QRect innerPixels = inner.toAlignedRect();
        const QRect outerPixels = innerPixels.adjusted(-2, -2, 2, 2);
        shape += QRegion(outerPixels).subtracted(QRegion(innerPixels));
    }
    if (m_crosshairOverlay.isVisible()) {
        for (const QRectF& s : m_crosshairOverlay.backingSegments())
            shape += flippedRect(s, h).toAlignedRect();
    }
    // An empty mask would mean no mask at all: keep one pixel.
    if (shape.isEmpty()) shape = QRegion(0, 0, 1, 1);
    return shape;
}

// Paints from back to front: background, dimming, border, the two pills and the crosshair. The
// widget is marked opaque, so the background step has to fill it even when there is no image.
void RegionSelectionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal h = height();
    const QRectF widgetBounds(0, 0, width(), h);

    const QImage& image = m_backgroundLayer.contents;
    if (!image.isNull()) {
        const qreal dpr = painter.device()->devicePixelRatioF();
        if (qFuzzyCompare(image.width(), width() * dpr) && qFuzzyCompare(image.height(), h * dpr)) {
            // One image pixel per device pixel: an unscaled copy.
            painter.save();
            // Makes one painter unit equal one device pixel. A view of 1920 by 1080 at a ratio of
            // 1.5 takes this path with an image of 2880 by 1620.
            painter.scale(1.0 / dpr, 1.0 / dpr);
            painter.drawImage(QPointF(0, 0), image);
            painter.restore();
        } else {
            // Aspect fill: the centred part of the image with the view's aspect ratio.
            const qreal viewAspect = widgetBounds.width() / std::max<qreal>(1, h);
            QRectF source(0, 0, image.width(), image.height());
            // A wider image loses its sides, a taller one its top and bottom. For an image of 2000
            // by 1000 in a square view, w is 1000 and the part from x 500 to 1500 is drawn.
            if (source.width() / source.height() > viewAspect) {
                const qreal w = source.height() * viewAspect;
                source = QRectF((source.width() - w) / 2, 0, w, source.height());
            } else {
                const qreal hh = source.width() / viewAspect;
                source = QRectF(0, (source.height() - hh) / 2, source.width(), hh);
            }
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(widgetBounds, image, source);
        }
    } else {
        painter.fillRect(widgetBounds, Qt::black);
    }

    if (!isLiveMode() && m_dimmingLayer.path && m_dimmingLayer.fillColor.alpha() > 0 &&
        m_dimmingLayer.opacity > 0) {
        painter.save();
        painter.setOpacity(m_dimmingLayer.opacity);
        // Maps y to h - y, as the path is in view coordinates. It is added to the painter's
        // present transform, and restore() takes it off before the next step.
        painter.setTransform(QTransform(1, 0, 0, -1, 0, h), true);
        painter.fillPath(*m_dimmingLayer.path, m_dimmingLayer.fillColor);
        painter.restore();
    }

    if (!m_borderLayer.hidden && m_borderLayer.path) {
        // A one-point ring just outside the selection, so every selected pixel stays visible.
        const QRectF inner = flippedRect(m_borderLayer.path->boundingRect(), h);
        const qreal w = m_borderLayer.lineWidth;
        const QRectF outer = inner.adjusted(-w, -w, w, w);
        // Four strips that do not overlap: top and bottom include the corners, the sides fill the
        // height between them. The colours are translucent, so an overlap would show as a denser
        // corner.
        auto ring = [&painter](const QRectF& in, const QRectF& out, const QColor& c) {
            const qreal t = in.top() - out.top();
            painter.fillRect(QRectF(out.left(), out.top(), out.width(), t), c);
            painter.fillRect(QRectF(out.left(), in.bottom(), out.width(), t), c);
            painter.fillRect(QRectF(out.left(), in.top(), t, in.height()), c);
            painter.fillRect(QRectF(in.right(), in.top(), t, in.height()), c);
        };
        ring(inner, outer, m_borderLayer.strokeColor);
        if (isLiveMode()) {
            // Over the undimmed live screen a white line alone vanishes on light content; a
            // dark line around it keeps the selection visible on any background.
            ring(outer, outer.adjusted(-w, -w, w, w), blackAt(0.6));
        }
    }

    // Draws a container and its text together; a hidden or fully transparent container takes its
    // text with it.
    auto drawPill = [&](const Layer& container, const TextLayer& text, const QColor& fill,
                        qreal radius, const QFont& font) {
        if (container.hidden || container.opacity <= 0) return;
        painter.save();
        painter.setOpacity(container.opacity);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        const QRectF pill = flippedRect(container.frame, h);
        painter.drawRoundedRect(pill, radius, radius);
        painter.setFont(font);
        painter.setPen(text.color);
        // Text frames are relative to the container, y upwards.
        const QRectF textRect(pill.left() + text.frame.left(),
                              pill.top() + (container.frame.height() - text.frame.bottom()),
                              text.frame.width(), text.frame.height());
        // The frame is exactly as wide as the measured text, so one more point on each side leaves
        // room for rounding, and the centring keeps the text in place.
        painter.drawText(textRect.adjusted(-1, 0, 1, 0), Qt::AlignCenter, text.string);
        painter.restore();
    };
    drawPill(m_sizeContainer, m_sizeTextLayer, blackAt(0.65), kSizeCornerRadius, m_sizeFont);
    drawPill(m_hintContainer, m_hintTextLayer, blackAt(0.5), kHintCornerRadius, m_hintFont);

    // Comes last, so the crosshair lies over the border and the pills.
    m_crosshairOverlay.paint(painter, h);
}

}  // namespace tavrine
