#pragma once

#include <QCoroTask>
#include <QString>

namespace tavrine {

class AppState;

// The history's launch-time work on the application state: loading (with the migration from
// the older user-defaults copies) and the permission audit of the history file. AppState's
// loadHistory and auditHistoryStoragePermissions are these; main thread only.
class HistoryLoader {
public:
    HistoryLoader() = delete;

    // Reads the stored history off the main thread and merges the records whose ids the list does
    // not hold yet (appended after the records already there, no length limit; an id repeated in
    // storage is taken once). Then retires what was merged: the file makes both older copies
    // redundant; a migrated copy is written to the file at once and removed by the worker once the
    // write succeeded. A file rebuilt record by record is kept as a backup beside the rewritten
    // one. A file that cannot be read is never overwritten: the status line says so, and the
    // worker reads it again before its first write (and keeps it aside if it still cannot).
    // True when the history was read, or there was none; false when a stored history could not
    // be read, so that nothing else is kept to the list of its screenshots.
    static QCoro::Task<bool> loadHistory(AppState& state);

    // Logs each permission finding about the history file at error level, or a debug line when
    // there is none. Repairs nothing.
    static void auditHistoryStoragePermissions(const AppState& state);
    static void auditHistoryStoragePermissions(const QString& historyFileURL);

    // Status-line texts.
    static QString unreadableStatusText();
    static QString keptAsideStatusText(const QString& keptPath);
    static QString backupStatusText(const QString& backupPath);
    static QString foundLaterStatusText();
};

}  // namespace tavrine
