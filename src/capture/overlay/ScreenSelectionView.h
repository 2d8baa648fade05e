#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capture/overlay/CaptureCursorController.h"

namespace tavrine {

// The content of one display chooser panel: dims its display (less when the pointer is on it,
// with a white frame), names the display, shows how to use the chooser and draws the crosshair.
// A click reports the display, Esc cancels.
//
// Coordinates are the view's own points with y upwards, like RegionSelectionView; conversion to
// widget coordinates happens at the event and paint boundary.
class ScreenSelectionView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kHintText =
        QStringLiteral("Click a display to capture  \u00B7  ESC to cancel");

    ScreenSelectionView(QScreen* screen, const QRectF& frame, QWidget* parent = nullptr);

    std::function<void(QScreen*)> onScreenSelected;
    std::function<void()> onCancelled;
    std::weak_ptr<CaptureCursorControlling> cursorController;

    QScreen* targetScreen() const { return m_targetScreen; }
    bool isHighlighted() const { return m_isHighlighted; }
    const std::optional<QPointF>& crosshairPoint() const { return m_crosshairPoint; }
    QColor normalOverlayColor() const { return QColor::fromRgbF(0, 0, 0, 0.4f); }
    QColor highlightOverlayColor() const { return QColor::fromRgbF(0, 0, 0, 0.15f); }
    const QFont& labelFont() const { return m_labelFont; }
    const QFont& hintFont() const { return m_hintFont; }

    // What the display is called in the chooser.
    static QString displayName(const QScreen* screen);
    QString labelText() const;

    // The snapshot of the display shown under the dimming (null: none; the window then shows
    // only the label, hint, frame and crosshair over the live screen).
    void setBackground(const QImage& image);
    const QImage& background() const { return m_background; }
    bool isLiveMode() const { return m_background.isNull(); }

    // Geometry of the drawn parts, view coordinates (y upwards).
    QRectF labelPillRect() const;
    QRectF hintRect() const;
    QRectF highlightFrameRect() const { return QRectF(bounds()).adjusted(4, 4, -4, -4); }
    QRectF bounds() const { return QRectF(0, 0, width(), height()); }
    // The parts a live-mode window shows (widget coordinates).
    QRegion liveModeShape() const;

    void viewDidMoveToWindow(QWidget* window);
    QWidget* hostWindow() const { return m_hostWindow; }

    // Pointer handling in view coordinates.
    void mouseEnteredAt(QPointF p);
    void mouseExited();
    void mouseMovedTo(QPointF p);
    void mouseDownAt(QPointF p);
    void keyDown(int qtKey);
    QPointF toViewPoint(const QPointF& widgetPoint) const {
        return QPointF(widgetPoint.x(), height() - widgetPoint.y());
    }

Q_SIGNALS:
    void liveShapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void redisplay();
    void makeKeyIfNeeded();
    void cursorRefresh();
    qreal crosshairScale() const;

    QPointer<QScreen> m_targetScreen;
    QString m_label;
    bool m_isHighlighted = false;
    std::optional<QPointF> m_crosshairPoint;
    QFont m_labelFont;
    QFont m_hintFont;
    QImage m_background;
    QPointer<QWidget> m_hostWindow;
};

}  // namespace tavrine
