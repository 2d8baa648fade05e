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

}  // namespace tavrine
