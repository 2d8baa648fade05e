// Every step of the first-run window drawn on the X server at the window's size, for people to
// look at (TAVRINE_SCREENSHOT_DIR), and checked to fit the 560 x 480 window without clipping.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <memory>

#include "FakeTime.h"
#include "TestEnvironment.h"
#include "capture/overlay/X11TestSupport.h"
#include "fakes/FakeInstallFileOperations.h"
#include "fakes/FakeOnboardingPermission.h"
#include "model/AppSettings.h"
#include "model/UserDefaultsShortcutStore.h"
#include "onboarding/OnboardingView.h"
#include "platform/foundation/UserDefaults.h"

// Resources of a static library are registered by name from outside any namespace.
static void initTavrineResources() {
    Q_INIT_RESOURCE(tavrine);
}

namespace tavrine {
namespace {

using State = OnboardingFlowState;
using S = ScreenRecordingState;
namespace x11 = test::x11;

// A test here runs open, then shoot, as often as it needs; open replaces the previous window
// through close, so one view exists at a time. The view holds pointers to the members declared
// before it, and being declared last it is also destroyed first.
class OnboardingGallery : public ::testing::Test {
protected:
    // Initialisers run in member order: time and defaults come first because the settings, the
    // shortcut store and the permission fake are built from them. Registering the resources has to
    // precede the icon, whose path points into them.
    OnboardingGallery() : settings(defaults, time), shortcuts(defaults), permission(&time) {
        initTavrineResources();
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tavrine.svg")));
    }
    ~OnboardingGallery() override { close(); }

