#pragma once

#include <QString>

namespace tavrine::filemanager {

// Opening and revealing saved files. Main thread.

// True when the path names an existing regular file (links followed) whose content type is an
// image.
bool isRegularImageFile(const QString& path);

// Opens a regular image file in its default application through the desktop's URL handler; no
// shell is involved. Anything else is refused (false).
bool openImageFile(const QString& path);

// Asks the desktop's file manager over the session bus (org.freedesktop.FileManager1.ShowItems)
// to show the folder of the file with the file selected; where no file manager offers that
// service, opens the folder through the desktop's URL handler. False when neither can be done
// (not a regular file, no such service and no URL handler).
bool revealFile(const QString& path);

}  // namespace tavrine::filemanager
