// The first-run window's stand-in content: the step it was opened at and the permission guidance
// that goes with it, and the log line the end-to-end tests follow.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>
#include <memory>
#include <optional>

#include "LogCapture.h"
#include "app/StandIns.h"
#include "capture_engine/permission/PermissionRecovery.h"

namespace tavrine {
namespace {

QString shownText(const QWidget& view) {
    QStringList texts;
    for (const QLabel* label : view.findChildren<QLabel*>()) texts << label->text();
    return texts.join(QLatin1Char('\n'));
}

TEST(OnboardingView, ShowsItsStepAndTheGuidanceOfThePermissionModel) {
    PermissionStatusContext wayland;
    wayland.isWaylandSession = true;
    const QString configurationGuidance =
        *wayland.guidanceText(ScreenRecordingState::configurationFailed);
    struct Case {
        OnboardingFlowState step;
        std::optional<QString> guidance;
        bool guidanceShown;
    };
    const Case cases[] = {
        {OnboardingFlowState::repairStalePermissionRecord, configurationGuidance, true},
        {OnboardingFlowState::grantScreenRecording, configurationGuidance, true},
        {OnboardingFlowState::readyForFirstCapture, std::nullopt, false},
        // Nothing is left to explain once the first run is complete.
        {OnboardingFlowState::completed, configurationGuidance, false},
    };
    FirstRunViewStandIn firstRun;
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.step).toStdString());
        test::LogCapture logs;
        PermissionUIModel model;
        model.status = ScreenRecordingState::configurationFailed;
        model.guidanceText = c.guidance;
        std::unique_ptr<QWidget> view(firstRun.makeView(c.step, model));
        ASSERT_NE(view, nullptr);
        const QString text = shownText(*view);
        EXPECT_TRUE(text.contains(QStringLiteral("Welcome to Tavrine")));
        EXPECT_TRUE(text.contains(caseName(c.step)));
        EXPECT_EQ(text.contains(configurationGuidance), c.guidanceShown) << text.toStdString();
        EXPECT_EQ(view->property("onboardingStep").toString(), caseName(c.step));
        for (const QLabel* label : view->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(
            logs.contains(QStringLiteral("onboarding_window_opened step=") + caseName(c.step)));
    }
}

}  // namespace
}  // namespace tavrine
