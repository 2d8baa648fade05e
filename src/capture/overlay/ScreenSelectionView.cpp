/*
 * Draws one display's chooser panel and turns pointer and key events into a choice or a cancel.
 * The Qt handlers flip points to y upwards and pass them to the mouse methods, which update the
 * highlight and crosshair state and call redisplay. paintEvent draws purely from that state, and
 * liveModeShape builds the window's visible region from the same geometry, so a change to one
 * usually needs the same change in the other. Pointer entry and movement also claim the keyboard
 * for the host window and refresh the hidden cursor through the controller.
 */
#include "capture/overlay/ScreenSelectionView.h"

#include <QCursor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "capture/overlay/CaptureCrosshairOverlayLayer.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Uses the font's line height, not the ink of the letters, so a pill keeps its height whatever the
// text.
QSizeF textSize(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    return QSizeF(metrics.horizontalAdvance(text), metrics.height());
}

// Gap between the bottom of the name pill (at rest) and the top of the hint.
constexpr qreal kHintGap = 10.0;

}  // namespace

// Prefers the model, with the maker in front unless the model already starts with it: maker "AB"
// and model "27X" give "AB 27X", while model "AB 27" stays as it is. Without a model the screen's
// own name is used, and a null screen gives an empty string.
QString ScreenSelectionView::displayName(const QScreen* screen) {
    if (!screen) return {};
    const QString model = screen->model().trimmed();
    if (!model.isEmpty()) {
        const QString maker = screen->manufacturer().trimmed();
        return maker.isEmpty() || model.startsWith(maker) ? model
                                                          : maker + QLatin1Char(' ') + model;
    }
    return screen->name();
}

ScreenSelectionView::ScreenSelectionView(QScreen* screen, const QRectF& frame, QWidget* parent)
    : QWidget(parent), m_targetScreen(screen), m_label(displayName(screen)) {
    assertMainThread("ScreenSelectionView");
    setGeometry(QRect(0, 0, qRound(frame.width()), qRound(frame.height())));
    // Qt does not clear the widget before painting, so paintEvent has to fill the whole area
    // itself, with the image or with black.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Without tracking, moves would arrive only while a button is held, and the crosshair would
    // not follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(crosshairCursor());
    setAccessibleName(QStringLiteral("Display chooser"));
    setAccessibleDescription(kHintText);
    m_labelFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_labelFont.setPixelSize(22);
    m_labelFont.setWeight(QFont::DemiBold);
    m_hintFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_hintFont.setPixelSize(14);
    m_hintFont.setWeight(QFont::Medium);
}

QString ScreenSelectionView::labelText() const {
    return m_label;
}

void ScreenSelectionView::setBackground(const QImage& image) {
    m_background = image;
    update();
    // Emitted whatever the new mode is, because going from live to frozen must also reach the
    // window so that it drops its mask.
    Q_EMIT liveShapeChanged();
}

// The text gets 14 points of padding left and right and 7 above and below. Highlighting lifts the
// pill by 12 points, since y grows upwards.
QRectF ScreenSelectionView::labelPillRect() const {
    const QSizeF t = textSize(m_label, m_labelFont);
    const qreal w = t.width() + 28;
    const qreal h = t.height() + 14;
    const QPointF mid = bounds().center();
    const qreal centreY = mid.y() + (m_isHighlighted ? 12.0 : 0.0);
    return QRectF(mid.x() - w / 2, centreY - h / 2, w, h);
}

QRectF ScreenSelectionView::hintRect() const {
    const QSizeF t = textSize(kHintText, m_hintFont);
    const QSizeF label = textSize(m_label, m_labelFont);
    const QPointF mid = bounds().center();
    // Below the name pill at rest, so that the two never overlap.
    const qreal restingPillBottom = mid.y() - (label.height() + 14) / 2;
    // The lower of two positions wins. With a centre at y 500, a label 26 high and a hint 16 high,
    // the pill at rest ends at 480, so the candidates are 470 and 488; the top becomes 470 and the
    // rectangle spans 454 to 470.
    const qreal top = std::min(restingPillBottom - kHintGap, mid.y() - 20 + t.height() / 2);
    return QRectF(mid.x() - t.width() / 2, top - t.height(), t.width(), t.height());
}

