#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "capture_engine/CaptureEngineTypes.h"

class QMessageBox;
class QWidget;

namespace tavrine {

// The three permission alerts: their texts, their buttons (answering 1000, 1001 and 1002 in the
// order given) and how an answer becomes an action.
struct PermissionAlertContent {
    QString messageText;
    QStringList informativeLines;  // joined with one line break each; "" is an empty line
    QStringList buttons;

    QString informativeText() const { return informativeLines.join(QLatin1Char('\n')); }
};

PermissionAlertContent permissionAlertContent(PermissionState state);

// 1000 is the first button, 1001 the second; anything else is cancel.
ScreenCapturePermissionAlertAction permissionAlertAction(PermissionState state, int response);

// The link to the desktop's screen-recording settings. X11 has no such settings: the link is empty
// and the settings action opens nothing.
QUrl permissionSettingsURL();

// A new, not yet shown warning alert with plain-text content (the caller owns it). Buttons carry
// the object names "permissionAlertButton0", "permissionAlertButton1", ...
QMessageBox* makePermissionAlert(PermissionState state, QWidget* parent = nullptr);
// The response of a finished alert: 1000 + the index of the clicked button, or 0 when none of
// ours was clicked.
int permissionAlertResponse(const QMessageBox& alert);

// Shows the alert modally, without a nested event loop, on a later turn of the main event loop
// (never inside the caller's turn) and answers the chosen action once. Main thread.
QCoro::Task<ScreenCapturePermissionAlertAction> presentPermissionAlertNonBlocking(
    PermissionState state);

}  // namespace tavrine
