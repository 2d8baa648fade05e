/*
 * Finds out which virtual desktop a window lies on, and asks for it to be moved or activated,
 * through window properties and client messages in the EWMH manner. The public functions borrow
 * Qt's X connection, look up atoms by name on each call, and then read a property with a round
 * trip or queue requests and flush them. Unknown values are reported as -1. Moving and activating
 * are requests to the window manager, so a result of true means that they were issued, not that
 * they were carried out.
 */
#include "platform/x11/WindowDesktops.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tavrine {

namespace {

// Widened to long long this is 4294967295, which stays distinct from the -1 that stands for
// unknown.
constexpr quint32 kAllDesktops = 0xFFFFFFFFu;

// The connection belongs to Qt and must not be closed here. It is null without an application
// object or when Qt runs on another platform such as Wayland.
xcb_connection_t* x11Connection() {
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server's answer. The 0 asks for the atom to be created if it does not exist, so
// XCB_NONE means that the request failed, not that the name is unknown. The reply is allocated by
// xcb and freed here; free accepts null.
xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

xcb_atom_t desktopAtom(xcb_connection_t* c) {
    return atomNamed(c, "_NET_WM_DESKTOP");
}

// Takes the root of the first screen. rem is the number of screens left in the iterator, and data
// may be read only when it is not 0.
xcb_window_t rootOf(xcb_connection_t* c) {
    const auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    return roots.rem ? roots.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

// One CARDINAL of a window's property, or -1 without it.
long long cardinalProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom) {
    if (atom == XCB_NONE || window == XCB_WINDOW_NONE) return -1;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1), &error);
    std::free(error);
    long long out = -1;
    // A missing property comes back as a reply with format 0, and one of another type with no
    // value bytes, so a reply alone does not prove that there is a number to read.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const quint32*>(xcb_get_property_value(reply));
    std::free(reply);
    return out;
}

// A message to the window manager about one of our windows, sent to the root as EWMH asks.
void sendToWindowManager(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type,
                         std::initializer_list<quint32> data) {
    const xcb_window_t root = rootOf(c);
    if (root == XCB_WINDOW_NONE || type == XCB_NONE) return;
    xcb_client_message_event_t event;
    // Clears the data fields the caller does not fill, so that they go out as 0.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    int i = 0;
    // data32 has room for five values, which is the limit for a caller's list.
    for (const quint32 value : data) event.data.data32[i++] = value;
    // Only queues the event; the caller has to flush the connection.
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// The X server's time now, as a pager stamps what it asks for: the time of a property change on a
// window of a short connection of our own (Qt's connection hands its events to Qt's event loop,
// which cannot be waited for here). XCB_CURRENT_TIME when it cannot be had.
quint32 currentServerTime() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when connecting fails, and that object still has to be
    // released with xcb_disconnect.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return XCB_CURRENT_TIME;
    }
    quint32 time = XCB_CURRENT_TIME;
    const xcb_window_t root = rootOf(c);
    if (root != XCB_WINDOW_NONE) {
        const xcb_window_t window = xcb_generate_id(c);
        const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // The window is input-only and never mapped, so nothing appears on screen. The event mask
        // is set at creation so that the property change that follows is already reported.
        xcb_create_window(c, 0, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        // Appending nothing changes nothing but is reported, with the time.
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            0, nullptr);
        // The requests must leave the buffer before the wait, or the event it waits for would
        // never come.
        xcb_flush(c);
        // Ends at the property event, at an X error (response type 0), or with null when the
        // connection breaks. In the last two cases the time stays XCB_CURRENT_TIME. The mask 0x7f
        // removes the bit that marks events sent by other clients.
        while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
            const bool notify = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            if (notify) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
            const bool error = event->response_type == 0;
            std::free(event);
            if (notify || error) break;
        }
        xcb_destroy_window(c, window);
    }
    xcb_disconnect(c);
    return time;
}

}  // namespace

bool showOnAllDesktops(QWindow* window) {
    xcb_connection_t* c = x11Connection();
    if (!window || !c) return false;
    // winId creates the native window if there is none yet, so the property can be set before the
    // window is first shown.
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
    // Both requests are only buffered until here; without the flush they could wait until
    // something else flushes Qt's connection.
    xcb_flush(c);
    return true;
}

// Like the check above, winId may create the native window, which is why isOnAnotherDesktop tests
// handle first. A failed request also gives -1.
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

// Here the property is read from the root window, which is where a window manager publishes it.
long long currentDesktop() {
    xcb_connection_t* c = x11Connection();
    if (!c) return -1;
    return cardinalProperty(c, rootOf(c), atomNamed(c, "_NET_CURRENT_DESKTOP"));
}

bool isOnAnotherDesktop(QWindow* window) {
    if (!window || !window->handle()) return false;
    const long long desktop = windowDesktop(window);
    const long long current = currentDesktop();
    // With the user on desktop 0, a window on desktop 2 gives true; 4294967295 (every desktop) and
    // -1 (unknown) give false.
    return desktop >= 0 && desktop != kAllDesktops && current >= 0 && desktop != current;
}

// The move is requested before the activation, so that the window manager handles them in that
// order and meets a window already bound for the user's desktop. A move is skipped when either
// desktop is unknown, but the activation is still sent.
bool summonWindowToUser(QWindow* window, bool withKeyboard) {
    xcb_connection_t* c = x11Connection();
    if (!window || !c) return false;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (id == XCB_WINDOW_NONE) return false;
    constexpr quint32 kFromTheUser = 2;  // source indication: a pager, for the user
    const long long current = currentDesktop();
    if (current >= 0 && isOnAnotherDesktop(window))
        sendToWindowManager(c, id, desktopAtom(c), {static_cast<quint32>(current), kFromTheUser});
    // currentServerTime opens a second connection and blocks for an answer, so it is called only
    // when the activation message needs its time stamp. The last value says that no active window
    // of ours is named.
    if (withKeyboard)
        sendToWindowManager(c, id, atomNamed(c, "_NET_ACTIVE_WINDOW"),
                            {kFromTheUser, currentServerTime(), XCB_WINDOW_NONE});
    xcb_flush(c);
    return true;
}

}  // namespace tavrine
