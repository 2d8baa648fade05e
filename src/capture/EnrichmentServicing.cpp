/*
 * Puts a finished screenshot straight into the history, then marks its preview as complete by id;
 * a null pointer is ignored.
 */
#include "capture/EnrichmentServicing.h"

#include "app/AppState.h"
#include "capture/ProcessedScreenshot.h"
#include "history/ScreenshotItem.h"

namespace tavrine {

void HistoryOnlyEnrichmentService::enrich(std::shared_ptr<ProcessedScreenshot> screenshot) {
    if (!screenshot) return;
    m_appState.addScreenshot(*screenshot);
    m_appState.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, screenshot->id());
}

}  // namespace tavrine
