#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace tavrine {

// The pointer and the keyboard of the capture overlays (area overlays, display chooser, window
// picker) while any of them is on screen.
//
// On X11 the overlays are override-redirect windows: the window manager never gives them focus,
// and passive grabs of other clients on the root window would still fire. So while an overlay is
// up, one of them holds an active pointer grab and an active keyboard grab; X then reports every
// pointer event to that one window. This object takes those events and hands each one to the
// overlay under the pointer (a drag stays with the overlay it began on, like an implicit grab),
// synthesises enter and leave when the pointer moves from one overlay to another, and gives key
// events to the key overlay. When the last overlay goes, the grabs go with it.
//
// Main thread only.
class CaptureOverlayWindowInput final : public QObject {
    Q_OBJECT
public:
    static CaptureOverlayWindowInput& shared();

    // window: the overlay's top-level widget; contentView: the widget that handles its events.
    // didBecomeKey runs whenever the window becomes the key overlay.
    void windowShown(QWidget* window, QWidget* contentView, bool makeKey,
                     std::function<void()> didBecomeKey = {});
    void windowHidden(QWidget* window);

    bool isKeyWindow(const QWidget* window) const;
    void makeKeyWindow(QWidget* window);
    QWidget* keyWindow() const { return m_key; }

    // The content view that holds the grabs (none when no overlay is up).
    QWidget* grabber() const { return m_grabber; }
    bool isActive() const { return !m_members.empty(); }
    // Whether the X server confirmed both grabs (always false off X11).
    bool hasServerGrabs() const { return m_serverMouseGrab && m_serverKeyboardGrab; }

    // Drops every overlay and releases the grabs (used when a session ends abnormally).
    void releaseAll();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Member {
        QPointer<QWidget> window;
        QPointer<QWidget> view;
        std::function<void()> didBecomeKey;
    };
    CaptureOverlayWindowInput() = default;
    Member* memberFor(const QWidget* window);
    Member* memberAt(const QPointF& global);
    Member* memberWithView(const QWidget* view);
    void prune();
    void grab(QWidget* view);
    void releaseGrab();
    void retryServerGrabs();
    bool routeMouse(QObject* watched, QEvent* event);
    bool routeKey(QObject* watched, QEvent* event);
    void deliver(QWidget* target, QEvent* event);
    void updateHover(Member* target, const QPointF& global);

    std::vector<Member> m_members;
    QPointer<QWidget> m_key;
    QPointer<QWidget> m_grabber;
    QPointer<QWidget> m_pressTarget;
    QPointer<QWidget> m_hoverTarget;
    bool m_hoverKnown = false;  // whether m_hoverTarget reflects a pointer position yet
    bool m_delivering = false;
    bool m_serverMouseGrab = false;
    bool m_serverKeyboardGrab = false;
    int m_grabAttempts = 0;
};

}  // namespace tavrine
