/*
 * Works out the screen-capture status from stored evidence and live probes, shows it as a UI
 * model, and drives repair, alerts and relaunch. Most results go through publish(), which holds
 * back unforced ones while a validation is in flight and recomputes them once it ends. A failed
 * capture leads from a passive check either to a silent repair or to a gate that may show an
 * alert; the settings-return poll probes until its window closes and then may relaunch. These
 * paths share the store's request session, diagnosis and cooldown, so store updates come before
 * the publication that depends on them.
 */
#include "capture_engine/permission/PermissionCoordinator.h"

#include <QPointer>
#include <algorithm>
#include <stdexcept>

namespace tavrine {

namespace {

using S = ScreenRecordingState;
using R = ScreenCaptureAccessProbeResult;

LogArg caseArg(S state) {
    return pub(caseName(state));
}
LogArg caseArg(R result) {
    return pub(caseName(result));
}

// Whole milliseconds only: 1,500,000 ns becomes 1 ms, and anything below 1,000,000 ns becomes 0.
Milliseconds fromNanoseconds(std::uint64_t ns) {
    return Milliseconds(static_cast<long long>(ns / 1'000'000ull));
}

}  // namespace

// Shared by all callers that join one validation. The result is empty until the operation ends,
// and the waiters are the coroutines suspended until then. Shared ownership lets it outlive the
// coordinator.
struct PermissionCoordinator::ValidationFlight {
    std::optional<ScreenRecordingState> result;
    std::vector<std::coroutine_handle<>> waiters;
};

// A caller that arrives after the result is set continues without suspending. await_resume
// dereferences the result unchecked, so it must be set before a waiter is resumed.
struct PermissionCoordinator::FlightAwaiter {
    std::shared_ptr<ValidationFlight> flight;
    bool await_ready() const noexcept { return flight->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { flight->waiters.push_back(handle); }
    ScreenRecordingState await_resume() const { return *flight->result; }
};

namespace {

// Throws on a missing clock while the constructor is still initialising its members, before the
// store is built with it.
Clock& requiredClock(const PermissionCoordinatorOperations& operations) {
    if (!operations.clock) throw std::invalid_argument("PermissionCoordinator needs a clock");
    return *operations.clock;
}

}  // namespace

// The store's initialiser reads m_operations, not the moved-from parameter, so the operations
// member has to be declared before the store in the class.
PermissionCoordinator::PermissionCoordinator(UserDefaults& defaults,
                                             PermissionCoordinatorOperations operations,
                                             Scheduler& scheduler,
                                             std::function<bool()> waylandSession, QObject* parent)
    : QObject(parent),
      m_operations(std::move(operations)),
      m_store(defaults, requiredClock(m_operations), std::move(waylandSession)),
      m_scheduler(scheduler),
      m_logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Permission")) {}

// Stops a cooldown reset that is still sleeping; the task also holds a guarded pointer, so it does
// not touch a destroyed coordinator.
PermissionCoordinator::~PermissionCoordinator() {
    m_cooldownResetTask.cancel();
}

// An equal model causes neither a log line nor a signal, so callers may publish the same state
// repeatedly.
void PermissionCoordinator::setPermissionUIModel(const PermissionUIModel& model) {
    if (model == m_permissionUIModel) return;
    m_permissionUIModel = model;
    m_logger.info(QStringLiteral("permission_model status={} alert_cooldown={}"),
                  {caseArg(model.status), pub(model.isAlertCooldownActive)});
    Q_EMIT permissionUIModelChanged();
}

void PermissionCoordinator::setShowingAlert(bool showing) {
    if (showing == m_isShowingAlert) return;
    m_isShowingAlert = showing;
    Q_EMIT isShowingAlertChanged();
}

void PermissionCoordinator::setPendingCaptureResumeRequiresRelaunch(bool value) {
    if (value == m_pendingCaptureResumeRequiresRelaunch) return;
    m_pendingCaptureResumeRequiresRelaunch = value;
    Q_EMIT pendingCaptureResumeRequiresRelaunchChanged();
}

// MARK: - Rules

ScreenRecordingState PermissionCoordinator::passiveStatus(const PermissionStatusContext& context,
                                                          bool cgGranted) {
    // No X11 capture can work in a Wayland session, whatever else the evidence says.
    if (context.isWaylandSession) return S::configurationFailed;
    // A live validation outranks the passive check: the status stays working even when cgGranted
    // is false.
    if (context.hasLiveValidatedIdentity) return S::working;
    if (cgGranted) {
        // An identity known to work ignores a stored diagnosis. Otherwise the diagnosis wins: with
        // cgGranted true and staleRecord stored, the answer is staleRecord, and without a
        // diagnosis it is grantedNeedsValidation.
        if (context.isKnownWorkingIdentity) return S::grantedNeedsValidation;
        return context.diagnosedFailureStatus.value_or(S::grantedNeedsValidation);
    }
    // A recent request keeps a negative check from being read as a refusal, which leaves room for
    // a live check to decide.
    return context.hasFreshPermissionRequest ? S::grantedNeedsValidation : S::denied;
}

ScreenRecordingState PermissionCoordinator::negativePreflightStatus() {
    return m_store.isWaylandSession() ? S::configurationFailed : S::denied;
}

// Not a pure query: two of its three outcomes store a diagnosis that passiveStatus returns on
// later checks. A mismatch with the same executable path stays grantedNeedsValidation and stores
// nothing, a mismatch with another path becomes staleRecord, and no mismatch at all becomes
// needsRelaunch.
ScreenRecordingState PermissionCoordinator::transientDiagnosis(const PermissionIdentity& identity) {
    const PermissionStatusContext context = m_store.makeStatusContext(identity);
    if (context.hasKnownWorkingMismatch && context.lastWorkingExecutablePathMatches) {
        return S::grantedNeedsValidation;
    }
    if (context.hasKnownWorkingMismatch) {
        m_store.recordDiagnosedFailure(identity, S::staleRecord);
        return S::staleRecord;
    }
    m_store.recordDiagnosedFailure(identity, S::needsRelaunch);
    return S::needsRelaunch;
}

void PermissionCoordinator::sendStatusMessage(ScreenRecordingState status) {
    if (m_operations.statusMessageSink) {
        m_operations.statusMessageSink(permissionStatusMessage(status, m_store.isWaylandSession()));
    }
}

// MARK: - Publication

void PermissionCoordinator::publish(const PermissionPublication& publication, bool force) {
    // Unforced publications wait while a validation runs, so a passive check cannot overwrite what
    // the validation is showing. Forced ones go through at once.
    if (!force && m_inFlightValidation) {
        deferPublication(publication);
        return;
    }
    // Changes just the cooldown flag and keeps the status, guidance and banner now shown.
    if (publication.kind == PermissionPublication::Kind::cooldown) {
        PermissionUIModel model = m_permissionUIModel;
        model.isAlertCooldownActive = publication.cooldownFlag;
        setPermissionUIModel(model);
        return;
    }
    const S status = publication.status;
    // Both statuses settle the question a diagnosis was answering. It is cleared before the
    // context is built, so that the context is not based on the outdated diagnosis.
    if (status == S::denied || status == S::working) m_store.clearDiagnosedFailure();
    const PermissionStatusContext context = m_store.makeStatusContext(publication.identity);
    PermissionUIModel model;
    model.status = status;
    model.guidanceText = context.guidanceText(status);
    model.shouldShowStaleRecordBanner = status == S::staleRecord;
    // Read afresh from the store, so a model publication also brings the cooldown flag up to date.
    model.isAlertCooldownActive = m_store.isAlertCooldownActive();
    setPermissionUIModel(model);
}

void PermissionCoordinator::deferPublication(const PermissionPublication& publication) {
    if (publication.kind == PermissionPublication::Kind::cooldown) {
        m_hasDeferredCooldownRefresh = true;
        m_logger.debug(QStringLiteral("publication_deferred kind=cooldown"));
        return;
    }
    // The evidence is kept rather than the status, because the running validation may change what
    // that evidence means. A later deferral replaces an earlier one, and a missing passive check
    // counts as not granted.
    const bool granted = m_operations.passiveCheck ? m_operations.passiveCheck() : false;
    m_deferredPassiveEvidence = DeferredPassiveEvidence{publication.identity, granted};
    m_logger.debug(QStringLiteral("publication_deferred kind=model status={}"),
                   {caseArg(publication.status)});
}

void PermissionCoordinator::republishDeferredEvidence() {
    if (m_deferredPassiveEvidence) {
        const DeferredPassiveEvidence evidence = *m_deferredPassiveEvidence;
        m_deferredPassiveEvidence.reset();
        // Recomputed with the store as the validation left it. Evidence deferred as denied, for
        // example, turns into working if the validation has since recorded this identity as live.
        const S status =
            passiveStatus(m_store.makeStatusContext(evidence.identity), evidence.cgGranted);
        m_logger.info(QStringLiteral("deferred_passive_republish status={}"), {caseArg(status)});
        // Unforced on purpose of order: a handler of the preceding in-flight signal may have
        // started another validation, and this evidence then waits for that one.
        publish(PermissionPublication::model(status, evidence.identity), false);
        // The model already carries the current cooldown flag, so a separate refresh is not
        // needed.
        m_hasDeferredCooldownRefresh = false;
    } else if (m_hasDeferredCooldownRefresh) {
        publish(PermissionPublication::cooldown(m_store.isAlertCooldownActive()), false);
        m_hasDeferredCooldownRefresh = false;
    }
}

void PermissionCoordinator::scheduleCooldownReset() {
    // At most one reset stays pending: each new cooldown replaces the previous timer and restarts
    // the full delay.
    m_cooldownResetTask.cancel();
    QPointer<PermissionCoordinator> self(this);
    Scheduler* scheduler = &m_scheduler;
    m_cooldownResetTask = spawn([self, scheduler](CancelToken token) -> QCoro::Task<void> {
        co_await scheduler->sleepSeconds(kAlertCooldownResetSeconds, token);
        // A newer schedule cancels this token and the coordinator may be gone after the sleep, so
        // both are checked before publishing. The scheduler is reached through its own pointer and
        // has to outlive the task.
        if (token.isCancelled() || !self) co_return;
        self->publish(PermissionPublication::cooldown(false), false);
    });
}

// MARK: - Validation

QCoro::Task<ScreenRecordingState> PermissionCoordinator::awaitFlight(
    std::shared_ptr<ValidationFlight> flight) {
    // The awaiter lives in this coroutine's frame and holds a share of the flight, which keeps the
    // result readable after the coordinator has dropped it.
    FlightAwaiter awaiter{std::move(flight)};
    const S state = co_await awaiter;
    co_return state;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::validate(ValidationOperation operation) {
    // A second caller joins the running validation and gets its result; the operation it passed in
    // is not run.
    if (m_inFlightValidation) co_return co_await awaitFlight(m_inFlightValidation);

    auto flight = std::make_shared<ValidationFlight>();
    // Set before the signal, so that handlers already see the validation as in flight and a nested
    // validate() joins it.
    m_inFlightValidation = flight;
    Q_EMIT validationInFlightChanged();
    QPointer<PermissionCoordinator> self(this);
    // The validation runs in a task of its own, so the caller's fate does not touch it.
    spawn([self, flight, operation = std::move(operation)](CancelToken) -> QCoro::Task<void> {
        const S state = co_await operation();
        // The flight is cleared before deferred evidence is republished, since publish() would
        // otherwise defer it again. The comparison makes sure that a task ends only its own
        // flight.
        if (self && self->m_inFlightValidation == flight) {
            self->m_inFlightValidation.reset();
            Q_EMIT self->validationInFlightChanged();
            self->republishDeferredEvidence();
        }
        // Set after the republication, so waiters wake to an updated model, and outside the check
        // above, so they are released even when the coordinator is gone.
        flight->result = state;
        // The list is moved out first because a resumed coroutine runs right here and may reach
        // this flight again; a late joiner finds the result set and does not queue.
        const auto waiters = std::move(flight->waiters);
        flight->waiters.clear();
        for (const auto handle : waiters) handle.resume();
    });
    co_return co_await awaitFlight(flight);
}

// MARK: - Status checks

QCoro::Task<ScreenRecordingState> PermissionCoordinator::refreshPassiveStatus(bool force) {
    const PermissionIdentity identity = co_await m_operations.identityProvider();
    const bool granted = m_operations.passiveCheck();
    m_logger.info(QStringLiteral("passive_check x_server_reachable={} path={} install={}"),
                  {granted, identity.executablePath, pub(identity.signingIdentityType)});
    // The check is made after the identity has arrived, so the status rests on evidence from after
    // that wait.
    const S status = passiveStatus(m_store.makeStatusContext(identity), granted);
    publish(PermissionPublication::model(status, identity), force);
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::runInteractiveCheck() {
    m_operations.sckStateResetter();
    const PermissionIdentity identity = co_await m_operations.identityProvider();
    const bool granted = m_operations.passiveCheck();
    m_logger.info(QStringLiteral("interactive_check_start x_server_reachable={}"), {granted});

    // With no reachable display and neither a fresh request nor a live validation, the interactive
    // probe is skipped and the status is settled from the session type alone.
    if (!granted && !m_store.hasFreshRequestOrLiveValidation()) {
        const S status = negativePreflightStatus();
        publish(PermissionPublication::model(status, identity), true);
        co_return status;
    }

    const R result = co_await m_operations.interactiveCheck();
    m_logger.info(QStringLiteral("interactive_check_result result={}"), {caseArg(result)});
    S status = S::grantedNeedsValidation;
    switch (result) {
        case R::authorized:
            m_store.recordWorkingIdentity(identity);
            m_store.endRequestSession();
            status = S::working;
            break;
        case R::configurationFailure:
            status = S::configurationFailed;
            break;
        // Neither answer is taken as final yet: both get one repair, whose own result then
        // decides. The forced publication shows the repair even while a validation is in flight.
        case R::userDeclined:
        case R::transientFailure: {
            publish(PermissionPublication::model(S::repairing, identity), true);
            m_logger.info(QStringLiteral("auto_repair_start best_effort=true"));
            const R repaired = co_await m_operations.repairSCKAccess();
            m_logger.info(QStringLiteral("auto_repair_result result={}"), {caseArg(repaired)});
            switch (repaired) {
                case R::authorized:
                    m_store.recordWorkingIdentity(identity);
                    m_store.endRequestSession();
                    status = S::working;
                    break;
                case R::userDeclined:
                    // Only a refusal that persists after the repair ends the request session. A
                    // configuration or transient failure leaves it open, so a later
                    // settings-return poll can still use it.
                    m_store.endRequestSession();
                    status = S::denied;
                    break;
                case R::configurationFailure:
                    status = S::configurationFailed;
                    break;
                case R::transientFailure:
                    status = transientDiagnosis(identity);
                    break;
            }
            break;
        }
    }
    publish(PermissionPublication::model(status, identity), true);
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::runPrimeValidation() {
    const PermissionIdentity identity = co_await m_operations.identityProvider();
    S status = S::grantedNeedsValidation;
    // An identity already validated live needs no probe at all.
    if (m_store.liveValidatedFingerprint() == identity.fingerprint()) {
        status = S::working;
    } else if (!m_operations.passiveCheck()) {
        status = negativePreflightStatus();
    } else {
        const R result = co_await m_operations.primeCheck();
        m_logger.info(QStringLiteral("prime_validation_result result={}"), {caseArg(result)});
        switch (result) {
            case R::authorized:
                m_store.recordWorkingIdentity(identity);
                m_store.endRequestSession();
                status = S::working;
                break;
            case R::configurationFailure:
                status = S::configurationFailed;
                break;
            // Unlike the interactive check, a refusal here starts no repair, keeps the request
            // session and is not reported as denied; the status just remains unconfirmed.
            case R::userDeclined:
            case R::transientFailure:
                status = S::grantedNeedsValidation;
                break;
        }
    }
    // Unforced, so during a validation this is deferred and later recomputed from the evidence,
    // which includes a working identity recorded above.
    publish(PermissionPublication::model(status, identity), false);
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::refreshStatusWithLiveCheck() {
    const S passive = co_await refreshPassiveStatus(false);
    // Only an undecided passive status is worth a live probe; any other is returned as it stands.
    if (passive != S::grantedNeedsValidation) co_return passive;
    const S live = co_await runPrimeValidation();
    co_return live;
}

void PermissionCoordinator::requestPermission() {
    m_logger.info(QStringLiteral("request_permission user_initiated=true"));
    m_store.clearDiagnosedFailure();
    // Opened before the requester runs, so that checks triggered by the request already count it
    // as fresh. The false marks a request that has not relaunched the app yet.
    m_store.startRequestSession(now(), false);
    if (m_operations.permissionRequester) m_operations.permissionRequester();
}

// The identity is passed by value because a reference parameter of a coroutine can dangle once the
// caller has moved on.
QCoro::Task<ScreenRecordingState> PermissionCoordinator::diagnoseTransientFailure(
    PermissionIdentity identity, bool endRequestSession, bool force) {
    if (endRequestSession) m_store.endRequestSession();
    const S status = transientDiagnosis(identity);
    publish(PermissionPublication::model(status, identity), force);
    co_return status;
}

// MARK: - Capture failure

QCoro::Task<ScreenRecordingState> PermissionCoordinator::handleCaptureFailure() {
    m_operations.sckStateResetter();
    const PermissionIdentity identity = co_await m_operations.identityProvider();
    // Forced, so the status shown is current even if a validation is running when the capture
    // fails.
    const S passive = co_await refreshPassiveStatus(true);
    switch (passive) {
        case S::grantedNeedsValidation:
        case S::working:
        case S::needsRelaunch:
        case S::staleRecord:
        case S::repairing:
            // Any status that does not rule out access is first tried without disturbing the user;
            // only denied leads to the gate that can show an alert.
            co_return co_await attemptSilentRepair(identity);
        case S::configurationFailed:
            clearPendingCaptureResume();
            sendStatusMessage(S::configurationFailed);
            publish(PermissionPublication::cooldown(false), true);
            co_return S::configurationFailed;
        case S::denied:
            co_return co_await runRepairGate(identity, S::denied);
    }
    co_return passive;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::attemptSilentRepair(
    PermissionIdentity identity) {
    m_logger.info(QStringLiteral("silent_repair_attempt best_effort=true"));
    const R result = co_await m_operations.repairSCKAccess();
    // Everything but authorized is handled as transient below, including a refusal or a
    // configuration failure, and no alert is shown on this path.
    if (result == R::authorized) {
        m_logger.info(QStringLiteral("silent_repair_success — no alert needed"));
        clearPendingCaptureResume();
        m_store.recordWorkingIdentity(identity);
        publish(PermissionPublication::model(S::working, identity), true);
        co_return S::working;
    }
    m_logger.info(
        QStringLiteral("silent_repair_did_not_resolve — CG granted, treating as transient"));
    const S status = transientDiagnosis(identity);
    publish(PermissionPublication::model(status, identity), true);
    // The pending capture is dropped because this path ends without a relaunch that could resume
    // it.
    clearPendingCaptureResume();
    sendStatusMessage(status);
    publish(PermissionPublication::cooldown(false), true);
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::runRepairGate(
    PermissionIdentity identity, ScreenRecordingState status) {
    const R result = co_await m_operations.interactiveCheck();
    m_logger.info(QStringLiteral("repair_gate_interactive result={}"), {caseArg(result)});
    bool relaunchOfferAllowed = false;
    if (result == R::transientFailure) {
        // Asked only after a transient failure, the one result for which a relaunch can be
        // offered.
        relaunchOfferAllowed = m_store.canAutoRepairRelaunch();
        if (relaunchOfferAllowed && m_isShowingAlert) {
            m_logger.info(
                QStringLiteral("permission_alert_suppressed reason=inflight_repair status={}"),
                {caseArg(status)});
        }
    }
    switch (result) {
        case R::configurationFailure:
            publish(PermissionPublication::model(S::configurationFailed, identity), true);
            clearPendingCaptureResume();
            sendStatusMessage(S::configurationFailed);
            publish(PermissionPublication::cooldown(false), true);
            co_return S::configurationFailed;
        case R::transientFailure:
            // If another alert is open, the offer is not made and the blocking-alert path takes
            // over, where the same flag suppresses a second alert.
            if (relaunchOfferAllowed && !m_isShowingAlert) {
                co_return co_await confirmRepairRelaunch(identity, status);
            }
            co_return co_await presentBlockingAlert(identity, status);
        case R::userDeclined:
            co_return co_await presentBlockingAlert(identity, status);
        case R::authorized:
            m_store.recordWorkingIdentity(identity);
            m_store.endRequestSession();
            publish(PermissionPublication::model(S::working, identity), true);
            co_return S::working;
    }
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::confirmRepairRelaunch(
    PermissionIdentity identity, ScreenRecordingState status) {
    // The next offer's 60 s run from the moment this one is shown, not from the answer.
    m_store.setLastAutoRepairRelaunchAt(now());
    // Raised before the await, because other failures can arrive while the alert is open. Both
    // ways out lower it again.
    setShowingAlert(true);
    co_await m_operations.alertPresenter(PermissionState::confirmRepairRelaunch);
    // Tells the answer to the alert just closed, so it has to be read after the presenter
    // finishes.
    if (m_operations.alertRequestedRelaunch()) {
        m_logger.info(QStringLiteral("user_approved_repair_relaunch — TCC reset + relaunch"));
        const bool relaunched = co_await resetAndRelaunch();
        // After a successful reset the relaunch has been requested and repairing is the last
        // status. Otherwise the request session ends and the failure is diagnosed.
        const S result =
            relaunched ? S::repairing : co_await diagnoseTransientFailure(identity, true, true);
        setShowingAlert(false);
        co_return result;
    }
    m_logger.info(QStringLiteral("user_declined_repair_relaunch — surfacing status only"));
    // Recorded before the cooldown is published. Here the cooldown counts from the answer, whereas
    // presentBlockingAlert counts it from the moment before its alert appears.
    m_store.setLastBlockingAlertAt(now());
    clearPendingCaptureResume();
    sendStatusMessage(status);
    publish(PermissionPublication::cooldown(true), true);
    scheduleCooldownReset();
    setShowingAlert(false);
    co_return status;
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::presentBlockingAlert(
    PermissionIdentity identity, ScreenRecordingState status) {
    // Taken before the alert opens, so time spent reading it counts towards the cooldown: an alert
    // left open for 10 s has used up 10 s of it.
    const QDateTime shownAt = now();
    const bool inFlight = m_isShowingAlert;
    const bool cooldown = m_store.isAlertCooldownActive();
    // A suppressed alert still reports the status as a message and restarts the timer that clears
    // the cooldown flag in the model, but leaves the stored alert time alone. If both conditions
    // hold, the logged reason is the open alert.
    if (inFlight || cooldown) {
        const auto reason = inFlight ? PermissionAlertSuppressionReason::alertInFlight
                                     : PermissionAlertSuppressionReason::cooldownActive;
        m_logger.info(QStringLiteral("permission_alert_suppressed reason={} status={}"),
                      {pub(rawValue(reason)), caseArg(status)});
        clearPendingCaptureResume();
        sendStatusMessage(status);
        publish(PermissionPublication::cooldown(true), true);
        scheduleCooldownReset();
        co_return status;
    }
    const PermissionState kind =
        status == S::denied ? PermissionState::neverGranted : PermissionState::grantedButFailing;
    m_logger.info(QStringLiteral("permission_alert_presenting state={} path={}"),
                  {pub(caseName(kind)), identity.executablePath});
    setShowingAlert(true);
    co_await m_operations.alertPresenter(kind);
    if (m_operations.alertRequestedRelaunch()) {
        // The pending capture stays saved for the relaunch.
        setPendingCaptureResumeRequiresRelaunch(true);
    } else {
        clearPendingCaptureResume();
    }
    // The time is stored and the cooldown published before the showing flag drops, so a failure
    // reported by a signal handler in between still meets one of the two barriers.
    m_store.setLastBlockingAlertAt(shownAt);
    publish(PermissionPublication::cooldown(true), true);
    scheduleCooldownReset();
    setShowingAlert(false);
    co_return status;
}

QCoro::Task<bool> PermissionCoordinator::resetAndRelaunch() {
    const bool reset = co_await m_operations.resetTCCEntry();
    if (reset) {
        // The result is ignored: once the reset has succeeded, the relaunch follows whatever this
        // repair answers.
        co_await m_operations.repairSCKAccess();
        // Set before the relaunch is requested, since the process may not get to run much after
        // that call.
        setPendingCaptureResumeRequiresRelaunch(true);
        m_operations.relaunchApp();
        co_return true;
    }
    if (m_operations.statusMessageSink) {
        m_operations.statusMessageSink(permissionResetFailedMessage());
    }
    // Without a relaunch nothing will pick the pending capture up, so it is dropped along with the
    // flag.
    clearPendingCaptureResume();
    co_return false;
}

// MARK: - Settings return

QCoro::Task<ScreenRecordingState> PermissionCoordinator::pollAfterSettingsReturn(
    std::uint64_t finalDelayNanoseconds, std::uint64_t pollIntervalNanoseconds, int attempts,
    double pollWindowSeconds, CancelToken token) {
    m_operations.sckStateResetter();
    const PermissionIdentity identity = co_await m_operations.identityProvider();
    const SteadyTime start = clock().steadyNow();

    // With no open request there is nothing to wait for, so one passive check replaces the whole
    // poll.
    if (!m_store.currentRequestSession()) co_return co_await refreshPassiveStatus(true);

    // The window is measured on the steady clock from the poll's own start.
    const SteadyTime deadline =
        start + std::chrono::duration_cast<SteadyTime::duration>(
                    std::chrono::duration<double>(std::max(0.0, pollWindowSeconds)));
    attempts = std::max(1, attempts);
    bool repairTried = false;
    // Cancellation publishes nothing and leaves the request session open; the caller gets the
    // status currently shown.
    const auto stopForCancellation = [this] {
        const S current = m_permissionUIModel.status;
        m_logger.info(QStringLiteral("settings_return_poll_cancelled status={}"),
                      {caseArg(current)});
        return current;
    };

    // The deadline is checked only between rounds, so a round may run past it. With 3 attempts, a
    // round is probe, interval, probe, interval, probe, and then the final delay before the next
    // check.
    while (clock().steadyNow() < deadline) {
        // Another path may have validated this identity during the waits, which makes further
        // probing unnecessary.
        if (m_store.liveValidatedFingerprint() == identity.fingerprint()) {
            m_store.endRequestSession();
            publish(PermissionPublication::model(S::working, identity), true);
            co_return S::working;
        }
        // Read once per round; all attempts of the round log this value and use it to decide on
        // the repair.
        const bool granted = m_operations.passiveCheck();
        m_logger.info(QStringLiteral("settings_return_poll x_server_reachable={}"), {granted});
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (token.isCancelled()) co_return stopForCancellation();
            const R result = co_await m_operations.interactiveCheck();
            m_logger.info(
                QStringLiteral("settings_return_validation attempt={} x_server_reachable={} "
                               "result={}"),
                {attempt, granted, caseArg(result)});
            switch (result) {
                case R::authorized:
                    co_return executeRecoveryStep(
                        PermissionRecoveryStep::publishWorking(true, false), identity);
                case R::userDeclined:
                    co_return executeRecoveryStep(
                        PermissionRecoveryStep::plain(PermissionRecoveryStep::Kind::publishDenied),
                        identity);
                case R::configurationFailure:
                    co_return executeRecoveryStep(
                        PermissionRecoveryStep::plain(
                            PermissionRecoveryStep::Kind::publishConfigurationFailed),
                        identity);
                case R::transientFailure:
                    break;
            }
            // Shown directly: neither deferred nor touching the diagnosed failure.
            PermissionUIModel interim;
            interim.status = S::grantedNeedsValidation;
            interim.guidanceText =
                m_store.makeStatusContext(identity).guidanceText(S::grantedNeedsValidation);
            interim.shouldShowStaleRecordBanner = false;
            interim.isAlertCooldownActive = m_store.isAlertCooldownActive();
            setPermissionUIModel(interim);
            // One repair per poll, and only when the display is reachable. A result other than
            // transient ends the poll; otherwise the attempts go on.
            if (granted && !repairTried) {
                if (const auto repaired = co_await attemptSettingsReturnRepair(identity)) {
                    co_return *repaired;
                }
                repairTried = true;
            }
            if (attempt < attempts) {
                // A sleep that ends early stops the poll only if the token was cancelled; for any
                // other cause the next attempt simply comes sooner.
                if (!co_await m_scheduler.sleep(fromNanoseconds(pollIntervalNanoseconds), token)) {
                    if (token.isCancelled()) co_return stopForCancellation();
                }
            }
        }
        if (!co_await m_scheduler.sleep(fromNanoseconds(finalDelayNanoseconds), token)) {
            if (token.isCancelled()) co_return stopForCancellation();
        }
    }
    // The window closed with nothing but transient failures, so a relaunch is considered.
    co_return co_await autoRelaunchAfterSettingsReturn(identity);
}

QCoro::Task<std::optional<ScreenRecordingState>> PermissionCoordinator::attemptSettingsReturnRepair(
    PermissionIdentity identity) {
    publish(PermissionPublication::model(S::repairing, identity), true);
    m_logger.info(QStringLiteral("settings_return_auto_repair_start best_effort=true"));
    const R result = co_await m_operations.repairSCKAccess();
    m_logger.info(QStringLiteral("settings_return_auto_repair_result result={}"),
                  {caseArg(result)});
    using K = PermissionRecoveryStep::Kind;
    switch (result) {
        case R::authorized:
            co_return executeRecoveryStep(PermissionRecoveryStep::publishWorking(true, false),
                                          identity);
        case R::userDeclined:
            co_return executeRecoveryStep(PermissionRecoveryStep::plain(K::publishDenied),
                                          identity);
        case R::configurationFailure:
            co_return executeRecoveryStep(
                PermissionRecoveryStep::plain(K::publishConfigurationFailed), identity);
        case R::transientFailure:
            break;
    }
    // Takes the display back from repairing, because an empty answer tells the poll to carry on.
    publish(PermissionPublication::model(S::grantedNeedsValidation, identity), true);
    co_return std::nullopt;
}

ScreenRecordingState PermissionCoordinator::executeRecoveryStep(
    const PermissionRecoveryStep& step, const PermissionIdentity& identity) {
    using K = PermissionRecoveryStep::Kind;
    // Working and denied settle the request and end its session; a configuration failure keeps the
    // session open. The identity is recorded before publishing, so the guidance is built from
    // up-to-date evidence.
    if (step == PermissionRecoveryStep::publishWorking(true, false)) {
        m_store.recordWorkingIdentity(identity);
        m_store.endRequestSession();
        publish(PermissionPublication::model(S::working, identity), true);
        return S::working;
    }
    if (step == PermissionRecoveryStep::plain(K::publishDenied)) {
        m_store.endRequestSession();
        publish(PermissionPublication::model(S::denied, identity), true);
        return S::denied;
    }
    if (step == PermissionRecoveryStep::plain(K::publishConfigurationFailed)) {
        publish(PermissionPublication::model(S::configurationFailed, identity), true);
        return S::configurationFailed;
    }
    // Any other step is logged and neither changes the store nor publishes a model.
    logUnplannedStep(step);
    return S::grantedNeedsValidation;
}

void PermissionCoordinator::logUnplannedStep(const PermissionRecoveryStep& step) {
    m_logger.error(QStringLiteral("unplanned_recovery_step step={}"), {pub(step.description())});
}

QCoro::Task<ScreenRecordingState> PermissionCoordinator::autoRelaunchAfterSettingsReturn(
    PermissionIdentity identity) {
    // Guards against a relaunch loop: a request that has already relaunched the app once, or is no
    // longer fresh, is diagnosed instead.
    if (!m_store.hasFreshRequestWithoutAutoRelaunch()) {
        co_return co_await diagnoseTransientFailure(identity, true, true);
    }
    // Re-dated, so that the capture survives the relaunch within its 120 s.
    if (const auto mode = m_store.pendingResumeMode()) savePendingCaptureResume(*mode);
    // Has to follow the save above, which sets the requires-relaunch flag to false; in the
    // opposite order the flag would be lost.
    markSessionAutoRelaunched();
    publish(PermissionPublication::model(S::repairing, identity), true);
    m_logger.info(QStringLiteral("settings_return_auto_relaunch with TCC reset"));
    if (co_await m_operations.resetTCCEntry()) {
        m_operations.relaunchApp();
        co_return S::repairing;
    }
    // The reset failed, so no relaunch will resume the capture. The diagnosis that follows also
    // ends the request session.
    clearPendingCaptureResume();
    co_return co_await diagnoseTransientFailure(identity, true, true);
}

void PermissionCoordinator::markSessionAutoRelaunched() {
    // Without a session there is nothing to mark, and the relaunch flag stays as it was.
    if (!m_store.requestSession()) return;
    m_store.markRequestSessionAutoRelaunched();
    setPendingCaptureResumeRequiresRelaunch(true);
}

// MARK: - Pending capture

void PermissionCoordinator::savePendingCaptureResume(CaptureMode mode) {
    // A newly saved capture does not need a relaunch until a later step says so.
    setPendingCaptureResumeRequiresRelaunch(false);
    m_store.savePendingResume(mode, now());
}

std::optional<CaptureMode> PermissionCoordinator::takePendingCaptureResume() {
    setPendingCaptureResumeRequiresRelaunch(false);
    // An empty answer means there is no capture to resume within the time limit, and no request
    // session is started then.
    const auto pending = m_store.takePendingResume(kPendingCaptureResumeTTLSeconds);
    if (!pending) return std::nullopt;
    // The request that led to the relaunch goes on in this process, marked so that the
    // settings-return poll does not relaunch a second time for it.
    m_store.startRequestSession(pending->requestedAt, true);
    return pending->mode;
}

void PermissionCoordinator::clearPendingCaptureResume() {
    // Flag and stored capture are cleared together, so the flag does not announce a resume that no
    // longer exists.
    setPendingCaptureResumeRequiresRelaunch(false);
    m_store.clearPendingResume();
}

}  // namespace tavrine
