// The capture overlays with two monitors side by side (1920x1080 and 1280x1024 at 1920,0), the
// second at twice the scale of the first: every display gets its overlay at its own scale, and a
// selection maps back to that display's pixels.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "X11CaptureServices.h"
#include "X11TestSupport.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/CaptureOverlayWindowPool.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/session/AreaCaptureSessionCoordinator.h"
#include "capture/session/CaptureFreezeService.h"
#include "capture/session/FullscreenCaptureSessionCoordinator.h"

using namespace tavrine;
using namespace tavrine::test::x11;

namespace {

// Read when the application object is made, after every static initialiser.
const bool kMixedScales = qputenv("QT_SCREEN_SCALE_FACTORS", "A=1;screen=1;B=2");

// In the layout whose second monitor has no output, the server keeps the pointer on its one output
// (1920x1080): the second display is reached through Qt's events instead of the pointer.
bool pointerReachesSecondDisplay() {
    // An unset variable counts as reachable, since it reads as an empty string.
    return qEnvironmentVariable("TAVRINE_XVFB_MONITORS") != QLatin1String("outputless");
}

// Qt keeps a screen's origin in root pixels but divides its size by the scale, so the second
// screen covers 640x512 points from (1920, 0). Root positions further right, such as x 2600, lie
// in no screen here and give null.
QScreen* screenAt(QPoint p) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->geometry().contains(p)) return s;
    return nullptr;
}

// The window manager and one scene per screen are made once for the suite and stay up between
// tests, while the window baseline, the reference grab and the screen pointers are taken anew
// before each test. A test compares its captures with that grab, and ends by checking that the
// overlay windows are gone and the input is free.
class DualOverlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_wm = new WindowManager();
        ASSERT_TRUE(s_wm->start());
        (void)kMixedScales;
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the fixture gives two monitors";
        for (QScreen* s : QGuiApplication::screens()) {
            auto* scene = new Scene(s->geometry());
            ASSERT_TRUE(scene->showAndWait());
            s_scenes.push_back(scene);
        }
    }
    // The scenes go first, while the window manager that looks after their windows still runs.
    static void TearDownTestSuite() {
        for (Scene* s : s_scenes) delete s;
        s_scenes.clear();
        delete s_wm;
    }
    void SetUp() override {
        // The pointer is parked on the first display before anything is recorded. The tests count
        // on that: the display under the pointer gets its overlay first.
        xdotool({"mousemove", "300", "300"});
        pumpFor(50);
        // Taken before the test opens an overlay, so the list holds windows that belong to others
        // and the grab shows the bare scenes.
        baseline = viewableOverrideRedirectWindows();
        reference = grabRoot();
        left = screenAt({10, 10});
        right = screenAt({1921, 10});
        ASSERT_TRUE(left && right);
        // The numbers expected below are worked out for a factor of 2, so another ratio stops the
        // test here instead of failing later as a wrong rectangle.
        ASSERT_EQ(right->devicePixelRatio(), 2.0);
    }
    // Runs after a failed ASSERT as well, when a test has returned early and its overlays may
    // still hold input. The input object is shared, so this would carry over to the next test.
    void TearDown() override { CaptureOverlayWindowInput::shared().releaseAll(); }
    void expectNothingLeftBehind() {
        // Windows disappear through the event loop and the X server, so the list is polled until
        // it equals the baseline. The grabs are probed after that.
        EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }));
        const auto input = probeInput();
        EXPECT_TRUE(input.pointerFree);
        EXPECT_TRUE(input.keyboardFree);
    }

    static inline WindowManager* s_wm = nullptr;
    static inline std::vector<Scene*> s_scenes;
    std::vector<quint32> baseline;
    QImage reference;
    // Qt owns the screens; these pointers are just looked up for each test.
    QScreen* left = nullptr;
    QScreen* right = nullptr;
};

}  // namespace

