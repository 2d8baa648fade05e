/*
 * Builds the history view either through a reusable factory or straight into the single window,
 * and times the second way. Showing hands the presenter a configuration and a builder, and the
 * presenter's answer decides whether a measurement follows. Only a newly made window is logged and
 * recorded.
 */
#include "history/window/HistoryWindowController.h"

#include "history/window/HistoryThumbnailStore.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

HistoryWindowController::HistoryWindowController() : metricsRecorder(120, 20) {}

WindowConfiguration HistoryWindowController::windowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Tavrine History");
    c.contentSize = QSizeF(600, 500);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::miniaturizable | WindowConfiguration::resizable;
    c.sharingType = WindowConfiguration::sharingNone;
    c.closesWithKeys = true;
    return c;
}

std::function<QWidget*()> HistoryWindowController::viewFactory(
    AppState& appState, HistoryView::Dependencies dependencies) {
    // The state is captured by reference and must outlive the returned function; the dependencies
    // are copied, so each call builds from the same set.
    return
        [&appState, dependencies]() -> QWidget* { return new HistoryView(appState, dependencies); };
}

bool HistoryWindowController::show(AppState& appState, Clock& clock,
                                   HistoryView::Dependencies dependencies) {
    const SteadyTime start = clock.steadyNow();
    const bool created = presenter.show(windowConfiguration(), true,
                                        [&]() { return new HistoryView(appState, dependencies); });
    if (!created) return false;
    // Seconds become milliseconds: 0.25 s is recorded as 250.
    const double elapsed = secondsBetween(start, clock.steadyNow()) * 1000.0;
    HistoryThumbnailStore::logger().debug("history_window_open_ms={}", {elapsed});
    metricsRecorder.record(PerformanceMetricStage::historyWindowOpen, elapsed);
    return true;
}

}  // namespace tavrine
