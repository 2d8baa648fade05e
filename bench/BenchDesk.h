/*
 * Drives an X display from outside the application under test: fakes input, paints the root
 * window, reads pixels back and fetches a PNG from the clipboard, then judges from pixels whether
 * a light panel is showing. Desk holds one connection that connect() must set up before other
 * calls use it. Input and drawing requests are queued on that connection, and a flush or a round
 * trip sends them. Clipboard reading takes events off the same connection's queue in order,
 * dropping those it is not waiting for. The free functions at the end need no connection and work
 * on a screen size or a pixel vector.
 */
#pragma once

// The user's side of the X connection of the whole-run benchmarks: input through XTest, the
// screen through GetImage, the clipboard through XFixes and ConvertSelection.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrine::bench {

namespace keysym {
// X11 keysym values, which name symbols and not physical keys; Desk translates them to keycodes.
// Latin letters equal their ASCII codes, so 0x63 is lower-case c.
constexpr uint32_t control = 0xffe3;
constexpr uint32_t alt = 0xffe9;
constexpr uint32_t escape = 0xff1b;
constexpr uint32_t c = 0x0063;
constexpr uint32_t f = 0x0066;
}  // namespace keysym

class Desk {
public:
    using Clock = std::chrono::steady_clock;

    Desk() = default;
    // The connection is owned: a copy would disconnect it a second time.
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    ~Desk() {
        // xcb_connect returns an object even when connecting fails, and that too must be released
        // here.
        if (m_c) xcb_disconnect(m_c);
    }