// Seeds the crosshair from the current pointer position, so it is there before the first mouse
// event. On a display without the pointer the point falls outside the bounds and is not drawn.
void ScreenSelectionView::viewDidMoveToWindow(QWidget* window) {
    m_hostWindow = window;
    if (window) {
        setFocus(Qt::OtherFocusReason);
        setMouseTracking(true);
        cursorRefresh();
        const QPointF local = mapFromGlobal(QPointF(QCursor::pos()));
        m_crosshairPoint = toViewPoint(local);
        redisplay();
    }
}

void ScreenSelectionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_hostWindow) {
        // View points are measured from the bottom edge, so a new height makes the stored point
        // stale; it is read again from the pointer.
        m_crosshairPoint = toViewPoint(mapFromGlobal(QPointF(QCursor::pos())));
    } else {
        m_crosshairPoint.reset();
    }
    redisplay();
}

void ScreenSelectionView::redisplay() {
    update();
    // With a background the window has no mask, so a repaint is enough; in live mode the region
    // must move along with the drawing.
    if (isLiveMode()) Q_EMIT liveShapeChanged();
}

void ScreenSelectionView::cursorRefresh() {
    if (auto controller = cursorController.lock()) {
        controller->handleCursorUpdate();
        controller->scheduleReprime();
    }
}

// Moves the keyboard to the panel under the pointer, so Esc reaches it. The check avoids a new
// request at every mouse move.
void ScreenSelectionView::makeKeyIfNeeded() {
    if (!m_hostWindow) return;
    auto& input = CaptureOverlayWindowInput::shared();
    if (!input.isKeyWindow(m_hostWindow)) input.makeKeyWindow(m_hostWindow);
}

void ScreenSelectionView::mouseEnteredAt(QPointF p) {
    m_isHighlighted = true;
    makeKeyIfNeeded();
    m_crosshairPoint = p;
    redisplay();
    cursorRefresh();
}

void ScreenSelectionView::mouseExited() {
    m_isHighlighted = false;
    // The pointer is on another display now; a crosshair left here would be a second pointer.
    m_crosshairPoint.reset();
    redisplay();
}

void ScreenSelectionView::mouseMovedTo(QPointF p) {
    makeKeyIfNeeded();
    m_crosshairPoint = p;
    redisplay();
    cursorRefresh();
}

void ScreenSelectionView::mouseDownAt(QPointF p) {
    m_crosshairPoint = p;
    redisplay();
    cursorRefresh();
    if (onScreenSelected) {
        // Called through a copy, since the receiver may clear the member during the call. The
        // screen passed on is null if the display has been removed meanwhile.
        auto callback = onScreenSelected;
        callback(m_targetScreen);
    }
}

void ScreenSelectionView::keyDown(int qtKey) {
    if (qtKey == Qt::Key_Escape && onCancelled) {
        auto callback = onCancelled;
        callback();
    }
}

void ScreenSelectionView::enterEvent(QEnterEvent* event) {
    mouseEnteredAt(toViewPoint(event->position()));
}

void ScreenSelectionView::leaveEvent(QEvent*) {
    mouseExited();
}

void ScreenSelectionView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    mouseMovedTo(toViewPoint(event->position()));
}

void ScreenSelectionView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // Other buttons are accepted but choose nothing.
    if (event->button() != Qt::LeftButton) return;
    mouseDownAt(toViewPoint(event->position()));
}

void ScreenSelectionView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    keyDown(event->key());
}

