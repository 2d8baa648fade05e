/*
 * Puts one chooser panel on each screen that orderedScreens returns and turns a click or Esc on
 * one of them into a single report to the caller. presentOnAllScreens collects the still images,
 * builds and maps the panels, and links them through a shared list of weak pointers. A panel hosts
 * a ScreenSelectionView, whose callbacks go through the panel to closeAll and then to the caller.
 * With no still image, a mask cuts the window down to the view's live shape. Showing, closing and
 * destroying a panel are all reported to CaptureOverlayWindowInput.
 */
#include "capture/overlay/ScreenSelectionOverlayWindow.h"

#include <QGuiApplication>
#include <QPixmap>

#include "capture/overlay/CaptureOverlayWindow.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "platform/concurrency/Tasks.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

// Window id 0 makes grabWindow take the screen itself. With no screen, or on a platform plugin
// other than xcb, the null result puts the panel in live mode.
QImage ScreenSelectionOverlayWindow::defaultSnapshot(QScreen* screen) {
    if (!screen || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    return screen->grabWindow(0).toImage();
}

ScreenSelectionOverlayWindow::ScreenSelectionOverlayWindow(
    QScreen* screen, std::weak_ptr<CaptureCursorControlling> controller)
    : QWidget(nullptr), cursorController(controller), m_screen(screen) {
    assertMainThread("ScreenSelectionOverlayWindow");
    CaptureOverlayWindow::configureOverlayWidget(this);
    setObjectName(QStringLiteral("ScreenSelectionOverlayWindow"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    const QRect frame = screen ? screen->geometry() : QRect();
    if (screen) setScreen(screen);
    setGeometry(frame);
    m_view = new ScreenSelectionView(screen, QRectF(0, 0, frame.width(), frame.height()), this);
    m_view->setObjectName(QStringLiteral("ScreenSelectionView"));
    m_view->cursorController = controller;
    QPointer<ScreenSelectionOverlayWindow> weak(this);
    // The function is copied before the call because closeAll sets the member to null while it
    // runs; the copy keeps the running lambda and its captures alive.
    m_view->onScreenSelected = [weak](QScreen* s) {
        if (!weak || !weak->onScreenSelected) return;
        auto callback = weak->onScreenSelected;
        callback(s);
    };
    m_view->onCancelled = [weak] {
        if (!weak || !weak->onCancelled) return;
        auto callback = weak->onCancelled;
        callback();
    };
    connect(m_view, &ScreenSelectionView::liveShapeChanged, this,
            &ScreenSelectionOverlayWindow::applyShape);
    m_view->viewDidMoveToWindow(this);
    OwnWindowRegistry::shared().registerWindow(this);
}

ScreenSelectionOverlayWindow::~ScreenSelectionOverlayWindow() {
    OwnWindowRegistry::shared().unregisterWindow(this);
    // Also covers a panel destroyed without close(); after a close() this is a second call for the
    // same window.
    CaptureOverlayWindowInput::shared().windowHidden(this);
}

void ScreenSelectionOverlayWindow::applyShape() {
    if (m_view->isLiveMode()) {
        // The mask follows the view, so this runs again at each liveShapeChanged as the crosshair
        // or highlight moves.
        setMask(m_view->liveModeShape());
    } else {
        clearMask();
    }
}

void ScreenSelectionOverlayWindow::map(bool makeKey) {
    // The mask is set before show(), so a live-mode panel does not first appear as a full black
    // rectangle.
    applyShape();
    if (!isVisible()) show();
    raise();
    CaptureOverlayWindowInput::shared().windowShown(this, m_view, makeKey,
                                                    [this] { becomeKeyWindow(); });
}

void ScreenSelectionOverlayWindow::makeKeyAndOrderFront() {
    map(true);
}

void ScreenSelectionOverlayWindow::orderFrontRegardless() {
    map(false);
}

void ScreenSelectionOverlayWindow::close() {
    CaptureOverlayWindowInput::shared().windowHidden(this);
    hide();
}

bool ScreenSelectionOverlayWindow::isKeyWindow() const {
    return CaptureOverlayWindowInput::shared().isKeyWindow(this);
}

void ScreenSelectionOverlayWindow::becomeKeyWindow() {
    m_view->setFocus(Qt::OtherFocusReason);
    if (auto controller = cursorController.lock()) {
        controller->handleCursorUpdate();
        controller->scheduleReprime();
    }
}

ScreenSelectionOverlayWindowList ScreenSelectionOverlayWindow::presentOnAllScreens(
    std::weak_ptr<CaptureCursorControlling> cursorController,
    std::function<void(QScreen*)> onScreenSelected, std::function<void()> onCancelled,
    const SnapshotProvider& snapshot) {
    assertMainThread("ScreenSelectionOverlayWindow::presentOnAllScreens");
    const QList<QScreen*> screens = CaptureOverlayWindow::orderedScreens();
    // Every snapshot is taken before any panel is mapped, so no panel shows another.
    QList<QImage> backgrounds;
    for (QScreen* screen : screens) backgrounds.append(snapshot ? snapshot(screen) : QImage());

    // One list shared by every panel's callbacks: a choice or a cancel closes them all first.
    auto shared = std::make_shared<std::vector<QPointer<ScreenSelectionOverlayWindow>>>();
    // The callbacks are cleared before closing, so a later click or Esc on another panel reports
    // nothing. The QPointers add no ownership: the caller must keep the returned list, or the
    // panels are deleted.
    auto closeAll = [shared] {
        for (const auto& panel : *shared) {
            if (!panel) continue;
            panel->onScreenSelected = nullptr;
            panel->onCancelled = nullptr;
            panel->close();
        }
    };
    ScreenSelectionOverlayWindowList list;
    for (int i = 0; i < screens.size(); ++i) {
        auto panel = std::shared_ptr<ScreenSelectionOverlayWindow>(
            new ScreenSelectionOverlayWindow(screens[i], cursorController),
            [](ScreenSelectionOverlayWindow* w) { w->deleteLater(); });
        // Set before the panel is mapped, so map() chooses between mask and full window from the
        // final mode.
        panel->m_view->setBackground(backgrounds[i]);
        panel->onScreenSelected = [closeAll, onScreenSelected](QScreen* screen) {
            closeAll();
            if (onScreenSelected) onScreenSelected(screen);
        };
        panel->onCancelled = [closeAll, onCancelled] {
            closeAll();
            if (onCancelled) onCancelled();
        };
        if (i == 0) {
            panel->makeKeyAndOrderFront();
        } else {
            panel->orderFrontRegardless();
        }
        shared->push_back(panel.get());
        list.push_back(std::move(panel));
    }
    return list;
}

}  // namespace tavrine
