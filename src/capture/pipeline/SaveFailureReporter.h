#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>

#include "platform/system/DesktopNotifications.h"

namespace tavrine {

class ProcessedScreenshot;

// Tells the user at once, through the desktop's notifications, that the automatic save of a
// capture failed: in which folder and why. The capture stays with the notification, whose
// "Save As..." asks for another place and saves it there, so it is not left on the clipboard
// alone. Main thread.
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
    };

    static inline const QString saveAsActionKey = QStringLiteral("save-as");

    explicit SaveFailureReporter(Dependencies dependencies);
    ~SaveFailureReporter();
    SaveFailureReporter(const SaveFailureReporter&) = delete;
    SaveFailureReporter& operator=(const SaveFailureReporter&) = delete;

    // The automatic save of the screenshot failed with the error.
    void report(std::shared_ptr<ProcessedScreenshot> screenshot, std::exception_ptr error);

    // The folder a failed save was writing to: the one the error names, else the save folder.
    static QString folderOf(std::exception_ptr error, const QString& saveDirectory);
    // Why it failed, in the system's words where it has them ("No space left on device").
    static QString reasonOf(std::exception_ptr error);
    // The notification for a save that failed in folder for reason (without its callback).
    static DesktopNotification notice(const QString& folder, const QString& reason);

private:
    void saveByHand(std::shared_ptr<ProcessedScreenshot> screenshot);

    Dependencies m_deps;
    // False once the reporter is gone: a notification's action then does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tavrine
