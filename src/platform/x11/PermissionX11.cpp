/*
 * Judges from the environment and a short trial connection whether an X11 session can be used.
 */
#include "platform/x11/PermissionX11.h"

#include <xcb/xcb.h>

#include <QtGlobal>

namespace tavrine::x11permission {

bool sessionTypeIsWayland() {
    return qEnvironmentVariable("XDG_SESSION_TYPE")
               .compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

bool isWaylandSession() {
    if (sessionTypeIsWayland()) return true;
    return qEnvironmentVariable("DISPLAY").isEmpty();
}

bool canReachX11Display() {
    if (qEnvironmentVariable("DISPLAY").isEmpty()) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // xcb_connect() reports failure through the connection's error state, not by a null pointer,
    // and a failed connection still has to be disconnected.
    const bool reachable = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return reachable;
}

}  // namespace tavrine::x11permission
