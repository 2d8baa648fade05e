// Whole runs of an area capture with what follows it, against the running application as a user
// meets it: a private Xvfb with a window manager and a screen of text (a code editor, a document
// and a terminal), the built `tavrine` with auto-save on in its own folders, pinned to four cores,
// and this process as the user's keyboard and mouse (XTest). Each capture drags over the whole
// display and times, from the release of the mouse button:
//
//   panel:      until the quick-access panel's pixels are on screen (its expected rectangle in the
//               bottom-right corner of the root window, polled on a connection of its own);
//   clipboard:  until a PNG read from the clipboard has fully arrived here (the baseline of the
//               panel, in the same captures);
//   enrichment: until the application logs the end of the screenshot's enrichment (its debug
//               line "Enrichment ended", turned on for this run by a logging rule; it carries
//               the phase and the job's own duration, nothing of the text), with the processor
//               time the application spent meanwhile.
//
// The baseline of the enrichment is the `tesseract` command on the PNG the application saved,
// pinned to the same cores with OMP_THREAD_LIMIT=1. Memory: VmRSS of the application right after
// launch, then after each capture once its enrichment has ended and its panel has gone (the
// growth from capture 10 to the last one should be nothing), and after the release that follows
// the last capture with no capture in between (300 s: the last screenshot and what enrichment
// loaded are let go then); then one more capture, whose enrichment loads the engines and the
// word vectors again, is timed the same way.
//
//   capture_enrichment_bench [--size=1920x1080] [--captures=20] [--cpus=0-3] [--scan-pii]
//                            [--text-only] [--release-wait=300]
//
// --release-wait=0 leaves the release out. With TAVRINE_BENCH_KEEP=1 the application's memory map
// after the release is kept beside its log (smaps-after-release.txt).
//
// --scan-pii turns the personal-data scan on (recognition at the accurate level); --text-only
// turns semantic search and smart metadata off, which leaves the recognition and the record.
//
// The machine's load average is printed beside the figures: on a busy machine compare the
// processor times too. TAVRINE_BENCH_KEEP=1 keeps the application's folder and log.
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchDesk.h"
#include "BenchSupport.h"
#include "ScreenText.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavrine::bench::Desk;
using tavrine::bench::directoryOf;
using tavrine::bench::kPanelGone;
using tavrine::bench::kPanelShown;
using tavrine::bench::lightShare;
using tavrine::bench::makeRunFolder;
using tavrine::bench::msSince;
using tavrine::bench::panelProbe;
using tavrine::bench::PrivateXvfb;
using tavrine::bench::Probe;
using tavrine::bench::removeUnlessKept;
using tavrine::bench::runEnvironment;
using tavrine::bench::Samples;
using tavrine::bench::selfDirectory;
using tavrine::bench::startProcess;
using tavrine::bench::stopProcess;
namespace keysym = tavrine::bench::keysym;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Resident memory of a process from /proc: VmRSS and its anonymous and file-backed parts, in KiB.
struct Resident {
    long total = -1, anon = -1, file = -1;
};

Resident residentOf(pid_t pid) {
    Resident r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.total = std::strtol(line.c_str() + 6, nullptr, 10);
        if (line.rfind("RssAnon:", 0) == 0) r.anon = std::strtol(line.c_str() + 8, nullptr, 10);
        if (line.rfind("RssFile:", 0) == 0) r.file = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return r;
}

// User and system processor time of a process (all its threads) in ms.
double processorMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// Every *.png below the folder, newest last.
void pngsBelow(const std::string& folder, std::vector<std::pair<long long, std::string>>& out) {
    tavrine::bench::forEachPngBelow(folder, [&out](const std::string& path, const struct stat& st) {
        out.emplace_back(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, path);
    });
}

// ---- The screen of text ----

const QStringList& vocabulary() {
    static const QStringList words =
        QStringLiteral(
            "the quarterly budget review meeting agenda project release schedule customer "
            "invoice payment account balance report summary network server database backup "
            "weather forecast travel booking flight hotel train ticket museum garden library "
            "recipe kitchen dinner coffee morning evening weekend holiday family friends school "
            "student teacher lesson history science music concert theatre film camera picture "
            "window display keyboard settings preview screenshot search language English words "
            "and of to in for with on at from by about into over after before under between "
            "Monday Tuesday April June Berlin London Paris Madrid 2024 42 17 3.14 100%")
            .split(QLatin1Char(' '));
    return words;
}

