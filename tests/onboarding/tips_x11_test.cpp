// The history tip under openbox with two virtual desktops, through the command path that opens
// History: the tip stands beside History while the user moves between desktops, closes with it,
// and never turns up beside a window opened afterwards (over another application's fields).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <memory>

#include "TestEnvironment.h"
#include "VirtualDesktops.h"
#include "app/AppCommandController.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "onboarding/OnboardingTipsController.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const bool s_colorWindow = x11::runColorWindowIfRequested();

class TipsX11 : public x11::TwoDesktopsSuite {
protected:
    void SetUp() override {
        TwoDesktopsSuite::SetUp();
        if (HasFatalFailure()) return;
        settings.setHasCompletedOnboarding(true);
        AppCommandController::Routing r;
        r.showTip = [this](ContextualOnboardingTip tip) { tips.show(tip); };
        AppCommandController::Dependencies d;
        d.state = &state;
        d.settings = &settings;
        d.clock = &Clock::system();
        d.makeHistoryView = [] {
            auto* search = new QLineEdit;
            search->setPlaceholderText(QStringLiteral("Search"));
            return search;
        };
        controller = std::make_unique<AppCommandController>(onboarding, history, annotation,
                                                            std::move(r), std::move(d));
    }
    void TearDown() override {
        controller.reset();
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        x11::pumpFor(100);
    }
    static bool onScreen(QWidget* window) { return window && x11::placementOf(window).viewable; }

    UserDefaults defaults;
    AppSettings settings{defaults, Scheduler::main()};
    AppState state{defaults,        test::makeTempFolder() + QStringLiteral("/history.enc"),
                   nullptr,         nullptr,
                   Clock::system(), Scheduler::main()};
    OnboardingTipsController tips{settings};
    FeatureWindowController onboarding, history, annotation;
    std::unique_ptr<AppCommandController> controller;
};

TEST_F(TipsX11, TheHistoryTipClosesWithHistoryAndFollowsNoLaterWindow) {
    // Another application's window with entry fields, where a later window of ours opens.
    x11::ForeignWindow other(QRect(1100, 120, 700, 500), 0x3c7dd9, QStringLiteral("Form"),
                             QStringLiteral("Order form"));
    ASSERT_TRUE(x11::pumpUntil([] { return x11::activeWindow() != 0; }));

    controller->handle(AppCommand::showHistory);
    QPointer<QWidget> tip = tips.presenter().window();
    QPointer<QWidget> historyWindow = history.presenter.window();
    ASSERT_NE(tip, nullptr);
    ASSERT_NE(historyWindow, nullptr);
    EXPECT_EQ(tips.presenter().view()->content().title,
              QStringLiteral("History keeps recent captures searchable"));
    ASSERT_TRUE(x11::pumpUntil([&] { return onScreen(tip) && onScreen(historyWindow); }));
    x11::pumpFor(500);  // the window manager has framed both
    EXPECT_FALSE(tip->frameGeometry().intersects(historyWindow->frameGeometry()));

    // The user looks at the other desktop and comes back: the window manager hides History and
    // shows it again, and the tip is still there beside it.
    ASSERT_TRUE(x11::switchToDesktop(1));
    EXPECT_FALSE(onScreen(historyWindow));
    ASSERT_TRUE(x11::switchToDesktop(0));
    ASSERT_TRUE(x11::pumpUntil([&] { return onScreen(historyWindow); }));
    ASSERT_TRUE(tip) << "the tip closed when the user moved to another desktop";
    EXPECT_TRUE(x11::pumpUntil([&] { return onScreen(tip); }));

    // History closes: the tip goes with it.
    historyWindow->close();
    EXPECT_TRUE(x11::pumpUntil([&] { return !tip || !onScreen(tip); }))
        << "the tip stayed after History closed";
    EXPECT_EQ(tips.presenter().window(), nullptr);

    // A window of ours opens later, over the other application: no tip beside it.
    QWidget preferences;
    preferences.setWindowTitle(QStringLiteral("Preferences"));
    preferences.setGeometry(1150, 200, 500, 360);
    preferences.show();
    ASSERT_TRUE(x11::pumpUntil([&] { return onScreen(&preferences); }));
    x11::pumpFor(500);
    EXPECT_TRUE(!tip || !onScreen(tip)) << "the tip came back beside another window";
    x11::saveScreenshot(QStringLiteral("tip-gone-after-history-closed"));
    preferences.close();
}

}  // namespace
}  // namespace tavrine
