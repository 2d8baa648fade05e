/*
 * Turns application commands into calls on injected closures or into feature windows. A command
 * enters at handle, which passes the kinds it does not know to handleLastCaptureCommand; from
 * there it ends in a routing closure, or in a show method that gives a presenter a window
 * configuration and a factory for the view. Commands on the last capture take the screenshot from
 * the application state when they start, and hold it by shared pointer across asynchronous work.
 * PII scans, annotation saves and permission checks run as spawned coroutines and report through
 * the state or by opening a window. Apart from the clock, a dependency may be left out, and the
 * step that needs it is then skipped.
 */
#include "app/AppCommandController.h"

#include <algorithm>
#include <stdexcept>

#include "editing/AnnotationWindowController.h"
#include "history/window/HistoryWindowController.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// The logger is built on the first call and kept for the rest of the run, so it does not depend on
// the order in which static objects are initialised.
const Logger& historyUILogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("HistoryUI"));
    return logger;
}

// Calling an empty std::function throws std::bad_function_call, so a closure that was never set
// makes its command do nothing. It fits only closures without arguments; those that take some are
// tested where they are called.
template <typename F>
void call(const F& f) {
    if (f) f();
}

}  // namespace

AppCommandController::AppCommandController(FeatureWindowController& onboarding,
                                           FeatureWindowController& history,
                                           FeatureWindowController& annotation,
                                           Routing routingRecord, Dependencies dependencies)
    : onboardingController(onboarding),
      historyController(history),
      annotationController(annotation),
      routing(std::move(routingRecord)),
      annotationLogger(QStringLiteral("com.tavrine.app"), QStringLiteral("Annotation")),
      m_env(std::move(dependencies)) {
    // The test reads m_env because the parameter has already been moved from. showHistory uses the
    // clock without testing it, so a null one has to be rejected here.
    if (!m_env.clock) throw std::invalid_argument("AppCommandController needs a clock");
}

// Null both when there is no state and when the state has no last screenshot; callers treat the
// two alike and stop.
std::shared_ptr<ProcessedScreenshot> AppCommandController::lastScreenshot() const {
    return m_env.state ? m_env.state->lastScreenshot() : nullptr;
}

void AppCommandController::setStatus(const QString& text) {
    if (m_env.state) m_env.state->setStatusMessage(text);
}

void AppCommandController::reportOutcome(const QString& text) {
    if (m_env.state) m_env.state->reportOutcome(text);
}

// The size is in device-independent units, as showAnnotation computes it, not in pixels.
WindowConfiguration AppCommandController::annotationWindowConfiguration(const QSizeF& size) {
    return AnnotationWindowController::windowConfiguration(size);
}

WindowConfiguration AppCommandController::beautifyWindowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Beautify Screenshot");
    c.contentSize = QSizeF(640, 520);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::resizable;
    c.minSize = QSizeF(480, 400);
    c.frameAutosaveName = QStringLiteral("TavrineBeautifyPreview");
    c.sharingType = WindowConfiguration::sharingNone;
    return c;
}

WindowConfiguration AppCommandController::redactionReviewWindowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Review Detected PII");
    c.contentSize = QSizeF(600, 500);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::resizable;
    c.minSize = QSizeF(480, 400);
    c.frameAutosaveName = QStringLiteral("TavrineRedactionReview");
    c.sharingType = WindowConfiguration::sharingNone;
    return c;
}

WindowConfiguration AppCommandController::historyWindowConfiguration() {
    // The history window is described once, by its own controller.
    return HistoryWindowController::windowConfiguration();
}

// Unlike the beautify and review windows, this one is not resizable, so it sets neither a minimum
// size nor an autosave name.
WindowConfiguration AppCommandController::onboardingWindowConfiguration() {
    WindowConfiguration c;
    c.title = QStringLiteral("Welcome to Tavrine");
    c.contentSize = QSizeF(560, 480);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable;
    c.sharingType = WindowConfiguration::sharingReadOnly;
    return c;
}

