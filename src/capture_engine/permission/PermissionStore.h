#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/permission/PermissionIdentity.h"
#include "capture_engine/permission/PermissionRecovery.h"
#include "model/CaptureMode.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

struct PermissionCooldownPolicy {
    double alertCooldownSeconds = 45.0;
    double autoRepairRelaunchCooldownSeconds = 60.0;

    // True when now minus since is at least 0 and less than the alert cooldown. A date ahead of
    // now (clock set back, damaged file) counts as expired.
    bool isActive(const QDateTime& since, const QDateTime& now) const;
};

// The evidence about the screen-capture permission that the coordinator needs beyond what the
// system reports when asked: what was proven in this run (in memory) and what must survive a
// relaunch (six user-defaults keys). It decides nothing. Main thread only.
//
// Time: stored dates are wall-clock dates from the injected clock; a date ahead of the clock
// counts as expired. The ages of in-memory evidence (the request session) run on the clock's
// steady time, so changing the wall clock neither expires nor prolongs them.
class PermissionStore {
public:
    static constexpr const char* kLastBlockingAlertAtKey = "permissionLastBlockingAlertAt";
    static constexpr const char* kLastAutoRepairRelaunchAtKey =
        "permissionLastAutoRepairRelaunchAt";
    static constexpr const char* kLastWorkingIdentityFingerprintKey =
        "permissionLastWorkingIdentityFingerprint";
    static constexpr const char* kLastWorkingExecutablePathKey =
        "permissionLastWorkingExecutablePath";
    static constexpr const char* kPendingCaptureResumeModeKey =
        "permissionPendingCaptureResumeMode";
    static constexpr const char* kPendingCaptureResumeRequestedAtKey =
        "permissionPendingCaptureResumeRequestedAt";

    struct RequestSession {
        QDateTime startedAt;
        bool didAutoRelaunch = false;
        SteadyTime steadyStartedAt;  // startedAt on the steady clock

        bool operator==(const RequestSession& o) const {
            return startedAt == o.startedAt && didAutoRelaunch == o.didAutoRelaunch;
        }
    };

    struct DiagnosedFailure {
        QString identityFingerprint;
        ScreenRecordingState status = ScreenRecordingState::needsRelaunch;
        bool operator==(const DiagnosedFailure&) const = default;
    };

    struct PendingResume {
        CaptureMode mode = CaptureMode::area;
        QDateTime requestedAt;
        bool operator==(const PendingResume&) const = default;
    };

    // waylandSession answers whether the desktop runs a session that X11 capture cannot serve;
    // the default reads the environment.
    PermissionStore(UserDefaults& defaults, Clock& clock,
                    std::function<bool()> waylandSession = {});

    UserDefaults& defaults() const { return m_defaults; }
    const PermissionCooldownPolicy& cooldownPolicy() const { return m_cooldownPolicy; }
    double requestSessionLifetimeSeconds() const { return m_requestSessionLifetimeSeconds; }
    const Logger& logger() const { return m_logger; }
    // Whether the desktop runs a session that X11 capture cannot serve.
    bool isWaylandSession() const { return m_waylandSession(); }

    // In-memory evidence.
    const std::optional<QString>& liveValidatedFingerprint() const {
        return m_liveValidatedFingerprint;
    }
    const std::optional<RequestSession>& requestSession() const { return m_requestSession; }
    const std::optional<DiagnosedFailure>& diagnosedFailure() const { return m_diagnosedFailure; }

    // Cooldowns and offers.
    bool isAlertCooldownActive() const;
    bool canAutoRepairRelaunch() const;
    void setLastBlockingAlertAt(const QDateTime& at);
    void setLastAutoRepairRelaunchAt(const QDateTime& at);

    // Working identity.
    void recordWorkingIdentity(const PermissionIdentity& identity);
    bool isKnownWorkingIdentity(const PermissionIdentity& identity) const;
    bool hasKnownWorkingMismatch(const PermissionIdentity& identity) const;

    // Request session.
    void startRequestSession(const QDateTime& startedAt, bool didAutoRelaunch);
    void endRequestSession();
    // The session while it is at most 180 s old (and not dated ahead of the clock); otherwise it
    // is dropped and none is returned.
    std::optional<RequestSession> currentRequestSession();
    bool hasFreshRequestOrLiveValidation();
    bool hasFreshRequestWithoutAutoRelaunch();
    void markRequestSessionAutoRelaunched();

    // Diagnosed failure.
    void recordDiagnosedFailure(const PermissionIdentity& identity, ScreenRecordingState status);
    void clearDiagnosedFailure();

    // Pending capture resume.
    void savePendingResume(CaptureMode mode, const QDateTime& at);
    // The pending capture when it was requested at most ttlSeconds ago (and not ahead of the
    // clock) and its mode is valid; both keys are removed whatever was found.
    std::optional<PendingResume> takePendingResume(double ttlSeconds);
    void clearPendingResume();
    // The stored mode when it is one of the three texts; the keys stay.
    std::optional<CaptureMode> pendingResumeMode() const;

    // Status context.
    PermissionStatusContext makeStatusContext(const PermissionIdentity& identity);

private:
    std::optional<QString> storedText(const char* key) const;
    std::optional<QDateTime> storedDate(const char* key) const;

    UserDefaults& m_defaults;
    Clock& m_clock;
    std::function<bool()> m_waylandSession;
    PermissionCooldownPolicy m_cooldownPolicy;
    double m_requestSessionLifetimeSeconds = 180.0;
    Logger m_logger;

    std::optional<QString> m_liveValidatedFingerprint;
    std::optional<RequestSession> m_requestSession;
    std::optional<DiagnosedFailure> m_diagnosedFailure;
};

}  // namespace tavrine
