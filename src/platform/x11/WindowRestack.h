#pragma once

#include <xcb/xcb.h>

namespace tavrine {

// Asks for a top-level client window (of any client) to be raised above the windows beside it,
// without giving it the keyboard: through the window manager as a pager would
// (_NET_RESTACK_WINDOW) when it says it takes that request, else with a ConfigureWindow on the
// window itself, which a window manager gets as a request and a server without one carries out.
// Sent, not waited for: the restacking shows as a ConfigureNotify of the window's frame.
void requestRaise(xcb_connection_t* c, xcb_window_t root, xcb_window_t window);

}  // namespace tavrine
