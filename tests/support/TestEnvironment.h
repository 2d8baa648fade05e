#pragma once

#include <QString>

namespace tavrine::test {

// Points HOME and the XDG folders at a fresh private folder for this process, so no test reads
// or writes the developer's own files. Returns the folder.
QString isolateUserFolders();

// A fresh empty 0700 folder under the isolated home (unique per call).
QString makeTempFolder(const QString& prefix = QStringLiteral("t"));

// How long an end-to-end test waits for something it expects (a window, a log line, a file, a
// process ending) before it calls it missing. A passing test never waits it out, so the figure is
// set for a machine busy with other builds, where a launch alone can take half a minute.
inline constexpr int kEventWaitMs = 90000;

}  // namespace tavrine::test