QString sentence(QRandomGenerator& random, int maxWidth, const QFontMetrics& metrics) {
    return tavrine::bench::sentence(random, vocabulary(), maxWidth, metrics);
}

QString codeLine(QRandomGenerator& random, int index) {
    static const QStringList shapes{
        QStringLiteral("auto %1 = report.summary(account, %2);"),
        QStringLiteral("if (%1.isEmpty()) return {};"),
        QStringLiteral("for (const auto& %1 : invoices) total += %1.amount();"),
        QStringLiteral("QString %1 = QStringLiteral(\"budget %2\");"),
        QStringLiteral("std::vector<int> %1(%2, 0);"),
        QStringLiteral("return %1 * 2 + offset[%2];"),
        QStringLiteral("// %1 keeps the schedule while %2 bookings wait"),
        QStringLiteral("m_%1 = std::make_unique<Server>(%2);"),
    };
    static const QStringList names{QStringLiteral("payment"), QStringLiteral("customer"),
                                   QStringLiteral("balance"), QStringLiteral("count"),
                                   QStringLiteral("booking"), QStringLiteral("ticket")};
    return tavrine::bench::codeLine(random, index, shapes, names);
}

// A title bar; a dark code editor on the left; on the right a light document above a dark
// terminal whose last rows are empty (the quick-access panel comes up there); a status bar.
QImage screenOfText(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(236, 236, 236));
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    QRandomGenerator random(11);

    QFont ui(QStringLiteral("DejaVu Sans"));
    ui.setPixelSize(13);
    p.setFont(ui);
    p.setPen(QColor(40, 40, 40));
    p.drawText(20, 21, QStringLiteral("budget.cpp - Quarterly Review - Editor"));

    const int statusTop = height - 28;
    const int half = width / 2;
    const QRect editor(0, 32, half, statusTop - 32);
    p.fillRect(editor, QColor(30, 31, 34));
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPixelSize(14);
    const QFontMetrics monoMetrics(mono);
    p.setFont(mono);
    for (int i = 0, y = editor.top() + 22; y < editor.bottom() - 6; ++i, y += 18) {
        const QString number = QString::number(i + 1);
        p.setPen(QColor(110, 112, 118));
        p.drawText(16 + monoMetrics.horizontalAdvance(QStringLiteral("000")) -
                       monoMetrics.horizontalAdvance(number),
                   y, number);
        p.setPen(QColor(214, 214, 214));
        p.drawText(96 + 4 * monoMetrics.horizontalAdvance(QLatin1Char(' ')) * (i % 3), y,
                   codeLine(random, i));
    }

    const int terminalTop = 32 + (statusTop - 32) * 11 / 20;
    const QRect document(half, 32, width - half, terminalTop - 32);
    p.fillRect(document, Qt::white);
    QFont serif(QStringLiteral("DejaVu Sans"));
    serif.setPixelSize(15);
    const QFontMetrics metrics(serif);
    p.setFont(serif);
    p.setPen(QColor(20, 20, 20));
    for (int y = document.top() + 30; y < document.bottom() - 6; y += 21)
        p.drawText(document.left() + 40, y, sentence(random, document.width() - 80, metrics));

    const QRect terminal(half, terminalTop, width - half, statusTop - terminalTop);
    p.fillRect(terminal, QColor(24, 24, 28));
    p.setFont(mono);
    int y = terminal.top() + 22;
    for (; y < terminal.bottom() - 110; y += 18) {
        p.setPen(y % 5 == 0 ? QColor(120, 220, 120) : QColor(210, 210, 210));
        p.drawText(terminal.left() + 14, y, sentence(random, terminal.width() - 40, monoMetrics));
    }
    p.setPen(QColor(120, 220, 120));
    p.drawText(terminal.left() + 14, y, QStringLiteral("user@desk:~/reports$"));

    p.fillRect(0, statusTop, width, 28, QColor(0, 90, 160));
    p.setFont(ui);
    p.setPen(Qt::white);
    p.drawText(16, statusTop + 19, QStringLiteral("Ln 42, Col 17   UTF-8   main   Tuesday 09:41"));
    return image;
}

// ---- The quick-access panel on screen ----

