/*
 * run() takes each capture through its stages in one coroutine, and each stage keeps its exception
 * in an exception_ptr so that the failure is handled after the catch block. A capture or
 * processing failure ends the run early, while a clipboard or save failure only reaches the log
 * and the user, because the screenshot already exists. The stages share one ProcessedScreenshot: a
 * background task fills its PNG cache, and the cache is released once the copy and the save are
 * over. The save is a separate spawned task, so the timeline session is finished there when saving
 * is on, and in run() or a failure handler otherwise.
 */
#include "capture/pipeline/CaptureExecutionService.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "capture/output/FileOrganizer.h"
#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture/pipeline/CaptureRequestResolver.h"
#include "capture/pipeline/DistributionServicing.h"
#include "capture/pipeline/EnrichmentServicing.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "model/AppCommand.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine {

namespace {

using Event = CapturePerformanceRecorder::Event;

// The type's name without namespaces, as a person would write it.
QString unqualifiedTypeName(const std::type_info& type) {
    // __cxa_demangle allocates its result with malloc when it gets no buffer, so the text is
    // copied into the QString and then freed. If demangling fails, the raw type name is used
    // instead; freeing a null pointer does nothing.
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    // Cut the namespaces of the outermost name only (template arguments keep theirs).
    const qsizetype bracket = name.indexOf(QLatin1Char('<'));
    // The last "::" is looked for before the first '<' only, but the cut is made in the full name.
    // "a::Box<b::Item>" gives the head "a::Box", its colons are at 1, and mid(3) returns
    // "Box<b::Item>". Searching the whole name would leave "Item>".
    const QString head = bracket < 0 ? name : name.left(bracket);
    const qsizetype colons = head.lastIndexOf(QLatin1String("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

const QString kTryAgainTail = QStringLiteral("If it keeps happening, restart Tavrine.");

// An error's description for the log, which names no folder of the user's.
QString descriptionWithoutFolder(std::exception_ptr error, const QString& description) {
    try {
        // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be
        // null here, since rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const FileSystemError& e) {
        return e.descriptionWithoutFolder();
    } catch (...) {
        return description;
    }
}

}  // namespace

// Dependencies holds the settings, state, recorders, clock and scheduler as references, so moving
// the struct takes no ownership of them: they must outlive the service.
CaptureExecutionService::CaptureExecutionService(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

// A null pointer is accepted and gives an empty text, as does an exception that is not a
// std::exception. The CaptureError clause comes first because handlers are tried in order and its
// own description should win over what().
QString CaptureExecutionService::localizedDescription(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

// The error must not be null. A TimeoutError is logged through CaptureError::timeout, so that it
// reads like the capture errors. Other standard exceptions get their dynamic type as a prefix:
// std::runtime_error("disk") becomes "runtime_error: disk".
QString CaptureExecutionService::captureFailureLogText(std::exception_ptr error,
                                                       const QString& operation) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        return e.logDescription();
    } catch (const TimeoutError&) {
        return CaptureError::timeout(operation).logDescription();
    } catch (const std::exception& e) {
        return unqualifiedTypeName(typeid(e)) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("UnknownError: ");
    }
}

// The error must not be null. Only a CaptureError supplies its own sentence; the what() text of
// other exceptions stays in the log. With the operation "Capture", a timeout reads "Capture timed
// out. Try again. If it keeps happening, restart Tavrine."
QString CaptureExecutionService::captureFailureUserText(std::exception_ptr error,
                                                        const QString& operation) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        return e.errorDescription();
    } catch (const TimeoutError&) {
        return operation + QStringLiteral(" timed out. Try again. ") + kTryAgainTail;
    } catch (...) {
        return operation + QStringLiteral(" failed before an image was produced. Try again. ") +
               kTryAgainTail;
    }
}

// Uses the steady clock, so a change of the wall time does not distort a duration; 0.25 seconds
// gives 250.0.
double CaptureExecutionService::millisecondsSince(SteadyTime start) const {
    return secondsBetween(start, m_deps.clock.steadyNow()) * 1000.0;
}

// The next capture is prepared even when the request had no timeline session. Events recorded for
// the session after this call are ignored, so this must be the last step of a run.
void CaptureExecutionService::finishSession(const std::optional<Session>& session) {
    if (session) m_deps.capturePerformanceRecorder.finishSession(*session);
    if (m_deps.prepareNextCapture) m_deps.prepareNextCapture();
}

// The parameters are taken by value because the coroutine suspends, and references to the caller's
// arguments might not last until it resumes.
QCoro::Task<void> CaptureExecutionService::run(CaptureMode mode, std::optional<Session> session,
                                               CaptureStep captureStep) {
    // The service stays alive until its run is over.
    const auto self = shared_from_this();
    const Logger& log = m_deps.logger;
    // Taken before the request is resolved, so the total and the time to the visible preview
    // include resolving, capturing and processing.
    const SteadyTime runStart = m_deps.clock.steadyNow();
    log.info(QStringLiteral("Starting capture: mode={}"), {mode.rawValue()});

    // Resolved once for the whole run: the later stages read the preset, the capture context and
    // the crop flag from this result.
    const CaptureRequestResolution resolution = m_deps.requestResolver->resolve(mode);

    // Capture stage.
    const SteadyTime captureStart = m_deps.clock.steadyNow();
    QImage image;
    std::exception_ptr failure;
    try {
        // Calling an empty std::function would throw bad_function_call; throwing a CaptureError
        // instead lets the failure carry its own description.
        if (!captureStep) throw CaptureError::captureFailed(QStringLiteral("No capture step"));
        image = co_await captureStep();
    } catch (...) {
        // The exception is only stored here, because C++ forbids co_await inside a catch block and
        // the permission handler has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        // Stays false for every other kind of CaptureError and for all other exception types,
        // which sends them to the general failure handler.
        bool noPermission = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CaptureError& e) {
            noPermission = e.kind() == CaptureError::Kind::noPermission;
        } catch (...) {
        }
        if (noPermission)
            co_await handleNoPermission(mode, session);
        else
            handleCaptureFailure(failure, session);
        // The handlers have already cleared the capturing flag. The request id goes only now,
        // after the permission handler has been awaited.
        m_deps.appState.setCurrentCaptureRequestID(std::nullopt);
        co_return;
    }
    log.info(QStringLiteral("Capture succeeded: {}x{}"), {image.width(), image.height()});
    const double captureMs = millisecondsSince(captureStart);
    log.debug(QStringLiteral("Capture stage completed in {} ms"), {captureMs});
    m_deps.metricsRecorder.record(PerformanceMetricStage::capture, captureMs);
    // The two events measure from different starts. If the session began at 0 ms, the capture step
    // at 300 ms and the image came at 420 ms, screenshotDuration is 120 and captureImageReady is
    // 420.
    if (session) {
        m_deps.capturePerformanceRecorder.record(Event::screenshotDuration, *session, captureMs);
        m_deps.capturePerformanceRecorder.mark(Event::captureImageReady, *session);
    }

