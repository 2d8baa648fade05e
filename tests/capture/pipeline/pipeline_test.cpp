// The composition root: the services it builds, the permission hand-off and the sleeper.
#include <gtest/gtest.h>

#include "FakeTime.h"
#include "RoadHarness.h"
#include "capture_engine/permission/PermissionCoordinator.h"
#include "capture_engine/permission/PermissionIdentity.h"

namespace tavrine::test::road {
namespace {

// The getters must hand out one shared object per service. If the pipeline built a second
// execution service, the entry service would start captures on an object that the pipeline's own
// getter does not return.
TEST(CapturePipelineTest, EntryServiceHoldsTheExecutionServiceReadLater) {
    RoadHarness h;
    const auto entry = h.pipeline->entrypointService();
    EXPECT_EQ(entry, h.pipeline->entrypointService());
    EXPECT_EQ(entry->dependencies().executionService, h.pipeline->executionService());
    EXPECT_EQ(h.pipeline->executionService()->dependencies().requestResolver,
              h.pipeline->requestResolver());
    EXPECT_EQ(h.pipeline->executionService()->dependencies().distributionService,
              h.pipeline->distributionService());
    EXPECT_TRUE(h.pipeline->freezeScreensEnabled());
}

TEST(CapturePipelineTest, CopyDispatchWritesEachModeAndReusesTheCachedPNG) {
    RoadHarness h;
    CaptureContext context;
    context.sourceAppName = QStringLiteral("Code");
    context.timestamp = h.time.now();
    auto shot = ProcessedScreenshot::make(positionPatternImage(12, 9), context);
    // Encoding before the first copy gives the bytes to compare with. The comparisons below are
    // byte for byte, so they show that the clipboard gets this PNG and not merely an equal
    // picture.
    const QByteArray cached = shot->pngData();

    // Starts one copy and runs the harness until it ends. The coroutine uses done and shot by
    // reference, so it has to finish before this lambda returns. A failed ASSERT leaves only this
    // lambda, not the test.
    auto copy = [&](CopyMode mode) {
        bool done = false;
        h.startTask([&, mode]() -> QCoro::Task<void> {
            co_await CapturePipeline::copyToClipboard(h.clipboardManager, shot, mode);
            done = true;
        });
        ASSERT_TRUE(h.drive([&] { return done; }));
    };
    copy(CopyMode::image);
    EXPECT_EQ(h.clipboard.data(QStringLiteral("image/png")), cached);
    copy(CopyMode::markdown);
    EXPECT_EQ(QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain"))),
              QStringLiteral("![Screenshot from Code](screenshot.png)"));
    // A new copy replaces the whole offer. If the PNG of the earlier image copy stayed, a paste
    // could still give the old picture.
    EXPECT_FALSE(h.clipboard.offers(QStringLiteral("image/png")));
    copy(CopyMode::citation);
    EXPECT_TRUE(QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain")))
                    .startsWith(QStringLiteral(
                        "![Screenshot from Code](screenshot.png)\n*Source: Code (")));
    copy(CopyMode::multiFormat);
    EXPECT_EQ(h.clipboard.data(QStringLiteral("image/png")), cached);
    EXPECT_TRUE(h.clipboard.offers(QStringLiteral("text/html")));
}

TEST(CapturePipelineTest, QuickActionsGoThroughTheDistributionOperations) {
    RoadHarness h;
    // With automatic saving off the capture ends without a file and with its preview still raw,
    // which is the starting point the save action below needs.
    h.settings.setAutoSaveToDisk(false);
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    const auto shot = h.appState.lastScreenshot();
    ASSERT_TRUE(shot);
    auto& distribution = *h.pipeline->distributionService();
    // Pin and annotate are passed on as application commands, in call order; save, further down,
    // leads to a file instead.
    distribution.handle(CaptureQuickAction::pin, shot);
    distribution.handle(CaptureQuickAction::annotate, shot);
    ASSERT_EQ(h.dispatched.size(), 2u);
    EXPECT_EQ(h.dispatched[0], AppCommand::pinScreenshot);
    EXPECT_EQ(h.dispatched[1], AppCommand::annotateLastCapture);

    // A save the user asks for writes the file and enters the history even without auto-save,
    // and queues the enrichment the capture run left out.
    EXPECT_EQ(h.appState.previewPhasesByScreenshotID().value(shot->id()),
              CapturePreviewPhase::rawPreviewReady);
    // The phases are recorded as they change, because enrichmentPending has already given way to
    // enrichmentComplete by the time the wait below ends.
    std::vector<CapturePreviewPhase> phases;
    const auto watch = QObject::connect(
        &h.appState, &AppState::previewPhasesByScreenshotIDChanged,
        [&] { phases.push_back(h.appState.previewPhasesByScreenshotID().value(shot->id())); });
    distribution.handle(CaptureQuickAction::save, shot);
    ASSERT_TRUE(h.drive([&] {
        return !h.appState.recentScreenshots().isEmpty() &&
               h.appState.statusMessage() == QStringLiteral("Saved to disk");
    }));
    EXPECT_EQ(h.savedFiles().size(), 1);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), CapturePreviewPhase::enrichmentPending);
    EXPECT_EQ(h.appState.previewPhasesByScreenshotID().value(shot->id()),
              CapturePreviewPhase::enrichmentComplete);
    // The lambda refers to phases and shot, which are destroyed before the harness, so the
    // connection must end while they still exist.
    QObject::disconnect(watch);
}