// Polls the probe on a connection of its own until the panel shows; records when.
class PanelWatch {
public:
    PanelWatch(const std::string& display, int width, int height, Clock::duration limit)
        : m_probe(panelProbe(width, height)) {
        m_ok = m_desk.connect(display, width, height);
        m_thread = std::thread([this, limit] {
            const auto deadline = Clock::now() + limit;
            while (m_ok && Clock::now() < deadline && !m_stop) {
                const auto pixels = m_desk.pixels(m_probe.x, m_probe.y, m_probe.w, m_probe.h);
                const auto seen = Clock::now();
                if (lightShare(pixels) >= kPanelShown) {
                    m_shownAt = seen;
                    return;
                }
                std::this_thread::sleep_for(200us);
            }
        });
    }
    ~PanelWatch() { stop(); }
    std::optional<Clock::time_point> wait() {
        if (m_thread.joinable()) m_thread.join();
        return m_shownAt;
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    Desk m_desk;
    Probe m_probe;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::optional<Clock::time_point> m_shownAt;
    std::thread m_thread;
};

// ---- The application's log ----

// Reads the log as it grows; counts the enrichment ends and keeps the last one's own duration.
class LogTail {
public:
    explicit LogTail(std::string path) : m_path(std::move(path)) {}

    void poll() {
        std::ifstream in(m_path, std::ios::binary);
        if (!in) return;
        in.seekg(m_offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_offset += std::streamoff(chunk.size());
        m_pending += chunk;
        size_t start = 0;
        for (size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1)
            line(m_pending.substr(start, end - start));
        m_pending.erase(0, start);
    }

    int enrichmentEnds() const { return m_ends; }
    const std::string& lastPhase() const { return m_lastPhase; }
    double lastJobMs() const { return m_lastJobMs; }
    bool launched() const { return m_launched; }

private:
    void line(const std::string& text) {
        if (text.find("Launch flow ready") != std::string::npos) m_launched = true;
        const std::string marker = "Enrichment ended: phase=";
        const auto at = text.find(marker);
        if (at == std::string::npos) return;
        ++m_ends;
        std::istringstream rest(text.substr(at + marker.size()));
        std::string in;
        rest >> m_lastPhase >> in >> m_lastJobMs;
    }

    std::string m_path;
    std::streamoff m_offset = 0;
    std::string m_pending;
    int m_ends = 0;
    std::string m_lastPhase;
    double m_lastJobMs = -1;
    bool m_launched = false;
};

// ---- The run ----

void printLine(const char* name, const Samples& s, const char* goal = "") {
    if (s.values.empty()) {
        std::printf("  %-44s no samples\n", name);
        return;
    }
    const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
    std::printf("  %-44s median %7.1f ms  p90 %7.1f  min %7.1f  max %7.1f  (%zu)  %s\n", name,
                s.median(), s.quantile(0.9), *lo, *hi, s.values.size(), goal);
}

struct Bench {
    PrivateXvfb server;
    pid_t windowManager = -1;
    pid_t app = -1;
    std::string root, home, log, cpus;
    Desk desk;
    int width = 1920, height = 1080;
    bool pinned = false;
    // The capture overlay's hint at the bottom centre: the strip watched for it to show.
    Probe hint;
    uint64_t hintBaseline = 0;

    ~Bench() {
        stopProcess(app);
        stopProcess(windowManager);
        removeUnlessKept(root);
    }

    bool start(const std::string& size, bool scanPII, bool textOnly) {
        if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) return false;
        hint = {width / 2 - 160, height - 90, 320, 80};
        if (!server.start(size)) return false;
        if (!desk.connect(server.display(), width, height)) return false;
        const QImage screen = screenOfText(width, height);
        desk.paintDesktop(
            [&screen](int x, int y) { return uint32_t(screen.pixel(x, y)) & 0xffffffu; });
        hintBaseline = desk.digest(hint.x, hint.y, hint.w, hint.h);
        windowManager = startProcess("/usr/bin/openbox", {}, {"DISPLAY=" + server.display()});
        std::this_thread::sleep_for(500ms);

