#pragma once

#include <QByteArray>
#include <QString>

namespace tavrine {

// Writes data to path atomically: a temporary file in the same folder, created 0600 from the
// start, written, synced, then renamed over path. On failure nothing is left behind and the old
// file is untouched. errorOut receives a reason.
bool writeFileAtomically(const QString& path, const QByteArray& data, QString* errorOut = nullptr);

// Creates the folder and its missing parents; folders created here get mode 0700. An existing
// folder keeps its mode.
bool ensureDirectory(const QString& path, QString* errorOut = nullptr);

}  // namespace tavrine
