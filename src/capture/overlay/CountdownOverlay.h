#pragma once

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "capture/session/CaptureSessionCoordinating.h"
#include "platform/x11/KeyGrabber.h"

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

// Draws the badge: a dark circle with the count and, under it, the caption that says how to
// cancel.
class CountdownOverlayView final : public QWidget {
    Q_OBJECT
public:
    explicit CountdownOverlayView(CountdownState& state, QWidget* parent = nullptr);

    static constexpr int kSide = 160;
    static constexpr int kCircle = 120;
    static constexpr int kSpacing = 8;
    // While Escape is ours wherever the keyboard is.
    static inline const QString kCaption = QStringLiteral("ESC to cancel");
    // While it is not (another application holds the key, which then reaches it whatever has
    // the keyboard, or there is no X server to ask): a click on the badge cancels.
    static inline const QString kClickCaption = QStringLiteral("Click to cancel");

    const QString& caption() const { return m_caption; }
    void setCaption(const QString& caption);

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
    QString m_caption = kCaption;
    QFont m_countFont;
    QFont m_captionFont;
    int m_paintCount = 0;
};

class CountdownOverlay;

// The floating badge: centred on the main screen, above other windows and on every virtual
// desktop, shown without taking the focus. Escape on it cancels the countdown (a click gives it
// the keyboard); while Escape is not the overlay's wherever the keyboard is, a click cancels.
class CountdownPanel final : public QWidget {
    Q_OBJECT
public:
    CountdownPanel(CountdownOverlay& overlay, CountdownState& state);
    ~CountdownPanel() override;
    CountdownOverlayView* view() const { return m_view; }
    // The view's caption, with the badge's outline fitted to it.
    void setCaption(const QString& caption);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPointer<CountdownOverlay> m_overlay;
    CountdownOverlayView* m_view = nullptr;
};

// The countdown badge of a delayed capture. One instance per process. Main thread only.
//
// The keyboard stays with the user's window while the badge is up, so Escape is grabbed for the
// time the badge shows (every way a countdown ends dismisses it, which lets the key go): pressed
// wherever the keyboard is, it cancels the countdown and reaches no other window. Where the grab
// cannot be had, a click on the badge cancels, and its caption says so.
class CountdownOverlay final : public QObject, public CountdownPresenting {
    Q_OBJECT
public:
    static const std::shared_ptr<CountdownOverlay>& shared();
    CountdownOverlay();
    ~CountdownOverlay() override;

    // Where Escape is grabbed while a badge is up; null (or gone) for none. Not owned: the
    // composition root keeps it, so that it goes while the X connection is still there.
    void setEscapeKeyGrabber(KeyGrabBackend* keys);

    // Replaces any badge on screen (its cancel handler is dropped, not called).
    void show(int count, std::function<void()> onCancel) override;
    void setCount(int count) override { m_state.setCount(count); }
    void dismiss() override;

    CountdownState& state() { return m_state; }
    CountdownPanel* panel() const { return m_panel; }
    bool hasCancelHandler() const { return static_cast<bool>(m_onCancel); }
    // Escape is ours, wherever the keyboard is.
    bool holdsEscape() const { return m_holdsEscape; }

    // Escape on the panel, or grabbed, or a click that cancels: dismisses the badge, then calls
    // the handler. Called from a later turn of the event loop than the input that asked.
    void handleEscape();

private:
    static KeyChord escapeChord() { return KeyChord{kEscapeKeysym, 0}; }
    bool grabEscape();
    void releaseEscape();
    void onEscapeRefused(const KeyChord& chord);

    QPointer<CountdownPanel> m_panel;
    CountdownState m_state;
    std::function<void()> m_onCancel;
    QPointer<KeyGrabBackend> m_escapeKeys;
    bool m_holdsEscape = false;
};

}  // namespace tavrine
