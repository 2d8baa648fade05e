// Our own window picker on a real X server with a window manager and windows of other processes:
// the user points at a window, it lights up, a click picks it and the capture holds its pixels.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "X11CaptureServices.h"
#include "X11TestSupport.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/WindowPickerOverlay.h"
#include "capture/session/WindowPickerManager.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/Tasks.h"

using namespace tavrine;
using namespace tavrine::test::x11;

namespace {

// The application's picker, over the real capture engine.
const std::shared_ptr<WindowPickerOverlay>& picker() {
    // The services object is one shared instance, so the tests here drive the same picker one
    // after another. That is why a pick has to be over, and the picker gone, before the next test
    // begins.
    return test::X11CaptureServices::instance().picker;
}

// This executable is also the other client's window (see ForeignWindow).
const bool kRunsAsForeignWindow = runColorWindowIfRequested();

// The desktop is built once for the suite, since starting a window manager and foreign processes
// is slow work that the tests can share. Frames and window ids come from the engine's listing, not
// from the rectangles asked for, because a window manager may move or decorate a window.
class WindowPickerX11Test : public ::testing::Test {
protected:
    // Order matters: window manager, scene, then the two foreign windows, each waited for before
    // the next starts. A failed ASSERT returns early and leaves the later pointers null, which the
    // teardown's deletes accept.
    static void SetUpTestSuite() {
        (void)kRunsAsForeignWindow;
        s_wm = new WindowManager();
        ASSERT_TRUE(s_wm->start());
        s_scene = new Scene(QGuiApplication::primaryScreen()->geometry());
        ASSERT_TRUE(s_scene->showAndWait());
        // One after the other, so that the editor, mapped last, lies in front.
        s_sheet = new ForeignWindow(QRect(160, 140, 760, 520), qRgb(46, 125, 50), "Gnumeric",
                                    "Budget 2027.gnumeric");
        // Polling the engine's own listing, not the child process, proves that the window can be
        // found by the code under test before a test relies on it.
        ASSERT_TRUE(pumpUntil([] { return windowNamed("Budget 2027.gnumeric").has_value(); },
                              test::kEventWaitMs));
        // A listed window need not be painted or settled in the stacking order yet; the pause
        // gives it time before the next one is mapped.
        pumpFor(200);
        // As asked for, the first window spans x 160 to 919 and y 140 to 659, and this one starts
        // at (720, 380). They share a strip of 200 by 280 pixels, which the front-most check
        // needs.
        s_editor = new ForeignWindow(QRect(720, 380, 820, 560), qRgb(21, 101, 192), "Mousepad",
                                     "notes.txt - Mousepad");
        ASSERT_TRUE(pumpUntil([] { return windowNamed("notes.txt - Mousepad").has_value(); },
                              test::kEventWaitMs));
        pumpFor(300);
    }
    // Runs in the reverse order of the setup, so the window manager outlives the windows it
    // manages.
    static void TearDownTestSuite() {
        delete s_editor;
        delete s_sheet;
        delete s_scene;
        delete s_wm;
    }
    // This runs even when an ASSERT has ended a test in the middle of a pick. Without it the
    // pointer and keyboard could stay held and the next test would fail for the wrong reason.
    void TearDown() override { CaptureOverlayWindowInput::shared().releaseAll(); }

    // The window list as the capture engine sees it now.
    static std::optional<ShareableWindow> windowNamed(const QString& title) {
        // Turns the asynchronous listing into a plain call: the spawned task fills both locals
        // while the event loop is pumped here. A timeout, a null listing, an unknown title and a
        // window that is off screen all give nullopt, so callers can poll this inside pumpUntil.
        std::shared_ptr<const ShareableContent> content;
        bool done = false;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            content = co_await test::X11CaptureServices::instance().engine->shareableContent(true);
            done = true;
        });
        if (!pumpUntil([&] { return done; }, test::kEventWaitMs) || !content) return std::nullopt;
        // The first match wins, so a test that opens several windows has to give them distinct
        // titles.
        for (const auto& w : content->windows)
            if (w.title == title && w.isOnScreen) return w;
        return std::nullopt;
    }

    static inline WindowManager* s_wm = nullptr;
    static inline Scene* s_scene = nullptr;
    static inline ForeignWindow* s_sheet = nullptr;
    static inline ForeignWindow* s_editor = nullptr;
};

}  // namespace