    // Call once, before the other methods. The size is taken from the caller and not compared with
    // the real screen; it sets the size of the painted desktop.
    bool connect(const std::string& display, int width, int height) {
        m_c = xcb_connect(display.c_str(), nullptr);
        if (!m_c || xcb_connection_has_error(m_c)) return false;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_width = width;
        m_height = height;
        m_clipboard = atom("CLIPBOARD");
        m_png = atom("image/png");
        m_incr = atom("INCR");
        m_property = atom("TAVRINE_BENCH_CLIPBOARD");
        // This window is not mapped. It exists to be the requestor of the clipboard conversion and
        // to receive its property changes, without which the INCR chunks could not be noticed.
        m_window = xcb_generate_id(m_c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        // XFixes requires a client to negotiate the version before its other requests, so this
        // comes ahead of the selection request below. Only the exchange matters; the reply is
        // dropped.
        auto* fixes = xcb_xfixes_query_version_reply(
            m_c, xcb_xfixes_query_version(m_c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr);
        std::free(fixes);
        // Extension event numbers are assigned by the server, so XFixes events are recognised
        // relative to this base.
        m_fixesEvent = xcb_get_extension_data(m_c, &xcb_xfixes_id)->first_event;
        xcb_xfixes_select_selection_input(m_c, m_window, m_clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(m_c);
        return true;
    }

    int width() const { return m_width; }
    int height() const { return m_height; }

    // A static desktop as the root window's background: pixelAt gives 0xRRGGBB for each pixel.
    void paintDesktop(const std::function<uint32_t(int x, int y)>& pixelAt) {
        const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, m_screen->root_depth, pixmap, m_screen->root, uint16_t(m_width),
                          uint16_t(m_height));
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, pixmap, 0, nullptr);
        // The image is uploaded in strips to keep each PutImage request small. At 1920 x 1080 a
        // full strip is 1920 * 64 * 4 = 491520 bytes, and the last one starts at row 1024 with 56
        // rows.
        const int rows = 64;
        std::vector<uint32_t> pixels(size_t(m_width) * rows);
        for (int y0 = 0; y0 < m_height; y0 += rows) {
            const int h = std::min(rows, m_height - y0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < m_width; ++x)
                    pixels[size_t(y) * m_width + x] = pixelAt(x, y0 + y);
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(m_width),
                          uint16_t(h), 0, int16_t(y0), 0, m_screen->root_depth,
                          uint32_t(size_t(m_width) * h * 4),
                          reinterpret_cast<const uint8_t*>(pixels.data()));
        }
        xcb_change_window_attributes(m_c, m_screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
        // Changing the background does not repaint anything by itself. A width and height of 0
        // extend the clear to the far edges, so the whole root window shows the new background.
        xcb_clear_area(m_c, 0, m_screen->root, 0, 0, 0, 0);
        xcb_free_gc(m_c, gc);
        // The server keeps the background's contents for the window, so the client's pixmap ID can
        // go at once.
        xcb_free_pixmap(m_c, pixmap);
        sync();
    }

    // The pixels (0xRRGGBB) of a rectangle of the root window, row by row; empty on failure.
    std::vector<uint32_t> pixels(int x, int y, int w, int h) {
        auto* reply = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen->root, int16_t(x), int16_t(y),
                          uint16_t(w), uint16_t(h), ~0u),
            nullptr);
        std::vector<uint32_t> out;
        if (reply) {
            const int n = xcb_get_image_data_length(reply);
            // The copy assumes 4 bytes a pixel without row padding; a reply of another length
            // yields an empty vector.
            if (n == w * h * 4) {
                out.resize(size_t(w) * size_t(h));
                std::memcpy(out.data(), xcb_get_image_data(reply), size_t(n));
                // The top byte carries no colour at depth 24, so it is cleared to make values
                // comparable with 0xRRGGBB.
                for (uint32_t& p : out) p &= 0xffffffu;
            }
        }
        std::free(reply);
        return out;
    }

    // A digest of the pixels of a rectangle of the root window.
    uint64_t digest(int x, int y, int w, int h) {
        // Unlike pixels(), this hashes the raw reply, fourth bytes included, so compare digests
        // only with each other and for the same rectangle. A failed request returns the starting
        // value.
        auto* reply = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen->root, int16_t(x), int16_t(y),
                          uint16_t(w), uint16_t(h), ~0u),
            nullptr);
        uint64_t hash = 1469598103934665603ull;
        if (reply) {
            const uint8_t* data = xcb_get_image_data(reply);
            const int n = xcb_get_image_data_length(reply);
            for (int i = 0; i < n; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
        }
        std::free(reply);
        return hash;
    }

    // Does not flush after queueing the event: a caller using it alone must follow with something
    // that does, such as sync().
    void key(uint32_t keysymValue, bool press) {
        xcb_test_fake_input(m_c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysymValue),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void chord(const std::vector<uint32_t>& keysyms) {
        for (uint32_t k : keysyms) key(k, true);
        // Releases in reverse, as a hand would: {control, c} gives control down, c down, c up,
        // control up.
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) key(*it, false);
        xcb_flush(m_c);
    }
    void move(int x, int y) {
        // Detail 0 makes the coordinates absolute, here relative to the root window.
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_screen->root, int16_t(x),
                            int16_t(y), 0);
        xcb_flush(m_c);
    }
    // Presses or releases button 1 wherever the pointer is, so move() comes first.
    void button(bool press) {
        xcb_test_fake_input(m_c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }
    // A round trip: the server handles a client's requests in order, so once this reply is here
    // the earlier ones have been processed.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // Waits until someone takes the clipboard, then reads its PNG whole (INCR included).
    // Returns the number of bytes, or nothing (with the reason in *why).
    std::optional<size_t> awaitClipboardPNG(Clock::duration limit, const char** why) {
        using namespace std::chrono_literals;
        // One deadline covers all stages, so owner, conversion and chunks share the limit. An
        // owner event already queued satisfies the first wait at once; call drainEvents() before
        // the action being timed.
        const auto deadline = Clock::now() + limit;
        *why = "nobody took the clipboard";
        // Taking the clipboard may begin by clearing it: wait for an owner.
        if (!waitFor(deadline, [this](xcb_generic_event_t* e) {
                // The mask strips the bit that marks events sent by another client, which
                // SelectionNotify below carries.
                return (e->response_type & 0x7f) == m_fixesEvent + XCB_XFIXES_SELECTION_NOTIFY &&
                       reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e)->owner != XCB_NONE;
            }))
            return std::nullopt;
        // Stamped when the event is taken from the queue, before any data is transferred, and kept
        // even if a later stage fails.
        ownerTakenAt = Clock::now();
        *why = "the clipboard had no PNG";
        xcb_convert_selection(m_c, m_window, m_clipboard, m_png, m_property, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        bool converted = false;
        if (!waitFor(deadline,
                     [&converted](xcb_generic_event_t* e) {
                         if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                         // A property of 0 is the owner's refusal to convert to PNG.
                         converted =
                             reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != 0;
                         return true;
                     }) ||
            !converted)
            return std::nullopt;
        std::string data;
        xcb_atom_t type = XCB_NONE;
        // For an INCR reply, the deletion at the end of this read also tells the owner to send the
        // first chunk.
        readProperty(data, type);
        if (type != m_incr)
            return data.size() >= 8 && data.compare(1, 3, "PNG") == 0
                       ? std::optional<size_t>(data.size())
                       : std::nullopt;
        // INCR: each new value of the property is the next chunk; an empty one ends it.
        data.clear();
        while (true) {
            if (!waitFor(deadline, [this](xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    // Deleting the property after each read raises a PropertyNotify as well; the
                    // state check keeps that from passing for a new chunk.
                    return p->atom == m_property && p->state == XCB_PROPERTY_NEW_VALUE;
                }))
                return (*why = "an incremental transfer stalled"), std::nullopt;
            std::string chunk;
            readProperty(chunk, type);
            if (chunk.empty()) break;
            data += chunk;
        }
        return data.size() >= 8 && data.compare(1, 3, "PNG") == 0
                   ? std::optional<size_t>(data.size())
                   : std::nullopt;
    }

    // When the last awaitClipboardPNG saw the clipboard taken.
    Clock::time_point ownerTakenAt;

    // Discards whatever is queued, so that a clipboard taken earlier is not mistaken for the next
    // one.
    void drainEvents() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) std::free(e);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    // The keycode of a key by its keysym, from the server's keyboard map.
    xcb_keycode_t keycode(uint32_t keysymValue) {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        // With keycodes 8 to 255 this is 248. The map is a flat table of keysyms_per_keycode
        // entries a key, so a match in row 46 means keycode 8 + 46 = 54. The result is 0 when no
        // key has the keysym.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        xcb_keycode_t code = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            for (int i = 0; i < count && !code; ++i)
                for (int j = 0; j < map->keysyms_per_keycode; ++j)
                    if (syms[i * map->keysyms_per_keycode + j] == keysymValue)
                        code = xcb_keycode_t(setup->min_keycode + i);
            std::free(map);
        }
        return code;
    }

    // Polls until match accepts an event, the deadline passes or the connection breaks. Rejected
    // events are freed and lost to later waits, and the accepted one is freed too, so match must
    // copy what it needs.
    template <typename Match>
    bool waitFor(Clock::time_point deadline, Match match) {
        using namespace std::chrono_literals;
        while (Clock::now() < deadline) {
            xcb_generic_event_t* e = xcb_poll_for_event(m_c);
            if (!e) {
                if (xcb_connection_has_error(m_c)) return false;
                std::this_thread::sleep_for(100us);
                continue;
            }
            const bool hit = match(e);
            std::free(e);
            if (hit) return true;
        }
        return false;
    }

    // Reads the whole property in pieces, then deletes it. If a reply fails it returns early,
    // without deleting.
    void readProperty(std::string& out, xcb_atom_t& type) {
        out.clear();
        uint32_t offset = 0;
        while (true) {
            auto* r =
                xcb_get_property_reply(m_c,
                                       xcb_get_property(m_c, 0, m_window, m_property,
                                                        XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20),
                                       nullptr);
            if (!r) return;
            type = r->type;
            const int n = xcb_get_property_value_length(r);
            out.append(static_cast<const char*>(xcb_get_property_value(r)), size_t(n));
            // Offsets and lengths count 4-byte units: a request asks for up to 4 MiB, and after a
            // full piece the offset grows by 1048576. A piece with more to follow is a multiple of
            // 4 bytes, so the division loses nothing.
            offset += uint32_t(n) / 4;
            const bool more = r->bytes_after > 0;
            std::free(r);
            if (!more) break;
        }
        xcb_delete_property(m_c, m_window, m_property);
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    // Points into the connection's setup data, so it is valid only while m_c is open.
    xcb_screen_t* m_screen = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_clipboard = 0, m_png = 0, m_incr = 0, m_property = 0;
    uint8_t m_fixesEvent = 0;
    int m_width = 0, m_height = 0;
};

