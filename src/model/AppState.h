#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QScreen>
#include <QString>
#include <QUuid>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>

#include "model/CapturePreviewPhase.h"
#include "model/EmbeddingStoring.h"
#include "model/HistoryPersistence.h"
#include "model/PIIDetectionResult.h"
#include "model/RecentStatusMessage.h"
#include "model/ScreenshotItem.h"
#include "model/ScreenshotMetadata.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

class ProcessedScreenshot;
class UserDefaults;

// The program's central run-time state, one object on the main thread: the screenshot history,
// the last screenshot, the flags of a running capture, the Screen Recording flag, the status line
// with its recent messages, the countdown, the last area and the preview phase and personal-data
// result of each screenshot. Every observed field has its own change signal, emitted only when the
// value really changes (the last screenshot, the personal-data result and in-place list and map
// changes always notify). Main thread only.
class AppState : public QObject {
    Q_OBJECT
public:
    static constexpr int maxRecentItems = 50;
    static constexpr Milliseconds saveDebounceInterval{500};
    static constexpr Milliseconds lastScreenshotLifetime{300'000};
    static constexpr int maxRecentStatusMessages = 10;
    static inline const QString historyDefaultsKey = QStringLiteral("screenshotHistoryEncrypted");
    static inline const QString legacyHistoryDefaultsKey = QStringLiteral("screenshotHistory");

    // historyFileURL: the encrypted history file; without one, "history.enc" in the application's
    // data folder. Reads no file and no key.
    AppState(UserDefaults& defaults, std::optional<QString> historyFileURL,
             std::shared_ptr<HistoryPersisting> historyPersistence,
             std::shared_ptr<EmbeddingStoring> embeddingStore, Clock& clock, Scheduler& scheduler,
             QObject* parent = nullptr);
    ~AppState() override;

    // Logger "com.tavrine.app" / "AppState".
    static const Logger& logger();

    // --- Fields -------------------------------------------------------------------------------

    const QList<ScreenshotItem>& recentScreenshots() const { return m_recentScreenshots; }
    // Equal (same UUIDs in the same order) lists are stored without notifying.
    void setRecentScreenshots(const QList<ScreenshotItem>& items);

    const std::shared_ptr<ProcessedScreenshot>& lastScreenshot() const { return m_lastScreenshot; }
    // Always notifies; restarts the 300 s release timer, or stops it for none.
    void setLastScreenshot(std::shared_ptr<ProcessedScreenshot> screenshot);

    bool isCapturing() const { return m_isCapturing; }
    void setIsCapturing(bool value);
    const std::optional<QUuid>& currentCaptureRequestID() const {
        return m_currentCaptureRequestID;
    }
    void setCurrentCaptureRequestID(const std::optional<QUuid>& value);
    bool hasScreenRecordingPermission() const { return m_hasScreenRecordingPermission; }
    void setHasScreenRecordingPermission(bool value);

    const QString& statusMessage() const { return m_statusMessage; }
    // Stores the text exactly as given and records a recent entry for its trimmed form.
    void setStatusMessage(const QString& text);
    // Stores the text for the status line without recording a recent entry: a step of something
    // recent activity already holds (a countdown's ticks after the row of its start).
    void setTransientStatusMessage(const QString& text);
    // The outcome of something the user asked for that shows nowhere else (nothing found, a
    // request refused): the status line, and outcomeReported, so that the user is told where
    // they look. Repeated outcomes are reported each time.
    void reportOutcome(const QString& text);
    const QList<RecentStatusMessage>& recentStatusMessages() const {
        return m_recentStatusMessages;
    }

    bool isCountingDown() const { return m_isCountingDown; }
    void setIsCountingDown(bool value);
    int countdownRemaining() const { return m_countdownRemaining; }
    void setCountdownRemaining(int value);

    CapturePreviewPhase lastCapturePreviewPhase() const { return m_lastCapturePreviewPhase; }
    void setLastCapturePreviewPhase(CapturePreviewPhase phase);
    const std::optional<QUuid>& lastCapturePreviewScreenshotID() const {
        return m_lastCapturePreviewScreenshotID;
    }
    void setLastCapturePreviewScreenshotID(const std::optional<QUuid>& id);

    // In screen-local points of its screen (origin at the lower-left corner, y upwards).
    const std::optional<QRectF>& lastCaptureRect() const { return m_lastCaptureRect; }
    void setLastCaptureRect(const std::optional<QRectF>& rect);
    // Not observed.
    QScreen* lastCaptureScreen() const { return m_lastCaptureScreen.data(); }
    void setLastCaptureScreen(QScreen* screen) { m_lastCaptureScreen = screen; }

    const std::optional<PIIDetectionResult>& lastPIIResult() const { return m_lastPIIResult; }
    // Always notifies.
    void setLastPIIResult(const std::optional<PIIDetectionResult>& result);

    const QHash<QUuid, CapturePreviewPhase>& previewPhasesByScreenshotID() const {
        return m_previewPhasesByScreenshotID;
    }
    const QHash<QUuid, PIIDetectionResult>& piiResultsByScreenshotID() const {
        return m_piiResultsByScreenshotID;
    }

    const std::shared_ptr<EmbeddingStoring>& embeddingStore() const { return m_embeddingStore; }
    const std::shared_ptr<HistoryPersisting>& historyPersistence() const {
        return m_historyPersistence;
    }
    UserDefaults& defaults() const { return m_defaults; }
    const QString& historyFileURL() const { return m_historyFileURL; }
    quint64 historyRevision() const { return m_historyRevision; }
    // A debounced history write is waiting.
    bool hasPendingSave() const { return m_saveTask.isValid(); }
    // The release timer of the last screenshot is running.
    bool hasLastScreenshotTimer() const { return m_lastScreenshotTimer.isValid(); }

    // --- Per-screenshot state -------------------------------------------------------------------

    void setPreviewPhase(CapturePreviewPhase phase, const QUuid& screenshotID);
    void setPIIResult(const PIIDetectionResult& result);
    void forgetScreenshotState(const QUuid& screenshotID);

    // --- History list ---------------------------------------------------------------------------

    // Enters a screenshot's fresh record into the history (newest first, cut to 50), or merges it
    // into the record with the same UUID: file path, file name and size come from the fresh
    // record, the preset name when it has one; everything else, the title included, stays. A
    // screenshot's record is dated by this state's clock. A new record is told by
    // screenshotAdded.
    void addScreenshot(const ScreenshotItem& fresh);
    template <typename Screenshot>
    requires requires(const Screenshot& s, const Clock& c) {
        { s.makeScreenshotItem(c) } -> std::convertible_to<ScreenshotItem>;
    }
    void addScreenshot(const Screenshot& screenshot) {
        addScreenshot(ScreenshotItem(screenshot.makeScreenshotItem(m_clock)));
    }
    // Appends records after the existing ones in one change, without the limit and without a
    // save (the history loader's merge).
    void appendScreenshots(const QList<ScreenshotItem>& items);

    void deleteScreenshot(const QUuid& id);
    void renameScreenshot(const QUuid& id, const QString& title);
    void addTag(const QUuid& id, const QString& tag);
    void removeTag(const QUuid& id, const QString& tag);
    void applyMetadata(const ScreenshotMetadata& metadata, const QUuid& id);
    void setEmbeddingVersion(qint64 version, const QUuid& id);
    void updateOCRText(const QUuid& id, const QString& text);
    // Forgets everything read from a screenshot's pixels: its recognised text, the generated file
    // name, summary and tags, its embedding (record and store) and its personal-data findings.
    // The user's own title and tags stay. For a screenshot whose pixels were masked.
    void clearRecognizedContent(const QUuid& id);
    void clearHistory();

    // Asks for a history write 500 ms from now, replacing a write already asked for.
    void scheduleSave();
    // Hands the current list to the worker now, with the next revision.
    void saveHistory();
    // Writes the current list at once, blocking, after every write already queued on the worker.
    void flushHistoryOnTermination();

Q_SIGNALS:
    void recentScreenshotsChanged();
    // A capture entered the history as a new record (addScreenshot); not for loads and merges.
    void screenshotAdded(const QUuid& id);
    void lastScreenshotChanged();
    void isCapturingChanged();
    void currentCaptureRequestIDChanged();
    void hasScreenRecordingPermissionChanged();
    void statusMessageChanged();
    void recentStatusMessagesChanged();
    void outcomeReported(const QString& text);
    void isCountingDownChanged();
    void countdownRemainingChanged();
    void lastCapturePreviewPhaseChanged();
    void lastCapturePreviewScreenshotIDChanged();
    void lastCaptureRectChanged();
    void lastPIIResultChanged();
    void previewPhasesByScreenshotIDChanged();
    void piiResultsByScreenshotIDChanged();
    void saveTaskChanged();
    void lastScreenshotTimerChanged();
    void historyRevisionChanged();

private:
    qsizetype indexOf(const QUuid& id) const;
    void enforceHistoryLimit();
    void removeEmbeddings(QSet<QUuid> ids);
    std::optional<QByteArray> encodeHistory(QString* error) const;
    void cancelSaveTask();

    QList<ScreenshotItem> m_recentScreenshots;
    std::shared_ptr<ProcessedScreenshot> m_lastScreenshot;
    bool m_isCapturing = false;
    std::optional<QUuid> m_currentCaptureRequestID;
    bool m_hasScreenRecordingPermission = false;
    QString m_statusMessage;
    QList<RecentStatusMessage> m_recentStatusMessages;
    bool m_isCountingDown = false;
    int m_countdownRemaining = 0;
    CapturePreviewPhase m_lastCapturePreviewPhase = CapturePreviewPhase::rawPreviewReady;
    std::optional<QUuid> m_lastCapturePreviewScreenshotID;
    std::optional<QRectF> m_lastCaptureRect;
    QPointer<QScreen> m_lastCaptureScreen;
    std::optional<PIIDetectionResult> m_lastPIIResult;
    std::shared_ptr<EmbeddingStoring> m_embeddingStore;
    UserDefaults& m_defaults;
    QString m_historyFileURL;
    std::shared_ptr<HistoryPersisting> m_historyPersistence;
    QHash<QUuid, CapturePreviewPhase> m_previewPhasesByScreenshotID;
    QHash<QUuid, PIIDetectionResult> m_piiResultsByScreenshotID;
    TimerHandle m_saveTask;
    TimerHandle m_lastScreenshotTimer;
    quint64 m_historyRevision = 0;

    Clock& m_clock;
    Scheduler& m_scheduler;
};

}  // namespace tavrine