TEST_F(WindowPickerX11Test, AClickPicksTheWindowUnderThePointerAndTheCaptureIsItsPixels) {
    const auto editor = windowNamed("notes.txt - Mousepad");
    const auto sheet = windowNamed("Budget 2027.gnumeric");
    ASSERT_TRUE(editor && sheet);
    // The override-redirect windows in view before the pick. Comparing with this set at the end
    // shows that no overlay stays behind, without having to know which window belongs to whom.
    const auto baseline = viewableOverrideRedirectWindows();
    // Half a minute is far longer than the steps below take, so the manager's own time limit does
    // not end the pick first.
    auto manager = WindowPickerManager::make(picker(), Milliseconds(30'000), {}, Scheduler::main());

    // Stays empty until pickWindow returns, which is how the test tells a pick still open from one
    // that has ended.
    std::optional<WindowPickerManager::Result> result;
    int presented = 0;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        auto presentedPicker = [&] { ++presented; };
        QCoro::Task<WindowPickerManager::Result> picking = manager->pickWindow(presentedPicker);
        result = co_await picking;
    });
    ASSERT_TRUE(pumpUntil([] { return picker()->isShowing(); }));
    // The presented callback must already have run, and just once, by the time the picker reports
    // that it is showing.
    EXPECT_EQ(presented, 1);
    const auto& candidates = picker()->candidates();
    // The process id is optional: a window without one also compares unequal to ours and passes.
    for (const auto& c : candidates)
        EXPECT_NE(c.owningProcessID, QCoreApplication::applicationPid())
            << "our own windows are out";

    // Point at the spreadsheet where the editor does not cover it.
    const QPoint onSheet = sheet->frame.topLeft().toPoint() + QPoint(200, 200);
    // With the sheet at (160, 140) the point is near (360, 340), well left of the editor, which
    // starts near x 720.
    xdotool({"mousemove", QString::number(onSheet.x()), QString::number(onSheet.y())});
    // The move comes from another process through the X server, so the hover arrives some time
    // after xdotool returns and has to be waited for.
    ASSERT_TRUE(pumpUntil([&] {
        const auto* hovered = picker()->hoveredWindow();
        return hovered && hovered->windowID == sheet->windowID;
    }));
    pumpFor(150);
    saveScreenshot(QStringLiteral("window-picker"));
    // While the picker is up it must hold both devices, or clicks and keys would reach the
    // applications below.
    const auto input = probeInput();
    EXPECT_FALSE(input.pointerFree);
    EXPECT_FALSE(input.keyboardFree);

    // The editor lies on top where the two overlap: the front-most window is the one picked.
    const QPoint onBoth = editor->frame.topLeft().toPoint() + QPoint(100, 150);
    // With the editor at (720, 380) the point is near (820, 530), still within the sheet's frame.
    // Without this check a window placed elsewhere would make the click prove nothing about
    // stacking.
    ASSERT_TRUE(sheet->frame.contains(onBoth));
    click(onBoth);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, WindowPickerManager::Result::selected);
    // The pick leaves its choice in the manager; the capture below is handed only the engine and
    // no window.
    ASSERT_TRUE(manager->pendingFilter());
    EXPECT_EQ(manager->pendingFilter()->window->windowID, editor->windowID);
    EXPECT_FALSE(picker()->isShowing());

    QImage shot;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        shot =
            co_await manager->captureSelectedWindow(*test::X11CaptureServices::instance().engine);
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }, test::kEventWaitMs));
    ASSERT_FALSE(shot.isNull());
    // Holds at a scale of one image pixel to one unit of the frame.
    EXPECT_EQ(shot.size(), editor->frame.size().toSize());
    // The mask drops the alpha byte, so 0xff1565c0 and 0x001565c0 count as the same blue whatever
    // alpha the image carries.
    EXPECT_EQ(shot.pixel(shot.width() / 2, shot.height() / 2) & 0xffffff,
              qRgb(21, 101, 192) & 0xffffff)
        << "the editor's own pixels, without the picker over them";
    // Polled, because the server may take the overlay windows away a little after the result has
    // arrived.
    EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }));
    const auto after = probeInput();
    EXPECT_TRUE(after.pointerFree);
    EXPECT_TRUE(after.keyboardFree);
}

