/*
 * Checks the countdown badge's state, panel, shape and ways of being cancelled, with a fake key
 * grabber in place of the X server's key grabs. Showing the badge stores a cancel handler and,
 * when a grabber is set, asks it for Escape. A cancel by key or click takes effect in two steps:
 * the event is accepted first, and the handler runs on a later turn of the event loop. Tests
 * therefore call flushDeferred before they count cancels or look for leftover panels. The fake can
 * grant, refuse or withdraw the key, which decides the caption and whether a click cancels.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "capture/overlay/CountdownOverlay.h"
#include "fakes/FakeKeyGrabBackend.h"
#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;

namespace {

// Counts only visible panels, so one that is hidden and waiting for its deletion does not add to
// the number.
int visibleCountdownPanels() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<CountdownPanel*>(w) && w->isVisible()) ++n;
    return n;
}

// Runs queued calls first and then the deletions they may have asked for. The second step is
// needed because processEvents called directly like this can leave deleteLater requests pending.
void flushDeferred() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class CountdownOverlayTest : public ::testing::Test {
protected:
    // Takes the badge down and lets its panel be deleted while the overlay still exists, so no
    // panel is left for the next test to count. It also runs after tests that have already ended
    // the badge, as a repeated dismiss does nothing.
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
    // The repeated 3 sends no signal, so three calls give two: one for 3 and one for 2.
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
    // The key goes straight to the panel, so this works without the panel having the keyboard, and
    // no grabber is set in this fixture.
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
    // A cancel would only arrive on a later turn, so checking for zero before this flush would
    // prove nothing.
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
    // Centres are compared as QRectF because QRect::center rounds: a panel 160 wide at x 880 has
    // its centre at 960, but QRect would say 959.
    EXPECT_EQ(QRectF(panel->geometry()).center(), available.center());
    EXPECT_FALSE(panel->isActiveWindow()) << "shown without taking the focus";
    EXPECT_GT(OwnWindowRegistry::shared().count(), 0);

    // Lets the first paints finish before the count is read; otherwise one still pending would
    // look like a redraw caused by setting 3 again.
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
    // The panel is 160 high, so a caption reaching further down would be cut off.
    EXPECT_LE(view->captionRect().bottom(), 160);
    EXPECT_DOUBLE_EQ(view->circleRect().width(), 120);
}

// The keyboard stays with the user's window during a countdown: Escape is grabbed while the badge
// is up, wherever the keyboard is, and let go however the badge goes.
class CountdownEscapeTest : public CountdownOverlayTest {
protected:
    void SetUp() override { overlay.setEscapeKeyGrabber(&keys); }
    static constexpr KeyChord kEscape{kEscapeKeysym, 0};
    // Belongs to the derived class and so is destroyed before the inherited overlay that points to
    // it. The inherited TearDown dismisses the badge while this object still exists.
    test::FakeKeyGrabBackend keys;
};

TEST_F(CountdownEscapeTest, EscapeIsHeldOnlyWhileTheBadgeIsUpAndCancelsFromAnywhere) {
    int cancels = 0;
    overlay.show(3, [&] { ++cancels; });
    EXPECT_TRUE(keys.grabbed.contains(kEscape));
    EXPECT_TRUE(overlay.holdsEscape());
    EXPECT_EQ(overlay.panel()->view()->caption(), QStringLiteral("ESC to cancel"));
    EXPECT_FALSE(overlay.panel()->isActiveWindow()) << "the keyboard stays where it is";

    keys.press(KeyChord{kEscapeKeysym, 0x4});  // Ctrl+Escape is not ours
    // While Escape is ours, a click only gives the badge the keyboard.
    QTest::mouseClick(overlay.panel(), Qt::LeftButton, {},
                      overlay.panel()->view()->circleRect().center().toPoint());
    flushDeferred();
    EXPECT_EQ(cancels, 0);
    keys.press(kEscape);
    EXPECT_EQ(cancels, 0) << "cancelled on a later turn, once the key has been delivered";
    flushDeferred();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(overlay.panel(), nullptr);
    EXPECT_TRUE(keys.grabbed.isEmpty()) << "the key is let go with the badge";
    EXPECT_FALSE(overlay.holdsEscape());

    // Pressed again once the countdown has gone, Escape is the user's own.
    keys.press(kEscape);
    // The chord is no longer grabbed, so the count stays at the 1 reached before.
    flushDeferred();
    EXPECT_EQ(cancels, 1);
}

// One overlay goes through all the cases in turn, so each must leave it ready to be shown and to
// grab Escape again.
TEST_F(CountdownEscapeTest, EveryWayTheBadgeGoesLetsTheKeyGo) {
    struct Case {
        const char* name;
        std::function<void(CountdownOverlay&)> end;
    };
    const Case cases[] = {
        // The countdown ran out (the capture follows), or failed, or was cancelled from the menu:
        // each dismisses the badge.
        {"dismissed", [](CountdownOverlay& o) { o.dismiss(); }},
        // A second countdown replaces the badge: the key is asked for again, once.
        {"replaced",
         [](CountdownOverlay& o) {
             o.show(5, {});
             o.dismiss();
         }},
        // Escape on the badge itself, after a click gave it the keyboard.
        {"escape on the badge",
         [](CountdownOverlay& o) { QTest::keyClick(o.panel(), Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        overlay.show(3, {});
        // Makes sure the key was really taken, so that the empty set below means it was released.
        ASSERT_TRUE(keys.grabbed.contains(kEscape));
        c.end(overlay);
        flushDeferred();
        EXPECT_EQ(overlay.panel(), nullptr);
        EXPECT_TRUE(keys.grabbed.isEmpty());
        EXPECT_FALSE(overlay.holdsEscape());
    }
}

TEST_F(CountdownEscapeTest, WithoutTheKeyTheCaptionSaysToClickFirst) {
    struct Case {
        const char* name;
        std::function<void(test::FakeKeyGrabBackend&)> prepare;
    };
    const Case cases[] = {
        {"another application holds Escape",
         [](test::FakeKeyGrabBackend& k) { k.taken.insert(kEscape); }},
        {"no X server to ask", [](test::FakeKeyGrabBackend& k) { k.available = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop only. The overlay is given the fixture's grabber again at
        // the end of the pass, before this one is destroyed.
        test::FakeKeyGrabBackend refusing;
        c.prepare(refusing);
        overlay.setEscapeKeyGrabber(&refusing);
        int cancels = 0;
        overlay.show(3, [&] { ++cancels; });
        EXPECT_FALSE(overlay.holdsEscape());
        EXPECT_TRUE(refusing.grabbed.isEmpty()) << "no part of a refused grab is kept";
        EXPECT_EQ(overlay.panel()->view()->caption(), QStringLiteral("Click to cancel"));
        EXPECT_EQ(overlay.panel()->view()->accessibleDescription(),
                  QStringLiteral("Click to cancel"));
        const QRectF pill = overlay.panel()->view()->captionRect();
        // The point lies 3 pixels in from the caption's left end. A mask still cut for the shorter
        // "ESC to cancel" could miss it, so the mask has to follow the text.
        EXPECT_TRUE(overlay.panel()->mask().contains(
            QPoint(qRound(pill.left()) + 3, qRound(pill.center().y()))))
            << "the outline fits the caption";
        // A click on the badge cancels.
        QTest::mouseClick(overlay.panel(), Qt::LeftButton, {},
                          overlay.panel()->view()->circleRect().center().toPoint());
        EXPECT_EQ(cancels, 0) << "cancelled on a later turn";
        flushDeferred();
        EXPECT_EQ(cancels, 1);
        EXPECT_EQ(overlay.panel(), nullptr);
        overlay.setEscapeKeyGrabber(&keys);
    }
}

TEST_F(CountdownEscapeTest, ARefusalAfterTheBadgeIsUpChangesTheCaption) {
    overlay.show(3, {});
    ASSERT_TRUE(overlay.holdsEscape());
    // An X server reports a refused grab asynchronously, so the refusal can come after the badge
    // is up. The overlay must then let go of the chord and switch the caption during the signal
    // itself, as the checks below run without another turn of the event loop.
    Q_EMIT keys.grabFailed(kEscape);
    EXPECT_FALSE(overlay.holdsEscape());
    EXPECT_TRUE(keys.grabbed.isEmpty());
    EXPECT_EQ(overlay.panel()->view()->caption(), CountdownOverlayView::kClickCaption);
}