    // Process stage.
    const SteadyTime processStart = m_deps.clock.steadyNow();
    std::shared_ptr<ProcessedScreenshot> screenshot;
    try {
        screenshot = co_await m_deps.processImage(image, resolution.captureContext,
                                                  resolution.smartCropEnabled);
        // A null result becomes an ordinary failure here, since everything after this stage
        // dereferences the screenshot.
        if (!screenshot)
            throw CaptureError::captureFailed(QStringLiteral("Processing gave no image"));
    } catch (...) {
        // Processing does not fail in practice; if it ever does, the request still ends.
        failure = std::current_exception();
    }
    // No permission check is made at this point: every processing error takes the general failure
    // road.
    if (failure) {
        handleCaptureFailure(failure, session);
        m_deps.appState.setCurrentCaptureRequestID(std::nullopt);
        co_return;
    }
    const double processMs = millisecondsSince(processStart);
    log.debug(QStringLiteral("Image processing completed in {} ms"), {processMs});
    m_deps.metricsRecorder.record(PerformanceMetricStage::process, processMs);
    // Set before the screenshot is handed to the state and the panel, so they receive it with its
    // preset name.
    screenshot->setPresetName(resolution.preset.name);

    // The PNG that the clipboard and the save need is encoded in the background while the result
    // is shown on this thread; both then take the bytes it cached.
    const CopyMode copyMode = resolution.preset.copyMode;
    std::optional<QCoro::Task<void>> encoding;
    // Encoding starts when something will read the PNG. With automatic saving off and a copy mode
    // other than image or multiFormat, the optional stays empty and no work is done.
    if (m_deps.settings.autoSaveToDisk() ||
        (m_deps.settings.autoCopyToClipboard() &&
         (copyMode == CopyMode::image || copyMode == CopyMode::multiFormat))) {
        // The lambda holds its own shared_ptr, so the screenshot lives as long as the worker needs
        // it. The return value is dropped because the call is made to fill the cache.
        auto encode = [screenshot] { static_cast<void>(screenshot->pngData()); };
        encoding = runInBackground(std::move(encode));
    }

