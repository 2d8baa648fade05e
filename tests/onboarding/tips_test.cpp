#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <memory>

#include "FakeTime.h"
#include "LogCapture.h"
#include "model/AppSettings.h"
#include "onboarding/OnboardingTipsController.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

using Tip = ContextualOnboardingTip;

// One run of the app: a controller over the settings; a new run is a new controller over the
// same defaults.
class TipsTest : public ::testing::Test {
protected:
    TipsTest() : settings(defaults, time) { newRun(); }

    void newRun() {
        controller.reset();
        controller = std::make_unique<OnboardingTipsController>(settings);
    }
    bool seen(Tip tip) const {
        return defaults.boolValue(contextualOnboardingTipDefaultsKey(tip)).value_or(false);
    }
    // The tip on screen, or none.
    QString shownTitle() {
        ContextualTipView* view = controller->presenter().view();
        if (!view || !controller->presenter().window()->isVisible()) return {};
        return view->content().title;
    }
    void closeTip() {
        if (QWidget* w = controller->presenter().window()) w->close();
    }

    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    test::LogCapture logs;
    std::unique_ptr<OnboardingTipsController> controller;
};

const QString editTitle = QStringLiteral("Edit the capture you already have");
const QString historyTitle = QStringLiteral("History keeps recent captures searchable");
const QString shareTitle = QStringLiteral("Sharing is built into the first workflow");

TEST_F(TipsTest, Gating) {
    // Each step: a new run or not, the tip asked for, and the tip that shows (empty: none).
    const struct Step {
        const char* what;
        bool onboardingDone;
        bool newRun;
        Tip tip;
        QString shows;
    } steps[] = {
        {"before onboarding", false, false, Tip::edit, {}},
        {"the first tip after onboarding", true, false, Tip::edit, editTitle},
        {"a second tip in the same run", true, false, Tip::history, {}},
        {"the same tip again in the same run", true, false, Tip::edit, {}},
        {"the waiting tip in the next run", true, true, Tip::history, historyTitle},
        {"a seen tip in a later run", true, true, Tip::edit, {}},
        {"a seen tip leaves the run's one tip", true, false, Tip::history, {}},
        {"so another tip still shows", true, false, Tip::share, shareTitle},
        {"every tip seen", true, true, Tip::share, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.newRun) {
            closeTip();
            newRun();
        }
        settings.setHasCompletedOnboarding(s.onboardingDone);
        const bool hadWindow = controller->presenter().window() != nullptr;
        const QString before = shownTitle();
        controller->show(s.tip);
        if (s.shows.isEmpty()) {
            EXPECT_EQ(shownTitle(), before) << "nothing new shows";
            EXPECT_EQ(controller->presenter().window() != nullptr, hadWindow);
        } else {
            EXPECT_EQ(shownTitle(), s.shows);
            EXPECT_TRUE(seen(s.tip));
            EXPECT_TRUE(controller->hasShownTipThisSession());
        }
    }
    EXPECT_EQ(logs.messages(QStringLiteral("Onboarding")),
              (QStringList{QStringLiteral("funnel_event=contextual_tip_shown tip=edit"),
                           QStringLiteral("funnel_event=contextual_tip_shown tip=history"),
                           QStringLiteral("funnel_event=contextual_tip_shown tip=share")}));
}

TEST_F(TipsTest, BeforeOnboardingNothingIsWrittenOrLogged) {
    for (Tip tip : allContextualOnboardingTips()) controller->show(tip);
    for (Tip tip : allContextualOnboardingTips())
        EXPECT_FALSE(defaults.contains(contextualOnboardingTipDefaultsKey(tip)));
    EXPECT_FALSE(controller->hasShownTipThisSession());
    EXPECT_TRUE(logs.messages(QStringLiteral("Onboarding")).isEmpty());
}

TEST_F(TipsTest, ATipClosedWithoutItsButtonCountsAsSeen) {
    settings.setHasCompletedOnboarding(true);
    controller->show(Tip::share);
    ASSERT_EQ(shownTitle(), shareTitle);
    closeTip();
    newRun();
    controller->show(Tip::share);
    EXPECT_EQ(controller->presenter().window(), nullptr);
}

TEST_F(TipsTest, TheWindowAndItsButton) {
    settings.setHasCompletedOnboarding(true);
    controller->show(Tip::history);
    QWidget* window = controller->presenter().window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tavrine Tip"));
    EXPECT_EQ(window->size(), QSize(360, 220));
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));
    auto* button = window->findChild<QPushButton*>(QStringLiteral("gotItButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Got It"));
    button->click();
    EXPECT_EQ(controller->presenter().window(), nullptr);
}

TEST(TipPlacement, BesideTheExplainedWindowAndClearOfIt) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize tip(360, 250);
    struct Case {
        const char* name;
        QRect explained;
        QPoint expected;
    };
    const Case cases[] = {
        // The editor of a full-screen capture, centred: to its right, top edges level.
        {"room on the right", QRect(560, 100, 800, 880), QPoint(1376, 100)},
        {"room only on the left", QRect(1100, 100, 800, 600), QPoint(724, 100)},
        {"room only below", QRect(100, 20, 1720, 600), QPoint(779, 636)},
        {"room only above", QRect(100, 500, 1720, 560), QPoint(779, 234)},
        // Kept on the screen: a window near the top puts the tip at the top edge.
        {"near the top edge", QRect(600, -30, 700, 500), QPoint(1316, 0)},
        // No side has room: the place that covers the least of the window.
        {"no room anywhere", QRect(10, 10, 1900, 1060), QPoint(779, 830)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = OnboardingTipsController::placementBeside(tip, c.explained, screen);
        EXPECT_EQ(at, c.expected);
        EXPECT_TRUE(screen.contains(QRect(at, tip)));
    }
}

