/*
 * Keeps the screenshot history and capture state in memory, announces changes through Qt signals
 * and gets the history to disk. An edit to a record finds it by UUID with indexOf, changes it in
 * place, notifies and calls scheduleSave, whose timer leads to saveHistory and from there to a
 * background task on the persistence worker. Preview phases and personal-data results live in two
 * maps keyed by the same UUIDs, and embeddings in a separate store, so removing a record has to
 * clean those up as well. At shutdown flushHistoryOnTermination must run before destruction,
 * because the destructor drops a waiting write.
 */
#include "model/AppState.h"

#include <QSet>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/TextTrimming.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

// Compares the four numbers exactly, whereas QRectF's own == is a fuzzy comparison that would
// treat a tiny change of the area as none.
bool sameRect(const std::optional<QRectF>& a, const std::optional<QRectF>& b) {
    // With at least one side absent, the two are the same only when both are absent.
    if (!a || !b) return !a && !b;
    return a->x() == b->x() && a->y() == b->y() && a->width() == b->width() &&
           a->height() == b->height();
}

}  // namespace

// Keeps references to the defaults, clock and scheduler, so these three must outlive this object.
// The worker and the embedding store are shared and may be null: saves then only log an error, and
// embedding removal does nothing.
AppState::AppState(UserDefaults& defaults, std::optional<QString> historyFileURL,
                   std::shared_ptr<HistoryPersisting> historyPersistence,
                   std::shared_ptr<EmbeddingStoring> embeddingStore, Clock& clock,
                   Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      m_embeddingStore(std::move(embeddingStore)),
      m_defaults(defaults),
      m_historyFileURL(historyFileURL
                           ? *historyFileURL
                           : paths::applicationSupportDirectory() + QStringLiteral("/history.enc")),
      m_historyPersistence(std::move(historyPersistence)),
      m_clock(clock),
      m_scheduler(scheduler) {}

// Both timer callbacks capture a bare this, so they must not fire once the object is gone. A
// debounced save still waiting is cancelled, not written.
AppState::~AppState() {
    m_saveTask.cancel();
    m_lastScreenshotTimer.cancel();
}

// The local static is built on the first call and shared by later ones.
const Logger& AppState::logger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("AppState"));
    return logger;
}

// --- Fields -----------------------------------------------------------------------------------

void AppState::setRecentScreenshots(const QList<ScreenshotItem>& items) {
    assertMainThread("AppState::setRecentScreenshots");
    // Compared before the assignment overwrites the old list. Neither the 50-record limit nor a
    // save is applied here.
    const bool same = m_recentScreenshots == items;
    m_recentScreenshots = items;
    if (!same) Q_EMIT recentScreenshotsChanged();
}

// Replacing a screenshot restarts its lifetime. With A set at 0 s and B at 200 s, A's timer is
// cancelled and B is released at 500 s, not at 300 s.
void AppState::setLastScreenshot(std::shared_ptr<ProcessedScreenshot> screenshot) {
    assertMainThread("AppState::setLastScreenshot");
    m_lastScreenshot = std::move(screenshot);
    // Directly connected slots run while the previous screenshot's timer is still held, so
    // hasLastScreenshotTimer does not yet describe the new screenshot.
    Q_EMIT lastScreenshotChanged();

    // The old timer has to go before a new one starts, or it would release the newer screenshot
    // early. On expiry the callback comes back through here with null, which clears the handle and
    // starts no new timer.
    if (m_lastScreenshotTimer.isValid()) {
        m_lastScreenshotTimer.cancel();
        m_lastScreenshotTimer = TimerHandle();
        Q_EMIT lastScreenshotTimerChanged();
    }
    if (m_lastScreenshot) {
        m_lastScreenshotTimer = m_scheduler.schedule(lastScreenshotLifetime, [this] {
            // The spent timer is cleared by the setter that releases the screenshot.
            setLastScreenshot(nullptr);
        });
        Q_EMIT lastScreenshotTimerChanged();
    }
}

void AppState::setIsCapturing(bool value) {
    if (m_isCapturing == value) return;
    // Stored before the signal, as in the setters below, so a slot that reads the value back sees
    // the new one.
    m_isCapturing = value;
    Q_EMIT isCapturingChanged();
}

