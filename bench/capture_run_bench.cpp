// Whole-run timing of an area capture against the running application, as a user meets it: a
// private Xvfb with a window manager and a busy desktop, the built `tavrine` in its own folders,
// and this process as the user's keyboard and mouse (XTest).
//
//   trigger_to_overlay_visible: from the release of the area shortcut (Ctrl+Alt+C) until the
//     dimmed overlay shows on screen (a watched pixel of the root window changes);
//   mouse_up_to_png_on_clipboard: from the release of the mouse button that ends a full-screen
//     drag until a PNG read from the clipboard has fully arrived here.
//
// Sizes: --size=1920x1080 (default) or any WxH. Without Xvfb or the application it says so.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavrine::bench::PrivateXvfb;
using tavrine::bench::startProcess;
using tavrine::bench::stopProcess;

using tavrine::bench::directoryOf;
using tavrine::bench::msSince;
using tavrine::bench::selfDirectory;

// The user's side of the X connection: input through XTest, the screen through GetImage, the
// clipboard through XFixes and ConvertSelection.
class Desk {
public:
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
        m_window = xcb_generate_id(m_c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        auto* fixes = xcb_xfixes_query_version_reply(
            m_c, xcb_xfixes_query_version(m_c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
            nullptr);
        std::free(fixes);
        m_fixesEvent = xcb_get_extension_data(m_c, &xcb_xfixes_id)->first_event;
        xcb_xfixes_select_selection_input(m_c, m_window, m_clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(m_c);
        return true;
    }
    ~Desk() {
        if (m_c) xcb_disconnect(m_c);
    }

    // A busy, static desktop: gradients, stripes and blocks, as the root window's background.
    void paintDesktop() {
        const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, m_screen->root_depth, pixmap, m_screen->root, uint16_t(m_width),
                          uint16_t(m_height));
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, pixmap, 0, nullptr);
        const int rows = 64;
        std::vector<uint32_t> pixels(size_t(m_width) * rows);
        for (int y0 = 0; y0 < m_height; y0 += rows) {
            const int h = std::min(rows, m_height - y0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < m_width; ++x) {
                    const int gy = y0 + y;
                    uint32_t r = uint32_t(40 + 160 * x / m_width);
                    uint32_t g = uint32_t(60 + 120 * gy / m_height);
                    uint32_t b = uint32_t(120 + ((x / 97 + gy / 61) % 2) * 60);
                    if ((x + gy) % 97 < 3) r = g = b = 235;                       // stripes
                    if ((x / 40) % 7 == 3 && (gy / 18) % 5 == 1) r = g = b = 25;  // text-like
                    pixels[size_t(y) * m_width + x] = (r << 16) | (g << 8) | b;
                }
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(m_width),
                          uint16_t(h), 0, int16_t(y0), 0, m_screen->root_depth,
                          uint32_t(size_t(m_width) * h * 4),
                          reinterpret_cast<const uint8_t*>(pixels.data()));
        }
        xcb_change_window_attributes(m_c, m_screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(m_c, 0, m_screen->root, 0, 0, 0, 0);
        xcb_free_gc(m_c, gc);
        xcb_free_pixmap(m_c, pixmap);
        sync();
    }

