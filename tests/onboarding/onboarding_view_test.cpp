// The first-run window's state machine on a fake clock with a scripted permission coordinator:
// every row of the status table, the first capture with its pending-capture rule, the
// settings-return poll and the auto-poll, the automatic close, the install actions and the funnel
// lines in order.
#include <gtest/gtest.h>

#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "fakes/FakeInstallFileOperations.h"
#include "fakes/FakeOnboardingPermission.h"
#include "model/AppSettings.h"
#include "onboarding/OnboardingView.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

using State = OnboardingFlowState;
using S = ScreenRecordingState;

const QString kBundle = QStringLiteral("/home/ada/Downloads/Tavrine.app");
const QString kApps = QStringLiteral("/home/ada/Applications");

// The view runs on the fake clock and its outside effects only raise counters, so a test can tell
// closing, capturing and quitting apart and see when each happens. Permission answers come from a
// script, and the log shows which events were recorded. Tests that open several views call finish
// between them.
class OnboardingViewTest : public ::testing::Test {
protected:
    OnboardingViewTest() : settings(defaults, time), permission(&time) {}
    ~OnboardingViewTest() override { finish(); }

    // Does not end an earlier view, so a second open needs finish first. With appear false,
    // handleAppear is left out: no check has run, no call is recorded and no scripted answer is
    // used up when the test takes over.
    OnboardingView& open(State initial, bool appear = true,
                         std::optional<AppMover::FileOperations> ops = std::nullopt) {
        OnboardingView::Dependencies deps;
        deps.settings = &settings;
        deps.permission = &permission;
        deps.scheduler = &time;
        // The bundle and the folder answer are read from the fixture when the view asks, so a test
        // can set them before it opens or activates the view.
        deps.bundlePath = [this] { return bundle; };
        deps.applicationsDirectory = [] { return kApps; };
        deps.runsFromApplicationsFolder = [this] { return inApplications; };
        deps.fileOperations = ops ? *ops : files.operations();
        // These callbacks only count, which makes both a missing call and a repeated one visible.
        deps.onDismiss = [this] { ++dismissed; };
        deps.onStartFirstCapture = [this] { ++captures; };
        deps.quit = [this] { ++quits; };
        view = std::make_unique<OnboardingView>(std::move(deps), initial);
        if (appear) view->handleAppear();
        return *view;
    }

    // Ends every task of the view: no coroutine outlives the test.
    void finish() {
        // Safe to call repeatedly: without a view it returns at once, so loops can call it before
        // their first row.
        if (!view) return;
        view->cancelAutoValidatePoll();
        view.reset();
        // Runs the clock on for 20 rounds of 5 s, 100 s in all. That is longer than a full
        // automatic poll of ten passes at 3 s and the short closing pause, so a waiting task comes
        // to its end here.
        for (int i = 0; i < 20; ++i) {
            time.runPending();
            time.advanceSeconds(5);
        }
    }

    // Keeps funnel events and permission status lines in the order they were logged and drops
    // other messages of the category, so a test can compare the whole sequence.
    QStringList funnel() const {
        QStringList lines;
        for (const QString& m : logs.messages(QStringLiteral("Onboarding")))
            if (m.startsWith(QLatin1String("funnel_event=")) ||
                m.startsWith(QLatin1String("permission_status")))
                lines << m;
        return lines;
    }

    // Members are destroyed in reverse order. The view comes last in the list so that it goes
    // before the clock, settings and fakes it points to.
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    test::FakeOnboardingPermission permission;
    test::FakeInstallFileOperations files;
    test::LogCapture logs;
    QString bundle = kBundle;
    // True suits the tests that are not about installing; those about the move set it to false.
    bool inApplications = true;
    int dismissed = 0, captures = 0, quits = 0;
    std::unique_ptr<OnboardingView> view;
};

