/*
 * Tests the capture crosshair in two halves: the layer that turns a point, a bounds rectangle and
 * a scale into eight arm rectangles, and the controller that hides the system cursor for a
 * session. The layer is driven by plain update and hide calls. The controller runs on a fake clock
 * and a fake driver, so a test starts a session, advances time by hand and reads from the driver's
 * log what reached the cursor. The log's counters show whether push and pop, and hide and unhide,
 * stay in balance.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/overlay/CaptureCrosshairOverlayLayer.h"
#include "capture/overlay/CaptureCursorController.h"

using namespace tavrine;

namespace {

// Exact comparison is intended: the expected edges are multiples of 0.5, which doubles hold
// without rounding. The label tells which of the four arms differs.
void expectRects(const std::array<QRectF, 4>& actual, const std::array<QRectF, 4>& expected) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(actual[i], expected[i]) << "arm " << i;
}

}  // namespace

TEST(CrosshairLayer, ArmsSnapToDevicePixelsAtScaleTwo) {
    CaptureCrosshairOverlayLayer layer;
    layer.setContentsScale(2);
    // At scale 2 device pixels are half a point wide, so 100.3 is pixel 200.6, rounded to 201 or
    // 100.5, and 50.2 becomes 50.0. Each arm then runs from 3 to 7 points away from that centre:
    // the left one from 93.5 to 97.5, the right one from 103.5 to 107.5.
    layer.update(QPointF(100.3, 50.2), QRectF(0, 0, 400, 300));
    ASSERT_TRUE(layer.isVisible());
    expectRects(layer.strokeSegments(), {QRectF(93.5, 49.5, 4, 1), QRectF(103.5, 49.5, 4, 1),
                                         QRectF(100.0, 43.0, 1, 4), QRectF(100.0, 53.0, 1, 4)});
    // The backing is 5 device pixels thick, 2.5 points here. Centred on y 50 it would start at
    // 48.75, between two pixels, and it is expected on the pixel edge at 49.0.
    expectRects(layer.backingSegments(), {QRectF(93.5, 49.0, 4, 2.5), QRectF(103.5, 49.0, 4, 2.5),
                                          QRectF(99.5, 43.0, 2.5, 4), QRectF(99.5, 53.0, 2.5, 4)});
}

TEST(CrosshairLayer, ThicknessIsInDevicePixelsAndScaleBelowOneCountsAsOne) {
    // Dividing the 2 pixel stroke by a scale of 0.5 would give 4 points. Both scales must give 2,
    // so the divisor has to stop at 1.
    for (qreal scale : {1.0, 0.5}) {
        CaptureCrosshairOverlayLayer layer;
        layer.setContentsScale(scale);
        layer.update(QPointF(50, 50), QRectF(0, 0, 100, 100));
        EXPECT_EQ(layer.strokeSegments()[0].height(), 2.0) << scale;
        EXPECT_EQ(layer.backingSegments()[0].height(), 5.0) << scale;
        EXPECT_EQ(layer.strokeSegments()[2].width(), 2.0) << scale;
        // Both groups start and end at the same distance from the centre.
        EXPECT_EQ(layer.strokeSegments()[0].left(), 43.0);
        EXPECT_EQ(layer.backingSegments()[1].right(), 57.0);
    }
}

// The bounds are half open: x 0 is inside a width of 200 and x 200 is not. QRectF::contains would
// accept both edges, so it can't stand in for this test. With displays side by side, a shared edge
// then belongs to one of them.
TEST(CrosshairLayer, MaximumEdgesAreOutsideMinimumEdgesInside) {
    const QRectF bounds(0, 0, 200, 100);
    struct Case {
        QPointF point;
        bool visible;
    } cases[] = {
        {{0, 0}, true},     {{199.9, 99.9}, true}, {{200, 50}, false},
        {{50, 100}, false}, {{-0.1, 50}, false},
    };
    for (const Case& c : cases) {
        CaptureCrosshairOverlayLayer layer;
        layer.update(c.point, bounds);
        EXPECT_EQ(layer.isVisible(), c.visible) << c.point.x() << "," << c.point.y();
        // The point is recorded even when it lies outside and the layer stays hidden.
        EXPECT_EQ(layer.currentPoint(), c.point);
    }
}

TEST(CrosshairLayer, HidingOutsideKeepsTheArmsAndHideClearsThePoint) {
    CaptureCrosshairOverlayLayer layer;
    layer.update(QPointF(10, 10), QRectF(0, 0, 100, 100));
    // A copy taken while the point is inside, to show that the update outside the bounds changes
    // visibility without recomputing the arms.
    const auto arms = layer.strokeSegments();
    layer.update(QPointF(500, 10), QRectF(0, 0, 100, 100));
    EXPECT_FALSE(layer.isVisible());
    EXPECT_EQ(layer.strokeSegments(), arms);
    layer.hide();
    EXPECT_FALSE(layer.currentPoint().has_value());
    EXPECT_TRUE(layer.backingLayer().hidden);
    EXPECT_TRUE(layer.visualBounds().isEmpty());
}

// ---- Cursor controller ----

namespace {

// Records the calls in order and keeps two running balances. A pop or unhide without its partner
// drives a balance below zero, so an excess shows up just as a missing call does.
struct DriverLog {
    std::vector<std::string> calls;
    int stackDepth = 0;
    int hiddenCount = 0;
};

// The controller takes ownership of the driver, so the driver writes to a shared log that the test
// can still read and clear.
class FakeDriver final : public CaptureCrosshairDriving {
public:
    explicit FakeDriver(std::shared_ptr<DriverLog> log) : m_log(std::move(log)) {}
    void hideSystemCursor() override {
        m_log->calls.push_back("hide");
        ++m_log->hiddenCount;
    }
    void unhideSystemCursor() override {
        m_log->calls.push_back("unhide");
        --m_log->hiddenCount;
    }
    void pushCrosshair() override {
        m_log->calls.push_back("push");
        ++m_log->stackDepth;
    }
    void popCursor() override {
        m_log->calls.push_back("pop");
        --m_log->stackDepth;
    }
    void setCrosshair() override { m_log->calls.push_back("set"); }

private:
    std::shared_ptr<DriverLog> m_log;
};

class CursorControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_shared<DriverLog>();
        controller = CaptureCursorController::create(
            std::make_unique<FakeDriver>(log),
            std::make_unique<MainActorCaptureCursorScheduler>(time));
    }
    // Declared before the controller and so destroyed after it, because the controller's scheduler
    // runs on this clock.
    test::FakeTime time;
    std::shared_ptr<DriverLog> log;
    std::shared_ptr<CaptureCursorController> controller;
    test::LogCapture logs;
};

}  // namespace

TEST_F(CursorControllerTest, SessionHidesOncePushesOnceAndRestoresAtEnd) {
    auto session = controller->startCrosshairSession();
    EXPECT_EQ(log->stackDepth, 1);
    EXPECT_EQ(log->hiddenCount, 1);
    EXPECT_TRUE(logs.contains("startCrosshairSession: id=1 pushed=true"));
    // The 25 updates and the 500 ms of maintenance ticks, one per 50 ms, all re-apply the
    // crosshair. They must do so without another push, or one pop at the end would not empty the
    // stack.
    for (int i = 0; i < 25; ++i) controller->handleCursorUpdate();
    time.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(log->stackDepth, 1) << "re-applying never grows the cursor stack";
    session->end();
    EXPECT_EQ(log->stackDepth, 0);
    EXPECT_EQ(log->hiddenCount, 0);
    EXPECT_FALSE(controller->cursorActive());
    EXPECT_TRUE(logs.contains("endCrosshairSession: cursorActive=false, pushed=false"));
    session->end();
    EXPECT_EQ(log->stackDepth, 0) << "a second end changes nothing";
}

TEST_F(CursorControllerTest, MaintenanceReprimeRunsEveryFiftyMillisecondsUntilTheEnd) {
    auto session = controller->startCrosshairSession();
    log->calls.clear();
    // The start queues one early reprime after 1 ms, apart from the repeating 50 ms one. Clearing
    // the log first removes the calls made by the start itself.
    time.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "set"), 1) << "1 ms reprime";
    log->calls.clear();
    time.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "set"), 4);
    session->end();
    log->calls.clear();
    time.advance(std::chrono::milliseconds(200));
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(time.pendingTimers(), 0);
}

TEST_F(CursorControllerTest, EndingWithinOneMillisecondCancelsThePendingReprime) {
    auto session = controller->startCrosshairSession();
    session->end();
    // Ending the session makes driver calls of its own, so the log is emptied after it and
    // whatever appears later comes from a timer.
    log->calls.clear();
    time.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(CursorControllerTest, SecondStartWithoutEndResetsAndLogsTheLeak) {
    auto first = controller->startCrosshairSession();
    // The second start first undoes the session still open and then pushes and hides again, so
    // both balances read 1 and not 2.
    auto second = controller->startCrosshairSession();
    EXPECT_TRUE(logs.contains("resetCursorState leaked: active=true pushed=true"));
    EXPECT_EQ(controller->activeSessionID(), 2u);
    EXPECT_EQ(log->stackDepth, 1);
    EXPECT_EQ(log->hiddenCount, 1);
    // The first token carries id 1 while session 2 is active. Its end is logged as stale and must
    // leave the cursor of the second session alone.
    first->end();
    EXPECT_TRUE(logs.contains("endCrosshairSession: stale token id=1"));
    EXPECT_TRUE(controller->cursorActive());
    second->end();
    EXPECT_FALSE(controller->cursorActive());
    EXPECT_EQ(log->stackDepth, 0);
    EXPECT_EQ(log->hiddenCount, 0);
}

TEST_F(CursorControllerTest, RequestsWithoutASessionAreDroppedWithTheirLines) {
    controller->handleCursorUpdate();
    controller->handleApplicationDidBecomeActive();
    controller->handleSpaceDidChange();
    EXPECT_TRUE(logs.contains("handleCursorUpdate: cursorActive=false, dropping cursor update"));
    // Two lines, one each from the activation and the space change, as both go through
    // scheduleReprime. The cursor update is dropped earlier, with a line of its own.
    EXPECT_EQ(
        logs.messages("Cursor").count("scheduleReprime: cursorActive=false, dropping reprime"), 2);
    EXPECT_TRUE(log->calls.empty());
    controller->resetCursorState();
    EXPECT_FALSE(logs.contains("leaked")) << "an idle reset is not a leak";
}

TEST_F(CursorControllerTest, ReprimeRequestsCoalesceAndATokenOutlivingItsControllerIsHarmless) {
    auto session = controller->startCrosshairSession();
    // Lets the 1 ms reprime of the start fire before the log is cleared, so it is not counted with
    // the three requests below.
    time.advance(std::chrono::milliseconds(2));
    log->calls.clear();
    controller->scheduleReprime();
    controller->scheduleReprime();
    controller->handleApplicationDidBecomeActive();
    time.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "set"), 1);
    // The token now outlives the fixture's controller. The test passes if ending it and running
    // the clock on both complete; there is no value left to compare.
    controller.reset();
    session->end();
    time.advance(std::chrono::milliseconds(100));
}
