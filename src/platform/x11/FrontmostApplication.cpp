#include "platform/x11/FrontmostApplication.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrine {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// At most 1 KiB of a property; longer values are cut, which the cleaning bounds anyway.
XcbReply<xcb_get_property_reply_t> readProperty(xcb_connection_t* c, xcb_window_t window,
                                                xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return nullptr;
    const auto cookie = xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
    return reply;
}

QByteArray propertyBytes(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) return {};
    const int length = xcb_get_property_value_length(reply);
    if (length <= 0) return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), length);
}

// STRING properties are Latin-1; UTF8_STRING ones UTF-8.
QString decodeText(const QByteArray& bytes, bool utf8) {
    return utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

}  // namespace

std::optional<QString> cleanedForeignText(const QString& text, int maxLength) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), maxLength));
    for (const QChar ch : text) {
        const auto category = ch.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph ||
            ch == QChar::ReplacementCharacter)
            continue;
        out += ch;
    }
    out = out.trimmed();
    if (out.size() > maxLength) {
        out.truncate(maxLength);
        // Do not leave half of a surrogate pair behind.
        if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
        out = out.trimmed();
    }
    if (out.isEmpty()) return std::nullopt;
    return out;
}

namespace {

xcb_connection_t* connection() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    const auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    return roots.rem ? roots.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

xcb_window_t activeWindowOf(xcb_connection_t* c, xcb_window_t root) {
    const auto active = readProperty(c, root, internAtom(c, "_NET_ACTIVE_WINDOW"));
    if (!active || active->type != XCB_ATOM_WINDOW || active->format != 32 ||
        xcb_get_property_value_length(active.get()) < 4)
        return XCB_WINDOW_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
}

}  // namespace

quint32 activeWindow() {
    xcb_connection_t* c = connection();
    if (!c) return 0;
    const xcb_window_t root = rootWindow(c);
    return root == XCB_WINDOW_NONE ? 0 : activeWindowOf(c, root);
}

namespace {

// A window this connection made: its id lies in the range the server gave the connection.
bool madeByUs(xcb_connection_t* c, xcb_window_t window) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    return window != XCB_WINDOW_NONE && (window & ~setup->resource_id_mask) ==
                                            (setup->resource_id_base & ~setup->resource_id_mask);
}

// Asks the window manager to make `window` active and raise it, for the user (source 2, as a
// pager does), so that its focus stealing prevention does not hold the request back: the window
// is where the user worked before a window of ours took the keyboard.
void requestActivation(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = internAtom(c, "_NET_ACTIVE_WINDOW");
    // No timestamp, no window of ours that had it.
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

// Gone or unmapped windows are left alone; the error of a gone one is taken here, not reported
// to the event loop.
bool viewable(xcb_connection_t* c, xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
    std::free(error);
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The window with the X input focus: a window, XCB_NONE or XCB_INPUT_FOCUS_POINTER_ROOT.
std::optional<xcb_window_t> inputFocus(xcb_connection_t* c) {
    XcbReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus) return std::nullopt;
    return focus->focus;
}

bool withUsOrNobody(xcb_connection_t* c, xcb_window_t root, xcb_window_t focus) {
    return focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root ||
           madeByUs(c, focus);
}

}  // namespace

bool keyboardWithUsOrNobody() {
    xcb_connection_t* c = connection();
    if (!c) return false;
    const xcb_window_t root = rootWindow(c);
    const auto focus = inputFocus(c);
    return root != XCB_WINDOW_NONE && focus && withUsOrNobody(c, root, *focus);
}

bool returnKeyboardTo(quint32 window) {
    xcb_connection_t* c = connection();
    if (!c || window == XCB_WINDOW_NONE) return false;
    const xcb_window_t root = rootWindow(c);
    const auto focus = inputFocus(c);
    // The window manager may not have caught up with the focus yet: what counts is where the
    // server sends the keys now, not the _NET_ACTIVE_WINDOW it last published.
    if (root == XCB_WINDOW_NONE || !focus || *focus == window || !withUsOrNobody(c, root, *focus))
        return false;
    if (!viewable(c, window)) return false;
    requestActivation(c, root, window);
    return true;
}