// Feeds a status straight into applyPermissionStatus, past the coordinator's checks, so each row
// tests the transition alone. The same status can lead to different steps depending on the
// starting step, on whether onboarding was completed before, and on a pending capture.
TEST_F(OnboardingViewTest, EveryStatusMovesTheFlowAsTheTableSays) {
    // The first four fields are the situation, the status and the forced completion are the input,
    // and the last three are what must follow.
    struct Case {
        State from;
        bool completedBefore;
        bool resumePending;
        S status;
        bool forceComplete;
        State to;
        bool finished;  // the window closed and the capture starts
        bool pollStarted;
    };
    // Compare the three rows with working: alone it reaches the completed step and leaves the
    // window open, while forceComplete or a pending capture also closes it and starts the capture.
    // Likewise grantedNeedsValidation from the grant step goes to the first capture on a first
    // run, but to repair once onboarding was completed.
    const Case cases[] = {
        {State::readyForFirstCapture, false, false, S::denied, false, State::grantScreenRecording,
         false, false},
        {State::waitingForSettingsReturn, false, false, S::denied, false,
         State::grantScreenRecording, false, false},
        {State::waitingForSettingsReturn, false, false, S::grantedNeedsValidation, false,
         State::waitingForSettingsReturn, false, true},
        {State::grantScreenRecording, false, false, S::grantedNeedsValidation, false,
         State::readyForFirstCapture, false, false},
        {State::grantScreenRecording, true, false, S::grantedNeedsValidation, false,
         State::repairStalePermissionRecord, false, false},
        {State::repairStalePermissionRecord, true, false, S::grantedNeedsValidation, false,
         State::repairStalePermissionRecord, false, false},
        {State::grantScreenRecording, false, false, S::working, false, State::completed, false,
         false},
        {State::grantScreenRecording, false, false, S::working, true, State::completed, true,
         false},
        {State::grantScreenRecording, false, true, S::working, false, State::completed, true,
         false},
        {State::grantScreenRecording, false, false, S::needsRelaunch, false,
         State::repairStalePermissionRecord, false, false},
        {State::readyForFirstCapture, false, false, S::staleRecord, false,
         State::repairStalePermissionRecord, false, false},
        {State::completed, true, false, S::repairing, false, State::repairStalePermissionRecord,
         false, false},
        {State::grantScreenRecording, false, false, S::configurationFailed, false,
         State::repairStalePermissionRecord, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.from).toStdString() + " + " + caseName(c.status).toStdString());
        // The previous row may have left a poll or an open check behind; it must end before the
        // counters and the log are cleared, or its effects would be counted for this row.
        finish();
        dismissed = captures = 0;
        logs.clear();
        settings.setHasCompletedOnboarding(c.completedBefore);
        // Cleared so that a true value at the end of the row can only come from this row's finish.
        settings.setHasSeenWelcome(false);
        OnboardingView& v = open(c.from, false);
        if (c.resumePending) {
            permission.answers = {S::grantedNeedsValidation};  // refresh after the first capture
            // The delay keeps the check that startFirstCapture begins unanswered. If it answered
            // at once, it would settle the pending capture before the row's own status is applied.
            permission.delay = Milliseconds(100);
            v.startFirstCapture();  // sets the pending capture; its check stays open
        }
        v.applyPermissionStatus(c.status, c.forceComplete);
        EXPECT_EQ(v.flow().currentState, c.to);
        // Closing happens within the call, before the scheduler has had a turn.
        EXPECT_EQ(dismissed, c.finished ? 1 : 0);
        // The task and the flag shown to the user must agree: a poll runs exactly when the view
        // says it is validating.
        EXPECT_EQ(v.hasAutoValidatePollTask(), c.pollStarted);
        EXPECT_EQ(v.isAutoValidatingAfterSettings(), c.pollStarted);
        EXPECT_TRUE(logs.contains(QStringLiteral("permission_status state=") + caseName(c.status)));
        EXPECT_EQ(logs.contains(QStringLiteral("funnel_event=screen_recording_working")),
                  c.status == S::working);
        // The capture is handed to the scheduler and not called directly, so it needs this turn
        // before it can be counted.
        time.runPending();
        EXPECT_EQ(captures, c.finished ? 1 : 0);
        if (c.finished) {
            EXPECT_TRUE(settings.hasSeenWelcome());
        }
        // Scripted values outlive the view because the fake belongs to the fixture; left in place
        // they would answer the next row's checks.
        permission.delay = Milliseconds(0);
        permission.answers.clear();
    }
}

