#pragma once

#include <QList>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <functional>
#include <memory>

#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/CaptureOverlayWindow.h"
#include "capture/session/CaptureSessionCoordinating.h"

namespace tavrine {

// Keeps the area overlay windows between captures and hands them out again while the display
// arrangement (and the display under the pointer) is unchanged, so a capture normally shows
// windows that already exist. Main thread only.
class CaptureOverlayWindowPool final : public CaptureOverlayWindowPooling {
public:
    using ScreensProvider = std::function<QList<QScreen*>()>;

    explicit CaptureOverlayWindowPool(
        ScreensProvider screensProvider = &CaptureOverlayWindow::orderedScreens);
    ~CaptureOverlayWindowPool() override;
    CaptureOverlayWindowPool(const CaptureOverlayWindowPool&) = delete;
    CaptureOverlayWindowPool& operator=(const CaptureOverlayWindowPool&) = delete;

    // Ready-to-present windows, one per display in the provider's order (the display under the
    // pointer first). Empty when there is no display.
    QList<CaptureOverlayWindow*> prepareWindows(
        const std::shared_ptr<CaptureCursorControlling>& cursorController) override;
    // Orders every window out and drops its callbacks; the windows stay for reuse.
    void hideWindows() override;
    // Closes every window and forgets them and their frames.
    void tearDown();
    // Builds the windows (and their native windows) for the current arrangement ahead of the
    // first capture, without showing them. Does nothing once the pool has windows.
    void prewarm(const std::shared_ptr<CaptureCursorControlling>& cursorController) override;
    // Between captures: builds the windows anew (their native windows made, nothing drawn yet),
    // so that what the last capture drew into them, a screen-sized buffer per display, goes.
    // Nothing while a window is shown, or before the first build.
    void renew();

    QList<CaptureOverlayWindow*> windows() const;
    const QList<QRect>& screenFrames() const { return m_screenFrames; }

private:
    bool canReuse(const QList<QScreen*>& screens, const QList<QRect>& frames) const;
    void build(const QList<QScreen*>& screens,
               const std::shared_ptr<CaptureCursorControlling>& cursorController);

    QList<QPointer<CaptureOverlayWindow>> m_windows;
    QList<QRect> m_screenFrames;
    std::weak_ptr<CaptureCursorControlling> m_lastCursorController;
    // The controller the windows were last built with.
    std::weak_ptr<CaptureCursorControlling> m_builtWith;
    ScreensProvider m_screensProvider;
};

}  // namespace tavrine
