#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "model/AppCommand.h"
#include "model/CaptureMode.h"
#include "model/ContextualOnboardingTip.h"
#include "model/OnboardingFlowState.h"
#include "model/PIIDetectionResult.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {

class AppSettings;
class AppState;
class ProcessedScreenshot;

// The owner of one feature window: its single-window presenter and, for the history window, the
// recorder of its opening times.
class FeatureWindowController {
public:
    SingleWindowPresenter<QWidget> presenter;
    std::unique_ptr<CaptureMetricsRecorder> metricsRecorder;
};

// Carries out every AppCommand that reaches the application's command handler. Capture, copy and
// save commands go to the routing closures; window commands open their windows here. Main thread.
class AppCommandController {
public:
    // The closures through which the controller reaches the capture pipeline's entry and
    // distribution services and the tips controller.
    struct Routing {
        std::function<void()> captureArea;
        std::function<void()> captureWindow;
        std::function<void()> captureFullscreen;
        std::function<void()> captureRepeat;
        std::function<void(CaptureMode, int)> captureDelayed;
        std::function<void()> cancelDelayedCapture;
        std::function<void()> copyLastImage;
        std::function<void()> copyLastAsMarkdown;
        std::function<void()> copyLastWithCitation;
        std::function<void()> copyLastOCRText;
        std::function<void()> saveLastCapture;
        std::function<void(ContextualOnboardingTip)> showTip;
    };

    // How the save of an annotated image ended.
    struct DerivedImageSave {
        enum class Outcome { saved, cancelled, failed };
        Outcome outcome = Outcome::saved;
        QString errorDescription;  // for failed
    };

    // Told when the save of an annotated image has ended: whether it succeeded, and otherwise the
    // status text it left (empty when nothing was reported).
    using AnnotationSaveFinished = std::function<void(bool saved, const QString& message)>;
    // The annotation editor's save handler: the flattened image and whom to tell at the end.
    using AnnotationSaveHandler = std::function<void(QImage, AnnotationSaveFinished)>;

    // The views and services of the other subsystems that the controller opens or awaits. The
    // clock is required.
    struct Dependencies {
        AppState* state = nullptr;
        AppSettings* settings = nullptr;
        Clock* clock = nullptr;
        // Views, made only when a new window is built.
        std::function<QWidget*(OnboardingFlowState, FeatureWindowController&)> makeOnboardingView;
        std::function<QWidget*()> makeHistoryView;
        std::function<QWidget*(std::shared_ptr<ProcessedScreenshot>, FeatureWindowController&,
                               AnnotationSaveHandler onSave)>
            makeAnnotationView;
        std::function<QWidget*(std::shared_ptr<ProcessedScreenshot>)> makeBeautifyView;
        std::function<QWidget*(std::shared_ptr<ProcessedScreenshot>, QList<PIIDetection>)>
            makeRedactionReviewView;
        // The presenters of the shared beautify and redaction-review controllers.
        SingleWindowPresenterBase* beautifyPresenter = nullptr;
        SingleWindowPresenterBase* redactionReviewPresenter = nullptr;
        std::function<void()> showPreferences;
        std::function<void(std::shared_ptr<ProcessedScreenshot>)> pin;
        // The personal-data scan of a bitmap; nothing when text recognition failed.
        std::function<QCoro::Task<std::optional<QList<PIIDetection>>>(QImage)> detectPII;
        std::function<QCoro::Task<DerivedImageSave>(QImage, std::shared_ptr<ProcessedScreenshot>,
                                                    QString kind)>
            saveDerivedImage;
        std::function<ScreenRecordingState()> publishedPermissionStatus;
        std::function<QCoro::Task<ScreenRecordingState>()> refreshPassiveStatus;
        std::function<bool()> runsFromApplicationsFolder;
    };

    AppCommandController(FeatureWindowController& onboardingController,
                         FeatureWindowController& historyController,
                         FeatureWindowController& annotationController, Routing routing,
                         Dependencies dependencies);

    void handle(const AppCommand& command);
    // The part of handle for copyLastImage through redactLastCapture: true when it took the
    // command.
    bool handleLastCaptureCommand(const AppCommand& command);
    void reviewPII();
    // Saves the editor's flattened image over the screenshot's file (or where the user picks)
    // and reports the outcome in the status line and to `finished`, so the editor stays open
    // until its save has succeeded.
    void saveAnnotatedImage(const QImage& annotated,
                            std::shared_ptr<ProcessedScreenshot> screenshot,
                            AnnotationSaveFinished finished = {});
    void openPermissionRepair();

    // The window configurations this controller opens.
    static WindowConfiguration annotationWindowConfiguration(const QSizeF& imageSizeInPoints);
    static WindowConfiguration beautifyWindowConfiguration();
    static WindowConfiguration redactionReviewWindowConfiguration();
    static WindowConfiguration historyWindowConfiguration();
    static WindowConfiguration onboardingWindowConfiguration();
    // The onboarding step the permission-repair command opens for a passive status.
    static OnboardingFlowState repairStep(ScreenRecordingState passiveStatus,
                                          bool hasCompletedOnboarding);

    FeatureWindowController& onboardingController;
    FeatureWindowController& historyController;
    FeatureWindowController& annotationController;
    const Routing routing;
    const Logger annotationLogger;

private:
    void showAnnotation(std::shared_ptr<ProcessedScreenshot> screenshot);
    void showBeautify(std::shared_ptr<ProcessedScreenshot> screenshot);
    void showRedactionReview(std::shared_ptr<ProcessedScreenshot> screenshot,
                             QList<PIIDetection> detections);
    void showHistory();
    void showOnboarding(OnboardingFlowState state);
    std::shared_ptr<ProcessedScreenshot> lastScreenshot() const;
    void setStatus(const QString& text);
    // The status line, and the user is told where they look.
    void reportOutcome(const QString& text);

    Dependencies m_env;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
