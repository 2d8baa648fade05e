// The capture overlays on a real X server with a window manager, driven as a user would: xdotool
// moves, drags, clicks and presses keys; results are compared with grabs of the root window.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "WindowManagerSuite.h"
#include "X11CaptureServices.h"
#include "X11TestSupport.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/CaptureOverlayWindowPool.h"
#include "capture/overlay/CountdownOverlay.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/session/AreaCaptureSessionCoordinator.h"
#include "capture/session/CaptureFreezeService.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/x11/X11ScreenCaptureService.h"

using namespace tavrine;
using namespace tavrine::test::x11;

namespace {

// One area capture as the entry service runs it: freeze (unless low profile), present, then a
// selection or a cancel, after which the pool hides its windows.
class AreaRun {
public:
    // What the session's selection callback handed over. The rect counts y upwards from the bottom
    // edge of the screen, while xdotool and root grabs count downwards from the top. The image is
    // present after a frozen run and empty after a low-profile one.
    struct Selection {
        QRectF rect;
        QScreen* screen = nullptr;
        std::optional<QImage> frozen;
    };

    explicit AreaRun(CaptureOverlayWindowPool& pool) : m_pool(pool) {}

    // Returns false when the freeze misses its limit or some window has not become visible in
    // time. The snapshot is taken before the windows are prepared, so it cannot show the overlay
    // of this run. The session's callbacks capture this, so the run has to stay where it is while
    // the session can still call them.
    bool start(bool freeze) {
        FrozenScreenImages images;
        if (freeze) {
            bool done = false;
            spawn([&](CancelToken) -> QCoro::Task<void> {
                images = co_await test::X11CaptureServices::instance().freeze.preCaptureFreeze(
                    std::nullopt);
                done = true;
            });
            // Within the services' generous limit of a display's snapshot, however loaded the
            // machine; the freeze refers to this frame until it ends.
            if (!pumpUntil([&] { return done; },
                           2 * static_cast<int>(
                                   test::X11CaptureServices::kSnapshotTimeLimitSeconds * 1000)))
                return false;
            // Keeps what the session is given, so that a test can compare the snapshot with its
            // own reference grab.
            frozenImages = images;
        }
        const auto timelineSession = timeline.startSession(CaptureMode::area);
        session = std::make_shared<AreaCaptureSessionCoordinator>(
            timelineSession, timeline, cursor,
            [this](QRectF rect, QScreen* screen,
                   std::optional<QImage> frozen) -> QCoro::Task<void> {
                // Hiding comes before the result is recorded, so a test that sees a selection or a
                // cancel knows the pool has already been told to hide. The X server may unmap the
                // windows a little later, which is why expectNothingLeftBehind polls.
                m_pool.hideWindows();
                selection = Selection{rect, screen, std::move(frozen)};
                co_return;
            },
            [this] {
                m_pool.hideWindows();
                cancelled = true;
            },
            [] {},
            AreaCaptureSessionCoordinator::Dependencies{.scheduler = Scheduler::main(),
                                                        .clock = Clock::system()});
        // The session presents the windows first and receives the frozen images afterwards. A
        // low-profile run skips that last step, and its windows stay over the live screen.
        windows = m_pool.prepareWindows(cursor);
        session->present(windows, freeze);
        if (freeze) session->applyFrozenImages(images);
        return pumpUntil([this] {
            for (auto* w : windows)
                if (!w->isVisible()) return false;
            return true;
        });
    }

