/*
 * Checks how a presenter holds one window at a time and where new windows are placed. In the
 * fixture tests show() builds content through a callback and returns true, or returns false and
 * raises the visible window; close() empties the presenter at once, but the widget dies only when
 * settle() delivers its deferred deletion. The placement tests are pure geometry: tables of wishes
 * and expected corners, with each place found then checked again against the screen and the other
 * windows. User defaults and the window registry outlive a single test, so the tests remove their
 * key and compare counts relatively.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "platform/foundation/UserDefaults.h"
#include "platform/ui/SingleWindowPresenter.h"
#include "platform/ui/WindowPlacement.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {
namespace {

WindowConfiguration config(const QString& title = QStringLiteral("Feature")) {
    WindowConfiguration c;
    c.title = title;
    c.contentSize = QSizeF(300, 200);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::resizable;
    return c;
}

// processEvents() alone does not deliver deferred deletions outside a running event loop, so they
// are sent by hand first; a closed window would otherwise outlive the checks on its QPointer or on
// the registry.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

class PresenterFixture : public ::testing::Test {
protected:
    QLabel* build(const QString& text) {
        ++builds;
        return new QLabel(text);
    }
    SingleWindowPresenter<QLabel> presenter;
    int builds = 0;
    int activations = 0;
};

TEST_F(PresenterFixture, ShowTwiceRaisesTheSameWindowWithoutBuilding) {
    presenter.activateApplication = [this] { ++activations; };
    EXPECT_TRUE(presenter.show(config(), true, [this] { return build(QStringLiteral("first")); }));
    QWidget* window = presenter.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Feature"));
    EXPECT_EQ(presenter.view()->text(), QStringLiteral("first"));
    // With a visible window the new configuration and the builder are both ignored, so the title
    // stays Feature and builds stays 1.
    EXPECT_FALSE(presenter.show(config(QStringLiteral("Other")), true,
                                [this] { return build(QStringLiteral("second")); }));
    EXPECT_EQ(presenter.window(), window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Feature"));
    EXPECT_EQ(builds, 1);
    // Raising activates too: one activation from each show() that passed true. The third show()
    // passes false and leaves the count at 2.
    EXPECT_EQ(activations, 2);
    EXPECT_FALSE(
        presenter.show(config(), false, [this] { return build(QStringLiteral("third")); }));
    EXPECT_EQ(activations, 2);
}

TEST_F(PresenterFixture, AfterCloseTheNextShowBuildsAnew) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> first = presenter.window();
    first->close();
    // The presenter lets go during close(), before deferred deletions are delivered, so window()
    // is null while the widget may still exist.
    EXPECT_EQ(presenter.window(), nullptr);
    settle();
    EXPECT_TRUE(first.isNull());  // not kept after closing
    EXPECT_TRUE(presenter.show(config(), false, [this] { return build(QStringLiteral("b")); }));
    EXPECT_EQ(presenter.view()->text(), QStringLiteral("b"));
    EXPECT_EQ(builds, 2);
}

TEST_F(PresenterFixture, AMinimisedWindowIsLetGo) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> first = presenter.window();
    first->showMinimized();
    // A minimised window counts as gone: show() returns true and builds a second one instead of
    // restoring the first.
    EXPECT_TRUE(presenter.show(config(), false, [this] { return build(QStringLiteral("b")); }));
    EXPECT_NE(presenter.window(), first.data());
    ASSERT_FALSE(first.isNull());  // stays where it is
    // Closing the old window no longer touches the presenter.
    QWidget* current = presenter.window();
    // The first window's close must not clear the presenter's hold on the second, or the next
    // show() would build a third beside it.
    first->close();
    settle();
    EXPECT_EQ(presenter.window(), current);
    EXPECT_TRUE(first.isNull());
}

TEST_F(PresenterFixture, ClosingTwiceOrAnotherWindowLeavesThePresenterAlone) {
    presenter.show(config(), false, [this] { return build(QStringLiteral("a")); });
    QWidget other;
    other.show();
    other.close();
    EXPECT_NE(presenter.window(), nullptr);
    presenter.window()->close();
    settle();
    EXPECT_EQ(presenter.window(), nullptr);
    presenter.handleWindowWillClose();  // harmless without a window
    EXPECT_EQ(presenter.window(), nullptr);
}

TEST_F(PresenterFixture, ConfigurationShapesTheWindow) {
    WindowConfiguration c = config();
    c.minSize = QSizeF(480, 400);
    c.contentSize = QSizeF(640, 520);
    c.sharingType = WindowConfiguration::sharingNone;
    presenter.show(c, false, [this] { return build(QStringLiteral("a")); });
    QWidget* w = presenter.window();
    EXPECT_EQ(w->size(), QSize(640, 520));
    EXPECT_EQ(w->minimumSize(), QSize(480, 400));
    EXPECT_EQ(w->property(windowSharingTypeProperty).toInt(), 0);
    // The registry may hold windows from elsewhere in the process, so the later checks compare
    // with this count instead of with a fixed number.
    const int registered = OwnWindowRegistry::shared().count();
    EXPECT_GE(registered, 1);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    // Qt holds a resize to the minimum size, so 100 x 100 ends as 480 x 400.
    w->resize(100, 100);
    EXPECT_EQ(w->size(), QSize(480, 400));
    w->close();

    settle();
    EXPECT_EQ(OwnWindowRegistry::shared().count(), registered - 1);  // gone with its window

    // Without the resizable bit the window keeps its size.
    WindowConfiguration fixed = config();
    fixed.styleMask = WindowConfiguration::titled | WindowConfiguration::closable;
    presenter.show(fixed, false, [this] { return build(QStringLiteral("b")); });
    EXPECT_EQ(presenter.window()->minimumSize(), presenter.window()->maximumSize());
    EXPECT_EQ(OwnWindowRegistry::shared().count(),
              registered - 1);  // read-only windows may be captured
}

TEST_F(PresenterFixture, AnAutosavedSizeIsRestoredAndTheWindowCentred) {
    WindowConfiguration c = config();
    c.frameAutosaveName = QStringLiteral("PresenterTestWindow");
    presenter.show(c, false, [this] { return build(QStringLiteral("a")); });
    presenter.window()->resize(420, 330);
    presenter.window()->close();
    settle();
    presenter.show(c, false, [this] { return build(QStringLiteral("b")); });
    // The configuration asks for 300 x 200, so 420 x 330 can only come from the size saved with
    // the first window.
    EXPECT_EQ(presenter.window()->size(), QSize(420, 330));
    // The saved size would otherwise stay in the user defaults and shape the first window of a
    // later run.
    UserDefaults::standard().remove(
        SingleWindowPresenterBase::frameAutosaveKey(QStringLiteral("PresenterTestWindow")));
}

// A new window goes to the place nearest the one it asks for that keeps clear of what floats
// above it, inside the screen; none when nothing fits.
TEST(WindowPlacement, ThePlaceNearestTheWishClearOfWhatFloats) {
    const QRect screen(0, 0, 1920, 1080);
    const QRect pin(660, 355, 600, 370);  // a pin in the middle of the screen
    const int gap = placement::kGap;
    // Worked for the nearer side: the wish covers 760 to 1160 by 390 to 690. Leaving sideways
    // costs 500 + gap, leaving upwards or downwards 335 + gap, and the tie goes up. For 808 x 534
    // each side is too small even without the gap: 660 left and right, 355 above and below.
    const struct {
        const char* name;
        QSize size;
        QList<QRect> keepClear;
        QPoint preferred;
        std::optional<QPoint> place;
    } cases[] = {
        {"nothing floats: where asked", QSize(400, 300), {}, QPoint(760, 390), QPoint(760, 390)},
        {"clear of the pin already", QSize(300, 200), {pin}, QPoint(100, 100), QPoint(100, 100)},
        {"beside the pin, the nearer side",
         QSize(400, 300),
         {pin},
         QPoint(760, 390),
         QPoint(760, 355 - gap - 300)},
        {"too wide to pass it, above it",
         QSize(1800, 300),
         {pin},
         QPoint(60, 390),
         QPoint(60, 355 - gap - 300)},
        {"too tall to pass it, beside it",
         QSize(400, 1000),
         {pin},
         QPoint(760, 40),
         QPoint(660 - gap - 400, 40)},
        {"no room anywhere", QSize(808, 534), {pin}, QPoint(556, 273), std::nullopt},
        {"larger than the screen", QSize(2000, 300), {}, QPoint(0, 0), std::nullopt},
        {"kept inside the screen", QSize(400, 300), {}, QPoint(1800, -50), QPoint(1520, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = placement::placeClear(c.size, screen, c.keepClear, c.preferred);
        EXPECT_EQ(place, c.place);
        if (!place) continue;
        const QRect placed(*place, c.size);
        EXPECT_TRUE(screen.contains(placed));
        for (const QRect& r : c.keepClear) EXPECT_FALSE(placed.intersects(r));
    }
}

// A window opened while others of ours are up neither hides one of them nor lies exactly where
// one is: beside them when there is room, else stepped down and right from where it would go
// (up and left at the screen's edge) until every other title bar stays in sight; still never
// under a floating window.
TEST(WindowPlacement, AmongOurWindowsTheNewOneLeavesTheOthersInSight) {
    const QRect screen(0, 0, 1920, 1080);
    const int gap = placement::kGap;
    // The cascade step is also the height taken as an ordinary window's title bar, so one step
    // down from its top edge uncovers the whole bar.
    const int step = placement::kCascade;
    const QRect welcome(679, 279, 562, 520);  // centred
    // The widest margin beside it is 120 pixels and the highest 290, so a 600 x 500 window has to
    // overlap it.
    const QRect wide(100, 290, 1700, 700);    // no room beside it, its top where asked
    // A 600 x 500 window at y = 580 ends at 1080, the screen's edge, so it can only go up. Its
    // bottom has to rise 500 pixels to 580 before this title bar shows, which the table expects at
    // the fifteenth step.
    const QRect low(100, 580, 1700, 500);     // its top where asked, at the screen's bottom
    const QRect top(100, 0, 1700, 300);       // and no room above it
    const QRect pin(1500, 40, 300, 200);
    // Floating windows may not be overlapped at all; ordinary ones may, as long as their top strip
    // stays visible. The stacked case lists the window from the one-step case as already there, so
    // the answer moves on to the second step.
    const struct {
        const char* name;
        QSize size;
        QList<QRect> floating;
        QList<QRect> ordinary;
        QPoint preferred;
        std::optional<QPoint> place;
    } cases[] = {
        {"alone: where asked", QSize(568, 554), {}, {}, QPoint(676, 263), QPoint(676, 263)},
        {"beside the other, the nearer side",
         QSize(568, 554),
         {},
         {welcome},
         QPoint(676, 263),
         QPoint(679 - gap - 568, 263)},
        {"over the other's middle, its title bar in sight: where asked",
         QSize(600, 500),
         {},
         {QRect(100, 150, 1700, 700)},
         QPoint(660, 290),
         QPoint(660, 290)},
        {"no room beside: one step down and right",
         QSize(600, 500),
         {},
         {wide},
         QPoint(660, 290),
         QPoint(660 + step, 290 + step)},
        {"two stacked already: two steps",
         QSize(600, 500),
         {pin},
         {wide, QRect(660 + step, 290 + step, 600, 500)},
         QPoint(660, 290),
         QPoint(660 + 2 * step, 290 + 2 * step)},
        {"at the screen's bottom edge: up and left until clear of the title bar",
         QSize(600, 500),
         {},
         {low, top},
         QPoint(660, 580),
         QPoint(660 - 15 * step, 580 - 15 * step)},
        {"no room clear of what floats", QSize(1920, 1080), {pin}, {}, QPoint(0, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place =
            placement::placeAmong(c.size, screen, c.floating, c.ordinary, c.preferred);
        EXPECT_EQ(place, c.place);
        if (!place) continue;
        const QRect placed(*place, c.size);
        EXPECT_TRUE(screen.contains(placed));
        for (const QRect& r : c.floating) EXPECT_FALSE(placed.intersects(r));
        for (const QRect& r : c.ordinary)
            EXPECT_FALSE(placed.intersects(QRect(r.topLeft(), QSize(r.width(), step))))
                << "it hides a title bar";
    }
}

// A field that keeps Escape for itself, as one being edited does.
class FieldKeepingEscape final : public QLabel {
protected:
    // An accepted key stops here; one passed to QLabel goes on to the parent, so Ctrl+W still
    // reaches the window.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape)
            event->accept();
        else
            QLabel::keyPressEvent(event);
    }
};

// Escape and Ctrl+W close a window that asks for them, as its close button does, once nothing in
// it has taken the key for itself; a window that does not ask keeps them for its content.
TEST_F(PresenterFixture, EscapeAndCtrlWCloseAWindowThatAsksForThem) {
    struct Case {
        const char* name;
        bool closesWithKeys;
        QKeyCombination key;
        bool contentKeepsEscape;
        bool closes;
    };
    const Case cases[] = {
        {"Escape", true, QKeyCombination(Qt::Key_Escape), false, true},
        {"Ctrl+W", true, QKeyCombination(Qt::CTRL, Qt::Key_W), false, true},
        {"Escape taken by the content", true, QKeyCombination(Qt::Key_Escape), true, false},
        {"Ctrl+W past a field keeping Escape", true, QKeyCombination(Qt::CTRL, Qt::Key_W), true,
         true},
        {"Shift+Escape", true, QKeyCombination(Qt::SHIFT, Qt::Key_Escape), false, false},
        {"a window without close keys", false, QKeyCombination(Qt::Key_Escape), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowConfiguration configuration = config();
        configuration.closesWithKeys = c.closesWithKeys;
        presenter.show(configuration, false, [&] {
            QLabel* content = c.contentKeepsEscape ? new FieldKeepingEscape : new QLabel;
            content->setFocusPolicy(Qt::StrongFocus);
            return content;
        });
        QWidget* window = presenter.window();
        ASSERT_NE(window, nullptr);
        // The key goes to the content, not to the window, so the content gets the first say and
        // only an ignored key climbs to the window.
        QTest::keyClick(presenter.view(), c.key.key(), c.key.keyboardModifiers());
        settle();
        EXPECT_EQ(presenter.window() == nullptr, c.closes);
        // A window left open would make the next show() raise it and skip the builder, so the next
        // case would run on the old content and configuration.
        if (presenter.window()) presenter.window()->close();
        settle();
    }
}

// A window whose content has work that closing would lose asks first, whichever way it is closed,
// and stays when the answer is no; without such work it closes at once, without asking.
TEST_F(PresenterFixture, AGuardedWindowAsksBeforeItClosesAndStaysOnNo) {
    struct Case {
        const char* name;
        bool losesWork;
        bool answer;
        bool byKey;
        int questions;
        bool closes;
    };
    const Case cases[] = {
        {"nothing to lose, Escape", false, false, true, 0, true},
        {"work to lose, no", true, false, true, 1, false},
        {"work to lose, yes", true, true, true, 1, true},
        {"work to lose, closed from code, yes", true, true, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowConfiguration configuration = config();
        configuration.closesWithKeys = true;
        int questions = 0;
        QWidget* askedOver = nullptr;
        presenter.show(configuration, false, [&] {
            auto* content = new QLabel;
            content->setFocusPolicy(Qt::StrongFocus);
            // The guard is set on the content while it is being built, before the window can be
            // closed. closeLosesWork decides whether confirmClose is asked at all: in the first
            // case answer is false, yet the window closes because no question is put.
            SingleWindowPresenterBase::guardClose(
                content, {.closeLosesWork = [&c] { return c.losesWork; },
                          .confirmClose = [&](QWidget* window) -> QCoro::Task<bool> {
                              ++questions;
                              askedOver = window;
                              co_return c.answer;
                          }});
            return content;
        });
        QWidget* window = presenter.window();
        ASSERT_NE(window, nullptr);
        if (c.byKey)
            QTest::keyClick(presenter.view(), Qt::Key_Escape);
        else
            window->close();
        // The answer comes from a coroutine, so the close can finish some turns of the event loop
        // after the key or the close() call; one settle() might be too early.
        for (int i = 0; i < 5; ++i) settle();
        EXPECT_EQ(questions, c.questions);
        if (c.questions > 0) {
            EXPECT_EQ(askedOver, window);
        }
        EXPECT_EQ(presenter.window() == nullptr, c.closes);
        if (QWidget* left = presenter.window()) {
            // The case that answered no still has its window. An empty guard lets it close without
            // a question; with the old one it would stay, and the callback would keep references
            // to questions and askedOver after they go out of scope.
            SingleWindowPresenterBase::guardClose(presenter.view(), {});
            left->close();
        }
        settle();
    }
}

TEST_F(PresenterFixture, APresenterGoneBeforeItsWindowCloses) {
    auto temporary = std::make_unique<SingleWindowPresenter<QLabel>>();
    temporary->show(config(), false, [this] { return build(QStringLiteral("a")); });
    QPointer<QWidget> window = temporary->window();
    // The window must go with its presenter, not stay on screen with nothing holding it; its
    // deletion may be deferred, so settle() runs before the check.
    temporary.reset();
    settle();
    EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace tavrine
