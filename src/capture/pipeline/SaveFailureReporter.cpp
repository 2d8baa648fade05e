#include "capture/pipeline/SaveFailureReporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <algorithm>
#include <optional>

#include "capture/output/FileOrganizer.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Logger.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

namespace {

const Logger& pipelineLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("CapturePipeline"));
    return logger;
}

const QString kKeptPrefix = QStringLiteral("tavrine-");
const QString kKeptSuffix = QStringLiteral(".png");
const QString kSidecarSuffix = QStringLiteral(".json");
// A sidecar is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxSidecarBytes = 64 * 1024;

QString keptFileName() {
    return kKeptPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + kKeptSuffix;
}

// What the notice says of a kept file, beside it: "tavrine-<uuid>.json".
QString sidecarOf(const QString& keptPath) {
    QString path = keptPath;
    if (path.endsWith(kKeptSuffix)) path.chop(kKeptSuffix.size());
    return path + kSidecarSuffix;
}

void removeKeptFile(const QString& path) {
    if (path.isEmpty()) return;
    QFile::remove(path);
    QFile::remove(sidecarOf(path));
}

std::optional<QString> optionalString(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

}  // namespace

// One capture whose save failed, from the report until it is saved or its notice is closed.
struct SaveFailureReporter::Notice {
    QUuid id;
    // Its place among the notices by age: the lowest went up first.
    quint64 serial = 0;
    // The version of the capture kept, and what is needed to make it again from its pixels.
    quint64 generation = 0;
    CaptureContext context;
    std::optional<QString> ocrText;
    std::optional<QString> presetName;
    // The capture itself while anything else holds it.
    std::weak_ptr<ProcessedScreenshot> live;
    // Held until its pixels are in keptPath (for good when they cannot be put there).
    std::shared_ptr<ProcessedScreenshot> held;
    QString keptPath;
    // The size of the kept file, or what the version being kept is thought to take until its file
    // is written (its PNG bytes when known, else its pixels).
    qint64 keptBytes = 0;
    // Moves on with each version kept: a write of an older one is thrown away.
    quint64 keepSerial = 0;
    // The files written on the pool whose versions are still wanted, until the main thread takes
    // them in; shared with the writes. A quit or a newer version between a write's end and its
    // taking in throws the file away here: else it would stay behind, unknown, and be offered at
    // the next start beside the capture's own (with pixels a redaction may have masked since).
    struct Writes {
        QMutex mutex;
        quint64 wanted = 0;
        QStringList written;
    };
    std::shared_ptr<Writes> writes = std::make_shared<Writes>();

    // Another version is kept, or none: writes of the older ones are thrown away, those ended
    // and those to end. The serial of the version wanted.
    quint64 passOverWrites() {
        const QMutexLocker lock(&writes->mutex);
        writes->wanted = ++keepSerial;
        for (const QString& path : std::exchange(writes->written, {})) removeKeptFile(path);
        return keepSerial;
    }
    // What the notice says of the older notices let go to make room for it.
    QString note;

    QString folder;
    QString reason;
    std::optional<quint64> notification;
    std::unique_ptr<SaveFailureNoticeWindow> window;
    // A Save As is under way (its dialog is up).
    bool savingAs = false;
    // The notification went away while Save As ran (a service removes it when an action is
    // picked): shown again unless the capture was saved.
    bool notificationGoneDuringSave = false;
};

