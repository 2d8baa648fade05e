#pragma once

class QWindow;

namespace tavrine {

// Puts a top-level window on every virtual desktop (_NET_WM_DESKTOP 0xFFFFFFFF): the property
// for a window about to be mapped, and the request to the window manager for one already mapped.
// Call it each time the window is shown; the window manager reads the property when it maps the
// window. Returns false, doing nothing, when the window is not on an X11 display.
bool showOnAllDesktops(QWindow* window);

// The desktop a window is on as _NET_WM_DESKTOP says, or -1 without the property or off X11.
// 0xFFFFFFFF means every desktop.
long long windowDesktop(QWindow* window);

// The virtual desktop the user is on (_NET_CURRENT_DESKTOP), or -1 without a window manager that
// publishes it, or off X11.
long long currentDesktop();

// Whether the window lies on a virtual desktop other than the user's (not on every desktop).
// False when either is unknown.
bool isOnAnotherDesktop(QWindow* window);

// Brings a window of ours that the user asked for to them: onto the desktop they are on when it
// lies on another one, and in front; with the keyboard when `withKeyboard` is true. Asked of the
// window manager as a pager does on the user's behalf (source indication 2, the server's current
// time), so that its focus stealing prevention does not hold the request back, and for a window
// the window manager has unmapped with its desktop, which Qt's own activation waits for in vain.
// For a window already shown; false, doing nothing, when it is not on an X11 display.
bool summonWindowToUser(QWindow* window, bool withKeyboard);

}  // namespace tavrine