// Opening with handleAppear, each step makes the check it needs: a prime validation for the first
// capture, a passive refresh for grant and repair, and none while the app still has to be
// installed.
TEST_F(OnboardingViewTest, AppearingLogsTheInitialStateAndChecksAsTheStepNeeds) {
    // The calls are compared as a whole list, so an additional check fails the row just as a
    // missing one does.
    struct Case {
        State initial;
        bool inApplications;
        S answer;
        QStringList calls;
        State after;
    };
    const Case cases[] = {
        // Only the prime validation; the state stays whatever it returns.
        {State::readyForFirstCapture,
         true,
         S::denied,
         {QStringLiteral("runPrimeValidation")},
         State::readyForFirstCapture},
        {State::installRequired, false, S::working, {}, State::installRequired},
        // Opened at the install step by a copy that already runs from the Applications folder:
        // the first-capture step, with its prime validation.
        {State::installRequired,
         true,
         S::working,
         {QStringLiteral("runPrimeValidation")},
         State::readyForFirstCapture},
        {State::grantScreenRecording,
         true,
         S::staleRecord,
         {QStringLiteral("refreshPassiveStatus")},
         State::repairStalePermissionRecord},
        {State::repairStalePermissionRecord,
         true,
         S::denied,
         {QStringLiteral("refreshPassiveStatus")},
         State::grantScreenRecording},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.initial).toStdString());
        finish();
        logs.clear();
        permission.calls.clear();
        // In the first row this answer is denied and the step stays where it is, whereas the
        // passive refresh in the last row lets the same answer move the flow to the grant step.
        permission.answers = {c.answer};
        // Has to be set before open, because handleAppear reads it to decide whether the install
        // step can be skipped.
        inApplications = c.inApplications;
        OnboardingView& v = open(c.initial);
        // The line names the step asked for, not the one reached: an install step that is skipped
        // still logs installRequired.
        EXPECT_TRUE(logs.contains(QStringLiteral("funnel_event=onboarding_opened state=") +
                                  caseName(c.initial)));
        EXPECT_EQ(permission.calls, c.calls);
        EXPECT_EQ(v.flow().currentState, c.after);
        EXPECT_TRUE(v.iconAppeared());
        EXPECT_EQ(v.installState(), c.inApplications ? AppInstallState::inApplications()
                                                     : AppInstallState::needsMoveToApplications());
    }
}

// Returning to the app may mean the user has changed something in the system, so steps that depend
// on the permission look again, and the waiting step uses its longer validation. The other steps
// must not start a check.
TEST_F(OnboardingViewTest, BecomingActiveRechecksOnlyWhereTheStepWaitsForThePermission) {
    struct Case {
        State state;
        QStringList calls;
    };
    const Case cases[] = {
        {State::installRequired, {}},
        {State::readyForFirstCapture, {}},
        {State::completed, {}},
        {State::grantScreenRecording, {QStringLiteral("refreshPassiveStatus")}},
        {State::repairStalePermissionRecord, {QStringLiteral("refreshPassiveStatus")}},
        {State::waitingForSettingsReturn, {QStringLiteral("validateAfterSettingsReturn")}},
    };
    // The copy is kept outside the Applications folder, so a refreshed install state has to read
    // needsMoveToApplications in each row, whatever the step.
    inApplications = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.state).toStdString());
        finish();
        OnboardingView& v = open(c.state, false);
        // Only what the activation itself calls may count, so the list is emptied after opening.
        permission.calls.clear();
        permission.answers = {S::grantedNeedsValidation};
        // The waiting row starts an automatic poll that may ask more than once; further questions
        // get the same status.
        permission.fallback = S::grantedNeedsValidation;
        v.handleAppDidBecomeActive();
        EXPECT_EQ(permission.calls, c.calls);
        // The install state is refreshed on every activation.
        EXPECT_EQ(v.installState(), AppInstallState::needsMoveToApplications());
    }
    permission.fallback = S::working;
}

