#include "platform/x11/WindowDesktops.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>

namespace tavrine {

namespace {

constexpr quint32 kAllDesktops = 0xFFFFFFFFu;

xcb_connection_t* x11Connection() {
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t desktopAtom(xcb_connection_t* c) {
    static const char name[] = "_NET_WM_DESKTOP";
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

}  // namespace

bool showOnAllDesktops(QWindow* window) {
    xcb_connection_t* c = x11Connection();
    if (!window || !c) return false;
    const xcb_window_t id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t atom = desktopAtom(c);
    if (atom == XCB_NONE || id == XCB_WINDOW_NONE) return false;
    const quint32 all = kAllDesktops;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom, XCB_ATOM_CARDINAL, 32, 1, &all);
    // A mapped window moves only when the window manager is asked through the root window.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (screen) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = atom;
        event.data.data32[0] = all;
        event.data.data32[1] = 1;  // a normal application asks
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c);
    return true;
}

long long windowDesktop(QWindow* window) {
    xcb_connection_t* c = x11Connection();
    if (!window || !c) return -1;
    const xcb_atom_t atom = desktopAtom(c);
    if (atom == XCB_NONE) return -1;
    auto* reply =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()),
                                                atom, XCB_ATOM_CARDINAL, 0, 1),
                               nullptr);
    long long out = -1;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const quint32*>(xcb_get_property_value(reply));
    std::free(reply);
    return out;
}

}  // namespace tavrine