// A window that another application's window covers in part is picked where it shows; the
// capture holds that window alone, whoever draws what the raise uncovers (the server filling it
// with the window's background, or its client painting it late, over nothing or over a
// background of another colour), because the grab waits until it has been drawn.
TEST_F(WindowPickerX11Test, ACoveredWindowPickedIsCapturedWithoutTheWindowOverIt) {
    // Three distinct colours, so that a pixel of the capture can be traced to the window, or the
    // background, that it came from.
    constexpr QRgb lowerColour = qRgb(239, 108, 0);
    constexpr QRgb upperColour = qRgb(194, 24, 91);
    constexpr QRgb backgroundColour = qRgb(0, 172, 193);
    struct Case {
        const char* name;
        int repaintDelayMs;
        std::optional<QRgb> serverBackground;
    };
    // The last case differs from the second only by its background: a grab made before the client
    // has painted would show that colour and raise the foreign count below.
    const Case cases[] = {
        {"filled by the server", 0, std::nullopt},
        {"painted late by its client", 400, std::nullopt},
        {"a background first, painted late by its client", 400, backgroundColour},
    };
    // The lower window spans x 300 to 899 and the upper one starts at (700, 300), so 200 by 320
    // pixels of the lower one are hidden.
    const QRect lowerRect(300, 220, 600, 400);
    const QRect upperRect(700, 300, 600, 400);  // over the right third of the lower one
    // Gives each pass its own titles, since windowNamed takes the first match and a window of the
    // pass before may still be listed. It also marks the first pass, the only one that saves
    // pictures.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString lowerTitle = QStringLiteral("lower %1").arg(++serial);
        const QString upperTitle = QStringLiteral("upper %1").arg(serial);
        ForeignWindow lower(lowerRect, lowerColour, "XTerm", lowerTitle, c.repaintDelayMs,
                            c.serverBackground);
        ASSERT_TRUE(pumpUntil([&] { return windowNamed(lowerTitle).has_value(); }));
        const QPoint inSight = lowerRect.topLeft() + QPoint(150, 200);
        // The point is (450, 420), left of the upper window. Reading the screen itself matters
        // here, as a window is listed before a client with a 400 ms delay has painted it.
        ASSERT_TRUE(pumpUntil([&] {
            return (grabRoot(QRect(inSight, QSize(1, 1))).pixel(0, 0) & 0xffffff) ==
                   (lowerColour & 0xffffff);
        }));
        ForeignWindow upper(upperRect, upperColour, "Firefox", upperTitle);
        ASSERT_TRUE(pumpUntil([&] { return windowNamed(upperTitle).has_value(); }));
        const QPoint overlap = upperRect.topLeft() + QPoint(100, 200);
        // The point is (800, 500), inside both rectangles, so the upper colour there proves the
        // stacking that the case depends on.
        ASSERT_TRUE(pumpUntil([&] {
            return (grabRoot(QRect(overlap, QSize(1, 1))).pixel(0, 0) & 0xffffff) ==
                   (upperColour & 0xffffff);
        })) << "the upper window lies over the lower one";
        // From now on the lower window's client paints what is uncovered of it late.
        lower.slowDown();
        // Looked up once both windows are in place, so the frame compared with the outline and the
        // capture is the current one.
        const auto picked = windowNamed(lowerTitle);
        ASSERT_TRUE(picked);

        // A manager for each pass, so that no earlier choice can pass for this one.
        auto manager =
            WindowPickerManager::make(picker(), Milliseconds(30'000), {}, Scheduler::main());
        std::optional<WindowPickerManager::Result> result;
        spawn([&](CancelToken) -> QCoro::Task<void> { result = co_await manager->pickWindow(); });
        ASSERT_TRUE(pumpUntil([] { return picker()->isShowing(); }));
        xdotool({"mousemove", QString::number(inSight.x()), QString::number(inSight.y())});
        ASSERT_TRUE(pumpUntil([&] {
            const auto* hovered = picker()->hoveredWindow();
            return hovered && hovered->windowID == picked->windowID;
        }));
        // The outline shows what is taken: the whole window, the part under the other too.
        WindowPickerView* view = picker()->windows().value(0)->view();
        ASSERT_NE(view, nullptr);
        // The view draws in its own coordinates, so the frame is shifted by the screen's origin:
        // on a screen starting at x 1920, a frame at x 2220 is expected at x 300. The view's edge
        // then clips it.
        EXPECT_EQ(
            view->outlineRegion(),
            QRegion(picked->frame.toAlignedRect().translated(-view->screen()->geometry().topLeft()))
                .intersected(view->rect()));
        if (serial == 1) {
            pumpFor(150);
            saveScreenshot(QStringLiteral("window-picker-covered-window"));
        }
        click(inSight);
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        ASSERT_EQ(*result, WindowPickerManager::Result::selected);

        QImage shot;
        bool done = false;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            shot = co_await manager->captureSelectedWindow(
                *test::X11CaptureServices::instance().engine);
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return done; }, test::kEventWaitMs));
        ASSERT_FALSE(shot.isNull());
        ASSERT_EQ(shot.size(), picked->frame.size().toSize());
        // One known format makes the pixel reads below independent of the one the engine delivers.
        shot = shot.convertToFormat(QImage::Format_RGB32);
        if (serial == 1) shot.save(screenshotPath(QStringLiteral("covered-window-capture")));
        // The frame's decorations aside, the window's own colour only; nowhere the other's, nor
        // a background its client paints over.
        int others = 0;
        int foreign = 0;
        // Keeps 40 pixels off each side to leave out decorations. Of a 600 by 400 capture 520 by
        // 320 remain, which still takes in most of the strip that was hidden, from about x 400 on.
        const QRect inside = shot.rect().adjusted(40, 40, -40, -40);
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb pixel = shot.pixel(x, y) & 0xffffff;
                // Tested first and over the whole image, margin included, so a pixel of the upper
                // window counts once, as foreign, and not again among the others.
                if (pixel == (upperColour & 0xffffff) || pixel == (backgroundColour & 0xffffff))
                    ++foreign;
                else if (inside.contains(x, y) && pixel != (lowerColour & 0xffffff))
                    ++others;
            }
        EXPECT_EQ(foreign, 0) << "pixels of the window that lay over it, or of its background";
        EXPECT_EQ(others, 0) << "pixels inside it not of its colour";
    }
}

