/*
 * Enters a screenshot into the history and marks its enrichment complete in the same call, with no
 * recognition or scan in between.
 */
#include "capture/pipeline/EnrichmentServicing.h"

#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"

namespace tavrine {

void HistoryOnlyEnrichmentService::enrich(std::shared_ptr<ProcessedScreenshot> screenshot) {
    if (!screenshot) return;
    m_appState.addScreenshot(*screenshot);
    m_appState.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, screenshot->id());
}

}  // namespace tavrine
