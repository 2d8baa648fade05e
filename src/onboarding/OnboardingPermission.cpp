/*
 * Gives the onboarding window its two permission sources behind one interface. One forwards each
 * call to the real coordinator and relays its change signal; the other plays back a list of
 * statuses. In the scripted one every check goes through next(), which advances the script,
 * updates the stored model and signals a change before the status is returned, so the window's
 * model and the check's answer agree.
 */
#include "onboarding/OnboardingPermission.h"

#include "capture_engine/permission/PermissionCoordinator.h"

namespace tavrine {

PermissionCoordinatorOnboarding::PermissionCoordinatorOnboarding(PermissionCoordinator& coordinator,
                                                                 QObject* parent)
    : OnboardingPermissionCoordinating(parent), m_coordinator(coordinator) {
    connect(&coordinator, &PermissionCoordinator::permissionUIModelChanged, this,
            &OnboardingPermissionCoordinating::permissionUIModelChanged);
}

PermissionUIModel PermissionCoordinatorOnboarding::permissionUIModel() const {
    return m_coordinator.permissionUIModel();
}

QCoro::Task<ScreenRecordingState> PermissionCoordinatorOnboarding::refreshPassiveStatus() {
    return m_coordinator.refreshPassiveStatus(false);
}

QCoro::Task<ScreenRecordingState> PermissionCoordinatorOnboarding::runPrimeValidation() {
    return m_coordinator.runPrimeValidation();
}

void PermissionCoordinatorOnboarding::requestPermission() {
    m_coordinator.requestPermission();
}

QCoro::Task<ScreenRecordingState> PermissionCoordinatorOnboarding::validateInteractively() {
    // The closure holds the coordinator's own pointer, not this adapter, so running the check
    // later depends only on the coordinator being alive.
    PermissionCoordinator* coordinator = &m_coordinator;
    return m_coordinator.validate([coordinator] { return coordinator->runInteractiveCheck(); });
}

QCoro::Task<ScreenRecordingState> PermissionCoordinatorOnboarding::validateAfterSettingsReturn(
    SettingsReturnPoll poll) {
    PermissionCoordinator* coordinator = &m_coordinator;
    // The poll settings are captured by value because the closure can run after this call has
    // returned. The arguments follow the coordinator's order, not the struct's: the final delay
    // and the interval are both 64-bit integers, so swapping them would still compile.
    return m_coordinator.validate([coordinator, poll] {
        return coordinator->pollAfterSettingsReturn(poll.finalDelayNanoseconds,
                                                    poll.pollIntervalNanoseconds, poll.attempts,
                                                    poll.requestWindowSeconds);
    });
}

QCoro::Task<bool> PermissionCoordinatorOnboarding::resetAndRelaunch() {
    return m_coordinator.resetAndRelaunch();
}

bool PermissionCoordinatorOnboarding::pendingCaptureResumeRequiresRelaunch() const {
    return m_coordinator.pendingCaptureResumeRequiresRelaunch();
}

void PermissionCoordinatorOnboarding::savePendingCaptureResume(CaptureMode mode) {
    m_coordinator.savePendingCaptureResume(mode);
}

void PermissionCoordinatorOnboarding::clearPendingCaptureResume() {
    m_coordinator.clearPendingCaptureResume();
}

ScriptedOnboardingPermission::ScriptedOnboardingPermission(QList<ScreenRecordingState> script,
                                                           QObject* parent)
    : OnboardingPermissionCoordinating(parent), m_script(std::move(script)) {
    // Keeps the script non-empty, which constFirst() here and the index in next() rely on.
    if (m_script.isEmpty()) m_script << ScreenRecordingState::working;
    // The model shows the first status before any check, yet m_next stays 0. With "denied,working"
    // the first check answers denied and signals nothing, as the model already says so; the second
    // answers working and signals.
    m_model.status = m_script.constFirst();
    m_model.shouldShowStaleRecordBanner = m_model.status == ScreenRecordingState::staleRecord;
}

std::optional<QList<ScreenRecordingState>> ScriptedOnboardingPermission::parseScript(
    const QString& text) {
    QList<ScreenRecordingState> script;
    for (const QString& name : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        std::optional<ScreenRecordingState> found;
        for (const ScreenRecordingState s :
             {ScreenRecordingState::denied, ScreenRecordingState::grantedNeedsValidation,
              ScreenRecordingState::working, ScreenRecordingState::needsRelaunch,
              ScreenRecordingState::staleRecord, ScreenRecordingState::repairing,
              ScreenRecordingState::configurationFailed}) {
            // Trimming allows "denied, working". An empty part, as in "denied,,working", is
            // dropped by the split, but a part holding only a space matches no name and rejects
            // the text.
            if (caseName(s) == name.trimmed()) found = s;
        }
        if (!found) return std::nullopt;
        script << *found;
    }
    if (script.isEmpty()) return std::nullopt;
    return script;
}

ScreenRecordingState ScriptedOnboardingPermission::next() {
    // The index is clamped to the last entry: with two statuses, the third and later checks read
    // index 1 again.
    const ScreenRecordingState status = m_script.at(std::min<int>(m_next, m_script.size() - 1));
    if (m_next < m_script.size()) ++m_next;
    PermissionUIModel model;
    model.status = status;
    model.shouldShowStaleRecordBanner = status == ScreenRecordingState::staleRecord;
    if (!(model == m_model)) {
        // Stored before the signal, so a slot that reads permissionUIModel() gets the new status.
        m_model = model;
        Q_EMIT permissionUIModelChanged();
    }
    return status;
}

QCoro::Task<ScreenRecordingState> ScriptedOnboardingPermission::refreshPassiveStatus() {
    co_return next();
}

QCoro::Task<ScreenRecordingState> ScriptedOnboardingPermission::runPrimeValidation() {
    co_return next();
}

QCoro::Task<ScreenRecordingState> ScriptedOnboardingPermission::validateInteractively() {
    co_return next();
}

QCoro::Task<ScreenRecordingState> ScriptedOnboardingPermission::validateAfterSettingsReturn(
    SettingsReturnPoll) {
    co_return next();
}

QCoro::Task<bool> ScriptedOnboardingPermission::resetAndRelaunch() {
    co_return false;
}

}  // namespace tavrine