void AppState::setCurrentCaptureRequestID(const std::optional<QUuid>& value) {
    if (m_currentCaptureRequestID == value) return;
    m_currentCaptureRequestID = value;
    Q_EMIT currentCaptureRequestIDChanged();
}

void AppState::setHasScreenRecordingPermission(bool value) {
    if (m_hasScreenRecordingPermission == value) return;
    m_hasScreenRecordingPermission = value;
    Q_EMIT hasScreenRecordingPermissionChanged();
}

void AppState::setStatusMessage(const QString& text) {
    assertMainThread("AppState::setStatusMessage");
    // A copy is needed, as the member is overwritten next and the old text is used twice below.
    const QString old = m_statusMessage;
    m_statusMessage = text;
    if (text != old) Q_EMIT statusMessageChanged();

    const QString trimmed = text.trimmed();
    // Blank text clears the status line but leaves no recent entry. It also becomes the previous
    // text, so "Saved", "", "Saved" records two entries.
    if (trimmed.isEmpty()) return;
    // Compared with the previous text as it was stored, untrimmed.
    if (trimmed == old) return;
    m_recentStatusMessages.prepend(
        RecentStatusMessage{QUuid::createUuid(), trimmed, m_clock.now()});
    Q_EMIT recentStatusMessagesChanged();
    // The eleventh entry is inserted and announced first, then the oldest is cut and the signal
    // sent again, so a slot can briefly see 11 entries.
    if (m_recentStatusMessages.size() > maxRecentStatusMessages) {
        m_recentStatusMessages.resize(maxRecentStatusMessages);
        Q_EMIT recentStatusMessagesChanged();
    }
}

void AppState::setTransientStatusMessage(const QString& text) {
    assertMainThread("AppState::setTransientStatusMessage");
    if (text == m_statusMessage) return;
    // This text also counts as the previous one for setStatusMessage: passing the same trimmed
    // text there next adds no recent entry.
    m_statusMessage = text;
    Q_EMIT statusMessageChanged();
}

void AppState::reportOutcome(const QString& text) {
    setStatusMessage(text);
    // Sent even when the status line already held this text, with the text as given, untrimmed.
    // Blank text only clears the status line.
    if (!text.trimmed().isEmpty()) Q_EMIT outcomeReported(text);
}

void AppState::setIsCountingDown(bool value) {
    if (m_isCountingDown == value) return;
    m_isCountingDown = value;
    Q_EMIT isCountingDownChanged();
}

void AppState::setCountdownRemaining(int value) {
    if (m_countdownRemaining == value) return;
    m_countdownRemaining = value;
    Q_EMIT countdownRemainingChanged();
}

void AppState::setLastCapturePreviewPhase(CapturePreviewPhase phase) {
    if (m_lastCapturePreviewPhase == phase) return;
    m_lastCapturePreviewPhase = phase;
    Q_EMIT lastCapturePreviewPhaseChanged();
}

void AppState::setLastCapturePreviewScreenshotID(const std::optional<QUuid>& id) {
    if (m_lastCapturePreviewScreenshotID == id) return;
    m_lastCapturePreviewScreenshotID = id;
    Q_EMIT lastCapturePreviewScreenshotIDChanged();
}

void AppState::setLastCaptureRect(const std::optional<QRectF>& rect) {
    if (sameRect(m_lastCaptureRect, rect)) return;
    m_lastCaptureRect = rect;
    Q_EMIT lastCaptureRectChanged();
}

void AppState::setLastPIIResult(const std::optional<PIIDetectionResult>& result) {
    m_lastPIIResult = result;
    Q_EMIT lastPIIResultChanged();
}

// --- Per-screenshot state ---------------------------------------------------------------------

void AppState::setPreviewPhase(CapturePreviewPhase phase, const QUuid& screenshotID) {
    assertMainThread("AppState::setPreviewPhase");
    m_previewPhasesByScreenshotID.insert(screenshotID, phase);
    Q_EMIT previewPhasesByScreenshotIDChanged();
    // The ID is set before the phase, so a slot on the phase signal already reads the matching ID.
    setLastCapturePreviewScreenshotID(screenshotID);
    setLastCapturePreviewPhase(phase);
}

void AppState::setPIIResult(const PIIDetectionResult& result) {
    assertMainThread("AppState::setPIIResult");
    // Filed under the result's own screenshotID, replacing an earlier result for that screenshot.
    // The ID is not checked against the history.
    m_piiResultsByScreenshotID.insert(result.screenshotID, result);
    Q_EMIT piiResultsByScreenshotIDChanged();
    setLastPIIResult(result);
}

