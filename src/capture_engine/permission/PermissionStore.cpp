/*
 * Records and answers what is known about earlier permission outcomes, combining user-defaults
 * entries, which are read again for each question, with three optional values held in memory.
 * Recording a working identity updates both sides, while request sessions and diagnosed failures
 * stay in memory and end with the store. makeStatusContext() gathers everything into one snapshot
 * for an identity. Reading the request session can drop it when it has expired, so some of the
 * questions change state.
 */
#include "capture_engine/permission/PermissionStore.h"

#include "platform/x11/PermissionX11.h"

namespace tavrine {

namespace {

// Seconds from `since` to `now` on the wall clock; negative when `since` lies ahead.
double secondsSince(const QDateTime& since, const QDateTime& now) {
    // Divides as a floating-point number so that fractions count at the limits: 44,999 ms gives
    // 44.999, not 44.
    return static_cast<double>(since.msecsTo(now)) / 1000.0;
}

QString key(const char* k) {
    return QString::fromLatin1(k);
}

}  // namespace

// With the default of 45 s, an age of 44.999 is active and 45.0 is not. An age of -1 is inactive,
// so a wrong clock cannot hold alerts back until the date is reached.
bool PermissionCooldownPolicy::isActive(const QDateTime& since, const QDateTime& now) const {
    const double age = secondsSince(since, now);
    return age >= 0 && age < alertCooldownSeconds;
}

// Keeps references to the defaults and the clock, so both must outlive the store.
PermissionStore::PermissionStore(UserDefaults& defaults, Clock& clock,
                                 std::function<bool()> waylandSession)
    : m_defaults(defaults),
      m_clock(clock),
      m_waylandSession(std::move(waylandSession)),
      m_logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Permission")) {
    // Calling an empty std::function throws, and both isWaylandSession() and makeStatusContext()
    // call this one without checking, so it has to be filled here.
    if (!m_waylandSession) m_waylandSession = [] { return x11permission::isWaylandSession(); };
}

