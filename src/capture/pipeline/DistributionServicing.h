#pragma once

#include <QCoroTask>
#include <memory>

#include "model/CapturePreset.h"
#include "model/CaptureQuickAction.h"

namespace tavrine {

class ProcessedScreenshot;

// The floating panel shown after every capture.
class QuickAccessPresenting {
public:
    virtual ~QuickAccessPresenting() = default;
    // Closes an earlier panel and shows one for the screenshot.
    virtual void show(std::shared_ptr<ProcessedScreenshot> screenshot) = 0;
    // Closes the panel; harmless when none is shown.
    virtual void dismiss() = 0;
};

// What follows a capture: copying, saving, the capture sound and the panel's actions.
class CaptureDistributionServicing {
public:
    virtual ~CaptureDistributionServicing() = default;
    // Writes the clipboard in the copy mode; throws on failure.
    virtual QCoro::Task<void> copyToClipboard(std::shared_ptr<ProcessedScreenshot> screenshot,
                                              CopyMode mode) = 0;
    // Plays the capture sound.
    virtual void playSound() = 0;
    // Main thread. Makes the screenshot the last one, then copies or saves it (copy, save,
    // markdown, citation), sends the matching command (annotate, pin, beautify, redact) or closes
    // the panel (dismiss).
    virtual void handle(CaptureQuickAction action,
                        std::shared_ptr<ProcessedScreenshot> screenshot) = 0;
};

}  // namespace tavrine