// The view opens with handleAppear here, so the first answer goes to the prime validation and the
// second, working, to the check that the capture makes.
TEST_F(OnboardingViewTest, TheFirstCaptureWithAccessClosesTheWindowAndCapturesOnTheNextTurn) {
    permission.answers = {S::grantedNeedsValidation, S::working};
    OnboardingView& v = open(State::readyForFirstCapture);
    permission.calls.clear();
    v.startFirstCapture();
    // The pending capture is recorded before the check, so it would survive a relaunch during it,
    // and is cleared once the answer shows that none is needed.
    EXPECT_EQ(permission.calls, (QStringList{QStringLiteral("savePendingCaptureResume:area"),
                                             QStringLiteral("refreshPassiveStatus"),
                                             QStringLiteral("clearPendingCaptureResume")}));
    EXPECT_EQ(v.flow().currentState, State::completed);
    EXPECT_EQ(dismissed, 1);
    // The window has been dismissed, but the capture waits for the next turn of the scheduler; a
    // direct call would run it while the window is still closing.
    EXPECT_EQ(captures, 0);
    time.runPending();
    EXPECT_EQ(captures, 1);
    EXPECT_TRUE(settings.hasSeenWelcome());
    // Only the completed capture ends the first run.
    EXPECT_FALSE(settings.hasCompletedOnboarding());
}

// With a denied answer the same button turns into a request for access. The flow skips the grant
// step and goes straight to waiting, because the request has already been made.
TEST_F(OnboardingViewTest, TheFirstCaptureWithoutAccessRequestsItAndWaits) {
    OnboardingView& v = open(State::readyForFirstCapture, false);
    permission.answers = {S::denied};
    v.startFirstCapture();
    // Recorded, dropped again after the check (no relaunch pending), recorded once more.
    EXPECT_EQ(permission.calls, (QStringList{QStringLiteral("savePendingCaptureResume:area"),
                                             QStringLiteral("refreshPassiveStatus"),
                                             QStringLiteral("clearPendingCaptureResume"),
                                             QStringLiteral("savePendingCaptureResume:area"),
                                             QStringLiteral("requestPermission")}));
    EXPECT_EQ(v.flow().currentState, State::waitingForSettingsReturn);
    // The capture the user asked for stays recorded while access is missing, so it can go on once
    // access is found.
    EXPECT_TRUE(permission.pendingSaved);
    EXPECT_EQ(dismissed, 0);
}

// Normally a check drops the recorded capture. When the coordinator says a relaunch is required,
// the record is all that carries the capture over to the next process, so it must be kept.
TEST_F(OnboardingViewTest, APendingCaptureThatWaitsForARelaunchStaysPending) {
    OnboardingView& v = open(State::readyForFirstCapture, false);
    permission.answers = {S::needsRelaunch};
    permission.requiresRelaunch = true;
    v.startFirstCapture();
    // savePendingCaptureResume clears the relaunch mark in the fake as the coordinator does;
    // mark it again as a relaunch-bound repair would, then check.
    permission.requiresRelaunch = true;
    // The start of the capture has made calls of its own; emptied here, the list shows only what
    // checkAgain does.
    permission.calls.clear();
    permission.answers = {S::needsRelaunch};
    v.checkAgain(false);
    EXPECT_FALSE(permission.calls.contains(QStringLiteral("clearPendingCaptureResume")));
    EXPECT_EQ(v.flow().currentState, State::repairStalePermissionRecord);
}

// Repeated check, settings return and request all count as button-started checks, so while one
// waits for its answer the others do nothing. The delay of 500 ms keeps the first one open for
// this.
TEST_F(OnboardingViewTest, OnlyOneButtonStartedCheckRunsAtATime) {
    OnboardingView& v = open(State::repairStalePermissionRecord, false);
    permission.delay = Milliseconds(500);
    permission.answers = {S::needsRelaunch};
    v.checkAgain(false);
    EXPECT_TRUE(v.isCheckingPermission());
    v.checkAgain(false);
    v.handleSettingsReturn();
    v.requestScreenRecording();
    // One entry proves that the three later presses were dropped and not queued.
    EXPECT_EQ(permission.calls, QStringList{QStringLiteral("validateInteractively")});
    time.advance(Milliseconds(500));
    EXPECT_FALSE(v.isCheckingPermission());
    // Idle means more than an unlocked button: no task of the view may be left running.
    EXPECT_TRUE(v.isIdle());
}

