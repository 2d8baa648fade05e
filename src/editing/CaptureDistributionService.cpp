/*
 * Carries out copy, save and text requests on a capture and ends each in a message to the user.
 * The menu commands start from AppState's last screenshot and the panel's actions bring their own,
 * but both meet in performCopy and performSave. These start a task, keep any failure until they
 * are back on the main thread, and report only if the service still exists. The text copy tries
 * the text it already has before it reads pixels, and m_recognized remembers the last such
 * reading. The service must be owned by a shared_ptr, since its tasks hold it through
 * weak_from_this().
 */
#include "editing/CaptureDistributionService.h"

#include <exception>
#include <stdexcept>

#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const QString kNoScreenshot = QStringLiteral("No screenshot available");
const QString kNoText = QStringLiteral("No OCR text available");

const Logger& distributionLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("CaptureDistribution"));
    return logger;
}

// Reduces any exception to its description and words that for the user. The other ErrorInfo fields
// stay empty and zero, so the description alone decides the message.
QString messageFor(const std::exception_ptr& error) {
    return userFacingMessage(
        ErrorInfo{{}, 0, CaptureExecutionService::localizedDescription(error)});
}

}  // namespace

// The only way to build the service: a shared owner is what makes weak_from_this() usable in the
// tasks. The two operations not tested here, reportSaveFailure and textRecognizer, may be missing,
// and their callers test for that before use.
std::shared_ptr<CaptureDistributionService> CaptureDistributionService::make(
    Dependencies dependencies) {
    // An alias for the test below only: once the dependencies are moved into the service, it
    // refers to emptied functions.
    const Dependencies& d = dependencies;
    if (!d.copyToClipboard || !d.saveCapture || !d.playSound || !d.enqueueEnrichment ||
        !d.dispatchCommand || !d.showTip || !d.dismissQuickAccess || !d.copyText ||
        !d.acceptsPixelsOf)
        throw std::invalid_argument("CaptureDistributionService is missing an operation");
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<CaptureDistributionService>(
        new CaptureDistributionService(std::move(dependencies)));
}