SaveFailureReporter::SaveFailureReporter(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

SaveFailureReporter::~SaveFailureReporter() {
    *m_alive = false;
    keepForNextStart();
}

bool SaveFailureReporter::writeSidecar(const Notice& notice) {
    QJsonObject o;
    o.insert(QStringLiteral("id"), notice.id.toString(QUuid::WithoutBraces));
    o.insert(QStringLiteral("generation"), QString::number(notice.generation));
    o.insert(QStringLiteral("folder"), notice.folder);
    o.insert(QStringLiteral("reason"), notice.reason);
    o.insert(QStringLiteral("mode"), notice.context.mode.toJson());
    if (notice.context.sourceAppName)
        o.insert(QStringLiteral("application"), *notice.context.sourceAppName);
    if (notice.context.sourceWindowTitle)
        o.insert(QStringLiteral("window"), *notice.context.sourceWindowTitle);
    if (notice.context.timestamp.isValid())
        o.insert(QStringLiteral("captured"),
                 QString::number(notice.context.timestamp.toMSecsSinceEpoch()));
    if (notice.presetName) o.insert(QStringLiteral("preset"), *notice.presetName);
    return writeFileAtomically(sidecarOf(notice.keptPath),
                               QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void SaveFailureReporter::keepForNextStart() {
    const QString folder = m_deps.keptFolder ? m_deps.keptFolder() : QString();
    int kept = 0;
    int lost = 0;
    const QList<QUuid> ids = m_notices.keys();
    for (const QUuid& id : ids) {
        const std::shared_ptr<Notice> notice = m_notices.take(id);
        if (notice->notification) m_deps.notifier.close(*std::exchange(notice->notification, {}));
        notice->window.reset();
        // A write under way throws its file away: the version it writes is written here.
        notice->passOverWrites();
        if (const std::shared_ptr<ProcessedScreenshot> held = std::exchange(notice->held, {})) {
            // The newest version is only in memory: written now, in place of the older file.
            const QString path =
                folder.isEmpty() ? QString() : folder + QLatin1Char('/') + keptFileName();
            bool written = false;
            if (!path.isEmpty()) {
                try {
                    const std::optional<QByteArray> cached = held->cachedPNGData();
                    written = writeExclusiveFile(path, cached ? *cached : held->pngData());
                } catch (...) {
                    written = false;
                }
            }
            // The older file holds pixels this version may have masked: it goes either way.
            removeKeptFile(std::exchange(notice->keptPath, written ? path : QString()));
        }
        if (notice->keptPath.isEmpty() || !writeSidecar(*notice)) {
            removeKeptFile(notice->keptPath);
            ++lost;
            continue;
        }
        ++kept;
    }
    if (kept > 0)
        pipelineLogger().info("{} captures whose save failed are kept for the next start",
                              {pub(kept)});
    if (lost > 0)
        pipelineLogger().error("{} captures whose save failed could not be kept for the next start",
                               {pub(lost)});
}

int SaveFailureReporter::offerKeptCaptures() {
    const QString folder = m_deps.keptFolder ? m_deps.keptFolder() : QString();
    if (folder.isEmpty()) return 0;
    QDir dir(folder);
    struct Found {
        QString path;
        QJsonObject said;
        QDateTime captured;
    };
    QList<Found> found;
    const QStringList pngs = dir.entryList({kKeptPrefix + QLatin1Char('*') + kKeptSuffix},
                                           QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : pngs) {
        Found f;
        f.path = dir.filePath(name);
        QFile sidecar(sidecarOf(f.path));
        if (sidecar.size() <= kMaxSidecarBytes && sidecar.open(QIODevice::ReadOnly))
            f.said = QJsonDocument::fromJson(sidecar.readAll()).object();
        if (const std::optional<QString> ms = optionalString(f.said, QStringLiteral("captured")))
            f.captured = QDateTime::fromMSecsSinceEpoch(ms->toLongLong());
        if (!f.captured.isValid()) f.captured = QFileInfo(f.path).lastModified();
        found.append(f);
    }
    // A sidecar without its capture tells of nothing.
    const QStringList sidecars = dir.entryList({kKeptPrefix + QLatin1Char('*') + kSidecarSuffix},
                                               QDir::Files | QDir::NoSymLinks);
    for (const QString& name : sidecars) {
        QString png = name;
        png.chop(kSidecarSuffix.size());
        if (!dir.exists(png + kKeptSuffix)) dir.remove(name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.captured < b.captured; });

    const QString saveDirectory = m_deps.saveDirectory ? m_deps.saveDirectory() : QString();
    QList<QUuid> offered;
    for (const Found& f : std::as_const(found)) {
        QUuid id = QUuid::fromString(f.said.value(QStringLiteral("id")).toString());
        if (id.isNull() || m_notices.contains(id)) id = QUuid::createUuid();
        auto notice = std::make_shared<Notice>();
        notice->id = id;
        notice->serial = ++m_lastNoticeSerial;
        notice->generation = f.said.value(QStringLiteral("generation")).toString().toULongLong();
        notice->context.mode =
            CaptureMode::fromJson(f.said.value(QStringLiteral("mode"))).value_or(CaptureMode::area);
        notice->context.sourceAppName = optionalString(f.said, QStringLiteral("application"));
        notice->context.sourceWindowTitle = optionalString(f.said, QStringLiteral("window"));
        notice->context.timestamp = f.captured;
        notice->presetName = optionalString(f.said, QStringLiteral("preset"));
        notice->keptPath = f.path;
        notice->keptBytes = QFileInfo(f.path).size();
        notice->folder = optionalString(f.said, QStringLiteral("folder")).value_or(saveDirectory);
        notice->reason = optionalString(f.said, QStringLiteral("reason"))
                             .value_or(QStringLiteral("the reason is unknown"));
        notice->note = keptSinceLastRunNote;
        m_notices.insert(id, notice);
        offered.append(id);
    }
    if (offered.isEmpty()) return 0;
    // Within the bounds, as when they were reported: the oldest go first.
    const int discarded = makeRoom(offered.last());
    if (discarded > 0) {
        const std::shared_ptr<Notice> newest = m_notices.value(offered.last());
        newest->note += QLatin1Char(' ') + discardedNote(discarded);
    }
    int shown = 0;
    for (const QUuid& id : std::as_const(offered)) {
        if (const std::shared_ptr<Notice> notice = m_notices.value(id)) {
            showWindow(notice);
            ++shown;
        }
    }
    pipelineLogger().info("{} captures whose save failed before the last quit are offered again",
                          {pub(shown)});
    return shown;
}

QString SaveFailureReporter::folderOf(std::exception_ptr error, const QString& saveDirectory) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const FileSystemError& e) {
        if (!e.folder().isEmpty()) return e.folder();
    } catch (...) {
    }
    return saveDirectory;
}

QString SaveFailureReporter::reasonOf(std::exception_ptr error) {
    QString reason;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const FileSystemError& e) {
        reason = e.reason();
    } catch (...) {
        reason = CaptureExecutionService::localizedDescription(std::current_exception());
    }
    reason = reason.trimmed();
    while (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
    return reason.isEmpty() ? QStringLiteral("the reason is unknown") : reason;
}

DesktopNotification SaveFailureReporter::notice(const QString& folder, const QString& reason,
                                                const QString& note) {
    DesktopNotification n;
    n.summary = QStringLiteral("Screenshot not saved");
    const QString failure = QStringLiteral("Tavrine could not save it in \u201c") + folder +
                            QStringLiteral("\u201d: ") + reason + QStringLiteral(".");
    const QString after = note.isEmpty() ? QString() : QLatin1Char(' ') + note;
    n.body = failure + QStringLiteral(" Choose Save As... to save it somewhere else.") + after;
    n.bodyWithoutActions = failure +
                           QStringLiteral(
                               " Choose another save folder in Preferences, then Save "
                               "in the Quick Access panel.") +
                           after;
    n.iconName = QStringLiteral("dialog-warning");
    // A click on the body saves as well: a service that draws the actions in a menu of its own
    // (dunst's "(A)") still saves with the click the user makes first.
    n.actions = {{saveAsActionKey, QStringLiteral("Save As...")},
                 {defaultActionKey, QStringLiteral("Save As...")}};
    // The only way back to the capture: it stays until the user acts on it.
    n.urgency = DesktopNotification::Urgency::critical;
    n.expires = false;
    return n;
}

QString SaveFailureReporter::discardedNote(int count) {
    if (count <= 0) return QString();
    if (count == 1)
        return QStringLiteral(
            "The oldest screenshot that could not be saved was discarded to make room.");
    return QStringLiteral(
               "The %1 oldest screenshots that could not be saved were discarded to "
               "make room.")
        .arg(count);
}

bool SaveFailureReporter::superseded(const ProcessedScreenshot& screenshot,
                                     std::exception_ptr error) const {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SupersededImageError&) {
        return true;
    } catch (...) {
    }
    return m_deps.acceptsPixelsOf && !m_deps.acceptsPixelsOf(screenshot);
}

