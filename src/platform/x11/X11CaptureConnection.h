#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrine {

// Our own connection to the X server for screen capture, separate from Qt's so that it can be
// reopened at any time. Thread-safe: every operation takes the connection's lock. Operations
// connect on first use and after the connection broke; they throw ScreenCaptureServiceError:
// kMissingEntitlements when there is no X server to talk to (or the session is Wayland),
// kConnectionLost when the connection broke, kProtocolError for an X error.
class X11CaptureConnection {
public:
    struct Monitor {
        QString name;      // the RandR monitor's name
        quint32 atom = 0;  // the atom of that name: our display identifier
        QRect geometry;    // root pixels
        bool primary = false;
    };

    struct Window {
        quint32 id = 0;
        QRect frame;         // root pixels, decorations included
        QString title;       // untrusted, cut to 1024 characters
        QString wmClass;     // class part of WM_CLASS, untrusted, cut to 256 characters
        QString wmInstance;  // instance part of WM_CLASS
        std::optional<qint64> pid;
        bool viewable = false;
    };

    X11CaptureConnection();
    ~X11CaptureConnection();
    X11CaptureConnection(const X11CaptureConnection&) = delete;
    X11CaptureConnection& operator=(const X11CaptureConnection&) = delete;

    // True in a Wayland session (XDG_SESSION_TYPE=wayland).
    static bool isWaylandSession();

    // Connects when needed; false (without throwing) when no usable X session is reachable.
    bool isUsable();
    // Closes the connection (and its shared memory) and opens a new one.
    void reconnect();

    QRect rootGeometry();
    // The RandR monitors (one covering the root window when RandR has none).
    std::vector<Monitor> monitors();
    // The atom of a name, or 0 when the server does not know it.
    quint32 atomOf(const QString& name);
    // Top-level client windows, front-most first.
    std::vector<Window> topLevelWindows();
    // Asks for a top-level client window to be raised above the windows beside it (see
    // requestRaise); not waited for.
    void raise(quint32 window);

    // The pixels of a rectangle of the root window (clipped to it; outside is black) as
    // Format_RGB32. Uses MIT-SHM when the server offers it, else GetImage.
    QImage grab(const QRect& rootPixels);
    // Sets up what grabs of these sizes need (the connection, its checks and the shared-memory
    // segment) ahead of the first of them. The pixel memory is touched only by the grabs.
    void prepareForGrabs(const std::vector<QSize>& sizes);
    // Readies, when no pixel buffer of this size is free for the next grab, one more with every
    // page touched, so that the next grab writes into memory that is there rather than taking a
    // page fault per 4 KiB, which costs more than the grab itself. For after a grab whose image
    // is held on (by its enrichment, say); any thread, outside the grabs' way.
    void prepareSpareBuffer(QSize size);
    // Gives back the pixel buffers kept for later grabs that nobody holds any longer, and the
    // shared-memory segment (made again by the next grab). False, doing nothing, while a grab
    // runs.
    bool releaseIdleBuffers();
    // Whether the last grab went through shared memory (for diagnostics and benchmarks).
    bool usesSharedMemory();

private:
    struct Impl;
    std::mutex m_mutex;
    std::unique_ptr<Impl> d;
};

}  // namespace tavrine
