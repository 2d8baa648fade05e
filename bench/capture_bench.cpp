// Full-frame grab time of the X11 capture connection at 1080p and 4K, against a plain memcpy of a
// buffer of the same size. Starts its own Xvfb servers (by PID, through -displayfd); without Xvfb
// it says so and exits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/x11/X11CaptureConnection.h"

namespace {

using tavrine::bench::kXvfb;
using tavrine::bench::PrivateXvfb;

// Members are destroyed in reverse order, so the connection closes before the server it talks to
// stops; keep server declared above connection.
struct Target {
    std::string name;
    std::string size;
    PrivateXvfb server;
    std::unique_ptr<tavrine::X11CaptureConnection> connection;
    QRect root;
};

// The target is borrowed: main must keep it alive until the benchmarks have run.
void grabFullFrame(benchmark::State& state, Target* target) {
    for (auto _ : state) {
        QImage image = target->connection->grab(target->root);
        benchmark::DoNotOptimize(image.constBits());
    }
    // The cast comes first so that the product is computed in 64 bits. A 1920x1080 frame counts as
    // 8,294,400 bytes, at four bytes a pixel.
    state.SetBytesProcessed(int64_t(state.iterations()) * target->root.width() *
                            target->root.height() * 4);
    state.counters["shm"] = target->connection->usesSharedMemory() ? 1 : 0;
}

void copyFullFrame(benchmark::State& state, QSize size) {
    const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
    // Filling both buffers touches their pages up front, so the timed copies don't pay for
    // first-use page faults.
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
    // Needs at least one run. With 41, index 20 has twenty times on either side; an even count
    // would give the upper of the two middle ones.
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
        // Exits with success, so a machine without Xvfb doesn't count as a failed run.
        return 0;
    }
    std::vector<std::unique_ptr<Target>> targets;
    for (const auto& [name, size] :
         {std::pair<std::string, std::string>{"1080p", "1920x1080"}, {"4K", "3840x2160"}}) {
        // Held by pointer so that its address stays the same when the vector grows; the registered
        // benchmarks keep that raw address.
        auto t = std::make_unique<Target>();
        t->name = name;
        t->size = size;
        if (!t->server.start(size)) {
            std::printf("capture_bench: Xvfb %s did not start; skipping it\n", size.c_str());
            continue;
        }
        ::setenv("DISPLAY", t->server.display().c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
        // DISPLAY must already name this server, and the first use has to come within this pass,
        // because the next one points the variable at another server.
        t->connection = std::make_unique<tavrine::X11CaptureConnection>();
        try {
            t->root = t->connection->rootGeometry();  // connects now, to this server
            t->connection->grab(t->root);             // warms the shared-memory segment
        } catch (const std::exception& e) {
            std::printf("capture_bench: cannot capture on Xvfb %s: %s\n", size.c_str(), e.what());
            // Drops only this size: t goes out of scope, taking its connection and server with it.
            continue;
        }
        targets.push_back(std::move(t));
    }
    if (targets.empty()) return 0;

    for (auto& t : targets) {
        // Registered at run time because only the sizes whose server started and could be captured
        // have a target.
        benchmark::RegisterBenchmark(("grab_full_frame/" + t->name).c_str(), grabFullFrame, t.get())
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy_full_frame/" + t->name).c_str(), copyFullFrame,
                                     t->root.size())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Measured afresh with medianMs rather than taken from the runs above, so a benchmark filter
    // on the command line doesn't change this table.
    std::printf("\nSummary (median of 41 runs):\n");
    for (auto& t : targets) {
        const size_t bytes = size_t(t->root.width()) * size_t(t->root.height()) * 4;
        std::vector<uint8_t> source(bytes, 0x5a), destination(bytes, 0);
        const double copy = medianMs([&] {
            std::memcpy(destination.data(), source.data(), bytes);
            benchmark::ClobberMemory();
        });
        // The image is released inside the timed call, so its destruction counts towards the grab.
        const double grab = medianMs([&] {
            QImage image = t->connection->grab(t->root);
            benchmark::DoNotOptimize(image.constBits());
        });
        // The ratio is grab over copy: 3 ms against 1.5 ms prints 2.00, a grab costing two plain
        // copies.
        std::printf("  %-6s grab %.3f ms, memcpy %.3f ms, ratio %.2f (%s)\n", t->name.c_str(), grab,
                    copy, grab / copy, t->connection->usesSharedMemory() ? "MIT-SHM" : "GetImage");
    }
    targets.clear();  // connections close before their servers stop
    return 0;
}
