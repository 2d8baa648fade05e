#pragma once

#include <QWidget>
#include <functional>

#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "history/window/HistoryView.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {

class AppState;
class Clock;

// Owns the one history window: the presenter that keeps at most one window and the recorder of
// its opening times (120 samples per stage, a report every 20). Main thread.
class HistoryWindowController final {
public:
    HistoryWindowController();

    // "Tavrine History", 600 x 500, titled, closable, miniaturizable and resizable, kept out of
    // our own captures, no minimum size and no remembered frame.
    static WindowConfiguration windowConfiguration();

    // The builder of the window's content for the command controller's environment.
    static std::function<QWidget*()> viewFactory(AppState& appState,
                                                 HistoryView::Dependencies dependencies);

    // Opens the window, or brings the open one to the front. A new window's opening time is
    // logged ("history_window_open_ms=...") and recorded; true when a window was made.
    bool show(AppState& appState, Clock& clock, HistoryView::Dependencies dependencies);

    SingleWindowPresenter<HistoryView> presenter;
    CaptureMetricsRecorder metricsRecorder;
};

}  // namespace tavrine
