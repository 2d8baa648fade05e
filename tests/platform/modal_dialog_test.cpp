// showModal: the dialog is modal without a nested event loop, its result comes back on a later
// turn, and a window closed under an open dialog ends the wait as a rejection.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "EventLoopWait.h"
#include "TestEnvironment.h"
#include "platform/concurrency/ModalDialog.h"
#include "platform/concurrency/Tasks.h"

using namespace tavrine;

namespace {

// Turns the awaited answer into something a test can poll: the optional stays empty until the
// coroutine resumes. It is held by reference, so the caller's optional must outlive the wait.
QCoro::Task<void> waitFor(QDialog* dialog, std::optional<int>& result) {
    QCoro::Task<int> showing = showModal(dialog);
    const int value = co_await showing;
    result = value;
}

// The rows tie modality to the parent: a dialog over a window blocks that window, one without a
// parent blocks the whole application.
TEST(ShowModal, AnswersTheDialogsResultOnALaterTurn) {
    enum class End { accept, reject, done7 };
    // The 7 is neither Accepted (1) nor Rejected (0), so that row shows the code passed to done()
    // arrives unchanged rather than reduced to yes or no.
    struct Row {
        const char* name;
        bool withParent;
        End end;
        int result;
        Qt::WindowModality modality;
    };
    const Row rows[] = {
        {"accepted over a window", true, End::accept, QDialog::Accepted, Qt::WindowModal},
        {"rejected over a window", true, End::reject, QDialog::Rejected, Qt::WindowModal},
        {"done(7) without a window", false, End::done7, 7, Qt::ApplicationModal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget window;
        window.show();
        QPointer<QDialog> dialog = new QDialog(row.withParent ? &window : nullptr);
        std::optional<int> result;
        QCoro::Task<void> task = waitFor(dialog, result);
        // No events have been processed yet, so the dialog must already be shown when the call to
        // the coroutine returns.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), row.modality);
        switch (row.end) {
            case End::accept:
                dialog->accept();
                break;
            case End::reject:
                dialog->reject();
                break;
            case End::done7:
                dialog->done(7);
                break;
        }
        // accept(), reject() or done() has returned, but the event loop has not run since; a value
        // here would mean the waiting code ran inside that call.
        EXPECT_FALSE(result.has_value()) << "resumed inside the dialog's own turn";
        ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, row.result);
        // The dialog outlives its answer, so deleting it is left to the owner: the window for a
        // parented dialog, the test itself for the other.
        ASSERT_TRUE(dialog);
        EXPECT_FALSE(dialog->isVisible());
        if (!row.withParent) delete dialog.data();
    }
}

TEST(ShowModal, AWindowDestroyedUnderTheDialogEndsTheWaitAsARejection) {
    auto window = std::make_unique<QWidget>();
    window->show();
    QPointer<QDialog> dialog = new QDialog(window.get());
    std::optional<int> result;
    QCoro::Task<void> task = waitFor(dialog, result);
    // Destroying the window deletes its child dialog, which clears the QPointer. No accept() or
    // reject() is called here, yet the wait must still finish, or the coroutine would stay
    // suspended for good.
    window.reset();
    EXPECT_FALSE(dialog);
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QDialog::Rejected);
}

}  // namespace
