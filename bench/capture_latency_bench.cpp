// Whole-run latency of a full-screen capture from every entry point, and the memory of the running
// application, as a user meets them: a private Xvfb with a window manager and a desktop of
// UI-like content (four text terminals), the built `tavrine` running with auto-save on (so every
// capture is saved and enriched), and this process as the user's shell and keyboard. Each
// capture is timed from the start of the command (or the release of the shortcut) until the
// complete PNG is in its place:
//
//   url:      `tavrine 'tavrine://capture/fullscreen'` until the new PNG is in the dated folder;
//   forward:  the same command until it has ended (the hand-over to the running copy);
//   shortcut: the full-screen shortcut (Ctrl+Alt+F, through XTest) until the new PNG is there;
//   each installed peer as its users run it for a full-screen PNG (`maim`, `import -window
//   root`, `flameshot full -p`, `ksnip -f -p`), until it has ended and its PNG is complete
//   (timed as black boxes; one that is not installed is skipped);
//   /bin/true started the same way as the commands.
//
// Two modes, in one run:
//   spaced: rounds of every entry point and peer, each capture after the files were synced and
//           0.7 s of quiet;
//   burst:  URL and shortcut captures in turn, 0.8 s apart (start to start), as a user takes a
//           burst: the enrichment of the earlier captures still running and the previous
//           capture's quick-access panel still up (counted before each capture).
//
// Memory: VmRSS of the application right after start, after its first capture, after 20
// captures, and after the release wait that follows (300 s: the last screenshot and what its
// enrichment loaded are let go after that time).
//
//   capture_latency_bench [--size=1920x1080] [--runs=5] [--release-wait=300] [--app=Tavrine.app]
//
// For a quick look, --release-wait=5 (or TAVRINE_BENCH_RELEASE_WAIT=5). Run it pinned to two
// cores as the figures are meant: taskset -c 0,1 capture_latency_bench. It times the bundle of
// its own build unless --app names another, the installed one (~/Applications/Tavrine.app) for
// one, and says which build it timed: the bundle's build.json (build type, compiler, flags).
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchDesk.h"
#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavrine::bench::makeRunFolder;
using tavrine::bench::PrivateXvfb;
using tavrine::bench::removeUnlessKept;
using tavrine::bench::runEnvironment;
using tavrine::bench::Samples;
using tavrine::bench::startProcess;
using tavrine::bench::stopProcess;

using tavrine::bench::directoryOf;
using tavrine::bench::msSince;
using tavrine::bench::selfDirectory;
namespace keysym = tavrine::bench::keysym;

// The first of the names found on PATH's usual folders, or empty.
std::string installed(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A PNG file that is whole: the signature and, at its end, the IEND chunk.
bool completePNG(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size < 20) return false;
    char head[8], tail[8];
    in.seekg(0);
    in.read(head, 8);
    in.seekg(size - 8);
    in.read(tail, 8);
    return in && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0 &&
           std::memcmp(tail, "IEND", 4) == 0;
}

// Every visible *.png below the folder (dated folders and preset subfolders included).
void pngsBelow(const std::string& folder, std::set<std::string>& out) {
    tavrine::bench::forEachPngBelow(
        folder, [&out](const std::string& path, const struct stat&) { out.insert(path); });
}

