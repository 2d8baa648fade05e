#pragma once

#include <QColorSpace>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QString>
#include <exception>
#include <optional>
#include <vector>

// Value types of the screen-capture service: what the capture engine asks of the display server
// and what it gets back. Geometry is in points ("display space": the virtual desktop's global
// coordinates, origin top-left, y down) unless a field says pixels.

namespace tavrine {

// One screen as the capture engine sees it: the stand-in of a screen object of the window system.
struct CaptureScreen {
    QString name;                      // the monitor's name (QScreen::name)
    std::optional<quint32> displayID;  // absent: the main display is meant
    QRectF frame;                      // points; the engine reads only its width and height
    double backingScaleFactor = 1.0;   // points to pixels (QScreen::devicePixelRatio)
    std::optional<QColorSpace> colorSpace;

    bool operator==(const CaptureScreen& o) const {
        return name == o.name && displayID == o.displayID && frame == o.frame &&
               backingScaleFactor == o.backingScaleFactor;
    }
};

// A display that can be captured.
struct ShareableDisplay {
    quint32 displayID = 0;
    QRectF frame;          // display space, points
    double scale = 1.0;    // points to pixels
    QRect nativeGeometry;  // root-window pixels

    bool operator==(const ShareableDisplay&) const = default;
};

// A running application that owns at least one window (or ourselves).
struct ShareableApplication {
    qint64 processID = 0;
    QString bundleIdentifier;  // the window class' class part in lower case, or our own identifier
    QString applicationName;   // the window class' class part

    bool operator==(const ShareableApplication&) const = default;
};

// A top-level window of some client.
struct ShareableWindow {
    quint32 windowID = 0;  // the client window
    QRectF frame;          // display space, points, including the decorations
    QString title;         // untrusted text from another client
    std::optional<qint64> owningProcessID;
    QString owningApplicationClass;  // untrusted text from another client
    bool isOnScreen = true;

    bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    std::vector<ShareableApplication> applications;
};

// What one capture shows: either one display without some applications, or one window.
struct ContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::optional<ShareableDisplay> display;                 // kind display
    std::vector<ShareableApplication> excludedApplications;  // kind display
    std::optional<ShareableWindow> window;                   // kind window
    QRectF contentRect;  // points: the display's or window's frame in display space
    double pointPixelScale = 1.0;

    static ContentFilter forDisplay(const ShareableDisplay& d,
                                    std::vector<ShareableApplication> excluding) {
        ContentFilter f;
        f.kind = Kind::display;
        f.display = d;
        f.excludedApplications = std::move(excluding);
        f.contentRect = d.frame;
        f.pointPixelScale = d.scale;
        return f;
    }
    static ContentFilter forWindow(const ShareableWindow& w, double scale) {
        ContentFilter f;
        f.kind = Kind::window;
        f.window = w;
        f.contentRect = w.frame;
        f.pointPixelScale = scale;
        return f;
    }
};

// How a capture is rendered.
struct StreamConfiguration {
    std::optional<QRectF> sourceRect;  // points, relative to the filter's display
    qint64 width = 0;                  // pixels
    qint64 height = 0;                 // pixels
    bool showsCursor = false;
    bool captureResolutionBest = true;
    bool shouldBeOpaque = true;

    bool operator==(const StreamConfiguration&) const = default;
};

// An error of the screen-capture service. Errors of the service's own domain carry one of the
// codes below; X protocol errors and lost connections come as transient codes.
class ScreenCaptureServiceError : public std::exception {
public:
    static constexpr const char* kDomain = "com.tavrine.ScreenCaptureService";
    static constexpr int kUserDeclined = -3801;         // never on X11
    static constexpr int kMissingEntitlements = -3803;  // no X connection, or a Wayland session
    static constexpr int kFailedToStart = -3802;
    static constexpr int kConnectionLost = -3805;
    static constexpr int kProtocolError = -3811;
    static constexpr int kSystemStoppedStream = -3821;

    ScreenCaptureServiceError(int code, QString description,
                              QString domain = QString::fromLatin1(kDomain))
        : m_domain(std::move(domain)),
          m_code(code),
          m_description(std::move(description)),
          m_what(m_description.toUtf8()) {}

    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString& localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_domain;
    int m_code;
    QString m_description;
    QByteArray m_what;
};

}  // namespace tavrine