    presentResult(screenshot, session, runStart);

    // Measured before the encoding is awaited, so the total ends with the presentation and leaves
    // out the clipboard and the save.
    const double totalMs = millisecondsSince(runStart);
    log.info(QStringLiteral("Capture pipeline finished in {} ms"), {totalMs});
    m_deps.metricsRecorder.record(PerformanceMetricStage::total, totalMs);

    // The copy must wait for this: it then finds the cached bytes, and the cache cannot be
    // released while the worker is still filling it.
    if (encoding) {
        try {
            co_await *encoding;
        } catch (...) {
            // The clipboard stage or the save meets the failure again and reports it.
        }
    }

    co_await clipboardStage(screenshot, resolution.preset.copyMode, session);

    // With saving on, the cache and the session are left alone here, because the save task still
    // needs both and ends them itself.
    if (m_deps.settings.autoSaveToDisk()) {
        startDiskSave(screenshot, resolution.preset, session);
    } else {
        // The clipboard holds its own reference to the PNG bytes; the screenshot need not.
        screenshot->releaseCachedPNGData();
        // Nothing is enriched until the user saves the screenshot; that save queues it.
        m_deps.appState.setPreviewPhase(CapturePreviewPhase::rawPreviewReady, screenshot->id());
        finishSession(session);
    }

    // Reached only on success. A failed run has its flag cleared by its handler and its id cleared
    // before the early return.
    m_deps.appState.setIsCapturing(false);
    m_deps.appState.setCurrentCaptureRequestID(std::nullopt);
}

// Runs without suspending, while the PNG may still be encoding in the background. It must be
// called before run() clears the request id, which goes into the notification.
void CaptureExecutionService::presentResult(const std::shared_ptr<ProcessedScreenshot>& screenshot,
                                            const std::optional<Session>& session,
                                            SteadyTime runStart) {
    AppState& state = m_deps.appState;
    // enrichmentPending promises work that begins after a successful save. If that save fails,
    // saveTask() moves the phase back to rawPreviewReady.
    state.setPreviewPhase(m_deps.settings.autoSaveToDisk() ? CapturePreviewPhase::enrichmentPending
                                                           : CapturePreviewPhase::rawPreviewReady,
                          screenshot->id());
    // Started after the phase change, so the duration covers publishing the screenshot and the
    // call that shows the panel.
    const SteadyTime presentStart = m_deps.clock.steadyNow();
    state.setLastScreenshot(screenshot);
    state.setStatusMessage(QStringLiteral("Captured!"));
    if (m_deps.showQuickAccess) m_deps.showQuickAccess(screenshot);
    if (session) {
        m_deps.capturePerformanceRecorder.record(Event::previewPresentationDuration, *session,
                                                 millisecondsSince(presentStart));
        // From the user's choice to the panel, not from the request: the time spent choosing is
        // the user's own.
        m_deps.capturePerformanceRecorder.markSince(Event::rawPreviewVisible, *session, runStart);
    }
    const QVariantMap userInfo = captureCompletedUserInfo(state.currentCaptureRequestID());
    if (m_deps.postNotification)
        m_deps.postNotification(NotificationName::captureCompleted, userInfo);
}

// A failed copy is reported here and not passed on, so run() still goes on to the save. Only a
// successful copy leaves a duration in the metrics and the timeline.
QCoro::Task<void> CaptureExecutionService::clipboardStage(
    std::shared_ptr<ProcessedScreenshot> screenshot, CopyMode copyMode,
    std::optional<Session> session) {
    if (m_deps.settings.autoCopyToClipboard()) {
        const SteadyTime start = m_deps.clock.steadyNow();
        std::exception_ptr failure;
        try {
            co_await m_deps.distributionService->copyToClipboard(screenshot, copyMode);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            const double ms = millisecondsSince(start);
            m_deps.logger.debug(QStringLiteral("Clipboard stage completed in {} ms"), {ms});
            m_deps.metricsRecorder.record(PerformanceMetricStage::clipboard, ms);
            if (session)
                m_deps.capturePerformanceRecorder.record(Event::clipboardComplete, *session, ms);
        } else {
            const QString description = localizedDescription(failure);
            m_deps.logger.error(QStringLiteral("Clipboard copy failed: {}"), {pub(description)});
            m_deps.appState.setStatusMessage(QStringLiteral("Clipboard failed: ") + description);
        }
    }
    // Outside the copy branch on purpose: the sound marks the capture, and plays whether the copy
    // succeeded, failed or was switched off.
    if (m_deps.settings.playCaptureSound()) m_deps.distributionService->playSound();
}

