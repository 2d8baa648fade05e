#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "capture/pipeline/DistributionServicing.h"
#include "enrichment/TextLineRecognizing.h"
#include "model/AppCommand.h"
#include "model/CapturePreset.h"
#include "model/CaptureQuickAction.h"
#include "model/ContextualOnboardingTip.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

class AppState;
class ProcessedScreenshot;

// What a user asks for after a capture: the copy and save commands of the last screenshot (menu,
// shortcuts, URLs), the copy of the last screenshot's recognised text (read on demand when it has
// none yet, saved or not), and every action picked in the quick-access panel on that panel's
// screenshot. Each outcome ends in the status line; those of the text copy are also reported to
// the user where they look (AppState::reportOutcome); a successful copy or save from the panel
// (and the Markdown, citation and save commands) shows the one-time "share" tip; a save of a
// screenshot that has no recognised text and whose enrichment has not run (or failed) queues its
// enrichment. The clipboard, the files and the windows are reached only through the operations
// given. Main thread.
class CaptureDistributionService final
    : public CaptureDistributionServicing,
      public std::enable_shared_from_this<CaptureDistributionService> {
public:
    struct Dependencies {
        AppState& appState;
        Clock& clock;
        // Writes the screenshot to the clipboard in the copy mode; throws on failure.
        std::function<QCoro::Task<void>(std::shared_ptr<ProcessedScreenshot>, CopyMode)>
            copyToClipboard;
        // Saves the screenshot into the save folder and returns its path; throws on failure.
        std::function<QCoro::Task<QString>(std::shared_ptr<ProcessedScreenshot>)> saveCapture;
        // Plays the capture sound (the capture run's own step; no operation here calls it).
        std::function<void()> playSound;
        // Queues the screenshot's enrichment job.
        std::function<void(std::shared_ptr<ProcessedScreenshot>)> enqueueEnrichment;
        // Sends a command to every registered command handler.
        std::function<void(const AppCommand&)> dispatchCommand;
        // Shows a one-time contextual tip.
        std::function<void(ContextualOnboardingTip)> showTip;
        // Closes the quick-access panel.
        std::function<void()> dismissQuickAccess;
        // Writes plain text to the clipboard; throws on failure.
        std::function<void(const QString&)> copyText;
        // A save the user asked for failed: told where they look (the failed-save window), with
        // the folder, why and Save As. Optional: without it the status line alone tells.
        std::function<void(std::shared_ptr<ProcessedScreenshot>, std::exception_ptr)>
            reportSaveFailure = {};
        // Whether this version of a capture may still be written (copied, saved, edited, pinned):
        // false once a redaction of a later version has been saved.
        std::function<bool(const ProcessedScreenshot&)> acceptsPixelsOf;
        // Reads the text of a capture that has none yet, for the text copy the user waits for: run
        // on Qt's global pool, at normal priority, never queued behind the enrichment of
        // screenshots. Optional: without it the text copy takes the newest history item's text.
        std::shared_ptr<const TextLineRecognizing> textRecognizer = {};
    };

    // A history item without recognised text counts as still being read for this long.
    static constexpr double ocrGraceSeconds = 10.0;

    // Every operation of the dependencies is required; throws std::invalid_argument without one.
    static std::shared_ptr<CaptureDistributionService> make(Dependencies dependencies);

    // The commands. Each returns at once; a copy or a save goes on in a task of its own.
    void copyLastImage();
    void copyLastAsMarkdown();
    void copyLastWithCitation();
    // The recognised text of the last screenshot: the text it has (or its history item has), else
    // read from its pixels now, whether it was saved or not. Without a last screenshot (or a
    // recogniser), the newest history item's text.
    void copyLastOCRText();
    void saveLastCapture();

    // CaptureDistributionServicing.
    QCoro::Task<void> copyToClipboard(std::shared_ptr<ProcessedScreenshot> screenshot,
                                      CopyMode mode) override;
    void playSound() override;
    // Makes the screenshot the last one first, so that the commands sent act on it. A version of
    // the capture that a saved redaction has superseded is not acted on (dismissing aside): the
    // status line says why and the last screenshot stays as it was.
    void handle(CaptureQuickAction action,
                std::shared_ptr<ProcessedScreenshot> screenshot) override;

    const Dependencies& dependencies() const { return m_deps; }

private:
    explicit CaptureDistributionService(Dependencies dependencies);

    // The last screenshot's copy, or the status that there is none.
    void copyLast(CopyMode mode, bool showsShareTip, const QString& successMessage);
    void performCopy(std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode,
                     bool showsShareTip, QString successMessage);
    void performSave(std::shared_ptr<ProcessedScreenshot> screenshot, bool showsShareTip,
                     QString successMessage);
    void finishSave(const std::shared_ptr<ProcessedScreenshot>& screenshot, bool showsShareTip,
                    const QString& successMessage);
    void reportSaveFailure(const std::shared_ptr<ProcessedScreenshot>& screenshot,
                           const std::exception_ptr& error);
    // The text copy of the newest history item.
    void copyNewestHistoryText();
    // The text known for the screenshot without reading it: its own, its history item's, or the
    // one read for this version of it before.
    std::optional<QString> knownText(const ProcessedScreenshot& screenshot);
    void copyRecognizedText(const QString& text);
    // Reads the screenshot's text off the main thread and copies it.
    void recognizeAndCopy(std::shared_ptr<ProcessedScreenshot> screenshot);

    Dependencies m_deps;
    // The text last read on demand, for the screenshot and version it was read from; kept no
    // longer than the screenshot.
    struct RecognizedText {
        std::weak_ptr<ProcessedScreenshot> screenshot;
        quint64 generation = 0;
        QString text;
    };
    std::optional<RecognizedText> m_recognized;
};

}  // namespace tavrine