std::optional<FrontmostApplicationInfo> frontmostApplication() {
    xcb_connection_t* c = connection();
    if (!c) return std::nullopt;
    const xcb_window_t root = rootWindow(c);
    if (root == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_window_t window = activeWindowOf(c, root);
    if (window == XCB_WINDOW_NONE) return std::nullopt;
    return applicationOfWindow(window);
}

std::optional<FrontmostApplicationInfo> applicationOfWindow(quint32 window) {
    xcb_connection_t* c = connection();
    if (!c || window == XCB_WINDOW_NONE) return std::nullopt;
    const xcb_atom_t utf8Atom = internAtom(c, "UTF8_STRING");
    FrontmostApplicationInfo info;
    std::optional<QString> windowClass;
    if (const auto wmClass = readProperty(c, window, XCB_ATOM_WM_CLASS)) {
        // "instance\0class\0"
        const QByteArray bytes = propertyBytes(wmClass.get());
        const QList<QByteArray> parts = bytes.split('\0');
        if (parts.size() >= 2)
            windowClass = cleanedForeignText(decodeText(parts[1], wmClass->type == utf8Atom));
    }
    info.localizedName = windowClass;
    if (const auto gtkID = readProperty(c, window, internAtom(c, "_GTK_APPLICATION_ID"))) {
        const QByteArray bytes = propertyBytes(gtkID.get());
        info.bundleIdentifier = cleanedForeignText(decodeText(bytes, gtkID->type == utf8Atom));
    }
    if (!info.bundleIdentifier && windowClass) info.bundleIdentifier = windowClass->toLower();
    return info;
}

bool isOwnWindow(quint32 window) {
    if (window == XCB_WINDOW_NONE || !qGuiApp) return false;
    const QWindowList windows = QGuiApplication::allWindows();
    for (const QWindow* w : windows)
        // Only windows that have their X11 window: asking any other for its id would make one.
        if (w->handle() && static_cast<quint32>(w->winId()) == window) return true;
    return false;
}

namespace {

// Whether a client window is a dock (a panel, a tray) by _NET_WM_WINDOW_TYPE.
bool isDock(xcb_connection_t* c, xcb_window_t window) {
    const auto types = readProperty(c, window, internAtom(c, "_NET_WM_WINDOW_TYPE"));
    if (!types || types->type != XCB_ATOM_ATOM || types->format != 32) return false;
    const xcb_atom_t dock = internAtom(c, "_NET_WM_WINDOW_TYPE_DOCK");
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(types.get()));
    const int count = xcb_get_property_value_length(types.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == dock) return true;
    return false;
}

// Where a mapped client window is on the root, its window manager's frame included; nothing when
// it is gone or not viewable.
std::optional<QRect> viewableFrame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
    std::free(error);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
    std::free(error);
    error = nullptr;
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, root, 0, 0), &error));
    std::free(error);
    if (!geometry || !origin) return std::nullopt;
    int left = 0, right = 0, top = 0, bottom = 0;
    const auto extents = readProperty(c, window, internAtom(c, "_NET_FRAME_EXTENTS"));
    if (extents && extents->format == 32 && xcb_get_property_value_length(extents.get()) >= 16) {
        const auto* e = static_cast<const uint32_t*>(xcb_get_property_value(extents.get()));
        left = int(std::min<uint32_t>(e[0], 4096));
        right = int(std::min<uint32_t>(e[1], 4096));
        top = int(std::min<uint32_t>(e[2], 4096));
        bottom = int(std::min<uint32_t>(e[3], 4096));
    }
    return QRect(origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                 geometry->height + top + bottom);
}

}  // namespace

quint32 topmostOtherWindowIn(const QRect& rootPixels) {
    xcb_connection_t* c = connection();
    if (!c || rootPixels.isEmpty()) return 0;
    const xcb_window_t root = rootWindow(c);
    if (root == XCB_WINDOW_NONE) return 0;
    const xcb_atom_t stackingAtom = internAtom(c, "_NET_CLIENT_LIST_STACKING");
    if (stackingAtom == XCB_ATOM_NONE) return 0;
    XcbReply<xcb_get_property_reply_t> stacking(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, stackingAtom, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!stacking || stacking->type != XCB_ATOM_WINDOW || stacking->format != 32) return 0;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
    // Bottom to top: the last one that qualifies is the topmost.
    for (int i = xcb_get_property_value_length(stacking.get()) / 4 - 1; i >= 0; --i) {
        const xcb_window_t window = windows[i];
        if (window == XCB_WINDOW_NONE || isOwnWindow(window)) continue;
        const std::optional<QRect> frame = viewableFrame(c, root, window);
        if (!frame || !frame->intersects(rootPixels) || isDock(c, window)) continue;
        return window;
    }
    return 0;
}

QRect rootPixelsOf(const QRectF& globalRect) {
    QScreen* screen = qGuiApp ? QGuiApplication::screenAt(globalRect.center().toPoint()) : nullptr;
    if (!screen && qGuiApp) screen = QGuiApplication::primaryScreen();
    const double scale = screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1;
    const QPointF origin = screen ? QPointF(screen->geometry().topLeft()) : QPointF();
    const QPointF topLeft = origin + (globalRect.topLeft() - origin) * scale;
    const QPointF bottomRight = origin + (globalRect.bottomRight() - origin) * scale;
    const int left = int(std::floor(topLeft.x()));
    const int top = int(std::floor(topLeft.y()));
    return QRect(left, top, int(std::ceil(bottomRight.x())) - left,
                 int(std::ceil(bottomRight.y())) - top);
}

}  // namespace tavrine