int SaveFailureReporter::makeRoom(const QUuid& newest) {
    const auto withinBounds = [this] {
        qint64 bytes = 0;
        for (const std::shared_ptr<Notice>& notice : std::as_const(m_notices))
            bytes += notice->keptBytes;
        return m_notices.size() <= qMax(1, m_deps.maxKeptCaptures) && bytes <= m_deps.maxKeptBytes;
    };
    int discarded = 0;
    while (!withinBounds()) {
        std::shared_ptr<Notice> oldest;
        for (const std::shared_ptr<Notice>& notice : std::as_const(m_notices))
            if (notice->id != newest && !notice->savingAs &&
                (!oldest || notice->serial < oldest->serial))
                oldest = notice;
        if (!oldest) break;
        drop(oldest->id);
        ++discarded;
    }
    if (discarded > 0)
        pipelineLogger().info(
            "{} older captures whose save failed were let go with their notices to make room",
            {pub(discarded)});
    return discarded;
}

QString SaveFailureReporter::keptFile(const QUuid& id) const {
    const std::shared_ptr<Notice> notice = m_notices.value(id);
    return notice ? notice->keptPath : QString();
}

SaveFailureNoticeWindow* SaveFailureReporter::window(const QUuid& id) const {
    const std::shared_ptr<Notice> notice = m_notices.value(id);
    return notice ? notice->window.get() : nullptr;
}

