/*
 * Exercises PermissionStore over a fresh UserDefaults and a fake clock. Each test feeds the store
 * through its own methods or by planting raw values under its keys, then reads back its answers,
 * the status context or the keys themselves. The request session ages on steady time, while the
 * alert, relaunch and resume limits are tested with stored dates. The last working identity is
 * stored too, and it is compared by fingerprint with the identity passed to makeStatusContext.
 * Several tests repeat a check after a take, clear or end call, because what was dropped must not
 * come back.
 */
#include <gtest/gtest.h>

#include "FakeTime.h"
#include "capture_engine/permission/PermissionStore.h"

namespace tavrine {
namespace {

using Store = PermissionStore;

// Path and team are the parts a test can vary. Two results with different paths therefore stand
// for the same build in two places, and a different team stands for a different signer.
PermissionIdentity identityAt(const QString& path, const QString& team = "unknown.team") {
    return {"com.tavrine.app", path, team, "applications-folder", QString(64, 'b')};
}

class PermissionStoreTest : public ::testing::Test {
protected:
    // The store is built from the clock and the defaults, and members are initialised in
    // declaration order, so these two must stay above it.
    test::FakeTime time;
    UserDefaults defaults;
    Store store{defaults, time, [] { return false; }};

    // A negative age gives a date ahead of the clock: -0.001 becomes a time one millisecond in the
    // future.
    QDateTime secondsAgo(double s) const {
        return time.now().addMSecs(-static_cast<qint64>(s * 1000.0));
    }
};

TEST_F(PermissionStoreTest, RequestSessionIsFreshForAtMost180Seconds) {
    struct Case {
        double ageSeconds;
        bool fresh;
    };
    // The limit includes its end, so 180.0 seconds is still fresh and 180.001 is not. A start in
    // the future is never fresh, not even by one millisecond.
    for (const Case c : {Case{0, true}, Case{179.999, true}, Case{180.0, true},
                         Case{180.001, false}, Case{-0.001, false}, Case{-3600, false}}) {
        store.startRequestSession(secondsAgo(c.ageSeconds), false);
        EXPECT_EQ(store.currentRequestSession().has_value(), c.fresh) << c.ageSeconds;
        // A dropped session stays dropped, also for the status context.
        if (!c.fresh) {
            EXPECT_FALSE(store.requestSession().has_value());
            EXPECT_FALSE(store.makeStatusContext(identityAt("/a")).hasFreshPermissionRequest);
        }
    }
}

TEST_F(PermissionStoreTest, SessionAgeRunsOnSteadyTimeWhateverTheWallClockDoes) {
    store.startRequestSession(time.now(), false);
    time.advanceSeconds(100);
    // By the wall clock the session now begins in the future, which would make it stale if its age
    // came from dates.
    time.setWallClock(time.now().addSecs(-7200));  // clock set back two hours
    EXPECT_TRUE(store.currentRequestSession().has_value());
    time.setWallClock(time.now().addSecs(86400));  // and forward a day
    EXPECT_TRUE(store.currentRequestSession().has_value());
    // Steady time is now 100 + 80.001 = 180.001 seconds, just past the limit, so the session ends
    // despite the clock changes before it.
    time.advanceSeconds(80.001);
    EXPECT_FALSE(store.currentRequestSession().has_value());
}

// Live validation has no age limit: 10,000 seconds is far beyond the 180 of a request session. The
// general question ignores which identity was validated, while the status context says yes for
// "/a" and no for "/b".
TEST_F(PermissionStoreTest, LiveValidationKeepsTheRunFreshForAnyIdentity) {
    EXPECT_FALSE(store.hasFreshRequestOrLiveValidation());
    store.recordWorkingIdentity(identityAt("/a"));
    time.advanceSeconds(10'000);
    EXPECT_TRUE(store.hasFreshRequestOrLiveValidation());
    EXPECT_TRUE(store.makeStatusContext(identityAt("/a")).hasLiveValidatedIdentity);
    EXPECT_FALSE(store.makeStatusContext(identityAt("/b")).hasLiveValidatedIdentity);
}

TEST_F(PermissionStoreTest, AutoRelaunchMarkOnlyTouchesAnExistingSession) {
    // Marking without a session must not create one, or the store would report a request that was
    // never made.
    store.markRequestSessionAutoRelaunched();
    EXPECT_FALSE(store.requestSession().has_value());
    store.startRequestSession(time.now(), false);
    EXPECT_TRUE(store.hasFreshRequestWithoutAutoRelaunch());
    store.markRequestSessionAutoRelaunched();
    EXPECT_FALSE(store.hasFreshRequestWithoutAutoRelaunch());
    EXPECT_TRUE(store.makeStatusContext(identityAt("/a")).didAutoRelaunchAfterRequest);
    // The mark belongs to the session, so ending the session also clears it from the status
    // context.
    store.endRequestSession();
    EXPECT_FALSE(store.makeStatusContext(identityAt("/a")).didAutoRelaunchAfterRequest);
}

TEST_F(PermissionStoreTest, AlertCooldownAndRelaunchOfferBoundaries) {
    struct Case {
        double ageSeconds;
        bool cooldownActive;
        bool relaunchAllowed;
    };
    // The cooldown holds below 45 seconds and a relaunch is allowed only above 60, so from 45.0 up
    // to and including 60.0 both answers are false. A date ahead of the clock counts as expired,
    // so setting the clock back cannot block alerts or relaunches for long.
    const Case cases[] = {
        {0, true, false},      {44.9, true, false}, {45.0, false, false}, {60.0, false, false},
        {60.001, false, true}, {600, false, true},  {-1, false, true},  // dated ahead of the clock:
                                                                        // expired
    };
    for (const auto& c : cases) {
        store.setLastBlockingAlertAt(secondsAgo(c.ageSeconds));
        store.setLastAutoRepairRelaunchAt(secondsAgo(c.ageSeconds));
        EXPECT_EQ(store.isAlertCooldownActive(), c.cooldownActive) << c.ageSeconds;
        EXPECT_EQ(store.canAutoRepairRelaunch(), c.relaunchAllowed) << c.ageSeconds;
    }
    // Stored as dates; another type under the key counts as absent.
    EXPECT_TRUE(defaults.date(Store::kLastBlockingAlertAtKey).has_value());
    // Text that looks like a date and a plain number are both ignored, which gives the same
    // answers as an empty store: no cooldown, relaunch allowed.
    defaults.set(Store::kLastBlockingAlertAtKey, QStringLiteral("2030-01-01"));
    defaults.set(Store::kLastAutoRepairRelaunchAtKey, 12);
    EXPECT_FALSE(store.isAlertCooldownActive());
    EXPECT_TRUE(store.canAutoRepairRelaunch());
}

TEST_F(PermissionStoreTest, PendingResumeIsTakenOnceWithinItsLifetime) {
    struct Case {
        QVariant mode;  // invalid: key absent
        double ageSeconds;
        std::optional<CaptureMode> expected;
    };
    // The lifetime includes its end: 120.0 seconds is accepted and 121 is not. Mode names must
    // match exactly, so "Area" is refused although "area" is taken.
    const Case cases[] = {
        {QStringLiteral("window"), 0, CaptureMode::window},
        {QStringLiteral("area"), 119.9, CaptureMode::area},
        {QStringLiteral("fullscreen"), 120.0, CaptureMode::fullscreen},
        {QStringLiteral("window"), 121, std::nullopt},
        {QStringLiteral("window"), -5, std::nullopt},  // dated ahead of the clock
        {QStringLiteral("Area"), 1, std::nullopt},
        {QStringLiteral(""), 1, std::nullopt},
        {QVariant(), 1, std::nullopt},
        {3, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        defaults.set(Store::kPendingCaptureResumeRequestedAtKey, secondsAgo(c.ageSeconds));
        // The previous round's take removed both keys, so skipping the write here really leaves
        // the mode absent.
        if (c.mode.isValid()) defaults.set(Store::kPendingCaptureResumeModeKey, c.mode);
        const auto taken = store.takePendingResume(120.0);
        EXPECT_EQ(taken.has_value(), c.expected.has_value()) << c.mode.toString().toStdString();
        if (taken && c.expected) {
            EXPECT_EQ(taken->mode, *c.expected);
            EXPECT_EQ(taken->requestedAt, secondsAgo(c.ageSeconds));
        }
        // Both keys go even when the resume was refused, so a stale or unreadable request cannot
        // be tried again on a later start.
        EXPECT_FALSE(defaults.contains(Store::kPendingCaptureResumeRequestedAtKey));
        EXPECT_FALSE(defaults.contains(Store::kPendingCaptureResumeModeKey));
        EXPECT_FALSE(store.takePendingResume(120.0).has_value());
    }
    // No date at all: nothing, and the mode is removed too.
    defaults.set(Store::kPendingCaptureResumeModeKey, QStringLiteral("area"));
    EXPECT_FALSE(store.takePendingResume(120.0).has_value());
    EXPECT_FALSE(defaults.contains(Store::kPendingCaptureResumeModeKey));
}

TEST_F(PermissionStoreTest, SavedPendingResumeIsWrittenAsModeTextAndDate) {
    store.savePendingResume(CaptureMode::window, time.now());
    EXPECT_EQ(defaults.string(Store::kPendingCaptureResumeModeKey), "window");
    EXPECT_EQ(defaults.date(Store::kPendingCaptureResumeRequestedAtKey), time.now());
    EXPECT_EQ(store.pendingResumeMode(), CaptureMode::window);
    store.clearPendingResume();
    EXPECT_FALSE(store.pendingResumeMode().has_value());
    // The defaults began empty, so this also shows that saving wrote nothing besides the keys that
    // clearing removes.
    EXPECT_TRUE(defaults.keys().isEmpty());
}

TEST_F(PermissionStoreTest, KnownWorkingIdentityAndMismatch) {
    const auto current = identityAt("/home/u/Applications/Tavrine.app/tavrine");
    struct Case {
        const char* name;
        QVariant stored;  // invalid: nothing stored
        bool known;
        bool mismatch;
    };
    // Known means equal in everything but the path; mismatch means a usable stored text that
    // differs elsewhere. Absent, empty, non-text and four-part values give neither, so they cannot
    // raise a false mismatch. A sixth part does count as a mismatch, even though the first five
    // are equal.
    const Case cases[] = {
        {"nothing stored", QVariant(), false, false},
        {"empty text", QStringLiteral(""), false, false},
        {"same fingerprint", current.fingerprint(), true, false},
        {"same build elsewhere", identityAt("/opt/Tavrine.app/tavrine").fingerprint(), true, false},
        {"other team", identityAt(current.executablePath, "TEAM2").fingerprint(), false, true},
        {"four parts equal to the path-independent form", current.pathIndependentFingerprint(),
         false, false},
        {"six parts", QString(current.fingerprint() + "|x"), false, true},
        {"not text", 42, false, false},
    };
    for (const auto& c : cases) {
        // Without this, the rows that store nothing would see the value of the row before them.
        defaults.remove(Store::kLastWorkingIdentityFingerprintKey);
        if (c.stored.isValid()) defaults.set(Store::kLastWorkingIdentityFingerprintKey, c.stored);
        EXPECT_EQ(store.isKnownWorkingIdentity(current), c.known) << c.name;
        EXPECT_EQ(store.hasKnownWorkingMismatch(current), c.mismatch) << c.name;
    }
}

TEST_F(PermissionStoreTest, RecordingTheWorkingIdentityWritesBothKeysAndClearsTheDiagnosis) {
    const auto a = identityAt("/a/tavrine");
    store.recordDiagnosedFailure(a, ScreenRecordingState::staleRecord);
    EXPECT_EQ(store.makeStatusContext(a).diagnosedFailureStatus, ScreenRecordingState::staleRecord);
    // A diagnosis concerns only its own identity.
    EXPECT_FALSE(store.makeStatusContext(identityAt("/b/tavrine")).diagnosedFailureStatus);

    // A working capture disproves the earlier diagnosis, so this one call drops it, marks the
    // identity as live validated and saves both its fingerprint and its path.
    store.recordWorkingIdentity(a);
    EXPECT_FALSE(store.diagnosedFailure().has_value());
    EXPECT_EQ(store.liveValidatedFingerprint(), a.fingerprint());
    EXPECT_EQ(defaults.string(Store::kLastWorkingIdentityFingerprintKey), a.fingerprint());
    EXPECT_EQ(defaults.string(Store::kLastWorkingExecutablePathKey), "/a/tavrine");

    // The same build moved: known working, no mismatch, but the path no longer matches.
    const auto moved = store.makeStatusContext(identityAt("/b/tavrine"));
    EXPECT_TRUE(moved.isKnownWorkingIdentity);
    EXPECT_FALSE(moved.hasKnownWorkingMismatch);
    EXPECT_FALSE(moved.lastWorkingExecutablePathMatches);
    EXPECT_TRUE(store.makeStatusContext(a).lastWorkingExecutablePathMatches);
}

TEST_F(PermissionStoreTest, StatusContextCarriesTheSessionKind) {
    bool wayland = false;
    // The callback reads the local flag by reference. The answer changes after construction, which
    // shows that the store asks again for each context instead of keeping the first reply.
    Store s(defaults, time, [&] { return wayland; });
    EXPECT_FALSE(s.makeStatusContext(identityAt("/a")).isWaylandSession);
    wayland = true;
    EXPECT_TRUE(s.makeStatusContext(identityAt("/a")).isWaylandSession);
}

}  // namespace
}  // namespace tavrine
