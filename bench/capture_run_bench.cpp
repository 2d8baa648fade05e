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

#include "BenchDesk.h"
#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavrine::bench::Desk;
using tavrine::bench::makeRunFolder;
using tavrine::bench::PrivateXvfb;
using tavrine::bench::removeUnlessKept;
using tavrine::bench::runEnvironment;
using tavrine::bench::startProcess;
using tavrine::bench::stopProcess;

using tavrine::bench::directoryOf;
using tavrine::bench::msSince;
using tavrine::bench::selfDirectory;
namespace keysym = tavrine::bench::keysym;

// A busy, static desktop: gradients, stripes and blocks.
std::function<uint32_t(int, int)> busyDesktop(int width, int height) {
    return [width, height](int x, int gy) {
        uint32_t r = uint32_t(40 + 160 * x / width);
        uint32_t g = uint32_t(60 + 120 * gy / height);
        uint32_t b = uint32_t(120 + ((x / 97 + gy / 61) % 2) * 60);
        if ((x + gy) % 97 < 3) r = g = b = 235;                       // stripes
        if ((x / 40) % 7 == 3 && (gy / 18) % 5 == 1) r = g = b = 25;  // text-like
        return (r << 16) | (g << 8) | b;
    };
}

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
        removeUnlessKept(home);
    }

    bool start(const std::string& size) {
        if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) return false;
        watch = {width / 2 - 160, height - 90, 320, 80};
        if (!server.start(size)) return false;
        const std::string display = "DISPLAY=" + server.display();
        if (!desk.connect(server.display(), width, height)) return false;
        desk.paintDesktop(busyDesktop(width, height));
        baseline = watched();
        windowManager = startProcess("/usr/bin/openbox", {}, {display});
        std::this_thread::sleep_for(500ms);

        home = makeRunFolder("tavrine-bench");
        if (home.empty()) return false;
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
        std::vector<std::string> env = runEnvironment(home, server.display(), bundle);
        env.push_back("OMP_THREAD_LIMIT=1");
        app = startProcess(executable, {}, env, log);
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
        desk.chord({keysym::control, keysym::alt, keysym::c});
        const auto t0 = Clock::now();
        if (!waitForOverlay(true, limit)) return std::nullopt;
        return msSince(t0);
    }

    void closeOverlay() {
        desk.chord({keysym::escape});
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
