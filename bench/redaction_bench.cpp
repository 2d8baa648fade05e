// Redaction of 50 findings on a 5120 x 2880 capture (goal: at most 50 ms), beside two baselines
// measured in the same run: a plain deep copy of the capture (the least any render that leaves
// the input untouched must pay) and the naive form, one antialiased QPainter fill per box on such
// a copy. The merge of the boxes is measured on its own.
//
// Every iteration makes a fresh 59 MB image, so where first touches of fresh pages are dear the
// figures are those of the page faults, the baselines' too. The work itself shows when freed
// memory is reused:
//   GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295 redaction_bench
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QRectF>
#include <QThreadPool>
#include <random>

#include "QtBenchMain.h"
#include "editing/RedactionRenderer.h"

using namespace tavrine;

namespace {

constexpr int kWidth = 5120;
constexpr int kHeight = 2880;

const QImage& capture5K() {
    static const QImage image = [] {
        QImage img(kWidth, kHeight, QImage::Format_RGB32);
        QPainter p(&img);
        QLinearGradient wallpaper(0, 0, kWidth, kHeight);
        wallpaper.setColorAt(0, QColor(38, 70, 110));
        wallpaper.setColorAt(1, QColor(110, 60, 120));
        p.fillRect(img.rect(), wallpaper);
        p.fillRect(QRect(600, 300, 3800, 2200), QColor(250, 250, 250));
        return img;
    }();
    return image;
}

// Fifty boxes the size of recognised text lines, some of them overlapping, in the recogniser's
// normalised form (origin at the lower left).
const QList<QRectF>& fiftyBoxes() {
    static const QList<QRectF> boxes = [] {
        std::mt19937 random(5120);
        std::uniform_real_distribution<double> x(0.05, 0.65), y(0.05, 0.9), w(0.05, 0.3);
        QList<QRectF> out;
        for (int i = 0; i < 50; ++i) out.append(QRectF(x(random), y(random), w(random), 0.012));
        return out;
    }();
    return boxes;
}

void BM_Redact50Boxes_5K(benchmark::State& state) {
    const QImage& image = capture5K();
    const QList<QRectF>& boxes = fiftyBoxes();
    for (auto _ : state) {
        QImage out = renderRedactedImage(image, boxes);
        benchmark::DoNotOptimize(out.constBits());
    }
}
BENCHMARK(BM_Redact50Boxes_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a deep copy of the capture.
void BM_Baseline_Copy_5K(benchmark::State& state) {
    const QImage& image = capture5K();
    for (auto _ : state) {
        QImage out = image.copy();
        benchmark::DoNotOptimize(out.constBits());
    }
}
BENCHMARK(BM_Baseline_Copy_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a copy in the premultiplied format and one antialiased fill per box, no merge.
void BM_Baseline_NaivePainterFill_5K(benchmark::State& state) {
    const QImage& image = capture5K();
    const QList<QRectF>& boxes = fiftyBoxes();
    for (auto _ : state) {
        QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing, true);
        for (const QRectF& b : boxes)
            p.fillRect(QRectF(b.x() * kWidth, (1.0 - b.bottom()) * kHeight, b.width() * kWidth,
                              b.height() * kHeight),
                       QColor(38, 38, 38));
        p.end();
        benchmark::DoNotOptimize(out.constBits());
    }
}
BENCHMARK(BM_Baseline_NaivePainterFill_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeFiftyPixelRects(benchmark::State& state) {
    QList<QRectF> rects;
    for (const QRectF& box : fiftyBoxes())
        if (auto r = redactionPixelRect(box, kWidth, kHeight)) rects.append(*r);
    for (auto _ : state) {
        QList<QRectF> merged = mergeOverlappingRects(rects);
        benchmark::DoNotOptimize(merged.data());
    }
}
BENCHMARK(BM_MergeFiftyPixelRects)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QGuiApplication>(argc, argv);
}
