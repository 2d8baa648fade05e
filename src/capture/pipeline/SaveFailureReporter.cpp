#include "capture/pipeline/SaveFailureReporter.h"

#include "capture/output/FileOrganizer.h"
#include "capture/pipeline/CaptureExecutionService.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& pipelineLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("CapturePipeline"));
    return logger;
}

}  // namespace

SaveFailureReporter::SaveFailureReporter(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

SaveFailureReporter::~SaveFailureReporter() {
    *m_alive = false;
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

DesktopNotification SaveFailureReporter::notice(const QString& folder, const QString& reason) {
    DesktopNotification n;
    n.summary = QStringLiteral("Screenshot not saved");
    const QString failure = QStringLiteral("Tavrine could not save it in \u201c") + folder +
                            QStringLiteral("\u201d: ") + reason + QStringLiteral(".");
    n.body = failure + QStringLiteral(" Choose Save As... to save it somewhere else.");
    n.bodyWithoutActions = failure + QStringLiteral(
                                         " Choose another save folder in Preferences, then Save "
                                         "in the Quick Access panel.");
    n.iconName = QStringLiteral("dialog-warning");
    n.actions = {{saveAsActionKey, QStringLiteral("Save As...")}};
    return n;
}

void SaveFailureReporter::report(std::shared_ptr<ProcessedScreenshot> screenshot,
                                 std::exception_ptr error) {
    const QString saveDirectory = m_deps.saveDirectory ? m_deps.saveDirectory() : QString();
    DesktopNotification n = notice(folderOf(error, saveDirectory), reasonOf(error));
    // The notification keeps the capture until the user saves it or puts the notification away.
    std::weak_ptr<bool> alive = m_alive;
    n.onAction = [this, alive, screenshot](const QString& key) {
        if (alive.expired() || key != saveAsActionKey) return;
        saveByHand(screenshot);
    };
    m_deps.notifier.notify(std::move(n));
}

void SaveFailureReporter::saveByHand(std::shared_ptr<ProcessedScreenshot> screenshot) {
    if (!m_deps.saveAs) return;
    std::weak_ptr<bool> alive = m_alive;
    spawn([this, alive, screenshot](CancelToken) -> QCoro::Task<void> {
        QString failure;
        bool saved = false;
        try {
            QCoro::Task<QString> saving = m_deps.saveAs(screenshot);
            co_await std::move(saving);
            saved = true;
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            failure = CaptureExecutionService::localizedDescription(std::current_exception());
        }
        if (alive.expired()) co_return;
        if (saved) {
            if (m_deps.saved) m_deps.saved(screenshot);
            if (m_deps.setStatus) m_deps.setStatus(QStringLiteral("Saved to disk"));
            co_return;
        }
        pipelineLogger().error("Save As of a capture whose automatic save failed did not succeed");
        if (m_deps.setStatus) m_deps.setStatus(QStringLiteral("Save failed: ") + failure);
    });
}

}  // namespace tavrine
