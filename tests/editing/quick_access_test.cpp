// The quick-access panel without a display: its action layout, where it goes, its dismiss timer
// on a fake clock, and how a picked action travels.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "StateOverFakes.h"
#include "TestEnvironment.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine::test {
namespace {

using A = CaptureQuickAction;
using Phase = CapturePreviewPhase;

// A fresh capture without a file. The tests tell captures apart by pointer and id, so size and
// colour play no part.
std::shared_ptr<ProcessedScreenshot> makeShot() {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkMagenta);
    return ProcessedScreenshot::make(image, CaptureContext{});
}

// A count of 0 still gives a result that belongs to the screenshot, which is a different input
// from having no result at all.
PIIDetectionResult findings(const QUuid& id, int count) {
    PIIDetectionResult result;
    result.screenshotID = id;
    for (int i = 0; i < count; ++i)
        result.detections.append(PIIDetection{PIIType::creditCard, QStringLiteral("****-1111"),
                                              QRectF(0.1, 0.1, 0.2, 0.05), 0.9f});
    return result;
}

// ---- The layout rule ----

enum class Findings { none, some, emptyResult, otherScreenshot };

// One row of input and expected layout. In each row the two lists together hold the same nine
// actions, none of them twice, so an action that leaves the button row has to turn up in the menu.
struct LayoutCase {
    const char* name;
    bool saved;
    Findings findings;
    Phase phase;
    QList<A> primary;
    QList<A> overflow;
    bool pending;
    bool emphasizes;
};

class ActionLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

// Three inputs act independently. A file swaps Pin into the second place and sends Save to the
// menu; findings for this very screenshot move Redact from the menu to the end of the row; the
// phase affects the pending flag alone.
TEST_P(ActionLayoutTable, FollowsTheRule) {
    const LayoutCase& c = GetParam();
    const auto shot = makeShot();
    // The path is what makes the screenshot count as saved; no file has to exist there.
    if (c.saved) shot->setFilePath(QStringLiteral("/pictures/Tavrine/a.png"));
    std::optional<PIIDetectionResult> result;
    switch (c.findings) {
        case Findings::none:
            break;
        case Findings::some:
            result = findings(shot->id(), 2);
            break;
        case Findings::emptyResult:
            // Present but without detections: Redact must stay in the menu, as if there were no
            // result.
            result = findings(shot->id(), 0);
            break;
        case Findings::otherScreenshot:
            // Has a detection, but under a random id. It must be ignored, or one capture would be
            // offered redaction for what was found in another.
            result = findings(QUuid::createUuid(), 1);
            break;
    }
    const QuickActionLayout layout = QuickAccessOverlayView::actionLayout(*shot, c.phase, result);
    EXPECT_EQ(layout.primary, c.primary);
    EXPECT_EQ(layout.overflow, c.overflow);
    EXPECT_EQ(layout.isEnrichmentPending, c.pending);
    EXPECT_EQ(layout.emphasizesRedaction, c.emphasizes);
}