// Maps a passive status to a step, using the onboarding flag only for the two granted cases. For
// example, working gives completed to a user who has finished onboarding and readyForFirstCapture
// to one who has not, while denied gives grantScreenRecording to both.
OnboardingFlowState AppCommandController::repairStep(ScreenRecordingState status, bool completed) {
    switch (status) {
        case ScreenRecordingState::denied:
            return OnboardingFlowState::grantScreenRecording;
        case ScreenRecordingState::grantedNeedsValidation:
            return completed ? OnboardingFlowState::repairStalePermissionRecord
                             : OnboardingFlowState::readyForFirstCapture;
        case ScreenRecordingState::working:
            return completed ? OnboardingFlowState::completed
                             : OnboardingFlowState::readyForFirstCapture;
        case ScreenRecordingState::needsRelaunch:
        case ScreenRecordingState::staleRecord:
        case ScreenRecordingState::repairing:
        case ScreenRecordingState::configurationFailed:
            return OnboardingFlowState::repairStalePermissionRecord;
    }
    // Reached only by a value outside the cases above. Leaving default out of the switch lets the
    // compiler warn when a new state has no case, and this return keeps the function from ending
    // without a value.
    return OnboardingFlowState::repairStalePermissionRecord;
}

void AppCommandController::handle(const AppCommand& command) {
    assertMainThread("AppCommandController::handle");
    using K = AppCommand::Kind;
    switch (command.kind()) {
        // This closure takes the mode and the delay, so it cannot go through call and is tested
        // here.
        case K::captureDelayed:
            if (routing.captureDelayed) routing.captureDelayed(command.mode(), command.seconds());
            return;
        case K::captureArea:
            return call(routing.captureArea);
        case K::captureWindow:
            return call(routing.captureWindow);
        case K::captureFullscreen:
            return call(routing.captureFullscreen);
        case K::captureRepeat:
            return call(routing.captureRepeat);
        case K::cancelDelayedCapture:
            return call(routing.cancelDelayedCapture);
        case K::showHistory:
            return showHistory();
        case K::showSettings:
            return call(m_env.showPreferences);
        case K::showPermissionRepair:
            return openPermissionRepair();
        // The result is ignored: a kind that neither switch knows is dropped without a message.
        default:
            handleLastCaptureCommand(command);
            return;
    }
}

// The result tells whether the kind belongs here, not whether anything happened: with no last
// screenshot, or with an empty closure, it is still true.
bool AppCommandController::handleLastCaptureCommand(const AppCommand& command) {
    using K = AppCommand::Kind;
    switch (command.kind()) {
        case K::copyLastImage:
            call(routing.copyLastImage);
            return true;
        case K::copyLastAsMarkdown:
            call(routing.copyLastAsMarkdown);
            return true;
        case K::copyLastWithCitation:
            call(routing.copyLastWithCitation);
            return true;
        case K::copyLastOCRText:
            call(routing.copyLastOCRText);
            return true;
        case K::saveLastCapture:
            call(routing.saveLastCapture);
            return true;
        case K::annotateLastCapture: {
            auto shot = lastScreenshot();
            // The command counts as taken, but without a screenshot neither the tip nor the editor
            // appears.
            if (!shot) return true;
            if (routing.showTip) routing.showTip(ContextualOnboardingTip::edit);
            showAnnotation(shot);
            return true;
        }
        case K::pinScreenshot: {
            auto shot = lastScreenshot();
            if (shot && m_env.pin) m_env.pin(shot);
            return true;
        }
        case K::beautifyLastCapture: {
            auto shot = lastScreenshot();
            if (!shot) return true;
            if (routing.showTip) routing.showTip(ContextualOnboardingTip::edit);
            showBeautify(shot);
            return true;
        }
        // reviewPII looks up the screenshot and shows the tip itself, so neither is done here.
        case K::redactLastCapture:
            reviewPII();
            return true;
        default:
            return false;
    }
}