// Treats an empty entry as absent, so that the fingerprint and path comparisons never take an
// empty text for real evidence.
std::optional<QString> PermissionStore::storedText(const char* k) const {
    auto text = m_defaults.string(key(k));
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

std::optional<QDateTime> PermissionStore::storedDate(const char* k) const {
    return m_defaults.date(key(k));
}

bool PermissionStore::isAlertCooldownActive() const {
    const auto last = storedDate(kLastBlockingAlertAtKey);
    return last && m_cooldownPolicy.isActive(*last, m_clock.now());
}

// Gives permission where isAlertCooldownActive() reports a block, so the limits run the other way:
// with 60 s, an age of 60.0 still refuses and 60.001 allows. No stored date and a date ahead of
// the clock both allow.
bool PermissionStore::canAutoRepairRelaunch() const {
    const auto last = storedDate(kLastAutoRepairRelaunchAtKey);
    if (!last) return true;
    const double age = secondsSince(*last, m_clock.now());
    return age < 0 || age > m_cooldownPolicy.autoRepairRelaunchCooldownSeconds;
}

void PermissionStore::setLastBlockingAlertAt(const QDateTime& at) {
    m_defaults.set(key(kLastBlockingAlertAtKey), at);
}

void PermissionStore::setLastAutoRepairRelaunchAt(const QDateTime& at) {
    m_defaults.set(key(kLastAutoRepairRelaunchAtKey), at);
}

// Success removes the diagnosed failure, whichever identity it was about. The path is stored
// beside the fingerprint so that makeStatusContext() can recognise the location even when the
// fingerprint has changed.
void PermissionStore::recordWorkingIdentity(const PermissionIdentity& identity) {
    m_diagnosedFailure.reset();
    m_liveValidatedFingerprint = identity.fingerprint();
    m_defaults.set(key(kLastWorkingIdentityFingerprintKey), identity.fingerprint());
    m_defaults.set(key(kLastWorkingExecutablePathKey), identity.executablePath);
}

// Tries the full fingerprint first, then the forms without the path, so a copy that differs only
// in its location still counts as known. A stored text from which no such form can be derived
// gives false.
bool PermissionStore::isKnownWorkingIdentity(const PermissionIdentity& identity) const {
    const auto stored = storedText(kLastWorkingIdentityFingerprintKey);
    if (!stored) return false;
    if (*stored == identity.fingerprint()) return true;
    const auto form = PermissionIdentity::pathIndependentForm(*stored);
    return form && *form == identity.pathIndependentFingerprint();
}

// Not the opposite of isKnownWorkingIdentity(): with nothing stored, both are false, because a
// mismatch needs something to compare with.
bool PermissionStore::hasKnownWorkingMismatch(const PermissionIdentity& identity) const {
    const auto stored = storedText(kLastWorkingIdentityFingerprintKey);
    if (!stored) return false;
    // A stored text without a path-independent form is compared as it stands, so it can count as a
    // mismatch instead of being ignored.
    const QString comparable = PermissionIdentity::pathIndependentForm(*stored).value_or(*stored);
    return comparable != identity.pathIndependentFingerprint();
}

// Replaces any running session. A start 30 s ago by the wall clock becomes steadyNow() minus 30 s.
// A start ahead of the clock gives a steady start in the future, and the next
// currentRequestSession() drops it.
void PermissionStore::startRequestSession(const QDateTime& startedAt, bool didAutoRelaunch) {
    // The session's age runs on the steady clock from the moment that corresponds to startedAt.
    const qint64 wallAgeMs = startedAt.msecsTo(m_clock.now());
    RequestSession session;
    session.startedAt = startedAt;
    session.didAutoRelaunch = didAutoRelaunch;
    session.steadyStartedAt = m_clock.steadyNow() - std::chrono::milliseconds(wallAgeMs);
    m_requestSession = session;
}

void PermissionStore::endRequestSession() {
    m_requestSession.reset();
}

// An age of exactly 180 s is still accepted. The expired session is really removed, so the plain
// requestSession() accessor also stops showing it, but only after this has been called.
std::optional<PermissionStore::RequestSession> PermissionStore::currentRequestSession() {
    if (!m_requestSession) return std::nullopt;
    const double age = secondsBetween(m_requestSession->steadyStartedAt, m_clock.steadyNow());
    if (age < 0 || age > m_requestSessionLifetimeSeconds) {
        m_requestSession.reset();
        return std::nullopt;
    }
    return m_requestSession;
}

// Any identity validated in this run counts, without comparing fingerprints, and that evidence has
// no age limit, unlike the session.
bool PermissionStore::hasFreshRequestOrLiveValidation() {
    if (currentRequestSession()) return true;
    return m_liveValidatedFingerprint.has_value();
}

bool PermissionStore::hasFreshRequestWithoutAutoRelaunch() {
    const auto session = currentRequestSession();
    return session && !session->didAutoRelaunch;
}

// Does nothing without a session, and does not restart the lifetime of an existing one.
void PermissionStore::markRequestSessionAutoRelaunched() {
    if (m_requestSession) m_requestSession->didAutoRelaunch = true;
}

// Holds one failure at a time, the newest. Its fingerprint keeps makeStatusContext() from applying
// it to a different identity.
void PermissionStore::recordDiagnosedFailure(const PermissionIdentity& identity,
                                             ScreenRecordingState status) {
    m_diagnosedFailure = DiagnosedFailure{identity.fingerprint(), status};
}

void PermissionStore::clearDiagnosedFailure() {
    m_diagnosedFailure.reset();
}

void PermissionStore::savePendingResume(CaptureMode mode, const QDateTime& at) {
    m_defaults.set(key(kPendingCaptureResumeRequestedAtKey), at);
    m_defaults.set(key(kPendingCaptureResumeModeKey), mode.rawValue());
}

// The age uses the wall clock because the request may have been saved by an earlier process. With
// a limit of 60, an age of 60.0 is accepted and 60.5 is refused.
std::optional<PermissionStore::PendingResume> PermissionStore::takePendingResume(
    double ttlSeconds) {
    std::optional<PendingResume> result;
    if (const auto requestedAt = storedDate(kPendingCaptureResumeRequestedAtKey)) {
        const double age = secondsSince(*requestedAt, m_clock.now());
        if (age >= 0 && age <= ttlSeconds) {
            if (const auto mode = pendingResumeMode()) result = PendingResume{*mode, *requestedAt};
        }
    }
    // Must come after the mode has been read, since it removes that key too. Clearing even a
    // refused request means that none can be resumed twice.
    clearPendingResume();
    return result;
}

void PermissionStore::clearPendingResume() {
    m_defaults.remove(key(kPendingCaptureResumeRequestedAtKey));
    m_defaults.remove(key(kPendingCaptureResumeModeKey));
}

std::optional<CaptureMode> PermissionStore::pendingResumeMode() const {
    const auto text = m_defaults.string(key(kPendingCaptureResumeModeKey));
    if (!text) return std::nullopt;
    return CaptureMode::fromRawValue(*text);
}

PermissionStatusContext PermissionStore::makeStatusContext(const PermissionIdentity& identity) {
    PermissionStatusContext context;
    context.identity = identity;
    context.hasFreshPermissionRequest = currentRequestSession().has_value();
    // Needs the exact fingerprint, path included, so it is stricter than isKnownWorkingIdentity()
    // below.
    context.hasLiveValidatedIdentity =
        m_liveValidatedFingerprint && *m_liveValidatedFingerprint == identity.fingerprint();
    context.isKnownWorkingIdentity = isKnownWorkingIdentity(identity);
    const auto lastPath = storedText(kLastWorkingExecutablePathKey);
    context.lastWorkingExecutablePathMatches = lastPath && *lastPath == identity.executablePath;
    if (m_diagnosedFailure && m_diagnosedFailure->identityFingerprint == identity.fingerprint()) {
        context.diagnosedFailureStatus = m_diagnosedFailure->status;
    }
    context.hasKnownWorkingMismatch = hasKnownWorkingMismatch(identity);
    // Reads the member directly, which relies on the currentRequestSession() call above having
    // dropped an expired session; moved before that call, this could report the flag of an old
    // one.
    context.didAutoRelaunchAfterRequest = m_requestSession && m_requestSession->didAutoRelaunch;
    context.isWaylandSession = m_waylandSession();
    return context;
}

}  // namespace tavrine
