// The annotation editor on the offscreen platform:
// - BM_FlattenMarks_5K: the marks of a busy editor (12 arrows, rectangles and highlights) drawn
//   into a 5120 x 2880 screenshot at its pixel size, as Save does (goal: at most 100 ms).
//   Baseline BM_BaselineFlattenOntoFreshCanvas_5K: the same marks drawn the way a fresh,
//   transparent bitmap is filled, by drawing the screenshot into it first and the marks on top.
// - BM_CanvasPaintPerDrag_4K: one drag event over a 3840 x 2160 screenshot: the mark's end moves
//   and the whole canvas is painted again (the screenshot, 12 committed marks and the mark being
//   dragged), at the window's opening size (800 x 450 canvas) and with the window enlarged to a
//   1600 x 900 canvas (goal: at most 8 ms). Baseline BM_BaselineCanvasPaintUnscaled_4K: the
//   same paint with the full screenshot scaled on every event instead of its scaled copy.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QThreadPool>

#include "QtBenchMain.h"
#include "editing/Annotation.h"
#include "editing/AnnotationOverlayView.h"

using namespace tavrine;

namespace {

QImage desktop(QSize size) {
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient wallpaper(0, 0, size.width(), size.height());
    wallpaper.setColorAt(0, QColor(38, 70, 110));
    wallpaper.setColorAt(1, QColor(110, 60, 120));
    p.fillRect(img.rect(), wallpaper);
    for (int i = 0; i < 40; ++i)
        p.fillRect(QRect((i * 397) % size.width(), (i * 211) % size.height(), size.width() / 6,
                         size.height() / 9),
                   QColor::fromHsv((i * 37) % 360, 120, 230));
    return img;
}

// Twelve marks spread over a canvas of `canvas` points.
QList<Annotation> someMarks(QSizeF canvas) {
    QList<Annotation> marks;
    const AnnotationTool tools[] = {AnnotationTool::arrow, AnnotationTool::rectangle,
                                    AnnotationTool::highlight};
    for (int i = 0; i < 12; ++i) {
        const double x = canvas.width() * (0.05 + 0.07 * i);
        const double y = canvas.height() * (0.1 + 0.06 * i);
        marks << Annotation{QUuid::createUuid(), tools[i % 3], QPointF(x, y),
                            QPointF(x + canvas.width() * 0.2, y + canvas.height() * 0.15),
                            QColor::fromHsv((i * 53) % 360, 220, 240)};
    }
    return marks;
}

const QImage& screenshot5K() {
    static const QImage image = desktop(QSize(5120, 2880));
    return image;
}
const QImage& screenshot4K() {
    static const QImage image = desktop(QSize(3840, 2160));
    return image;
}

const QSizeF kCanvas5K(800, 450);

void BM_FlattenMarks_5K(benchmark::State& state) {
    const QList<Annotation> marks = someMarks(kCanvas5K);
    for (auto _ : state) {
        QImage out = renderAnnotations(screenshot5K(), marks, kCanvas5K);
        benchmark::DoNotOptimize(out.constBits());
    }
}
BENCHMARK(BM_FlattenMarks_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineFlattenOntoFreshCanvas_5K(benchmark::State& state) {
    const QList<Annotation> marks = someMarks(kCanvas5K);
    const QImage& shot = screenshot5K();
    for (auto _ : state) {
        QImage out(shot.size(), QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter p(&out);
        p.drawImage(out.rect(), shot);
        p.end();
        QImage marked = renderAnnotations(out, marks, kCanvas5K);
        benchmark::DoNotOptimize(marked.constBits());
    }
}
BENCHMARK(BM_BaselineFlattenOntoFreshCanvas_5K)->Unit(benchmark::kMillisecond)->UseRealTime();

// One editor over the 4K screenshot with twelve committed marks and a drag in progress.
struct DragRun {
    explicit DragRun(QSize canvas, bool caches) : view(screenshot4K()) {
        view.resize(canvas + QSize(0, AnnotationOverlayView::kToolbarHeight));
        view.show();
        QCoreApplication::processEvents();
        view.canvas()->setCachesScaledScreenshot(caches);
        for (const Annotation& a : someMarks(QSizeF(canvas))) {
            press(a.startPoint);
            move(a.endPoint);
            release(a.endPoint);
        }
        press(QPointF(40, 40));
        view.canvas()->repaint();
    }
    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view.canvas()->mapToGlobal(at), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view.canvas(), &event);
    }
    void press(QPointF at) { send(QEvent::MouseButtonPress, at, Qt::LeftButton); }
    void move(QPointF at) { send(QEvent::MouseMove, at, Qt::LeftButton); }
    void release(QPointF at) { send(QEvent::MouseButtonRelease, at, Qt::NoButton); }

    // One drag event and the paint it causes, over the whole canvas.
    void step(int i) {
        move(QPointF(200 + (i % 300), 150 + (i % 200)));
        view.canvas()->repaint();
    }
    AnnotationOverlayView view;
};

void runDrag(benchmark::State& state, bool caches) {
    const QSize canvas(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    DragRun run(canvas, caches);
    int i = 0;
    for (auto _ : state) run.step(i++);
    state.counters["canvas_w"] = canvas.width();
}

void BM_CanvasPaintPerDrag_4K(benchmark::State& state) {
    runDrag(state, true);
}
BENCHMARK(BM_CanvasPaintPerDrag_4K)
    ->Args({800, 450})
    ->Args({1600, 900})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BaselineCanvasPaintUnscaled_4K(benchmark::State& state) {
    runDrag(state, false);
}
BENCHMARK(BM_BaselineCanvasPaintUnscaled_4K)
    ->Args({800, 450})
    ->Args({1600, 900})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QApplication>(argc, argv);
}
