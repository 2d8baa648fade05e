// The coordinator's repair flows: capture failures, the repair gate and its alerts, the
// settings-return poll, the reset with relaunch and the capture pending across a relaunch.

#include "PermissionTestSupport.h"

namespace tavrine::test {
namespace {

using K = PermissionStore;
using Step = PermissionRecoveryStep;

// These two messages are spelled out so that the wording itself is checked. Most other rows
// compare with permissionStatusMessage(), which would follow a changed text unnoticed.
const QString kDeniedMessage =
    "Cannot reach the X11 display. Start Tavrine in an X11 session to continue capturing.";
const QString kInitializingMessage =
    "Screen Recording is still initializing. Try again in a moment.";

// One row of the repair flows' outcome table.
struct RepairRow {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Runs before the flow and scripts the fake system; what it leaves unset keeps the fixture's
    // defaults.
    std::function<void(CoordinatorFixture&, FakePermissionSystem&)> arrange;
    enum Flow { captureFailure, settingsReturn, resetAndRelaunch } flow;
    // The status the flow returns or, for resetAndRelaunch, the model's status afterwards.
    S expected;
    // Optional checks of side effects, run after the status comparison.
    std::function<void(CoordinatorFixture&, FakePermissionSystem&)> check = {};
};

// The test framework builds a new fixture for each row, so counters, logs and stored values do not
// leak from one row to the next.
class RepairTable : public CoordinatorFixture, public ::testing::WithParamInterface<RepairRow> {};

// Evidence shared by many rows.
void deniedWithPendingCapture(CoordinatorFixture& f, FakePermissionSystem& s) {
    // A denied preflight sends a capture failure to the repair gate, which probes interactively.
    // The saved capture lets a row see whether the flow keeps or clears it.
    s.preflight = false;
    f.coordinator->savePendingCaptureResume(CaptureMode::area);
}
void grantedWithPendingCapture(CoordinatorFixture& f, FakePermissionSystem& s) {
    // With the preflight granted, a capture failure takes the silent repair instead of the gate,
    // so no alert is expected.
    s.preflight = true;
    f.coordinator->savePendingCaptureResume(CaptureMode::area);
}
void freshRequest(CoordinatorFixture& f, FakePermissionSystem&) {
    // Opens the request session that the settings-return poll depends on.
    f.coordinator->requestPermission();
}

// Scripted results are used up in order. Without a script, an interactive check counts as
// transient, a repair does not resolve the failure, an alert is answered with cancel and a reset
// fails; several rows rely on these defaults by setting nothing.
const RepairRow kRepairRows[] = {
    // Capture failure.
    {"capture_failure_configuration_failed",
     [](auto& f, auto& s) {
         // The coordinator is rebuilt once the session type has changed, and the capture is saved
         // afterwards through the new coordinator.
         f.wayland = true;
         f.makeCoordinator();
         grantedWithPendingCapture(f, s);
     },
     RepairRow::captureFailure, S::configurationFailed,
     [](auto& f, auto& s) {
         EXPECT_FALSE(f.hasPending());
         // The second argument goes with the Wayland setting of this row; the gate's configuration
         // failure further down expects the text without it.
         EXPECT_EQ(s.statusMessages,
                   QStringList{permissionStatusMessage(S::configurationFailed, true)});
         EXPECT_FALSE(f.coordinator->permissionUIModel().isAlertCooldownActive);
         // Both counters start at zero, so a sum of zero proves that neither a repair nor a probe
         // was tried.
         EXPECT_EQ(s.repairs + s.interactiveChecks, 0);
     }},
    {"capture_failure_denied_goes_to_the_repair_gate",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.interactiveResults = {R::authorized};
     },
     RepairRow::captureFailure, S::working,
     [](auto& f, auto& s) {
         EXPECT_EQ(s.interactiveChecks, 1);
         EXPECT_TRUE(s.alertsShown.empty());
         EXPECT_TRUE(f.hasPending());  // the gate's success keeps the pending capture
     }},
    {"capture_failure_working_goes_to_the_silent_repair",
     [](auto& f, auto& s) {
         // The recorded identity makes the status working before the capture fails. The failure
         // still has to be looked into, but through a repair and without an interactive probe.
         f.coordinator->store().recordWorkingIdentity(s.identity);
         s.repairResults = {R::authorized};
     },
     RepairRow::captureFailure, S::working,
     [](auto&, auto& s) {
         EXPECT_EQ(s.repairs, 1);
         EXPECT_EQ(s.interactiveChecks, 0);
         EXPECT_TRUE(s.alertsShown.empty());
     }},
    // Silent repair.
    {"silent_repair_proves_access",
     [](auto& f, auto& s) {
         grantedWithPendingCapture(f, s);
         freshRequest(f, s);
         s.repairResults = {R::authorized};
     },
     RepairRow::captureFailure, S::working,
     [](auto& f, auto& s) {
         // Success here clears the pending capture, whereas success at the repair gate keeps it.
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(f.coordinator->store().liveValidatedFingerprint(), s.identity.fingerprint());
         // The request session survives a silent repair; only the settings-return flow closes it
         // on success.
         EXPECT_TRUE(f.coordinator->store().requestSession().has_value());  // unchanged
         EXPECT_TRUE(f.logs.contains("silent_repair_success — no alert needed"));
     }},
    {"silent_repair_unresolved_needs_relaunch",
     [](auto& f, auto& s) { grantedWithPendingCapture(f, s); }, RepairRow::captureFailure,
     S::needsRelaunch,
     [](auto& f, auto& s) {
         // An unresolved repair gives up the capture and publishes a status message, but it shows
         // no alert and therefore starts no cooldown.
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(s.statusMessages, QStringList{permissionStatusMessage(S::needsRelaunch)});
         EXPECT_FALSE(f.coordinator->permissionUIModel().isAlertCooldownActive);
         EXPECT_TRUE(
             f.logs.contains("silent_repair_did_not_resolve — CG granted, treating as transient"));
     }},
    {"silent_repair_unresolved_stale_record",
     [](auto& f, auto& s) {
         // The stored fingerprint belongs to another executable path, which turns the unresolved
         // repair into staleRecord instead of needsRelaunch.
         f.storeWorkingFingerprint(testIdentity("/opt/other/tavrine", "TEAM"));
         grantedWithPendingCapture(f, s);
     },
     RepairRow::captureFailure, S::staleRecord,
     [](auto&, auto& s) {
         EXPECT_EQ(s.statusMessages, QStringList{permissionStatusMessage(S::staleRecord)});
     }},
    {"silent_repair_unresolved_same_path_mismatch",
     [](auto& f, auto& s) {
         // Here the path is the running one and only the rest of the identity differs. That is not
         // a stale record, so the status stays at grantedNeedsValidation with the initializing
         // message.
         f.storeWorkingFingerprint(testIdentity(s.identity.executablePath, "TEAM"));
     },
     RepairRow::captureFailure, S::grantedNeedsValidation,
     [](auto&, auto& s) { EXPECT_EQ(s.statusMessages, QStringList{kInitializingMessage}); }},
    // Repair gate.
    {"repair_gate_authorized",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.interactiveResults = {R::authorized};
     },
     RepairRow::captureFailure, S::working,
     [](auto& f, auto& s) {
         // A successful probe at the gate is stored as live validation for exactly this identity,
         // and no repair is needed for it.
         EXPECT_EQ(f.coordinator->store().liveValidatedFingerprint(), s.identity.fingerprint());
         EXPECT_EQ(s.repairs, 0);
     }},
    {"repair_gate_configuration_failure",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.interactiveResults = {R::configurationFailure};
     },
     RepairRow::captureFailure, S::configurationFailed,
     [](auto& f, auto& s) {
         // A configuration failure ends the gate without an alert, so the capture is dropped and
         // no cooldown begins.
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(s.statusMessages, QStringList{permissionStatusMessage(S::configurationFailed)});
         EXPECT_FALSE(f.coordinator->permissionUIModel().isAlertCooldownActive);
     }},
    {"repair_gate_transient_offers_the_relaunch",
     [](auto& f, auto& s) { deniedWithPendingCapture(f, s); }, RepairRow::captureFailure, S::denied,
     [](auto&, auto& s) {
         // The size is asserted first because the next line indexes the vector. A transient probe
         // leads to the relaunch offer and not to the neverGranted alert.
         ASSERT_EQ(s.alertsShown.size(), 1u);
         EXPECT_EQ(s.alertsShown[0], PermissionState::confirmRepairRelaunch);
     }},
    {"repair_gate_transient_30s_after_an_offer_shows_the_blocking_alert",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         // An offer made 30 s ago blocks a new one, so the same transient result now ends in the
         // neverGranted alert. ConfirmationRecordsTheOfferBeforeItIsShown covers the other side,
         // where 70 s are enough.
         f.lastRelaunchOfferSecondsAgo(30);
     },
     RepairRow::captureFailure, S::denied,
     [](auto&, auto& s) {
         ASSERT_EQ(s.alertsShown.size(), 1u);
         EXPECT_EQ(s.alertsShown[0], PermissionState::neverGranted);
     }},
    {"repair_gate_declined_shows_the_blocking_alert",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         // A declined probe skips the relaunch offer altogether, even though no earlier offer
         // stands in the way.
         s.interactiveResults = {R::userDeclined};
     },
     RepairRow::captureFailure, S::denied,
     [](auto&, auto& s) {
         EXPECT_EQ(s.alertsShown, std::vector<PermissionState>{PermissionState::neverGranted});
     }},
    // Confirmation of the repair relaunch.
    {"confirmation_approved_reset_succeeds",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         // restartApp is the approval of the confirmation alert; the reset comes next, and the
         // relaunch depends on its success.
         s.alertAnswers = {A::restartApp};
         s.resetSucceeds = true;
     },
     RepairRow::captureFailure, S::repairing,
     [](auto& f, auto& s) {
         EXPECT_EQ(s.resets, 1);
         EXPECT_EQ(s.relaunches, 1);
         // The capture has to outlive this process, since the relaunched one takes it up. The flag
         // marks it as waiting for that relaunch.
         EXPECT_TRUE(f.hasPending());
         EXPECT_TRUE(f.coordinator->pendingCaptureResumeRequiresRelaunch());
         EXPECT_FALSE(f.coordinator->isShowingAlert());
     }},
    {"confirmation_approved_reset_fails",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.alertAnswers = {A::restartApp};
     },
     RepairRow::captureFailure, S::needsRelaunch,
     [](auto& f, auto& s) {
         // The reset was tried once and failed, so no relaunch follows. The capture is cleared
         // because no new process will come to resume it.
         EXPECT_EQ(s.resets, 1);
         EXPECT_EQ(s.relaunches, 0);
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(s.statusMessages, QStringList{permissionResetFailedMessage()});
         EXPECT_TRUE(f.logs.contains("user_approved_repair_relaunch — TCC reset + relaunch"));
     }},
    {"confirmation_cancelled", [](auto& f, auto& s) { deniedWithPendingCapture(f, s); },
     RepairRow::captureFailure, S::denied,
     [](auto& f, auto& s) {
         // No answer is scripted, so the confirmation counts as cancelled. The capture is dropped
         // and only the status message remains.
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(s.statusMessages, QStringList{kDeniedMessage});
         EXPECT_TRUE(f.coordinator->permissionUIModel().isAlertCooldownActive);
         // Cancelling the offer stores the same timestamp as a blocking alert and so starts the
         // cooldown.
         EXPECT_EQ(f.defaults.date(K::kLastBlockingAlertAtKey), f.time.now());
         EXPECT_TRUE(f.logs.contains("user_declined_repair_relaunch — surfacing status only"));
         // The cooldown is over when 45 s have passed, while the next row shows it still active at
         // 20 s.
         f.time.advanceSeconds(45);
         EXPECT_FALSE(f.coordinator->permissionUIModel().isAlertCooldownActive);
     }},
    // Blocking alert.
    {"blocking_alert_suppressed_by_cooldown",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.interactiveResults = {R::userDeclined};
         // The gate would show the neverGranted alert after this decline; the alert 20 s ago is
         // the only thing that prevents it.
         f.lastAlertSecondsAgo(20);
     },
     RepairRow::captureFailure, S::denied,
     [](auto& f, auto& s) {
         EXPECT_TRUE(s.alertsShown.empty());
         EXPECT_TRUE(f.logs.contains("permission_alert_suppressed reason=cooldown status=denied"));
         // A suppressed alert still publishes its message and clears the capture, so the user is
         // told something and no old capture stays behind.
         EXPECT_EQ(s.statusMessages, QStringList{kDeniedMessage});
         EXPECT_FALSE(f.hasPending());
         EXPECT_TRUE(f.coordinator->permissionUIModel().isAlertCooldownActive);
     }},
    {"blocking_alert_user_restarts",
     [](auto& f, auto& s) {
         grantedWithPendingCapture(f, s);
         // The preflight is turned off only after the capture was saved, so the failure goes to
         // the gate and its decline raises the blocking alert.
         s.preflight = false;
         s.interactiveResults = {R::userDeclined};
         s.alertAnswers = {A::restartApp};
     },
     RepairRow::captureFailure, S::denied,
     [](auto& f, auto&) {
         // Choosing to restart keeps the capture for the next process, although the returned
         // status is still denied.
         EXPECT_TRUE(f.hasPending());
         EXPECT_TRUE(f.coordinator->pendingCaptureResumeRequiresRelaunch());
         EXPECT_EQ(f.defaults.date(K::kLastBlockingAlertAtKey), f.time.now());
         EXPECT_TRUE(f.coordinator->permissionUIModel().isAlertCooldownActive);
     }},
    {"blocking_alert_never_granted_settings_choice_clears_the_capture",
     [](auto& f, auto& s) {
         deniedWithPendingCapture(f, s);
         s.interactiveResults = {R::userDeclined};
         s.alertAnswers = {A::openSystemSettings};
     },
     RepairRow::captureFailure, S::denied,
     [](auto& f, auto&) {
         // Opening the settings promises no relaunch, so the capture is cleared, unlike after the
         // restart choice in the row above.
         EXPECT_FALSE(f.hasPending());
         EXPECT_TRUE(f.logs.contains("permission_alert_presenting state=neverGranted path="));
     }},
    // Settings return.
    {"settings_return_without_request_is_the_passive_status",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         // After 181 s the request no longer counts. The flow then only reads the current status,
         // and the denied preflight decides it without a probe or a repair.
         f.time.advanceSeconds(181);
         s.preflight = false;
     },
     RepairRow::settingsReturn, S::denied,
     [](auto&, auto& s) { EXPECT_EQ(s.interactiveChecks + s.repairs, 0); }},
    {"settings_return_live_validated_at_the_start_of_a_pass",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         // The identity is validated between the request and the return, so the poll finds its
         // answer before the first probe and closes the session.
         f.coordinator->store().recordWorkingIdentity(s.identity);
     },
     RepairRow::settingsReturn, S::working,
     [](auto& f, auto& s) {
         EXPECT_EQ(s.interactiveChecks, 0);
         EXPECT_FALSE(f.coordinator->store().requestSession().has_value());
     }},
    {"settings_return_authorized",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         s.interactiveResults = {R::authorized};
     },
     RepairRow::settingsReturn, S::working,
     [](auto& f, auto& s) {
         // A successful first attempt both records the live validation and ends the request
         // session.
         EXPECT_EQ(f.coordinator->store().liveValidatedFingerprint(), s.identity.fingerprint());
         EXPECT_FALSE(f.coordinator->store().requestSession().has_value());
         EXPECT_TRUE(f.logs.contains(
             "settings_return_validation attempt=1 x_server_reachable=true result=authorized"));
     }},
    {"settings_return_authorized_after_the_repair",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         // The probes stay transient, so working can only come from the poll's repair.
         s.repairResults = {R::authorized};
     },
     RepairRow::settingsReturn, S::working, [](auto&, auto& s) { EXPECT_EQ(s.repairs, 1); }},
    {"settings_return_declined",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         // The poll goes on after a transient result but ends at the first decline, which also
         // closes the session.
         s.interactiveResults = {R::transientFailure, R::userDeclined};
     },
     RepairRow::settingsReturn, S::denied,
     [](auto& f, auto&) { EXPECT_FALSE(f.coordinator->store().requestSession().has_value()); }},
    {"settings_return_configuration_failure_keeps_the_session",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         // A configuration failure ends the poll too, yet the request stays open, unlike after a
         // decline.
         s.interactiveResults = {R::configurationFailure};
     },
     RepairRow::settingsReturn, S::configurationFailed,
     [](auto& f, auto&) { EXPECT_TRUE(f.coordinator->store().requestSession().has_value()); }},
    {"settings_return_times_out_and_relaunches_once",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         f.coordinator->savePendingCaptureResume(CaptureMode::window);
         s.resetSucceeds = true;
         // Ages the saved capture by 30 s. If the relaunch kept the old date, the check for at
         // most 50 ms would fail.
         f.time.advanceSeconds(30);
     },
     RepairRow::settingsReturn, S::repairing,
     [](auto& f, auto& s) {
         EXPECT_EQ(s.relaunches, 1);
         EXPECT_EQ(s.repairs, 1);  // one repair for the whole poll
         // The pending capture was re-dated to the relaunch, 30 s and a poll window later.
         const auto redated = f.defaults.date(K::kPendingCaptureResumeRequestedAtKey);
         ASSERT_TRUE(redated.has_value());
         EXPECT_LE(redated->msecsTo(f.time.now()), 50);
         EXPECT_EQ(f.defaults.string(K::kPendingCaptureResumeModeKey), "window");
         EXPECT_TRUE(f.coordinator->pendingCaptureResumeRequiresRelaunch());
         // The flag stays on the session and is what limits a request to one automatic relaunch.
         EXPECT_TRUE(f.coordinator->store().requestSession()->didAutoRelaunch);
         EXPECT_TRUE(f.logs.contains("settings_return_auto_relaunch with TCC reset"));
     }},
    {"settings_return_times_out_and_the_reset_fails",
     [](auto& f, auto& s) {
         freshRequest(f, s);
         f.coordinator->savePendingCaptureResume(CaptureMode::window);
     },
     RepairRow::settingsReturn, S::needsRelaunch,
     [](auto& f, auto& s) {
         // A failed reset ends the request: with no relaunch to come, both the session and the
         // pending capture are cleared.
         EXPECT_EQ(s.resets, 1);
         EXPECT_EQ(s.relaunches, 0);
         EXPECT_FALSE(f.hasPending());
         EXPECT_FALSE(f.coordinator->store().requestSession().has_value());
     }},
    {"settings_return_times_out_after_an_earlier_auto_relaunch",
     [](auto& f, auto& s) {
         // Stands for the process after an automatic relaunch: taking a capture saved 5 s ago
         // opens a session that already counts as relaunched.
         f.savePending(CaptureMode::area, 5);
         ASSERT_EQ(f.coordinator->takePendingCaptureResume(), CaptureMode::area);
         // The reset would succeed, so zero resets and relaunches below come from the earlier
         // relaunch and not from a failing reset.
         s.resetSucceeds = true;
     },
     RepairRow::settingsReturn, S::needsRelaunch,
     [](auto&, auto& s) {
         EXPECT_EQ(s.resets, 0);
         EXPECT_EQ(s.relaunches, 0);
     }},
    // Reset and relaunch on its own.
    {"reset_and_relaunch_fails", [](auto& f, auto& s) { grantedWithPendingCapture(f, s); },
     RepairRow::resetAndRelaunch, S::grantedNeedsValidation,
     [](auto& f, auto& s) {
         // The failure is reported through the status message only; the model keeps
         // grantedNeedsValidation.
         EXPECT_EQ(s.statusMessages, QStringList{permissionResetFailedMessage()});
         EXPECT_FALSE(f.hasPending());
         EXPECT_EQ(s.relaunches, 0);
     }},
    {"reset_and_relaunch_succeeds",
     [](auto& f, auto& s) {
         grantedWithPendingCapture(f, s);
         s.resetSucceeds = true;
     },
     RepairRow::resetAndRelaunch, S::grantedNeedsValidation,
     [](auto& f, auto& s) {
         // Run on its own, the flow also makes one repair, and the capture is kept for the
         // relaunched process.
         EXPECT_EQ(s.repairs, 1);
         EXPECT_EQ(s.relaunches, 1);
         EXPECT_TRUE(f.hasPending());
         EXPECT_TRUE(f.coordinator->pendingCaptureResumeRequiresRelaunch());
     }},
};

