/*
 * Drives an AppCommandController through its commands with fakes around it and checks what it asks
 * of them, in which order, and what the user is told. The fixture's capture, view, scan and save
 * fakes append a string to one shared list, so a test compares whole sequences and an extra or
 * misplaced step fails it. Answers the controller needs back, such as scan results, save outcomes
 * and permission states, come from fixture fields that a test sets before the command.
 * Asynchronous work runs on a fake clock, so a test must let time run before it checks the result.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "app/AppCommandController.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/AnnotationWindowController.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

// The controller over recording routing closures and fake windows and services.
class ControllerFixture : public ::testing::Test {
protected:
    // Settings and state are built from the clock and the defaults, which works because those two
    // fields are declared above them: members are initialised in declaration order, whatever the
    // order written here.
    ControllerFixture()
        : settings(defaults, time),
          state(defaults, test::makeTempFolder() + QStringLiteral("/history.enc"), nullptr, nullptr,
                time, time) {
        // The history window's controller gets a recorder of its own, from which the history test
        // reads how many openings were timed.
        history.metricsRecorder = std::make_unique<CaptureMetricsRecorder>(120, 20);
    }

    // The closures capture the fixture by pointer and write into its call list, so the controller
    // that holds them must not outlive the fixture.
    AppCommandController::Routing routing() {
        AppCommandController::Routing r;
        // Only the pointer to the name is captured, not its text. That holds because string
        // literals are passed, and these live as long as the program.
        auto rec = [this](const char* name) {
            return [this, name] { calls << QString::fromLatin1(name); };
        };
        r.captureArea = rec("captureArea");
        r.captureWindow = rec("captureWindow");
        r.captureFullscreen = rec("captureFullscreen");
        r.captureRepeat = rec("captureRepeat");
        // The arguments become part of the recorded string, so a wrong mode or delay fails a test
        // too: window mode with 7 seconds is recorded as "captureDelayed:window:7".
        r.captureDelayed = [this](CaptureMode m, int s) {
            calls << QStringLiteral("captureDelayed:%1:%2").arg(m.rawValue()).arg(s);
        };
        r.cancelDelayedCapture = rec("cancelDelayedCapture");
        r.copyLastImage = rec("copyLastImage");
        r.copyLastAsMarkdown = rec("copyLastAsMarkdown");
        r.copyLastWithCitation = rec("copyLastWithCitation");
        r.copyLastOCRText = rec("copyLastOCRText");
        r.saveLastCapture = rec("saveLastCapture");
        r.showTip = [this](ContextualOnboardingTip t) {
            calls << QStringLiteral("tip:") + contextualOnboardingTipRawValue(t);
        };
        return r;
    }

    // The closures read the fixture's fields when they are called, not when this is built. A test
    // can therefore change a scan result, save outcome or permission state between two commands to
    // the same controller.
    AppCommandController::Dependencies environment() {
        AppCommandController::Dependencies e;
        e.state = &state;
        e.settings = &settings;
        e.clock = &time;
        // The step is part of the recorded string, so the permission tests can tell which
        // onboarding page was asked for from the call list alone.
        e.makeOnboardingView = [this](OnboardingFlowState s, FeatureWindowController&) {
            calls << QStringLiteral("onboardingView:") + caseName(s);
            return new QWidget();
        };
        e.makeHistoryView = [this] {
            calls << QStringLiteral("historyView");
            return new QWidget();
        };
        // Makes a blank widget unless a test asks for the real editor. The save handler is moved,
        // so just one of the two gets it: the real editor, which calls it on Save, or the fixture
        // field.
        e.makeAnnotationView =
            [this](std::shared_ptr<ProcessedScreenshot> shot, FeatureWindowController& controller,
                   AppCommandController::AnnotationSaveHandler onSave) -> QWidget* {
            calls << QStringLiteral("annotationView");
            if (realAnnotationView)
                return AnnotationWindowController::makeView(shot->image(), controller.presenter,
                                                            std::move(onSave));
            annotationSave = std::move(onSave);
            return new QWidget();
        };
        e.makeBeautifyView = [this](std::shared_ptr<ProcessedScreenshot>) {
            calls << QStringLiteral("beautifyView");
            return new QWidget();
        };
        // Records the number of detections instead of the detections themselves, which is enough
        // to tell a stored result from a fresh scan when the two differ in size.
        e.makeRedactionReviewView = [this](std::shared_ptr<ProcessedScreenshot>,
                                           QList<PIIDetection> d) {
            calls << QStringLiteral("reviewView:%1").arg(d.size());
            return new QWidget();
        };
        e.beautifyPresenter = &beautify;
        e.redactionReviewPresenter = &review;
        e.showPreferences = [this] { calls << QStringLiteral("preferences"); };
        e.pin = [this](std::shared_ptr<ProcessedScreenshot>) { calls << QStringLiteral("pin"); };
        // An empty optional stands for a failed scan and an empty list for a scan that found
        // nothing; the redaction test expects a different status for each.
        e.detectPII = [this](QImage) -> QCoro::Task<std::optional<QList<PIIDetection>>> {
            calls << QStringLiteral("scan");
            std::optional<QList<PIIDetection>> result = scanResult;
            co_return result;
        };
        // The call is recorded before the wait and the outcome is read after it. With saves held,
        // the coroutine stays suspended until the fake clock has moved 10 ms, which gives a test
        // room to look at the editor in the middle of a save.
        e.saveDerivedImage =
            [this](QImage, std::shared_ptr<ProcessedScreenshot>,
                   QString kind) -> QCoro::Task<AppCommandController::DerivedImageSave> {
            calls << QStringLiteral("save:") + kind;
            if (holdSaves) {
                QCoro::Task<bool> held = time.sleep(Milliseconds(10));
                co_await held;
            }
            AppCommandController::DerivedImageSave result = saveResult;
            co_return result;
        };
        // Two sources of permission state: this one is read at once and leaves no trace in the
        // call list, while the refresh below is recorded, so a test can tell whether a check was
        // made.
        e.publishedPermissionStatus = [this] { return published; };
        e.refreshPassiveStatus = [this]() -> QCoro::Task<ScreenRecordingState> {
            calls << QStringLiteral("refreshPassive");
            co_return passive;
        };
        e.runsFromApplicationsFolder = [this] { return installed; };
        return e;
    }

    // Made on first use and then kept, so a series of commands in one test meets the same
    // controller with its windows still open.
    AppCommandController& controller() {
        if (!m_controller)
            m_controller = std::make_unique<AppCommandController>(onboarding, history, annotation,
                                                                  routing(), environment());
        return *m_controller;
    }

    // The screenshot is kept in the fixture as well as in the state, so tests can use its id or
    // pass it on. A second call replaces both. The fill matters because a new QImage has undefined
    // pixels.
    void giveLastScreenshot(QSize size = QSize(400, 300)) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::white);
        shot = ProcessedScreenshot::make(image, CaptureContext{});
        state.setLastScreenshot(shot);
    }

    // Order matters in this list: the clock and the defaults come first because later members are
    // built from them, and members are destroyed in reverse.
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    AppState state;
    FeatureWindowController onboarding, history, annotation;
    SingleWindowPresenter<QWidget> beautify, review;
    test::LogCapture logs;
    QStringList calls;
    std::shared_ptr<ProcessedScreenshot> shot;
    AppCommandController::AnnotationSaveHandler annotationSave;
    bool realAnnotationView = false;
    bool holdSaves = false;  // a save ends only when the test advances the time
    // By default a scan succeeds and finds nothing; a failure has to be asked for with an empty
    // optional.
    std::optional<QList<PIIDetection>> scanResult = QList<PIIDetection>{};
    AppCommandController::DerivedImageSave saveResult;
    ScreenRecordingState published = ScreenRecordingState::working;
    ScreenRecordingState passive = ScreenRecordingState::working;
    bool installed = true;
    // Declared last so that it is destroyed first, while the windows, the state and the call list
    // its closures point to still exist.
    std::unique_ptr<AppCommandController> m_controller;
};

// Each command must cause exactly one call. The comparison covers the whole list, so an added
// onboarding tip would fail it. The settings row is answered by a closure of the dependencies, the
// others by the routing.
TEST_F(ControllerFixture, RoutedCommandsReachTheirClosure) {
    const struct {
        AppCommand command;
        const char* call;
    } cases[] = {
        {AppCommand::captureArea, "captureArea"},
        {AppCommand::captureWindow, "captureWindow"},
        {AppCommand::captureFullscreen, "captureFullscreen"},
        {AppCommand::captureRepeat, "captureRepeat"},
        {AppCommand::captureDelayed(CaptureMode::window, 7), "captureDelayed:window:7"},
        {AppCommand::cancelDelayedCapture, "cancelDelayedCapture"},
        {AppCommand::copyLastImage, "copyLastImage"},
        {AppCommand::copyLastAsMarkdown, "copyLastAsMarkdown"},
        {AppCommand::copyLastWithCitation, "copyLastWithCitation"},
        {AppCommand::copyLastOCRText, "copyLastOCRText"},
        {AppCommand::saveLastCapture, "saveLastCapture"},
        {AppCommand::showSettings, "preferences"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        calls.clear();
        controller().handle(c.command);
        EXPECT_EQ(calls, QStringList{QString::fromLatin1(c.call)});
    }
}

// The return value says whether the command belongs to the last-capture group, not whether it did
// anything: no screenshot exists here and the first three are still taken.
TEST_F(ControllerFixture, LastCaptureCommandsAreTakenByTheirPart) {
    for (auto k : {AppCommand::Kind::copyLastImage, AppCommand::Kind::redactLastCapture,
                   AppCommand::Kind::pinScreenshot})
        EXPECT_TRUE(controller().handleLastCaptureCommand(AppCommand(k)));
    for (auto k : {AppCommand::Kind::showHistory, AppCommand::Kind::showSettings,
                   AppCommand::Kind::showPermissionRepair})
        EXPECT_FALSE(controller().handleLastCaptureCommand(AppCommand(k)));
}

TEST_F(ControllerFixture, EditingCommandsWithoutALastScreenshotChangeNothing) {
    for (const AppCommand& c : {AppCommand::annotateLastCapture, AppCommand::pinScreenshot,
                                AppCommand::beautifyLastCapture, AppCommand::redactLastCapture}) {
        controller().handle(c);
    }
    // Queued work gets its chance to run first; otherwise an empty call list could just mean that
    // a scan had not started yet.
    time.runPending();
    EXPECT_TRUE(calls.isEmpty()) << calls.join(',').toStdString();
    EXPECT_EQ(state.statusMessage(), QString());
    EXPECT_EQ(annotation.presenter.window(), nullptr);
}

TEST_F(ControllerFixture, EditingCommandsWithALastScreenshot) {
    giveLastScreenshot();
    controller().handle(AppCommand::pinScreenshot);
    EXPECT_EQ(calls, QStringList{QStringLiteral("pin")});  // no tip for pinning
    calls.clear();
    controller().handle(AppCommand::beautifyLastCapture);
    // The tip has to come before the view is made. Pinning above has no such first step.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tip:edit"), QStringLiteral("beautifyView")}));
    ASSERT_NE(beautify.window(), nullptr);
    EXPECT_EQ(beautify.window()->windowTitle(), QStringLiteral("Beautify Screenshot"));
    EXPECT_EQ(beautify.window()->minimumSize(), QSize(480, 400));
    EXPECT_EQ(beautify.window()->property(windowSharingTypeProperty).toInt(),
              WindowConfiguration::sharingNone);
    calls.clear();
    controller().handle(AppCommand::annotateLastCapture);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tip:edit"), QStringLiteral("annotationView")}));
    ASSERT_NE(annotation.presenter.window(), nullptr);
    // A 400 by 300 image is not scaled, and the window adds 44 to its height, giving 400 by 344.
    EXPECT_EQ(annotation.presenter.window()->size(), QSize(400, 344));
}

// The longer side is brought down to 800 and the other follows in proportion, then 44 is added to
// the height. For 1600 by 1200 the factor is 0.5, giving 800 by 600 and so 800 by 644; for 300 by
// 2400 it is one third, giving 100 by 844. Smaller images are not enlarged.
TEST(AnnotationWindow, SizeFitsTheImageInto800Points) {
    const struct {
        QSizeF image;
        QSizeF content;
    } cases[] = {{{1600, 1200}, {800, 644}},
                 {{400, 300}, {400, 344}},
                 {{300, 2400}, {100, 844}},
                 {{800, 800}, {800, 844}}};
    for (const auto& c : cases) {
        const auto config = AppCommandController::annotationWindowConfiguration(c.image);
        EXPECT_EQ(config.contentSize, c.content);
        EXPECT_EQ(config.title, QStringLiteral("Annotate Screenshot"));
        EXPECT_EQ(config.styleMask, 11u);
        EXPECT_EQ(config.sharingType, 0);
    }
}

TEST_F(ControllerFixture, RedactionUsesAStoredResultOrScansAfresh) {
    giveLastScreenshot();
    PIIDetectionResult stored;
    // The id ties the stored result to the current screenshot. Its three blank detections are then
    // reviewed without any scan in the call list.
    stored.screenshotID = shot->id();
    stored.detections = {PIIDetection{}, PIIDetection{}, PIIDetection{}};
    state.setPIIResult(stored);
    controller().handle(AppCommand::redactLastCapture);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tip:edit"), QStringLiteral("reviewView:3")}));
    // The review window is closed and the resulting events are run, so that the next command has
    // to make a new view that shows up in the call list.
    review.window()->close();
    QCoreApplication::processEvents();

    // While the screenshot is being enriched, what is stored may describe pixels its file no
    // longer holds: the image is scanned as it is.
    state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, shot->id());
    calls.clear();
    // One detection against the three still stored: "reviewView:1" can only come from the fresh
    // scan.
    scanResult = QList<PIIDetection>{PIIDetection{}};
    controller().handle(AppCommand::redactLastCapture);
    time.runPending();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tip:edit"), QStringLiteral("scan"),
                                  QStringLiteral("reviewView:1")}));
    review.window()->close();
    QCoreApplication::processEvents();
    // The pending phase has to end here, or it would force a scan by itself and the cases below
    // would no longer show what an empty stored result does.
    state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, shot->id());

    const struct {
        std::optional<QList<PIIDetection>> scan;
        QStringList calls;
        QString status;
    } cases[] = {
        {QList<PIIDetection>{},
         {QStringLiteral("tip:edit"), QStringLiteral("scan")},
         QStringLiteral("No PII detected")},
        {std::nullopt,
         {QStringLiteral("tip:edit"), QStringLiteral("scan")},
         QStringLiteral("PII detection failed")},
        {QList<PIIDetection>{PIIDetection{}},
         {QStringLiteral("tip:edit"), QStringLiteral("scan"), QStringLiteral("reviewView:1")},
         QString()},
    };
    stored.detections.clear();
    state.setPIIResult(stored);  // a stored result without findings scans again
    for (const auto& c : cases) {
        calls.clear();
        // Cleared in each round because the last case expects no status at all, and the failure
        // text of the case before it would otherwise remain. That case also comes last because it
        // leaves a review window open.
        state.setStatusMessage(QString());
        scanResult = c.scan;
        // An outcome nothing else shows is told where the user looks; a review window shows
        // itself.
        QSignalSpy told(&state, &AppState::outcomeReported);
        controller().handle(AppCommand::redactLastCapture);
        time.runPending();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(state.statusMessage(), c.status);
        // Stops the test on a wrong count, so the line that takes the first signal never reads
        // from an empty list.
        ASSERT_EQ(told.size(), c.status.isEmpty() ? 0 : 1);
        if (!c.status.isEmpty()) {
            EXPECT_EQ(told.front().front().toString(), c.status);
        }
    }
}

// Calls the save directly, with no editor window, and follows each outcome to the four places it
// can show: the call list, the status, the log and the callback.
TEST_F(ControllerFixture, AnnotatedImageSaveOutcomes) {
    giveLastScreenshot();
    QImage annotated(10, 10, QImage::Format_ARGB32);
    annotated.fill(Qt::red);
    using O = AppCommandController::DerivedImageSave::Outcome;
    const struct {
        O outcome;
        QString status;
        bool logged;
    } cases[] = {{O::saved, QStringLiteral("Annotated image saved"), false},
                 {O::cancelled, QStringLiteral("Annotation save cancelled"), false},
                 {O::failed, QStringLiteral("Overwrite failed: Disk full"), true}};
    for (const auto& c : cases) {
        calls.clear();
        logs.clear();
        // The error text is set for all three outcomes but may appear only for the failed one; a
        // saved or cancelled result must neither show nor log it.
        saveResult = {c.outcome, QStringLiteral("Disk full")};
        // An optional keeps a callback that never ran apart from one that reported false.
        std::optional<std::pair<bool, QString>> reported;
        controller().saveAnnotatedImage(annotated, shot, [&](bool saved, const QString& text) {
            reported = std::make_pair(saved, text);
        });
        time.runPending();
        EXPECT_EQ(calls, QStringList{QStringLiteral("save:annotated")});
        EXPECT_EQ(state.statusMessage(), c.status);
        EXPECT_EQ(logs.messages(QStringLiteral("Annotation"))
                      .contains(QStringLiteral("Failed to save annotated image: Disk full")),
                  c.logged);
        // The editor learns how its save ended, with the status text.
        ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(reported->first, c.outcome == O::saved);
        EXPECT_EQ(reported->second, c.status);
    }
    calls.clear();
    state.setStatusMessage(QString());
    bool toldNotSaved = false;
    // A null image is turned down before the save service is reached. The callback has already run
    // when the call returns, with false and an empty text, and the status stays untouched. The
    // flag starts as false, so it also proves that the callback was called.
    controller().saveAnnotatedImage(QImage(), shot, [&](bool saved, const QString& text) {
        toldNotSaved = !saved && text.isEmpty();
    });
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(toldNotSaved);
    EXPECT_EQ(state.statusMessage(), QString());
}

// The editor stays open with its marks until its save has succeeded: a failed overwrite and a
// dismissed location dialog keep it, with the status text in the window; Save is disabled while
// a save runs.
TEST_F(ControllerFixture, TheEditorClosesOnlyAfterItsSaveSucceeded) {
    // Both switches must be set before the command and the first save: the view is chosen while
    // the command is handled, and each save decides at its start whether to wait.
    realAnnotationView = true;
    holdSaves = true;
    giveLastScreenshot();
    controller().handle(AppCommand::annotateLastCapture);
    // The cast gives null for the blank widget, so the check below also confirms that the real
    // editor was built.
    auto* view = qobject_cast<AnnotationOverlayView*>(annotation.presenter.contentView());
    ASSERT_NE(view, nullptr);
    // Kept out of our own captures, like every editing window.
    EXPECT_EQ(annotation.presenter.window()->property(windowSharingTypeProperty).toInt(),
              WindowConfiguration::sharingNone);
    QCoreApplication::processEvents();
    // A drag from (20, 20) to (120, 90) leaves one annotation. Its survival is what the later
    // checks use to show that the editor kept its work.
    QTest::mousePress(view->canvas(), Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(view->canvas(), QPoint(120, 90));
    QTest::mouseRelease(view->canvas(), Qt::LeftButton, {}, QPoint(120, 90));
    ASSERT_EQ(view->state().annotations().size(), 1);
    // Annotating again while the editor is open only raises it: no other screenshot is loaded.
    giveLastScreenshot(QSize(640, 480));
    controller().handle(AppCommand::annotateLastCapture);
    EXPECT_EQ(annotation.presenter.contentView(), view);
    EXPECT_EQ(view->image().size(), QSize(400, 300));
    EXPECT_EQ(view->state().annotations().size(), 1);

    using O = AppCommandController::DerivedImageSave::Outcome;
    const struct {
        O outcome;
        QString text;
    } kept[] = {{O::failed, QStringLiteral("Overwrite failed: Permission denied")},
                {O::cancelled, QStringLiteral("Annotation save cancelled")}};
    // Both outcomes must leave the same editor, visible and with its mark, ready for another try.
    // Each round clicks Save, looks at the editor while the save is held, then lets it end.
    for (const auto& c : kept) {
        saveResult = {c.outcome, QStringLiteral("Permission denied")};
        view->saveButton()->click();
        EXPECT_TRUE(view->isSaving());
        EXPECT_FALSE(view->saveButton()->isEnabled());
        // A disabled button ignores click(), so this adds no call; the total at the end of the
        // test would show it if it did.
        view->saveButton()->click();  // no second save while one runs
        // Exactly the length of the held save, so the coroutine resumes here and hands over the
        // outcome set at the top of the round.
        time.advance(Milliseconds(10));
        QCoreApplication::processEvents();
        ASSERT_EQ(annotation.presenter.contentView(), view);
        EXPECT_TRUE(annotation.presenter.window()->isVisible());
        EXPECT_EQ(view->state().annotations().size(), 1);
        EXPECT_TRUE(view->saveButton()->isEnabled());
        EXPECT_EQ(state.statusMessage(), c.text);
        EXPECT_EQ(view->messageLabel()->text(), c.text);
    }
    saveResult = {O::saved, {}};
    view->saveButton()->click();
    // The click alone must not close the editor: the save is still waiting at this point.
    EXPECT_EQ(annotation.presenter.contentView(), view);
    time.advance(Milliseconds(10));
    QCoreApplication::processEvents();
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Annotated image saved"));
    EXPECT_EQ(annotation.presenter.window(), nullptr);
    // One save for the failure, one for the cancellation and one for the success; the two extra
    // clicks made during saves add nothing.
    EXPECT_EQ(calls.count(QStringLiteral("save:annotated")), 3);
}

// The first command builds the view, writes one log message and records one timing sample. The
// second finds the window open, so only the tip is repeated and the log count stays at one.
TEST_F(ControllerFixture, HistoryWindowIsTimedOnlyWhenMade) {
    controller().handle(AppCommand::showHistory);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tip:history"), QStringLiteral("historyView")}));
    ASSERT_NE(history.presenter.window(), nullptr);
    EXPECT_EQ(history.presenter.window()->windowTitle(), QStringLiteral("Tavrine History"));
    EXPECT_EQ(logs.messages(QStringLiteral("HistoryUI")).size(), 1);
    EXPECT_EQ(history.metricsRecorder->performanceMetrics()
                  .samples.at(PerformanceMetricStage::historyWindowOpen)
                  .size(),
              1u);
    calls.clear();
    controller().handle(AppCommand::showHistory);
    EXPECT_EQ(calls, QStringList{QStringLiteral("tip:history")});
    EXPECT_EQ(logs.messages(QStringLiteral("HistoryUI")).size(), 1);
}

// Each row is checked twice: through the pure function that picks the step, and through the
// command that refreshes the state and opens the window. Completed onboarding changes the step for
// two states in the table: working leads to the first capture or to completed, and granted but
// unvalidated leads to the first capture or to repair.
TEST_F(ControllerFixture, PermissionRepairTable) {
    using S = ScreenRecordingState;
    using O = OnboardingFlowState;
    const struct {
        S passive;
        bool completed;
        O step;
    } cases[] = {
        {S::denied, false, O::grantScreenRecording},
        {S::denied, true, O::grantScreenRecording},
        {S::grantedNeedsValidation, false, O::readyForFirstCapture},
        {S::grantedNeedsValidation, true, O::repairStalePermissionRecord},
        {S::working, false, O::readyForFirstCapture},
        {S::working, true, O::completed},
        {S::needsRelaunch, false, O::repairStalePermissionRecord},
        {S::staleRecord, true, O::repairStalePermissionRecord},
        {S::repairing, false, O::repairStalePermissionRecord},
        {S::configurationFailed, true, O::repairStalePermissionRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << caseName(c.passive).toStdString() << " " << c.completed);
        EXPECT_EQ(AppCommandController::repairStep(c.passive, c.completed), c.step);
        calls.clear();
        // A window left from the round before would only be raised, and no view for the new step
        // would be recorded. In the first round there is none, hence the null check.
        if (QWidget* w = onboarding.presenter.window()) w->close();
        QCoreApplication::processEvents();
        // The published state says working in every round while the row's state comes from the
        // refresh. For a denied row, a step taken from the published state would be wrong and fail
        // the comparison.
        published = ScreenRecordingState::working;
        passive = c.passive;
        settings.setHasCompletedOnboarding(c.completed);
        controller().handle(AppCommand::showPermissionRepair);
        time.runPending();
        EXPECT_EQ(calls, (QStringList{QStringLiteral("refreshPassive"),
                                      QStringLiteral("onboardingView:") + caseName(c.step)}));
    }
}

TEST_F(ControllerFixture, PermissionRepairWithoutACheck) {
    // This state leads straight to the repair step: the call list has no refresh in it.
    published = ScreenRecordingState::configurationFailed;
    controller().handle(AppCommand::showPermissionRepair);
    time.runPending();
    EXPECT_EQ(calls, QStringList{QStringLiteral("onboardingView:repairStalePermissionRecord")});

    onboarding.presenter.window()->close();
    QCoreApplication::processEvents();
    calls.clear();
    // The published state is still the failed one, yet the install step is shown, so the folder
    // check takes precedence. The view is there as soon as the command returns, without letting
    // time run.
    installed = false;
    controller().handle(AppCommand::showPermissionRepair);
    EXPECT_EQ(calls, QStringList{QStringLiteral("onboardingView:installRequired")});
    // Raised, not rebuilt, while open.
    calls.clear();
    controller().handle(AppCommand::showPermissionRepair);
    EXPECT_TRUE(calls.isEmpty());
}

}  // namespace
}  // namespace tavrine
