// The first-run window as the application opens it: the step it was opened at, the permission
// guidance of the coordinator's model in the permission steps, plain text everywhere, and the log
// line the end-to-end tests follow.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>
#include <memory>
#include <optional>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture_engine/permission/PermissionRecovery.h"
#include "fakes/FakeInstallFileOperations.h"
#include "fakes/FakeOnboardingPermission.h"
#include "model/AppSettings.h"
#include "onboarding/OnboardingView.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

// Joins the text of each label below the view, hidden ones included. A text that is not found is
// therefore in no label at all, not merely out of sight.
QString shownText(const QWidget& view) {
    QStringList texts;
    for (const QLabel* label : view.findChildren<QLabel*>()) texts << label->text();
    return texts.join(QLatin1Char('\n'));
}

TEST(OnboardingView, ShowsItsStepAndTheGuidanceOfThePermissionModel) {
    PermissionStatusContext wayland;
    wayland.isWaylandSession = true;
    // The guidance is optional and is dereferenced directly, so the test relies on this state
    // having one in a Wayland session.
    const QString configurationGuidance =
        *wayland.guidanceText(ScreenRecordingState::configurationFailed);
    struct Case {
        OnboardingFlowState step;
        bool guidanceShown;
        ScreenRecordingState found;  // what the check on opening finds
    };
    const Case cases[] = {
        {OnboardingFlowState::repairStalePermissionRecord, true,
         ScreenRecordingState::configurationFailed},
        {OnboardingFlowState::grantScreenRecording, true, ScreenRecordingState::denied},
        {OnboardingFlowState::readyForFirstCapture, false,
         ScreenRecordingState::configurationFailed},
        // Nothing is left to explain once the first run is complete.
        {OnboardingFlowState::completed, false, ScreenRecordingState::working},
    };
    // Time, settings, permission and files are shared by all rows; only the view, its dependencies
    // and the log capture are new in each round.
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings(defaults, time);
    test::FakeOnboardingPermission permission(&time);
    test::FakeInstallFileOperations files;
    PermissionUIModel model;
    model.status = ScreenRecordingState::configurationFailed;
    model.guidanceText = configurationGuidance;
    permission.setModel(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(caseName(c.step).toStdString());
        // A fresh capture per row, so that the line logged for an earlier step cannot satisfy this
        // one.
        test::LogCapture logs;
        // Set before the view is built, because the check made on opening reads it.
        permission.fallback = c.found;
        OnboardingView::Dependencies deps;
        deps.settings = &settings;
        deps.permission = &permission;
        deps.scheduler = &time;
        deps.runsFromApplicationsFolder = [] { return true; };
        deps.fileOperations = files.operations();
        auto view = std::make_unique<OnboardingView>(std::move(deps), c.step);
        view->show();
        // Lets queued events run before the labels are read.
        QCoreApplication::processEvents();
        const QString text = shownText(*view);
        EXPECT_EQ(text.contains(configurationGuidance), c.guidanceShown) << text.toStdString();
        // The check on opening must not move the flow away from the step the window was opened at.
        EXPECT_EQ(view->flow().currentState, c.step);
        EXPECT_EQ(view->property("onboardingStep").toString(), caseName(c.step));
        // A QLabel guesses the format by default, and text that looks like markup would be
        // rendered instead of shown literally.
        for (const QLabel* label : view->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(logs.contains(QStringLiteral("funnel_event=onboarding_opened state=") +
                                  caseName(c.step)));
        // The view goes first, so callbacks still waiting in the scheduler run without it and must
        // not touch it. This also keeps them out of the next row.
        view.reset();
        time.runPending();
    }
}

}  // namespace
}  // namespace tavrine
