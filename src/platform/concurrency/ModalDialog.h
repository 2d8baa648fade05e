#pragma once

#include <QCoroTask>

class QDialog;

namespace tavrine {

// Shows the dialog modally without a nested event loop and resumes the awaiting coroutine, on a
// later turn of the event loop, with its result once it has finished (QDialog::Accepted,
// QDialog::Rejected or the value given to done()). A dialog with a parent widget opens
// window-modal over that window (QDialog::open()); one without a parent is application-modal, as
// exec() makes it. A dialog destroyed before it finishes (its window closed under it) answers
// QDialog::Rejected. The caller keeps ownership: it reads the dialog after the await through a
// QPointer and deletes it with deleteLater(). Main thread.
QCoro::Task<int> showModal(QDialog* dialog);

}  // namespace tavrine