// One manual check makes the first entry in polls and also starts the automatic validation, whose
// passes add the rest. The fallback keeps answering grantedNeedsValidation, so the poll has to run
// into its own limit.
TEST_F(OnboardingViewTest, TheSettingsReturnPollUsesItsParametersAndStartsOneAutoPoll) {
    OnboardingView& v = open(State::waitingForSettingsReturn, false);
    permission.fallback = S::grantedNeedsValidation;
    v.handleSettingsReturn();
    // The next line reads the first element, so an empty list has to end the test here.
    ASSERT_EQ(permission.polls.size(), 1u);
    EXPECT_EQ(permission.polls[0], (SettingsReturnPoll{10.0, 350'000'000, 1'000'000'000, 5}));
    EXPECT_TRUE(v.isAutoValidatingAfterSettings());
    EXPECT_EQ(v.flow().currentState, State::waitingForSettingsReturn);
    // A second such result while the poll runs starts no second poll.
    v.applyPermissionStatus(S::grantedNeedsValidation, false);
    // The event is logged once per started poll, so the count shows whether the second result
    // started another.
    EXPECT_EQ(logs.messages(QStringLiteral("Onboarding"))
                  .count(QStringLiteral("funnel_event=settings_return_auto_poll_started")),
              1);
    // One pass every 3 s, ten at most; then it stops without a line or a state change.
    for (int pass = 1; pass <= 10; ++pass) {
        // Just before the interval is over nothing may have happened; the last millisecond brings
        // the pass. For pass 1 the size is still 1, from the manual check, after 2999 ms and
        // becomes 2 at 3000 ms.
        time.advance(Milliseconds(2999));
        EXPECT_EQ(permission.polls.size(), static_cast<size_t>(pass)) << pass;
        time.advance(Milliseconds(1));
        EXPECT_EQ(permission.polls.size(), static_cast<size_t>(pass + 1)) << pass;
    }
    EXPECT_FALSE(v.isAutoValidatingAfterSettings());
    EXPECT_FALSE(v.hasAutoValidatePollTask());
    time.advanceSeconds(30);
    // One manual check and ten passes make 11, and another 30 s add none.
    EXPECT_EQ(permission.polls.size(), 11u);
    EXPECT_EQ(v.flow().currentState, State::waitingForSettingsReturn);
    EXPECT_TRUE(v.isIdle());
    permission.fallback = S::working;
}

// Joins the capture started earlier to access that comes late. The pending capture from
// startFirstCapture is what makes the poll's working answer close the window and capture, and not
// merely show the completed step.
TEST_F(OnboardingViewTest, AnAutoPollPassThatFindsAccessFinishesTheFirstCapture) {
    OnboardingView& v = open(State::readyForFirstCapture, false);
    permission.answers = {S::denied};
    v.startFirstCapture();
    ASSERT_EQ(v.flow().currentState, State::waitingForSettingsReturn);
    // The three answers are used in turn: the first by the return itself, the second by the pass
    // at 3 s, the third by the pass at 6 s.
    permission.answers = {S::grantedNeedsValidation, S::grantedNeedsValidation, S::working};
    v.handleSettingsReturn();
    EXPECT_TRUE(v.isAutoValidatingAfterSettings());
    time.advanceSeconds(3);
    EXPECT_EQ(v.flow().currentState, State::waitingForSettingsReturn);
    time.advanceSeconds(3);
    EXPECT_EQ(v.flow().currentState, State::completed);
    // The pass that finds access also ends the poll and closes the window, all before the capture
    // gets its turn.
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(v.isAutoValidatingAfterSettings());
    time.runPending();
    EXPECT_EQ(captures, 1);
    EXPECT_TRUE(v.isIdle());
}

// Two ways out of the waiting step, by closing the window and by a denied status, must both stop
// the poll within the call and not at its next pass.
TEST_F(OnboardingViewTest, LeavingTheWaitingStepCancelsTheAutoPollAtOnce) {
    for (const bool byDismiss : {true, false}) {
        SCOPED_TRACE(byDismiss ? "dismissed" : "denied");
        finish();
        OnboardingView& v = open(State::waitingForSettingsReturn, false);
        v.applyPermissionStatus(S::grantedNeedsValidation, false);
        ASSERT_TRUE(v.isAutoValidatingAfterSettings());
        // Emptied so that an entry found later can only come from a pass after the cancellation.
        permission.polls.clear();
        if (byDismiss)
            v.dismissOnboarding();
        else
            v.applyPermissionStatus(S::denied, false);
        EXPECT_FALSE(v.isAutoValidatingAfterSettings());
        EXPECT_FALSE(v.hasAutoValidatePollTask());
        time.runPending();
        // At one pass every 3 s, a poll that was still alive would show up many times within a
        // minute.
        time.advanceSeconds(60);
        EXPECT_TRUE(permission.polls.empty());
        EXPECT_TRUE(v.isIdle());
    }
}

// For a user who had completed onboarding, the repaired state is shown for 0.8 s and then the
// window closes by itself. The pause is a condition as well as a delay: when it ends, the flow
// must still be at the completed step.
TEST_F(OnboardingViewTest, ARepairedPermissionClosesTheWindowAfterAShortPause) {
    settings.setHasCompletedOnboarding(true);
    {
        OnboardingView& v = open(State::repairStalePermissionRecord, false);
        v.applyPermissionStatus(S::working, false);
        EXPECT_EQ(v.flow().currentState, State::completed);
        // 799 ms must leave the window open and one more must close it, which fixes the pause at
        // 800 ms.
        time.advance(Milliseconds(799));
        EXPECT_EQ(dismissed, 0);
        time.advance(Milliseconds(1));
        EXPECT_EQ(dismissed, 1);
        EXPECT_TRUE(v.isIdle());
    }
    // A change within those 0.8 s keeps the window open.
    finish();
    // The first half of the test closed its window and counted it.
    dismissed = 0;
    OnboardingView& v = open(State::repairStalePermissionRecord, false);
    v.applyPermissionStatus(S::working, false);
    time.advance(Milliseconds(400));
    // Comes 400 ms into the pause, so the close is still outstanding; the 2 s below pass well
    // beyond the moment it would have been due.
    v.applyPermissionStatus(S::staleRecord, false);
    time.runPending();
    time.advanceSeconds(2);
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(v.flow().currentState, State::repairStalePermissionRecord);
    // On a first run the ready step never closes by itself.
    finish();
    settings.setHasCompletedOnboarding(false);
    OnboardingView& first = open(State::grantScreenRecording, false);
    first.applyPermissionStatus(S::working, false);
    // Over twice the pause, so a close that was wrongly scheduled would have been counted.
    time.advanceSeconds(2);
    EXPECT_EQ(dismissed, 0);
}

// The one button has two meanings: where a further check can help it validates interactively, and
// for working, repairing and denied it closes the window.
TEST_F(OnboardingViewTest, TheRepairStepsPrimaryButtonChecksOrCloses) {
    struct Case {
        S status;
        bool checks;
    };
    const Case cases[] = {{S::staleRecord, true},
                          {S::needsRelaunch, true},
                          {S::grantedNeedsValidation, true},
                          {S::configurationFailed, true},
                          {S::working, false},
                          {S::repairing, false},
                          {S::denied, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.status).toStdString());
        finish();
        dismissed = 0;
        OnboardingView& v = open(State::repairStalePermissionRecord, false);
        PermissionUIModel model;
        model.status = c.status;
        // The model changes after the view has opened, so the button has to decide by the model's
        // status at the time of the press.
        permission.setModel(model);
        permission.calls.clear();
        // This answer keeps the flow at the repair step, so a check cannot close the window by
        // itself and blur the two outcomes.
        permission.answers = {S::needsRelaunch};
        v.repairPrimaryAction();
        // Exactly one of the two effects may occur: a row that checks must not dismiss, and a row
        // that dismisses must not check.
        EXPECT_EQ(permission.calls.contains(QStringLiteral("validateInteractively")), c.checks);
        EXPECT_EQ(dismissed, c.checks ? 0 : 1);
    }
}

// One view goes through a failed move and then a successful one, so the test also shows that a
// failure leaves nothing behind that blocks the second attempt.
TEST_F(OnboardingViewTest, TheMoveShowsItsStateIgnoresRepeatsAndReportsAFailure) {
    inApplications = false;
    files.addBundle(kBundle);
    // The fake's copy leaves this entry out of the bundle and reports no error, so the fault is
    // found only by the check after copying.
    files.copyOmits = {QStringLiteral("tavrine")};
    // The copy is held until the test lets it go, so the running move can be pressed again.
    auto release = std::make_shared<std::atomic<bool>>(false);
    AppMover::FileOperations held = files.operations();
    auto copy = held.copyItem;
    // The lambda shares ownership of the flag, which is read on the copying thread while the test
    // thread sets it.
    held.copyItem = [release, copy](const QString& a, const QString& b) {
        while (!release->load()) QThread::msleep(2);
        return copy(a, b);
    };
    OnboardingView& v = open(State::installRequired, true, held);
    v.moveToApplications();
    // The state changes within the call, before the copy has ended, which is what lets the view
    // turn away a second press.
    EXPECT_EQ(v.installState(), AppInstallState::moving());
    EXPECT_TRUE(v.isMoveRunning());
    // A second press and Quit are ignored while the copy runs.
    v.moveToApplications();
    // Quitting now would end the process in the middle of a copy and leave a partial bundle at the
    // destination.
    v.quitApplication();
    EXPECT_EQ(quits, 0);
    release->store(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.isMoveRunning(); }, test::kEventWaitMs));
    EXPECT_EQ(v.installState(),
              AppInstallState::moveFailed(QStringLiteral(
                  "Post-copy verification failed: destination bundle is incomplete")));
    // The ignored second press must not be logged as a request either.
    EXPECT_EQ(logs.messages(QStringLiteral("Onboarding"))
                  .count(QStringLiteral("funnel_event=move_to_applications_requested")),
              1);
    // The text of a message alone does not show its level, so the records are searched for one
    // that has both.
    bool failedAtErrorLevel = false;
    for (const LogRecord& r : logs.records())
        failedAtErrorLevel |=
            r.fullMessage == QLatin1String("funnel_event=move_to_applications_failed") &&
            r.level == LogLevel::Error;
    EXPECT_TRUE(failedAtErrorLevel);
    // After a failed move this process is the only working copy and has to keep running.
    EXPECT_EQ(files.terminates, 0);
    // Quit works again; the move can be tried again.
    v.quitApplication();
    EXPECT_EQ(quits, 1);
    // The fake now copies the whole bundle. The release flag is still set, so the second copy does
    // not wait.
    files.copyOmits.clear();
    v.moveToApplications();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.isMoveRunning(); }, test::kEventWaitMs));
    // A successful move has no state of its own: it stays at moving, and the request to terminate
    // is what marks it as done.
    EXPECT_EQ(v.installState(), AppInstallState::moving());
    EXPECT_EQ(files.terminates, 1);
}

