#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QUuid>
#include <exception>
#include <functional>
#include <memory>

#include "platform/system/DesktopNotifications.h"

namespace tavrine {

class ProcessedScreenshot;

// A window of our own that tells of a failed save: where the desktop shows no notification, and
// where the user is looking when a Save they picked fails. One per capture; made by the reporter
// through its Dependencies, with the user's Save As and close wired to it. Main thread.
class SaveFailureNoticeWindow {
public:
    struct Actions {
        // The user picked Save As (each time they do).
        std::function<void()> saveAs;
        // The user closed the window; called once, and the reporter lets go of the window then.
        std::function<void()> closed;
    };

    virtual ~SaveFailureNoticeWindow() = default;
    // Shows the latest failure, the folder and why, and brings the window up where it is seen,
    // without taking the keyboard from where the user types.
    virtual void present(const QString& folder, const QString& reason) = 0;
    // A line of its own under the reason: what else the user should know (older captures let go
    // to make room), or nothing when empty.
    virtual void setNote(const QString& text) = 0;
    // A line of its own under it: what became of the last Save As ("Save failed: ..."), or
    // nothing when empty.
    virtual void setOutcome(const QString& text) = 0;
    // Whether Save As may be picked now (not while its dialog is up).
    virtual void setSaveAsEnabled(bool enabled) = 0;
};

// Tells the user at once that the automatic save of a capture failed: in which folder and why,
// through the desktop's notifications, or in a window of our own when the desktop shows none. A
// Save picked in the quick-access panel that fails is told in that window straight away. Either
// offers "Save As...", which asks for another place and saves the capture there; it stays usable
// until the capture is saved or the notice is closed. A notification asks the service to keep it
// until the user acts on it (critical, never expiring); one that the service lets expire all the
// same is told in the window instead, so that the capture is not lost unseen.
//
// What a notice keeps of its capture is bounded: the current version of its pixels as PNG in our
// private kept folder (0600), removed when the notice goes (kept when the reporter does), and
// only a weak reference to the capture itself. An edited image saved over the capture since (a
// redaction) replaces what is kept, so Save As writes the pixels the user last saved; a version
// that a saved redaction has masked since is never kept. The notices together keep at most
// maxKeptCaptures captures and about maxKeptBytes: a new notice lets the oldest go (notice and
// capture) to stay within both, and says so.
//
// A capture is let go only when it is saved, when the user closes its window (the window's
// Close), or to make room as above. A click on the notification's body is Save As (its "default"
// action); a notification the service takes away without a choice (dismissed, expired, closed by
// another program) moves into the window. When the application ends, each kept capture stays in
// the kept folder with what the notice says of it (keepForNextStart), and the next start offers
// it again in the window (offerKeptCaptures), within the same bounds. Main thread.
class SaveFailureReporter {
public:
    struct Dependencies {
        DesktopNotifying& notifier;
        // The save folder as the settings hold it now.
        std::function<QString()> saveDirectory;
        // Asks the user where, writes the capture there and records it (file, last screenshot,
        // history); the path written. Throws CancellationError when the user cancels.
        std::function<QCoro::Task<QString>(std::shared_ptr<ProcessedScreenshot>)> saveAs;
        // The capture now has a file: what follows a save (its enrichment).
        std::function<void(std::shared_ptr<ProcessedScreenshot>)> saved;
        std::function<void(const QString&)> setStatus;
        // A window of our own for a notice (empty: none is shown).
        std::function<std::unique_ptr<SaveFailureNoticeWindow>(SaveFailureNoticeWindow::Actions)>
            makeWindow = {};
        // The private folder that keeps the captures of the notices, across restarts (empty, or
        // answering empty: the notice holds its capture in memory and it ends with the run).
        std::function<QString()> keptFolder = {};
        // Whether pixels of this version of a capture may still be written: false once a
        // redaction of it has been saved (empty: always).
        std::function<bool(const ProcessedScreenshot&)> acceptsPixelsOf = {};
        // What the notices keep at most together: captures, and bytes of their kept files (of the
        // image, for one held in memory). The newest notice keeps its capture whatever its size.
        int maxKeptCaptures = kDefaultMaxKeptCaptures;
        qint64 maxKeptBytes = kDefaultMaxKeptBytes;
    };

    static constexpr int kDefaultMaxKeptCaptures = 20;
    static constexpr qint64 kDefaultMaxKeptBytes = qint64(200) * 1024 * 1024;