TEST_F(DualOverlayTest, EveryDisplayGetsAFrozenOverlayAndASelectionOnTheSecondMapsToItsPixels) {
    if (!pointerReachesSecondDisplay())
        GTEST_SKIP() << "the pointer cannot reach a monitor without an output here";
    FrozenScreenImages images;
    bool frozen = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        images =
            co_await test::X11CaptureServices::instance().freeze.preCaptureFreeze(std::nullopt);
        // Set after the images have been assigned, so a wait that sees the flag also sees the
        // complete result.
        frozen = true;
    });
    // Each display within the services' generous limit, however loaded the machine.
    ASSERT_TRUE(pumpUntil(
        [&] { return frozen; },
        2 * static_cast<int>(test::X11CaptureServices::kSnapshotTimeLimitSeconds * 1000)));
    ASSERT_EQ(images.size(), 2);
    // Root pixels, the unit of the grab: the full 1280x1024 and not the 640x512 points Qt reports
    // for this screen.
    const QRect rightPixels(1920, 0, 1280, 1024);
    EXPECT_TRUE(samePixels(images.value(right), reference.copy(rightPixels)))
        << "the snapshot of the scaled display is in its own pixels";

    CaptureOverlayWindowPool pool;
    auto cursor = CaptureCursorController::create(Scheduler::main());
    CapturePerformanceRecorder timeline{Clock::system()};
    struct Selection {
        QRectF rect;
        QScreen* screen;
        std::optional<QImage> frozen;
    };
    // Stays empty until the completion callback runs, which makes it both the result and the
    // signal the test waits for.
    std::optional<Selection> selection;
    auto session = std::make_shared<AreaCaptureSessionCoordinator>(
        timeline.startSession(CaptureMode::area), timeline, cursor,
        [&](QRectF rect, QScreen* screen, std::optional<QImage> image) -> QCoro::Task<void> {
            // The windows are hidden before the selection is stored, so by the time the waiting
            // test goes on, the hiding has been requested.
            pool.hideWindows();
            selection = Selection{rect, screen, std::move(image)};
            co_return;
        },
        [&] { pool.hideWindows(); }, [] {},
        AreaCaptureSessionCoordinator::Dependencies{.scheduler = Scheduler::main(),
                                                    .clock = Clock::system()});
    const auto windows = pool.prepareWindows(cursor);
    ASSERT_EQ(windows.size(), 2);
    EXPECT_EQ(windows[0]->targetScreen(), left) << "the display under the pointer comes first";
    // Finds the window by its screen, not by its place in the list; the next check fails if
    // neither window covers the second display.
    const auto onRight = windows[1]->targetScreen() == right ? windows[1] : windows[0];
    EXPECT_EQ(onRight->targetScreen(), right);
    session->present(windows, true);
    session->applyFrozenImages(images);
    ASSERT_TRUE(pumpUntil([&] { return windows[0]->isVisible() && windows[1]->isVisible(); }));
    EXPECT_TRUE(windows[0]->isKeyWindow());

    // xdotool works in root pixels. The drag runs from (2100, 200) to (2500, 500) with a stop on
    // the way, and the pauses let the overlay handle each step before the next one arrives.
    xdotool({"mousemove", "2100", "200"});
    pumpFor(40);
    xdotool({"mousedown", "1"});
    pumpFor(40);
    xdotool({"mousemove", "2300", "350"});
    pumpFor(40);
    xdotool({"mousemove", "2500", "500"});
    pumpFor(200);
    saveScreenshot(QStringLiteral("area-overlay-two-displays"));
    // The first window had the keys until now. They must follow the pointer, or Escape would go to
    // a display the user has left.
    EXPECT_TRUE(onRight->isKeyWindow()) << "the display under the pointer takes the keys";
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(pumpUntil([&] { return selection.has_value(); }));
    // In points the drag starts at (2100 - 1920) / 2 = 90 and is 400 / 2 = 200 wide. Its lower end
    // is 500 / 2 = 250 below the top of a 512 point display, which is 262 from the bottom, and its
    // height is 300 / 2 = 150.
    EXPECT_EQ(selection->screen, right);
    // Points of the second display (half its pixels), from its lower-left corner, y upwards.
    EXPECT_EQ(selection->rect, QRectF(90, 512 - 250, 200, 150));
    ASSERT_TRUE(selection->frozen);
    // Converts the points back to image pixels and turns y round again: the top is 512 - 262 - 150
    // = 100 points down, and with 1280 / 640 = 2 pixels per point the cut becomes (180, 200, 400,
    // 300).
    const auto cut = CaptureEntrypointService::frozenCropRect(
        selection->rect, right->geometry().size(), selection->frozen->size());
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, QRect(180, 200, 400, 300));
    const QImage result = selection->frozen->copy(*cut);
    // The same area in the root grab: the cut's x of 180 plus the display's offset of 1920 gives
    // 2100.
    const QImage expected = reference.copy(QRect(2100, 200, 400, 300));
    EXPECT_TRUE(samePixels(result, expected)) << describeDifference(result, expected);
    expectNothingLeftBehind();
}

