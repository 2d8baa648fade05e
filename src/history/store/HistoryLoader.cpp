#include "history/store/HistoryLoader.h"

#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <memory>

#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "history/store/HistoryStorage.h"
#include "model/AppState.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

struct LoadOutcome {
    std::optional<HistoryLoadResult> result;
    HistoryStorageProblem problem;
    std::optional<QString> backupPath;  // set when a recovered file was kept before its rewrite
    bool backupFailed = false;
};

// Merges loaded records into the state: the ones whose ids it does not hold yet, in loaded order.
// Returns how many were added.
qsizetype mergeIntoState(AppState& state, const QList<ScreenshotItem>& loaded) {
    int duplicates = 0;
    const QList<ScreenshotItem> unique = HistoryStorage::removeDuplicateIDs(loaded, &duplicates);
    if (duplicates > 0)
        HistoryStorage::logger().info(QStringLiteral("Merged {} duplicate history items"),
                                      {static_cast<qint64>(duplicates)});
    QSet<QUuid> existing;
    for (const ScreenshotItem& item : state.recentScreenshots()) existing.insert(item.id);
    QList<ScreenshotItem> fresh;
    for (const ScreenshotItem& item : unique)
        if (!existing.contains(item.id)) fresh.append(item);
    if (fresh.isEmpty()) return 0;
    if (state.recentScreenshots().isEmpty())
        state.setRecentScreenshots(fresh);
    else
        state.appendScreenshots(fresh);
    return fresh.size();
}

void installEventHandler(AppState& state, const std::shared_ptr<HistoryPersistenceWorker>& worker) {
    std::weak_ptr<HistoryPersistenceWorker> weakWorker = worker;
    QPointer<AppState> guard(&state);
    worker->setEventHandler([guard, weakWorker](const HistoryPersistenceWorker::Event& event) {
        if (!guard) return;
        // The worker calls from its own thread; the state lives on the main thread.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, weakWorker, event] {
                if (!guard) return;
                AppState& s = *guard;
                switch (event.kind) {
                    case HistoryPersistenceWorker::Event::Kind::recordsFound: {
                        const qsizetype added = mergeIntoState(s, event.records);
                        QSet<QUuid> ids;
                        for (const ScreenshotItem& item : event.records) ids.insert(item.id);
                        // From now on the state's own snapshots hold these records.
                        if (auto w = weakWorker.lock()) w->acknowledgeFoundRecords(ids);
                        // The file has been read: the older copies are redundant, as after a load.
                        s.defaults().remove(AppState::historyDefaultsKey);
                        s.defaults().remove(AppState::legacyHistoryDefaultsKey);
                        if (added > 0) s.setStatusMessage(HistoryLoader::foundLaterStatusText());
                        break;
                    }
                    case HistoryPersistenceWorker::Event::Kind::fileKeptAside:
                        s.setStatusMessage(HistoryLoader::keptAsideStatusText(event.keptPath));
                        break;
                }
            },
            Qt::QueuedConnection);
    });
}

}  // namespace

QString HistoryLoader::unreadableStatusText() {
    return QStringLiteral(
        "Saved history could not be opened; it is kept and will not be overwritten.");
}

QString HistoryLoader::keptAsideStatusText(const QString& keptPath) {
    return QStringLiteral("Saved history could not be opened and was kept as ") +
           QFileInfo(keptPath).fileName() + QStringLiteral(".");
}

QString HistoryLoader::backupStatusText(const QString& backupPath) {
    return QStringLiteral(
               "Some history entries could not be read; the original file was kept as ") +
           QFileInfo(backupPath).fileName() + QStringLiteral(".");
}

QString HistoryLoader::foundLaterStatusText() {
    return QStringLiteral("Saved history loaded.");
}

QCoro::Task<bool> HistoryLoader::loadHistory(AppState& state) {
    assertMainThread("HistoryLoader::loadHistory");
    QPointer<AppState> guard(&state);
    const QString fileURL = state.historyFileURL();
    const std::optional<QByteArray> encrypted = state.defaults().data(AppState::historyDefaultsKey);
    const std::optional<QByteArray> legacy =
        state.defaults().data(AppState::legacyHistoryDefaultsKey);
    auto worker = std::dynamic_pointer_cast<HistoryPersistenceWorker>(state.historyPersistence());
    if (worker) installEventHandler(state, worker);

    auto readStorage = [fileURL, encrypted, legacy] {
        LoadOutcome out;
        out.result =
            HistoryStorage::loadHistoryFromStorage(fileURL, encrypted, legacy, &out.problem);
        if (out.result && out.result->source == HistoryLoadResult::Source::file &&
            out.result->recovered) {
            QString reason;
            out.backupPath = HistoryStorage::keepCopy(fileURL, QStringLiteral("bak"), &reason);
            if (!out.backupPath) {
                out.backupFailed = true;
                HistoryStorage::logger().error(
                    QStringLiteral("Could not keep a backup of the history file: {}"), {reason});
            }
        }
        return out;
    };
    QCoro::Task<LoadOutcome> reading = runInBackground(std::move(readStorage));
    LoadOutcome outcome = co_await reading;
    if (!guard) co_return false;

    if (!outcome.result) {
        // A file that could not be used stays unconfirmed: the worker reads it again before it
        // writes, and keeps it aside if it still cannot.
        if (outcome.problem.fileUnreadable) {
            state.setStatusMessage(unreadableStatusText());
            co_return false;
        }
        if (worker) worker->setFileVerified(fileURL);
        co_return true;
    }

    HistoryLoadResult& result = *outcome.result;
    mergeIntoState(state, result.items);

    bool save = false;
    QStringList mergedKeys;
    switch (result.source) {
        case HistoryLoadResult::Source::file:
            state.defaults().remove(AppState::historyDefaultsKey);
            state.defaults().remove(AppState::legacyHistoryDefaultsKey);
            save = result.recovered;
            break;
        case HistoryLoadResult::Source::defaultsEncrypted:
            // Removed by the worker once the file holding these records has been written.
            mergedKeys = {AppState::historyDefaultsKey, AppState::legacyHistoryDefaultsKey};
            save = true;
            break;
        case HistoryLoadResult::Source::defaultsLegacy:
            // The encrypted copy, if any, could not be read: it stays.
            mergedKeys = {AppState::legacyHistoryDefaultsKey};
            save = true;
            break;
    }
    if (worker) {
        worker->setMergedDefaultsKeys(mergedKeys);
        // Without a backup of a partly read file, the worker keeps one itself before the rewrite.
        if (!outcome.backupFailed) worker->setFileVerified(fileURL);
    } else {
        for (const QString& key : mergedKeys) state.defaults().remove(key);
    }
    if (outcome.backupPath) state.setStatusMessage(backupStatusText(*outcome.backupPath));
    if (save) state.saveHistory();
    co_return true;
}

void HistoryLoader::auditHistoryStoragePermissions(const AppState& state) {
    auditHistoryStoragePermissions(state.historyFileURL());
}

void HistoryLoader::auditHistoryStoragePermissions(const QString& historyFileURL) {
    const QStringList findings = HistoryCrypto::auditPayloadPermissions(historyFileURL);
    // Public: a finding names only our own history file and its modes, and is of no use redacted.
    for (const QString& finding : findings)
        HistoryStorage::logger().error(QStringLiteral("{}"), {pub(finding)});
    if (findings.isEmpty())
        HistoryStorage::logger().debug(QStringLiteral("History storage permission audit passed."));
}

}  // namespace tavrine