// ---- The quick-access panel on screen ----

// Where the panel's pixels are looked for: the right part of its rectangle, 20 pixels from the
// right and bottom edges of the screen, inside its buttons' row.
struct Probe {
    int x = 0, y = 0, w = 0, h = 0;
};

inline Probe panelProbe(int width, int height) {
    // On 1920 x 1080 this is x 1780, y 1014, ending at 1896 and 1056: 4 pixels inside the 20 pixel
    // margin on both sides.
    return {width - 20 - 120, height - 20 - 46, 116, 42};
}

// The panel's light background covers most of the probe; the desktops of the benchmarks there
// (an empty terminal and the status bar) and the frozen screen of the capture overlay have
// hardly any light pixel.
inline double lightShare(const std::vector<uint32_t>& pixels) {
    if (pixels.empty()) return 0;
    size_t light = 0;
    for (const uint32_t p : pixels) {
        const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
        // Light means bright and nearly grey: (240, 240, 245) counts with a spread of 5, while
        // (255, 230, 190) is bright enough but its spread of 65 rules it out.
        if (std::min({r, g, b}) >= 190 && std::max({r, g, b}) - std::min({r, g, b}) <= 24) ++light;
    }
    return double(light) / double(pixels.size());
}

// The thresholds lie apart, so a share between them meets neither. Of the probe's 116 * 42 = 4872
// pixels, 2436 light ones make 0.5 and 487 stay just under 0.1.
constexpr double kPanelShown = 0.5;
constexpr double kPanelGone = 0.1;

}  // namespace tavrine::bench
