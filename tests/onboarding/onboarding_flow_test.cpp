// The vocabulary of the first-run window: the flow states, the flow record, and the presentation
// of the permission step for every status.
#include <gtest/gtest.h>

#include "onboarding/OnboardingFlowModel.h"

namespace tavrine {
namespace {

using State = OnboardingFlowState;
using S = ScreenRecordingState;

// Handed to the presentation as the place of the installed copy. Among the default messages only
// the one for staleRecord contains it.
const QString kInstalled = QStringLiteral("/home/ada/Applications/Tavrine.app");

// Each raw value is checked in both directions, from state to text and back, so a renamed state
// cannot break one direction unseen.
TEST(OnboardingFlowModel, StatesParseTheirRawValuesAndKnowTheirStep) {
    struct Case {
        State state;
        const char* raw;
        // The position in the row of steps, counted from 0. Permissions covers three states, so
        // six states share four steps and the index cannot be turned back into a state.
        int index;
        const char* caption;
    };
    const Case cases[] = {
        {State::installRequired, "installRequired", 0, "Install"},
        {State::readyForFirstCapture, "readyForFirstCapture", 1, "First Capture"},
        {State::grantScreenRecording, "grantScreenRecording", 2, "Permissions"},
        {State::waitingForSettingsReturn, "waitingForSettingsReturn", 2, "Permissions"},
        {State::repairStalePermissionRecord, "repairStalePermissionRecord", 2, "Permissions"},
        {State::completed, "completed", 3, "Ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(caseName(c.state), QLatin1String(c.raw));
        EXPECT_EQ(onboardingFlowStateFromRawValue(QLatin1String(c.raw)), c.state);
        EXPECT_EQ(stepIndex(c.state), c.index);
        EXPECT_EQ(stepCaption(c.state), QLatin1String(c.caption));
    }
    // Near misses: a shortened word, a wrong capital, an empty text and a trailing space. The
    // match has to be exact, with no trimming and no folding of case.
    for (const char* text : {"complete", "Completed", "", "installRequired "})
        EXPECT_FALSE(onboardingFlowStateFromRawValue(QLatin1String(text))) << text;
}

// A new model has no history, so previousState starts out equal to currentState.
TEST(OnboardingFlowModel, ASecondStateBecomesCurrentAndTheSameStateChangesNothing) {
    OnboardingFlowModel flow(State::readyForFirstCapture);
    EXPECT_EQ(flow.currentState, State::readyForFirstCapture);
    EXPECT_EQ(flow.previousState, State::readyForFirstCapture);
    flow.setState(State::grantScreenRecording);
    EXPECT_EQ(flow.currentState, State::grantScreenRecording);
    EXPECT_EQ(flow.previousState, State::readyForFirstCapture);
    // If setting the same state again counted as a change, previousState would become
    // grantScreenRecording and the step the user came from would be lost. It has to stay
    // readyForFirstCapture.
    flow.setState(State::grantScreenRecording);
    EXPECT_EQ(flow.previousState, State::readyForFirstCapture);
    flow.setState(State::completed);
    EXPECT_EQ(flow.previousState, State::grantScreenRecording);
}

// Seven statuses, three kinds of guidance and two banner values are combined, 42 presentations in
// all. The buttons and the headline must depend on the status alone.
TEST(OnboardingPermissionPresentation, EveryStatusHasItsCardHeadlineAndButtons) {
    struct Case {
        S status;
        PermissionDetail detail;
        const char* headline;
        QString defaultMessage;
        // Filled by position in the rows below, so the order here has to match theirs:
        // needsRelaunch, for example, offers repair and reset but neither grant nor checkAgain.
        bool grant, checkAgain, repair, reset;
    };
    const Case cases[] = {
        {S::denied, PermissionDetail::notGranted, "Screen Recording not granted yet",
         QStringLiteral("Grant Screen Recording when you take your first screenshot."), true, false,
         false, false},
        {S::grantedNeedsValidation, PermissionDetail::grantedNeedsValidation,
         "Finish validation with a capture",
         QStringLiteral("Start a capture to confirm Screen Recording is fully available."), false,
         true, false, false},
        {S::working, PermissionDetail::working, "Screen Recording ready",
         QStringLiteral("Tavrine is ready to capture screenshots."), false, false, false, false},
        {S::needsRelaunch, PermissionDetail::needsRelaunch, "One relaunch still needed",
         QStringLiteral("Relaunch Tavrine to finish applying Screen Recording access."), false,
         false, true, true},
        {S::staleRecord, PermissionDetail::staleRecord,
         "The system trusts a different Tavrine copy",
         QStringLiteral("Use ") + kInstalled +
             QStringLiteral(", then refresh Screen Recording for that copy."),
         false, true, true, true},
        {S::repairing, PermissionDetail::repairing, "Repairing Screen Recording",
         QStringLiteral("Restarting the screen recording service."), false, false, false, false},
        {S::configurationFailed, PermissionDetail::configurationFailed,
         "Screen capture unavailable",
         QStringLiteral("Launch the signed Tavrine app or reinstall it."), false, true, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.status).toStdString());
        // No guidance, a text, and guidance that is present but empty. The last two both count as
        // given, so the optional has to be tested for a value and not the string for being empty.
        for (const std::optional<QString>& guidance :
             {std::optional<QString>(), std::optional<QString>(QStringLiteral("X")),
              std::optional<QString>(QString())}) {
            for (const bool banner : {false, true}) {
                PermissionUIModel model;
                model.status = c.status;
                model.guidanceText = guidance;
                model.shouldShowStaleRecordBanner = banner;
                model.isAlertCooldownActive = true;  // not read
                const auto p = OnboardingPermissionPresentation::make(model, kInstalled);
                EXPECT_EQ(p.detail, c.detail);
                EXPECT_EQ(p.statusHeadline, QLatin1String(c.headline));
                // Guidance, even an empty one, replaces the default except when working.
                const QString expected =
                    guidance && c.status != S::working ? *guidance : c.defaultMessage;
                // For denied, "X" gives "X" and an empty guidance gives an empty message, while no
                // guidance gives the default. For working, all three give the default.
                EXPECT_EQ(p.statusMessage, expected);
                EXPECT_EQ(p.showsGrantButton, c.grant);
                EXPECT_EQ(p.showsCheckAgainButton, c.checkAgain);
                EXPECT_EQ(p.showsRepairButton, c.repair);
                EXPECT_EQ(p.showsResetRelaunchButton, c.reset);
                // The banner flag passes through unchanged for every status, so it may be set even
                // when the status is not staleRecord.
                EXPECT_EQ(p.shouldShowStaleRecordBanner, banner);
            }
        }
    }
}

}  // namespace
}  // namespace tavrine
