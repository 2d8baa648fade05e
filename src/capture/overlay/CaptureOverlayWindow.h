#pragma once

#include <QList>
#include <QPointer>
#include <QRectF>
#include <QScreen>
#include <QWidget>
#include <functional>
#include <memory>

#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/RegionSelectionView.h"

namespace tavrine {

// The area overlay of one display: a borderless window that covers the display, floats above
// everything, takes the pointer and keyboard while it is up without activating the application,
// and holds a RegionSelectionView. It forwards the view's events to its own callbacks, adding the
// display it covers.
//
// On X11 it is an override-redirect window (no window manager frame, no focus dance, stacked above
// managed windows). It never animates: ordering in and out takes effect at once.
class CaptureOverlayWindow : public QWidget {
    Q_OBJECT
public:
    CaptureOverlayWindow(QScreen* screen, std::weak_ptr<CaptureCursorControlling> cursorController);
    ~CaptureOverlayWindow() override;

    std::function<void(QRectF, QScreen*)> onRegionSelected;
    std::function<void()> onCancelled;
    std::function<void()> onFirstMouseDown;
    std::weak_ptr<CaptureCursorControlling> cursorController;

    RegionSelectionView* selectionView() const { return m_selectionView; }
    // The display the window was made for; none when it has been disconnected since.
    QScreen* targetScreen() const { return m_screen; }
    // The display the window is on now (its target while that is connected).
    QScreen* currentScreen() const { return m_screen; }

    // The window flags every capture overlay uses (area overlays, display chooser, window
    // picker): the stand-in of the system's overlay window level.
    static Qt::WindowFlags overlayWindowFlags();
    // Attributes shared by every capture overlay window.
    static void configureOverlayWidget(QWidget* window);
    // The displays in the system's order, except that the first one under the pointer comes
    // first.
    static QList<QScreen*> orderedScreens();

    void makeKeyAndOrderFront();
    void orderFrontRegardless();
    void orderOut();
    // Clears the callbacks, then orders the window out. The window is kept (the pool reuses it).
    void close();
    void clearCallbacks();
    bool isKeyWindow() const;
    // Whether the window is mapped, or will be when its presentation is released.
    bool isOrderedIn() const { return m_wantsVisible; }

    // While held, ordering requests are remembered but the window stays unmapped; releasing the
    // hold maps it as last asked. The area session holds its windows until their frozen
    // backgrounds are in place, so that no snapshot ever contains an overlay and no overlay ever
    // paints a display it cannot show.
    void setPresentationHeld(bool held);
    bool isPresentationHeld() const { return m_held; }

    // Called when the window becomes the key overlay.
    void becomeKeyWindow();

private:
    void map(bool makeKey);
    void applyShape();

    QPointer<QScreen> m_screen;
    RegionSelectionView* m_selectionView = nullptr;
    bool m_held = false;
    bool m_wantsVisible = false;
    bool m_wantsKey = false;
};

}  // namespace tavrine