    // One cursor controller goes to both the session and the pool's windows; tests read it
    // afterwards to see that the capture cursor is no longer active.
    std::shared_ptr<CaptureCursorController> cursor =
        CaptureCursorController::create(Scheduler::main());
    // Declared before the session, so it is destroyed after this run has let go of the session
    // that was given it.
    CapturePerformanceRecorder timeline{Clock::system()};
    std::shared_ptr<AreaCaptureSessionCoordinator> session;
    QList<CaptureOverlayWindow*> windows;
    FrozenScreenImages frozenImages;
    std::optional<Selection> selection;
    bool cancelled = false;

private:
    // Borrowed: the pool must outlive the run. Its windows remain when a run ends, and the next
    // run can use them again.
    CaptureOverlayWindowPool& m_pool;
};

// Each test gets a fresh pool, so windows are reused only between runs within one test. The
// baseline and the reference are taken before an overlay is shown, and later checks compare the
// screen with them.
class OverlayX11Test : public test::DeskSuite {
protected:
    void SetUp() override {
        // The pointer starts from the same place in each test, and the windows beneath get 50 ms
        // to react to it before the reference is grabbed.
        xdotool({"mousemove", "200", "200"});
        pumpFor(50);
        baseline = viewableOverrideRedirectWindows();
        reference = grabRoot();
    }
    // The input holder is shared by the whole process, so a grab kept by a test that stopped at a
    // failed ASSERT would otherwise carry over into the next one.
    void TearDown() override { CaptureOverlayWindowInput::shared().releaseAll(); }

    // Nothing of ours is left on screen, and the pointer and keyboard are free again.
    void expectNothingLeftBehind() {
        // Compares the window ids themselves, not their number, so an overlay that took the place
        // of another window would still be noticed.
        EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }))
            << "an overlay is still mapped";
        const auto input = probeInput();
        EXPECT_TRUE(input.pointerFree) << "the pointer is still grabbed";
        EXPECT_TRUE(input.keyboardFree) << "the keyboard is still grabbed";
        EXPECT_FALSE(CaptureOverlayWindowInput::shared().isActive());
    }

    std::vector<quint32> baseline;
    QImage reference;
    CaptureOverlayWindowPool pool;
};

}  // namespace

TEST_F(OverlayX11Test, FrozenAreaSelectionEqualsTheReferenceGrab) {
    AreaRun run(pool);
    ASSERT_TRUE(run.start(true));
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(run.frozenImages.contains(screen));
    const QImage frozen = run.frozenImages.value(screen);
    EXPECT_TRUE(samePixels(frozen, reference))
        << "the snapshot holds no overlay: " << describeDifference(frozen, reference);

    // While the overlay is up, the same probe that later has to find the pointer and keyboard free
    // must find both taken.
    const auto input = probeInput();
    EXPECT_FALSE(input.pointerFree) << "the overlay holds the pointer";
    EXPECT_FALSE(input.keyboardFree) << "the overlay holds the keyboard";

    xdotool({"mousemove", "700", "520"});
    pumpFor(150);
    saveScreenshot(QStringLiteral("area-overlay-idle"));
    EXPECT_FALSE(samePixels(grabRoot(), reference)) << "the overlay is on screen";

    xdotool({"mousemove", "400", "300"});
    pumpFor(40);
    xdotool({"mousedown", "1"});
    pumpFor(40);
    // The drag passes through a middle point, but only its ends fix the result: x from 400 to 900
    // and y from 300 to 650.
    xdotool({"mousemove", "650", "480"});
    pumpFor(40);
    xdotool({"mousemove", "900", "650"});
    pumpFor(200);
    saveScreenshot(QStringLiteral("area-overlay-selecting"));
    // Inside the selection the frozen pixels show undimmed.
    const QImage during = grabRoot(QRect(500, 400, 300, 200));
    // The sample covers x 500 to 800 and y 400 to 600, at least 50 pixels inside each edge of the
    // selection, so the outline does not touch it.
    EXPECT_TRUE(samePixels(during, reference.copy(500, 400, 300, 200)))
        << describeDifference(during, reference.copy(500, 400, 300, 200));
    xdotool({"mouseup", "1"});

    ASSERT_TRUE(pumpUntil([&] { return run.selection.has_value(); }));
    // The lower edge of the drag is 650 from the top, so y is 1080 - 650 = 430 from the bottom,
    // and the size is 900 - 400 by 650 - 300.
    EXPECT_EQ(run.selection->rect, QRectF(400, 1080 - 650, 500, 350));
    EXPECT_EQ(run.selection->screen, screen);
    ASSERT_TRUE(run.selection->frozen);
    // Turns the rect back into image coordinates: the top is 1080 - 430 - 350 = 300, which gives
    // (400, 300) with size 500 x 350 again, as the image has one pixel per point here.
    const auto cut = CaptureEntrypointService::frozenCropRect(
        run.selection->rect, screen->geometry().size(), run.selection->frozen->size());
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, QRect(400, 300, 500, 350));
    const QImage result = run.selection->frozen->copy(*cut);
    EXPECT_TRUE(samePixels(result, reference.copy(400, 300, 500, 350)))
        << describeDifference(result, reference.copy(400, 300, 500, 350));
    expectNothingLeftBehind();
    EXPECT_FALSE(run.cursor->cursorActive());
}

