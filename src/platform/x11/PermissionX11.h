#pragma once

#include <QString>

// What stands in for the screen-recording permission's session check on X11. X11 has no such
// permission: a reachable X11 session is all a capture needs. A Wayland session cannot be served.

namespace tavrine::x11permission {

// A Wayland session (XDG_SESSION_TYPE is "wayland", any letter case) or no X display at all
// (DISPLAY unset or empty). Reads the environment at each call. Any thread.
bool isWaylandSession();

// XDG_SESSION_TYPE alone says "wayland" (any letter case), whatever DISPLAY holds.
bool sessionTypeIsWayland();

// An X server answers at DISPLAY: a connection can be opened (and is closed again at once).
bool canReachX11Display();

}  // namespace tavrine::x11permission
