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
// until the capture is saved or the notice is closed.
//
// What a notice keeps of its capture is bounded: the current version of its pixels as PNG in our
// private temporary folder (0600), removed when the notice goes and when the reporter does, and
// only a weak reference to the capture itself. An edited image saved over the capture since (a
// redaction) replaces what is kept, so Save As writes the pixels the user last saved. Main thread.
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
        // The private folder that keeps the captures of the notices (empty, or answering empty:
        // the notice holds its capture in memory).
        std::function<QString()> keptFolder = {};
    };

    static inline const QString saveAsActionKey = QStringLiteral("save-as");

    explicit SaveFailureReporter(Dependencies dependencies);
    // Closes the notices and removes what they kept.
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
    // The application quits: every notice is closed and what it kept removed.
    void closeAll();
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
    // The notification for a save that failed in folder for reason (without its callbacks).
    static DesktopNotification notice(const QString& folder, const QString& reason);

private:
    struct Notice;

    std::shared_ptr<Notice> noticeFor(const std::shared_ptr<ProcessedScreenshot>& screenshot);
    void keep(const std::shared_ptr<Notice>& notice,
              const std::shared_ptr<ProcessedScreenshot>& screenshot);
    void showNotification(const std::shared_ptr<Notice>& notice);
    void showWindow(const std::shared_ptr<Notice>& notice);
    void notificationClosed(const QUuid& id, quint64 number);
    void windowClosed(const QUuid& id);
    void saveByHand(const QUuid& id);
    // The capture of the notice as it now is: the live object when it is still about, else read
    // back from the kept file.
    static QCoro::Task<std::shared_ptr<ProcessedScreenshot>> currentCapture(
        std::shared_ptr<Notice> notice);
    void drop(const QUuid& id);

    Dependencies m_deps;
    QHash<QUuid, std::shared_ptr<Notice>> m_notices;
    // False once the reporter is gone: a notification's action then does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