TEST_F(OverlayX11Test, EscCancelsAndLeavesNothingBehind) {
    AreaRun run(pool);
    ASSERT_TRUE(run.start(true));
    xdotool({"mousemove", "300", "300"});
    pumpFor(50);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return run.cancelled; }));
    EXPECT_FALSE(run.selection);
    expectNothingLeftBehind();
    EXPECT_FALSE(run.cursor->cursorActive());
    // Once the windows beneath have repainted what the overlay covered, the screen is as before.
    QImage after;
    // The predicate stores each grab in after, so a failure message describes the last screen that
    // was compared.
    EXPECT_TRUE(
        pumpUntil([&] { return samePixels(after = grabRoot(), reference); }, test::kEventWaitMs))
        << describeDifference(after, reference);
}

TEST_F(OverlayX11Test, ADragBelowTenPointsReturnsToIdle) {
    AreaRun run(pool);
    ASSERT_TRUE(run.start(true));
    // Five points each way is about seven along the diagonal, below ten however the distance is
    // measured.
    drag({500, 500}, {505, 505});
    pumpFor(100);
    EXPECT_FALSE(run.selection);
    RegionSelectionView* view = run.windows.front()->selectionView();
    EXPECT_FALSE(view->isSelecting());
    // The start point has to be forgotten too, or the next drag could begin from the old one.
    EXPECT_FALSE(view->selectionStart());
    EXPECT_FALSE(view->hintContainer().hidden);
    EXPECT_TRUE(run.windows.front()->isVisible()) << "the user can drag again";
    drag({500, 500}, {620, 590});
    ASSERT_TRUE(pumpUntil([&] { return run.selection.has_value(); }));
    // The second drag counts from its own start: 620 - 500 = 120 wide, 590 - 500 = 90 high, and y
    // is 1080 - 590 = 490.
    EXPECT_EQ(run.selection->rect, QRectF(500, 1080 - 590, 120, 90));
    expectNothingLeftBehind();
}

TEST_F(OverlayX11Test, TheSecondCaptureReusesTheWindowsAndStillFreezesCleanly) {
    {
        // The inner block destroys the first run before the second begins, while the pool and its
        // hidden windows live on.
        AreaRun first(pool);
        ASSERT_TRUE(first.start(true));
        xdotool({"key", "Escape"});
        ASSERT_TRUE(pumpUntil([&] { return first.cancelled; }));
    }
    const auto before = pool.windows();
    AreaRun second(pool);
    ASSERT_TRUE(second.start(true));
    // The lists hold pointers, so windows created anew would fail here even if they looked the
    // same.
    EXPECT_EQ(pool.windows(), before);
    const QImage frozen = second.frozenImages.value(QGuiApplication::primaryScreen());
    EXPECT_TRUE(samePixels(frozen, reference))
        << "the hidden overlays of the first capture are not in the second snapshot: "
        << describeDifference(frozen, reference);
    drag({100, 100}, {300, 260});
    ASSERT_TRUE(pumpUntil([&] { return second.selection.has_value(); }));
    expectNothingLeftBehind();
}