// Drops the map entries for one screenshot and notifies for both maps, even if neither held the
// ID. The "last" fields are reset only when they refer to this screenshot; those of another one
// stay.
void AppState::forgetScreenshotState(const QUuid& screenshotID) {
    m_previewPhasesByScreenshotID.remove(screenshotID);
    Q_EMIT previewPhasesByScreenshotIDChanged();
    m_piiResultsByScreenshotID.remove(screenshotID);
    Q_EMIT piiResultsByScreenshotIDChanged();
    if (m_lastCapturePreviewScreenshotID == screenshotID) {
        setLastCapturePreviewScreenshotID(std::nullopt);
        // Back to the phase the member starts with, matching the absence of an ID.
        setLastCapturePreviewPhase(CapturePreviewPhase::rawPreviewReady);
    }
    if (m_lastPIIResult && m_lastPIIResult->screenshotID == screenshotID)
        setLastPIIResult(std::nullopt);
}

// --- History list -----------------------------------------------------------------------------

qsizetype AppState::indexOf(const QUuid& id) const {
    // A linear scan that returns the first match. Callers treat -1 as a record already gone and
    // leave the list alone.
    for (qsizetype i = 0; i < m_recentScreenshots.size(); ++i)
        if (m_recentScreenshots.at(i).id == id) return i;
    return -1;
}