        root = makeRunFolder("tavrine-enrichment");
        if (root.empty()) return false;
        home = root + "/home";
        // Auto-save on, as a user who keeps their screenshots has it; semantic search and
        // smart metadata are on by default.
        std::ofstream(home + "/.config/Tavrine/defaults.json")
            << R"({"autoSaveToDisk": true, "autoCopyToClipboard": true, )"
            << R"("hasCompletedOnboarding": true, "autoDetectPII": )"
            << (scanPII ? "true" : "false")
            << (textOnly ? R"(, "semanticSearchEnabled": false, "smartMetadataEnabled": false)"
                         : "")
            << "}";
        const std::string bundle = directoryOf(selfDirectory());
        const std::string executable = bundle + "/Tavrine.app/tavrine";
        if (::access(executable.c_str(), X_OK) != 0) {
            std::printf("capture_enrichment_bench: %s is missing; build the tavrine target\n",
                        executable.c_str());
            return false;
        }
        log = root + "/tavrine.log";
        ::unsetenv("TAVRINE_TEST_HARNESS");
        ::unsetenv("OMP_THREAD_LIMIT");
        std::vector<std::string> env = runEnvironment(root, server.display(), bundle);
        // No Secret Service runs here: the key of the history and embedding files is kept in the
        // private home, so both are written as in a user's session.
        env.push_back("TAVRINE_KEY_STORE=file");
        // The launch's end and each enrichment's end, nothing else.
        env.push_back(
            "QT_LOGGING_RULES=com.tavrine.app.Launch.info=true;"
            "com.tavrine.app.CaptureEnrichment.debug=true");
        // Pinned as the figures are meant, where the machine has the cores.
        pinned = ::access("/usr/bin/taskset", X_OK) == 0 && ::sysconf(_SC_NPROCESSORS_ONLN) >= 4;
        if (pinned)
            app = startProcess("/usr/bin/taskset", {"-c", cpus, executable}, env, log);
        else
            app = startProcess(executable, {}, env, log);
        LogTail tail(log);
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            tail.poll();
            if (tail.launched()) {
                std::this_thread::sleep_for(2s);  // what the launch starts in the background
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::printf("capture_enrichment_bench: the application did not finish launching; log: %s\n",
                    log.c_str());
        return false;
    }

    double panelShare() {
        const Probe p = panelProbe(width, height);
        return lightShare(desk.pixels(p.x, p.y, p.w, p.h));
    }