// Permission operations that answer at once: the screen is readable.
PermissionCoordinatorOperations quietPermissionOperations(FakeTime& time,
                                                          std::function<void()> onPassiveCheck) {
    using R = ScreenCaptureAccessProbeResult;
    PermissionCoordinatorOperations ops;
    // The callback is copied into the closure because the parameter is gone once the operations
    // are returned.
    ops.passiveCheck = [onPassiveCheck] {
        onPassiveCheck();
        return true;
    };
    ops.primeCheck = []() -> QCoro::Task<R> { co_return R::authorized; };
    ops.interactiveCheck = []() -> QCoro::Task<R> { co_return R::authorized; };
    ops.alertPresenter = [](PermissionState) -> QCoro::Task<void> { co_return; };
    ops.alertRequestedRelaunch = [] { return false; };
    ops.permissionRequester = [] { return true; };
    ops.identityProvider = []() -> QCoro::Task<PermissionIdentity> {
        PermissionIdentity identity{QStringLiteral("com.tavrine.app"),
                                    QStringLiteral("/opt/tavrine"), QStringLiteral("unknown.team"),
                                    QStringLiteral("ad-hoc"), QString(64, QLatin1Char('d'))};
        co_return identity;
    };
    ops.statusMessageSink = [](QString) {};
    // Held as a pointer, so the clock has to outlive the operations and the coordinator that
    // receives them.
    ops.clock = &time;
    ops.repairSCKAccess = []() -> QCoro::Task<R> { co_return R::authorized; };
    ops.resetTCCEntry = []() -> QCoro::Task<bool> { co_return false; };
    ops.relaunchApp = [] {};
    ops.sckStateResetter = [] {};
    return ops;
}

TEST(CapturePipelineTest, PermissionHandOffRemembersTheCaptureThenValidates) {
    FakeTime time;
    UserDefaults defaults;
    // What the validation finds when it first looks: the capture already remembered.
    PermissionCoordinator* target = nullptr;
    std::vector<std::optional<CaptureMode>> pendingSeen;
    std::vector<bool> relaunchFlagSeen;
    // The coordinator needs the operations for its construction, yet this check has to look into
    // that same coordinator. The pointer closes the circle: it is set right after construction,
    // and the check must not run before that, while target is still null.
    auto onPassiveCheck = [&] {
        pendingSeen.push_back(target->store().pendingResumeMode());
        relaunchFlagSeen.push_back(target->pendingCaptureResumeRequiresRelaunch());
    };
    PermissionCoordinator coordinator(defaults, quietPermissionOperations(time, onPassiveCheck),
                                      time, [] { return false; });
    target = &coordinator;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        co_await CapturePipeline::handOffPermissionFailure(coordinator, CaptureMode::area);
        done = true;
    });
    // Each turn runs the ready work and then moves the clock by one second. After 50 turns the
    // loop gives up, so a hand-off that hangs fails the test instead of blocking it.
    for (int i = 0; i < 50 && !done; ++i) {
        time.runPending();
        time.advance(Milliseconds(1000));
    }
    EXPECT_TRUE(done);
    ASSERT_FALSE(pendingSeen.empty());
    // The first look decides: if the validation ran before the mode was stored, this entry would
    // be empty.
    EXPECT_EQ(pendingSeen.front(), CaptureMode::area);
    EXPECT_FALSE(relaunchFlagSeen.front());
}

TEST(CapturePipelineTest, SchedulerSleeperEndsAtOnceWhenCancelled) {
    FakeTime time;
    auto sleeper = CapturePipeline::schedulerSleeper(time);
    CancelSource cancel;
    bool woke = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        // The fake clock is not advanced in this test, so the sleep cannot run out by itself and
        // has to be woken by the cancellation.
        co_await sleeper(5'000'000'000ULL, cancel.token());
        woke = true;
    });
    // Brings the coroutine as far as its wait, so that the cancel below meets a sleep that has
    // already begun.
    time.runPending();
    EXPECT_FALSE(woke);
    cancel.cancel();
    time.runPending();
    EXPECT_TRUE(woke);
    // A cancelled sleep takes its timer with it; one left behind would still be pending here.
    EXPECT_EQ(time.pendingTimers(), 0);
}

}  // namespace
}  // namespace tavrine::test::road
