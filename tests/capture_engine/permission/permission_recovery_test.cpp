/*
 * Pins down the user-facing texts and the small value types of permission recovery. A status
 * context, combining an identity with a few flags, is turned into guidance for a given state,
 * while shorter status messages depend on the state and a session flag alone. Suppression reasons
 * must survive the trip to text and back, and recovery steps must compare and describe themselves
 * together with their payload. The tests call these functions directly, without a coordinator or a
 * display.
 */
#include <gtest/gtest.h>

#include "capture_engine/permission/PermissionRecovery.h"

namespace tavrine {
namespace {

using S = ScreenRecordingState;
using Step = PermissionRecoveryStep;

// Only the identity is filled in. Each test sets the flags it needs on its own copy, so the
// remaining ones keep their defaults.
PermissionStatusContext context() {
    PermissionStatusContext c;
    c.identity = {"com.tavrine.app", "/home/u/Applications/Tavrine.app/tavrine", "unknown.team",
                  "applications-folder", QString(64, 'c')};
    return c;
}

// For one status, the evidence selects one of three texts. A fresh request wins over everything,
// then either a known identity or a matching path is enough for the re-validation text, and the
// rest looks granted. A diagnosed failure has no influence here, as the last case shows.
TEST(PermissionGuidance, GrantedNeedsValidationPrecedence) {
    const QString waiting =
        "Tavrine is waiting for the X11 display to accept screen captures. Keep your X11 session "
        "running and return here.";
    const QString revalidating =
        "Tavrine is re-validating Screen Recording for this app copy. Run one live capture check "
        "to finish confirming access.";
    const QString looksGranted =
        "Screen Recording looks granted. Start a capture to finish validation.";
    struct Case {
        bool fresh, known, pathMatches;
        std::optional<S> diagnosed;
        QString expected;
    };
    const Case cases[] = {
        {true, true, true, std::nullopt, waiting},
        {true, false, false, std::nullopt, waiting},
        {false, true, false, std::nullopt, revalidating},
        {false, false, true, std::nullopt, revalidating},
        {false, false, false, std::nullopt, looksGranted},
        {false, false, false, S::staleRecord, looksGranted},
    };
    // A new context in each round, so no flag is carried over from the previous case.
    for (const auto& c : cases) {
        auto ctx = context();
        ctx.hasFreshPermissionRequest = c.fresh;
        ctx.isKnownWorkingIdentity = c.known;
        ctx.lastWorkingExecutablePathMatches = c.pathMatches;
        ctx.diagnosedFailureStatus = c.diagnosed;
        EXPECT_EQ(ctx.guidanceText(S::grantedNeedsValidation), c.expected);
    }
}

// One context is changed step by step, so the order of the blocks matters: the relaunch flag, the
// emptied path and the Wayland flag each stay set for what follows.
TEST(PermissionGuidance, OtherStatuses) {
    auto ctx = context();
    // No text at all, as opposed to an empty one, tells the caller that there is nothing to
    // advise.
    EXPECT_EQ(ctx.guidanceText(S::working), std::nullopt);
    // The texts that name no other platform stand as they are.
    EXPECT_EQ(ctx.guidanceText(S::denied),
              "Tavrine needs Screen Recording access to capture screenshots.");
    EXPECT_EQ(ctx.guidanceText(S::repairing), "Restarting screen recording service.");
    // The same state has two meanings: without the flag a service restart is announced, with it a
    // restart of the app itself.
    ctx.didAutoRelaunchAfterRequest = true;
    EXPECT_EQ(ctx.guidanceText(S::repairing),
              "Restarting Tavrine so it can reconnect to the display.");
    EXPECT_EQ(ctx.guidanceText(S::needsRelaunch),
              "Screen Recording is granted, but Tavrine needs a relaunch to fully apply it. If "
              "restarting doesn't help, try logging out and back in.");

    // The stale-record paragraph names the running copy's path verbatim, also an empty one.
    const QString stale = *ctx.guidanceText(S::staleRecord);
    EXPECT_TRUE(stale.startsWith("Current app: /home/u/Applications/Tavrine.app/tavrine\n\n"));
    // The advice ends with the installed location, which depends on the environment, so the
    // expected value is computed and not written out.
    EXPECT_TRUE(stale.endsWith(installedTavrineBundlePath() + "."));
    ctx.identity.executablePath.clear();
    EXPECT_TRUE(ctx.guidanceText(S::staleRecord)->startsWith("Current app: \n\nA different"));

    // Configuration failures: a Wayland session has its own paragraph.
    EXPECT_TRUE(ctx.guidanceText(S::configurationFailed)->startsWith("Tavrine cannot capture"));
    ctx.isWaylandSession = true;
    EXPECT_EQ(ctx.guidanceText(S::configurationFailed),
              "This desktop runs a Wayland session, which Tavrine does not support yet. Log in to "
              "an X11 (Xorg) session to capture screenshots.");
}

TEST(PermissionGuidance, StatusMessages) {
    EXPECT_EQ(permissionStatusMessage(S::grantedNeedsValidation),
              "Screen Recording is still initializing. Try again in a moment.");
    // Repairing has no message of its own and shares the one for a status that is still
    // initializing.
    EXPECT_EQ(permissionStatusMessage(S::repairing),
              permissionStatusMessage(S::grantedNeedsValidation));
    EXPECT_EQ(permissionStatusMessage(S::working), "Screen Recording is ready.");
    EXPECT_EQ(permissionStatusMessage(S::staleRecord),
              "Screen Recording appears tied to a different Tavrine copy. Open " +
                  installedTavrineBundlePath() + " and try again.");
    // The second argument marks a Wayland session. It changes only which text is chosen; the loop
    // below relies on its default.
    EXPECT_NE(permissionStatusMessage(S::configurationFailed, true),
              permissionStatusMessage(S::configurationFailed, false));
    // These messages must not send the user to places that exist only on another platform.
    for (S s : {S::denied, S::needsRelaunch, S::configurationFailed}) {
        const QString m = permissionStatusMessage(s);
        EXPECT_FALSE(m.contains("macOS") || m.contains("System Settings") ||
                     m.contains("/Applications/"))
            << m.toStdString();
    }
}

TEST(PermissionGuidance, InstalledBundleFollowsTheApplicationsFolder) {
    // The folder deliberately does not exist: the bundle path is put together from the variable
    // without looking at the disk. The variable is removed afterwards, because other tests in this
    // process use the same function for their expected texts.
    qputenv("TAVRINE_APPLICATIONS_DIR", "/srv/apps-that-do-not-exist");
    EXPECT_EQ(installedTavrineBundlePath(), "/srv/apps-that-do-not-exist/Tavrine.app");
    qunsetenv("TAVRINE_APPLICATIONS_DIR");
}

TEST(PermissionAlertSuppressionReason, RawValues) {
    using R = PermissionAlertSuppressionReason;
    EXPECT_EQ(rawValue(R::alertInFlight), "inflight");
    EXPECT_EQ(rawValue(R::cooldownActive), "cooldown");
    EXPECT_EQ(permissionAlertSuppressionReason("inflight"), R::alertInFlight);
    EXPECT_EQ(permissionAlertSuppressionReason("cooldown"), R::cooldownActive);
    // Parsing is exact: a different case, a longer string with a valid beginning and the empty
    // string all give no reason, not a default one.
    for (const char* bad : {"Cooldown", "inflight_repair", "", "INFLIGHT"}) {
        EXPECT_EQ(permissionAlertSuppressionReason(bad), std::nullopt) << bad;
    }
}

// Two steps are equal only if kind and payload agree, so publishWorking with true, false differs
// from the one with false, false. Kinds without a payload are made with plain.
TEST(PermissionRecoveryStep, EqualityAndDescriptions) {
    EXPECT_NE(Step::publishWorking(true, false), Step::publishWorking(false, false));
    EXPECT_EQ(Step::publishWorking(true, false), Step::publishWorking(true, false));
    EXPECT_NE(Step::plain(Step::Kind::publishDenied), Step::plain(Step::Kind::relaunch));
    EXPECT_EQ(Step::plain(Step::Kind::probeSCK), Step::plain(Step::Kind::probeSCK));
    EXPECT_NE(Step::presentBlockingAlert(PermissionState::neverGranted),
              Step::presentBlockingAlert(PermissionState::grantedButFailing));

    // The description names each argument with its value, so two unequal steps can be told apart
    // in text; a plain step is described by its kind alone.
    EXPECT_EQ(Step::publishWorking(true, false).description(),
              "publishWorking(clearRequestSession: true, clearPendingResume: false)");
    EXPECT_EQ(Step::publishGrantedNeedsValidationAndRetry(true).description(),
              "publishGrantedNeedsValidationAndRetry(attemptRepair: true)");
    EXPECT_EQ(Step::surfaceConfigurationFailed(false).description(),
              "surfaceConfigurationFailed(publishFirst: false)");
    EXPECT_EQ(Step::surfaceStatusWithoutAlert(PermissionAlertSuppressionReason::cooldownActive)
                  .description(),
              "surfaceStatusWithoutAlert(reason: cooldown)");
    EXPECT_EQ(Step::presentBlockingAlert(PermissionState::grantedButFailing).description(),
              "presentBlockingAlert(grantedButFailing)");
    EXPECT_EQ(Step::plain(Step::Kind::skipReplaydProbe).description(), "skipReplaydProbe");
    EXPECT_EQ(Step::plain(Step::Kind::pollForValidation).description(), "pollForValidation");
}

}  // namespace
}  // namespace tavrine