// Activation normally refreshes the install state, and this copy still runs from outside the
// Applications folder. Such a refresh would say needsMoveToApplications and take the progress line
// away, so it must leave a move alone.
TEST_F(OnboardingViewTest, BecomingActiveWhileTheCopyRunsKeepsTheMovingState) {
    inApplications = false;
    files.addBundle(kBundle);
    auto release = std::make_shared<std::atomic<bool>>(false);
    AppMover::FileOperations held = files.operations();
    auto copy = held.copyItem;
    held.copyItem = [release, copy](const QString& a, const QString& b) {
        while (!release->load()) QThread::msleep(2);
        return copy(a, b);
    };
    OnboardingView& v = open(State::installRequired, true, held);
    v.moveToApplications();
    // The user switches away and back while the copy runs.
    v.handleAppDidBecomeActive();
    EXPECT_EQ(v.installState(), AppInstallState::moving());
    // Gives the view a chance to rebuild its widgets; without it the progress line would be looked
    // up before a wrong change could show.
    QCoreApplication::processEvents();
    EXPECT_NE(v.findChild<QWidget*>(QStringLiteral("moveProgress")), nullptr);
    v.handleAppDidBecomeActive();
    EXPECT_EQ(v.installState(), AppInstallState::moving());
    release->store(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !v.isMoveRunning(); }, test::kEventWaitMs));
    EXPECT_EQ(v.installState(), AppInstallState::moving());
    // The move has asked for termination, but the fake only counts the request, so the view lives
    // on and the activation below can still reach it.
    EXPECT_EQ(files.terminates, 1);
    // The installed copy has been started and this process is ending: moving stays.
    v.handleAppDidBecomeActive();
    EXPECT_EQ(v.installState(), AppInstallState::moving());
}