// The command opens the tip, then the window it explains: the tip moves beside that window.
TEST_F(TipsTest, TheTipStandsClearOfTheWindowItExplains) {
    settings.setHasCompletedOnboarding(true);
    QWidget other;
    other.setWindowTitle(QStringLiteral("Opened before the tip"));
    other.setGeometry(40, 40, 200, 150);
    other.show();
    controller->show(Tip::edit);
    QWidget* tip = controller->presenter().window();
    ASSERT_NE(tip, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Nothing opened after it yet: the middle of the screen.
    EXPECT_LE((tip->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    QWidget editor;
    editor.setWindowTitle(QStringLiteral("Annotate Screenshot"));
    editor.setGeometry(screen.left() + 20, screen.top() + 60, 300, 400);
    editor.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(tip->frameGeometry().intersects(editor.frameGeometry()))
        << "tip " << tip->frameGeometry().x() << "," << tip->frameGeometry().y();
    EXPECT_TRUE(screen.contains(tip->frameGeometry()));
    // It follows the window when that moves.
    editor.move(screen.left() + 420, screen.top() + 60);
    QCoreApplication::processEvents();
    EXPECT_FALSE(tip->frameGeometry().intersects(editor.frameGeometry()));
    EXPECT_TRUE(screen.contains(tip->frameGeometry()));
    // Menus and other frameless surfaces are not what a tip explains.
    const QRect before = tip->frameGeometry();
    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    panel.setGeometry(tip->frameGeometry());
    panel.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(tip->frameGeometry(), before);
    closeTip();
}

// A tip belongs to the window it explains: it closes with it, and a window opened later (while
// that one is up, or after it) is not its own.
TEST_F(TipsTest, ATipClosesWithTheWindowItExplainsAndFollowsNoOther) {
    settings.setHasCompletedOnboarding(true);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    controller->show(Tip::history);
    QPointer<QWidget> tip = controller->presenter().window();
    ASSERT_NE(tip, nullptr);
    auto history = std::make_unique<QWidget>();
    history->setWindowTitle(QStringLiteral("Tavrine History"));
    history->setGeometry(screen.left() + 20, screen.top() + 60, 300, 400);
    history->show();
    QCoreApplication::processEvents();
    const QRect besideHistory = tip->frameGeometry();
    EXPECT_FALSE(besideHistory.intersects(history->frameGeometry()));

    // Another window of ours opens while History is up: the tip stays beside History.
    QWidget preferences;
    preferences.setWindowTitle(QStringLiteral("Preferences"));
    preferences.setGeometry(besideHistory.adjusted(-10, -10, 10, 10));
    preferences.show();
    preferences.move(preferences.pos() + QPoint(5, 5));
    QCoreApplication::processEvents();
    EXPECT_EQ(tip->frameGeometry(), besideHistory);
    preferences.hide();
    QCoreApplication::processEvents();
    ASSERT_TRUE(tip && tip->isVisible()) << "closed with a window it does not explain";

    // History closes: so does the tip, and nothing brings it back.
    history->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(!tip || !tip->isVisible());
    EXPECT_EQ(controller->presenter().window(), nullptr);
    preferences.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->presenter().window(), nullptr);
    EXPECT_EQ(shownTitle(), QString());
}

TEST_F(TipsTest, ATipGoesWhenItsWindowIsDestroyedAndStaysWhileItIsShownAgain) {
    settings.setHasCompletedOnboarding(true);
    controller->show(Tip::edit);
    QPointer<QWidget> tip = controller->presenter().window();
    auto editor = std::make_unique<QWidget>();
    editor->setWindowTitle(QStringLiteral("Annotate Screenshot"));
    editor->show();
    QCoreApplication::processEvents();
    // A change of its window flags hides and shows it at once: the tip stays.
    editor->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    editor->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(tip && tip->isVisible());
    editor.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->presenter().window(), nullptr);
}

// The share tip explains the quick-access panel and the menu, no window of its own: it stays
// where it opened, whatever window opens or closes next, until the user dismisses it.
TEST_F(TipsTest, TheShareTipKeepsToItselfUntilDismissed) {
    settings.setHasCompletedOnboarding(true);
    controller->show(Tip::share);
    QPointer<QWidget> tip = controller->presenter().window();
    ASSERT_NE(tip, nullptr);
    const QRect where = tip->frameGeometry();
    QWidget history;
    history.setWindowTitle(QStringLiteral("Tavrine History"));
    history.setGeometry(where.adjusted(-20, -20, 20, 20));
    history.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(tip->frameGeometry(), where);
    history.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(shownTitle(), shareTitle);
    closeTip();
}

}  // namespace
}  // namespace tavrine
