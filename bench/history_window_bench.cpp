// Opening the history window over 1,000 records, and the time until the first screen of cells
// shows its thumbnails (cold cache, files of screen size).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <memory>

#include "QtBenchMain.h"
#include "history/window/HistoryGridItem.h"
#include "history/window/HistoryThumbnailStore.h"
#include "history/window/HistoryView.h"
#include "history/window/HistoryWindowController.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using namespace tavrine;

// Reports each save as done without touching the disk, so whatever saving AppState asks for adds
// no encryption or file I/O to the measured times. Both the coroutine and the synchronous path are
// stubbed.
class NoHistoryWrites final : public HistoryPersisting {
public:
    QCoro::Task<void> persist(QByteArray, QString, quint64) override { co_return; }
    bool persistSynchronously(const QByteArray&, const QString&, quint64, QString*) override {
        return true;
    }
};

class NoEmbeddings final : public EmbeddingStoring {
public:
    QCoro::Task<void> load() override { co_return; }
    QCoro::Task<void> remove(QSet<QUuid>) override { co_return; }
    QCoro::Task<void> reset() override { co_return; }
};

// The data that the benchmarks share: image files on disk, an AppState filled with 1,000 records,
// and settings. Member order matters, since members are destroyed in reverse: state and settings
// go before the defaults they were built with, and the folder with the image files goes last.
struct World {
    QTemporaryDir folder;
    UserDefaults defaults;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppSettings> settings;

    World() {
        state = std::make_unique<AppState>(
            defaults, folder.filePath("history.enc"), std::make_shared<NoHistoryWrites>(),
            std::make_shared<NoEmbeddings>(), Clock::system(), Scheduler::main());
        settings = std::make_unique<AppSettings>(defaults, Scheduler::main());
        QStringList files;
        // Twelve screen-sized images, told apart by hue in steps of 30 degrees, from 0 to 330.
        for (int i = 0; i < 12; ++i) {
            QImage image(1920, 1080, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 30, 120, 230));
            QPainter painter(&image);
            painter.fillRect(0, 0, 1920, 120, QColor::fromHsv(i * 30, 200, 150));
            for (int line = 0; line < 20; ++line)
                painter.fillRect(100, 200 + line * 40, 900 + (line * 37) % 700, 20, Qt::gray);
            // The painter is still in scope at the save below, so it is ended explicitly to finish
            // drawing before the pixels are encoded.
            painter.end();
            files << folder.filePath(QStringLiteral("shot-%1.png").arg(i));
            image.save(files.back(), "PNG");
        }
        QList<ScreenshotItem> items;
        for (int i = 0; i < 1000; ++i) {
            ScreenshotItem item;
            item.id = QUuid::createUuid();
            // Records run from newest to oldest, about a minute apart; the last one lies some 999
            // minutes back.
            item.timestamp = QDateTime::currentDateTimeUtc().addSecs(-i * 60);
            // The records share the twelve files in turn, so record 12 points at shot-0.png again.
            item.filePath = files[i % files.size()];
            item.fileName = QFileInfo(item.filePath).fileName();
            item.captureMode = QStringLiteral("area");
            item.sourceAppName = QStringLiteral("App %1").arg(i % 17);
            item.ocrText = QStringLiteral("Recognised text of capture %1").arg(i);
            if (i % 3 == 0) item.tags = {QStringLiteral("work"), QStringLiteral("q%1").arg(i % 4)};
            if (i % 4 == 0) item.summary = QStringLiteral("A short summary of capture %1").arg(i);
            items.append(item);
        }
        state->setRecentScreenshots(items);
    }

    struct NothingByMeaning final : SemanticSearching {
        QCoro::Task<QList<QUuid>> search(QString, int, double, CancelToken) override {
            co_return {};
        }
    };

    // The store and the settings are passed as plain pointers: the caller must keep the store
    // alive as long as the view that uses it, and World keeps the settings.
    HistoryView::Dependencies environment(HistoryThumbnailStore* store) {
        HistoryView::Dependencies env;
        env.settings = settings.get();
        env.thumbnails = store;
        env.scheduler = &Scheduler::main();
        // The benchmark only opens the window; nothing is copied or searched by meaning.
        env.copyImage = [](const QImage&) {};
        env.semanticSearch = std::make_shared<NothingByMeaning>();
        return env;
    }
};

// Built on the first call, not before main. The benchmarks call it ahead of their timing loops, so
// writing the images is not measured.
World& world() {
    static World w;
    return w;
}

// The store outlives the iterations, unlike in the cold benchmark below. Events are processed
// inside the timed part so that the work queued by show() counts, while closing the window is left
// out.
void BM_HistoryWindowOpen(benchmark::State& bench) {
    World& w = world();
    HistoryThumbnailStore store;
    for (auto _ : bench) {
        HistoryWindowController controller;
        controller.show(*w.state, Clock::system(), w.environment(&store));
        QCoreApplication::processEvents();
        bench.PauseTiming();
        controller.presenter.window()->close();
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_HistoryWindowOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FirstScreenThumbnails(benchmark::State& bench) {
    World& w = world();
    for (auto _ : bench) {
        HistoryThumbnailStore store;  // cold
        HistoryView view(*w.state, w.environment(&store));
        view.resize(600, 500);
        view.show();
        const auto cells = view.builtCells();
        int pending = 0;
        // Declared after the view and used as the connections' context, so it is destroyed first
        // and the lambda, which refers to pending and loop, can no longer be called while the view
        // is torn down.
        QEventLoop loop;
        for (HistoryGridItem* cell : cells) {
            if (cell->thumbnail()) continue;
            ++pending;
            QObject::connect(cell, &HistoryGridItem::thumbnailChanged, &loop, [&] {
                if (--pending == 0) loop.quit();
            });
        }
        // Entered only if something is missing: with nothing pending, no signal would come to quit
        // the loop.
        if (pending > 0) loop.exec();
        bench.counters["cells"] = static_cast<double>(cells.size());
    }
}
BENCHMARK(BM_FirstScreenThumbnails)->Unit(benchmark::kMillisecond)->Iterations(10);

// Scrolling from the top to the bottom of 1,000 records one screen at a time: the main thread's
// time per step (building the new rows and asking for their thumbnails), its worst step, and
// how many cells exist at the end.
void BM_ScrollThroughAll(benchmark::State& bench) {
    World& w = world();
    for (auto _ : bench) {
        HistoryThumbnailStore store;
        HistoryView view(*w.state, w.environment(&store));
        view.resize(600, 500);
        view.show();
        QCoreApplication::processEvents();
        QScrollBar* bar = view.scrollArea()->verticalScrollBar();
        double worst = 0;
        int steps = 0;
        // The maximum is read anew at each step, so a range that changes as rows are built is
        // followed.
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) {
            QElapsedTimer step;
            step.start();
            bar->setValue(value);
            // Kept inside the step's time, so that layout and painting queued by the scroll count
            // towards it.
            QCoreApplication::processEvents();
            worst = std::max(worst, step.nsecsElapsed() / 1e6);
            ++steps;
        }
        // Counters are overwritten in each iteration, so the report shows the last pass, including
        // its worst step.
        bench.counters["steps"] = steps;
        bench.counters["worst_step_ms"] = worst;
        bench.counters["cells"] = static_cast<double>(view.builtCells().size());
        bench.PauseTiming();
        // Lets jobs on the global pool finish, then delivers what they queued for this thread,
        // while the view and store still exist and before the next pass is timed.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_ScrollThroughAll)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return tavrine::bench::runQtBenchmarks<QApplication>(argc, argv);
}