bool ScreenSelectionView::event(QEvent* event) {
    // QWidget::event would use Tab and Backtab to move the focus; sending each key press straight
    // to keyPressEvent keeps them in the view.
    if (event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

// Device pixels per point, at least 1. The primary screen stands in until there is a host window.
qreal ScreenSelectionView::crosshairScale() const {
    if (m_hostWindow) return std::max<qreal>(1.0, m_hostWindow->devicePixelRatioF());
    if (const QScreen* s = QGuiApplication::primaryScreen())
        return std::max<qreal>(1.0, s->devicePixelRatio());
    return 2.0;
}

QRegion ScreenSelectionView::liveModeShape() const {
    const qreal h = height();
    QRegion shape;
    auto rounded = [h](const QRectF& r, qreal radius) {
        // A region has no partly transparent pixels, so the curve becomes an integer polygon with
        // hard edges.
        QPainterPath path;
        path.addRoundedRect(flippedRect(r, h), radius, radius);
        return QRegion(path.toFillPolygon().toPolygon());
    };
    const QRectF pill = labelPillRect();
    shape += rounded(pill, pill.height() / 2);
    // These margins match the hint's backdrop in paintEvent; change both together or the backdrop
    // is cut off or shows black around it.
    const QRectF hint = hintRect().adjusted(-12, -6, 12, 6);
    shape += rounded(hint, hint.height() / 2);
    if (m_isHighlighted) {
        // Only a ring is added, so the live screen stays visible inside the frame. In a 1920 by
        // 1080 view the outer rectangle starts at 2 and the inner one at 5, which leaves a band 3
        // wide.
        const QRect outer =
            flippedRect(highlightFrameRect(), h).adjusted(-1.5, -1.5, 1.5, 1.5).toAlignedRect();
        shape += QRegion(outer).subtracted(QRegion(outer.adjusted(3, 3, -3, -3)));
    }
    if (m_crosshairPoint && bounds().contains(*m_crosshairPoint)) {
        // One device pixel in points: at scale 2 this is 0.5, so 5 * p is 2.5. The segments are
        // those of the dark pass in paintEvent.
        const qreal p = 1.0 / crosshairScale();
        const QPointF c(alignToPixel(m_crosshairPoint->x(), p),
                        alignToPixel(m_crosshairPoint->y(), p));
        for (const QRectF& r : crosshairSegmentRects(c, 5 * p, p))
            shape += flippedRect(r, h).toAlignedRect();
    }
    return shape;
}

void ScreenSelectionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const qreal h = height();
    const QRectF widgetBounds(0, 0, width(), h);
    if (!m_background.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(widgetBounds, m_background);
        // The dimming is an overlay on the image, 40 percent black at rest and 15 percent when
        // highlighted, so the display under the pointer looks brighter.
        painter.fillRect(widgetBounds,
                         m_isHighlighted ? highlightOverlayColor() : normalOverlayColor());
    } else {
        painter.fillRect(widgetBounds, Qt::black);
    }

    painter.setRenderHint(QPainter::Antialiasing);
    if (m_isHighlighted) {
        QPen pen(QColor::fromRgbF(1, 1, 1, 0.8f));
        // The pen is centred on a rectangle inset by 4, so the line covers 2.5 to 5.5 points from
        // the edge and is not clipped.
        pen.setWidthF(3);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(flippedRect(highlightFrameRect(), h));
    }

    const QRectF pill = flippedRect(labelPillRect(), h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.7f));
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter.setFont(m_labelFont);
    painter.setPen(Qt::white);
    painter.drawText(pill, Qt::AlignCenter, m_label);

    const QRectF hint = flippedRect(hintRect(), h);
    {
        // A backdrop of its own keeps the hint legible over any screen content.
        const QRectF backdrop = hint.adjusted(-12, -6, 12, 6);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.55f));
        painter.drawRoundedRect(backdrop, backdrop.height() / 2, backdrop.height() / 2);
    }
    painter.setFont(m_hintFont);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.8f));
    painter.drawText(hint.adjusted(-2, 0, 2, 0), Qt::AlignCenter, kHintText);

    if (m_crosshairPoint && bounds().contains(*m_crosshairPoint) &&
        m_crosshairPoint->x() < width() && m_crosshairPoint->y() < h) {
        // Antialiasing goes off and the centre is aligned to the pixel grid, so the thin lines
        // stay sharp. The dark pass comes first and the white one is drawn over it, which keeps
        // the crosshair visible on light and dark content.
        painter.setRenderHint(QPainter::Antialiasing, false);
        const qreal p = 1.0 / crosshairScale();
        const QPointF c(alignToPixel(m_crosshairPoint->x(), p),
                        alignToPixel(m_crosshairPoint->y(), p));
        for (const QRectF& r : crosshairSegmentRects(c, 5 * p, p))
            painter.fillRect(flippedRect(r, h), QColor::fromRgbF(0, 0, 0, 0.85f));
        for (const QRectF& r : crosshairSegmentRects(c, 2 * p, p))
            painter.fillRect(flippedRect(r, h), Qt::white);
    }
}

}  // namespace tavrine
