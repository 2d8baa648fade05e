/*
 * Turns the payloads a source delivers into files and deletes old items from the folder that holds
 * them. start() runs on the main thread, hands folder preparation and pruning to a background job
 * and, when enabled, subscribes once that job is done. The tasks and the source's callback work on
 * copied values and two shared flags: m_alive tells a task whether the object still exists,
 * m_writing whether its subscription may still write. Pruning works relative to open folder
 * descriptors instead of rebuilding paths.
 */
#include "diagnostics/DiagnosticsReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

namespace {

// The static is built on first use, which C++ makes thread-safe; payload writes reach it from the
// source's thread.
const Logger& diagnosticsLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Diagnostics"));
    return logger;
}

// Each level of removeItem keeps a descriptor open, so the depth is bounded.
constexpr int maxTreeDepth = 32;

qint64 nanoseconds(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Removes name from folder: a whole subfolder tree, or a file or link itself. Never follows a
// link. Failures are ignored.
void removeItem(int folder, const QByteArray& name, int depth) {
    struct stat st {};
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(folder, name.constData(), 0);
        return;
    }
    // A folder at depth 32 stays, and so do its parents, because AT_REMOVEDIR fails on a folder
    // that is not empty.
    if (depth >= maxTreeDepth) return;
    // O_NOFOLLOW covers an entry swapped for a link after the fstatat above: the open fails and
    // nothing behind the link is touched.
    UniqueFd sub(
        ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return;
    if (const auto names = folderEntryNames(sub))
        for (const QByteArray& child : *names) removeItem(sub.get(), child, depth + 1);
    sub.reset();
    ::unlinkat(folder, name.constData(), AT_REMOVEDIR);
}

// Writes each payload into folder; the clock and the UUIDs name the files. Any thread.
void writePayloadFiles(const QString& folder, const QList<QByteArray>& payloads, Clock& clock,
                       const std::function<QString()>& makeUUID) {
    for (const QByteArray& data : payloads) {
        // The clock is read for each payload, but names have whole seconds, so two payloads of one
        // second differ just by their UUID part.
        const QString name = DiagnosticsReporter::payloadFileName(clock.now(), makeUUID());
        QString error;
        // The file is owner-only from its creation: a temporary file made 0600, then renamed.
        if (writeFileAtomically(folder + QLatin1Char('/') + name, data, &error)) {
            diagnosticsLogger().info("Wrote diagnostic payload to {}", {pub(name)});
        } else {
            // A failed write is logged and the loop goes on to the next payload.
            diagnosticsLogger().error("Failed to write diagnostic payload: {}", {error});
        }
    }
}

}  // namespace

DiagnosticsReporter::DiagnosticsReporter(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
    // The other methods use these four without checking them again.
    if (!m_deps.source || !m_deps.clock || !m_deps.applicationSupportDirectory || !m_deps.makeUUID)
        throw std::invalid_argument(
            "DiagnosticsReporter needs its payload source, clock, data folder and UUIDs");
}