    bool waitForPanelGone(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (panelShare() < kPanelGone) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool hintShows() { return desk.digest(hint.x, hint.y, hint.w, hint.h) != hintBaseline; }

    bool openOverlay(Clock::duration limit) {
        desk.move(width * 3 / 4, height / 4);
        desk.sync();
        desk.chord({keysym::control, keysym::alt, keysym::c});
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (hintShows()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Drags over the whole display and releases; the time of the release.
    Clock::time_point selectAll() {
        desk.drainEvents();
        desk.move(0, 0);
        desk.button(true);
        for (int i = 1; i <= 8; ++i) {
            desk.move((width - 1) * i / 8, (height - 1) * i / 8);
            std::this_thread::sleep_for(2ms);
        }
        desk.sync();
        desk.button(false);
        return Clock::now();
    }

    std::optional<std::string> newestPNG() const {
        std::vector<std::pair<long long, std::string>> found;
        pngsBelow(home, found);
        if (found.empty()) return std::nullopt;
        std::sort(found.begin(), found.end());
        return found.back().second;
    }
};

// Runs the tesseract command on the PNG, pinned like the application, on one thread: its wall
// and processor time in ms, or nothing when it failed.
std::optional<std::pair<double, double>> tesseractOn(const std::string& png,
                                                     const std::string& cpus, bool pin) {
    const std::string program = pin ? "/usr/bin/taskset" : "/usr/bin/tesseract";
    std::vector<std::string> args;
    if (pin) args = {"-c", cpus, "/usr/bin/tesseract"};
    args.insert(args.end(), {png, "stdout"});
    const auto t0 = Clock::now();
    const pid_t pid = startProcess(program, args, {"OMP_THREAD_LIMIT=1"});
    if (pid <= 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    const double wall = msSince(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000 + t.tv_usec / 1000.0; };
    return std::make_pair(wall, ms(usage.ru_utime) + ms(usage.ru_stime));
}

}  // namespace

int main(int argc, char** argv) {
    std::string size = "1920x1080";
    std::string cpus = "0-3";
    int captures = 20;
    bool scanPII = false;
    bool textOnly = false;
    int releaseWait = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0)
            size = argv[i] + 7;
        else if (std::strncmp(argv[i], "--captures=", 11) == 0)
            captures = std::max(2, std::atoi(argv[i] + 11));
        else if (std::strncmp(argv[i], "--cpus=", 7) == 0)
            cpus = argv[i] + 7;
        else if (std::strcmp(argv[i], "--scan-pii") == 0)
            scanPII = true;
        else if (std::strcmp(argv[i], "--text-only") == 0)
            textOnly = true;
        else if (std::strncmp(argv[i], "--release-wait=", 15) == 0)
            releaseWait = std::max(0, std::atoi(argv[i] + 15));
        else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {
            std::printf(
                "usage: %s [--size=WxH] [--captures=N] [--cpus=LIST] [--scan-pii] [--text-only] "
                "[--release-wait=SECONDS]\n",
                argv[0]);
            return 2;
        }
    }
    if (::access(tavrine::bench::kXvfb, X_OK) != 0 || ::access("/usr/bin/openbox", X_OK) != 0) {
        std::printf(
            "capture_enrichment_bench: Xvfb or openbox is not installed; nothing to measure\n");
        return 0;
    }
    // The screen of text is drawn here, off screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication qt(qtArgc, argv);

    const std::string loadBefore = loadAverage();
    Bench bench;
    bench.cpus = cpus;
    if (!bench.start(size, scanPII, textOnly)) return 1;
    const Resident afterLaunch = residentOf(bench.app);

    LogTail tail(bench.log);
    Samples panel, clipboard, enrichment, jobOwn, appCPU;
    double firstEnrichment = -1, firstJob = -1;
    std::vector<Resident> resident;  // after each capture
    std::set<std::string> phases;
    // One capture: mouse-up to the panel, to the PNG on the clipboard and to the end of its
    // enrichment; then, once its panel has gone, the resident size. False when it failed.
    struct Outcome {
        double enrichedMs = -1, jobMs = -1, cpuMs = -1;
        Resident resident;
    };
    const auto captureOnce = [&](int n) -> std::optional<Outcome> {
        if (!bench.waitForPanelGone(10s)) {
            std::printf("capture_enrichment_bench: the panel of capture %d stayed up\n", n - 1);
            return std::nullopt;
        }
        if (!bench.openOverlay(5s)) {
            std::printf("capture_enrichment_bench: no overlay for capture %d; log: %s\n", n,
                        bench.log.c_str());
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
        tail.poll();
        const int endsBefore = tail.enrichmentEnds();
        PanelWatch watch(bench.server.display(), bench.width, bench.height, 5s);
        const double cpuBefore = processorMs(bench.app);
        const Clock::time_point up = bench.selectAll();

        const char* why = "";
        const std::optional<size_t> png = bench.desk.awaitClipboardPNG(5s, &why);
        const Clock::time_point pngAt = Clock::now();
        const std::optional<Clock::time_point> shown = watch.wait();
        if (shown)
            panel.values.push_back(msBetween(up, *shown));
        else
            std::printf("capture_enrichment_bench: capture %d showed no panel within 5 s\n", n);
        if (png)
            clipboard.values.push_back(msBetween(up, pngAt));
        else
            std::printf("capture_enrichment_bench: capture %d: %s\n", n, why);

        const auto deadline = Clock::now() + 60s;
        bool ended = false;
        while (Clock::now() < deadline) {
            tail.poll();
            if (tail.enrichmentEnds() > endsBefore) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        if (!ended) {
            std::printf("capture_enrichment_bench: capture %d was not enriched within 60 s\n", n);
            return std::nullopt;
        }
        Outcome outcome;
        outcome.enrichedMs = msSince(up);
        outcome.cpuMs = processorMs(bench.app) - cpuBefore;
        outcome.jobMs = tail.lastJobMs();
        phases.insert(tail.lastPhase());
        bench.waitForPanelGone(10s);
        std::this_thread::sleep_for(300ms);
        outcome.resident = residentOf(bench.app);
        return outcome;
    };
    for (int n = 1; n <= captures; ++n) {
        const std::optional<Outcome> outcome = captureOnce(n);
        if (!outcome) break;
        if (n == 1) {
            firstEnrichment = outcome->enrichedMs;
            firstJob = outcome->jobMs;
        } else {
            enrichment.values.push_back(outcome->enrichedMs);
            jobOwn.values.push_back(outcome->jobMs);
            appCPU.values.push_back(outcome->cpuMs);
        }
        resident.push_back(outcome->resident);
    }
    const std::string loadAfterCaptures = loadAverage();

    // The release, with no capture in between, then the first capture after it: the engines and
    // the word vectors load again.
    std::optional<Resident> afterRelease;
    std::optional<Outcome> afterReleaseCapture;
    if (releaseWait > 0 && !resident.empty()) {
        std::printf("capture_enrichment_bench: %zu captures done; waiting %d s for the release\n",
                    resident.size(), releaseWait);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(releaseWait) + 5s);
        afterRelease = residentOf(bench.app);
        // What is still resident, mapping by mapping, for whoever keeps the folder.
        if (std::getenv("TAVRINE_BENCH_KEEP")) {
            std::ifstream smaps("/proc/" + std::to_string(bench.app) + "/smaps");
            std::ofstream(bench.root + "/smaps-after-release.txt") << smaps.rdbuf();
        }
        afterReleaseCapture = captureOnce(int(resident.size()) + 1);
    }

    Samples tesseractWall, tesseractCPU;
    const std::optional<std::string> saved = bench.newestPNG();
    if (!saved || ::access("/usr/bin/tesseract", X_OK) != 0) {
        std::printf(
            "capture_enrichment_bench: no saved PNG or no tesseract command: no baseline\n");
    } else {
        for (int i = 0; i < 3; ++i)
            if (const auto r = tesseractOn(*saved, cpus, bench.pinned)) {
                tesseractWall.values.push_back(r->first);
                tesseractCPU.values.push_back(r->second);
            }
    }

    std::printf("\nArea captures of the whole %s screen of text, %d captures, application %s:\n",
                size.c_str(), int(resident.size()),
                bench.pinned ? ("pinned to cores " + cpus).c_str() : "not pinned");
    std::printf("  load average before %s, after the captures %s, at the end %s\n",
                loadBefore.c_str(), loadAfterCaptures.c_str(), loadAverage().c_str());
    std::printf("\nMouse-up to the quick-access panel on screen:\n");
    printLine("mouse-up to panel pixels", panel, "[<= 60 ms]");
    printLine("mouse-up to PNG on the clipboard (baseline)", clipboard);

    std::printf("\nCapture to enrichment complete (phase");
    for (const std::string& p : phases) std::printf(" %s", p.c_str());
    std::printf("):\n");
    std::printf("  %-44s %8.1f ms   (the job itself %.0f ms; engines start here)\n",
                "first capture, mouse-up to enriched", firstEnrichment, firstJob);
    printLine("mouse-up to enriched, later captures", enrichment, "[<= 2000 ms]");
    printLine("  the job itself (queue start to end)", jobOwn);
    printLine("  application processor time meanwhile", appCPU);
    printLine("tesseract command, OMP_THREAD_LIMIT=1", tesseractWall, "(baseline)");
    printLine("  its processor time", tesseractCPU);

    const auto mb = [](long kib) { return double(kib) / 1024.0; };
    const auto printResident = [&mb](const char* name, const Resident& r, const char* goal) {
        std::printf("  %-36s %7.1f MB   (anonymous %6.1f, file %6.1f)  %s\n", name, mb(r.total),
                    mb(r.anon), mb(r.file), goal);
    };
    std::printf("\nResident memory (VmRSS) of the application:\n");
    printResident("right after launch", afterLaunch, "[<= 45 MB]");
    if (!resident.empty()) printResident("after capture 1", resident.front(), "");
    if (resident.size() >= 10) printResident("after capture 10", resident[9], "");
    if (!resident.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "after capture %zu", resident.size());
        printResident(name, resident.back(), "");
    }
    if (resident.size() > 10) {
        std::printf("  %-36s %+7.1f MB   [no growth]\n", "growth from capture 10 to the last",
                    mb(resident.back().total - resident[9].total));
    }
    // The whole course, to tell a steady climb from the allocator's ups and downs.
    if (!resident.empty()) {
        std::printf("  after each capture, MB:");
        for (size_t i = 0; i < resident.size(); ++i)
            std::printf("%s %.1f", i % 10 == 0 && i > 0 ? "\n                         " : "",
                        mb(resident[i].total));
        std::printf("\n");
    }
    if (afterRelease) {
        char name[64];
        std::snprintf(name, sizeof name, "after the %d s release", releaseWait);
        printResident(name, *afterRelease, "[<= 60 MB]");
    }
    if (afterReleaseCapture) {
        printResident("after the next capture, enriched", afterReleaseCapture->resident, "");
        std::printf(
            "\nThe first capture after the release (engines and word vectors load "
            "again):\n");
        std::printf("  %-44s %8.1f ms   (the job itself %.0f ms)  [<= 2000 ms]\n",
                    "mouse-up to enriched", afterReleaseCapture->enrichedMs,
                    afterReleaseCapture->jobMs);
    }
    if (std::getenv("TAVRINE_BENCH_KEEP"))
        std::printf("application folder and log: %s\n", bench.root.c_str());
    return 0;
}
