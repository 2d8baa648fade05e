/*
 * Raises a window by choosing between two X requests. The atom is looked up, then searched for in
 * the root window's list of supported hints; a match sends a client message to the root, anything
 * else configures the window directly. Both lookups wait for replies, while the raise itself is
 * only flushed, so its failure is not reported here.
 */
#include "platform/x11/WindowRestack.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrine {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Whether the window manager lists the atom in _NET_SUPPORTED.
bool windowManagerSupports(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
    const xcb_atom_t supported = atomNamed(c, "_NET_SUPPORTED");
    // A name the server does not know gives XCB_ATOM_NONE, which counts as unsupported and leads
    // to the ConfigureWindow path.
    if (supported == XCB_ATOM_NONE || atom == XCB_ATOM_NONE) return false;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and an atom takes 4, so 20 bytes give 5 entries.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == atom) return true;
    return false;
}

}  // namespace

void requestRaise(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    if (!c || !window) return;
    const xcb_atom_t restack = atomNamed(c, "_NET_RESTACK_WINDOW");
    if (windowManagerSupports(c, root, restack)) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = restack;
        message.data.data32[0] = 2;  // from a pager: carried out as asked
        message.data.data32[1] = XCB_NONE;
        message.data.data32[2] = XCB_STACK_MODE_ABOVE;
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    // Without the flush the request could stay in xcb's output buffer, since no reply is awaited
    // after it.
    xcb_flush(c);
}

}  // namespace tavrine