void AppCommandController::showAnnotation(std::shared_ptr<ProcessedScreenshot> shot) {
    if (!m_env.makeAnnotationView) return;
    // Pixels divided by the image's device pixel ratio: a 2880 by 1800 image with ratio 2 asks for
    // a window for 1440 by 900.
    const QSizeF size = shot->image().deviceIndependentSize();
    auto alive = m_alive;
    // The factory captures locals by reference, so it may run only while show is running. The save
    // handler inside it is called later, from the editor, and therefore holds its own copy of the
    // screenshot pointer.
    annotationController.presenter.show(
        annotationWindowConfiguration(size), true, [&]() -> QWidget* {
            return m_env.makeAnnotationView(
                shot, annotationController,
                [this, alive, shot](QImage annotated, AnnotationSaveFinished finished) {
                    if (*alive) saveAnnotatedImage(annotated, shot, std::move(finished));
                });
        });
}

void AppCommandController::showBeautify(std::shared_ptr<ProcessedScreenshot> shot) {
    if (!m_env.beautifyPresenter || !m_env.makeBeautifyView) return;
    m_env.beautifyPresenter->showWidget(beautifyWindowConfiguration(), true,
                                        [&]() -> QWidget* { return m_env.makeBeautifyView(shot); });
}

void AppCommandController::showRedactionReview(std::shared_ptr<ProcessedScreenshot> shot,
                                               QList<PIIDetection> detections) {
    // Both the presenter and the view maker are needed; if either is missing, the findings are not
    // shown and nothing is reported.
    if (!m_env.redactionReviewPresenter || !m_env.makeRedactionReviewView) return;
    m_env.redactionReviewPresenter->showWidget(
        redactionReviewWindowConfiguration(), true,
        [&]() -> QWidget* { return m_env.makeRedactionReviewView(shot, detections); });
}

void AppCommandController::showHistory() {
    if (routing.showTip) routing.showTip(ContextualOnboardingTip::history);
    // Taken after the tip, so the measured time covers only the presenter's work, including the
    // making of the view.
    const SteadyTime t0 = m_env.clock->steadyNow();
    const bool created = historyController.presenter.show(
        historyWindowConfiguration(), true,
        [&]() -> QWidget* { return m_env.makeHistoryView ? m_env.makeHistoryView() : nullptr; });
    // When show returns false nothing is logged or recorded, which keeps such calls out of the
    // opening times.
    if (!created) return;
    // Seconds to milliseconds: 0.25 s is logged and recorded as 250.
    const double elapsed = secondsBetween(t0, m_env.clock->steadyNow()) * 1000.0;
    historyUILogger().debug("history_window_open_ms={}", {elapsed});
    if (historyController.metricsRecorder)
        historyController.metricsRecorder->record(PerformanceMetricStage::historyWindowOpen,
                                                  elapsed);
}

void AppCommandController::showOnboarding(OnboardingFlowState state) {
    onboardingController.presenter.show(onboardingWindowConfiguration(), true, [&]() -> QWidget* {
        return m_env.makeOnboardingView ? m_env.makeOnboardingView(state, onboardingController)
                                        : nullptr;
    });
}