std::shared_ptr<SaveFailureReporter::Notice> SaveFailureReporter::noticeFor(
    const std::shared_ptr<ProcessedScreenshot>& screenshot) {
    std::shared_ptr<Notice> notice = m_notices.value(screenshot->id());
    if (!notice) {
        notice = std::make_shared<Notice>();
        notice->id = screenshot->id();
        notice->serial = ++m_lastNoticeSerial;
        m_notices.insert(notice->id, notice);
        keep(notice, screenshot);
        notice->note = discardedNote(makeRoom(notice->id));
    } else if (screenshot->generation() > notice->generation) {
        keep(notice, screenshot);
    }
    return notice;
}

std::shared_ptr<SaveFailureReporter::Notice> SaveFailureReporter::failureNotice(
    const std::shared_ptr<ProcessedScreenshot>& screenshot, std::exception_ptr error) {
    if (!screenshot) return nullptr;
    // A late failure of pixels a saved redaction has masked since: the capture is on disk as
    // that redaction, and those pixels are not to be offered again.
    if (superseded(*screenshot, error)) {
        pipelineLogger().info("A failed save of a version a redaction has replaced is not told");
        return nullptr;
    }
    const QString saveDirectory = m_deps.saveDirectory ? m_deps.saveDirectory() : QString();
    const std::shared_ptr<Notice> notice = noticeFor(screenshot);
    notice->folder = folderOf(error, saveDirectory);
    notice->reason = reasonOf(error);
    return notice;
}

void SaveFailureReporter::report(std::shared_ptr<ProcessedScreenshot> screenshot,
                                 std::exception_ptr error) {
    const std::shared_ptr<Notice> notice = failureNotice(screenshot, error);
    if (!notice) return;
    if (notice->window) {
        notice->window->present(notice->folder, notice->reason);
        return;
    }
    if (notice->notification) m_deps.notifier.close(*std::exchange(notice->notification, {}));
    showNotification(notice);
}

void SaveFailureReporter::reportPickedSave(std::shared_ptr<ProcessedScreenshot> screenshot,
                                           std::exception_ptr error) {
    const std::shared_ptr<Notice> notice = failureNotice(screenshot, error);
    if (!notice) return;
    if (notice->notification) m_deps.notifier.close(*std::exchange(notice->notification, {}));
    showWindow(notice);
}

void SaveFailureReporter::imageReplaced(const std::shared_ptr<ProcessedScreenshot>& current) {
    if (!current) return;
    const std::shared_ptr<Notice> notice = m_notices.value(current->id());
    if (notice && current->generation() > notice->generation) keep(notice, current);
}

