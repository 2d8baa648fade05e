/*
 * Turns a permission state into a message box and the clicked button back into an action. A
 * button's position in the content list is what ties the steps together: it goes into the button's
 * object name, is read back as 1000 plus the index, and is then mapped to an action per state.
 * Reordering or adding button texts therefore also means changing the response mapping. The
 * coroutine at the end runs the whole path on a later event-loop turn and treats a vanished box as
 * cancelled.
 */
#include "capture_engine/permission/PermissionAlerts.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <coroutine>

#include "platform/concurrency/ModalDialog.h"

namespace tavrine {

namespace {

// Must stay in step with the literal 1000 and 1001 that permissionAlertAction compares against.
constexpr int kFirstResponse = 1000;

}  // namespace

PermissionAlertContent permissionAlertContent(PermissionState state) {
    switch (state) {
        case PermissionState::neverGranted:
            return {QStringLiteral("Screen Capture Unavailable"),
                    {QStringLiteral("Tavrine cannot reach the X11 display to capture screenshots."),
                     QString(),
                     QStringLiteral("1. Make sure you are logged in to an X11 (Xorg) session"),
                     QStringLiteral("2. Check that Tavrine runs inside that session's display"),
                     QStringLiteral("3. You may need to quit and reopen Tavrine afterwards")},
                    {QStringLiteral("OK"), QStringLiteral("Cancel")}};
        case PermissionState::grantedButFailing:
            return {QStringLiteral("Screen Capture Issue"),
                    {QStringLiteral("Tavrine can reach the X11 display, but captures are failing. "
                                    "This can happen after an app update or a display change."),
                     QString(),
                     QStringLiteral("Restarting Tavrine usually fixes this. If not, try logging "
                                    "out and back in.")},
                    {QStringLiteral("Restart Tavrine"), QStringLiteral("OK"),
                     QStringLiteral("Cancel")}};
        case PermissionState::confirmRepairRelaunch:
            return {QStringLiteral("Reset Screen Recording permission?"),
                    {QStringLiteral("Tavrine can't verify its Screen Recording access. X11 keeps "
                                    "no permission record to reset; when the reset is not "
                                    "possible, Tavrine says so and keeps running."),
                     QString(), QStringLiteral("Reset only if a plain restart didn't work.")},
                    {QStringLiteral("Reset and Relaunch"), QStringLiteral("Cancel")}};
    }
    // Reached only for a value that no case handles; an alert made from this empty content gets no
    // buttons from the loop in makePermissionAlert.
    return {};
}

ScreenCapturePermissionAlertAction permissionAlertAction(PermissionState state, int response) {
    using A = ScreenCapturePermissionAlertAction;
    switch (state) {
        case PermissionState::neverGranted:
            return response == 1000 ? A::openSystemSettings : A::cancel;
        case PermissionState::grantedButFailing:
            if (response == 1000) return A::restartApp;
            // Only this state has three buttons, so only here does 1001 mean something other than
            // cancel. The third button answers 1002 and falls through to cancel, just as 0 does.
            if (response == 1001) return A::openSystemSettings;
            return A::cancel;
        case PermissionState::confirmRepairRelaunch:
            return response == 1000 ? A::restartApp : A::cancel;
    }
    return A::cancel;
}

QUrl permissionSettingsURL() {
    return QUrl();
}

QMessageBox* makePermissionAlert(PermissionState state, QWidget* parent) {
    const PermissionAlertContent content = permissionAlertContent(state);
    auto* alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(content.messageText);
    alert->setInformativeText(content.informativeText());
    // The informative label does not follow the main label's format; make it plain text too.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    // With three texts the roles are accept, action and reject; with two they are accept and
    // reject. The role influences where the platform places a button, so position on screen need
    // not match the index.
    for (qsizetype i = 0; i < content.buttons.size(); ++i) {
        const bool last = i + 1 == content.buttons.size();
        QPushButton* button =
            alert->addButton(content.buttons[i],
                             i == 0 ? QMessageBox::AcceptRole
                                    : (last ? QMessageBox::RejectRole : QMessageBox::ActionRole));
        button->setObjectName(QStringLiteral("permissionAlertButton%1").arg(i));
        if (i == 0) alert->setDefaultButton(button);
        // Escape or closing the window counts as the last button, which gives 1001 in a two-button
        // alert and 1002 in a three-button one; both map to cancel there.
        if (last) alert->setEscapeButton(button);
    }
    return alert;
}

int permissionAlertResponse(const QMessageBox& alert) {
    const QAbstractButton* clicked = alert.clickedButton();
    if (!clicked) return 0;
    const QList<QAbstractButton*> buttons = alert.buttons();
    // buttons() is in layout order; find ours by the name set when they were added.
    for (QAbstractButton* b : buttons) {
        if (b != clicked) continue;
        const QString name = b->objectName();
        if (!name.startsWith(QLatin1String("permissionAlertButton"))) return 0;
        bool ok = false;
        // sizeof counts the terminating zero, hence the minus one: the prefix has 21 characters,
        // so "permissionAlertButton2" leaves "2" and the response is 1002. A suffix that is no
        // number yields 0.
        const int index = name.mid(int(sizeof("permissionAlertButton")) - 1).toInt(&ok);
        return ok ? kFirstResponse + index : 0;
    }
    return 0;
}

namespace {

// Resumes the awaiting coroutine on a later turn of the event loop.
struct LaterTurn {
    // Suspends even when already on the main thread, so the caller's turn ends before the box is
    // built.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        // The queued call runs in the thread of the application object, which must exist by now.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<ScreenCapturePermissionAlertAction> presentPermissionAlertNonBlocking(
    PermissionState state) {
    LaterTurn laterTurn;
    co_await laterTurn;
    // The guarded pointer turns null if the box is destroyed while it is showing; the response is
    // then 0 and the action cancel.
    QPointer<QMessageBox> alert = makePermissionAlert(state);
    QCoro::Task<int> showing = showModal(alert);
    co_await showing;
    const int response = alert ? permissionAlertResponse(*alert) : 0;
    // The box was made without a parent, so it has to be freed here. Deferring the deletion lets
    // event handlers still running on it finish.
    if (alert) alert->deleteLater();
    const ScreenCapturePermissionAlertAction action = permissionAlertAction(state, response);
    co_return action;
}

}  // namespace tavrine