    // Opens the window at a given step. The status goes both into the model, which the view draws,
    // and into fallback, which answers checks the view starts by itself; with two different values
    // such a check could move the flow to another step before the picture is taken.
    OnboardingView& open(State state, S status, AppMover::FileOperations ops = {}) {
        close();
        PermissionUIModel model;
        model.status = status;
        model.shouldShowStaleRecordBanner = status == S::staleRecord;
        permission.setModel(model);
        permission.fallback = status;
        OnboardingView::Dependencies deps;
        deps.settings = &settings;
        deps.permission = &permission;
        deps.scheduler = &time;
        deps.shortcuts = &shortcuts;
        deps.bundlePath = [] { return QStringLiteral("/home/ada/Downloads/Tavrine.app"); };
        deps.applicationsDirectory = [] { return QStringLiteral("/home/ada/Applications"); };
        deps.runsFromApplicationsFolder = [] { return false; };
        // A default FileOperations has an empty copyItem, which counts as "none given" and selects
        // the fake's own operations.
        deps.fileOperations = ops.copyItem ? ops : files.operations();
        view = std::make_unique<OnboardingView>(std::move(deps), state);
        view->setWindowTitle(QStringLiteral("Welcome to Tavrine"));
        view->resize(560, 480);
        view->show();
        // Real time is needed here, since showing and laying out a window goes through the X
        // server and the event loop, not through the fake clock.
        x11::pumpFor(150);
        return *view;
    }
    // Order matters: the poll is cancelled while the view still exists, then the view goes, then
    // five rounds of 5 s, 25 s of fake time, let tasks that were still waiting on the clock run
    // out.
    void close() {
        if (!view) return;
        view->cancelAutoValidatePoll();
        view.reset();
        for (int i = 0; i < 5; ++i) {
            time.runPending();
            time.advanceSeconds(5);
        }
    }
    // Saves the window's picture and checks that its content fits the window.
    void shoot(const QString& name) {
        x11::pumpFor(350);  // past the fade of a step change
        // The minimum size hint is the least the layout needs. A height of 500, for instance,
        // would mean 20 pixels of content squeezed or cut off at the window's 480.
        const QSize needed = view->minimumSizeHint();
        EXPECT_LE(needed.width(), 560) << name.toStdString();
        EXPECT_LE(needed.height(), 480) << name.toStdString();
        view->grab().save(x11::screenshotPath(QStringLiteral("onboarding-") + name));
    }

    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    UserDefaultsShortcutStore shortcuts;
    test::FakeOnboardingPermission permission;
    test::FakeInstallFileOperations files;
    std::unique_ptr<OnboardingView> view;
};

TEST_F(OnboardingGallery, EveryStepFitsTheWindow) {
    open(State::installRequired, S::working);
    shoot(QStringLiteral("install"));

    // Moving: the copy is held until the picture is taken.
    std::atomic<bool> release{false};
    // The fake's operations are copied and two of them replaced, so the held copy still does the
    // fake's work once it is let go.
    AppMover::FileOperations held = files.operations();
    auto copy = held.copyItem;
    // The wait blocks the thread that copies, while the test goes on drawing the window on its own
    // thread. The flag is captured by reference, so the copy has to finish before the test
    // returns.
    held.copyItem = [&release, copy](const QString& a, const QString& b) {
        while (!release.load()) QThread::msleep(5);
        return copy(a, b);
    };
    // A returned text means failure. The copy succeeds and the start of the installed copy fails,
    // which gives the failure picture below.
    held.relaunch = [](const QString&) -> AppMover::Failure {
        return QStringLiteral("Exec format error");
    };
    files.addBundle(QStringLiteral("/home/ada/Downloads/Tavrine.app"));
    OnboardingView& moving = open(State::installRequired, S::working, held);
    moving.moveToApplications();
    shoot(QStringLiteral("moving"));
    // Switching away and back while the copy runs leaves the progress line on screen.
    moving.handleAppDidBecomeActive();
    shoot(QStringLiteral("moving-after-reactivation"));
    EXPECT_NE(moving.findChild<QWidget*>(QStringLiteral("moveProgress")), nullptr);
    release = true;
    // The move ends on another thread and reports back through the event loop, so events are
    // pumped in real time until the view says it is done.
    ASSERT_TRUE(x11::pumpUntil([&] { return !moving.isMoveRunning(); }, test::kEventWaitMs));
    shoot(QStringLiteral("failure"));

    // The older copy lies on a file system that the Trash cannot reach.
    files.addBundle(QStringLiteral("/home/ada/Applications/Tavrine.app"));
    // With a bundle already at the destination, the move has to put the old one in the Trash
    // first; this text makes that step fail and is long enough to wrap over several lines.
    files.trashError = QStringLiteral(
        "The Trash cannot reach \"Tavrine.app\": it is on another file system. Move or delete it "
        "yourself, then try again.");
    OnboardingView& refused = open(State::installRequired, S::working);
    refused.moveToApplications();
    ASSERT_TRUE(x11::pumpUntil([&] { return !refused.isMoveRunning(); }, test::kEventWaitMs));
    EXPECT_EQ(refused.installState().kind, AppInstallState::Kind::moveFailed);
    shoot(QStringLiteral("trash-failure"));
    const auto* reason = refused.findChild<QLabel*>(QStringLiteral("moveFailure"));
    ASSERT_NE(reason, nullptr);
    // For a wrapping label heightForWidth gives the height its text needs at the present width; a
    // smaller label would lose its last lines.
    EXPECT_GE(reason->height(), reason->heightForWidth(reason->width())) << "every line shows";
    files.trashError.reset();

    // A shortcut that differs from the default puts keycaps for a stored choice in the picture as
    // well.
    shortcuts.setShortcut(
        ShortcutName::captureWindow,
        KeyCombination{carbonKeyCode::w, carbonModifier::command | carbonModifier::shift});
    open(State::readyForFirstCapture, S::grantedNeedsValidation);
    shoot(QStringLiteral("first-capture"));

    open(State::grantScreenRecording, S::denied);
    shoot(QStringLiteral("grant"));
    // Opening the waiting step checks at once, which starts the automatic validation.
    open(State::waitingForSettingsReturn, S::grantedNeedsValidation);
    EXPECT_TRUE(view->isAutoValidatingAfterSettings());
    shoot(QStringLiteral("waiting-auto-poll"));
    // Without the automatic validation the same step shows its plain form, so one opening gives
    // two pictures.
    view->cancelAutoValidatePoll();
    shoot(QStringLiteral("waiting"));
    // The repair step belongs to a user who has finished the first run. With the flag set,
    // grantedNeedsValidation stays at the repair step and does not lead back to the first capture.
    settings.setHasCompletedOnboarding(true);
    for (const S status : {S::staleRecord, S::needsRelaunch, S::repairing, S::configurationFailed,
                           S::grantedNeedsValidation}) {
        open(State::repairStalePermissionRecord, status);
        shoot(QStringLiteral("repair-") + caseName(status));
        // The picture is only worth keeping if no check has moved the flow away from the step it
        // is named after.
        EXPECT_EQ(view->flow().currentState, State::repairStalePermissionRecord);
    }
    open(State::completed, S::working);
    shoot(QStringLiteral("ready-repaired"));
    // The completed step words itself by this flag: set, it says that capturing works; cleared, it
    // announces the first capture. Both forms are drawn.
    settings.setHasCompletedOnboarding(false);
    open(State::completed, S::working);
    shoot(QStringLiteral("ready"));
}

}  // namespace
}  // namespace tavrine