void SaveFailureReporter::keep(const std::shared_ptr<Notice>& notice,
                               const std::shared_ptr<ProcessedScreenshot>& screenshot) {
    notice->generation = screenshot->generation();
    notice->context = screenshot->context();
    notice->ocrText = screenshot->ocrText();
    notice->presetName = screenshot->presetName();
    notice->live = screenshot;
    notice->held = screenshot;
    const std::optional<QByteArray> knownPNG = screenshot->cachedPNGData();
    notice->keptBytes =
        knownPNG ? qint64(knownPNG->size()) : qint64(screenshot->cgImage().sizeInBytes());
    const quint64 serial = notice->passOverWrites();
    const QString folder = m_deps.keptFolder ? m_deps.keptFolder() : QString();
    if (folder.isEmpty()) {
        pipelineLogger().error(
            "No private folder: a capture whose save failed is kept in memory until its notice "
            "goes");
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Notice> weakNotice = notice;
    const QString path = folder + QLatin1Char('/') + keptFileName();
    spawn([alive, weakNotice, writes = notice->writes, screenshot, serial,
           path](CancelToken) -> QCoro::Task<void> {
        // Encoded (unless it already is) and written beside the app's other private files, 0600.
        // The size written, or -1 (also when its version was passed over meanwhile).
        auto write = [screenshot, path, writes, serial]() -> qint64 {
            const std::optional<QByteArray> cached = screenshot->cachedPNGData();
            QByteArray png;
            try {
                png = cached ? *cached : screenshot->pngData();
            } catch (...) {
                return -1;
            }
            if (!cached) screenshot->releaseCachedPNGData();
            if (!writeExclusiveFile(path, png)) return -1;
            QMutexLocker lock(&writes->mutex);
            if (writes->wanted != serial) {
                lock.unlock();
                removeKeptFile(path);
                return -1;
            }
            writes->written.append(path);
            return qint64(png.size());
        };
        QCoro::Task<qint64> writing = runInBackground(std::move(write));
        const qint64 size = co_await writing;
        const bool written = size >= 0;
        co_await resumeOnMainThread();
        const std::shared_ptr<Notice> notice = weakNotice.lock();
        if (alive.expired() || !notice || notice->keepSerial != serial) {
            if (written) removeKeptFile(path);
            co_return;
        }
        if (!written) {
            pipelineLogger().error(
                "A capture whose save failed could not be kept in the private folder; it stays "
                "in memory until its notice goes");
            co_return;
        }
        {
            const QMutexLocker lock(&writes->mutex);
            writes->written.removeAll(path);
        }
        removeKeptFile(std::exchange(notice->keptPath, path));
        notice->keptBytes = size;
        notice->held.reset();
    });
}

void SaveFailureReporter::showNotification(const std::shared_ptr<Notice>& entry) {
    DesktopNotification n = notice(entry->folder, entry->reason, entry->note);
    std::weak_ptr<bool> alive = m_alive;
    const QUuid id = entry->id;
    n.onAction = [this, alive, id](const QString& key) {
        if (alive.expired() || (key != saveAsActionKey && key != defaultActionKey)) return;
        saveByHand(id);
    };
    // Filled in below: the callbacks reach the reporter only while this is its notification.
    auto number = std::make_shared<quint64>(0);
    n.onClosed = [this, alive, id, number](DesktopNotification::ClosedReason reason) {
        if (!alive.expired()) notificationClosed(id, *number, reason);
    };
    // No notification service (openbox, i3, a bare window manager): our own window says it.
    n.onNotShown = [this, alive, id, number] {
        if (alive.expired()) return;
        const std::shared_ptr<Notice> current = m_notices.value(id);
        if (!current || current->notification != *number) return;
        current->notification.reset();
        pipelineLogger().info(
            "No desktop notification was shown; the failed save is told in a "
            "window");
        showWindow(current);
    };
    *number = m_deps.notifier.notify(std::move(n));
    entry->notification = *number;
}

void SaveFailureReporter::showWindow(const std::shared_ptr<Notice>& notice) {
    if (!notice->window) {
        if (!m_deps.makeWindow) {
            pipelineLogger().error("A failed save could not be told: no window to tell it in");
            drop(notice->id);
            return;
        }
        std::weak_ptr<bool> alive = m_alive;
        const QUuid id = notice->id;
        SaveFailureNoticeWindow::Actions actions;
        actions.saveAs = [this, alive, id] {
            if (!alive.expired()) saveByHand(id);
        };
        actions.closed = [this, alive, id] {
            if (!alive.expired()) windowClosed(id);
        };
        notice->window = m_deps.makeWindow(std::move(actions));
        notice->window->setSaveAsEnabled(!notice->savingAs);
    }
    notice->window->setOutcome(QString());
    notice->window->setNote(notice->note);
    notice->window->present(notice->folder, notice->reason);
}

void SaveFailureReporter::notificationClosed(const QUuid& id, quint64 number,
                                             DesktopNotification::ClosedReason reason) {
    const std::shared_ptr<Notice> notice = m_notices.value(id);
    if (!notice || notice->notification != number) return;
    notice->notification.reset();
    // Taken away as its action ran (a service removes a notification when one is picked): shown
    // again unless the capture is saved.
    if (notice->savingAs) {
        notice->notificationGoneDuringSave = true;
        return;
    }
    // Gone without a choice (expired, a click that only dismisses it, closed by another
    // program): the capture is not given up, and the notice stays in a window of our own.
    pipelineLogger().info(
        "The notification of a failed save went without a choice (reason {}); the failed save "
        "is told in a window",
        {pub(int(reason))});
    showWindow(notice);
}

void SaveFailureReporter::windowClosed(const QUuid& id) {
    const std::shared_ptr<Notice> notice = m_notices.value(id);
    if (!notice) return;
    // The window goes on a later turn of its own; the user has put the notice away.
    notice->window.reset();
    if (!notice->savingAs) drop(id);
}

QCoro::Task<std::shared_ptr<ProcessedScreenshot>> SaveFailureReporter::currentCapture(
    std::shared_ptr<Notice> notice) {
    if (notice->held) {
        std::shared_ptr<ProcessedScreenshot> held = notice->held;
        co_return held;
    }
    if (std::shared_ptr<ProcessedScreenshot> live = notice->live.lock();
        live && live->generation() == notice->generation)
        co_return live;
    const QString path = notice->keptPath;
    auto read = [path] { return imaging::decodeImageFile(path); };
    QCoro::Task<QImage> reading = runInBackground(std::move(read));
    const QImage image = co_await reading;
    co_await resumeOnMainThread();
    if (image.isNull())
        throw std::runtime_error("The screenshot is no longer available; capture it again.");
    auto made =
        std::make_shared<ProcessedScreenshot>(notice->id, image, notice->context, notice->ocrText);
    made->setPresetName(notice->presetName);
    // A version after the first is an edited image: made again as one, never as the capture's
    // first pixels, so that it is taken for what it is.
    std::shared_ptr<ProcessedScreenshot> current =
        notice->generation == 0 ? made : made->makeDerivedCopy(image);
    notice->live = current;
    notice->generation = current->generation();
    co_return current;
}

void SaveFailureReporter::saveByHand(const QUuid& id) {
    const std::shared_ptr<Notice> found = m_notices.value(id);
    // One Save As at a time: its dialog is up.
    if (!found || found->savingAs || !m_deps.saveAs) return;
    found->savingAs = true;
    found->notificationGoneDuringSave = false;
    if (found->window) {
        found->window->setOutcome(QString());
        found->window->setSaveAsEnabled(false);
    }
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<Notice> weakNotice = found;
    spawn([this, alive, weakNotice](CancelToken) -> QCoro::Task<void> {
        QString failure;
        bool saved = false;
        bool cancelled = false;
        std::shared_ptr<ProcessedScreenshot> screenshot;
        try {
            std::shared_ptr<Notice> notice = weakNotice.lock();
            if (!notice) co_return;
            QCoro::Task<std::shared_ptr<ProcessedScreenshot>> resolving =
                currentCapture(std::move(notice));
            screenshot = co_await resolving;
            if (alive.expired()) co_return;
            QCoro::Task<QString> saving = m_deps.saveAs(screenshot);
            co_await std::move(saving);
            saved = true;
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            failure = CaptureExecutionService::localizedDescription(std::current_exception());
        }
        if (alive.expired()) co_return;
        const std::shared_ptr<Notice> notice = weakNotice.lock();
        if (saved) {
            if (m_deps.saved) m_deps.saved(screenshot);
            if (m_deps.setStatus) m_deps.setStatus(QStringLiteral("Saved to disk"));
            if (notice) drop(notice->id);
            co_return;
        }
        if (!cancelled) {
            pipelineLogger().error(
                "Save As of a capture whose automatic save failed did not succeed");
            if (m_deps.setStatus) m_deps.setStatus(QStringLiteral("Save failed: ") + failure);
        }
        if (!notice) co_return;
        notice->savingAs = false;
        screenshot.reset();
        if (notice->window) {
            notice->window->setSaveAsEnabled(true);
            if (!cancelled) notice->window->setOutcome(QStringLiteral("Save failed: ") + failure);
        } else if (notice->notificationGoneDuringSave && !notice->notification) {
            // Its buttons went with it: shown again, still offering Save As.
            showNotification(notice);
        } else if (!notice->notification) {
            // The window was closed while the dialog was up.
            drop(notice->id);
        }
    });
}

void SaveFailureReporter::drop(const QUuid& id) {
    const std::shared_ptr<Notice> notice = m_notices.take(id);
    if (!notice) return;
    if (notice->notification) m_deps.notifier.close(*notice->notification);
    notice->window.reset();
    removeKeptFile(notice->keptPath);
    notice->held.reset();
    notice->passOverWrites();
}

}  // namespace tavrine