TEST_F(OverlayX11Test, LowProfileShowsTheLiveScreenWithAVisibleSelection) {
    AreaRun run(pool);
    ASSERT_TRUE(run.start(false));
    xdotool({"mousemove", "900", "500"});
    pumpFor(150);
    // Away from the hint pill the live screen shows through.
    EXPECT_TRUE(samePixels(grabRoot(QRect(0, 0, 600, 400)), reference.copy(0, 0, 600, 400)));
    xdotool({"mousemove", "300", "200"});
    pumpFor(40);
    xdotool({"mousedown", "1"});
    pumpFor(40);
    xdotool({"mousemove", "700", "500"});
    pumpFor(200);
    saveScreenshot(QStringLiteral("area-overlay-low-profile"));
    // The outline shows, the inside stays live.
    const QImage now = grabRoot();
    // The strip is the single row y = 199 from x 299 to 700, just above the selection's top edge
    // at 200, where only the outline can change the pixels.
    EXPECT_FALSE(samePixels(now.copy(299, 199, 402, 1), reference.copy(299, 199, 402, 1)))
        << "no outline";
    EXPECT_TRUE(samePixels(now.copy(320, 220, 300, 200), reference.copy(320, 220, 300, 200)));
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(pumpUntil([&] { return run.selection.has_value(); }));
    EXPECT_FALSE(run.selection->frozen) << "low profile captures live";
    // The drag from (300, 200) to (700, 500) gives 400 x 300 with y 1080 - 500 = 580.
    EXPECT_EQ(run.selection->rect, QRectF(300, 1080 - 500, 400, 300));
    expectNothingLeftBehind();
}

TEST_F(OverlayX11Test, ADelayedFullscreenCaptureContainsNoCountdownBadge) {
    auto badge = CountdownOverlay::shared();
    bool cancelled = false;
    badge->show(3, [&] { cancelled = true; });
    for (int k = 3; k >= 1; --k) {
        badge->setCount(k);
        pumpFor(1000);
        if (k == 3) saveScreenshot(QStringLiteral("countdown-badge"));
    }
    // A square of 160 around (960, 540), the middle of a 1920 x 1080 screen, where the badge
    // stands.
    const QRect centre(880, 460, 160, 160);
    EXPECT_FALSE(samePixels(grabRoot(centre), reference.copy(centre))) << "the badge is on screen";

    // As the delayed capture does it: the badge goes, 100 ms pass, the screen is captured.
    badge->dismiss();
    pumpFor(100);
    QImage shot;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        shot =
            co_await test::X11CaptureServices::instance().engine->captureFullscreen(std::nullopt);
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }, test::kEventWaitMs));
    EXPECT_TRUE(samePixels(shot, reference)) << describeDifference(shot, reference);
    // Taking the badge down with dismiss must not count as a cancel by the user.
    EXPECT_FALSE(cancelled);

    // Even a badge left up is kept out of a live capture.
    badge->show(2, {});
    // Waits until the badge can be seen on the root window. Without this the capture below could
    // match the reference merely because the badge had not been painted yet.
    ASSERT_TRUE(pumpUntil([&] { return !samePixels(grabRoot(centre), reference.copy(centre)); }));
    // Without this reset the wait below would end at once and compare the previous shot.
    done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        shot =
            co_await test::X11CaptureServices::instance().engine->captureFullscreen(std::nullopt);
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }, test::kEventWaitMs));
    EXPECT_TRUE(samePixels(shot, reference)) << describeDifference(shot, reference);
    // The badge is the shared one and TearDown does not touch it, so it would stay on screen for
    // later tests.
    badge->dismiss();
}