    static inline const QString saveAsActionKey = QStringLiteral("save-as");
    // The click on the notification's body.
    static inline const QString defaultActionKey = QStringLiteral("default");
    // What a window offered at start says of a capture kept when Tavrine last ended.
    static inline const QString keptSinceLastRunNote =
        QStringLiteral("Tavrine kept this screenshot when it last quit.");

    explicit SaveFailureReporter(Dependencies dependencies);
    // Closes the notices and keeps what they kept for the next start (keepForNextStart).
    ~SaveFailureReporter();
    SaveFailureReporter(const SaveFailureReporter&) = delete;
    SaveFailureReporter& operator=(const SaveFailureReporter&) = delete;

    // The automatic save of the screenshot failed with the error: a desktop notification, else
    // our window.
    void report(std::shared_ptr<ProcessedScreenshot> screenshot, std::exception_ptr error);
    // A save the user picked (the quick-access panel's Save) failed: told in our window, which
    // takes the place of a notification of the same capture.
    void reportPickedSave(std::shared_ptr<ProcessedScreenshot> screenshot,
                          std::exception_ptr error);
    // The application ends: every notice is closed, without a word to its callbacks, and the
    // capture it kept stays in the kept folder with what the notice says (written now for one
    // still held in memory), for the next start. A notice whose capture cannot be written there
    // ends with the run.
    void keepForNextStart();
    // At start: the captures kept when the application last ended are offered again, each in
    // its window, oldest first, within the bounds (the oldest let go to stay within them). How
    // many are offered.
    int offerKeptCaptures();
    // An edited image has been saved over a capture (current is the version now saved): a notice
    // of that capture keeps it instead of the version it kept.
    void imageReplaced(const std::shared_ptr<ProcessedScreenshot>& current);

    // Notices up (notification or window).
    qsizetype noticeCount() const { return m_notices.size(); }
    // The file that keeps the capture of the notice of `id`; empty while it is held in memory.
    QString keptFile(const QUuid& id) const;
    // The notice's window of `id`, or null.
    SaveFailureNoticeWindow* window(const QUuid& id) const;

    // The folder a failed save was writing to: the one the error names, else the save folder.
    static QString folderOf(std::exception_ptr error, const QString& saveDirectory);
    // Why it failed, in the system's words where it has them ("No space left on device").
    static QString reasonOf(std::exception_ptr error);
    // The notification for a save that failed in folder for reason (without its callbacks), with
    // the note of what was let go for it, if anything.
    static DesktopNotification notice(const QString& folder, const QString& reason,
                                      const QString& note = QString());
    // What a notice says when it made room by letting go of the `count` oldest notices and their
    // captures; empty for none.
    static QString discardedNote(int count);

private:
    struct Notice;

    std::shared_ptr<Notice> noticeFor(const std::shared_ptr<ProcessedScreenshot>& screenshot);
    // The notice of the capture with the folder and the reason of the failed save; null when the
    // failure is not told (no capture, or pixels a saved redaction has replaced).
    std::shared_ptr<Notice> failureNotice(const std::shared_ptr<ProcessedScreenshot>& screenshot,
                                          std::exception_ptr error);
    void keep(const std::shared_ptr<Notice>& notice,
              const std::shared_ptr<ProcessedScreenshot>& screenshot);
    void showNotification(const std::shared_ptr<Notice>& notice);
    void showWindow(const std::shared_ptr<Notice>& notice);
    void notificationClosed(const QUuid& id, quint64 number,
                            DesktopNotification::ClosedReason reason);
    // Lets the oldest notices go (never `newest`, nor one whose Save As is under way) until the
    // notices keep no more than the bounds allow; how many went.
    int makeRoom(const QUuid& newest);
    // Whether the pixels of this version may no longer be written: a redaction saved since.
    bool superseded(const ProcessedScreenshot& screenshot, std::exception_ptr error) const;
    void windowClosed(const QUuid& id);
    void saveByHand(const QUuid& id);
    // The capture of the notice as it now is: the live object when it is still about, else read
    // back from the kept file.
    static QCoro::Task<std::shared_ptr<ProcessedScreenshot>> currentCapture(
        std::shared_ptr<Notice> notice);
    void drop(const QUuid& id);
    // Writes what the notice says beside its kept file; false when it cannot.
    static bool writeSidecar(const Notice& notice);

    Dependencies m_deps;
    QHash<QUuid, std::shared_ptr<Notice>> m_notices;
    // Orders the notices by age.
    quint64 m_lastNoticeSerial = 0;
    // False once the reporter is gone: a notification's action then does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
