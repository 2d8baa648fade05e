#pragma once

#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "model/CaptureContext.h"
#include "model/CaptureMode.h"
#include "model/CapturePreset.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

class AppSettings;
class AppState;
class CaptureDistributionServicing;
class CaptureEnrichmentServicing;
class CaptureMetricsRecorder;
class CaptureRequestResolver;
class ProcessedScreenshot;

// Turns one capture request, whose pixels are about to be taken, into a finished screenshot:
// resolves the request, takes the image through the capture step its caller supplies, processes
// it, presents it (preview phase, last screenshot, "Captured!", quick-access panel,
// "captureCompleted"), copies it, plays the sound and starts the automatic save. Owns the two
// failure roads: missing permission (handed to the permission coordinator) and every other error
// (log and status line). Every run ends with the state no longer capturing and without a request
// id. Holds no state between runs. Main thread only.
class CaptureExecutionService final : public std::enable_shared_from_this<CaptureExecutionService> {
public:
    using Session = CapturePerformanceRecorder::Session;
    using CaptureStep = std::function<QCoro::Task<QImage>()>;
    using ProcessImageFunction = std::function<QCoro::Task<std::shared_ptr<ProcessedScreenshot>>(
        QImage image, CaptureContext context, bool smartCrop)>;
    using PersistArtifactFunction = std::function<QCoro::Task<void>(
        std::shared_ptr<ProcessedScreenshot> screenshot, CapturePreset preset)>;
    using PermissionFailureHandler = std::function<QCoro::Task<void>(CaptureMode mode)>;
    using ShowQuickAccessFunction = std::function<void(std::shared_ptr<ProcessedScreenshot>)>;
    using PostNotificationFunction =
        std::function<void(const QString& name, const QVariantMap& userInfo)>;
    // Tells the user, outside our windows, that the automatic save of the screenshot failed.
    using ReportSaveFailureFunction =
        std::function<void(std::shared_ptr<ProcessedScreenshot> screenshot, std::exception_ptr)>;

    struct Dependencies {
        AppSettings& settings;
        AppState& appState;
        std::shared_ptr<CaptureRequestResolver> requestResolver;
        std::shared_ptr<CaptureDistributionServicing> distributionService;
        std::shared_ptr<CaptureEnrichmentServicing> enrichmentService;
        CapturePerformanceRecorder& capturePerformanceRecorder;
        ProcessImageFunction processImage;
        PersistArtifactFunction persistArtifact;
        PermissionFailureHandler handlePermissionFailure;
        ShowQuickAccessFunction showQuickAccess;
        PostNotificationFunction postNotification;
        CaptureMetricsRecorder& metricsRecorder;
        Logger logger;
        Clock& clock;
        Scheduler& scheduler;
        ReportSaveFailureFunction reportSaveFailure = {};
        // Called when a run has ended (its file saved, when it is saved): readies the next
        // capture in the background. May be empty.
        std::function<void()> prepareNextCapture;
    };

    explicit CaptureExecutionService(Dependencies dependencies);

    // The whole run for a mode, the request's timeline session (when there is one) and the
    // capture step. Never throws; every outcome goes to the state, the log, the metrics and the
    // timeline.
    QCoro::Task<void> run(CaptureMode mode, std::optional<Session> session,
                          CaptureStep captureStep);

    // The short text for the log and the sentence for the status line of a failed capture step.
    static QString captureFailureLogText(std::exception_ptr error, const QString& operation);
    static QString captureFailureUserText(std::exception_ptr error, const QString& operation);
    // An error's own description as it comes (for clipboard and save failures).
    static QString localizedDescription(std::exception_ptr error);

    const Dependencies& dependencies() const { return m_deps; }

private:
    struct Resolved;
    static QCoro::Task<void> saveTask(std::weak_ptr<CaptureExecutionService> weakSelf,
                                      std::shared_ptr<ProcessedScreenshot> screenshot,
                                      CapturePreset preset, std::optional<Session> session);
    // Shows the result; its time on screen is counted from runStart, the moment the user's
    // choice (a selection's mouse-up, a picked window, the end of a countdown) started the run.
    void presentResult(const std::shared_ptr<ProcessedScreenshot>& screenshot,
                       const std::optional<Session>& session, SteadyTime runStart);
    QCoro::Task<void> clipboardStage(std::shared_ptr<ProcessedScreenshot> screenshot,
                                     CopyMode copyMode, std::optional<Session> session);
    void startDiskSave(std::shared_ptr<ProcessedScreenshot> screenshot, const CapturePreset& preset,
                       const std::optional<Session>& session);
    QCoro::Task<bool> diskSaveStage(std::shared_ptr<ProcessedScreenshot> screenshot,
                                    CapturePreset preset, std::optional<Session> session);
    QCoro::Task<void> handleNoPermission(CaptureMode mode, std::optional<Session> session);
    void handleCaptureFailure(std::exception_ptr error, const std::optional<Session>& session);
    void finishSession(const std::optional<Session>& session);
    double millisecondsSince(SteadyTime start) const;

    Dependencies m_deps;
};

}  // namespace tavrine