std::optional<QString> DiagnosticsReporter::dataFolder() {
    const QString path = paths::applicationSupportDirectory();
    // An empty path must not pass as a base: diagnosticsDirectory() would turn it into
    // "/diagnostics" at the file system root.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

QString DiagnosticsReporter::newUUID() {
    // Without braces, since payloadFileName() takes the first 8 characters and a brace would be
    // one of them.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

DiagnosticsReporter::~DiagnosticsReporter() {
    *m_alive = false;
}

std::optional<QString> DiagnosticsReporter::diagnosticsDirectory() const {
    const std::optional<QString> base = m_deps.applicationSupportDirectory();
    if (!base) return std::nullopt;
    return QDir::cleanPath(*base + QStringLiteral("/diagnostics"));
}

QString DiagnosticsReporter::payloadFileName(const QDateTime& time, const QString& uuid) {
    QString stamp = time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
    stamp.replace(QLatin1Char(':'), QLatin1Char('-'));
    return QStringLiteral("diagnostic-") + stamp + QLatin1Char('-') + uuid.left(8).toUpper() +
           QStringLiteral(".json");
}

bool DiagnosticsReporter::prepareFolder(const QString& folder) {
    const QFileInfo info(folder);
    if (!ensureDirectory(info.path())) return false;
    FolderWalk walk = openSubfolders(openFolder(info.path(), Links::refuse), {info.fileName()});
    if (walk.outcome != FolderWalk::Outcome::opened) return false;
    // Changing the mode through the descriptor affects the very folder that was opened, whatever
    // its path names by now; a folder at 0755 becomes 0700.
    return ::fchmod(walk.folder.get(), 0700) == 0;
}

void DiagnosticsReporter::setEnabled(bool enabled) {
    assertMainThread("DiagnosticsReporter::setEnabled");
    if (!m_started) return;
    if (enabled) {
        start(true);
        return;
    }
    // Lowered before unsubscribing, so a callback that starts meanwhile drops its payloads. The
    // callback and the start task hold their own pointer to the flag; the reset below releases
    // just ours.
    if (m_writing) m_writing->store(false);
    m_writing.reset();
    m_startTask.cancel();
    if (m_subscribed) {
        m_subscribed = false;
        m_deps.source->unsubscribe();
    }
    diagnosticsLogger().info("Diagnostics recorder stopped: disabled by preference");
    m_deps.source->discardRecords();
}

void DiagnosticsReporter::start(bool enabled) {
    assertMainThread("DiagnosticsReporter::start");
    // Set even when disabled, so that a later setEnabled(true) is acted on.
    m_started = true;
    if (!enabled) {
        diagnosticsLogger().info("Diagnostics recorder not started: disabled by preference");
        // What the source recorded while the user allowed it is not kept once they do not.
        m_deps.source->discardRecords();
        pruneWithoutSubscribing();
        return;
    }
    if (m_subscribed) return;
    // Set before the folder is ready, so a second start(true) in the meantime returns above.
    // isSubscribed() can therefore be true before the source's subscribe() has been called.
    m_subscribed = true;
    // A fresh flag per start: raising the old one again would revive a task or callback that
    // setEnabled(false) had stopped.
    auto writing = std::make_shared<std::atomic<bool>>(true);
    m_writing = writing;

    const std::optional<QString> folder = diagnosticsDirectory();
    // The clock and the source are carried on as bare pointers, so both must outlive the task and
    // the callback.
    Clock* clock = m_deps.clock;
    const QDateTime now = clock->now();
    std::function<QString()> makeUUID = m_deps.makeUUID;
    DiagnosticPayloadSource* source = m_deps.source;
    std::shared_ptr<bool> alive = m_alive;
    DiagnosticsReporter* self = this;
    m_startTask = spawn([folder, now, clock, makeUUID, source, alive, self,
                         writing](CancelToken) -> QCoro::Task<void> {
        bool ready = false;
        if (folder) {
            auto prepare = [folder, now] {
                const bool ok = prepareFolder(*folder);
                // Pruning waits for prepareFolder() to succeed, so a refused folder loses nothing.
                if (ok) pruneOldPayloads(*folder, now, retentionDays);
                return ok;
            };
            auto job = runInBackground(std::move(prepare));
            ready = co_await job;
        }
        // Turned off meanwhile: not subscribed.
        if (!*alive || !writing->load()) co_return;
        // Payloads arrive on the source's thread and are written there, unless diagnostics
        // were turned off since.
        source->subscribe([folder, ready, clock, makeUUID, writing](QList<QByteArray> payloads) {
            if (!folder || !writing->load()) return;  // no data folder, or turned off
            // The source is subscribed even when preparation failed; ready is a copy, so the
            // failure lasts as long as this subscription, with one error line per payload.
            if (!ready) {
                for (qsizetype i = 0; i < payloads.size(); ++i)
                    diagnosticsLogger().error("Failed to write diagnostic payload: {}",
                                              {QStringLiteral("the folder is not usable")});
                return;
            }
            writePayloadFiles(*folder, payloads, *clock, makeUUID);
        });
        // Using self is covered by the alive check above, as nothing suspends in between. A start
        // that was turned off meanwhile returns there without this signal.
        Q_EMIT self->started();
    });
}

void DiagnosticsReporter::pruneWithoutSubscribing() {
    // Files written while the user allowed diagnostics still go after 30 days; nothing is
    // created for them, so a folder that is missing stays missing.
    const std::optional<QString> folder = diagnosticsDirectory();
    const QDateTime now = m_deps.clock->now();
    std::shared_ptr<bool> alive = m_alive;
    DiagnosticsReporter* self = this;
    // Kept in the same handle as an enabled start, so setEnabled(false) cancels this task too.
    m_startTask = spawn([folder, now, alive, self](CancelToken) -> QCoro::Task<void> {
        if (folder) {
            auto prune = [folder, now] { pruneOldPayloads(*folder, now, retentionDays); };
            auto job = runInBackground(std::move(prune));
            co_await job;
        }
        if (*alive) Q_EMIT self->started();
    });
}

void DiagnosticsReporter::writePayloads(const QString& folder,
                                        const QList<QByteArray>& payloads) const {
    // m_writing is not consulted here; a direct call writes whatever the setting is.
    writePayloadFiles(folder, payloads, *m_deps.clock, m_deps.makeUUID);
}

void DiagnosticsReporter::pruneOldPayloads(const QString& folder, const QDateTime& now, int days) {
    // In nanoseconds, to compare with st_mtim at full precision. With 30 days and now at
    // 1,800,000,000,000 ms, 2,592,000,000 ms come off, giving 1,797,408,000,000 ms, then times
    // 1,000,000, which still fits 64 bits.
    const qint64 cutoff =
        (now.toMSecsSinceEpoch() - static_cast<qint64>(days) * 86'400'000LL) * 1'000'000LL;
    const UniqueFd dir = openFolder(folder, Links::refuse);
    if (!dir.valid()) return;
    // The names are collected before anything is removed, so deleting does not disturb the
    // listing.
    const auto names = folderEntryNames(dir);
    if (!names) return;
    for (const QByteArray& name : *names) {
        struct stat st {};
        if (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // An item exactly at the cutoff stays. A subfolder is judged by its own time alone and
        // goes with all its contents, newer files included.
        if (nanoseconds(st.st_mtim) < cutoff) removeItem(dir.get(), name, 0);
    }
}

}  // namespace tavrine
