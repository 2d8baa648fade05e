#pragma once

#include <QCoroTask>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "capture_engine/CaptureEngineTypes.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"

namespace tavrine {

// A repair tool that ran and exited with a status other than 0.
class PermissionRepairProcessError : public std::exception {
public:
    PermissionRepairProcessError(QString tool, qint32 status, QString stderrText);

    const QString& tool() const { return m_tool; }
    qint32 status() const { return m_status; }
    const QString& stderrText() const { return m_stderr; }
    // "<tool> exited with status <n>: <trimmed error output>", or "... status <n>." without output.
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_tool;
    qint32 m_status;
    QString m_stderr;
    QByteArray m_what;
};

// A repair tool that could not be started, crashed or ran past its time limit; also an operation
// that does not exist on this platform.
class PermissionRepairUnavailableError : public std::exception {
public:
    explicit PermissionRepairUnavailableError(QString description)
        : m_description(std::move(description)), m_what(m_description.toUtf8()) {}
    const QString& errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// The description of any error that reaches the permission operations.
QString permissionErrorDescription(const std::exception_ptr& error);

// What the screen-capture permission system can do to the system: the preflight check, the live
// probe (which moves the capture engine's service state), the repair of the capture path, the
// reset of the permission record, the relaunch and the alerts' actions. The capture engine owns
// one and forwards its permission members to it. Main thread.
class PermissionSystemOperations {
public:
    // What the operations need of the app besides the nine system operations.
    struct Environment {
        // The app's bundle identifier; none when it has none.
        std::function<std::optional<QString>()> bundleIdentifier;
        // The location of the app to relaunch (our executable).
        std::function<QUrl()> bundleURL;
        // Repairs the capture path (reopens the display connection); throws when it cannot.
        std::function<QCoro::Task<void>()> repairCapturePath;
        // Resets the app's permission record; throws when it cannot (always on X11).
        std::function<QCoro::Task<void>(QString bundleIdentifier)> resetPermissionRecord;
        // Required: the 0.5 s waits of the repair and the relaunch.
        Scheduler* scheduler = nullptr;

        // The production environment: "com.tavrine.app", realpath(/proc/self/exe), a reconnect of
        // the service's display connection, and no permission record to reset.
        static Environment production(std::shared_ptr<ScreenCaptureService> service,
                                      Scheduler& scheduler);
    };

    static constexpr int kMaxTransientFailures = 3;

    // reason and failureCount are the capture engine's service state; they must outlive this.
    // The environment's scheduler is required.
    PermissionSystemOperations(ScreenCapturePermissionDependencies dependencies,
                               std::optional<SCKDisableReason>& sckDisableReason,
                               int& sckFailureCount, Environment environment);

    const ScreenCapturePermissionDependencies& dependencies() const { return m_dependencies; }

    // Whether capture is available, without any prompt. Logged.
    bool cgPreflight() const;
    // The live probe. authorized always clears the service state; the other outcomes change it only
    // with updateState.
    QCoro::Task<ScreenCaptureAccessProbeResult> probeSCKAccess(bool updateState);
    // Repairs the capture path, waits 0.5 s and probes with state update; transientFailure when the
    // repair failed.
    QCoro::Task<ScreenCaptureAccessProbeResult> restartReplayd();
    // Resets the app's permission record; true on success.
    QCoro::Task<bool> resetTCCEntry();
    // Starts a new instance and ends this one 0.5 s later; returns at once.
    void relaunchApplication();

    // Shows the alert through the presentAlert operation and acts on the answer: the settings
    // action (nothing exists to open on X11), or the relaunch for grantedButFailing.
    QCoro::Task<ScreenCapturePermissionAlertAction> handlePermissionAlert(PermissionState state);

    // The production probe: transientFailure for empty bounds, else a minimal screenshot of the
    // probe rectangle.
    static QCoro::Task<ScreenCaptureAccessProbeResult> defaultSCKAccessProbe(
        std::function<QRectF()> displayBounds,
        std::function<QCoro::Task<QImage>(QRectF)> screenshotCapture);
    // One or two points just inside the top-left corner of the bounds, expanded to whole points.
    static QRectF probeRectangle(const QRectF& displayBounds);
    // Captures the rectangle and drops the image; no image is
    // CaptureError::noContent("X server capture permission probe").
    static QCoro::Task<void> captureMinimalScreenshot(
        QRectF rect, std::function<QCoro::Task<QImage>(QRectF)> screenshotCapture);
    // Service errors of the service's domain map by code; everything else is transientFailure.
    static ScreenCaptureAccessProbeResult probeResult(const std::exception_ptr& error);

    // The production runRepairTool: runs the tool without a shell, drains its error output while it
    // waits, gives it timeout, and throws PermissionRepairProcessError for a non-zero exit.
    static QCoro::Task<void> runRepairTool(
        QString executable, QStringList arguments,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The arguments a relaunched instance gets: the current ones without the program name, without
    // an earlier relaunch marker and without URL requests ("tavrine:..."), which a relaunch must
    // not replay. The launcher adds the marker naming this process.
    static QStringList relaunchArguments(const QStringList& currentArguments);

private:
    Scheduler& scheduler() const;

    ScreenCapturePermissionDependencies m_dependencies;
    std::optional<SCKDisableReason>& m_sckDisableReason;
    int& m_sckFailureCount;
    Environment m_environment;
    Logger m_logger;
};

}  // namespace tavrine
