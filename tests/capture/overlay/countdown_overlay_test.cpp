#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "capture/overlay/CountdownOverlay.h"
#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;

namespace {

int visibleCountdownPanels() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CountdownPanel*>(w) && w->isVisible()) ++n;
    return n;
}

void flushDeferred() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class CountdownOverlayTest : public ::testing::Test {
protected:
    void TearDown() override {
        overlay.dismiss();
        flushDeferred();
    }
    CountdownOverlay overlay;
};

}  // namespace

TEST(CountdownState, NotifiesOnlyOnRealChange) {
    CountdownState state;
    QSignalSpy spy(&state, &CountdownState::countChanged);
    state.setCount(3);
    state.setCount(3);
    state.setCount(2);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(state.count(), 2);
}

TEST_F(CountdownOverlayTest, SecondShowReplacesTheFirstAndItsHandler) {
    int first = 0;
    int second = 0;
    overlay.show(3, [&] { ++first; });
    overlay.show(5, [&] { ++second; });
    flushDeferred();
    EXPECT_EQ(visibleCountdownPanels(), 1);
    EXPECT_EQ(overlay.state().count(), 5);
    QTest::keyClick(overlay.panel(), Qt::Key_Escape);
    EXPECT_EQ(second, 0) << "the handler runs on a later turn, after the key event";
    flushDeferred();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(overlay.panel(), nullptr);
    EXPECT_EQ(visibleCountdownPanels(), 0);
}

TEST_F(CountdownOverlayTest, DismissForgetsTheHandlerAndIsHarmlessWhenRepeated) {
    int cancels = 0;
    overlay.dismiss();
    overlay.show(3, [&] { ++cancels; });
    overlay.dismiss();
    overlay.dismiss();
    flushDeferred();
    EXPECT_FALSE(overlay.hasCancelHandler());
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(visibleCountdownPanels(), 0);
}

TEST_F(CountdownOverlayTest, OtherKeysDoNotCancel) {
    int cancels = 0;
    overlay.show(3, [&] { ++cancels; });
    QTest::keyClick(overlay.panel(), Qt::Key_Space);
    QTest::keyClick(overlay.panel(), Qt::Key_A);
    flushDeferred();
    EXPECT_EQ(cancels, 0);
    ASSERT_NE(overlay.panel(), nullptr);
    EXPECT_TRUE(overlay.panel()->isVisible());
}

TEST_F(CountdownOverlayTest, EqualCountCausesNoRedrawAndTheBadgeIsCentredAndRegistered) {
    overlay.show(3, {});
    CountdownPanel* panel = overlay.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->size(), QSize(160, 160));
    const QRectF available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(QRectF(panel->geometry()).center(), available.center());
    EXPECT_FALSE(panel->isActiveWindow()) << "shown without taking the focus";
    EXPECT_GT(OwnWindowRegistry::shared().count(), 0);

    QCoreApplication::processEvents();
    panel->view()->repaint();
    QCoreApplication::processEvents();
    const int painted = panel->view()->paintCount();
    overlay.setCount(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->view()->paintCount(), painted);
    overlay.setCount(2);
    panel->view()->repaint();
    EXPECT_GT(panel->view()->paintCount(), painted);
}

TEST_F(CountdownOverlayTest, TheShapeHoldsTheCircleAndTheCaptionOnly) {
    overlay.show(3, {});
    const CountdownOverlayView* view = overlay.panel()->view();
    const QRegion shape = view->shape();
    EXPECT_TRUE(shape.contains(view->circleRect().center().toPoint()));
    EXPECT_TRUE(shape.contains(view->captionRect().center().toPoint()));
    EXPECT_FALSE(shape.contains(QPoint(2, 2))) << "corners stay out, so no dark square shows";
    EXPECT_LE(view->captionRect().bottom(), 160);
    EXPECT_DOUBLE_EQ(view->circleRect().width(), 120);
}
