#pragma once

#include <QCoroTask>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <memory>
#include <optional>
#include <vector>

class QScreen;

#include "platform/screen/FrameSource.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {

// The screen-capture service of the display server: screens, shareable content and grabs. Every
// operation is called on the main thread; the grabs themselves may run elsewhere. Errors are
// ScreenCaptureServiceError values (see its codes).
class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;

    // The screens, the main screen first.
    virtual std::vector<CaptureScreen> screens() const = 0;
    // The screen with the keyboard focus, else the primary screen; absent without screens.
    virtual std::optional<CaptureScreen> mainScreen() const = 0;
    // A display's bounds in display space; a null rectangle for an unknown display.
    virtual QRectF displayBounds(quint32 displayID) const = 0;
    virtual quint32 mainDisplayID() const = 0;

    // Whether screen capture can work in this session at all, without capturing.
    virtual bool isSessionUsable() = 0;
    // Closes and reopens the connection to the display server.
    virtual void reconnect() = 0;

    virtual QCoro::Task<ShareableContent> shareableContent() = 0;
    // One image of what the filter shows, rendered as the configuration says.
    virtual QCoro::Task<QImage> captureImage(ContentFilter filter,
                                             StreamConfiguration configuration) = 0;
    // One image of a rectangle in display space, everything on screen included.
    virtual QCoro::Task<QImage> captureImage(QRectF displayRect) = 0;
    // A one-display stream for the filter (frozen snapshots).
    virtual std::unique_ptr<FrameSource> makeFrameSource(ContentFilter filter,
                                                         StreamConfiguration configuration) = 0;
    // A rectangle in display space as root-window pixels (empty when it lies on no display).
    virtual QRect rootPixelRect(const QRectF& displayRect) const = 0;
    // A Qt screen as the capture engine sees it.
    virtual CaptureScreen captureScreen(QScreen* screen) const = 0;
    // Readies the grabs of every display ahead of the first capture; failures are left for the
    // capture that meets them. Nothing to ready unless a service says otherwise.
    virtual QCoro::Task<void> prepareForCaptures() { co_return; }
    // After a capture: readies in the background, out of its way, what the next capture needs
    // and this one still holds. Nothing to ready unless a service says otherwise.
    virtual void prepareNextCapture() {}
};

}  // namespace tavrine