// The key is sent from outside the process and so takes the real path through the X server, where
// the overlay's own test calls escape() directly.
TEST_F(WindowPickerX11Test, EscCancelsThePickAndTakesThePickerAway) {
    const auto baseline = viewableOverrideRedirectWindows();
    auto manager = WindowPickerManager::make(picker(), Milliseconds(30'000), {}, Scheduler::main());
    std::optional<WindowPickerManager::Result> result;
    spawn([&](CancelToken) -> QCoro::Task<void> { result = co_await manager->pickWindow(); });
    ASSERT_TRUE(pumpUntil([] { return picker()->isShowing(); }));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, WindowPickerManager::Result::cancelled);
    // A cancelled pick must leave no choice behind that a later capture could take.
    EXPECT_FALSE(manager->pendingFilter());
    EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }));
    const auto after = probeInput();
    EXPECT_TRUE(after.pointerFree);
    EXPECT_TRUE(after.keyboardFree);
}

// Nothing answers here, so the 800 ms limit is what ends the pick. It is reported as cancelled,
// the same result that Esc gives.
TEST_F(WindowPickerX11Test, APickNobodyAnswersTimesOutAndGivesThePointerAndKeyboardBack) {
    const auto baseline = viewableOverrideRedirectWindows();
    auto manager = WindowPickerManager::make(picker(), Milliseconds(800), {}, Scheduler::main());
    std::optional<WindowPickerManager::Result> result;
    spawn([&](CancelToken) -> QCoro::Task<void> { result = co_await manager->pickWindow(); });
    ASSERT_TRUE(pumpUntil([] { return picker()->isShowing(); }));
    // Shows that the pointer really was held; otherwise finding it free at the end would prove
    // nothing.
    EXPECT_FALSE(probeInput().pointerFree);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, test::kEventWaitMs));
    EXPECT_EQ(*result, WindowPickerManager::Result::cancelled);
    EXPECT_FALSE(picker()->isShowing());
    EXPECT_TRUE(pumpUntil([&] { return viewableOverrideRedirectWindows() == baseline; }));
    const auto after = probeInput();
    EXPECT_TRUE(after.pointerFree);
    EXPECT_TRUE(after.keyboardFree);
}
