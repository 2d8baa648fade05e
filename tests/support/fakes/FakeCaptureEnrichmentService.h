#pragma once

#include <memory>
#include <vector>

#include "capture/pipeline/EnrichmentServicing.h"
#include "model/AppState.h"
#include "model/CapturePreviewPhase.h"
#include "model/ProcessedScreenshot.h"

namespace tavrine {

// Enrichment that ends at once: the screenshot enters the history and its preview is marked
// complete, so a capture-road test sees the road's own effects only.
class FakeCaptureEnrichmentService final : public CaptureEnrichmentServicing {
public:
    explicit FakeCaptureEnrichmentService(AppState& appState) : m_appState(appState) {}
    void enrich(std::shared_ptr<ProcessedScreenshot> screenshot) override {
        if (!screenshot) return;
        ++enriched;
        screenshots.push_back(screenshot);
        m_appState.addScreenshot(*screenshot);
        m_appState.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, screenshot->id());
    }
    int enriched = 0;
    // Every screenshot handed over, in order.
    std::vector<std::shared_ptr<ProcessedScreenshot>> screenshots;

private:
    AppState& m_appState;
};

}  // namespace tavrine
