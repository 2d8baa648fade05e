#pragma once

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "capture/session/CaptureSessionCoordinating.h"

namespace tavrine {

// The seconds left in a delayed capture. Setting the value it holds notifies nobody.
class CountdownState final : public QObject {
    Q_OBJECT
public:
    int count() const { return m_count; }
    void setCount(int count);

Q_SIGNALS:
    void countChanged(int count);

private:
    int m_count = 0;
};

// Draws the badge: a dark circle with the count and, under it, "ESC to cancel".
class CountdownOverlayView final : public QWidget {
    Q_OBJECT
public:
    explicit CountdownOverlayView(CountdownState& state, QWidget* parent = nullptr);

    static constexpr int kSide = 160;
    static constexpr int kCircle = 120;
    static constexpr int kSpacing = 8;
    static inline const QString kCaption = QStringLiteral("ESC to cancel");

    // Geometry (widget coordinates) of the circle and of the caption's pill.
    QRectF circleRect() const;
    QRectF captionRect() const;
    // The parts of the badge that are drawn; everything else of the panel is left out, so the
    // badge looks right with or without a compositing manager.
    QRegion shape() const;
    int paintCount() const { return m_paintCount; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CountdownState& m_state;
    QFont m_countFont;
    QFont m_captionFont;
    int m_paintCount = 0;
};

class CountdownOverlay;

// The floating badge: centred on the main screen, above other windows, shown without taking the
// focus. A click gives it the keyboard; Escape then cancels the countdown.
class CountdownPanel final : public QWidget {
    Q_OBJECT
public:
    CountdownPanel(CountdownOverlay& overlay, CountdownState& state);
    ~CountdownPanel() override;
    CountdownOverlayView* view() const { return m_view; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPointer<CountdownOverlay> m_overlay;
    CountdownOverlayView* m_view = nullptr;
};

// The countdown badge of a delayed capture. One instance per process. Main thread only.
class CountdownOverlay final : public QObject, public CountdownPresenting {
    Q_OBJECT
public:
    static const std::shared_ptr<CountdownOverlay>& shared();
    CountdownOverlay();
    ~CountdownOverlay() override;

    // Replaces any badge on screen (its cancel handler is dropped, not called).
    void show(int count, std::function<void()> onCancel) override;
    void setCount(int count) override { m_state.setCount(count); }
    void dismiss() override;

    CountdownState& state() { return m_state; }
    CountdownPanel* panel() const { return m_panel; }
    bool hasCancelHandler() const { return static_cast<bool>(m_onCancel); }

    // Escape on the panel: dismisses the badge, then calls the handler, from a later turn of the
    // event loop (after the key event has been handled).
    void handleEscape();

private:
    QPointer<CountdownPanel> m_panel;
    CountdownState m_state;
    std::function<void()> m_onCancel;
};

}  // namespace tavrine