    // A digest of the pixels of a rectangle of the root window.
    uint64_t digest(int x, int y, int w, int h) {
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

    void key(const char* keysymName, bool press) {
        xcb_test_fake_input(m_c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysymName),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    void chord(const std::vector<const char*>& keys) {
        for (const char* k : keys) key(k, true);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
        xcb_flush(m_c);
    }
    void move(int x, int y) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_screen->root, int16_t(x),
                            int16_t(y), 0);
        xcb_flush(m_c);
    }
    void button(bool press) {
        xcb_test_fake_input(m_c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // Waits until someone takes the clipboard, then reads its PNG whole (INCR included).
    // Returns the number of bytes, or nothing (with the reason in *why).
    std::optional<size_t> awaitClipboardPNG(Clock::duration limit, const char** why) {
        const auto deadline = Clock::now() + limit;
        *why = "nobody took the clipboard";
        // Taking the clipboard may begin by clearing it: wait for an owner.
        if (!waitFor(deadline, [this](xcb_generic_event_t* e) {
                return (e->response_type & 0x7f) == m_fixesEvent + XCB_XFIXES_SELECTION_NOTIFY &&
                       reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e)->owner != XCB_NONE;
            }))
            return std::nullopt;
        ownerTakenAt = Clock::now();
        *why = "the clipboard had no PNG";
        xcb_convert_selection(m_c, m_window, m_clipboard, m_png, m_property, XCB_CURRENT_TIME);
        xcb_flush(m_c);
        bool converted = false;
        if (!waitFor(deadline,
                     [&converted](xcb_generic_event_t* e) {
                         if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                         converted =
                             reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != 0;
                         return true;
                     }) ||
            !converted)
            return std::nullopt;
        std::string data;
        xcb_atom_t type = XCB_NONE;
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

    // The keycode of a key by its keysym name, from the server's keyboard map.
    xcb_keycode_t keycode(const char* name) {
        struct Known {
            const char* name;
            uint32_t keysym;
        };
        static const Known known[] = {
            {"Control_L", 0xffe3}, {"Alt_L", 0xffe9}, {"c", 0x0063}, {"Escape", 0xff1b}};
        uint32_t keysym = 0;
        for (const auto& k : known)
            if (std::strcmp(k.name, name) == 0) keysym = k.keysym;
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, uint8_t(count)), nullptr);
        xcb_keycode_t code = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            for (int i = 0; i < count && !code; ++i)
                for (int j = 0; j < map->keysyms_per_keycode; ++j)
                    if (syms[i * map->keysyms_per_keycode + j] == keysym)
                        code = xcb_keycode_t(setup->min_keycode + i);
            std::free(map);
        }
        return code;
    }

    template <typename Match>
    bool waitFor(Clock::time_point deadline, Match match) {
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
            offset += uint32_t(n) / 4;
            const bool more = r->bytes_after > 0;
            std::free(r);
            if (!more) break;
        }
        xcb_delete_property(m_c, m_window, m_property);
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_clipboard = 0, m_png = 0, m_incr = 0, m_property = 0;
    uint8_t m_fixesEvent = 0;
    int m_width = 0, m_height = 0;
};

struct QRectLike {
    int x = 0, y = 0, w = 0, h = 0;
};

// The desktop: Xvfb, openbox and the application in a private home.
struct Desktop {
    PrivateXvfb server;
    pid_t windowManager = -1;
    pid_t app = -1;
    std::string home;
    std::string log;
    Desk desk;
    int width = 1920, height = 1080;
    // Over a frozen screen the overlay looks like the desktop until the drag begins, but for its
    // hint at the bottom centre: the strip watched for it to show.
    QRectLike watch;
    uint64_t baseline = 0;

    ~Desktop() {
        stopProcess(app);
        stopProcess(windowManager);
        if (!home.empty() && !std::getenv("TAVRINE_BENCH_KEEP")) {
            const std::string rm = "/bin/rm";
            pid_t p = startProcess(rm, {"-rf", home});
            int status = 0;
            if (p > 0) ::waitpid(p, &status, 0);
        }
    }

    bool start(const std::string& size) {
        if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) return false;
        watch = {width / 2 - 160, height - 90, 320, 80};
        if (!server.start(size)) return false;
        const std::string display = "DISPLAY=" + server.display();
        if (!desk.connect(server.display(), width, height)) return false;
        desk.paintDesktop();
        baseline = watched();
        windowManager = startProcess("/usr/bin/openbox", {}, {display});
        std::this_thread::sleep_for(500ms);