TEST_F(DualOverlayTest, TheDisplayChooserPicksExactlyTheClickedDisplay) {
    CapturePerformanceRecorder timeline{Clock::system()};
    auto cursor = CaptureCursorController::create(Scheduler::main());
    // A list and not a single pointer, so that a second callback for one click would show as an
    // extra entry.
    std::vector<QScreen*> chosen;
    int cancels = 0;
    auto chooser = std::make_shared<FullscreenCaptureSessionCoordinator>(
        timeline.startSession(CaptureMode::fullscreen), timeline, cursor,
        [&](QScreen* s) -> QCoro::Task<void> {
            chosen.push_back(s);
            co_return;
        },
        [&] { ++cancels; }, FullscreenCaptureSessionCoordinator::OverlayPresenter{},
        FullscreenCaptureSessionCoordinator::Dependencies{.scheduler = Scheduler::main(),
                                                          .clock = Clock::system()});
    chooser->present();
    const auto panels = chooser->overlayWindows();
    ASSERT_EQ(panels.size(), 2);
    ASSERT_TRUE(pumpUntil([&] { return panels[0]->isVisible() && panels[1]->isVisible(); }));
    // The panels in any order: the layout decides which display Qt lists first.
    auto* rightPanel = panels[0]->targetScreen() == right ? panels[0] : panels[1];
    auto* leftPanel = rightPanel == panels[0] ? panels[1] : panels[0];
    ASSERT_EQ(rightPanel->targetScreen(), right);
    ASSERT_EQ(leftPanel->targetScreen(), left);

    // Root pixels on the second monitor, 640 to the right of its left edge.
    const QPoint clickAt(2560, 700);
    QWidget* view = rightPanel->selectionView();
    if (pointerReachesSecondDisplay())
        xdotool({"mousemove", "2560", "700"});
    else {
        // Without a pointer there is no real crossing, so the enter event is built by hand and
        // sent straight to the view.
        const QPointF local = view->mapFromGlobal(QPointF(clickAt));
        QEnterEvent enter(local, local, QPointF(clickAt));
        QCoreApplication::sendEvent(view, &enter);
    }
    // The highlight is awaited before the click, which shows that hovering alone marks a display,
    // and marks just this one.
    ASSERT_TRUE(pumpUntil([&] { return rightPanel->selectionView()->isHighlighted(); }));
    EXPECT_FALSE(leftPanel->selectionView()->isHighlighted());
    pumpFor(150);
    saveScreenshot(QStringLiteral("display-chooser"));

    if (pointerReachesSecondDisplay())
        click(clickAt);
    else
        QTest::mouseClick(view, Qt::LeftButton, {}, view->mapFromGlobal(clickAt));
    ASSERT_TRUE(pumpUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<QScreen*>{right});
    EXPECT_EQ(cancels, 0);
    expectNothingLeftBehind();
    EXPECT_FALSE(cursor->cursorActive());

    // The chosen display is the one captured: its own pixels, at its own size.
    auto& services = test::X11CaptureServices::instance();
    const CaptureScreen target = services.service->captureScreen(chosen.front());
    std::optional<QImage> shot;
    bool finished = false;
    spawn([&](CancelToken token) -> QCoro::Task<void> {
        try {
            // An exception leaves the image empty, but the flag below is still set. A failed
            // capture therefore ends at the check for an image and not in a timeout.
            QCoro::Task<QImage> capture = services.engine->captureFullscreen(target, token);
            shot = co_await std::move(capture);
        } catch (...) {
        }
        finished = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return finished; }, test::kEventWaitMs));
    ASSERT_TRUE(shot) << "the capture of the chosen display failed";
    const QImage expected = reference.copy(QRect(1920, 0, 1280, 1024));
    EXPECT_EQ(shot->size(), expected.size());
    EXPECT_TRUE(samePixels(*shot, expected)) << describeDifference(*shot, expected);
}

TEST_F(DualOverlayTest, EscOnTheChooserCancelsOnce) {
    CapturePerformanceRecorder timeline{Clock::system()};
    auto cursor = CaptureCursorController::create(Scheduler::main());
    int chosen = 0;
    int cancels = 0;
    auto chooser = std::make_shared<FullscreenCaptureSessionCoordinator>(
        timeline.startSession(CaptureMode::fullscreen), timeline, cursor,
        [&](QScreen*) -> QCoro::Task<void> {
            ++chosen;
            co_return;
        },
        [&] { ++cancels; }, FullscreenCaptureSessionCoordinator::OverlayPresenter{},
        FullscreenCaptureSessionCoordinator::Dependencies{.scheduler = Scheduler::main(),
                                                          .clock = Clock::system()});
    chooser->present();
    // The panels are fetched anew on each poll, and the size is tested first so that neither index
    // is read from a shorter list.
    ASSERT_TRUE(pumpUntil([&] {
        const auto panels = chooser->overlayWindows();
        return panels.size() == 2 && panels[0]->isVisible() && panels[1]->isVisible();
    }));
    xdotool({"mousemove", "2560", "700"});
    pumpFor(100);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return cancels > 0; }));
    // Keeps the event loop running after the first cancel, so that a second one would have time to
    // arrive and be counted.
    pumpFor(100);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(chosen, 0);
    expectNothingLeftBehind();
}
