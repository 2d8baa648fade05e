#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/concurrency/Tasks.h"
#include "platform/diagnostics/DiagnosticPayloadSource.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

// Keeps the diagnostic payloads of the source as JSON files in the diagnostics folder
// ($XDG_DATA_HOME/Tavrine/diagnostics, 0700), one file per payload, owner-only from its creation,
// removed after 30 days. Written only when the user allowed it, pruned at every start whatever
// the setting; nothing is sent anywhere. Started at launch from the main thread, then told when
// the user turns the setting over; the folder, the pruning and the writes happen off it.
class DiagnosticsReporter final : public QObject {
    Q_OBJECT
public:
    // All required: a missing one is refused with std::invalid_argument.
    struct Dependencies {
        DiagnosticPayloadSource* source = nullptr;
        Clock* clock = nullptr;
        // The app's data folder; nullopt when there is none.
        std::function<std::optional<QString>()> applicationSupportDirectory;
        // A new UUID's text form.
        std::function<QString()> makeUUID;
    };

    // The production data folder (paths::applicationSupportDirectory()) and UUIDs (QUuid), for
    // the composition root.
    static std::optional<QString> dataFolder();
    static QString newUUID();

    static constexpr int retentionDays = 30;

    explicit DiagnosticsReporter(Dependencies dependencies, QObject* parent = nullptr);
    ~DiagnosticsReporter() override;

    // Disabled: one info line, the source discards what it recorded, and the folder is pruned
    // (never created). Enabled, the first time: prunes the folder and then subscribes to the
    // source. Either way the folder loses what is older than 30 days at every start. Main thread.
    void start(bool enabled);
    // The setting turned over while the application runs (nothing before start, which reads
    // it). Off: recording stops at once (the source unsubscribed, so no watchdog and no crash
    // handler), no payload is written any more, even one already on its way, and the source
    // discards its records; payload files already written stay, as at a start with it off. On:
    // recording starts as at a launch with it on. Main thread.
    void setEnabled(bool enabled);
    bool isSubscribed() const { return m_subscribed; }

    // Writes each payload into folder under a new name. Any thread.
    void writePayloads(const QString& folder, const QList<QByteArray>& payloads) const;

    // Removes every item of folder (files, links, whole subfolders) whose own modification time
    // is earlier than now minus days; symbolic links are removed, never followed. Any thread.
    static void pruneOldPayloads(const QString& folder, const QDateTime& now, int days);

    // "diagnostic-2026-12-13T19-04-53Z-E621E1F8.json" for that time and UUID.
    static QString payloadFileName(const QDateTime& time, const QString& uuid);
    // Creates folder's missing parts 0700 and sets an existing folder to 0700; false when it
    // is not a folder of ours (a link, for one).
    static bool prepareFolder(const QString& folder);

    // The diagnostics folder: the data folder's "diagnostics", or nullopt.
    std::optional<QString> diagnosticsDirectory() const;

Q_SIGNALS:
    // The start's pruning (and, enabled, the folder's preparation and the subscription) has
    // finished.
    void started();

private:
    void pruneWithoutSubscribing();

    Dependencies m_deps;
    bool m_started = false;
    bool m_subscribed = false;
    // Whether payloads of the current subscription are still written; a new flag per start.
    std::shared_ptr<std::atomic<bool>> m_writing;
    TaskHandle m_startTask;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
