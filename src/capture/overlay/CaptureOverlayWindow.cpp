/*
 * Wraps a RegionSelectionView in a display-covering widget and keeps what callers ask for apart
 * from what is mapped. The ordering methods record their request in m_wantsVisible and m_wantsKey,
 * and map() carries it out at once or when a hold ends. Mapping registers the window with
 * CaptureOverlayWindowInput, which takes the grabs and calls back into becomeKeyWindow(); ordering
 * out and destruction take it off that list again. View events travel outward through the public
 * callbacks.
 */
#include "capture/overlay/CaptureOverlayWindow.h"

#include <QCursor>
#include <QGuiApplication>

#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "platform/concurrency/Tasks.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

Qt::WindowFlags CaptureOverlayWindow::overlayWindowFlags() {
    return Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
           Qt::BypassWindowManagerHint | Qt::NoDropShadowWindowHint;
}

void CaptureOverlayWindow::configureOverlayWidget(QWidget* window) {
    window->setWindowFlags(overlayWindowFlags());
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    // The window has to survive a close because later captures show it again, and closing the last
    // one must not end the application.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setMouseTracking(true);
}

QList<QScreen*> CaptureOverlayWindow::orderedScreens() {
    QList<QScreen*> screens = QGuiApplication::screens();
    const QPoint pointer = QCursor::pos();
    for (int i = 0; i < screens.size(); ++i) {
        // With screens A, B, C and the pointer on B the result is B, A, C. When no geometry
        // contains the pointer, the system's order stands.
        if (screens[i]->geometry().contains(pointer)) {
            QScreen* first = screens.takeAt(i);
            screens.prepend(first);
            break;
        }
    }
    return screens;
}

CaptureOverlayWindow::CaptureOverlayWindow(QScreen* screen,
                                           std::weak_ptr<CaptureCursorControlling> controller)
    : QWidget(nullptr), cursorController(controller), m_screen(screen) {
    assertMainThread("CaptureOverlayWindow");
    configureOverlayWidget(this);
    setObjectName(QStringLiteral("CaptureOverlayWindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    const QRect frame = screen ? screen->geometry() : QRect();
    if (screen) setScreen(screen);
    setGeometry(frame);

    m_selectionView = new RegionSelectionView(QRectF(0, 0, frame.width(), frame.height()), this);
    m_selectionView->setObjectName(QStringLiteral("RegionSelectionView"));
    m_selectionView->cursorController = controller;
    QPointer<CaptureOverlayWindow> weak(this);
    m_selectionView->onRegionSelected = [weak](QRectF rect) {
        if (!weak || !weak->onRegionSelected) return;
        // Calls a copy, since the callback may close this window and clearCallbacks() would then
        // destroy the function object while it runs. The two handlers below do the same.
        auto callback = weak->onRegionSelected;
        callback(rect, weak->m_screen);
    };
    m_selectionView->onCancelled = [weak] {
        if (!weak || !weak->onCancelled) return;
        auto callback = weak->onCancelled;
        callback();
    };
    m_selectionView->onFirstMouseDown = [weak] {
        if (!weak || !weak->onFirstMouseDown) return;
        auto callback = weak->onFirstMouseDown;
        callback();
    };
    connect(m_selectionView, &RegionSelectionView::liveShapeChanged, this,
            &CaptureOverlayWindow::applyShape);
    m_selectionView->viewDidMoveToWindow(this);
    // Live captures leave the overlays out.
    OwnWindowRegistry::shared().registerWindow(this);
}

CaptureOverlayWindow::~CaptureOverlayWindow() {
    OwnWindowRegistry::shared().unregisterWindow(this);
    // Done while the child view still exists, so the grabs can be released through it; it also
    // drops the stored lambda that captures this.
    CaptureOverlayWindowInput::shared().windowHidden(this);
}

void CaptureOverlayWindow::clearCallbacks() {
    onRegionSelected = nullptr;
    onCancelled = nullptr;
    onFirstMouseDown = nullptr;
}

void CaptureOverlayWindow::applyShape() {
    if (m_selectionView->isLiveMode()) {
        setMask(m_selectionView->liveModeShape());
    } else {
        clearMask();
    }
}

void CaptureOverlayWindow::map(bool makeKey) {
    // Set before show(), so a reused window does not come up with an outdated mask.
    applyShape();
    if (!isVisible()) {
        // The display may have moved or changed size since the window was last up. With the
        // display gone, the old geometry stays.
        if (m_screen) setGeometry(m_screen->geometry());
        show();
    }
    raise();
    CaptureOverlayWindowInput::shared().windowShown(this, m_selectionView, makeKey,
                                                    [this] { becomeKeyWindow(); });
}

void CaptureOverlayWindow::makeKeyAndOrderFront() {
    assertMainThread("CaptureOverlayWindow::makeKeyAndOrderFront");
    m_wantsVisible = true;
    m_wantsKey = true;
    if (!m_held) map(true);
}

// Leaves m_wantsKey alone, so a makeKeyAndOrderFront() remembered during a hold still maps as key
// after this call. Even map(false) makes the window key when no other overlay is.
void CaptureOverlayWindow::orderFrontRegardless() {
    assertMainThread("CaptureOverlayWindow::orderFrontRegardless");
    m_wantsVisible = true;
    if (!m_held) map(false);
}

void CaptureOverlayWindow::orderOut() {
    assertMainThread("CaptureOverlayWindow::orderOut");
    m_wantsVisible = false;
    m_wantsKey = false;
    // Give the grabs away before the window disappears.
    CaptureOverlayWindowInput::shared().windowHidden(this);
    hide();
}

void CaptureOverlayWindow::close() {
    clearCallbacks();
    orderOut();
}

bool CaptureOverlayWindow::isKeyWindow() const {
    return CaptureOverlayWindowInput::shared().isKeyWindow(this);
}

// Starting a hold does not unmap a window that is already up; it only defers later requests.
void CaptureOverlayWindow::setPresentationHeld(bool held) {
    m_held = held;
    if (!held && m_wantsVisible) map(m_wantsKey);
}

void CaptureOverlayWindow::becomeKeyWindow() {
    m_selectionView->setFocus(Qt::OtherFocusReason);
    if (auto controller = cursorController.lock()) {
        controller->handleCursorUpdate();
        controller->scheduleReprime();
    }
}

}  // namespace tavrine