TEST_P(RepairTable, AnswersAndEffects) {
    const RepairRow& row = GetParam();
    // The scripts must be in place first, because the flow consumes them as it runs.
    row.arrange(*this, system);
    S answer{};
    switch (row.flow) {
        case RepairRow::captureFailure:
            answer = captureFailure();
            break;
        case RepairRow::settingsReturn:
            answer = settingsReturn();
            break;
        case RepairRow::resetAndRelaunch:
            // The answer is a Boolean; the model must stay as it was.
            resetAndRelaunch();
            answer = modelStatus();
            break;
    }
    EXPECT_EQ(answer, row.expected);
    // Holds for each row, whatever its outcome: a flag left set would make later failures look as
    // if an alert or a validation were still running.
    EXPECT_FALSE(coordinator->isShowingAlert());
    EXPECT_FALSE(coordinator->isValidationInFlight());
    // A row without checks holds an empty function, and calling that would throw.
    if (row.check) row.check(*this, system);
}

INSTANTIATE_TEST_SUITE_P(Coordinator, RepairTable, ::testing::ValuesIn(kRepairRows),
                         [](const auto& info) { return std::string(info.param.name); });

using Repair = CoordinatorFixture;

TEST_F(Repair, ConfirmationRecordsTheOfferBeforeItIsShown) {
    system.preflight = false;
    system.alertDelay = Milliseconds(70'000);
    // Taken before the flow starts, since the alert delay moves the clock. A date written at the
    // answer would be 70 s later than this one.
    const QDateTime shown = time.now();
    captureFailure();
    EXPECT_EQ(defaults.date(K::kLastAutoRepairRelaunchAtKey), shown);
    // Answered 70 s later: the next offer is allowed already.
    EXPECT_TRUE(coordinator->store().canAutoRepairRelaunch());
}

TEST_F(Repair, ASecondFailureWhileAnAlertIsUpIsSuppressedAsInFlight) {
    system.preflight = false;
    system.alertDelay = Milliseconds(5000);
    system.interactiveResults = {R::userDeclined};
    // Keeps the second flow away from the relaunch offer: its transient result now leads to the
    // blocking alert, where it meets the first one.
    lastRelaunchOfferSecondsAgo(10);
    auto first = start<S>([this] { return coordinator->handleCaptureFailure(); });
    // The first flow has run up to its alert without any time passing and stays there for 5 s.
    ASSERT_TRUE(coordinator->isShowingAlert());
    // Outside validate(): a second flow reaching the alert meanwhile.
    system.interactiveResults = {R::transientFailure};
    auto second = start<S>([this] { return coordinator->handleCaptureFailure(); });
    // The second flow ends at once, without waiting for the first alert to be answered.
    ASSERT_TRUE(second->has_value());
    EXPECT_TRUE(logs.contains("permission_alert_suppressed reason=inflight status=denied"));
    time.advance(Milliseconds(5000));
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(system.alertsShown.size(), 1u);
}

TEST_F(Repair, PollRepairsOnceAndOnlyWithThePreflightGranted) {
    coordinator->requestPermission();
    EXPECT_EQ(settingsReturn(), S::needsRelaunch);  // window closes, reset unavailable
    EXPECT_EQ(system.repairs, 1);
    EXPECT_GE(system.interactiveChecks, 10);  // two or three passes of five probes

    // The first poll closed its session when the reset failed, so the second half needs a new
    // request as well as a fresh counter.
    system.repairs = 0;
    system.preflight = false;
    coordinator->requestPermission();
    settingsReturn();
    EXPECT_EQ(system.repairs, 0);
}

TEST_F(Repair, PollPassesAreTimedByTheScheduler) {
    coordinator->requestPermission();
    system.preflight = false;
    auto poll = start<S>([this] {
        // The arguments are a final pause of 350 ms, 1 s between attempts, 5 attempts per pass and
        // a window of 10 s. A pass starting at 0 probes at 0, 1, 2, 3 and 4 s and pauses until
        // 4.35 s.
        return coordinator->pollAfterSettingsReturn(350'000'000, 1'000'000'000, 5, 10.0);
    });
    EXPECT_EQ(system.interactiveChecks, 1);
    // While the poll is undecided the model shows grantedNeedsValidation, even though the
    // preflight reads denied.
    EXPECT_EQ(modelStatus(), S::grantedNeedsValidation);
    time.advance(Milliseconds(999));
    EXPECT_EQ(system.interactiveChecks, 1);
    time.advance(Milliseconds(1));
    EXPECT_EQ(system.interactiveChecks, 2);
    time.advanceSeconds(3);  // attempts 3 to 5
    EXPECT_EQ(system.interactiveChecks, 5);
    // The clock stands at 4 s, so 349 ms lead to 4.349 s, one millisecond before the next pass.
    time.advance(Milliseconds(349));
    EXPECT_EQ(system.interactiveChecks, 5);
    time.advance(Milliseconds(1));  // the next pass starts after the final pause
    EXPECT_EQ(system.interactiveChecks, 6);
    // The window is checked between passes and does not cut one short: the third probes until 12.7
    // s and ends at 13.05 s, which is past 10 s, so no fourth begins.
    time.advanceSeconds(20);
    ASSERT_TRUE(poll->has_value());
    // Passes start at 0, 4.35 and 8.7 s; the third ends after the window.
    EXPECT_EQ(system.interactiveChecks, 15);
}

TEST_F(Repair, PollWindowOfZeroGoesStraightToTheRelaunchDecision) {
    coordinator->requestPermission();
    system.resetSucceeds = true;
    // With no time left not even one pass starts, and the session's unused relaunch is spent at
    // once.
    EXPECT_EQ(settingsReturn(0.0), S::repairing);
    EXPECT_EQ(system.interactiveChecks, 0);
    EXPECT_EQ(system.relaunches, 1);
}

TEST_F(Repair, CancelledPollStopsWithTheCurrentState) {
    coordinator->requestPermission();
    CancelSource cancel;
    auto poll = start<S>([this, &cancel] {
        return coordinator->pollAfterSettingsReturn(350'000'000, 1'000'000'000, 5, 10.0,
                                                    cancel.token());
    });
    // The poll is now in the pause after its first attempt, which is where the cancellation
    // reaches it.
    EXPECT_EQ(system.interactiveChecks, 1);
    cancel.cancel();
    // Runs what is already due without moving the clock, so the poll must end because of the token
    // and not because its pause ran out.
    time.runPending();
    ASSERT_TRUE(poll->has_value());
    // The first star reaches the shared optional and the second its value. A cancelled poll
    // reports the model's status and decides nothing new.
    EXPECT_EQ(**poll, modelStatus());
    EXPECT_EQ(system.interactiveChecks, 1);  // no probes back to back
    EXPECT_TRUE(logs.contains("settings_return_poll_cancelled status="));
}

TEST_F(Repair, AutomaticRelaunchHappensOncePerRequestAcrossProcesses) {
    coordinator->requestPermission();
    coordinator->savePendingCaptureResume(CaptureMode::window);
    system.resetSucceeds = true;
    EXPECT_EQ(settingsReturn(), S::repairing);
    EXPECT_EQ(system.relaunches, 1);

    // The next process, 2 s later.
    time.advanceSeconds(2);
    // Replaces the coordinator but keeps the stored defaults, so what the new one knows about the
    // capture comes from there.
    makeCoordinator();
    EXPECT_EQ(coordinator->takePendingCaptureResume(), CaptureMode::window);
    EXPECT_FALSE(hasPending());
    ASSERT_TRUE(coordinator->store().requestSession().has_value());
    // Taking the capture carries the used relaunch over into the new session.
    EXPECT_TRUE(coordinator->store().requestSession()->didAutoRelaunch);
    EXPECT_EQ(coordinator->store().makeStatusContext(system.identity).guidanceText(S::repairing),
              "Restarting Tavrine so it can reconnect to the display.");
    // The reset would still succeed, so only the carried flag turns this second timeout into
    // needsRelaunch.
    EXPECT_EQ(settingsReturn(), S::needsRelaunch);
    EXPECT_EQ(system.relaunches, 1);
}

TEST_F(Repair, PendingCaptureWithin120SecondsIsResumedOnce) {
    struct Case {
        double secondsAgo;
        std::optional<CaptureMode> expected;
    };
    // The limit is inclusive: 119 and 120 s are resumed, 121 s is not.
    for (const Case c :
         {Case{119, CaptureMode::window}, Case{120, CaptureMode::area}, Case{121, std::nullopt}}) {
        makeCoordinator();
        // The expired case has no expected mode, so window is saved instead. Without a stored
        // capture, an empty result would prove nothing about its age.
        savePending(c.expected.value_or(CaptureMode::window), c.secondsAgo);
        EXPECT_EQ(coordinator->takePendingCaptureResume(), c.expected) << c.secondsAgo;
        // The record is removed even when it was too old to use, and a session opens only for a
        // capture that is resumed.
        EXPECT_FALSE(hasPending());
        EXPECT_EQ(coordinator->store().requestSession().has_value(), c.expected.has_value());
        EXPECT_EQ(coordinator->takePendingCaptureResume(), std::nullopt);
    }
}

TEST_F(Repair, TakingNothingOpensNoSessionAndClearsTheRelaunchFlag) {
    system.resetSucceeds = true;
    // No capture is pending, yet the successful relaunch sets the flag.
    resetAndRelaunch();
    ASSERT_TRUE(coordinator->pendingCaptureResumeRequiresRelaunch());
    EXPECT_EQ(coordinator->takePendingCaptureResume(), std::nullopt);
    EXPECT_FALSE(coordinator->pendingCaptureResumeRequiresRelaunch());
    EXPECT_FALSE(coordinator->store().requestSession().has_value());
}

TEST_F(Repair, ACaptureFailureDuringAPollGetsThePollsAnswer) {
    coordinator->requestPermission();
    // Each probe takes 100 ms, which keeps the poll's validation in flight while the capture
    // failure arrives.
    system.probeDelay = Milliseconds(100);
    system.interactiveResults = {R::transientFailure, R::authorized};
    auto poll = start<S>([this] {
        return coordinator->validate([this] {
            return coordinator->pollAfterSettingsReturn(350'000'000, 1'000'000'000, 5, 10.0);
        });
    });
    // The second validate() call joins the running one and receives its result. Its own handler
    // would have consumed scripted results meant for the poll.
    auto failure = start<S>([this] {
        return coordinator->validate([this] { return coordinator->handleCaptureFailure(); });
    });
    // The second probe, which authorizes, comes after a pause of 1 s, so 5 s are ample for both
    // calls to finish.
    time.advanceSeconds(5);
    ASSERT_TRUE(poll->has_value() && failure->has_value());
    EXPECT_EQ(**poll, S::working);
    EXPECT_EQ(**failure, S::working);
    EXPECT_TRUE(system.alertsShown.empty());
}

TEST_F(Repair, StepExecutorCarriesOutOnlyThePollsThreeSteps) {
    const auto id = system.identity;
    // The first flag clears the request session and the second the pending capture. The poll's
    // success closes the session but leaves the capture alone.
    EXPECT_EQ(coordinator->executeRecoveryStep(Step::publishWorking(true, false), id), S::working);
    EXPECT_EQ(coordinator->executeRecoveryStep(Step::plain(Step::Kind::publishDenied), id),
              S::denied);
    EXPECT_EQ(
        coordinator->executeRecoveryStep(Step::plain(Step::Kind::publishConfigurationFailed), id),
        S::configurationFailed);
    // Taken after the three valid steps, so the later comparison covers only the steps that must
    // be turned away.
    const PermissionUIModel before = coordinator->permissionUIModel();
    // publishWorking is listed again with other flags, because the executor accepts only the pair
    // true and false. Each rejected step returns grantedNeedsValidation and leaves the model
    // untouched.
    for (const Step& step :
         {Step::publishWorking(true, true), Step::publishWorking(false, false),
          Step::plain(Step::Kind::skipReplaydProbe), Step::plain(Step::Kind::finishRepairing),
          Step::plain(Step::Kind::surfaceExplicitFailure),
          Step::surfaceStatusWithoutAlert(PermissionAlertSuppressionReason::cooldownActive)}) {
        EXPECT_EQ(coordinator->executeRecoveryStep(step, id), S::grantedNeedsValidation);
    }
    EXPECT_EQ(coordinator->permissionUIModel(), before);
    // Proves that at least one such record exists; the loop below would also pass on a log without
    // any.
    EXPECT_TRUE(
        logs.contains("unplanned_recovery_step step=publishWorking(clearRequestSession: true, "
                      "clearPendingResume: true)"));
    for (const auto& r : logs.records()) {
        if (r.message.startsWith("unplanned_recovery_step")) {
            EXPECT_EQ(r.level, LogLevel::Error);
        }
    }
}

}  // namespace
}  // namespace tavrine::test
