#pragma once

#include <QString>

namespace tavrine::test {

// Points HOME and the XDG folders at a fresh private folder for this process, so no test reads
// or writes the developer's own files. Returns the folder.
QString isolateUserFolders();

// A fresh empty 0700 folder under the isolated home (unique per call).
QString makeTempFolder(const QString& prefix = QStringLiteral("t"));

}  // namespace tavrine::test
