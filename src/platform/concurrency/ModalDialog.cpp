#include "platform/concurrency/ModalDialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <coroutine>
#include <memory>

namespace tavrine {

namespace {

// One wait for one dialog: the first of "finished" and "destroyed" decides the result and
// resumes the waiter once.
struct DialogWait {
    std::coroutine_handle<> continuation;
    int result = QDialog::Rejected;
    bool ended = false;
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;

    void end(int value) {
        if (ended) return;
        ended = true;
        result = value;
        QObject::disconnect(finished);
        QObject::disconnect(destroyed);
        // A later turn: the dialog's own click handling, or the destruction of its window, ends
        // before the waiter goes on.
        const std::coroutine_handle<> handle = continuation;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct DialogAwaiter {
    QDialog* dialog;
    std::shared_ptr<DialogWait> wait = std::make_shared<DialogWait>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        wait->continuation = handle;
        QObject* context = QCoreApplication::instance();
        std::shared_ptr<DialogWait> w = wait;
        w->finished = QObject::connect(dialog, &QDialog::finished, context,
                                       [w](int value) { w->end(value); });
        w->destroyed = QObject::connect(dialog, &QObject::destroyed, context,
                                        [w] { w->end(QDialog::Rejected); });
        if (dialog->parentWidget()) {
            dialog->open();
        } else {
            dialog->setWindowModality(Qt::ApplicationModal);
            dialog->show();
        }
    }
    int await_resume() const noexcept { return wait->result; }
};

}  // namespace

QCoro::Task<int> showModal(QDialog* dialog) {
    DialogAwaiter awaiter{dialog};
    const int result = co_await awaiter;
    co_return result;
}

}  // namespace tavrine
