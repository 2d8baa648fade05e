/*
 * Tests the view in which a user drags out a capture region, by calling its mouse and key handlers
 * directly and reading back its layers. Press, drag and release go in as points with y upwards;
 * the finished rectangle, a cancel and the first press come out through callbacks that the fixture
 * records. Between the two, the tests check what the view shows: border, size pill, hint, dimming
 * and crosshair. The last tests resize the view and use widget coordinates with y downwards,
 * through real Qt events and through the window shape.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "capture/overlay/RegionSelectionView.h"

using namespace tavrine;

namespace {

// A view of a 2x display (no window: scale-dependent values use 2) with recorded callbacks.
class RegionSelectionViewTest : public ::testing::Test {
protected:
    // The callbacks are set in the body, when the lists and counters they write to have been
    // constructed.
    RegionSelectionViewTest() : view(QRectF(0, 0, 1440, 900)) {
        view.onRegionSelected = [this](QRectF r) { selections.push_back(r); };
        view.onCancelled = [this] { ++cancels; };
        view.onFirstMouseDown = [this] { ++firstDowns; };
    }
    // Moves to the end point before releasing there, as a real drag would. Tests that need a
    // different release point call the handlers themselves.
    void drag(QPointF from, QPointF to) {
        view.mouseDownAt(from);
        view.mouseDraggedTo(to);
        view.mouseUpAt(to);
    }
    RegionSelectionView view;
    std::vector<QRectF> selections;
    int cancels = 0;
    int firstDowns = 0;
};

}  // namespace

TEST_F(RegionSelectionViewTest, DragReportsTheRectangleFromTheMinimumCornerEitherWay) {
    drag({100, 100}, {300, 250});
    drag({300, 250}, {100, 100});
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0], QRectF(100, 100, 200, 150));
    EXPECT_EQ(selections[1], QRectF(100, 100, 200, 150));
}

TEST_F(RegionSelectionViewTest, WhileDraggingThePillShowsDevicePixels) {
    // The drag spans 200 by 150 points, which the pill must show as 400 by 300 at scale 2. The
    // border path stays in points.
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    EXPECT_EQ(view.sizeTextLayer().string, QString::fromUtf8("400 \u00D7 300"));
    EXPECT_FALSE(view.sizeContainer().hidden);
    EXPECT_TRUE(view.hintContainer().hidden);
    EXPECT_FALSE(view.borderLayer().hidden);
    ASSERT_TRUE(view.borderLayer().path);
    EXPECT_EQ(view.borderLayer().path->boundingRect(), QRectF(100, 100, 200, 150));
}

TEST_F(RegionSelectionViewTest, MinimumSizeIsTenPointsInclusive) {
    // Each side is tested by itself: 9.5 by 200 is refused although its area is large, and 10 by
    // 10 passes.
    struct Case {
        QPointF to;
        bool reported;
    } cases[] = {
        {{109.5, 300}, false},  // 9.5 x 200
        {{300, 109.9}, false},
        {{110, 110}, true},  // exactly 10 x 10
    };
    for (const Case& c : cases) {
        // All cases share one view, so the earlier result is cleared. The last case also shows
        // that a refused drag does not stop the next one from being reported.
        selections.clear();
        drag({100, 100}, c.to);
        EXPECT_EQ(!selections.empty(), c.reported) << c.to.x() << "," << c.to.y();
        if (!c.reported) {
            // Back to idle: no dimming, border or label; the hint returns.
            EXPECT_FALSE(view.selectionStart().has_value());
            EXPECT_FALSE(view.isSelecting());
            EXPECT_EQ(view.dimmingLayer().fillColor.alpha(), 0);
            EXPECT_TRUE(view.borderLayer().hidden);
            EXPECT_TRUE(view.sizeContainer().hidden);
            EXPECT_FALSE(view.hintContainer().hidden);
        }
    }
}

TEST_F(RegionSelectionViewTest, MouseUpPointDecidesTheRectangleNotTheLastDrag) {
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({150, 150});
    // The release gives 100 by 120, while the last drag alone would have given 50 by 50.
    view.mouseUpAt({200, 220});
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0], QRectF(100, 100, 100, 120));
}

TEST_F(RegionSelectionViewTest, SizePillPlacementNearTheEdges) {
    // Below the selection by default.
    view.mouseDownAt({600, 400});
    view.mouseDraggedTo({800, 500});
    const QRectF below = view.sizeContainer().frame;
    // With y upwards, top() is the pill's lower edge. Adding the height gives its upper edge,
    // which sits 6 points under the selection's lower edge at 400.
    EXPECT_DOUBLE_EQ(below.top() + below.height() + 6, 400);
    EXPECT_DOUBLE_EQ(below.center().x(), 700);
    // Minimum y 5: the pill moves above the selection.
    view.mouseDownAt({600, 5});
    view.mouseDraggedTo({800, 105});
    // A selection that starts at y 5 leaves no room for the 6 point gap and a pill beneath it. The
    // pill goes 6 points above the upper edge instead: 105 + 6 = 111.
    EXPECT_DOUBLE_EQ(view.sizeContainer().frame.top(), 111);
    // Right and left edges: 4 points inside.
    view.mouseDownAt({1400, 400});
    view.mouseDraggedTo({1440, 500});
    // Centred on the selection the pill would have its middle at 1420 and run past the margin, so
    // it is pushed back until its right edge is at 1436.
    EXPECT_DOUBLE_EQ(view.sizeContainer().frame.right(), 1440 - 4);
    view.mouseDownAt({0, 400});
    view.mouseDraggedTo({20, 500});
    EXPECT_DOUBLE_EQ(view.sizeContainer().frame.left(), 4);
    // The text sits 6 points inside its pill, vertically centred.
    const auto& text = view.sizeTextLayer().frame;
    EXPECT_DOUBLE_EQ(text.left(), RegionSelectionView::labelPadding);
    // The padding counts on both sides: 6 left and 6 right give 12, and 3 above and 3 below give
    // the 6 in the height.
    EXPECT_DOUBLE_EQ(view.sizeContainer().frame.width(), text.width() + 12);
    EXPECT_DOUBLE_EQ(view.sizeContainer().frame.height(), text.height() + 6);
}

TEST_F(RegionSelectionViewTest, DimmingLeavesAHoleOnlyOverAFrozenImage) {
    const QPointF inside(150, 150);
    const QPointF outside(50, 50);
    // No frozen image is set yet, so the dimming path covers the whole view, selection included.
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    ASSERT_TRUE(view.dimmingLayer().path);
    // A tolerance is needed because QColor stores alpha as an integer, so 0.32 does not come back
    // exactly.
    EXPECT_NEAR(view.dimmingLayer().fillColor.alphaF(), 0.32, 0.01);
    EXPECT_TRUE(view.dimmingLayer().path->contains(inside)) << "live: the selection is dimmed too";
    EXPECT_TRUE(view.dimmingLayer().path->contains(outside));

    // Twice the view's 1440 by 900 points, the pixel size of this display.
    QImage frozen(2880, 1800, QImage::Format_RGB32);
    frozen.fill(Qt::darkCyan);
    view.setFrozenBackground(frozen);
    // The drag is repeated so that the dimming path is built again with the image in place.
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    EXPECT_FALSE(view.dimmingLayer().path->contains(inside));
    EXPECT_TRUE(view.dimmingLayer().path->contains(outside));
}

TEST_F(RegionSelectionViewTest, ZeroSizedSelectionDimsAndReadsZero) {
    // The press alone starts a selection: dimming and pill appear before the pointer has moved.
    view.mouseDownAt({100, 100});
    EXPECT_NEAR(view.dimmingLayer().fillColor.alphaF(), 0.32, 0.01);
    EXPECT_EQ(view.sizeTextLayer().string, QString::fromUtf8("0 \u00D7 0"));
}

TEST_F(RegionSelectionViewTest, SuppressedDimmingKeepsBorderAndPill) {
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    // Suppression works through the opacity of the dimming and the hint, leaving their hidden
    // flags to the selection state. Switching it off can thus restore both without knowing whether
    // a drag is in progress.
    view.setDimmingSuppressed(true);
    EXPECT_EQ(view.dimmingLayer().opacity, 0);
    EXPECT_EQ(view.hintContainer().opacity, 0);
    EXPECT_FALSE(view.borderLayer().hidden);
    EXPECT_FALSE(view.sizeContainer().hidden);
    view.setDimmingSuppressed(false);
    EXPECT_EQ(view.dimmingLayer().opacity, 1);
    EXPECT_EQ(view.hintContainer().opacity, 1);
}

TEST_F(RegionSelectionViewTest, EscCancelsWithoutChangingTheLookAndOtherKeysDoNothing) {
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    view.keyDown(Qt::Key_A);
    view.keyDown(Qt::Key_Return);
    EXPECT_EQ(cancels, 0);
    view.keyDown(Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    // Escape just reports the cancel. The selection stays drawn, and clearing it is left to
    // whoever receives the callback.
    EXPECT_TRUE(view.isSelecting());
    EXPECT_FALSE(view.borderLayer().hidden);
}

TEST_F(RegionSelectionViewTest, FirstMouseDownIsToldOnceUntilReuse) {
    drag({10, 10}, {50, 50});
    drag({10, 10}, {50, 50});
    // Two complete drags, one notice: the view remembers that it has sent it, and a release does
    // not reset that.
    EXPECT_EQ(firstDowns, 1);
    // Reuse clears the memory of the first press together with the frozen image and the selection,
    // so the next user of the view is told again.
    view.prepareForReuse({});
    EXPECT_FALSE(view.hasSentFirstMouseDown());
    EXPECT_TRUE(view.frozenImage.isNull());
    EXPECT_FALSE(view.selectionStart().has_value());
    EXPECT_FALSE(view.hintContainer().hidden);
    drag({10, 10}, {50, 50});
    EXPECT_EQ(firstDowns, 2);
}

TEST_F(RegionSelectionViewTest, HintPillIsCentredTwentyFourPointsAboveTheBottom) {
    const auto& hint = view.hintContainer().frame;
    EXPECT_DOUBLE_EQ(hint.center().x(), 720);
    // Measured from the bottom, because y runs upwards: this is the pill's lower edge.
    EXPECT_DOUBLE_EQ(hint.top(), 24);
    EXPECT_EQ(view.hintTextLayer().string,
              QString::fromUtf8("Drag to select  \u00B7  ESC to cancel"));
    EXPECT_DOUBLE_EQ(hint.width(), view.hintTextLayer().frame.width() + 20);
    EXPECT_DOUBLE_EQ(hint.height(), view.hintTextLayer().frame.height() + 10);
}

TEST_F(RegionSelectionViewTest, LeavingForAnotherDisplayTakesTheCrosshairAlongButNotMidDrag) {
    view.mouseMovedTo({20, 30});
    view.mouseExited();
    EXPECT_FALSE(view.crosshairOverlay().isVisible());
    view.mouseDownAt({20, 30});
    // During a drag the pointer may leave the view while the button is held, so the crosshair has
    // to stay for the selection still in progress.
    view.mouseExited();
    EXPECT_TRUE(view.crosshairOverlay().isVisible());
}

TEST_F(RegionSelectionViewTest, WithoutAWindowTheCrosshairIsHidden) {
    view.initialGlobalCrosshairPoint = QPointF(100, 100);
    // The initial point is global and needs a window to be converted to view points. Without one
    // the crosshair stays hidden until a mouse move supplies a point of the view itself.
    view.placeCrosshairAtInitialPoint();
    EXPECT_FALSE(view.crosshairOverlay().isVisible());
    view.mouseMovedTo({20, 30});
    EXPECT_TRUE(view.crosshairOverlay().isVisible());
    EXPECT_EQ(view.crosshairOverlay().currentPoint(), QPointF(20, 30));
}

TEST_F(RegionSelectionViewTest, QtEventsArriveInViewCoordinatesWithYUp) {
    // The height fixes the flip: widget y 250 becomes 300 - 250 = 50, and y 100 becomes 200, so
    // the drag is 100 wide and 150 high.
    view.resize(400, 300);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(50, 250));  // (50, 50) in view points
    QTest::mouseMove(&view, QPoint(150, 100));
    // This move states in the event itself that the left button is held, which makes it a drag and
    // not a hover.
    QMouseEvent move(QEvent::MouseMove, QPointF(150, 100), QPointF(150, 100), Qt::NoButton,
                     Qt::LeftButton, {});
    QCoreApplication::sendEvent(&view, &move);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(150, 100));
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0], QRectF(50, 50, 100, 150));
    QTest::mousePress(&view, Qt::RightButton, {}, QPoint(10, 10));
    EXPECT_EQ(firstDowns, 1) << "only the primary button selects";
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

TEST_F(RegionSelectionViewTest, LiveShapeHoldsOnlyTheVisibleParts) {
    view.resize(400, 300);
    const QRegion idle = view.liveModeShape();
    EXPECT_TRUE(idle.boundingRect().intersects(
        flippedRect(view.hintContainer().frame, 300).toAlignedRect()));
    // In widget coordinates this selection covers x 100 to 300 and y 50 to 200, so (200, 120) is
    // well inside and (99, 120) is one pixel beyond its left edge.
    view.mouseDownAt({100, 100});
    view.mouseDraggedTo({300, 250});
    const QRegion selecting = view.liveModeShape();
    // The inside of the selection stays out of the shape, so the live screen shows through.
    EXPECT_FALSE(selecting.contains(QPoint(200, 120)));
    EXPECT_TRUE(selecting.contains(QPoint(99, 120)));  // the ring just outside the left edge
    // With the dimming and hint at zero opacity and no selection left, nothing visible remains to
    // form a shape, yet the region must not become empty.
    view.setDimmingSuppressed(true);
    view.mouseUpAt({100, 100});  // too small: back to idle, hint invisible
    EXPECT_FALSE(view.liveModeShape().isEmpty()) << "an empty mask would uncover the display";
}
