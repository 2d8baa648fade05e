// Beautify of a 5120x2880 capture (a 5K display at full resolution) with the themes of the
// smallest and the largest shadow, on a pool of four threads; the budget is 300 ms. Beside it,
// in the same run, two baselines drawn with QPainter alone on one thread: the same picture with
// its shadow blurred at full resolution by a separable Gaussian, and the plain composition
// without any shadow (the floor of drawing the picture at all).
#include <benchmark/benchmark.h>
#include <time.h>

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <cmath>
#include <vector>

#include "QtBenchMain.h"
#include "editing/BeautifyRenderer.h"
#include "editing/BeautifyTheme.h"

using namespace tavrine;

namespace {

// Caps the global pool for BM_Beautify_5K and is reported as its "threads" counter; the baselines
// draw on the calling thread and don't use it.
constexpr int kThreads = 4;

const QImage& capture5K() {
    // Drawn once, on the first call, then shared. Each benchmark calls this before it reads the
    // CPU clock and enters its loop, so drawing the capture isn't part of any figure.
    static const QImage image = [] {
        QImage img(5120, 2880, QImage::Format_RGB32);
        QPainter p(&img);
        QLinearGradient wallpaper(0, 0, 5120, 2880);
        wallpaper.setColorAt(0, QColor(38, 70, 110));
        wallpaper.setColorAt(1, QColor(110, 60, 120));
        p.fillRect(img.rect(), wallpaper);
        p.fillRect(QRect(700, 380, 3460, 2030), QColor(250, 250, 250));
        QFont font;
        font.setPixelSize(40);
        p.setFont(font);
        p.setPen(QColor(30, 30, 30));
        // Baselines run from y = 500 to 500 + 39 * 48 = 2372, which keeps all 40 lines inside the
        // white window (y 380 to 2410).
        for (int line = 0; line < 40; ++line)
            p.drawText(760, 500 + line * 48,
                       QStringLiteral("%1  The quick brown fox jumps over the lazy dog 0123456789")
                           .arg(line, 3));
        p.fillRect(0, 2780, 5120, 100, QColor(20, 20, 24));
        return img;
    }();
    return image;
}

const BeautifyTheme& themeNamed(const char* name) {
    return BeautifyTheme::named(QString::fromLatin1(name));
}

// CPU time of the whole process, every thread counted: what a render costs whatever else the
// machine is doing.
double processCpuMs() {
    // Zeroed first, so a failed clock call reads as 0 ms instead of garbage.
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_Beautify_5K(benchmark::State& state, const char* themeName) {
    // The limit belongs to the process-wide pool and stays in force after this benchmark returns.
    QThreadPool::globalInstance()->setMaxThreadCount(kThreads);
    const QImage& image = capture5K();
    const BeautifyTheme& theme = themeNamed(themeName);
    // Read after the capture and the theme are at hand, so that only the loop lies between the two
    // CPU readings.
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        QImage out = renderBeautifiedImage(image, theme);
        benchmark::DoNotOptimize(out.constBits());
    }
    state.counters["threads"] = kThreads;
    // Mean per render: 2400 ms of CPU over 4 iterations gives 600. With work spread over the pool
    // this can exceed the wall time.
    state.counters["all_threads_cpu_ms"] =
        (processCpuMs() - cpuBefore) / double(state.iterations());
}
// Real time is needed here: by default the library goes by the CPU time of the benchmark's own
// thread, which misses what the pool threads do.
BENCHMARK_CAPTURE(BM_Beautify_5K, Clean, "Clean")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Beautify_5K, Neon, "Neon")->Unit(benchmark::kMillisecond)->UseRealTime();

// A separable Gaussian of standard deviation sigma over the alpha of a premultiplied image, at
// full resolution, kernel cut at three sigma.
void gaussianBlurAlpha(QImage& image, double sigma) {
    // A sigma of 10 gives radius 30 and 61 weights. Sigma must be above zero, since the weights
    // divide by its square.
    const int radius = int(std::ceil(3 * sigma));
    std::vector<float> kernel(size_t(2 * radius + 1));
    float sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += kernel[size_t(i + radius)] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
    // With the weights summing to 1, an evenly opaque area keeps its alpha of 255 instead of
    // brightening or fading.
    for (float& k : kernel) k /= sum;
    const int w = image.width(), h = image.height();
    // Alpha stays in float through both passes, so rounding happens once, at the end. Each buffer
    // takes four bytes a pixel, about 59 MB for 5120x2880 before any padding.
    std::vector<float> a(size_t(w) * size_t(h)), tmp(a.size());
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) a[size_t(y) * size_t(w) + size_t(x)] = float(qAlpha(row[x]));
    }
    // Horizontal pass, from a into tmp. Splitting the blur in two costs 2 * 61 reads a pixel at
    // radius 30, where a square kernel would need 61 * 61 = 3721.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int k = -radius; k <= radius; ++k) {
                // Beyond the border the edge pixel repeats: at x = 0, k = -3 reads column 0. The
                // weights therefore still sum to 1 there.
                const int xx = std::clamp(x + k, 0, w - 1);
                v += a[size_t(y) * size_t(w) + size_t(xx)] * kernel[size_t(k + radius)];
            }
            tmp[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    // Vertical pass. It reads only tmp, so the image's rows can be overwritten as it goes.
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = std::clamp(y + k, 0, h - 1);
                v += tmp[size_t(yy) * size_t(w) + size_t(x)] * kernel[size_t(k + radius)];
            }
            // Colour is dropped and only black with the blurred alpha remains, which is valid
            // premultiplied data at any alpha. Adding 0.5 rounds to nearest: 127.6 becomes 128.
            row[x] = qRgba(0, 0, 0, std::clamp(int(v + 0.5f), 0, 255));
        }
    }
}

