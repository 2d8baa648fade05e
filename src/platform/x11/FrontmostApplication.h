#pragma once

#include <QRect>
#include <QRectF>
#include <QString>
#include <optional>

namespace tavrine {

// The application that owns the active window, as the window manager reports it.
struct FrontmostApplicationInfo {
    // The class part of the window's WM_CLASS, cleaned (control characters removed, trimmed, at
    // most 128 characters); absent when the window has none.
    std::optional<QString> localizedName;
    // The window's _GTK_APPLICATION_ID, else the lower-case WM_CLASS class; absent when neither
    // exists. Cleaned like the name.
    std::optional<QString> bundleIdentifier;

    bool operator==(const FrontmostApplicationInfo&) const = default;
};

// Reads _NET_ACTIVE_WINDOW on the root window, then that window's WM_CLASS and
// _GTK_APPLICATION_ID. Nothing when there is no X11 connection (another Qt platform), no window
// manager that publishes the active window, or no active window. Main thread; a few round trips.
// Everything read is text set by another client: it is cleaned here and never interpreted.
std::optional<FrontmostApplicationInfo> frontmostApplication();

// The application of one client window (a picked one, say): its WM_CLASS and _GTK_APPLICATION_ID
// read and cleaned as above. Nothing without an X11 connection or for window 0; a window gone
// meanwhile gives an application without name or identifier. Main thread.
std::optional<FrontmostApplicationInfo> applicationOfWindow(quint32 window);

// Whether the window is a top-level window of this process (one of our QWindows). Main thread.
bool isOwnWindow(quint32 window);

// The topmost client window in the window manager's stacking order (_NET_CLIENT_LIST_STACKING)
// whose frame overlaps `rootPixels`, leaving out our own windows, windows not on the screen
// (unmapped, on another desktop, minimised) and docks (panels, trays); 0 when there is none or
// the window manager publishes no stacking order. Main thread; a few round trips per window.
quint32 topmostOtherWindowIn(const QRect& rootPixels);

// A rectangle of Qt's global coordinates as root-window pixels: Qt keeps each screen's top-left
// corner where the X server has it and divides only distances by the screen's scale. Measured on
// the screen holding the rectangle's centre (else the primary one). Main thread.
QRect rootPixelsOf(const QRectF& globalRect);

// The window the window manager reports active (_NET_ACTIVE_WINDOW), or 0 when there is none or
// no X11 connection. Main thread.
quint32 activeWindow();

// True while the keyboard is with one of our own windows (the X input focus is on a window this
// connection made), or with nobody: the focus fell back to the root, or to none, because a window
// of ours that had it has just gone. False while a window of another application holds it, or
// with no X11 connection. Main thread; one round trip.
bool keyboardWithUsOrNobody();

// Gives the keyboard back to `window` once a window of ours that took it (a capture overlay, the
// countdown badge) is done with it, asking the window manager as a pager does: only while
// keyboardWithUsOrNobody() holds, so that a window of another application the user has moved to
// keeps it. Nothing when the window is 0, gone, not on the screen, or already has the keyboard.
// True when the request was sent. Main thread.
bool returnKeyboardTo(quint32 window);

// The cleaning applied to text read from other clients: control and format characters removed,
// surrounding spaces trimmed, cut to maxLength characters; nothing when the result is empty.
std::optional<QString> cleanedForeignText(const QString& text, int maxLength = 128);

}  // namespace tavrine
