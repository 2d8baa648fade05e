#pragma once

#include <QCoroTask>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>

namespace tavrine {

class AppState;
class ProcessedScreenshot;

// What the capture road needs of the enrichment of a saved screenshot (text recognition,
// personal-data scan, generated name, summary, tags and embedding).
class CaptureEnrichmentServicing {
public:
    virtual ~CaptureEnrichmentServicing() = default;
    // Main thread. Enters the screenshot into the history (AppState::addScreenshot), then queues
    // its enrichment job, which later sets the screenshot's preview phase. Returns at once and
    // cannot fail.
    virtual void enrich(std::shared_ptr<ProcessedScreenshot> screenshot) = 0;
};

// Fast plain-text recognition of an image (lines joined with "\n"), off the main thread.
using RecognizeTextFunction = std::function<QCoro::Task<QString>(QImage image)>;

}  // namespace tavrine