// The picture drawn with QPainter: gradient, optionally a full-resolution shadow, the white card
// and the clipped screenshot.
QImage painterBeautify(const QImage& image, const BeautifyTheme& theme, bool withShadow) {
    // The fraction is cut off, so the margins and the picture's position are whole pixels: padding
    // 64.5 gives 64 and a width of 5120 + 128 = 5248.
    const int p = int(theme.padding);
    const QSize size(image.width() + 2 * p, image.height() + 2 * p);
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    const double angle = theme.gradientAngle * M_PI / 180;
    // The gradient line runs through the centre and is as long as the longer side. The sine is
    // negated because y grows downwards: 0 degrees runs left to right, 90 degrees bottom to top.
    const double half = std::max(size.width(), size.height()) / 2.0;
    const QPointF centre(size.width() / 2.0, size.height() / 2.0);
    const QPointF d(std::cos(angle) * half, -std::sin(angle) * half);
    QLinearGradient gradient(centre - d, centre + d);
    for (int i = 0; i < theme.gradientColors.size(); ++i) {
        const CodableColor& c = theme.gradientColors[i];
        // Stops are spaced evenly: three colours land at 0, 0.5 and 1. The division by size - 1
        // requires a theme with at least two colours.
        gradient.setColorAt(double(i) / double(theme.gradientColors.size() - 1),
                            QColor::fromRgbF(float(c.red), float(c.green), float(c.blue)));
    }
    // The new image's pixels are uninitialised; this opaque fill sets every one of them before
    // anything is blended on top.
    painter.fillRect(out.rect(), gradient);
    QPainterPath card;
    card.addRoundedRect(QRectF(p, p, image.width(), image.height()), theme.cornerRadius,
                        theme.cornerRadius);
    if (withShadow) {
        // The shadow gets a layer of the full canvas size, so the blur can spread past the card
        // into the padding.
        QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
        shadow.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the blur reads and writes the layer's
            // pixels directly.
            QPainter s(&shadow);
            s.setRenderHint(QPainter::Antialiasing);
            s.fillPath(card.translated(theme.shadowOffset.width(), theme.shadowOffset.height()),
                       Qt::black);
        }
        // Sigma is half the theme's radius: a radius of 40 gives sigma 20, and a kernel reaching
        // 60 pixels each way.
        gaussianBlurAlpha(shadow, theme.shadowRadius / 2);
        // The layer was blurred as solid black; the theme's strength is applied only here, and the
        // opacity is then reset so that card and picture are drawn at full strength.
        painter.setOpacity(theme.shadowOpacity);
        painter.drawImage(0, 0, shadow);
        painter.setOpacity(1);
    }
    painter.fillPath(card, Qt::white);
    // Set only after the shadow is drawn, because the clip would cut away everything outside the
    // card. It gives the square picture the card's rounded corners.
    painter.setClipPath(card);
    painter.drawImage(p, p, image);
    return out;
}

void BM_Baseline_QPainterFullResolutionGaussianShadow_5K(benchmark::State& state) {
    const QImage& image = capture5K();
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        QImage out = painterBeautify(image, themeNamed("Clean"), true);
        benchmark::DoNotOptimize(out.constBits());
    }
    state.counters["all_threads_cpu_ms"] =
        (processCpuMs() - cpuBefore) / double(state.iterations());
}
// Fixed at one iteration, so its time and CPU figures are a single sample, not a mean.
BENCHMARK(BM_Baseline_QPainterFullResolutionGaussianShadow_5K)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Baseline_QPainterWithoutShadow_5K(benchmark::State& state) {
    const QImage& image = capture5K();
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        QImage out = painterBeautify(image, themeNamed("Clean"), false);
        benchmark::DoNotOptimize(out.constBits());
    }
    state.counters["all_threads_cpu_ms"] =
        (processCpuMs() - cpuBefore) / double(state.iterations());
}
BENCHMARK(BM_Baseline_QPainterWithoutShadow_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Drawing text with QPainter needs a QGuiApplication, so capture5K() must not be called before one
// exists.
int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QGuiApplication>(argc, argv);
}
