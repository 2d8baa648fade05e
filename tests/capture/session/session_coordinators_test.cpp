/*
 * Exercises the session coordinators for area, fullscreen and window captures, together with the
 * pool that supplies the area overlay windows. Area and fullscreen tests present real overlay
 * widgets, feed mouse and key input straight into their views, and then run the fake scheduler to
 * let the reported choice arrive. The rule they share is that windows are taken down and the
 * cursor session is ended before a choice or cancel is reported. Window tests replace the prewarm
 * and the picker with small functions, so only the waiting and the timeline marks are under test.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/CaptureOverlayWindowPool.h"
#include "capture/session/AreaCaptureSessionCoordinator.h"
#include "capture/session/FullscreenCaptureSessionCoordinator.h"
#include "capture/session/WindowCaptureSessionCoordinator.h"

using namespace tavrine;
using Event = CapturePerformanceRecorder::Event;

namespace {

// A cursor controller that counts sessions; the real one is tested on its own.
class CountingCursor final : public CaptureCursorControlling {
public:
    // One started session. Ending it twice records its id once, so a test can compare the list of
    // ended ids exactly.
    struct Token final : CaptureCursorSessionHandling {
        // A plain pointer, so the controller must outlive the tokens it hands out.
        CountingCursor* owner;
        int id;
        bool ended = false;
        void end() override {
            if (ended) return;
            ended = true;
            // This is the controller's list of ids, not the token's own flag of the same name.
            owner->ended.push_back(id);
        }
    };
    std::shared_ptr<CaptureCursorSessionHandling> startCrosshairSession() override {
        auto t = std::make_shared<Token>();
        t->owner = this;
        // Ids start at 1, so an ended list of {1} means that the first session, and no other, was
        // ended.
        t->id = ++started;
        return t;
    }
    void handleCursorUpdate() override { ++updates; }
    void scheduleReprime() override {}
    void resetCursorState() override { ++resets; }
    int started = 0;
    int updates = 0;
    int resets = 0;
    std::vector<int> ended;
};

QImage solidImage(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

class AreaSessionTest : public ::testing::Test {
protected:
    AreaSessionTest() : timeline(time) {
        cursor = std::make_shared<CountingCursor>();
        session = timeline.startSession(CaptureMode::area);
        // The callbacks store how many windows were visible at the moment they ran. A test can
        // then prove that the teardown came before the report, which a check made afterwards could
        // not show.
        coordinator = std::make_shared<AreaCaptureSessionCoordinator>(
            session, timeline, cursor,
            [this](QRectF rect, QScreen* screen,
                   std::optional<QImage> frozen) -> QCoro::Task<void> {
                selections.push_back({rect, screen, frozen, windowsVisibleNow()});
                co_return;
            },
            [this] { cancels.push_back(windowsVisibleNow()); }, [this] { ++firstInteractions; },
            AreaCaptureSessionCoordinator::Dependencies{
                .scheduler = time, .clock = time, .pointerLocation = [] {
                    return QPointF(50, 60);
                }});
        windows = pool.prepareWindows(cursor);
    }
    // The input object is shared by the whole process, so what it still holds would leak into the
    // next test. The windows are hidden first, while the pool still exists.
    ~AreaSessionTest() override {
        pool.hideWindows();
        CaptureOverlayWindowInput::shared().releaseAll();
    }
    int windowsVisibleNow() const {
        int n = 0;
        for (auto* w : pool.windows()) n += w->isVisible() ? 1 : 0;
        return n;
    }
    RegionSelectionView* view() const { return windows.front()->selectionView(); }
    QScreen* screen() const { return QGuiApplication::primaryScreen(); }
    // Calls the view's handlers directly and in real order, so no system events or window focus
    // are involved. The release repeats the last drag point.
    void dragOnView(QPointF from, QPointF to) {
        view()->mouseDownAt(from);
        view()->mouseDraggedTo(to);
        view()->mouseUpAt(to);
    }

    struct Selection {
        QRectF rect;
        QScreen* screen;
        std::optional<QImage> frozen;
        int visibleWindows;
    };
    test::FakeTime time;
    CapturePerformanceRecorder timeline;
    std::shared_ptr<CountingCursor> cursor;
    CapturePerformanceRecorder::Session session;
    std::shared_ptr<AreaCaptureSessionCoordinator> coordinator;
    CaptureOverlayWindowPool pool;
    QList<CaptureOverlayWindow*> windows;
    std::vector<Selection> selections;
    // One entry per cancel, holding the number of windows visible at that time.
    std::vector<int> cancels;
    int firstInteractions = 0;
};

}  // namespace

TEST_F(AreaSessionTest, WithAFreezeComingTheWindowsWaitForTheirSnapshots) {
    ASSERT_EQ(windows.size(), 1);
    // The flag says that snapshots will follow. The windows are then prepared but held back until
    // applyFrozenImages is called.
    coordinator->present(windows, true);
    EXPECT_FALSE(windows[0]->isVisible()) << "no window before its background";
    EXPECT_TRUE(view()->isDimmingSuppressed());
    EXPECT_EQ(cursor->started, 1);
    EXPECT_EQ(timeline.samples(CaptureMode::area, Event::cursorPrimed).size(), 1u);
    // The sample is taken during present, even though the window itself is still hidden at this
    // point.
    EXPECT_EQ(timeline.samples(CaptureMode::area, Event::overlayVisible).size(), 1u);

    const QImage frozen = solidImage(screen()->geometry().size(), Qt::darkGreen);
    // Showing the window, making it key and lifting the dimming block all happen in this one call,
    // after the background is set.
    coordinator->applyFrozenImages({{screen(), frozen}});
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_TRUE(windows[0]->isKeyWindow());
    EXPECT_FALSE(view()->isDimmingSuppressed());
    EXPECT_FALSE(view()->isLiveMode());
    EXPECT_EQ(view()->backgroundLayer().contents, frozen);
    EXPECT_FALSE(view()->lastAnnouncement().isEmpty());
}

TEST_F(AreaSessionTest, ADisplayWithoutASnapshotIsShownLiveWithItsHintBack) {
    coordinator->present(windows, true);
    // An empty map means that no display delivered a snapshot. The window must still appear, or
    // the user would be left without an overlay.
    coordinator->applyFrozenImages({});
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_TRUE(view()->isLiveMode());
    EXPECT_FALSE(view()->isDimmingSuppressed());
    EXPECT_EQ(view()->hintContainer().opacity, 1);
    // In live mode the background stays null, so no old picture can cover the screen.
    EXPECT_TRUE(view()->backgroundLayer().contents.isNull());
}

TEST_F(AreaSessionTest, LowProfilePresentsAtOnce) {
    coordinator->present(windows, false);
    EXPECT_TRUE(windows[0]->isVisible());
    EXPECT_FALSE(view()->isDimmingSuppressed());
    // The crosshair starts at the point given by the injected pointerLocation, not at the
    // machine's real pointer.
    EXPECT_EQ(view()->initialGlobalCrosshairPoint, QPointF(50, 60));
}

TEST_F(AreaSessionTest, SelectionIsReportedAfterTeardownWithTheFrozenImage) {
    const QImage frozen = solidImage(screen()->geometry().size(), Qt::darkGreen);
    coordinator->present(windows, true);
    coordinator->applyFrozenImages({{screen(), frozen}});
    // Dragging from (100, 100) to (300, 250) gives a rectangle 200 wide and 150 high, which is
    // what the report must carry.
    dragOnView({100, 100}, {300, 250});
    EXPECT_TRUE(selections.empty()) << "reported from a later task, not inside the mouse handler";
    EXPECT_TRUE(coordinator->overlayWindows().isEmpty());
    // The teardown has already run inside the mouse release; only the report to the owner is
    // postponed.
    EXPECT_EQ(cursor->ended, std::vector<int>{1});
    EXPECT_FALSE(windows[0]->onRegionSelected) << "callbacks are cleared by the teardown";
    // Runs the postponed task that delivers the selection.
    time.runPending();
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].rect, QRectF(100, 100, 200, 150));
    EXPECT_EQ(selections[0].screen, screen());
    ASSERT_TRUE(selections[0].frozen);
    EXPECT_EQ(*selections[0].frozen, frozen);
    // Zero visible windows at the time of the report means that a capture started from there would
    // not include the overlay.
    EXPECT_EQ(selections[0].visibleWindows, 0);
    EXPECT_EQ(timeline.samples(CaptureMode::area, Event::overlayTeardown).size(), 1u);
}

TEST_F(AreaSessionTest, SelectionOnALiveDisplayCarriesNoImage) {
    coordinator->present(windows, false);
    dragOnView({10, 10}, {60, 60});
    time.runPending();
    ASSERT_EQ(selections.size(), 1u);
    // An empty optional tells the receiver that there is no frozen picture to cut the selection
    // from.
    EXPECT_FALSE(selections[0].frozen);
}

TEST_F(AreaSessionTest, EscCancelsOnceAfterTeardown) {
    coordinator->present(windows, false);
    view()->keyDown(Qt::Key_Escape);
    // The second press arrives after the teardown and must not cancel again.
    view()->keyDown(Qt::Key_Escape);
    time.runPending();
    // One entry with the value 0 stands for one cancel, reported with no window visible.
    EXPECT_EQ(cancels, std::vector<int>{0});
    EXPECT_TRUE(selections.empty());
}

TEST_F(AreaSessionTest, FirstInteractionIsToldOncePerPresentation) {
    coordinator->present(windows, false);
    view()->mouseDownAt({5, 5});
    view()->mouseUpAt({6, 6});
    // The second press must add neither a callback nor a sample.
    view()->mouseDownAt({5, 5});
    EXPECT_EQ(firstInteractions, 1);
    EXPECT_EQ(timeline.samples(CaptureMode::area, Event::firstInteraction).size(), 1u);
}

TEST_F(AreaSessionTest, PresentingAgainEndsTheEarlierCursorSession) {
    coordinator->present(windows, false);
    coordinator->present(windows, false);
    EXPECT_EQ(cursor->started, 2);
    // Only the first session has been ended. The second belongs to the current presentation and
    // stays open.
    EXPECT_EQ(cursor->ended, std::vector<int>{1});
}

TEST_F(AreaSessionTest, LateCallbacksOfAGoneCoordinatorDoNothing) {
    coordinator->present(windows, false);
    // Drops the fixture's reference while the window is still up. Input from the window must then
    // reach no callback, so the window's handlers may neither keep the coordinator alive nor use
    // it once it is gone.
    coordinator.reset();
    dragOnView({10, 10}, {60, 60});
    view()->keyDown(Qt::Key_Escape);
    time.runPending();
    EXPECT_TRUE(selections.empty());
    EXPECT_TRUE(cancels.empty());
}

TEST(OverlayPool, ReusesItsWindowsWhileTheArrangementHolds) {
    CaptureOverlayWindowPool pool;
    auto cursor = std::make_shared<CountingCursor>();
    const auto first = pool.prepareWindows(cursor);
    ASSERT_EQ(first.size(), 1);
    // This and the next two steps leave traces of a capture behind: a callback, a background and a
    // half-finished drag. None of them may survive into the next capture.
    first[0]->onCancelled = [] {};
    first[0]->selectionView()->setFrozenBackground(solidImage(QSize(64, 48), Qt::red));
    first[0]->selectionView()->mouseDownAt({10, 10});
    const int resetsBefore = cursor->resets;
    // The snapshot is dropped on hiding rather than on reuse, so no picture of the screen stays in
    // memory between captures.
    pool.hideWindows();
    EXPECT_EQ(cursor->resets, resetsBefore + 1) << "hiding resets a cursor session left running";
    EXPECT_TRUE(first[0]->selectionView()->frozenImage.isNull())
        << "a hidden overlay keeps no snapshot of the screen";
    const auto second = pool.prepareWindows(cursor);
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0], first[0]) << "the same window object";
    // A callback left over from the last capture would act on a session that has ended.
    EXPECT_FALSE(second[0]->onCancelled);
    EXPECT_FALSE(second[0]->selectionView()->hasSentFirstMouseDown());
    EXPECT_FALSE(second[0]->selectionView()->isSelecting());
}

TEST(OverlayPool, PrewarmBuildsAheadOnlyBeforeTheFirstCapture) {
    CaptureOverlayWindowPool pool;
    auto cursor = std::make_shared<CountingCursor>();
    pool.prewarm(cursor);
    const auto built = pool.windows();
    ASSERT_EQ(built.size(), 1);
    EXPECT_FALSE(built[0]->isVisible());
    const auto first = pool.prepareWindows(cursor);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0], built[0]) << "the first capture uses the windows built ahead";
    pool.prewarm(cursor);  // windows that may be on screen are left alone
    // The second prewarm neither replaces nor adds windows, because the pool has already handed
    // them out.
    EXPECT_EQ(pool.windows(), first);
    pool.hideWindows();
}

// What the last capture drew into the overlays goes with their windows: fresh ones, made but
// never shown, take their place, never while one is on screen.
TEST(OverlayPool, RenewsItsWindowsOnlyBetweenCaptures) {
    CaptureOverlayWindowPool pool;
    pool.renew();
    EXPECT_TRUE(pool.windows().isEmpty()) << "nothing is built before the first capture";
    auto cursor = std::make_shared<CountingCursor>();
    const auto shown = pool.prepareWindows(cursor);
    ASSERT_EQ(shown.size(), 1);
    // Made visible by hand, because prepareWindows alone does not put a window on screen.
    shown[0]->show();
    pool.renew();
    EXPECT_EQ(pool.windows(), shown) << "a window on screen stays";

    pool.hideWindows();
    // A guarded pointer that turns null when the window is destroyed, which the test uses below to
    // see that it is really gone.
    QPointer<CaptureOverlayWindow> old = shown[0];
    pool.renew();
    const auto renewed = pool.windows();
    ASSERT_EQ(renewed.size(), 1);
    EXPECT_NE(renewed[0], old.data());
    EXPECT_FALSE(renewed[0]->isVisible());
    EXPECT_TRUE(renewed[0]->testAttribute(Qt::WA_WState_Created)) << "its native window is made";
    // No event loop runs here, so deletions requested with deleteLater have to be delivered by
    // hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull()) << "the window the capture drew into is gone";
    EXPECT_EQ(pool.prepareWindows(cursor), renewed) << "the next capture uses the fresh window";
    pool.hideWindows();
}

TEST(OverlayPool, NoDisplaysGiveNoWindows) {
    // The pool takes its list of screens from this function, so an empty desktop can be simulated.
    // With no display to cover, even a null cursor is accepted.
    CaptureOverlayWindowPool pool([] { return QList<QScreen*>{}; });
    EXPECT_TRUE(pool.prepareWindows(nullptr).isEmpty());
    pool.hideWindows();
}

// ---- Fullscreen ----

namespace {

// Presents the selection panels through the coordinator, with a presenter that supplies grey
// pictures in place of screen contents. The coordinator receives the panels from that presenter,
// while the fixture keeps only guarded pointers to them for its checks.
class FullscreenSessionTest : public ::testing::Test {
protected:
    FullscreenSessionTest() : timeline(time) {
        cursor = std::make_shared<CountingCursor>();
        session = timeline.startSession(CaptureMode::fullscreen);
        coordinator = std::make_shared<FullscreenCaptureSessionCoordinator>(
            session, timeline, cursor,
            [this](QScreen* s) -> QCoro::Task<void> {
                chosen.push_back(s);
                // Counted inside the callback, because the question is whether the panels were
                // gone when the choice was reported.
                panelsVisibleAtChoice = visiblePanels();
                co_return;
            },
            [this] { ++cancels; },
            [this](std::weak_ptr<CaptureCursorControlling> c, std::function<void(QScreen*)> sel,
                   std::function<void()> can) {
                auto list = ScreenSelectionOverlayWindow::presentOnAllScreens(
                    std::move(c), std::move(sel), std::move(can),
                    [](QScreen* s) { return solidImage(s->geometry().size(), Qt::gray); });
                for (const auto& w : list) panels.append(w.get());
                return list;
            },
            FullscreenCaptureSessionCoordinator::Dependencies{.scheduler = time, .clock = time});
    }
    // The coordinator goes first, so that its panels are released. Pending deletions are delivered
    // last, so that no panel lives on into the next test.
    ~FullscreenSessionTest() override {
        coordinator.reset();
        CaptureOverlayWindowInput::shared().releaseAll();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int visiblePanels() const {
        int n = 0;
        // A panel may already be destroyed by now, so a null pointer counts as not visible.
        for (const auto& p : panels) n += (p && p->isVisible()) ? 1 : 0;
        return n;
    }
    test::FakeTime time;
    CapturePerformanceRecorder timeline;
    std::shared_ptr<CountingCursor> cursor;
    CapturePerformanceRecorder::Session session;
    std::shared_ptr<FullscreenCaptureSessionCoordinator> coordinator;
    QList<QPointer<ScreenSelectionOverlayWindow>> panels;
    std::vector<QScreen*> chosen;
    // Starts at -1, so a callback that never ran cannot be mistaken for zero visible panels.
    int panelsVisibleAtChoice = -1;
    int cancels = 0;
    test::LogCapture logs;
};

}  // namespace

TEST_F(FullscreenSessionTest, ChoosingADisplayClosesThePanelsFirstAndReportsOnce) {
    coordinator->present();
    ASSERT_EQ(coordinator->overlayWindows().size(), 1);
    EXPECT_TRUE(panels[0]->isVisible());
    EXPECT_EQ(cursor->started, 1);
    ScreenSelectionView* view = panels[0]->selectionView();
    view->mouseDownAt({20, 20});
    // The first press has already started the teardown. The view must survive its own mouse
    // handler and ignore this press.
    view->mouseDownAt({30, 30});
    EXPECT_TRUE(coordinator->overlayWindows().isEmpty());
    time.runPending();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], QGuiApplication::primaryScreen());
    EXPECT_EQ(panelsVisibleAtChoice, 0);
    EXPECT_EQ(cursor->ended, std::vector<int>{1});
    // The choice is the first interaction, recorded before the teardown.
    const QStringList lines = logs.messages(QStringLiteral("CaptureTimeline"));
    // A pattern must match the whole line here, hence the wildcards at both ends.
    const auto first = lines.indexOf(QRegularExpression(".*event=first_interaction.*"));
    const auto teardown = lines.indexOf(QRegularExpression(".*event=overlay_teardown.*"));
    // A missing line gives -1, which would pass the order check below on its own, so both
    // positions are checked first.
    ASSERT_GE(first, 0);
    ASSERT_GE(teardown, 0);
    EXPECT_LT(first, teardown);
}

TEST_F(FullscreenSessionTest, EscCancelsOnceAndOtherKeysDoNothing) {
    coordinator->present();
    ScreenSelectionView* view = panels[0]->selectionView();
    // Must leave the panel open; only the first Escape ends the session.
    view->keyDown(Qt::Key_A);
    view->keyDown(Qt::Key_Escape);
    view->keyDown(Qt::Key_Escape);
    time.runPending();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(visiblePanels(), 0);
}

TEST_F(FullscreenSessionTest, HoverLightsThePanelAndMovesItsLabelUp) {
    coordinator->present();
    ScreenSelectionView* view = panels[0]->selectionView();
    // Read before the pointer enters, because the hover moves the pill by 12 in y.
    const QRectF resting = view->labelPillRect();
    view->mouseEnteredAt({40, 40});
    EXPECT_TRUE(view->isHighlighted());
    EXPECT_DOUBLE_EQ(view->labelPillRect().center().y(), resting.center().y() + 12);
    EXPECT_LT(view->hintRect().top(), resting.top()) << "the hint stays clear of the name";
    view->mouseExited();
    EXPECT_FALSE(view->isHighlighted());
    EXPECT_FALSE(view->crosshairPoint()) << "no second crosshair once the pointer has left";
}

// ---- Window ----

namespace {

// A plain struct instead of a test fixture, so one test can build a fresh one for each case in its
// loop. Its prewarm and picker functions capture the object itself, so it must outlive the tasks
// it starts.
struct WindowSessionFixture {
    WindowSessionFixture() : timeline(time) {
        session = timeline.startSession(CaptureMode::window);
    }
    std::shared_ptr<WindowCaptureSessionCoordinator> make(bool warm, bool prewarmHangs) {
        ContentPrewarmFunction prewarm = [this, prewarmHangs]() -> QCoro::Task<void> {
            // "Never" for the session: it ends long after the picker has given up on it.
            if (prewarmHangs) co_await time.sleep(Milliseconds(60'000));
        };
        WindowPickerFunction pick =
            [this](std::function<void()> onPresented) -> QCoro::Task<WindowCaptureSelectionResult> {
            ++picks;
            // Tells the coordinator that the picker is on screen, which is the moment it marks as
            // warm or cold.
            onPresented();
            co_return WindowCaptureSelectionResult::cancelled();
        };
        return std::make_shared<WindowCaptureSessionCoordinator>(
            session, timeline, warm, prewarm, pick,
            WindowCaptureSessionCoordinator::Dependencies{.scheduler = time, .clock = time});
    }
    void run(const std::shared_ptr<WindowCaptureSessionCoordinator>& c) {
        // The task holds its own reference, so a coordinator passed in as a temporary lives until
        // the selection has ended.
        spawn([this, c](CancelToken) -> QCoro::Task<void> { result = co_await c->selectWindow(); });
    }
    test::FakeTime time;
    CapturePerformanceRecorder timeline;
    CapturePerformanceRecorder::Session session;
    std::optional<WindowCaptureSelectionResult> result;
    int picks = 0;
};

}  // namespace

TEST(WindowSession, MarksThePickerWarmOrCold) {
    // Exactly one of the two events gets a sample in each round, chosen by the warm flag given to
    // the coordinator.
    for (bool warm : {true, false}) {
        WindowSessionFixture f;
        f.run(f.make(warm, false));
        f.time.runPending();
        ASSERT_TRUE(f.result);
        EXPECT_EQ(f.result->kind, WindowCaptureSelectionResult::Kind::cancelled);
        EXPECT_EQ(f.timeline.samples(CaptureMode::window, Event::pickerVisibleWarm).size(),
                  warm ? 1u : 0u);
        EXPECT_EQ(f.timeline.samples(CaptureMode::window, Event::pickerVisibleCold).size(),
                  warm ? 0u : 1u);
    }
}

TEST(WindowSession, APrewarmThatNeverEndsIsAbandonedAfterThreeSeconds) {
    WindowSessionFixture f;
    f.run(f.make(false, true));
    // One millisecond short of the limit the picker must not have been opened yet.
    f.time.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(f.picks, 0);
    f.time.advance(std::chrono::milliseconds(1));
    f.time.runPending();
    EXPECT_EQ(f.picks, 1);
    ASSERT_TRUE(f.result);
    const auto& prewarm = f.timeline.samples(CaptureMode::window, Event::prewarmComplete);
    ASSERT_EQ(prewarm.size(), 1u);
    // Giving up also records the prewarm, with the 3,000 ms that were spent waiting.
    EXPECT_NEAR(prewarm[0], 3000, 1);
    // Moves past the end of the 60-second sleep, so the abandoned prewarm finishes while the
    // fixture it captured still exists.
    f.time.advance(std::chrono::milliseconds(60'000));
}
