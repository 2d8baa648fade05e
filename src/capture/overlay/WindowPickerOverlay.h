#pragma once

#include <QCoroTask>
#include <QFont>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/session/WindowPickerManager.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {

class WindowPickerOverlay;

// The picker's content of one display: the display's snapshot dimmed, the window under the
// pointer shown undimmed where it is in sight, with its name and an outline in the accent colour
// around all of it (what the capture takes: a window that others cover is raised for it), and how
// to use the picker. The outline follows the pointer from window to window.
class WindowPickerView final : public QWidget {
    Q_OBJECT
public:
    static inline const QString kHintText =
        QStringLiteral("Click a window to capture  \u00B7  ESC to cancel");

    WindowPickerView(WindowPickerOverlay& picker, QScreen* screen, QWidget* parent);

    void setBackground(const QImage& image);
    bool isLiveMode() const { return m_background.isNull(); }
    // The visible part of the hovered window on this display (its frame less the windows in
    // front of it), widget coordinates; empty when none.
    QRegion highlightRegion() const;
    // What the capture takes of the hovered window on this display (all of its frame), widget
    // coordinates; the outline runs just inside it. Empty when none.
    QRegion outlineRegion() const;
    static QColor outlineColour();
    QRectF labelRect() const;
    QRectF hintRect() const;
    QString labelText() const;
    QRegion liveModeShape() const;
    QScreen* screen() const { return m_screen; }

Q_SIGNALS:
    void liveShapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    bool event(QEvent* event) override;

private:
    friend class WindowPickerOverlay;
    void hoverChanged();

    WindowPickerOverlay& m_picker;
    QPointer<QScreen> m_screen;
    QImage m_background;
    QFont m_labelFont;
    QFont m_detailFont;
    QFont m_hintFont;
};

// One panel of the picker per display: the same overlay window kind as the area overlays.
class WindowPickerOverlayWindow final : public QWidget {
    Q_OBJECT
public:
    WindowPickerOverlayWindow(WindowPickerOverlay& picker, QScreen* screen);
    ~WindowPickerOverlayWindow() override;
    WindowPickerView* view() const { return m_view; }
    void showOverlay(bool makeKey);
    void closeOverlay();

private:
    void applyShape();
    WindowPickerView* m_view = nullptr;
};

// Our own window picker for X11 (there is no system one): covers every display with its
// snapshot, lights the window under the pointer, picks it on a click and cancels on Esc. The
// candidates are the window manager's client windows, front-most first, without our own. After a
// pick or a cancel its windows are gone before the observers hear of it, so the capture that
// follows sees the screen as the user does.
class WindowPickerOverlay final : public QObject, public WindowSharingPicking {
    Q_OBJECT
public:
    using ContentProvider = std::function<QCoro::Task<std::shared_ptr<const ShareableContent>>()>;
    using SnapshotProvider = std::function<QImage(QScreen*)>;

    WindowPickerOverlay(ContentProvider contentProvider, SnapshotProvider snapshotProvider);
    ~WindowPickerOverlay() override;

    // A picker that is never destroyed: its windows may outlive the application object at exit.
    static std::shared_ptr<WindowPickerOverlay> makeLasting(ContentProvider contentProvider,
                                                            SnapshotProvider snapshotProvider);

    bool isActive() const override { return m_active; }
    void setActive(bool active) override;
    WindowSharingPickerConfiguration defaultConfiguration() const override {
        return m_configuration;
    }
    void setDefaultConfiguration(WindowSharingPickerConfiguration configuration) override {
        m_configuration = std::move(configuration);
    }
    void addObserver(std::shared_ptr<WindowSharingPickerObserver> observer) override;
    void removeObserver(const std::shared_ptr<WindowSharingPickerObserver>& observer) override;
    void present(WindowSharingPickerContentStyle style) override;

    bool isShowing() const { return !m_windows.empty(); }
    QList<WindowPickerOverlayWindow*> windows() const;
    const std::vector<ShareableWindow>& candidates() const { return m_candidates; }
    // The front-most candidate under a global point (Qt's virtual desktop coordinates).
    std::optional<std::size_t> candidateAt(const QPointF& global) const;
    std::optional<std::size_t> hovered() const { return m_hovered; }
    const ShareableWindow* hoveredWindow() const;
    // The part of a candidate's frame that no candidate in front of it covers (global points).
    QRegion visibleRegion(std::size_t index) const;
    // What a capture of a candidate takes: its whole frame, raised above the windows that cover
    // it (global points).
    QRegion takenRegion(std::size_t index) const;

    // Pointer and keys, in global coordinates (the views call these).
    void pointerMovedTo(const QPointF& global);
    void clickAt(const QPointF& global);
    void escape();

private:
    QCoro::Task<void> presentAsync(quint64 generation);
    void show(const ShareableContent& content);
    void close();
    void notify(const std::function<void(WindowSharingPickerObserver&)>& call);

    ContentProvider m_contentProvider;
    SnapshotProvider m_snapshotProvider;
    WindowSharingPickerConfiguration m_configuration;
    std::vector<std::shared_ptr<WindowSharingPickerObserver>> m_observers;
    bool m_active = false;
    quint64 m_generation = 0;
    std::shared_ptr<const ShareableContent> m_content;
    std::vector<ShareableWindow> m_candidates;
    std::optional<std::size_t> m_hovered;
    std::vector<QPointer<WindowPickerOverlayWindow>> m_windows;
};

}  // namespace tavrine