void CaptureExecutionService::startDiskSave(std::shared_ptr<ProcessedScreenshot> screenshot,
                                            const CapturePreset& preset,
                                            const std::optional<Session>& session) {
    // A weak reference keeps a waiting save from prolonging the service's life. The scheduler is
    // captured separately because it is used before the weak reference is locked.
    std::weak_ptr<CaptureExecutionService> weakSelf = weak_from_this();
    Scheduler& scheduler = m_deps.scheduler;
    spawn([weakSelf, screenshot, preset, session, &scheduler](CancelToken) -> QCoro::Task<void> {
        // A task of its own: the run ends (and clears the capturing flag) before the save.
        co_await scheduler.sleep(Milliseconds(0));
        co_await saveTask(weakSelf, screenshot, preset, session);
    });
}

QCoro::Task<void> CaptureExecutionService::saveTask(std::weak_ptr<CaptureExecutionService> weakSelf,
                                                    std::shared_ptr<ProcessedScreenshot> screenshot,
                                                    CapturePreset preset,
                                                    std::optional<Session> session) {
    // If the service is gone by now, the save is dropped. Otherwise this strong reference keeps it
    // alive through the save and the closing steps.
    const auto self = weakSelf.lock();
    if (!self) co_return;
    const bool saved = co_await self->diskSaveStage(screenshot, preset, session);
    // The save wrote the PNG bytes the clipboard stage encoded; the screenshot need not keep them.
    screenshot->releaseCachedPNGData();
    // Enrichment starts only once the file has been saved; after a failure the phase leaves
    // enrichmentPending, so the preview does not wait for work that will not come.
    if (!saved)
        self->m_deps.appState.setPreviewPhase(CapturePreviewPhase::rawPreviewReady,
                                              screenshot->id());
    else
        self->m_deps.enrichmentService->enrich(screenshot);
    self->finishSession(session);
}

// Returns true only if persistArtifact finished without throwing. The caller uses the result to
// choose between enrichment and the plain preview, so errors are reported here and not rethrown.
QCoro::Task<bool> CaptureExecutionService::diskSaveStage(
    std::shared_ptr<ProcessedScreenshot> screenshot, CapturePreset preset,
    std::optional<Session> session) {
    const SteadyTime start = m_deps.clock.steadyNow();
    std::exception_ptr failure;
    try {
        co_await m_deps.persistArtifact(screenshot, preset);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        const double ms = millisecondsSince(start);
        m_deps.logger.debug(QStringLiteral("Disk save completed in {} ms"), {ms});
        m_deps.metricsRecorder.record(PerformanceMetricStage::save, ms);
        if (session) m_deps.capturePerformanceRecorder.record(Event::saveComplete, *session, ms);
        co_return true;
    }
    // The status line shows the full description, while the log gets a variant that leaves out the
    // folder when the error is a FileSystemError.
    const QString description = localizedDescription(failure);
    m_deps.logger.error(QStringLiteral("File save failed: {}"),
                        {pub(descriptionWithoutFolder(failure, description))});
    m_deps.appState.setStatusMessage(QStringLiteral("Save failed: ") + description);
    // The status line is easily missed: the desktop says it at once, with the folder and why.
    if (m_deps.reportSaveFailure) m_deps.reportSaveFailure(screenshot, failure);
    co_return false;
}

QCoro::Task<void> CaptureExecutionService::handleNoPermission(CaptureMode mode,
                                                              std::optional<Session> session) {
    m_deps.logger.error(QStringLiteral("Capture failed: no permission"));
    // Cleared before the wait, so the app does not count as capturing while the permission handler
    // runs. The session is finished only after that handler returns.
    m_deps.appState.setIsCapturing(false);
    if (m_deps.handlePermissionFailure) co_await m_deps.handlePermissionFailure(mode);
    finishSession(session);
}

void CaptureExecutionService::handleCaptureFailure(std::exception_ptr error,
                                                   const std::optional<Session>& session) {
    // Processing errors arrive here too, so a timeout or an unknown error in that stage also reads
    // as a failed "Capture".
    const QString operation = QStringLiteral("Capture");
    m_deps.logger.error(QStringLiteral("Capture failed: {}"),
                        {pub(captureFailureLogText(error, operation))});
    m_deps.appState.setStatusMessage(captureFailureUserText(error, operation));
    m_deps.appState.setIsCapturing(false);
    finishSession(session);
}

}  // namespace tavrine
