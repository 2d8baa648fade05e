#pragma once

// The main function of a benchmark of Qt code: the application object it needs, on the offscreen
// platform unless another is set, one run of Google Benchmark, and the thread pool drained before
// the application object goes.
#include <benchmark/benchmark.h>

#include <QThreadPool>
#include <QtGlobal>

namespace tavrine::bench {

template <typename Application>
int runQtBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}

}  // namespace tavrine::bench
