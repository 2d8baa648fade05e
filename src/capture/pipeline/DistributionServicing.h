#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "model/AppCommand.h"
#include "model/CapturePreset.h"
#include "model/CaptureQuickAction.h"
#include "model/ContextualOnboardingTip.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

class AppState;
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

// The seven operations a distribution service is made from.
struct CaptureDistributionOperations {
    std::function<QCoro::Task<void>(std::shared_ptr<ProcessedScreenshot>, CopyMode)>
        copyToClipboard;
    // Saves into the save directory; returns the file's path; throws on failure.
    std::function<QCoro::Task<QString>(std::shared_ptr<ProcessedScreenshot>)> saveCapture;
    std::function<void()> playSound;
    std::function<void(std::shared_ptr<ProcessedScreenshot>)> enqueueEnrichment;
    std::function<void(const AppCommand&)> dispatchCommand;
    std::function<void(ContextualOnboardingTip)> showTip;
    std::function<void()> dismissQuickAccess;
};

// The distribution service used until the post-capture panel and editors exist: every action is
// carried out through the operations; failures of the panel's copy and save are logged and shown
// in the status line.
class BasicCaptureDistributionService final
    : public CaptureDistributionServicing,
      public std::enable_shared_from_this<BasicCaptureDistributionService> {
public:
    BasicCaptureDistributionService(AppState& appState, CaptureDistributionOperations operations);

    QCoro::Task<void> copyToClipboard(std::shared_ptr<ProcessedScreenshot> screenshot,
                                      CopyMode mode) override;
    void playSound() override;
    void handle(CaptureQuickAction action,
                std::shared_ptr<ProcessedScreenshot> screenshot) override;

    const CaptureDistributionOperations& operations() const { return m_operations; }

private:
    void startCopy(std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode);
    void startSave(std::shared_ptr<ProcessedScreenshot> screenshot);

    AppState& m_appState;
    CaptureDistributionOperations m_operations;
    Logger m_logger;
};

}  // namespace tavrine
