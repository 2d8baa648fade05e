// Full-frame grab time of the X11 capture connection at 1080p and 4K, against a plain memcpy of a
// buffer of the same size. Starts its own Xvfb servers (by PID, through -displayfd); without Xvfb
// it says so and exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/X11CaptureConnection.h"

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// One private Xvfb server; stopped by its PID.
class PrivateXvfb {
public:
    bool start(const std::string& size) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const std::string spec = size + "x24";
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
            ::execl(kXvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", spec.c_str(),
                    "-nolisten", "tcp", "-nolock", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return false;
        }
        m_pid = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, size_t(n));
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty()) {
            stop();
            return false;
        }
        m_display = ":" + number;
        return true;
    }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            ::usleep(10000);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    ~PrivateXvfb() { stop(); }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct Target {
    std::string name;
    std::string size;
    PrivateXvfb server;
    std::unique_ptr<tavrine::X11CaptureConnection> connection;
    QRect root;
};

void grabFullFrame(benchmark::State& state, Target* target) {
    for (auto _ : state) {
        QImage image = target->connection->grab(target->root);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * target->root.width() *
                            target->root.height() * 4);
    state.counters["shm"] = target->connection->usesSharedMemory() ? 1 : 0;
}

void copyFullFrame(benchmark::State& state, QSize size) {
    const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
    std::vector<uint8_t> source(bytes, 0x5a), destination(bytes, 0);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Median of a few timed runs, in milliseconds.
template <typename F>
double medianMs(F fn, int runs = 41) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (::access(kXvfb, X_OK) != 0) {
        std::printf("capture_bench: %s is not available; nothing to measure\n", kXvfb);
        return 0;
    }
    std::vector<std::unique_ptr<Target>> targets;
    for (const auto& [name, size] :
         {std::pair<std::string, std::string>{"1080p", "1920x1080"}, {"4K", "3840x2160"}}) {
        auto t = std::make_unique<Target>();
        t->name = name;
        t->size = size;
        if (!t->server.start(size)) {
            std::printf("capture_bench: Xvfb %s did not start; skipping it\n", size.c_str());
            continue;
        }
        ::setenv("DISPLAY", t->server.display().c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        t->connection = std::make_unique<tavrine::X11CaptureConnection>();
        try {
            t->root = t->connection->rootGeometry();  // connects now, to this server
            t->connection->grab(t->root);             // warms the shared-memory segment
        } catch (const std::exception& e) {
            std::printf("capture_bench: cannot capture on Xvfb %s: %s\n", size.c_str(), e.what());
            continue;
        }
        targets.push_back(std::move(t));
    }
    if (targets.empty()) return 0;

    for (auto& t : targets) {
        benchmark::RegisterBenchmark(("grab_full_frame/" + t->name).c_str(), grabFullFrame, t.get())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy_full_frame/" + t->name).c_str(), copyFullFrame,
                                     t->root.size())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nSummary (median of 41 runs):\n");
    for (auto& t : targets) {
        const size_t bytes = size_t(t->root.width()) * size_t(t->root.height()) * 4;
        std::vector<uint8_t> source(bytes, 0x5a), destination(bytes, 0);
        const double copy = medianMs([&] {
            std::memcpy(destination.data(), source.data(), bytes);
            benchmark::ClobberMemory();
        });
        const double grab = medianMs([&] {
            QImage image = t->connection->grab(t->root);
            benchmark::DoNotOptimize(image.constBits());
        });
        std::printf("  %-6s grab %.3f ms, memcpy %.3f ms, ratio %.2f (%s)\n", t->name.c_str(), grab,
                    copy, grab / copy, t->connection->usesSharedMemory() ? "MIT-SHM" : "GetImage");
    }
    targets.clear();  // connections close before their servers stop
    return 0;
}