void AppState::addScreenshot(const ScreenshotItem& fresh) {
    assertMainThread("AppState::addScreenshot");
    const qsizetype i = indexOf(fresh.id);
    if (i < 0) {
        // The new record goes to index 0, so the limit applied next cuts from the other end and
        // cannot remove it.
        m_recentScreenshots.prepend(fresh);
        Q_EMIT recentScreenshotsChanged();
        enforceHistoryLimit();
        scheduleSave();
        // Sent last, so that listeners find the list already cut to the limit and the save
        // scheduled.
        Q_EMIT screenshotAdded(fresh.id);
        return;
    }
    // The merge starts from the stored record, so fields not assigned below, such as tags and
    // recognised text, survive. The record keeps its place in the list, and screenshotAdded is not
    // sent.
    ScreenshotItem merged = m_recentScreenshots.at(i);
    merged.filePath = fresh.filePath;
    merged.fileName = fresh.fileName;
    // A fresh record without a preset name must not erase the stored one.
    if (fresh.presetName) merged.presetName = fresh.presetName;
    merged.width = fresh.width;
    merged.height = fresh.height;
    // A title the user gave survives the enrichment adding the screenshot again.
    if (!merged.title) merged.title = fresh.title;
    m_recentScreenshots[i] = merged;
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::appendScreenshots(const QList<ScreenshotItem>& items) {
    assertMainThread("AppState::appendScreenshots");
    if (items.isEmpty()) return;
    // UUIDs are not matched against the list. A repeated one would give two records, of which
    // indexOf reaches only the first. The list may exceed 50 until the next new screenshot: 51
    // records then become 52 and are cut to 50.
    m_recentScreenshots.append(items);
    Q_EMIT recentScreenshotsChanged();
}

void AppState::enforceHistoryLimit() {
    if (m_recentScreenshots.size() <= maxRecentItems) return;
    // Copied before the resize discards them, since their IDs are needed for the clean-up. With 52
    // records this takes indexes 50 and 51.
    const QList<ScreenshotItem> removed = m_recentScreenshots.mid(maxRecentItems);
    m_recentScreenshots.resize(maxRecentItems);
    Q_EMIT recentScreenshotsChanged();

    QSet<QUuid> ids;
    for (const ScreenshotItem& item : removed) {
        forgetScreenshotState(item.id);
        ids.insert(item.id);
    }
    // One removal for the whole batch instead of a task per record.
    removeEmbeddings(std::move(ids));

    // forgetScreenshotState has already reset the fields that named a cut record. This also resets
    // a last ID that has no entry in the map, as when it was set directly through its own setter.
    if (m_lastCapturePreviewScreenshotID &&
        !m_previewPhasesByScreenshotID.contains(*m_lastCapturePreviewScreenshotID)) {
        setLastCapturePreviewScreenshotID(std::nullopt);
        setLastCapturePreviewPhase(CapturePreviewPhase::rawPreviewReady);
    }
    if (m_lastPIIResult && !m_piiResultsByScreenshotID.contains(m_lastPIIResult->screenshotID))
        setLastPIIResult(std::nullopt);
}

void AppState::removeEmbeddings(QSet<QUuid> ids) {
    if (!m_embeddingStore || ids.isEmpty()) return;
    // The task owns a reference to the store and its own set of IDs and does not use this, so it
    // does not depend on this object's lifetime.
    spawn([store = m_embeddingStore, ids = std::move(ids)](CancelToken) -> QCoro::Task<void> {
        co_await store->remove(ids);
    });
}

void AppState::deleteScreenshot(const QUuid& id) {
    assertMainThread("AppState::deleteScreenshot");
    const qsizetype i = indexOf(id);
    // An unknown ID ends here with no signal, no clean-up and no save.
    if (i < 0) return;
    m_recentScreenshots.removeAt(i);
    Q_EMIT recentScreenshotsChanged();
    forgetScreenshotState(id);
    removeEmbeddings({id});
    scheduleSave();
}

void AppState::renameScreenshot(const QUuid& id, const QString& title) {
    assertMainThread("AppState::renameScreenshot");
    const QString trimmed = trimmedSpacesAndTabs(title);
    // A title that trims to nothing keeps the current one, so renaming cannot remove a title.
    if (trimmed.isEmpty()) return;
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    m_recentScreenshots[i].title = trimmed;
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::addTag(const QUuid& id, const QString& tag) {
    assertMainThread("AppState::addTag");
    const QString trimmed = trimmedSpacesAndTabs(tag);
    if (trimmed.isEmpty()) return;
    const QString lower = trimmed.toLower();
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    QStringList& tags = m_recentScreenshots[i].tags;
    // Tags are compared without regard to case and the first spelling wins: with "Invoice"
    // present, adding "invoice" changes nothing in the list, though the signal and the save still
    // follow.
    const bool present = std::any_of(tags.begin(), tags.end(),
                                     [&](const QString& t) { return t.toLower() == lower; });
    if (!present) tags.append(trimmed);
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::removeTag(const QUuid& id, const QString& tag) {
    assertMainThread("AppState::removeTag");
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    // Exact match, case included, unlike addTag: "invoice" does not remove "Invoice", so pass the
    // tag as stored.
    m_recentScreenshots[i].tags.removeAll(tag);
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::applyMetadata(const ScreenshotMetadata& metadata, const QUuid& id) {
    assertMainThread("AppState::applyMetadata");
    const qsizetype i = indexOf(id);
    // Metadata that arrives after its screenshot was deleted is dropped.
    if (i < 0) return;
    ScreenshotItem& item = m_recentScreenshots[i];
    item.smartFileName = metadata.smartFileName;
    item.summary = metadata.summary;
    // Replaces the earlier generated tags as a whole. The user's own tags are in a separate field
    // and are untouched.
    item.autoTags = metadata.tags;
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::setEmbeddingVersion(qint64 version, const QUuid& id) {
    assertMainThread("AppState::setEmbeddingVersion");
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    // Changes only the number in the record; the embedding store is not touched here.
    m_recentScreenshots[i].embeddingVersion = version;
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::updateOCRText(const QUuid& id, const QString& text) {
    assertMainThread("AppState::updateOCRText");
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    m_recentScreenshots[i].ocrText = text;
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

void AppState::clearRecognizedContent(const QUuid& id) {
    assertMainThread("AppState::clearRecognizedContent");
    // The results and the embedding are removed before the record is looked up, so they go even
    // when the history no longer holds the screenshot. The preview phase is kept.
    if (m_piiResultsByScreenshotID.remove(id) > 0) Q_EMIT piiResultsByScreenshotIDChanged();
    if (m_lastPIIResult && m_lastPIIResult->screenshotID == id) setLastPIIResult(std::nullopt);
    removeEmbeddings({id});
    const qsizetype i = indexOf(id);
    if (i < 0) return;
    ScreenshotItem& item = m_recentScreenshots[i];
    item.ocrText.reset();
    item.smartFileName.reset();
    item.summary.reset();
    item.autoTags.clear();
    // Reset along with the removal from the store, so the record does not claim an embedding that
    // is being deleted.
    item.embeddingVersion.reset();
    Q_EMIT recentScreenshotsChanged();
    scheduleSave();
}

// Empties the list, both maps and the embedding store, and resets the "last" preview and result
// fields. The last screenshot itself and its release timer are left alone.
void AppState::clearHistory() {
    assertMainThread("AppState::clearHistory");
    m_recentScreenshots.clear();
    Q_EMIT recentScreenshotsChanged();
    m_previewPhasesByScreenshotID.clear();
    Q_EMIT previewPhasesByScreenshotIDChanged();
    m_piiResultsByScreenshotID.clear();
    Q_EMIT piiResultsByScreenshotIDChanged();

    setLastCapturePreviewPhase(CapturePreviewPhase::rawPreviewReady);
    setLastCapturePreviewScreenshotID(std::nullopt);
    setLastPIIResult(std::nullopt);

    if (m_embeddingStore)
        spawn([store = m_embeddingStore](CancelToken) -> QCoro::Task<void> {
            co_await store->reset();
        });
    // Written at once instead of after the debounce, which also cancels a waiting save, so the
    // emptied list is handed over without delay.
    saveHistory();
}

// --- Writes -----------------------------------------------------------------------------------

void AppState::cancelSaveTask() {
    // Without a waiting save there is nothing to announce, so no signal is sent.
    if (!m_saveTask.isValid()) return;
    m_saveTask.cancel();
    m_saveTask = TimerHandle();
    Q_EMIT saveTaskChanged();
}

void AppState::scheduleSave() {
    // Each request restarts the wait, merging a burst into one write: edits at 0, 300 and 600 ms
    // lead to a single save at 1100 ms.
    m_saveTask.cancel();
    m_saveTask = m_scheduler.schedule(saveDebounceInterval, [this] {
        // Emptied first, so that cancelSaveTask inside saveHistory returns early and does not
        // cancel the timer whose callback is running.
        m_saveTask = TimerHandle();
        saveHistory();
    });
    Q_EMIT saveTaskChanged();
}

std::optional<QByteArray> AppState::encodeHistory(QString* error) const {
    return ScreenshotItem::encodeList(m_recentScreenshots, error);
}

void AppState::saveHistory() {
    assertMainThread("AppState::saveHistory");
    // This write already contains the changes a waiting save was meant for.
    cancelSaveTask();
    // Raised before encoding, so a failed attempt uses up its number and a later save does not
    // reuse it.
    ++m_historyRevision;
    Q_EMIT historyRevisionChanged();
    // Copied for the task, since later saves may raise the member before the write is done.
    const quint64 revision = m_historyRevision;

    QString error;
    // Encoded here, not in the task, so the bytes are a snapshot that later edits of the list
    // cannot alter.
    std::optional<QByteArray> payload = encodeHistory(&error);
    if (!payload) {
        logger().error(QStringLiteral("Failed to encode screenshot history: {}"), {error});
        return;
    }
    // Without a worker the history stays in memory only, and each save ends in this log line.
    if (!m_historyPersistence) {
        logger().error(QStringLiteral("Failed to persist screenshot history: {}"),
                       {QStringLiteral("no history worker")});
        return;
    }
    // The worker queues the write before this returns, so writes keep their order.
    spawn([worker = m_historyPersistence, payload = std::move(*payload), path = m_historyFileURL,
           revision](CancelToken) -> QCoro::Task<void> {
        co_await worker->persist(payload, path, revision);
    });
}

// Encodes and writes on the calling thread, without a spawned task, so the write is over, or has
// failed and been logged, when this returns.
void AppState::flushHistoryOnTermination() {
    assertMainThread("AppState::flushHistoryOnTermination");
    cancelSaveTask();
    QString error;
    std::optional<QByteArray> payload = encodeHistory(&error);
    // Fills in the reason for the shared log line below, since encoding succeeded and left no
    // error.
    if (payload && !m_historyPersistence) error = QStringLiteral("no history worker");
    // The order of the tests matters: the payload and the worker are checked before the call that
    // dereferences both. The revision is passed without being raised, so after a save with
    // revision 7 the flush carries 7 too, even if the list has changed since.
    if (!payload || !m_historyPersistence ||
        !m_historyPersistence->persistSynchronously(*payload, m_historyFileURL, m_historyRevision,
                                                    &error)) {
        logger().error(QStringLiteral("Failed to flush history on termination: {}"), {error});
    }
}

}  // namespace tavrine
