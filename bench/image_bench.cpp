// Image benchmarks on the offscreen platform: encoding a 1080p screenshot in each format, the
// saliency analysis, the border trim and the whole smart crop as a capture runs it.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QThreadPool>

#include "QtBenchMain.h"
#include "capture/output/ImageProcessor.h"
#include "capture/output/SmartCropper.h"
#include "platform/vision/SaliencyAnalyzer.h"

using namespace tavrine;

namespace {

// Something like a desktop: a gradient wallpaper, a window with a title bar, text lines and a
// few coloured blocks, and a panel at the bottom.
const QImage& screenshot1080p() {
    static const QImage image = [] {
        QImage img(1920, 1080, QImage::Format_RGB32);
        QPainter p(&img);
        QLinearGradient wallpaper(0, 0, 1920, 1080);
        wallpaper.setColorAt(0, QColor(38, 70, 110));
        wallpaper.setColorAt(1, QColor(110, 60, 120));
        p.fillRect(img.rect(), wallpaper);
        const QRect window(260, 140, 1300, 760);
        p.fillRect(window, QColor(250, 250, 250));
        p.fillRect(window.x(), window.y(), window.width(), 36, QColor(225, 225, 230));
        QFont font;
        font.setPixelSize(15);
        p.setFont(font);
        p.setPen(QColor(30, 30, 30));
        for (int line = 0; line < 34; ++line)
            p.drawText(
                window.x() + 24, window.y() + 70 + line * 20,
                QStringLiteral("%1  The quick brown fox jumps over the lazy dog; 0123456789 {}[]()")
                    .arg(line, 3));
        for (int i = 0; i < 6; ++i)
            p.fillRect(window.x() + 900 + (i % 3) * 120, window.y() + 90 + (i / 3) * 120, 100, 100,
                       QColor::fromHsv(i * 50, 160, 220));
        p.fillRect(0, 1040, 1920, 40, QColor(20, 20, 24));
        return img;
    }();
    return image;
}

void BM_EncodePNG_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    qint64 bytes = 0;
    for (auto _ : state) bytes = ImageProcessor::pngData(image).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePNG_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same image through Qt's single-threaded PNG plugin at its default level, for comparison.
void BM_EncodePNG_QtPlugin_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "png").write(image);
        bytes = out.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePNG_QtPlugin_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJPEG_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    qint64 bytes = 0;
    for (auto _ : state) bytes = ImageProcessor::jpegData(image, 0.9).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJPEG_1080p)->Unit(benchmark::kMillisecond);

void BM_EncodeTIFF_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    qint64 bytes = 0;
    for (auto _ : state) bytes = ImageProcessor::tiffData(image).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTIFF_1080p)->Unit(benchmark::kMillisecond);

void BM_EncodeHEIC_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    qint64 bytes = 0;
    for (auto _ : state) bytes = ImageProcessor::heicData(image, 0.85).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHEIC_1080p)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaliencyAnalysis_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    SpectralResidualSaliencyAnalyzer analyzer;
    std::size_t boxes = 0;
    for (auto _ : state) boxes = analyzer.salientObjects(image).size();
    state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_SaliencyAnalysis_1080p)->Unit(benchmark::kMillisecond);

void BM_BorderTrim_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    for (auto _ : state) benchmark::DoNotOptimize(SmartCropper::borderTrimRect(image));
}
BENCHMARK(BM_BorderTrim_1080p)->Unit(benchmark::kMillisecond);

// Widening a salient area until no edge cuts through content, from the area the analysis gives.
void BM_KeepingContentWhole_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    const QRect salient(180, 60, 1460, 920);
    QRect whole;
    for (auto _ : state) whole = SmartCropper::keepingContentWhole(image, salient);
    state.counters["width"] = whole.width();
    state.counters["height"] = whole.height();
}
BENCHMARK(BM_KeepingContentWhole_1080p)->Unit(benchmark::kMillisecond);

// The whole smart crop as a capture runs it: saliency on the thread pool under its 0.3 s limit,
// then (when that gives no crop) the border trim, resumed on this thread's event loop.
void BM_SmartCrop_1080p(benchmark::State& state) {
    const QImage& image = screenshot1080p();
    QSize result;
    for (auto _ : state) {
        bool done = false;
        auto task = [](const QImage& img, bool& finished, QSize& size) -> QCoro::Task<void> {
            QCoro::Task<QImage> cropping =
                SmartCropper::crop(img, SmartCropper::Dependencies::standard(Scheduler::main()));
            const QImage cropped = co_await std::move(cropping);
            size = cropped.size();
            finished = true;
        }(image, done, result);
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            1);
    }
    state.counters["width"] = result.width();
    state.counters["height"] = result.height();
}
BENCHMARK(BM_SmartCrop_1080p)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QGuiApplication>(argc, argv);
}
