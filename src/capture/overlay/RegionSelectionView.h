#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "capture/overlay/CaptureCrosshairOverlayLayer.h"
#include "capture/overlay/CaptureCursorController.h"

namespace tavrine {

// The content of one area overlay window: covers one display, shows that display's frozen
// snapshot, draws the crosshair under the hidden pointer, lets the user drag out a rectangle while
// dimming the rest and showing its size in pixels, and reports the rectangle, Esc and the first
// mouse-down.
//
// Coordinates: the view's own, in points with the origin at its lower-left corner and y upwards,
// which are the display's screen-local coordinates. Qt's widget coordinates (y downwards) are
// converted at the event and paint boundary only.
//
// Every visual element is kept as state (frames, paths, flags) that the paint pass draws, so the
// look can be checked without pixels.
class RegionSelectionView : public QWidget {
    Q_OBJECT
public:
    // The state of one drawn element, in view coordinates.
    struct Layer {
        QRectF frame;
        bool hidden = false;
        qreal opacity = 1.0;
        qreal contentsScale = 1.0;
    };
    struct ShapeLayer {
        QColor fillColor;
        QColor strokeColor;
        qreal lineWidth = 1.0;
        std::optional<QPainterPath> path;  // none: nothing is drawn
        bool hidden = false;
        qreal opacity = 1.0;
    };
    struct TextLayer {
        QString string;
        QRectF frame;  // relative to its container
        QColor color;
        qreal contentsScale = 1.0;
    };
    struct ImageLayer {
        QImage contents;  // null: no contents
        qreal contentsScale = 1.0;
    };

    static inline const QString kHintText = QStringLiteral("Drag to select  \u00B7  ESC to cancel");
    static constexpr qreal labelPadding = 6.0;
    static constexpr qreal hintPadding = 10.0;
    static constexpr qreal minimumSelectionSize = 10.0;

    explicit RegionSelectionView(const QRectF& frame, QWidget* parent = nullptr);
    ~RegionSelectionView() override;

    std::function<void(QRectF)> onRegionSelected;
    std::function<void()> onCancelled;
    std::function<void()> onFirstMouseDown;
    std::weak_ptr<CaptureCursorControlling> cursorController;

    // The frozen snapshot of the display (null when there is none); the coordinator writes it
    // together with the background's contents.
    QImage frozenImage;
    std::optional<QPointF> initialGlobalCrosshairPoint;

    bool isDimmingSuppressed() const { return m_isDimmingSuppressed; }
    const std::optional<QPointF>& selectionStart() const { return m_selectionStart; }
    const std::optional<QPointF>& selectionEnd() const { return m_selectionEnd; }
    bool isSelecting() const { return m_isSelecting; }
    bool hasSentFirstMouseDown() const { return m_hasSentFirstMouseDown; }

    ImageLayer& backgroundLayer() { return m_backgroundLayer; }
    const ImageLayer& backgroundLayer() const { return m_backgroundLayer; }
    const ShapeLayer& dimmingLayer() const { return m_dimmingLayer; }
    const ShapeLayer& borderLayer() const { return m_borderLayer; }
    const Layer& sizeContainer() const { return m_sizeContainer; }
    const TextLayer& sizeTextLayer() const { return m_sizeTextLayer; }
    const Layer& hintContainer() const { return m_hintContainer; }
    const TextLayer& hintTextLayer() const { return m_hintTextLayer; }
    const CaptureCrosshairOverlayLayer& crosshairOverlay() const { return m_crosshairOverlay; }
    const QFont& sizeFont() const { return m_sizeFont; }
    const QFont& hintFont() const { return m_hintFont; }

    // The top-level window that hosts the view (none: the view is not in a window). Set by the
    // window when it takes the view as its content.
    QWidget* hostWindow() const { return m_hostWindow; }
    void viewDidMoveToWindow(QWidget* window);
    // The host's backing scale factor, or 2 without a host.
    qreal backingScaleFactor() const;

    void setDimmingSuppressed(bool suppressed);
    void updateSelectionVisuals();
    void prepareForReuse(std::weak_ptr<CaptureCursorControlling> controller);
    void placeCrosshairAtInitialPoint();
    void announceCaptureMode();
    // Sets frozenImage and the background's contents together (either may be cleared with a null
    // image).
    void setFrozenBackground(const QImage& image);
    void updateContentsScale(qreal scale);
    const QString& lastAnnouncement() const { return m_lastAnnouncement; }

    // Bounds in view coordinates.
    QRectF bounds() const { return QRectF(0, 0, width(), height()); }
    // Widget point (y down) to view point (y up) and back.
    QPointF toViewPoint(const QPointF& widgetPoint) const;
    QPointF toWidgetPoint(const QPointF& viewPoint) const;

    // Pointer handling in view coordinates; the Qt event handlers call these.
    void mouseDownAt(QPointF p);
    void mouseDraggedTo(QPointF p);
    void mouseUpAt(QPointF p);
    void mouseMovedTo(QPointF p);
    void mouseEntered();
    // The pointer went to another display: the crosshair goes with it.
    void mouseExited();
    void cursorUpdate();
    // Esc calls onCancelled; every other key is swallowed.
    void keyDown(int qtKey);

    // Without a frozen background the overlay cannot cover the display (without a compositor a
    // translucent window paints opaque), so the window shows only these parts of the view and the
    // live screen stays visible everywhere else. Widget coordinates.
    QRegion liveModeShape() const;
    bool isLiveMode() const { return m_backgroundLayer.contents.isNull(); }

Q_SIGNALS:
    // Emitted after every visual change in live mode, and when the background changes (which
    // switches the mode).
    void liveShapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Snapshot;
    Snapshot snapshot() const;
    void invalidate(const Snapshot& before);
    void moveCrosshair(QPointF p);
    void updateSizeLabel(const QRectF& rect);
    void layoutHint();
    void layoutLayers();
    std::optional<QRectF> currentSelectionRect() const;
    void makeKeyIfNeeded();

    bool m_isDimmingSuppressed = false;
    std::optional<QPointF> m_selectionStart;
    std::optional<QPointF> m_selectionEnd;
    bool m_isSelecting = false;
    bool m_hasSentFirstMouseDown = false;

    ImageLayer m_backgroundLayer;
    ShapeLayer m_dimmingLayer;
    ShapeLayer m_borderLayer;
    Layer m_sizeContainer;
    TextLayer m_sizeTextLayer;
    Layer m_hintContainer;
    TextLayer m_hintTextLayer;
    CaptureCrosshairOverlayLayer m_crosshairOverlay;
    QFont m_sizeFont;
    QFont m_hintFont;
    QPointer<QWidget> m_hostWindow;
    QString m_lastAnnouncement;
};

}  // namespace tavrine