// Waits for a PNG below the folder that is not in before and is complete; its path, or nothing.
std::optional<std::string> awaitNewPNG(const std::string& folder,
                                       const std::set<std::string>& before, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::set<std::string> now;
        pngsBelow(folder, now);
        for (const std::string& p : now)
            if (!before.count(p) && completePNG(p)) return p;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Runs a program to its end; its duration in ms, or nothing when it failed.
std::optional<double> runTimed(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, Clock::time_point* started) {
    const auto t0 = Clock::now();
    if (started) *started = t0;
    pid_t pid = startProcess(program, args, env);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    const double ms = msSince(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ms;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

uint32_t rgb(int r, int g, int b) {
    return uint32_t(r << 16 | g << 8 | b);
}

// Four terminal windows of text on a desktop with a panel: flat colours, thin rules and rows of
// glyph-sized marks, the content a screenshot of a working desktop has.
uint32_t terminalsPixel(int x, int y, int width, int height) {
    const int halfW = width / 2, halfH = (height - 28) / 2;
    if (y >= height - 28) {  // the panel, with a clock and a few launcher icons
        if (y == height - 28) return rgb(90, 90, 96);
        if ((x % 44) < 28 && x < 400 && y > height - 24 && y < height - 4)
            return rgb(70 + (x / 44) * 20, 120, 180);
        return rgb(38, 38, 44);
    }
    const int col = x / halfW, row = y / halfH;
    const int wx = x - col * halfW, wy = y - row * halfH;
    const int margin = 12;
    if (wx < margin || wy < margin || wx >= halfW - margin || wy >= halfH - margin)
        return rgb(46, 52, 64);  // the desktop between the windows
    const int ix = wx - margin, iy = wy - margin;
    if (iy < 24) {  // the title bar with its title and buttons
        if (iy > 7 && iy < 17 && ix > 20 && ix < 260 && (ix / 7) % 6 != 5) return rgb(30, 30, 30);
        if (iy > 6 && iy < 18 && ix > halfW - 2 * margin - 80 && (ix / 20) % 2 == 0)
            return rgb(200, 80, 70);
        return rgb(222, 222, 222);
    }
    // The terminal: lines of text in a monospace cell of 9x18, ragged line ends.
    const int line = (iy - 24) / 18, cy = (iy - 24) % 18, cell = ix / 9, cx = ix % 9;
    const unsigned seed = unsigned(line * 7919 + (col * 2 + row) * 104729);
    const int length = 8 + int(seed % 97);
    const bool glyph = cell < length && cy > 3 && cy < 15 && cx > 0 && cx < 8 &&
                       ((seed >> (cell % 13)) + unsigned(cell)) % 7 != 0;
    if (glyph && ((cx * 3 + cy * 5 + cell) % 4 != 0))
        return line % 9 == 0 ? rgb(120, 220, 120) : rgb(210, 210, 210);
    return rgb(24, 24, 28);
}

// A peer as its users run it for a full-screen PNG: the program, its arguments for an output
// path (or folder), and whether that path names a folder in which it picks the file name.
struct Peer {
    std::string label;
    std::string program;
    std::function<std::vector<std::string>(const std::string& out)> arguments;
    bool outputIsFolder = false;
};

struct Bench {
    PrivateXvfb server;
    pid_t windowManager = -1;
    pid_t app = -1;
    std::string root, home, log, executable, pictures;
    std::vector<std::string> env;
    tavrine::bench::Desk desk;
    int width = 1920, height = 1080;

    ~Bench() {
        stopProcess(app);
        stopProcess(windowManager);
        removeUnlessKept(root);
    }

    // appBundle: the Tavrine.app to run, in the folder it counts as its Applications folder.
    bool start(const std::string& size, const std::string& appBundle) {
        if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) return false;
        if (!server.start(size)) return false;
        if (!desk.connect(server.display(), width, height)) return false;
        desk.paintDesktop(
            [this](int x, int y) { return terminalsPixel(x, y, this->width, this->height); });
        windowManager = startProcess("/usr/bin/openbox", {}, {"DISPLAY=" + server.display()});
        std::this_thread::sleep_for(500ms);

        root = makeRunFolder("tavrine-latency", {"/peers"});
        if (root.empty()) return false;
        home = root + "/home";
        pictures = home + "/Pictures";
        std::ofstream(home + "/.config/Tavrine/defaults.json")
            << R"({"autoSaveToDisk": true, "autoCopyToClipboard": true, "hasCompletedOnboarding": true})";
        const std::string bundle = directoryOf(appBundle);
        executable = appBundle + "/tavrine";
        if (::access(executable.c_str(), X_OK) != 0) {
            std::printf("capture_latency_bench: %s is missing; build the tavrine target\n",
                        executable.c_str());
            return false;
        }
        log = root + "/tavrine.log";
        ::unsetenv("TAVRINE_TEST_HARNESS");
        ::unsetenv("OMP_THREAD_LIMIT");
        env = runEnvironment(root, server.display(), bundle);
        // No Secret Service runs here: the history's key is kept in the private home, so the
        // history is written as in a user's session.
        env.push_back("TAVRINE_KEY_STORE=file");
        // The launch's end ("Launch flow ready"), which the wait below looks for, and any rules
        // of TAVRINE_BENCH_LOG_RULES (with TAVRINE_BENCH_KEEP=1, to read the application's own
        // timings afterwards).
        const char* moreRules = std::getenv("TAVRINE_BENCH_LOG_RULES");
        env.push_back("QT_LOGGING_RULES=com.tavrine.app.Launch.info=true" +
                      (moreRules ? std::string(";") + moreRules : std::string()));
        // Started as a user starts it: the command, with no copy running yet.
        app = startProcess(executable, {}, env, log);
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (logContains("Launch flow ready")) {
                std::this_thread::sleep_for(2s);  // what the launch starts in the background
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::printf("capture_latency_bench: the application did not finish launching; log: %s\n",
                    log.c_str());
        return false;
    }

    bool logContains(const std::string& text) const {
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        return all.str().find(text) != std::string::npos;
    }

    std::set<std::string> savedNow() const {
        std::set<std::string> out;
        pngsBelow(pictures, out);
        return out;
    }

    // The URL from the command line: {until the PNG, until the command ended}.
    std::optional<std::pair<double, double>> urlCapture() {
        const std::set<std::string> before = savedNow();
        Clock::time_point t0;
        const std::optional<double> forwarded =
            runTimed(executable, {"tavrine://capture/fullscreen"}, env, &t0);
        if (!forwarded) return std::nullopt;
        if (!awaitNewPNG(pictures, before, 10s)) return std::nullopt;
        return std::make_pair(msSince(t0), *forwarded);
    }

    std::optional<double> shortcutCapture() {
        const std::set<std::string> before = savedNow();
        desk.sync();
        desk.chord({keysym::control, keysym::alt, keysym::f});
        const auto t0 = Clock::now();
        if (!awaitNewPNG(pictures, before, 10s)) return std::nullopt;
        return msSince(t0);
    }

    std::optional<double> peerCapture(const Peer& peer, int run) {
        const std::string folder = root + "/peers/" + peer.label + "-" + std::to_string(run);
        ::mkdir(folder.c_str(), 0700);
        const std::string out = peer.outputIsFolder ? folder : folder + "/shot.png";
        Clock::time_point t0;
        // As a user's session runs them: on the X display (a Qt peer must not inherit this
        // process's offscreen platform, where it grabs nothing), with the same private folders.
        const std::optional<double> ran = runTimed(
            peer.program, peer.arguments(out),
            {"DISPLAY=" + server.display(), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
             "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + root + "/run",
             "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11"},
            &t0);
        if (!ran) return std::nullopt;
        if (!awaitNewPNG(folder, {}, 10s)) return std::nullopt;
        return msSince(t0);
    }

    // Whether the quick-access panel of a capture is on screen.
    bool panelShows() {
        const tavrine::bench::Probe p = tavrine::bench::panelProbe(width, height);
        return tavrine::bench::lightShare(desk.pixels(p.x, p.y, p.w, p.h)) >=
               tavrine::bench::kPanelShown;
    }

    // Lets the application finish what follows a capture (history, enrichment) before the next,
    // and writes out what the last one left unwritten: a save that syncs its file must not pay
    // for the files another program wrote before it.
    static void settle() {
        ::sync();
        std::this_thread::sleep_for(700ms);
    }
};

void printLine(const char* name, const Samples& s) {
    if (s.values.empty()) {
        std::printf("  %-44s no samples\n", name);
        return;
    }
    const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
    std::printf("  %-44s median %8.1f ms   min %8.1f   max %8.1f   (%zu runs)\n", name, s.median(),
                *lo, *hi, s.values.size());
}

}  // namespace

// Which build a bundle is, from its build.json: "Release, GNU 12.2.0, flags -O3 -DNDEBUG -g, debug
// info apart, in Tavrine.app/.debug".
std::string buildOf(const std::string& appBundle) {
    QFile file(QString::fromStdString(appBundle + "/build.json"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown (no build.json in the bundle: built before builds said what they are)";
    const QJsonObject build = QJsonDocument::fromJson(file.readAll()).object();
    const auto field = [&build](const char* key) {
        const QString value = build.value(QLatin1String(key)).toString();
        return value.isEmpty() ? std::string("?") : value.toStdString();
    };
    return field("buildType") + ", " + field("compiler") + ", flags " + field("flags") +
           ", debug info " + field("debugInfo");
}

int main(int argc, char** argv) {
    std::string size = "1920x1080";
    std::string appBundle = directoryOf(selfDirectory()) + "/Tavrine.app";
    int runs = 5;
    int releaseWait = 300;
    if (const char* wait = std::getenv("TAVRINE_BENCH_RELEASE_WAIT")) releaseWait = std::atoi(wait);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = argv[i] + 7;
        else if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--release-wait=", 15) == 0)
            releaseWait = std::max(0, std::atoi(argv[i] + 15));
        else if (std::strncmp(argv[i], "--app=", 6) == 0)
            appBundle = argv[i] + 6;
        else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
            std::printf(
                "usage: %s [--size=WxH] [--runs=N] [--release-wait=SECONDS] [--app=Tavrine.app]\n",
                argv[0]);
            return 2;
        }
    }
    if (char* resolved = ::realpath(appBundle.c_str(), nullptr)) {
        appBundle = resolved;
        std::free(resolved);
    }
    const std::string timedBuild = buildOf(appBundle);
    std::printf("capture_latency_bench: timing %s\n  build: %s\n", appBundle.c_str(),
                timedBuild.c_str());
    if (::access(tavrine::bench::kXvfb, X_OK) != 0 || ::access("/usr/bin/openbox", X_OK) != 0) {
        std::printf(
            "capture_latency_bench: Xvfb or openbox is not installed; nothing to measure\n");
        return 0;
    }

    std::vector<Peer> peers;
    const auto addPeer = [&peers](const std::string& label, const std::string& name,
                                  std::function<std::vector<std::string>(const std::string&)> a,
                                  bool folder) {
        const std::string path = installed(name);
        if (path.empty()) {
            std::printf("capture_latency_bench: %s is not installed; skipped\n", label.c_str());
            return;
        }
        peers.push_back({label, path, std::move(a), folder});
    };
    addPeer(
        "maim", "maim", [](const std::string& out) { return std::vector<std::string>{out}; },
        false);
    addPeer(
        "import -window root", "import",
        [](const std::string& out) {
            return std::vector<std::string>{"-window", "root", out};
        },
        false);
    addPeer(
        "flameshot full -p", "flameshot",
        [](const std::string& out) {
            return std::vector<std::string>{"full", "-p", out};
        },
        true);
    addPeer(
        "ksnip -f -p", "ksnip",
        [](const std::string& out) {
            return std::vector<std::string>{"-f", "-p", out};
        },
        false);

    Bench bench;
    if (!bench.start(size, appBundle)) return 1;
    const long rssStart = residentKiB(bench.app);

    // The first capture, then the memory it leaves.
    int captures = 0;
    if (!bench.urlCapture()) {
        std::printf("capture_latency_bench: the first capture wrote no PNG; log: %s\n",
                    bench.log.c_str());
        return 1;
    }
    ++captures;
    std::this_thread::sleep_for(2s);
    const long rssFirst = residentKiB(bench.app);

    Samples url, forward, shortcut, trueSamples;
    std::map<std::string, Samples> peerSamples;
    // Rounds, each entry point once per round, so that a slow spell of the machine falls on all.
    for (int run = 0; run < runs; ++run) {
        if (const auto t = runTimed("/bin/true", {}, bench.env, nullptr))
            trueSamples.values.push_back(*t);
        if (const auto r = bench.urlCapture()) {
            url.values.push_back(r->first);
            forward.values.push_back(r->second);
            ++captures;
        } else {
            std::printf("capture_latency_bench: a URL capture wrote no PNG\n");
        }
        Bench::settle();
        if (const auto r = bench.shortcutCapture()) {
            shortcut.values.push_back(*r);
            ++captures;
        } else {
            std::printf("capture_latency_bench: a shortcut capture wrote no PNG\n");
        }
        Bench::settle();
        for (const Peer& peer : peers) {
            if (const auto r = bench.peerCapture(peer, run))
                peerSamples[peer.label].values.push_back(*r);
            else
                std::printf("capture_latency_bench: %s wrote no PNG\n", peer.label.c_str());
            Bench::settle();
        }
    }
    const std::string loadAfterSpaced = loadAverage();

    // The burst: one capture that leaves its panel up, then URL and shortcut in turn, each started
    // 0.8 s after the one before (at once when that one took longer).
    Samples burstURL, burstShortcut;
    int burstMeasured = 0, panelWasUp = 0;
    {
        constexpr auto cadence = 800ms;
        auto next = Clock::now();
        for (int i = -1; i < 2 * runs; ++i) {
            std::this_thread::sleep_until(next);
            next = Clock::now() + cadence;
            if (i >= 0) {
                ++burstMeasured;
                if (bench.panelShows()) ++panelWasUp;
            }
            const bool byURL = i < 0 || i % 2 == 0;
            std::optional<double> ms;
            if (byURL) {
                if (const auto r = bench.urlCapture()) ms = r->first;
            } else {
                ms = bench.shortcutCapture();
            }
            if (!ms) {
                std::printf("capture_latency_bench: a burst capture wrote no PNG\n");
                continue;
            }
            ++captures;
            if (i >= 0) (byURL ? burstURL : burstShortcut).values.push_back(*ms);
        }
    }
    const std::string loadAfterBurst = loadAverage();
    Bench::settle();

    while (captures < 20) {
        if (!bench.urlCapture()) break;
        ++captures;
        Bench::settle();
    }
    const long rssTwenty = residentKiB(bench.app);
    std::printf("capture_latency_bench: %d captures done; waiting %d s for the release\n", captures,
                releaseWait);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(releaseWait) + 2s);
    const long rssReleased = residentKiB(bench.app);

    double fastestPeer = -1;
    std::string fastestName;
    for (const Peer& peer : peers) {
        const Samples& s = peerSamples[peer.label];
        if (!s.values.empty() && (fastestPeer < 0 || s.median() < fastestPeer)) {
            fastestPeer = s.median();
            fastestName = peer.label;
        }
    }
    const auto ratio = [&](const char* what, const Samples& ours, const char* goal) {
        if (fastestPeer > 0 && ours.median() > 0)
            std::printf("  fastest peer (%s) / %-28s %6.2fx  [%s]\n", fastestName.c_str(), what,
                        fastestPeer / ours.median(), goal);
    };

    std::printf("\nTimed build: %s\n  %s\n", appBundle.c_str(), timedBuild.c_str());
    std::printf(
        "\nFull-screen capture to a complete PNG at %s, spaced (synced, 0.7 s quiet), "
        "medians of %d; load average after them %s:\n",
        size.c_str(), runs, loadAfterSpaced.c_str());
    printLine("tavrine 'tavrine://capture/fullscreen'", url);
    printLine("  of which the forwarding process", forward);
    printLine("full-screen shortcut (Ctrl+Alt+F)", shortcut);
    for (const Peer& peer : peers) printLine(peer.label.c_str(), peerSamples[peer.label]);
    printLine("/bin/true", trueSamples);

    std::printf(
        "\nBurst: captures 0.8 s apart, earlier ones still enriched, the panel up before "
        "%d of %d; load average after it %s:\n",
        panelWasUp, burstMeasured, loadAfterBurst.c_str());
    printLine("tavrine 'tavrine://capture/fullscreen'", burstURL);
    printLine("full-screen shortcut (Ctrl+Alt+F)", burstShortcut);

    std::printf("\nRatios (goal in brackets):\n");
    ratio("URL path, spaced", url, ">= 3x");
    ratio("shortcut path, spaced", shortcut, ">= 5x");
    ratio("URL path, burst", burstURL, ">= 3x");
    ratio("shortcut path, burst", burstShortcut, ">= 5x");
    if (fastestPeer <= 0) std::printf("  no peer is installed: nothing to compare with\n");
    if (trueSamples.median() > 0 && forward.median() > 0)
        std::printf("  forwarding process / /bin/true       %6.2fx  [<= 2x]\n",
                    forward.median() / trueSamples.median());

    const auto mb = [](long kib) { return double(kib) / 1024.0; };
    std::printf("\nResident memory (VmRSS) of the application:\n");
    std::printf("  right after start                    %7.1f MB  [<= 45 MB]\n", mb(rssStart));
    std::printf("  after the first capture              %7.1f MB\n", mb(rssFirst));
    std::printf("  after %2d captures                    %7.1f MB\n", captures, mb(rssTwenty));
    std::printf("  after %2d captures and %3d s release  %7.1f MB  [<= 60 MB after the 300 s]\n",
                captures, releaseWait, mb(rssReleased));
    if (std::getenv("TAVRINE_BENCH_KEEP")) std::printf("application log: %s\n", bench.log.c_str());
    return 0;
}