CaptureDistributionService::CaptureDistributionService(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

// ---- Commands ----

void CaptureDistributionService::copyLastImage() {
    // The plain image copy is the one command here that passes false and shows no share tip; the
    // same copy picked in the panel does show it.
    copyLast(CopyMode::image, false, QStringLiteral("Copied image"));
}

void CaptureDistributionService::copyLastAsMarkdown() {
    copyLast(CopyMode::markdown, true, QStringLiteral("Copied as Markdown"));
}

void CaptureDistributionService::copyLastWithCitation() {
    copyLast(CopyMode::citation, true, QStringLiteral("Copied with citation"));
}

void CaptureDistributionService::copyLast(CopyMode mode, bool showsShareTip,
                                          const QString& successMessage) {
    auto shot = m_deps.appState.lastScreenshot();
    if (!shot) {
        m_deps.appState.setStatusMessage(kNoScreenshot);
        return;
    }
    performCopy(std::move(shot), mode, showsShareTip, successMessage);
}

void CaptureDistributionService::copyLastOCRText() {
    assertMainThread("CaptureDistributionService::copyLastOCRText");
    // Held as a shared pointer, so the capture survives the calls below even if AppState moves on
    // to another one.
    std::shared_ptr<ProcessedScreenshot> shot = m_deps.appState.lastScreenshot();
    if (!shot || !m_deps.textRecognizer) {
        copyNewestHistoryText();
        return;
    }
    if (const std::optional<QString> text = knownText(*shot)) {
        copyRecognizedText(*text);
        return;
    }
    // Text read from pixels that a saved redaction has masked since would give back what it hid.
    if (!m_deps.acceptsPixelsOf(*shot)) {
        m_deps.appState.reportOutcome(messageFor(std::make_exception_ptr(SupersededImageError())));
        return;
    }
    recognizeAndCopy(std::move(shot));
}

// The fallback when there is no last screenshot or no recogniser. Only the newest item is looked
// at: an older item's text is never copied in its place.
void CaptureDistributionService::copyNewestHistoryText() {
    const QList<ScreenshotItem>& items = m_deps.appState.recentScreenshots();
    if (items.isEmpty()) {
        m_deps.appState.reportOutcome(kNoText);
        return;
    }
    // A copy of the item, so that nothing below depends on the list staying unchanged.
    const ScreenshotItem newest = items.first();
    if (newest.ocrText && !newest.ocrText->isEmpty()) {
        copyRecognizedText(*newest.ocrText);
        return;
    }
    // Age in seconds, with fractions. An item 4000 ms old gives 4.0, below the limit of 10, so the
    // user is told to try again; at exactly 10.0 the answer is that there is no text. A timestamp
    // ahead of the clock gives a negative age and also counts as still being read.
    const double age = newest.timestamp.msecsTo(m_deps.clock.now()) / 1000.0;
    m_deps.appState.reportOutcome(
        age < ocrGraceSeconds ? QStringLiteral("OCR is still processing — try again in a moment.")
                              : kNoText);
}

// Looks in the cheapest place first: the screenshot's own text, then a history item with the same
// id, then the last reading made on demand. Empty text counts as none in the first two, so the
// search goes on.
std::optional<QString> CaptureDistributionService::knownText(
    const ProcessedScreenshot& screenshot) {
    // What was read of a screenshot let go since is let go too.
    if (m_recognized && m_recognized->screenshot.expired()) m_recognized.reset();
    if (const std::optional<QString> own = screenshot.ocrText(); own && !own->isEmpty()) return own;
    for (const ScreenshotItem& item : m_deps.appState.recentScreenshots())
        if (item.id == screenshot.id() && item.ocrText && !item.ocrText->isEmpty())
            return item.ocrText;
    // The reading must come from this very object and the same generation: text read at generation
    // 1 is not given out for generation 2. An expired pointer locks to null and so never matches.
    if (m_recognized && m_recognized->screenshot.lock().get() == &screenshot &&
        m_recognized->generation == screenshot.generation())
        return m_recognized->text;
    return std::nullopt;
}

// The last step of each text copy that has found text. An exception from the clipboard stops here
// and becomes a reported outcome, so callers need no handler.
void CaptureDistributionService::copyRecognizedText(const QString& text) {
    try {
        m_deps.copyText(text);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        distributionLogger().error("Text copy failed: {}",
                                   {CaptureExecutionService::localizedDescription(failure)});
        m_deps.appState.reportOutcome(messageFor(failure));
        return;
    }
    m_deps.appState.reportOutcome(QStringLiteral("Copied OCR text"));
}

// Reads on a background thread and does everything else on the main thread. The task owns the
// screenshot and the recogniser but holds the service weakly, so a reading under way does not keep
// the service alive.
void CaptureDistributionService::recognizeAndCopy(std::shared_ptr<ProcessedScreenshot> screenshot) {
    std::weak_ptr<CaptureDistributionService> weakSelf = weak_from_this();
    std::shared_ptr<const TextLineRecognizing> recognizer = m_deps.textRecognizer;
    spawn([weakSelf, recognizer, screenshot](CancelToken) -> QCoro::Task<void> {
        // Qt's global pool: what the user waits for never queues behind the enrichment's threads.
        auto read = [recognizer, image = screenshot->cgImage()] {
            // Lines without text are left out, so "a", "", "b" becomes "a" and "b" on two adjacent
            // lines. The image was taken from the screenshot beforehand, so this function never
            // touches the screenshot itself.
            QStringList lines;
            for (const RecognizedTextLine& line : recognizer->recognizeLines(image))
                if (!line.observation.text.isEmpty()) lines.append(line.observation.text);
            return lines.join(QLatin1Char('\n'));
        };
        QString text;
        // co_await is not allowed inside a catch block. The exception is therefore kept here and
        // handled after the return to the main thread.
        std::exception_ptr failure;
        try {
            QCoro::Task<QString> reading = runInBackground(std::move(read));
            text = co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await resumeOnMainThread();
        // Locked only after the switch of threads, because the service may have gone while the
        // text was being read. AppState is reached through it, so nothing is reported without it.
        const auto self = weakSelf.lock();
        if (!self) co_return;
        if (failure) {
            distributionLogger().error("Text recognition failed: {}",
                                       {CaptureExecutionService::localizedDescription(failure)});
            self->m_deps.appState.reportOutcome(QStringLiteral("Text recognition failed"));
            co_return;
        }
        // A redaction saved while it was read has masked what the text would give back.
        if (!self->m_deps.acceptsPixelsOf(*screenshot)) {
            self->m_deps.appState.reportOutcome(
                messageFor(std::make_exception_ptr(SupersededImageError())));
            co_return;
        }
        // Trimming serves this test alone: text of nothing but blanks counts as none, while other
        // text is copied with its blanks intact.
        if (text.trimmed().isEmpty()) {
            self->m_deps.appState.reportOutcome(kNoText);
            co_return;
        }
        // Remembered before the copy, so that a retry after a failed clipboard write finds the
        // text through knownText and does not read the pixels again.
        self->m_recognized = RecognizedText{screenshot, screenshot->generation(), text};
        self->copyRecognizedText(text);
    });
}

void CaptureDistributionService::saveLastCapture() {
    auto shot = m_deps.appState.lastScreenshot();
    if (!shot) {
        m_deps.appState.setStatusMessage(kNoScreenshot);
        return;
    }
    performSave(std::move(shot), true, QStringLiteral("Saved to disk"));
}

// ---- The capture road and the panel ----

QCoro::Task<void> CaptureDistributionService::copyToClipboard(
    std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode mode) {
    // Catches nothing: a failure reaches whoever awaits this task. Unlike performCopy it sets no
    // status and shows no tip, which leaves the reporting to the caller.
    QCoro::Task<void> copying = m_deps.copyToClipboard(std::move(screenshot), mode);
    co_await std::move(copying);
}

void CaptureDistributionService::playSound() {
    m_deps.playSound();
}

// First settles which version to act on, then whether its pixels may be used, then acts. If the
// panel holds generation 0 and the last screenshot has the same id at generation 2, the action
// goes to generation 2; at equal generations the panel's own object is kept.
void CaptureDistributionService::handle(CaptureQuickAction action,
                                        std::shared_ptr<ProcessedScreenshot> screenshot) {
    assertMainThread("CaptureDistributionService::handle");
    if (!screenshot) return;
    // The panel shows the capture as it was taken; when an edited image of it has replaced its
    // file since (a redaction among them) and is the last screenshot, the action is on that.
    if (std::shared_ptr<ProcessedScreenshot> last = m_deps.appState.lastScreenshot();
        last && last->id() == screenshot->id() && last->generation() > screenshot->generation())
        screenshot = std::move(last);
    // The panel's own pixels, which a redaction saved since has masked, are never written again.
    if (action != CaptureQuickAction::dismiss && !m_deps.acceptsPixelsOf(*screenshot)) {
        // Dismissing is exempt from the test above because it writes no pixels: a panel can be
        // closed whatever has become of its capture.
        m_deps.appState.setStatusMessage(
            messageFor(std::make_exception_ptr(SupersededImageError())));
        return;
    }
    // Must come before the switch: the commands dispatched below carry no screenshot of their own.
    // It receives a copy of the pointer, so the cases can still move theirs.
    m_deps.appState.setLastScreenshot(screenshot);
    switch (action) {
        case CaptureQuickAction::copy:
            performCopy(std::move(screenshot), CopyMode::image, true,
                        QStringLiteral("Copied image"));
            break;
        case CaptureQuickAction::save:
            performSave(std::move(screenshot), true, QStringLiteral("Saved to disk"));
            break;
        case CaptureQuickAction::markdown:
            performCopy(std::move(screenshot), CopyMode::markdown, true,
                        QStringLiteral("Copied as Markdown"));
            break;
        case CaptureQuickAction::citation:
            performCopy(std::move(screenshot), CopyMode::citation, true,
                        QStringLiteral("Copied with citation"));
            break;
        case CaptureQuickAction::annotate:
            m_deps.dispatchCommand(AppCommand::annotateLastCapture);
            break;
        case CaptureQuickAction::pin:
            m_deps.dispatchCommand(AppCommand::pinScreenshot);
            break;
        case CaptureQuickAction::beautify:
            m_deps.dispatchCommand(AppCommand::beautifyLastCapture);
            break;
        case CaptureQuickAction::redact:
            m_deps.dispatchCommand(AppCommand::redactLastCapture);
            break;
        case CaptureQuickAction::dismiss:
            m_deps.dismissQuickAccess();
            break;
    }
}

// ---- Tasks ----

void CaptureDistributionService::performCopy(std::shared_ptr<ProcessedScreenshot> screenshot,
                                             CopyMode mode, bool showsShareTip,
                                             QString successMessage) {
    // The task takes the operations and the screenshot by value and the service only weakly. If
    // the service goes away, a copy under way still runs to its end, but its outcome is no longer
    // reported.
    std::weak_ptr<CaptureDistributionService> weakSelf = weak_from_this();
    auto copy = m_deps.copyToClipboard;
    auto accepts = m_deps.acceptsPixelsOf;
    spawn([weakSelf, copy, accepts, screenshot, mode, showsShareTip,
           successMessage](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            // Asked as the task runs, just before the write, since a redaction may have been saved
            // after the command was given. For the copy commands this is the only such test.
            // Throwing sends the refusal down the same road as a failed copy.
            if (!accepts(*screenshot)) throw SupersededImageError();
            QCoro::Task<void> copying = copy(screenshot, mode);
            co_await std::move(copying);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached after success and failure alike: AppState, the tip and the service's lifetime
        // are dealt with on the main thread only.
        co_await resumeOnMainThread();
        const auto self = weakSelf.lock();
        if (!self) co_return;
        if (failure) {
            // The cached PNG bytes stay for the next attempt.
            distributionLogger().error("Clipboard copy failed: {}",
                                       {CaptureExecutionService::localizedDescription(failure)});
            self->m_deps.appState.setStatusMessage(messageFor(failure));
            co_return;
        }
        // Past this point the copy has succeeded, so the cached bytes are no longer needed for a
        // retry.
        screenshot->releaseCachedPNGData();
        if (showsShareTip) self->m_deps.showTip(ContextualOnboardingTip::share);
        self->m_deps.appState.setStatusMessage(successMessage);
    });
}

void CaptureDistributionService::performSave(std::shared_ptr<ProcessedScreenshot> screenshot,
                                             bool showsShareTip, QString successMessage) {
    // Follows the pattern of performCopy: operation and screenshot by value, service weakly,
    // failure kept for the main thread. The saved path that the operation returns is not used
    // here.
    std::weak_ptr<CaptureDistributionService> weakSelf = weak_from_this();
    auto save = m_deps.saveCapture;
    spawn([weakSelf, save, screenshot, showsShareTip,
           successMessage](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            QCoro::Task<QString> saving = save(screenshot);
            (void)co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await resumeOnMainThread();
        const auto self = weakSelf.lock();
        if (!self) co_return;
        if (failure) {
            self->reportSaveFailure(screenshot, failure);
            co_return;
        }
        screenshot->releaseCachedPNGData();
        self->finishSave(screenshot, showsShareTip, successMessage);
    });
}

// Runs on the main thread after a successful save. Besides the tip and the status, it makes up for
// an enrichment that has not run yet or has failed.
void CaptureDistributionService::finishSave(const std::shared_ptr<ProcessedScreenshot>& screenshot,
                                            bool showsShareTip, const QString& successMessage) {
    if (showsShareTip) m_deps.showTip(ContextualOnboardingTip::share);
    // A screenshot without a recorded phase counts as rawPreviewReady, that is, as not enriched
    // yet. So a capture that AppState has no phase for still gets its enrichment when it is saved
    // without text.
    const CapturePreviewPhase phase = m_deps.appState.previewPhasesByScreenshotID().value(
        screenshot->id(), CapturePreviewPhase::rawPreviewReady);
    const bool hasText = screenshot->ocrText().has_value() && !screenshot->ocrText()->isEmpty();
    const bool enrichmentOutstanding = phase == CapturePreviewPhase::rawPreviewReady ||
                                       phase == CapturePreviewPhase::enrichmentFailed;
    if (enrichmentOutstanding && !hasText) {
        // The phase changes before the job is queued. A second save of the same capture then finds
        // enrichmentPending, which is not outstanding, and does not queue the job twice.
        m_deps.appState.setPreviewPhase(CapturePreviewPhase::enrichmentPending, screenshot->id());
        m_deps.enqueueEnrichment(screenshot);
    }
    m_deps.appState.setStatusMessage(successMessage);
}

// Tells of the failure in the log, in the status line and, if that operation was given, in a place
// of its own. The screenshot goes along with the error so that the receiver can offer another
// save.
void CaptureDistributionService::reportSaveFailure(
    const std::shared_ptr<ProcessedScreenshot>& screenshot, const std::exception_ptr& error) {
    distributionLogger().error("File save failed: {}",
                               {CaptureExecutionService::localizedDescription(error)});
    m_deps.appState.setStatusMessage(QStringLiteral("Save failed: ") + messageFor(error));
    // The panel that was picked is gone and the status line sits under the tray's menu.
    if (m_deps.reportSaveFailure) m_deps.reportSaveFailure(screenshot, error);
}

}  // namespace tavrine
