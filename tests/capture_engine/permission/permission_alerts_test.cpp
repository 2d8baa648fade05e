// The three permission alerts: texts, buttons, answers and the non-blocking presentation.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoroTask>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <memory>

#include "TestEnvironment.h"
#include "capture_engine/permission/PermissionAlerts.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {
namespace {

using A = ScreenCapturePermissionAlertAction;
using P = PermissionState;

// Responses count up from 1000 in button order, so the meaning of a number depends on the state:
// 1001 is the second button, which cancels for neverGranted but opens the settings for
// grantedButFailing. A value that matches no button, such as 0, -1 or the first number past the
// last button, must come back as cancel and never as an action.
TEST(PermissionAlerts, ResponsesMapInButtonOrder) {
    struct Row {
        P state;
        int response;
        A action;
    };
    const Row rows[] = {
        {P::neverGranted, 1000, A::openSystemSettings},
        {P::neverGranted, 1001, A::cancel},
        {P::neverGranted, 1002, A::cancel},
        {P::neverGranted, 0, A::cancel},
        {P::grantedButFailing, 1000, A::restartApp},
        {P::grantedButFailing, 1001, A::openSystemSettings},
        {P::grantedButFailing, 1002, A::cancel},
        {P::grantedButFailing, -1, A::cancel},
        {P::confirmRepairRelaunch, 1000, A::restartApp},
        {P::confirmRepairRelaunch, 1001, A::cancel},
        {P::confirmRepairRelaunch, 1003, A::cancel},
    };
    for (const auto& row : rows) {
        // The state and response are streamed into the failure text because all rows share this
        // one line.
        EXPECT_EQ(permissionAlertAction(row.state, row.response), row.action)
            << caseName(row.state).toStdString() << " " << row.response;
    }
}

TEST(PermissionAlerts, ContentIsPlainTextWithTheButtonsInOrder) {
    struct Row {
        P state;
        QString message;
        QStringList buttons;
    };
    const Row rows[] = {
        {P::neverGranted, "Screen Capture Unavailable", {"OK", "Cancel"}},
        {P::grantedButFailing, "Screen Capture Issue", {"Restart Tavrine", "OK", "Cancel"}},
        {P::confirmRepairRelaunch,
         "Reset Screen Recording permission?",
         {"Reset and Relaunch", "Cancel"}},
    };
    for (const auto& row : rows) {
        const PermissionAlertContent content = permissionAlertContent(row.state);
        EXPECT_EQ(content.messageText, row.message);
        EXPECT_EQ(content.buttons, row.buttons);
        // The second line is empty: a blank line follows the first paragraph.
        ASSERT_GE(content.informativeLines.size(), 3);
        // The empty entry at index 1 is what produces the double newline once the lines are
        // joined, and the joined text must not end in a newline of its own.
        EXPECT_TRUE(content.informativeLines[1].isEmpty());
        EXPECT_TRUE(content.informativeText().contains("\n\n"));
        EXPECT_FALSE(content.informativeText().endsWith('\n'));
        // The headline is appended to the informative lines so that both are searched for wording
        // that belongs to another platform.
        for (const QString& line : content.informativeLines + QStringList{content.messageText}) {
            EXPECT_FALSE(line.contains("System Settings") || line.contains("macOS"))
                << line.toStdString();
        }

        // The box is built but not shown here, and the pointer destroys it at the end of each row.
        std::unique_ptr<QMessageBox> alert(makePermissionAlert(row.state));
        EXPECT_EQ(alert->icon(), QMessageBox::Warning);
        EXPECT_EQ(alert->text(), row.message);
        EXPECT_EQ(alert->informativeText(), content.informativeText());
        // QLabel detects rich text by default, so plain text holds only if the format is set on
        // each label of the box.
        for (QLabel* label : alert->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
        for (int i = 0; i < row.buttons.size(); ++i) {
            // Buttons are found by object name, whose number is the index in the content's button
            // list. The presentation test below relies on the same names.
            auto* button = alert->findChild<QAbstractButton*>(
                QStringLiteral("permissionAlertButton%1").arg(i));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), row.buttons[i]);
        }
    }
}

// Clicks the named button of the first visible alert as soon as one is up.
void clickWhenShown(const QString& buttonName, int* shownCount) {
    // The timer has no parent. Its own handler releases it through deleteLater, since a direct
    // delete would destroy the lambda while it is running.
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, buttonName, shownCount] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            // Counting and stopping come before the click, because the click closes the box and a
            // later tick must not count it again.
            ++*shownCount;
            timer->stop();
            timer->deleteLater();
            // A name that matches no button falls through to reject(), the same path a dialog
            // takes on Escape.
            if (auto* b = box->findChild<QAbstractButton*>(buttonName))
                b->click();
            else
                box->reject();
            // The click may have changed the set of widgets, so the list taken before it is not
            // walked any further.
            return;
        }
    });
    timer->start(5);
}

TEST(PermissionAlerts, PresentationRunsOnALaterTurnAndAnswersOnce) {
    struct Row {
        P state;
        QString button;  // empty: dismissed with Escape
        A action;
    };
    const Row rows[] = {
        {P::grantedButFailing, "permissionAlertButton1", A::openSystemSettings},
        {P::grantedButFailing, "permissionAlertButton0", A::restartApp},
        {P::neverGranted, "permissionAlertButton1", A::cancel},
        {P::confirmRepairRelaunch, "", A::cancel},
    };
    for (const auto& row : rows) {
        int shown = 0;
        std::optional<A> answer;
        // The coroutine writes to answer by reference, so the loop waits for the result before it
        // moves to the next row.
        spawn([&](CancelToken) -> QCoro::Task<void> {
            answer = co_await presentPermissionAlertNonBlocking(row.state);
        });
        // Nothing is shown inside the caller's own turn.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            EXPECT_FALSE(qobject_cast<QMessageBox*>(w) && w->isVisible());
        }
        EXPECT_FALSE(answer.has_value());
        // The clicker starts only after the checks above, and its timer cannot fire until qWaitFor
        // runs the event loop.
        clickWhenShown(row.button.isEmpty() ? QStringLiteral("none") : row.button, &shown);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, test::kEventWaitMs));
        EXPECT_EQ(*answer, row.action);
        // The clicker stops at its first box, so a count of 1 shows that the answer was given
        // through a visible alert.
        EXPECT_EQ(shown, 1);
    }
}

}  // namespace
}  // namespace tavrine