        char pattern[] = "/tmp/tavrine-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        home = pattern;
        for (const char* sub : {"/home", "/home/.config", "/home/.config/Tavrine", "/home/.local",
                                "/home/.local/share", "/home/.cache", "/run"})
            ::mkdir((home + sub).c_str(), 0700);
        // Auto-save on, as a user who keeps their screenshots has it.
        std::ofstream(home + "/home/.config/Tavrine/defaults.json")
            << R"({"autoSaveToDisk": true, "autoCopyToClipboard": true, "hasCompletedOnboarding": true})";
        const std::string bundle = directoryOf(selfDirectory());
        const std::string executable = bundle + "/Tavrine.app/tavrine";
        if (::access(executable.c_str(), X_OK) != 0) {
            std::printf("capture_run_bench: %s is missing; build the tavrine target\n",
                        executable.c_str());
            return false;
        }
        log = home + "/tavrine.log";
        ::unsetenv("TAVRINE_TEST_HARNESS");
        app = startProcess(
            executable, {},
            {display, "HOME=" + home + "/home", "XDG_CONFIG_HOME=" + home + "/home/.config",
             "XDG_DATA_HOME=" + home + "/home/.local/share",
             "XDG_CACHE_HOME=" + home + "/home/.cache", "XDG_RUNTIME_DIR=" + home + "/run",
             "TAVRINE_APPLICATIONS_DIR=" + bundle, "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11",
             "OMP_THREAD_LIMIT=1"},
            log);
        // Ready when the first shortcut brings up an overlay.
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (openOverlay(3s)) {
                closeOverlay();
                return true;
            }
        }
        std::printf("capture_run_bench: the application showed no overlay; its log: %s\n",
                    log.c_str());
        return false;
    }

    uint64_t watched() { return desk.digest(watch.x, watch.y, watch.w, watch.h); }

    bool waitForOverlay(bool changed, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if ((watched() != baseline) == changed) return true;
            std::this_thread::sleep_for(100us);
        }
        return false;
    }

    // Presses the area shortcut; returns the time until the overlay shows, in ms.
    std::optional<double> openOverlay(Clock::duration limit) {
        desk.move(width * 3 / 4, height / 4);
        desk.sync();
        desk.chord({"Control_L", "Alt_L", "c"});
        const auto t0 = Clock::now();
        if (!waitForOverlay(true, limit)) return std::nullopt;
        return msSince(t0);
    }

    void closeOverlay() {
        desk.chord({"Escape"});
        waitForOverlay(false, 3s);
        std::this_thread::sleep_for(100ms);
    }

    // Drags over the whole display; returns the time from mouse-up to the PNG on the clipboard.
    std::optional<double> selectAll() {
        desk.drainEvents();
        desk.move(0, 0);
        desk.button(true);
        for (int i = 1; i <= 8; ++i) {
            desk.move((width - 1) * i / 8, (height - 1) * i / 8);
            std::this_thread::sleep_for(2ms);
        }
        desk.sync();
        desk.button(false);
        const auto t0 = Clock::now();
        const char* why = "";
        lastOwnerMs.reset();
        const std::optional<size_t> bytes = desk.awaitClipboardPNG(5s, &why);
        if (!bytes) {
            std::printf("capture_run_bench: %s\n", why);
            return std::nullopt;
        }
        lastOwnerMs = std::chrono::duration<double, std::milli>(desk.ownerTakenAt - t0).count();
        return msSince(t0);
    }

    std::optional<double> lastOwnerMs;  // mouse-up to the clipboard taken, of the last selectAll

    // Waits until the overlay is down and the run has ended, so the next shortcut is taken.
    void settle() {
        waitForOverlay(false, 3s);
        std::this_thread::sleep_for(400ms);
    }
};

Desktop* g_desktop = nullptr;
std::vector<double> g_overlaySamples;
std::vector<double> g_clipboardSamples;
std::vector<double> g_ownerSamples;

void printSummary(const char* name, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double q) {
        return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))];
    };
    std::printf("  %-32s median %7.1f ms   p90 %7.1f ms   max %7.1f ms   (%zu runs)\n", name,
                at(0.5), at(0.9), samples.back(), samples.size());
}

void triggerToOverlayVisible(benchmark::State& state) {
    for (auto _ : state) {
        const std::optional<double> ms = g_desktop->openOverlay(3s);
        if (!ms) {
            state.SkipWithError("no overlay within 3 s");
            break;
        }
        state.SetIterationTime(*ms / 1000.0);
        g_overlaySamples.push_back(*ms);
        g_desktop->closeOverlay();
    }
}

void mouseUpToPNGOnClipboard(benchmark::State& state) {
    for (auto _ : state) {
        if (!g_desktop->openOverlay(3s)) {
            state.SkipWithError("no overlay within 3 s");
            break;
        }
        std::this_thread::sleep_for(50ms);
        const std::optional<double> ms = g_desktop->selectAll();
        if (!ms) {
            state.SkipWithError("no PNG on the clipboard within 5 s");
            break;
        }
        state.SetIterationTime(*ms / 1000.0);
        g_clipboardSamples.push_back(*ms);
        if (g_desktop->lastOwnerMs) g_ownerSamples.push_back(*g_desktop->lastOwnerMs);
        g_desktop->settle();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string size = "1920x1080";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    if (::access(tavrine::bench::kXvfb, X_OK) != 0 || ::access("/usr/bin/openbox", X_OK) != 0) {
        std::printf("capture_run_bench: Xvfb or openbox is not installed; nothing to measure\n");
        return 0;
    }
    Desktop desktop;
    if (!desktop.start(size)) return 1;
    g_desktop = &desktop;
    benchmark::RegisterBenchmark(("trigger_to_overlay_visible/" + size).c_str(),
                                 triggerToOverlayVisible)
        ->UseManualTime()
        ->Iterations(20)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("mouse_up_to_png_on_clipboard/" + size).c_str(),
                                 mouseUpToPNGOnClipboard)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nSummary at %s:\n", size.c_str());
    printSummary("trigger to overlay visible", g_overlaySamples);
    printSummary("mouse-up to clipboard taken", g_ownerSamples);
    printSummary("mouse-up to PNG on the clipboard", g_clipboardSamples);
    if (std::getenv("TAVRINE_BENCH_KEEP"))
        std::printf("application log: %s\n", desktop.log.c_str());
    return 0;
}