void AppCommandController::reviewPII() {
    auto shot = lastScreenshot();
    if (!shot) return;
    if (routing.showTip) routing.showTip(ContextualOnboardingTip::edit);
    // Stored findings only once the screenshot's enrichment has ended: while a job runs, the
    // findings stored may be those of pixels its file no longer holds (a job of the image before
    // an edit, ending after it), so the image is scanned as it is.
    if (m_env.state && m_env.state->previewPhasesByScreenshotID().value(shot->id()) !=
                           CapturePreviewPhase::enrichmentPending) {
        const auto& results = m_env.state->piiResultsByScreenshotID();
        auto it = results.find(shot->id());
        // An empty stored list does not settle the matter: it falls through to a new scan, as a
        // missing entry does.
        if (it != results.end() && !it->detections.isEmpty()) {
            showRedactionReview(shot, it->detections);
            return;
        }
    }
    if (!m_env.detectPII) return;
    auto alive = m_alive;
    spawn([this, alive, shot](CancelToken) -> QCoro::Task<void> {
        // The result has three meanings: no value is a failed recognition, an empty list is a scan
        // that found nothing, and anything else opens the review. The emptiness test may only
        // follow the test for a value.
        const auto detections = co_await m_env.detectPII(shot->cgImage());
        if (!*alive) co_return;
        // Nothing else shows for these: they are told where the user looks.
        if (!detections)
            reportOutcome(QStringLiteral("PII detection failed"));
        else if (detections->isEmpty())
            reportOutcome(QStringLiteral("No PII detected"));
        else
            showRedactionReview(shot, *detections);
    });
}

void AppCommandController::saveAnnotatedImage(const QImage& annotated,
                                              std::shared_ptr<ProcessedScreenshot> shot,
                                              AnnotationSaveFinished finished) {
    // Nothing is started here, so the callback gets false with an empty message and the status
    // line keeps its text.
    if (annotated.isNull() || !shot || !m_env.saveDerivedImage) {
        if (finished) finished(false, QString());
        return;
    }
    auto alive = m_alive;
    spawn([this, alive, annotated, shot,
           finished = std::move(finished)](CancelToken) -> QCoro::Task<void> {
        const DerivedImageSave result =
            co_await m_env.saveDerivedImage(annotated, shot, QStringLiteral("annotated"));
        if (!*alive) co_return;
        QString status;
        switch (result.outcome) {
            case DerivedImageSave::Outcome::saved:
                status = QStringLiteral("Annotated image saved");
                break;
            // A cancelled save is told to the callback as not saved, like a failed one; only the
            // message tells them apart.
            case DerivedImageSave::Outcome::cancelled:
                status = QStringLiteral("Annotation save cancelled");
                break;
            case DerivedImageSave::Outcome::failed:
                annotationLogger.error("Failed to save annotated image: {}",
                                       {result.errorDescription});
                status = QStringLiteral("Overwrite failed: ") + result.errorDescription;
                break;
        }
        setStatus(status);
        // The message is passed on success too, so the callback must go by the flag and not by
        // whether the text is empty.
        if (finished) finished(result.outcome == DerivedImageSave::Outcome::saved, status);
    });
}

void AppCommandController::openPermissionRepair() {
    // The location check comes first and ends the command, so no permission status is read for a
    // copy outside the applications folder. Without the closure the check is skipped.
    if (m_env.runsFromApplicationsFolder && !m_env.runsFromApplicationsFolder()) {
        showOnboarding(OnboardingFlowState::installRequired);
        return;
    }
    auto alive = m_alive;
    spawn([this, alive](CancelToken) -> QCoro::Task<void> {
        if (m_env.publishedPermissionStatus) {
            // These four states lead to the same step as in repairStep, whatever the onboarding
            // flag says, so the window opens without waiting for a refresh. The other states go on
            // to a fresh status.
            switch (m_env.publishedPermissionStatus()) {
                case ScreenRecordingState::needsRelaunch:
                case ScreenRecordingState::staleRecord:
                case ScreenRecordingState::repairing:
                case ScreenRecordingState::configurationFailed:
                    showOnboarding(OnboardingFlowState::repairStalePermissionRecord);
                    co_return;
                default:
                    break;
            }
        }
        if (!m_env.refreshPassiveStatus) co_return;
        const ScreenRecordingState status = co_await m_env.refreshPassiveStatus();
        if (!*alive) co_return;
        // Read after the wait, so it reflects the settings at the moment the window opens. Without
        // settings, onboarding counts as not completed, and a working status then opens
        // readyForFirstCapture.
        const bool completed = m_env.settings && m_env.settings->hasCompletedOnboarding();
        showOnboarding(repairStep(status, completed));
    });
}

}  // namespace tavrine
