#pragma once

#include <QCoroTask>
#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/concurrency/CancelToken.h"
#include "platform/screen/ScreenCaptureTypes.h"

// The vocabulary shared by the capture engine and the Screen Recording permission system.

namespace tavrine {

class ScreenCaptureService;

// The error of every capture operation. Thrown as an exception by the engine's coroutines.
class CaptureError : public std::exception {
public:
    enum class Kind {
        invalidRegion,
        timeout,
        noContent,
        windowUnavailable,
        configurationFailed,
        captureFailed,
        noDisplay,
        noPermission,
        cancelled,
    };

    static CaptureError invalidRegion(QString reason) {
        return {Kind::invalidRegion, std::move(reason)};
    }
    static CaptureError timeout(QString operation) { return {Kind::timeout, std::move(operation)}; }
    static CaptureError noContent(QString source) { return {Kind::noContent, std::move(source)}; }
    static CaptureError windowUnavailable(QString reason) {
        return {Kind::windowUnavailable, std::move(reason)};
    }
    static CaptureError configurationFailed(QString text) {
        return {Kind::configurationFailed, std::move(text)};
    }
    static CaptureError captureFailed(QString text) {
        return {Kind::captureFailed, std::move(text)};
    }
    static CaptureError noDisplay() { return {Kind::noDisplay, {}}; }
    static CaptureError noPermission() { return {Kind::noPermission, {}}; }
    static CaptureError cancelled() { return {Kind::cancelled, {}}; }

    Kind kind() const { return m_kind; }
    // The reason, operation, source or text of the first six kinds; empty for the others.
    const QString& payload() const { return m_payload; }

    // The sentence shown to the user; never empty.
    QString errorDescription() const;
    // The shorter text for logs and failure records.
    QString logDescription() const;
    // The case name ("invalidRegion", ...).
    static QString caseName(Kind kind);

    const char* what() const noexcept override { return m_what.constData(); }

    bool operator==(const CaptureError& o) const {
        return m_kind == o.m_kind && m_payload == o.m_payload;
    }

private:
    CaptureError(Kind kind, QString payload);

    Kind m_kind;
    QString m_payload;
    QByteArray m_what;
};

// Thrown when a running capture is cancelled by its caller (the cancellation of a task).
class CaptureCancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled"; }
};

// The description of any error the engine may see: a CaptureError's user text, a service error's
// description, else what() of a standard exception.
QString localizedDescription(const std::exception_ptr& error);

// Why the screen-capture service is bypassed; absent: the service is used.
enum class SCKDisableReason {
    permissionDenied,
    missingEntitlements,
    transientFailures,
};
QString caseName(SCKDisableReason reason);

// Where a service failure happened; only capture operations count against the failure budget.
enum class ScreenCaptureFailureContext {
    captureOperation,
    freezeSnapshot,
    shareableContentLookup,
};
QString caseName(ScreenCaptureFailureContext context);

// The diagnosed state of the screen-capture permission for the running copy of the app.
enum class ScreenRecordingState {
    denied,
    grantedNeedsValidation,
    working,
    needsRelaunch,
    staleRecord,
    repairing,
    configurationFailed,
};
QString caseName(ScreenRecordingState state);

// What the user interface shows about the permission.
struct PermissionUIModel {
    ScreenRecordingState status = ScreenRecordingState::grantedNeedsValidation;
    std::optional<QString> guidanceText;
    bool shouldShowStaleRecordBanner = false;
    bool isAlertCooldownActive = false;

    bool operator==(const PermissionUIModel&) const = default;
};

// The outcome of a live probe of screen capture.
enum class ScreenCaptureAccessProbeResult {
    authorized,
    userDeclined,
    configurationFailure,
    transientFailure,
};
QString caseName(ScreenCaptureAccessProbeResult result);

// The button chosen in a permission alert.
enum class ScreenCapturePermissionAlertAction {
    cancel,
    openSystemSettings,
    restartApp,
};
QString caseName(ScreenCapturePermissionAlertAction action);

// Which permission alert to show (ScreenCaptureManager::PermissionState).
enum class PermissionState {
    neverGranted,
    grantedButFailing,
    confirmRepairRelaunch,
};
QString caseName(PermissionState state);

// The nine system operations through which the engine and the permission system act. Each may be
// handed to and called from any thread; the last five must be called on the main thread. Copies
// share the callables' captured state.
struct ScreenCapturePermissionDependencies {
    // Whether screen capture is available, without prompting.
    std::function<bool()> cgPreflight;
    // Asks for screen capture (may prompt where the platform has a prompt).
    std::function<bool()> cgRequest;
    // A live probe: a minimal capture of the main display.
    std::function<QCoro::Task<ScreenCaptureAccessProbeResult>()> sckAccessProbe;
    // Runs a system tool (absolute path, arguments, no shell) and waits for it; throws on failure.
    std::function<QCoro::Task<void>(QString executable, QStringList arguments)> runRepairTool;
    // Main thread: shows a permission alert and returns the chosen button.
    std::function<QCoro::Task<ScreenCapturePermissionAlertAction>(PermissionState)> presentAlert;
    // Main thread: opens a URL; the answer is ignored.
    std::function<void(QUrl)> openURL;
    // Main thread: starts a new instance of the application at the URL; throws when it cannot.
    std::function<QCoro::Task<void>(QUrl applicationURL)> relaunchApplication;
    // Main thread: ends this process.
    std::function<void()> terminateApplication;
    // Main thread: sets the status line.
    std::function<void(QString)> statusMessageSink;

    // The system operations over the given screen-capture service. Defined beside the
    // permission system operations.
    static ScreenCapturePermissionDependencies live(std::shared_ptr<ScreenCaptureService> service);
};

// One run of a one-frame display capture.
class FrozenDisplaySnapshotOperation {
public:
    virtual ~FrozenDisplaySnapshotOperation() = default;
    // Called once per operation. Throws CaptureCancellationError when token is cancelled before it
    // starts or when cancel() ends it; other errors as the frame source reports them.
    virtual QCoro::Task<QImage> captureImage(CancelToken token = {}) = 0;
    // Asks a running operation to stop: an unfinished one ends with CaptureCancellationError, a
    // finished one ignores it. Safe from any thread.
    virtual void cancel() = 0;
};

// How the capture pipeline holds the engine. Rectangles of areas are screen-local points (origin at
// the screen's lower-left corner, y up).
class ScreenCaptureManaging {
public:
    virtual ~ScreenCaptureManaging() = default;
    virtual bool hasWarmShareableContent() const = 0;
    virtual QCoro::Task<void> prewarmWindowContent() = 0;
    virtual QCoro::Task<QImage> captureArea(QRectF rect, std::optional<CaptureScreen> screen,
                                            CancelToken token = {}) = 0;
    virtual QCoro::Task<QImage> captureFullscreen(std::optional<CaptureScreen> screen,
                                                  CancelToken token = {}) = 0;
    virtual void resetSCKFailureFlag() = 0;
    virtual QCoro::Task<QImage> captureWindow(ContentFilter filter) = 0;
    virtual QCoro::Task<QImage> captureFrozenDisplaySnapshot(std::optional<CaptureScreen> screen,
                                                             CancelToken token = {}) = 0;
    // The displays, windows and applications that can be captured (cached for 60 s).
    virtual QCoro::Task<std::shared_ptr<const ShareableContent>> shareableContent(
        bool forceRefresh) = 0;
};

}  // namespace tavrine