// Starting the installed copy ends this process, so the view first makes sure that there is one.
// The failure uses the same moveFailed state as a move and names the directory that was searched.
TEST_F(OnboardingViewTest, OpeningTheInstalledCopyNeedsOneThere) {
    inApplications = false;
    OnboardingView& v = open(State::repairStalePermissionRecord, false);
    v.openInstalledCopy();
    EXPECT_EQ(v.installState(),
              AppInstallState::moveFailed(QStringLiteral("No copy is available in ") + kApps +
                                          QStringLiteral(" yet. Move Tavrine there first.")));
    // The same view finds the bundle on the second try, so the earlier failure is not remembered.
    files.addBundle(kApps + QStringLiteral("/Tavrine.app"));
    v.openInstalledCopy();
    EXPECT_EQ(files.terminates, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("funnel_event=relaunch_installed_copy_requested")));
}

// A first run as the funnel records it: opened at the first capture, access asked for, returned
// with access still validating, the auto-poll finding it working.
TEST_F(OnboardingViewTest, TheFunnelLinesComeInOrder) {
    permission.answers = {S::grantedNeedsValidation};  // prime validation
    // Opening runs the prime validation, which uses up the first answer and writes no status line.
    OnboardingView& v = open(State::readyForFirstCapture);
    permission.answers = {S::denied};
    v.startFirstCapture();
    // The activation at the waiting step takes the first answer and starts the poll; its first
    // pass, 3 s later, takes the second.
    permission.answers = {S::grantedNeedsValidation, S::working};
    v.handleAppDidBecomeActive();
    time.advanceSeconds(3);
    // Completion is reached within the advance above, but the capture still needs a turn of the
    // scheduler.
    time.runPending();
    // The denied answer inside startFirstCapture leaves no status line, only the prompt request.
    // The two status lines come from the return and from the poll pass that found access.
    EXPECT_EQ(funnel(),
              (QStringList{
                  QStringLiteral("funnel_event=onboarding_opened state=readyForFirstCapture"),
                  QStringLiteral("funnel_event=first_capture_requested"),
                  QStringLiteral("funnel_event=screen_recording_prompt_requested"),
                  QStringLiteral("funnel_event=screen_recording_settings_returned"),
                  QStringLiteral("permission_status state=grantedNeedsValidation"),
                  QStringLiteral("funnel_event=settings_return_auto_poll_started"),
                  QStringLiteral("permission_status state=working"),
                  QStringLiteral("funnel_event=screen_recording_working"),
              }));
    EXPECT_EQ(v.flow().currentState, State::completed);
    EXPECT_EQ(captures, 1);
}

// The permission coordinator is left out while settings and scheduler are given. The constructor
// must throw at once, since the view would otherwise meet the null pointer only at its first
// check.
TEST_F(OnboardingViewTest, MissingCollaboratorsAreRefused) {
    OnboardingView::Dependencies deps;
    deps.settings = &settings;
    deps.scheduler = &time;
    EXPECT_THROW(OnboardingView(deps, State::completed), std::invalid_argument);
}

}  // namespace
}  // namespace tavrine
