// The coordinator's status checks, publication, deferral and single-flight validation.

#include "PermissionTestSupport.h"

namespace tavrine::test {
namespace {

using K = PermissionStore;

// Each row of the status-check table: evidence, the check, the answer, what must hold afterwards.
struct StatusRow {
    // Becomes the last part of the generated test name, so it must be unique within the table and
    // use only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Called unconditionally before the check. A row with nothing to set up still passes an empty
    // lambda, since calling an empty std::function throws std::bad_function_call.
    std::function<void(CoordinatorFixture&, FakePermissionSystem&)> arrange;
    enum Flow { passive, interactive, prime } flow;
    S expected;
    // Optional: the test body looks whether it is set before calling it, so a row that only cares
    // about the returned and published status leaves it out.
    std::function<void(CoordinatorFixture&, FakePermissionSystem&)> check = {};
};

// GoogleTest builds a new fixture object for each row, so what one row stores or scripts does not
// reach the next.
class StatusTable : public CoordinatorFixture, public ::testing::WithParamInterface<StatusRow> {};

const StatusRow kStatusRows[] = {
    {"passive_live_validated",
     [](auto& f, auto& s) {
         // A live validation outranks the permission preflight: although preflight is turned off
         // on the next line, the passive answer is still working.
         f.coordinator->store().recordWorkingIdentity(s.identity);
         s.preflight = false;
     },
     StatusRow::passive, S::working},
    {"passive_granted_known_working",
     [](auto& f, auto& s) { f.storeWorkingFingerprint(s.identity); }, StatusRow::passive,
     S::grantedNeedsValidation},
    {"passive_granted_unknown_with_diagnosis",
     [](auto& f, auto& s) {
         // With no stored working fingerprint, the passive check repeats the diagnosis recorded
         // for this same identity. The next row differs only in having no diagnosis and falls back
         // to grantedNeedsValidation.
         f.coordinator->store().recordDiagnosedFailure(s.identity, S::needsRelaunch);
     },
     StatusRow::passive, S::needsRelaunch},
    {"passive_granted_unknown_without_diagnosis", [](auto&, auto&) {}, StatusRow::passive,
     S::grantedNeedsValidation},
    {"passive_not_granted_fresh_request",
     [](auto& f, auto& s) {
         // A recent request softens a negative preflight. At 179 s the request still counts as
         // fresh, so the answer is grantedNeedsValidation instead of denied;
         // RequestPermissionOpensASessionAndAsksTheSystem shows it expired at 180.001 s.
         s.preflight = false;
         f.coordinator->requestPermission();
         f.time.advanceSeconds(179);
     },
     StatusRow::passive, S::grantedNeedsValidation,
     [](auto& f, auto&) {
         // The expected text comes from a context that holds nothing but the fresh-request flag,
         // which is enough because that flag outranks the other evidence in the guidance text.
         EXPECT_EQ(f.coordinator->permissionUIModel().guidanceText,
                   PermissionStatusContext{.hasFreshPermissionRequest = true}.guidanceText(
                       S::grantedNeedsValidation));
     }},
    {"passive_not_granted_no_request", [](auto&, auto& s) { s.preflight = false; },
     StatusRow::passive, S::denied},
    {"interactive_denied_without_probe", [](auto&, auto& s) { s.preflight = false; },
     StatusRow::interactive, S::denied,
     [](auto&, auto& s) {
         // A negative preflight with nothing live-validated ends the interactive check before the
         // probe, yet the system state has been reset once by then.
         EXPECT_EQ(s.interactiveChecks, 0);
         EXPECT_EQ(s.stateResets, 1);
     }},
    {"interactive_not_granted_but_live_validated_still_probes",
     [](auto& f, auto& s) {
         // The same negative preflight as in the row above, but a live validation is on record,
         // even though for a different path. That is enough to pass the early denial, so the probe
         // runs and its result decides.
         s.preflight = false;
         f.coordinator->store().recordWorkingIdentity(testIdentity("/other/copy"));
         s.interactiveResults = {R::authorized};
     },
     StatusRow::interactive, S::working, [](auto&, auto& s) { EXPECT_EQ(s.interactiveChecks, 1); }},
    {"interactive_authorized",
     [](auto& f, auto& s) {
         // Opens a request session first, so that the check below can prove that success closes
         // it.
         f.coordinator->requestPermission();
         s.interactiveResults = {R::authorized};
     },
     StatusRow::interactive, S::working,
     [](auto& f, auto& s) {
         // Success leaves three traces: the live-validated fingerprint in the store, a closed
         // request session, and the fingerprint written to the defaults, where a later run finds
         // it as last known working.
         EXPECT_EQ(f.coordinator->store().liveValidatedFingerprint(), s.identity.fingerprint());
         EXPECT_FALSE(f.coordinator->store().requestSession().has_value());
         EXPECT_EQ(f.defaults.string(K::kLastWorkingIdentityFingerprintKey),
                   s.identity.fingerprint());
     }},
    {"interactive_configuration_failure",
     [](auto&, auto& s) { s.interactiveResults = {R::configurationFailure}; },
     StatusRow::interactive, S::configurationFailed,
     [](auto&, auto& s) { EXPECT_EQ(s.repairs, 0); }},
    {"interactive_repair_authorized",
     [](auto&, auto& s) {
         // A declined first probe is not final: the check goes on to one repair, and the repair's
         // result decides. A configuration failure, as in the row above, is final at once and
         // causes no repair.
         s.interactiveResults = {R::userDeclined};
         s.repairResults = {R::authorized};
     },
     StatusRow::interactive, S::working, [](auto&, auto& s) { EXPECT_EQ(s.repairs, 1); }},
    {"interactive_repair_declined_ends_session",
     [](auto& f, auto& s) {
         // No interactive result is scripted here, so the fake's default answer leads on to the
         // repair. A decline at that point is final: the status is denied and the session opened
         // here is closed.
         f.coordinator->requestPermission();
         s.repairResults = {R::userDeclined};
     },
     StatusRow::interactive, S::denied,
     [](auto& f, auto&) { EXPECT_FALSE(f.coordinator->store().requestSession().has_value()); }},
    {"interactive_repair_configuration_failure",
     [](auto&, auto& s) { s.repairResults = {R::configurationFailure}; }, StatusRow::interactive,
     S::configurationFailed},
    {"interactive_repair_transient_needs_relaunch", [](auto&, auto&) {}, StatusRow::interactive,
     S::needsRelaunch,
     [](auto& f, auto& s) {
         // The diagnosis is kept together with the fingerprint it was made for. A later passive
         // check can then answer needsRelaunch without probing, as
         // passive_granted_unknown_with_diagnosis shows.
         EXPECT_EQ(f.coordinator->store().diagnosedFailure(),
                   (K::DiagnosedFailure{s.identity.fingerprint(), S::needsRelaunch}));
     }},
    {"interactive_repair_transient_stale_record",
     [](auto& f, auto&) { f.storeWorkingFingerprint(testIdentity("/opt/old/tavrine", "TEAM")); },
     StatusRow::interactive, S::staleRecord,
     [](auto& f, auto&) {
         // The same transient repair result as in the row before, but the last working fingerprint
         // belongs to a copy at another path. That turns the diagnosis from needsRelaunch into
         // staleRecord and raises the banner.
         EXPECT_TRUE(f.coordinator->permissionUIModel().shouldShowStaleRecordBanner);
     }},
    {"interactive_repair_transient_mismatch_same_path",
     [](auto& f, auto& s) {
         // The stored fingerprint has the running copy's path but is built with a different second
         // argument. As the path matches, the mismatch does not count as a stale record, and the
         // status stays grantedNeedsValidation.
         f.storeWorkingFingerprint(testIdentity(s.identity.executablePath, "TEAM"));
         f.coordinator->requestPermission();
     },
     StatusRow::interactive, S::grantedNeedsValidation,
     [](auto& f, auto&) {
         // grantedNeedsValidation is not a diagnosed failure, so nothing is stored that later
         // passive checks could repeat.
         EXPECT_FALSE(f.coordinator->store().diagnosedFailure().has_value());
         // The request session stays open through a transient diagnosis.
         EXPECT_TRUE(f.coordinator->store().requestSession().has_value());
     }},
    {"prime_live_validated",
     [](auto& f, auto& s) {
         // As in the passive flow, a live validation decides before preflight is considered; the
         // counters below show that no probe of either kind was spent on it.
         f.coordinator->store().recordWorkingIdentity(s.identity);
         s.preflight = false;
     },
     StatusRow::prime, S::working,
     [](auto&, auto& s) {
         EXPECT_EQ(s.primeChecks, 0);
         EXPECT_EQ(s.passiveChecks, 0);
     }},
    {"prime_not_granted_even_with_fresh_request",
     [](auto& f, auto& s) {
         // Unlike the passive check, priming gives a fresh request no credit: the same evidence
         // that yields grantedNeedsValidation there yields denied here, and no probe is made.
         s.preflight = false;
         f.coordinator->requestPermission();
     },
     StatusRow::prime, S::denied, [](auto&, auto& s) { EXPECT_EQ(s.primeChecks, 0); }},
    {"prime_authorized", [](auto&, auto& s) { s.primeResults = {R::authorized}; }, StatusRow::prime,
     S::working},
    {"prime_configuration_failure",
     [](auto&, auto& s) { s.primeResults = {R::configurationFailure}; }, StatusRow::prime,
     S::configurationFailed},
    {"prime_declined", [](auto&, auto& s) { s.primeResults = {R::userDeclined}; }, StatusRow::prime,
     S::grantedNeedsValidation},
    {"prime_transient", [](auto&, auto& s) { s.primeResults = {R::transientFailure}; },
     StatusRow::prime, S::grantedNeedsValidation},
};

// Runs one row: arrange, one of the three checks, then the comparisons. No validation is in flight
// here, so publication is immediate and the model must show the same status that the caller
// received.
TEST_P(StatusTable, AnswersAndPublishes) {
    const StatusRow& row = GetParam();
    row.arrange(*this, system);
    S answer{};
    switch (row.flow) {
        case StatusRow::passive:
            answer = refresh();
            break;
        case StatusRow::interactive:
            answer = interactive();
            break;
        case StatusRow::prime:
            answer = prime();
            break;
    }
    EXPECT_EQ(answer, row.expected);
    EXPECT_EQ(modelStatus(), row.expected);
    if (row.check) row.check(*this, system);
}

// The generator replaces the numeric suffix by the row's name, giving for example
// Coordinator/StatusTable.AnswersAndPublishes/passive_live_validated, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(Coordinator, StatusTable, ::testing::ValuesIn(kStatusRows),
                         [](const auto& info) { return std::string(info.param.name); });

using Coordinator = CoordinatorFixture;

// Follows one copy from known working, through a live probe, to working. The stored fingerprint
// alone only gives grantedNeedsValidation; after the probe the passive check answers working by
// itself.
TEST_F(Coordinator, PassiveCheckLogsItsEvidenceAndALiveProbeMakesItWorking) {
    system.identity = testIdentity("/home/u/Applications/Tavrine.app/tavrine");
    storeWorkingFingerprint(system.identity);
    EXPECT_EQ(refresh(), S::grantedNeedsValidation);
    EXPECT_TRUE(
        logs.contains("passive_check x_server_reachable=true path=/home/u/Applications/Tavrine.app/"
                      "tavrine install=applications-folder"));
    // The path is a private argument.
    bool redacted = false;
    // Each record carries two texts: fullMessage with the real path and message with the
    // placeholder. The search goes by fullMessage, and the comparison is made on the redacted one.
    for (const auto& r : logs.records()) {
        if (r.fullMessage.startsWith("passive_check")) {
            redacted = r.message ==
                       "passive_check x_server_reachable=true path=<private> "
                       "install=applications-folder";
        }
    }
    EXPECT_TRUE(redacted);

    system.interactiveResults = {R::authorized};
    EXPECT_EQ(interactive(), S::working);
    EXPECT_EQ(refresh(), S::working);
    EXPECT_EQ(coordinator->permissionUIModel().guidanceText, std::nullopt);
}

// Changes the process environment, because this coordinator is built without the fixture's session
// setting. The old values are saved first and put back at the end, so that later tests in the same
// process see the original session.
TEST_F(Coordinator, WaylandSessionIsAConfigurationFailureWithItsOwnGuidance) {
    const QByteArray oldType = qgetenv("XDG_SESSION_TYPE");
    const QByteArray oldDisplay = qgetenv("DISPLAY");
    qputenv("XDG_SESSION_TYPE", "wayland");
    qputenv("DISPLAY", ":0");
    // The production session reader: the environment.
    PermissionCoordinator c(defaults, system.operations(), time);
    // A negative preflight alone would give denied; the unsupported session is judged first and
    // gives configurationFailed.
    system.preflight = false;
    auto result = start<S>([&c] { return c.refreshPassiveStatus(); });
    ASSERT_TRUE(result->has_value());
    // start returns a pointer to an optional: the first star reaches the optional, the second its
    // value. The optional stays empty until the task has finished, hence the assertion before it.
    EXPECT_EQ(**result, S::configurationFailed);
    EXPECT_EQ(c.permissionUIModel().guidanceText,
              "This desktop runs a Wayland session, which Tavrine does not support yet. Log in to "
              "an X11 (Xorg) session to capture screenshots.");
    // The interactive check answers the same without probing.
    result = start<S>([&c] { return c.runInteractiveCheck(); });
    EXPECT_EQ(**result, S::configurationFailed);
    EXPECT_EQ(system.interactiveChecks, 0);

    // The session type is now acceptable, so only the missing DISPLAY can be the cause of the
    // failure.
    qputenv("XDG_SESSION_TYPE", "x11");
    qunsetenv("DISPLAY");  // no display at all counts the same
    result = start<S>([&c] { return c.refreshPassiveStatus(); });
    EXPECT_EQ(**result, S::configurationFailed);

    qputenv("XDG_SESSION_TYPE", oldType);
    // A null QByteArray means the variable was not set, as opposed to set but empty, so it has to
    // be removed again and not written back.
    if (oldDisplay.isNull())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", oldDisplay);
}

// A second validate call made while one is running joins that run and receives its answer. The
// delayed probe keeps the first run suspended long enough for the second call and a passive
// refresh to arrive.
TEST_F(Coordinator, ConcurrentValidationsShareOneRun) {
    system.probeDelay = Milliseconds(1000);
    system.interactiveResults = {R::authorized};
    int secondRan = 0;
    auto first = start<S>([this] {
        return coordinator->validate([this] { return coordinator->runInteractiveCheck(); });
    });
    auto second = start<S>([this, &secondRan] {
        // This operation would answer denied and raise the counter. The working answer and the
        // zero count below therefore prove that it was dropped and the first run's result handed
        // over.
        return coordinator->validate([this, &secondRan]() -> QCoro::Task<S> {
            ++secondRan;
            co_return S::denied;
        });
    });
    EXPECT_TRUE(coordinator->isValidationInFlight());
    // A passive refresh meanwhile is deferred.
    auto passive = start<S>([this] { return coordinator->refreshPassiveStatus(); });
    EXPECT_TRUE(logs.contains("publication_deferred kind=model status=grantedNeedsValidation"));
    // Exactly the probe delay, so all three tasks are finished afterwards: both validations and
    // the refresh whose publication was held back.
    time.advance(Milliseconds(1000));
    ASSERT_TRUE(first->has_value() && second->has_value() && passive->has_value());
    EXPECT_EQ(**first, S::working);
    EXPECT_EQ(**second, S::working);
    EXPECT_EQ(secondRan, 0);
    EXPECT_EQ(system.interactiveChecks, 1);
    EXPECT_FALSE(coordinator->isValidationInFlight());
    EXPECT_EQ(logs.messages("Permission").filter("deferred_passive_republish").size(), 1);
}

TEST_F(Coordinator, DeferredPublicationsAreRecomputedFromTheLastEvidence) {
    system.probeDelay = Milliseconds(500);
    system.interactiveResults = {R::configurationFailure};
    auto validation = start<S>([this] {
        return coordinator->validate([this] { return coordinator->runInteractiveCheck(); });
    });
    // Snapshot taken while the probe is pending, to show that neither of the two refreshes changes
    // the visible model.
    const PermissionUIModel before = coordinator->permissionUIModel();

    // Two refreshes with opposite evidence, first not granted, then granted. Only one set of
    // evidence is kept, so the second replaces the first.
    system.preflight = false;
    start<S>([this] { return coordinator->refreshPassiveStatus(); });
    system.preflight = true;
    auto secondRefresh = start<S>([this] { return coordinator->refreshPassiveStatus(); });
    // Only the publication is deferred; the caller of the refresh still gets its computed answer
    // at once.
    EXPECT_EQ(**secondRefresh, S::grantedNeedsValidation);
    EXPECT_EQ(coordinator->permissionUIModel(), before);
    EXPECT_TRUE(logs.contains("publication_deferred kind=model status=grantedNeedsValidation"));
    ASSERT_TRUE(coordinator->deferredPassiveEvidence().has_value());
    EXPECT_TRUE(coordinator->deferredPassiveEvidence()->cgGranted);

    time.advance(Milliseconds(500));
    ASSERT_TRUE(validation->has_value());
    EXPECT_EQ(**validation, S::configurationFailed);
    // The validation's own answer was published, then replaced by the republished evidence of the
    // second refresh (granted), not the first (denied).
    EXPECT_EQ(modelStatus(), S::grantedNeedsValidation);
    EXPECT_TRUE(logs.contains("deferred_passive_republish status=grantedNeedsValidation"));
    EXPECT_FALSE(coordinator->deferredPassiveEvidence().has_value());
}

TEST_F(Coordinator, CooldownFlagClears45SecondsAfterTheLastSchedule) {
    // Two suppressed alerts 30 s apart: one reset task, 45 s after the second.
    lastAlertSecondsAgo(1);
    system.preflight = false;
    system.interactiveResults = {R::userDeclined, R::userDeclined};
    captureFailure();
    EXPECT_TRUE(coordinator->permissionUIModel().isAlertCooldownActive);
    time.advanceSeconds(30);
    lastAlertSecondsAgo(1);
    captureFailure();
    // Counted from the start: the first reset was due at 45 s and the second failure at 30 s moved
    // it to 75 s. At 74.9 s the flag still holds, at 75.1 s it is gone.
    time.advanceSeconds(44.9);
    EXPECT_TRUE(coordinator->permissionUIModel().isAlertCooldownActive);
    time.advanceSeconds(0.2);
    EXPECT_FALSE(coordinator->permissionUIModel().isAlertCooldownActive);
    // Rescheduling must replace the earlier timer and leave no second one behind.
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST_F(Coordinator, CooldownResetFiringDuringAValidationWaitsForItsEnd) {
    lastAlertSecondsAgo(1);
    system.preflight = false;
    system.interactiveResults = {R::userDeclined};
    captureFailure();  // suppressed: cooldown flag true, reset in 45 s
    ASSERT_TRUE(coordinator->permissionUIModel().isAlertCooldownActive);

    // Preflight must be positive again, or the interactive check would end in the early denial and
    // no validation would be running when the reset fires.
    system.preflight = true;
    system.probeDelay = Milliseconds(50'000);
    system.interactiveResults = {R::authorized};
    auto validation = start<S>([this] {
        return coordinator->validate([this] { return coordinator->runInteractiveCheck(); });
    });
    // The probe lasts 50 s and the reset is due at 45 s, so at 46 s it has fired with the
    // validation still open. Five more seconds take the clock to 51 s, past the end of the probe.
    time.advanceSeconds(46);  // the reset fires inside the validation
    EXPECT_TRUE(coordinator->hasDeferredCooldownRefresh());
    EXPECT_TRUE(logs.contains("publication_deferred kind=cooldown"));
    time.advanceSeconds(5);
    ASSERT_TRUE(validation->has_value());
    EXPECT_FALSE(coordinator->hasDeferredCooldownRefresh());
    // Recomputed from the store: the last alert lies more than 45 s back.
    EXPECT_FALSE(coordinator->permissionUIModel().isAlertCooldownActive);
}

TEST_F(Coordinator, PublicationRules) {
    int notifications = 0;
    QObject::connect(coordinator.get(), &PermissionCoordinator::permissionUIModelChanged,
                     [&] { ++notifications; });
    const auto id = system.identity;
    coordinator->publish(PermissionPublication::model(S::staleRecord, id), true);
    // Publishing an equal model is silent: two identical calls, one change signal.
    coordinator->publish(PermissionPublication::model(S::staleRecord, id), true);
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(coordinator->permissionUIModel().shouldShowStaleRecordBanner);

    // Publishing needsRelaunch keeps the stored diagnosis, whereas denied and working each erase
    // it. It has to be recorded again before the working case, because the denied publication has
    // just removed it.
    coordinator->store().recordDiagnosedFailure(id, S::needsRelaunch);
    coordinator->publish(PermissionPublication::model(S::needsRelaunch, id), true);
    EXPECT_TRUE(coordinator->store().diagnosedFailure().has_value());
    coordinator->publish(PermissionPublication::model(S::denied, id), true);
    EXPECT_FALSE(coordinator->store().diagnosedFailure().has_value());
    coordinator->store().recordDiagnosedFailure(id, S::needsRelaunch);
    coordinator->publish(PermissionPublication::model(S::working, id), true);
    EXPECT_FALSE(coordinator->store().diagnosedFailure().has_value());
    EXPECT_FALSE(coordinator->permissionUIModel().shouldShowStaleRecordBanner);

    // The model's cooldown flag follows the store when a status is published.
    lastAlertSecondsAgo(10);
    coordinator->publish(PermissionPublication::model(S::denied, id), true);
    EXPECT_TRUE(coordinator->permissionUIModel().isAlertCooldownActive);
}

TEST_F(Coordinator, RequestPermissionOpensASessionAndAsksTheSystem) {
    // A diagnosis left from before the request would be out of date, so requesting permission
    // clears it and starts a session with didAutoRelaunch unset.
    coordinator->store().recordDiagnosedFailure(system.identity, S::staleRecord);
    coordinator->requestPermission();
    EXPECT_EQ(system.requests, 1);
    EXPECT_FALSE(coordinator->store().diagnosedFailure().has_value());
    ASSERT_TRUE(coordinator->store().requestSession().has_value());
    EXPECT_FALSE(coordinator->store().requestSession()->didAutoRelaunch);
    EXPECT_TRUE(logs.contains("request_permission user_initiated=true"));
    // Just beyond the 180 s for which a request counts as fresh: with a negative preflight the
    // passive answer drops back to denied.
    time.advanceSeconds(180.001);
    system.preflight = false;
    EXPECT_EQ(refresh(), S::denied);
}

TEST_F(Coordinator, PrimeValidationIsDeferredWhileAValidationRuns) {
    system.probeDelay = Milliseconds(1000);
    system.interactiveResults = {R::configurationFailure};
    auto validation = start<S>([this] {
        return coordinator->validate([this] { return coordinator->runInteractiveCheck(); });
    });
    // The running probe has already taken its 1000 ms delay, so this affects only the priming
    // probe, which finishes at once while the validation is still waiting.
    system.probeDelay = Milliseconds(0);
    system.primeResults = {R::authorized};
    auto primed = start<S>([this] { return coordinator->runPrimeValidation(); });
    // The caller learns the result immediately, but the model must not show it before the
    // validation ends.
    EXPECT_EQ(**primed, S::working);
    EXPECT_NE(modelStatus(), S::working);
    time.advance(Milliseconds(1000));
    ASSERT_TRUE(validation->has_value());
    // Republished from the evidence: this identity is now live-validated.
    EXPECT_EQ(modelStatus(), S::working);
}

// A restarted copy whose captures worked before: its evidence says "granted, not validated" until
// something in this run probes. Asked how capture stands, the live probe settles it, once, and
// only where the evidence leaves the question open.
TEST_F(Coordinator, TheStatusAskedForIsSettledByALiveCheckWhereTheEvidenceLeavesItOpen) {
    storeWorkingFingerprint(system.identity);
    struct Case {
        const char* name;
        bool preflight;
        bool waylandSession;
        R probe;
        S expected;
        // How many priming probes the case may cost: one where the evidence leaves the question
        // open, none where preflight or the session type already decides.
        int probes;
    };
    // The probe result is set to authorized even in the two cases that expect no probe, so a probe
    // made by mistake would show up as a wrong answer as well as a wrong count.
    const Case cases[] = {
        {"capture works", true, false, R::authorized, S::working, 1},
        {"capture fails", true, false, R::transientFailure, S::grantedNeedsValidation, 1},
        {"the display refuses", true, false, R::configurationFailure, S::configurationFailed, 1},
        {"no display", false, false, R::authorized, S::denied, 0},
        {"wayland", false, true, R::authorized, S::configurationFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new coordinator for each case, since a live validation left by the first case would
        // answer working in the following ones. The fake system is shared, so its counter is reset
        // by hand.
        makeCoordinator();
        system.primeChecks = 0;
        system.preflight = c.preflight;
        wayland = c.waylandSession;
        system.primeResults = {c.probe};
        const S answer = run<S>([this] { return coordinator->refreshStatusWithLiveCheck(); });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(system.primeChecks, c.probes);
        if (c.expected == S::working) {
            EXPECT_EQ(modelStatus(), S::working);
            // Validated in this run: asking again probes no more.
            EXPECT_EQ(run<S>([this] { return coordinator->refreshStatusWithLiveCheck(); }),
                      S::working);
            EXPECT_EQ(system.primeChecks, 1);
        }
    }
}

}  // namespace
}  // namespace tavrine::test
