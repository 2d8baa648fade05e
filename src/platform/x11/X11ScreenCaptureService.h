#pragma once

#include <QScreen>
#include <chrono>
#include <memory>

#include "platform/foundation/Scheduler.h"
#include "platform/screen/ScreenCaptureService.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/X11CaptureConnection.h"
#include "platform/x11/X11DisplayGeometry.h"
#include "platform/x11/X11RepaintWatch.h"

namespace tavrine {

// The screen-capture service over XCB: screens from QScreen matched to RandR monitors, windows
// from the window manager's client list, pixels through MIT-SHM on the root window. Conversion
// between display-space points and root pixels happens here, per screen and its own scale.
class X11ScreenCaptureService final : public ScreenCaptureService,
                                      public std::enable_shared_from_this<X11ScreenCaptureService> {
public:
    // Our application's identifier among the shareable applications.
    static constexpr const char* kOwnBundleIdentifier = "com.tavrine.app";

    struct Options {
        // The longest wait, once our windows have left the screen (or a picked window another
        // covers has been raised), for what they uncovered to be drawn (X11RepaintWatcher); the
        // whole wait where the server cannot tell.
        std::chrono::milliseconds hideSettle{50};
        // The longest wait, after our windows are hidden, for them to leave the screen (or,
        // after a picked window is raised, for it to be restacked). A window manager takes a
        // managed window's frame away only when it gets to it, which a busy one does late; a
        // grab before that holds our window.
        std::chrono::milliseconds unmapLimit{2000};
        // How long nothing more may be drawn where they were before the screen counts as
        // repainted: a client beneath may paint its background and its content one after the
        // other.
        std::chrono::microseconds repaintQuiet{3000};
        // Required: the settle waits, and the windows that are ours.
        Scheduler* scheduler = nullptr;
        OwnWindowRegistry* registry = nullptr;
    };

    static std::shared_ptr<X11ScreenCaptureService> make(Options options);

    // A Qt screen as the capture engine sees it.
    CaptureScreen captureScreen(QScreen* screen) const override;
    // The current displays with their point-to-pixel mappings, the primary first.
    std::vector<DisplayMapping> displayMappings() const;
    X11CaptureConnection& connection() { return *m_connection; }

    std::vector<CaptureScreen> screens() const override;
    std::optional<CaptureScreen> mainScreen() const override;
    QRectF displayBounds(quint32 displayID) const override;
    quint32 mainDisplayID() const override;
    bool isSessionUsable() override;
    void reconnect() override;
    QCoro::Task<ShareableContent> shareableContent() override;
    QCoro::Task<QImage> captureImage(ContentFilter filter,
                                     StreamConfiguration configuration) override;
    QCoro::Task<QImage> captureImage(QRectF displayRect) override;
    std::unique_ptr<FrameSource> makeFrameSource(ContentFilter filter,
                                                 StreamConfiguration configuration) override;
    QRect rootPixelRect(const QRectF& displayRect) const override;

    // Readies the grabs of every display (connection, shared memory, pixel buffers) in the
    // background, so that the first frozen snapshot after launch is as quick as the later ones.
    // Failures are left for the capture that meets them.
    QCoro::Task<void> prepareForCaptures() override;
    // A pixel buffer for every display whose last grab is still held (by its screenshot and its
    // enrichment), every page of it touched, so that the next grab does not take a page fault
    // per 4 KiB.
    void prepareNextCapture() override;

    // Makes sure the X server has processed everything Qt's own connection sent so far.
    static void syncQtConnection();

private:
    explicit X11ScreenCaptureService(Options options);
    struct ScreenEntry {
        QScreen* screen;  // the Qt screen that shows the display; may be null
        DisplayMapping mapping;
    };
    std::vector<ScreenEntry> screenEntries() const;
    QCoro::Task<QImage> grabHidingOwnWindows(QRect rootPixels, bool hideOwn, QSize outputSize);
    // Raises a window that other windows cover and waits until it shows all of itself: until
    // the window manager has restacked it (`unmapLimit` at most) and what that uncovered has
    // been drawn (`hideSettle` at most).
    QCoro::Task<void> raiseCoveredWindow(quint32 window);

    Options m_options;
    std::shared_ptr<X11CaptureConnection> m_connection;
    std::shared_ptr<X11RepaintWatcher> m_repaint;
};

}  // namespace tavrine