// The pending flag is expected for enrichmentPending and not for the finished, failed or raw
// phases in the table. The pendingWithFindings row has both flags set, so neither may suppress the
// other.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionLayoutTable,
    ::testing::Values(
        LayoutCase{"unsavedPlain",
                   false,
                   Findings::none,
                   Phase::rawPreviewReady,
                   {A::copy, A::save, A::annotate},
                   {A::pin, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   false,
                   false},
        LayoutCase{"savedPlain",
                   true,
                   Findings::none,
                   Phase::enrichmentComplete,
                   {A::copy, A::pin, A::annotate},
                   {A::save, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   false,
                   false},
        LayoutCase{"unsavedFindings",
                   false,
                   Findings::some,
                   Phase::enrichmentComplete,
                   {A::copy, A::save, A::annotate, A::redact},
                   {A::pin, A::beautify, A::markdown, A::citation, A::dismiss},
                   false,
                   true},
        LayoutCase{"savedFindings",
                   true,
                   Findings::some,
                   Phase::enrichmentComplete,
                   {A::copy, A::pin, A::annotate, A::redact},
                   {A::save, A::beautify, A::markdown, A::citation, A::dismiss},
                   false,
                   true},
        LayoutCase{"savedPending",
                   true,
                   Findings::none,
                   Phase::enrichmentPending,
                   {A::copy, A::pin, A::annotate},
                   {A::save, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   true,
                   false},
        LayoutCase{"unsavedPending",
                   false,
                   Findings::none,
                   Phase::enrichmentPending,
                   {A::copy, A::save, A::annotate},
                   {A::pin, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   true,
                   false},
        LayoutCase{"pendingWithFindings",
                   true,
                   Findings::some,
                   Phase::enrichmentPending,
                   {A::copy, A::pin, A::annotate, A::redact},
                   {A::save, A::beautify, A::markdown, A::citation, A::dismiss},
                   true,
                   true},
        LayoutCase{"resultWithoutDetections",
                   true,
                   Findings::emptyResult,
                   Phase::piiScanFailed,
                   {A::copy, A::pin, A::annotate},
                   {A::save, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   false,
                   false},
        LayoutCase{"resultOfAnotherScreenshot",
                   false,
                   Findings::otherScreenshot,
                   Phase::enrichmentFailed,
                   {A::copy, A::save, A::annotate},
                   {A::pin, A::beautify, A::redact, A::markdown, A::citation, A::dismiss},
                   false,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Placement ----

struct PlacementCase {
    const char* name;
    QList<QRect> available;  // each screen's available area, in device-independent pixels
    // Like the main screen below, an index into the available areas. It is empty before an area
    // has been captured and may be out of date, pointing past the end of the list.
    std::optional<qsizetype> lastCapture;
    std::optional<qsizetype> main;
    QSize panel;
    // Empty when there is no screen to place the panel on.
    std::optional<QPoint> origin;
};

class PlacementTable : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTable, TwentyPointsFromTheRightAndBottomOfTheChosenScreen) {
    const PlacementCase& c = GetParam();
    // The choice falls back step by step: the last capture's screen if that index still exists,
    // then the main screen, then the first one, and nothing when the list is empty.
    const auto index = QuickAccessOverlay::screenIndex(c.available.size(), c.lastCapture, c.main);
    // Both must be present or both absent. This has to stop the test on a mismatch, because the
    // expected origin is dereferenced below.
    ASSERT_EQ(index.has_value(), c.origin.has_value());
    if (!index) return;
    EXPECT_EQ(QuickAccessOverlay::panelOrigin(c.available[*index], c.panel), *c.origin);
}

// A 1920 x 1080 screen at scale 1 with a 32-point panel at the bottom, and beside it a
// 1280 x 1024 screen at scale 2, which Qt lays out as 640 x 512 points at its native corner.
const QRect kWide(0, 0, 1920, 1048);
const QRect kDense(1920, 0, 640, 512);

// The origin is the right and bottom edge less the panel's size and 20 points. On the dense screen
// that is 1920 + 640 - 228 - 20 = 2312 and 512 - 52 - 20 = 440. In areaScreenGone index 1 is past
// the single screen, so main screen 0 gives 1672 and 976. The row without a main screen lists the
// dense one first, so that "first" cannot be confused with the wide one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTable,
    ::testing::Values(
        PlacementCase{"oneScreenNoAreaYet",
                      {QRect(0, 0, 1920, 1080)},
                      {},
                      0,
                      {228, 52},
                      QPoint(1920 - 228 - 20, 1080 - 52 - 20)},
        PlacementCase{"oneScreenFourButtons",
                      {kWide},
                      0,
                      0,
                      {280, 52},
                      QPoint(1920 - 280 - 20, 1048 - 52 - 20)},
        PlacementCase{"twoScreensAreaOnTheDenseOne",
                      {kWide, kDense},
                      1,
                      0,
                      {228, 52},
                      QPoint(1920 + 640 - 228 - 20, 512 - 52 - 20)},
        PlacementCase{"twoScreensAreaOnTheWideOne",
                      {kWide, kDense},
                      0,
                      1,
                      {228, 52},
                      QPoint(1920 - 228 - 20, 1048 - 52 - 20)},
        PlacementCase{"twoScreensNoAreaMainIsDense",
                      {kWide, kDense},
                      {},
                      1,
                      {228, 52},
                      QPoint(1920 + 640 - 228 - 20, 512 - 52 - 20)},
        PlacementCase{
            "areaScreenGone", {kWide}, 1, 0, {228, 52}, QPoint(1920 - 228 - 20, 1048 - 52 - 20)},
        PlacementCase{"noMainScreenTakesTheFirst",
                      {kDense, kWide},
                      {},
                      {},
                      {228, 52},
                      QPoint(1920 + 640 - 228 - 20, 512 - 52 - 20)},
        PlacementCase{"noScreenAtAll", {}, {}, {}, {228, 52}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The controller on a fake clock ----

// Timers from the fake clock; posted work held until the test lets it run, so that something can
// happen between a timer firing and the close it asks for.
class HeldPosts final : public Scheduler {
public:
    explicit HeldPosts(FakeTime& time) : m_time(time) {}
    // Delays go straight to the fake clock, so a timer fires inside advance(); just the posted
    // work is held back.
    TimerHandle schedule(Milliseconds delay, std::function<void()> fn) override {
        return m_time.schedule(delay, std::move(fn));
    }
    void post(std::function<void()> fn) override { m_held.push_back(std::move(fn)); }
    // Each function is taken off the queue before it runs, because it may post more work. Anything
    // added that way is run in the same call, so the queue is empty on return.
    void release() {
        while (!m_held.empty()) {
            auto fn = std::move(m_held.front());
            m_held.pop_front();
            fn();
        }
    }
    // True after a timer has fired and posted its close, which lets a test prove that it really
    // stands between the two.
    bool holding() const { return !m_held.empty(); }

private:
    // Not owned: the clock must outlive this scheduler, which is why the fixture declares it
    // first.
    FakeTime& m_time;
    std::deque<std::function<void()>> m_held;
};

// The overlay is declared last because its dependencies refer to the members above it: the state,
// the scheduler, the registry and the list of handled actions.
struct OverlayFixture {
    FakeTime time;
    HeldPosts posts{time};
    test::StateOverFakes fakes{time};
    AppState& state = fakes.state;
    OwnWindowRegistry registry;
    // Every action the overlay passes on, in order, with the screenshot it was meant for. Closing
    // without an action must leave it empty.
    std::vector<std::pair<A, std::shared_ptr<ProcessedScreenshot>>> handled;
    std::shared_ptr<QuickAccessOverlay> overlay = QuickAccessOverlay::make({
        .appState = state,
        .scheduler = posts,
        .handleAction =
            [this](A action, std::shared_ptr<ProcessedScreenshot> shot) {
                handled.emplace_back(action, std::move(shot));
            },
        .screens = [] { return QGuiApplication::screens(); },
        .mainScreen = [] { return QGuiApplication::primaryScreen(); },
        .ownWindows = &registry,
    });

    // Lets the timer run for `ms` and then the close it asked for.
    void elapse(long long ms) {
        // The order matters: advancing fires the timer, which posts the close, and releasing then
        // runs it. Released first, the close would stay queued.
        time.advance(Milliseconds(ms));
        posts.release();
    }

    // The overlay goes first and its panels are deleted right after, while the registry they are
    // entered in still exists.
    ~OverlayFixture() {
        overlay.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST(QuickAccessTimer, ClosesAfterSixSeconds) {
    OverlayFixture f;
    const auto shot = makeShot();
    f.overlay->show(shot);
    ASSERT_NE(f.overlay->panel(), nullptr);
    EXPECT_TRUE(f.overlay->panel()->isVisible());
    EXPECT_EQ(f.overlay->currentScreenshot(), shot);
    EXPECT_EQ(f.registry.count(), 1);  // left out of our own captures
    // One millisecond short of the limit. The next step adds the last one, which pins the delay to
    // exactly 6,000 ms.
    f.elapse(5'999);
    EXPECT_NE(f.overlay->panel(), nullptr);
    f.elapse(1);
    EXPECT_EQ(f.overlay->panel(), nullptr);
    EXPECT_EQ(f.overlay->currentScreenshot(), nullptr);
    // Running out of time is not an action, so nothing may have been handed on.
    EXPECT_TRUE(f.handled.empty());
}

TEST(QuickAccessTimer, StaysWhileHoveredAndRestartsInFullWhenThePointerLeaves) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    f.elapse(4'000);
    f.overlay->hoverChanged(true);
    // Ten times the limit: while the pointer rests on the panel the countdown must be stopped, not
    // just prolonged.
    f.elapse(60'000);
    ASSERT_NE(f.overlay->panel(), nullptr);
    f.overlay->hoverChanged(false);
    f.elapse(5'999);  // a full 6 s from the leave, not the 2 s that were left
    EXPECT_NE(f.overlay->panel(), nullptr);
    f.elapse(1);
    EXPECT_EQ(f.overlay->panel(), nullptr);
}

TEST(QuickAccessTimer, ALateTimerLeavesTheNewerCapturesPanelAlone) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    // Advances the clock directly instead of through elapse(), which would also run the close and
    // leave no gap to test.
    f.time.advance(Milliseconds(6'000));  // the timer fired; its close waits for the next turn
    ASSERT_TRUE(f.posts.holding());
    const auto newer = makeShot();
    f.overlay->show(newer);
    QuickAccessPanel* panel = f.overlay->panel();
    // The old close runs now, with a newer panel in place. It has to notice that its own panel has
    // been replaced and do nothing.
    f.posts.release();
    EXPECT_EQ(f.overlay->panel(), panel);
    EXPECT_EQ(f.overlay->currentScreenshot(), newer);
    // The newer panel has its own, fresh 6 s.
    f.elapse(5'999);
    EXPECT_EQ(f.overlay->panel(), panel);
    f.elapse(1);
    EXPECT_EQ(f.overlay->panel(), nullptr);
}

TEST(QuickAccessTimer, ALateTimerDoesNotCloseThePanelThePointerCameToRestOn) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    f.time.advance(Milliseconds(6'000));
    // The timer can no longer be cancelled at this point, so the close has to look at the hover
    // state when it runs, not when it was posted.
    f.overlay->hoverChanged(true);
    f.posts.release();
    EXPECT_NE(f.overlay->panel(), nullptr);
}

TEST(QuickAccessPanelShow, ANewCaptureReplacesThePanel) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    // Held in a QPointer because the replaced panel may be deleted at any time from the next call
    // on.
    QPointer<QuickAccessPanel> first = f.overlay->panel();
    f.overlay->show(makeShot());
    EXPECT_NE(f.overlay->panel(), first.data());
    // Either outcome is fine before the flush: already deleted, or hidden and waiting for
    // deletion. What may not happen is two panels on screen.
    EXPECT_TRUE(!first || !first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // One and not two: the replaced panel has left the registry and the new one has entered it.
    EXPECT_EQ(f.registry.count(), 1);
}

TEST(QuickAccessPanelShow, SitsAtTheBottomRightOfTheMainScreen) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QRect frame = f.overlay->panel()->geometry();
    // QRect::right() is left + width - 1, hence the + 1 on both sides. In an area 1920 wide
    // starting at 0, the panel's right() is 1899, and 1899 + 1 + 20 = 1920.
    EXPECT_EQ(frame.right() + 1 + 20, area.right() + 1);
    EXPECT_EQ(frame.bottom() + 1 + 20, area.bottom() + 1);
    EXPECT_EQ(frame.height(), 52);
}

// ---- Actions ----

QuickActionButton* buttonFor(QuickAccessOverlay& overlay, A action) {
    // Looks through the button row, not the menu. A panel must be up, since the pointer to it is
    // used unchecked.
    for (QuickActionButton* b : overlay.panel()->view()->buttons())
        if (b->action() == action) return b;
    // Null means that the layout has not given this action a button, for instance because it sits
    // in the menu.
    return nullptr;
}

TEST(QuickAccessActions, ARowButtonHandsItsActionOnAndCloses) {
    OverlayFixture f;
    const auto shot = makeShot();
    f.overlay->show(shot);
    QuickActionButton* copy = buttonFor(*f.overlay, A::copy);
    ASSERT_NE(copy, nullptr);
    copy->click();
    ASSERT_EQ(f.handled.size(), 1u);
    EXPECT_EQ(f.handled[0].first, A::copy);
    // The very same object, not a copy: the overlay lets go of its panel but must still pass on
    // the screenshot it was shown for.
    EXPECT_EQ(f.handled[0].second, shot);
    EXPECT_EQ(f.overlay->panel(), nullptr);
}

TEST(QuickAccessActions, DismissFromTheMenuOnlyCloses) {
    OverlayFixture f;
    f.overlay->show(makeShot());
    QMenu* menu = f.overlay->panel()->view()->moreMenu();
    QAction* dismiss = nullptr;
    QAction* beautify = nullptr;
    // Entries are found by their visible text, so renaming one in the menu makes the assertions
    // below fail.
    for (QAction* entry : menu->actions()) {
        if (entry->text() == QStringLiteral("Dismiss")) dismiss = entry;
        if (entry->text() == QStringLiteral("Beautify")) beautify = entry;
    }
    ASSERT_NE(dismiss, nullptr);
    ASSERT_NE(beautify, nullptr);
    dismiss->trigger();
    // Dismiss is dealt with by the overlay itself and never reaches the action handler.
    EXPECT_TRUE(f.handled.empty());
    EXPECT_EQ(f.overlay->panel(), nullptr);

    const auto shot = makeShot();
    // Dismissing ended the first panel, so the Beautify entry found above belongs to a closed
    // menu. A new panel is shown and its own menu is searched.
    f.overlay->show(shot);
    // The trigger closes the panel while the loop still reads the entries after Beautify, so the
    // menu must outlive the click. Deleting the panel at once instead of later would break this
    // loop.
    for (QAction* entry : f.overlay->panel()->view()->moreMenu()->actions())
        if (entry->text() == QStringLiteral("Beautify")) entry->trigger();
    ASSERT_EQ(f.handled.size(), 1u);
    EXPECT_EQ(f.handled[0].first, A::beautify);
    EXPECT_EQ(f.handled[0].second, shot);
}

TEST(QuickAccessView, FollowsTheStateWhileShown) {
    OverlayFixture f;
    const auto shot = makeShot();
    // The phase is tied to the screenshot's id and set before the panel is shown, so the view has
    // to pick up a state that already exists.
    f.state.setPreviewPhase(Phase::enrichmentPending, shot->id());
    f.overlay->show(shot);
    QuickAccessOverlayView* view = f.overlay->panel()->view();
    EXPECT_TRUE(view->moreButton()->isSpinning());
    // Copy, Save and Annotate, the row of an unsaved screenshot without findings.
    EXPECT_EQ(view->buttons().size(), 3);
    const int narrow = f.overlay->panel()->width();

    // No event loop turn follows these two changes, so the view must have updated by the time the
    // setters return.
    f.state.setPIIResult(findings(shot->id(), 1));
    f.state.setPreviewPhase(Phase::enrichmentComplete, shot->id());
    EXPECT_FALSE(view->moreButton()->isSpinning());
    // Stops the test on a wrong count, since the lines below index the fourth button.
    ASSERT_EQ(view->buttons().size(), 4);
    EXPECT_EQ(view->buttons()[3]->action(), A::redact);
    EXPECT_TRUE(view->buttons()[3]->isPrimaryPIIAction());
    // Redact has moved to the row, so it must not be offered a second time in the menu.
    for (QAction* entry : view->moreMenu()->actions())
        EXPECT_NE(entry->text(), QStringLiteral("Redact"));
    // The wider panel keeps its right edge 20 points from the screen's.
    EXPECT_GT(f.overlay->panel()->width(), narrow);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The panel grew by one button, so its left edge has to move: had it grown to the right, the
    // gap would be less than 20.
    EXPECT_EQ(f.overlay->panel()->geometry().right() + 1 + 20, area.right() + 1);
}

TEST(QuickAccessView, EveryControlHasItsAccessibleName) {
    OverlayFixture f;
    const auto shot = makeShot();
    // The finding is there before the panel is shown, so the row starts out with all four buttons,
    // Redact included.
    f.state.setPIIResult(findings(shot->id(), 1));
    f.overlay->show(shot);
    QuickAccessOverlayView* view = f.overlay->panel()->view();
    QStringList names;
    for (QuickActionButton* b : view->buttons()) {
        names << b->accessibleName();
        EXPECT_EQ(b->objectName(), QStringLiteral("quick-action-") +
                                       quickActionPresentation(b->action()).identifier);
        EXPECT_EQ(b->toolTip(), quickActionPresentation(b->action()).title);
    }
    // Compared as a list, so the order of the buttons counts as well as their names.
    EXPECT_EQ(
        names,
        (QStringList{QStringLiteral("Copy screenshot"), QStringLiteral("Save screenshot"),
                     QStringLiteral("Annotate screenshot"), QStringLiteral("Redact screenshot")}));
    EXPECT_EQ(view->moreButton()->accessibleName(), QStringLiteral("More"));
    EXPECT_EQ(view->moreButton()->objectName(), QStringLiteral("quick-access-more"));
    QStringList entries;
    for (QAction* entry : view->moreMenu()->actions()) entries << entry->text();
    // Five entries: of the nine actions, four are buttons in this layout.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Pin"), QStringLiteral("Beautify"),
                                    QStringLiteral("Markdown"), QStringLiteral("Citation"),
                                    QStringLiteral("Dismiss")}));
}

// Assistive tools read the panel as the eye sees it: its buttons left to right with "More" last,
// also after a finding adds Redact; "More" described by the actions of its menu, and busy while
// its spinner turns.
TEST(QuickAccessView, AssistiveToolsReadThePanelAsTheEyeSeesIt) {
    OverlayFixture f;
    const auto shot = makeShot();
    f.state.setPreviewPhase(Phase::enrichmentPending, shot->id());
    f.overlay->show(shot);
    QuickAccessOverlayView* view = f.overlay->panel()->view();
    auto names = [&] {
        // Buttons made for an earlier layout go on the next turn of the loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Asked for anew on each call, so the children reflect the layout at that moment.
        QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(view);
        QStringList out;
        // Child order is the order in which a screen reader goes through the panel, so it has to
        // match the row from left to right.
        for (int i = 0; i < panel->childCount(); ++i)
            out << panel->child(i)->text(QAccessible::Name);
        return out;
    };
    // Fetched once and used again after the layout changes, which relies on the "More" button
    // being kept while the action buttons are replaced.
    QAccessibleInterface* more = QAccessible::queryAccessibleInterface(view->moreButton());
    EXPECT_EQ(names(),
              (QStringList{QStringLiteral("Copy screenshot"), QStringLiteral("Save screenshot"),
                           QStringLiteral("Annotate screenshot"), QStringLiteral("More")}));
    // Built from the menu's entries in their order, so it has to change together with the menu;
    // Redact is missing from it further down.
    EXPECT_EQ(more->text(QAccessible::Description),
              QStringLiteral("More actions: Pin, Beautify, Redact, Markdown, Citation, Dismiss"));
    EXPECT_TRUE(more->state().busy);
    // value(0) gives an empty string when there are no actions, so a missing press action fails
    // the comparison instead of reading past the end.
    EXPECT_EQ(more->actionInterface()->actionNames().value(0),
              QAccessibleActionInterface::pressAction());

    f.state.setPIIResult(findings(shot->id(), 1));
    f.state.setPreviewPhase(Phase::enrichmentComplete, shot->id());
    // The finding puts Redact between Annotate and "More", so the new button must be inserted
    // before "More" and not added at the end of the children.
    EXPECT_EQ(names(),
              (QStringList{QStringLiteral("Copy screenshot"), QStringLiteral("Save screenshot"),
                           QStringLiteral("Annotate screenshot"),
                           QStringLiteral("Redact screenshot"), QStringLiteral("More")}));
    EXPECT_EQ(more->text(QAccessible::Description),
              QStringLiteral("More actions: Pin, Beautify, Markdown, Citation, Dismiss"));
    EXPECT_FALSE(more->state().busy);
}

}  // namespace
}  // namespace tavrine::test
