#include "capture/overlay/CaptureOverlayWindowPool.h"

#include "capture/overlay/RegionSelectionView.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

CaptureOverlayWindowPool::CaptureOverlayWindowPool(ScreensProvider screensProvider)
    : m_screensProvider(std::move(screensProvider)) {}

CaptureOverlayWindowPool::~CaptureOverlayWindowPool() {
    for (const auto& window : m_windows) delete window.data();
}

QList<CaptureOverlayWindow*> CaptureOverlayWindowPool::windows() const {
    QList<CaptureOverlayWindow*> out;
    for (const auto& w : m_windows)
        if (w) out.append(w.data());
    return out;
}

bool CaptureOverlayWindowPool::canReuse(const QList<QScreen*>& screens,
                                        const QList<QRect>& frames) const {
    if (frames != m_screenFrames || m_windows.size() != frames.size()) return false;
    for (int i = 0; i < m_windows.size(); ++i) {
        // A display that was unplugged and plugged in again is a new screen object.
        if (!m_windows[i] || m_windows[i]->targetScreen() != screens[i]) return false;
    }
    return true;
}

void CaptureOverlayWindowPool::build(
    const QList<QScreen*>& screens,
    const std::shared_ptr<CaptureCursorControlling>& cursorController) {
    m_builtWith = cursorController;
    for (QScreen* screen : screens) {
        auto* window = new CaptureOverlayWindow(screen, cursorController);
        // Make the native window now, so that presenting it only maps it.
        window->winId();
        m_windows.append(window);
        m_screenFrames.append(screen->geometry());
    }
}

QList<CaptureOverlayWindow*> CaptureOverlayWindowPool::prepareWindows(
    const std::shared_ptr<CaptureCursorControlling>& cursorController) {
    assertMainThread("CaptureOverlayWindowPool::prepareWindows");
    const QList<QScreen*> screens = m_screensProvider();
    QList<QRect> frames;
    for (QScreen* s : screens) frames.append(s->geometry());
    m_lastCursorController = cursorController;
    if (canReuse(screens, frames)) {
        for (const auto& window : m_windows) {
            window->clearCallbacks();
            window->cursorController = cursorController;
            if (RegionSelectionView* view = window->selectionView()) {
                view->prepareForReuse(cursorController);
                view->setFocus(Qt::OtherFocusReason);
            }
            window->setMouseTracking(true);
            if (cursorController) cursorController->handleCursorUpdate();
        }
        return windows();
    }
    tearDown();
    build(screens, cursorController);
    return windows();
}

void CaptureOverlayWindowPool::prewarm(
    const std::shared_ptr<CaptureCursorControlling>& cursorController) {
    assertMainThread("CaptureOverlayWindowPool::prewarm");
    // Only ahead of the first capture: windows that exist may be on screen right now.
    if (!m_windows.isEmpty()) return;
    build(m_screensProvider(), cursorController);
}

void CaptureOverlayWindowPool::renew() {
    assertMainThread("CaptureOverlayWindowPool::renew");
    if (m_windows.isEmpty()) return;
    for (const auto& window : m_windows)
        if (window && window->isVisible()) return;
    const std::shared_ptr<CaptureCursorControlling> controller = m_builtWith.lock();
    tearDown();
    build(m_screensProvider(), controller);
}

void CaptureOverlayWindowPool::hideWindows() {
    assertMainThread("CaptureOverlayWindowPool::hideWindows");
    if (auto controller = m_lastCursorController.lock()) controller->resetCursorState();
    for (const auto& window : m_windows) {
        if (!window) continue;
        window->orderOut();
        window->setPresentationHeld(false);
        window->clearCallbacks();
        // A hidden overlay keeps no snapshot of the screen: it would hold megabytes per display
        // between captures, and the pixels of a screen the user has moved on from.
        if (RegionSelectionView* view = window->selectionView())
            view->setFrozenBackground(QImage());
    }
}

void CaptureOverlayWindowPool::tearDown() {
    assertMainThread("CaptureOverlayWindowPool::tearDown");
    if (auto controller = m_lastCursorController.lock()) controller->resetCursorState();
    for (const auto& window : m_windows) {
        if (!window) continue;
        window->clearCallbacks();
        window->close();
        // The window may be delivering the event that led here.
        window->deleteLater();
    }
    m_windows.clear();
    m_screenFrames.clear();
}

}  // namespace tavrine
