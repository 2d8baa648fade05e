/*
 * Carries out the work behind the permission decisions: probing the X server with a tiny capture,
 * reopening the capture path, resetting the permission record, showing alerts and relaunching the
 * app. Outside effects go through callbacks in the dependencies and the environment, for which
 * live() and production() supply the X11 versions. Probe results update a disable reason and a
 * failure count that belong to the caller and are held by reference. Errors from repairs, resets
 * and captures are caught here and become a probe result or false, while a failed relaunch is
 * reported to the status line.
 */
#include "capture_engine/permission/PermissionSystemOperations.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringDecoder>
#include <cmath>
#include <stdexcept>

#include "capture_engine/permission/PermissionAlerts.h"
#include "capture_engine/permission/PermissionIdentity.h"
#include "model/StatusMessageSink.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/ProcessRunner.h"
#include "platform/screen/ScreenCaptureService.h"
#include "platform/system/InstallLocation.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/x11/PermissionX11.h"

namespace tavrine {

namespace {

const QString kProbeSource = QStringLiteral("X server capture permission probe");

// Gives the whole text or nothing: one invalid byte sequence discards all of it, and the process
// error then reads as if the tool had printed nothing.
QString decodeUtf8OrEmpty(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The error flag is set by decoding, so it can only be asked for afterwards.
    if (decoder.hasError()) return {};
    return text;
}

}  // namespace

// The UTF-8 text is built in the body because errorDescription() reads the tool, status and error
// text, which have to be initialised first.
PermissionRepairProcessError::PermissionRepairProcessError(QString tool, qint32 status,
                                                           QString stderrText)
    : m_tool(std::move(tool)), m_status(status), m_stderr(std::move(stderrText)) {
    m_what = errorDescription().toUtf8();
}

// For a tool "fix" with status 3, the error output "no access\n" gives "fix exited with status 3:
// no access"; output of white space only gives "fix exited with status 3."
QString PermissionRepairProcessError::errorDescription() const {
    const QString trimmed = m_stderr.trimmed();
    const QString head =
        m_tool + QStringLiteral(" exited with status ") + QString::number(m_status);
    if (!trimmed.isEmpty()) return head + QStringLiteral(": ") + trimmed;
    return head + QStringLiteral(".");
}

// A null pointer gives an empty string. The two repair errors supply their own text, and any other
// exception leaves the empty handler and goes to localizedDescription().
QString permissionErrorDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        // The type behind an exception_ptr can only be found by throwing it again and catching it.
        std::rethrow_exception(error);
    } catch (const PermissionRepairProcessError& e) {
        return e.errorDescription();
    } catch (const PermissionRepairUnavailableError& e) {
        return e.errorDescription();
    } catch (...) {
    }
    // Everything else reads as any capture-engine error does.
    return localizedDescription(error);
}

// Both the background job and the repair callback share ownership of the service, so it lives at
// least as long as they do. The scheduler is only pointed to and must outlive the environment.
PermissionSystemOperations::Environment PermissionSystemOperations::Environment::production(
    std::shared_ptr<ScreenCaptureService> service, Scheduler& scheduler) {
    Q_ASSERT(service);
    Environment env;
    env.scheduler = &scheduler;
    env.bundleIdentifier = []() -> std::optional<QString> {
        return PermissionBundle::main().bundleIdentifier;
    };
    env.bundleURL = [] { return QUrl::fromLocalFile(InstallLocation::executablePath()); };
    // The captures of a coroutine lambda stay in the closure and are not copied into the
    // coroutine. The Environment holding this function therefore has to stay alive, and the
    // function unchanged, until the returned task has finished.
    env.repairCapturePath = [service]() -> QCoro::Task<void> {
        // Reopening connects to the X server; keep that off the main thread.
        auto reopen = [service] { service->reconnect(); };
        QCoro::Task<void> reconnecting = runInBackground(std::move(reopen));
        co_await reconnecting;
        // A reconnect() that returns is not taken as proof of success; the session is checked
        // afterwards, and the repair fails if capture still cannot work.
        if (x11permission::isWaylandSession() || !service->isSessionUsable()) {
            throw ScreenCaptureServiceError(
                ScreenCaptureServiceError::kMissingEntitlements,
                QStringLiteral("The X11 display could not be reopened"));
        }
    };
    // There is no record to reset on X11, so each reset fails with this message, and
    // resetTCCEntry() then returns false.
    env.resetPermissionRecord = [](QString) -> QCoro::Task<void> {
        throw PermissionRepairUnavailableError(
            QStringLiteral("not available on X11: no Screen Recording record exists"));
        // Never reached, but it makes the lambda a coroutine. Without it, the exception would
        // leave the call itself instead of being delivered when the task is awaited.
        co_return;
    };
    return env;
}

// The disable reason and the failure count are references to the caller's variables: they must
// outlive this object, and the probes below change them in place.
PermissionSystemOperations::PermissionSystemOperations(
    ScreenCapturePermissionDependencies dependencies,
    std::optional<SCKDisableReason>& sckDisableReason, int& sckFailureCount,
    Environment environment)
    : m_dependencies(std::move(dependencies)),
      m_sckDisableReason(sckDisableReason),
      m_sckFailureCount(sckFailureCount),
      m_environment(std::move(environment)),
      m_logger(QStringLiteral("com.tavrine.app"), QStringLiteral("ScreenCapture")) {
    // Checked once here so that scheduler() can dereference the pointer without a test of its own.
    if (!m_environment.scheduler)
        throw std::invalid_argument("PermissionSystemOperations needs a scheduler");
}

Scheduler& PermissionSystemOperations::scheduler() const {
    return *m_environment.scheduler;
}

// A missing callback counts as no access. The disable reason and the failure count are left alone;
// only a probe changes them.
bool PermissionSystemOperations::cgPreflight() const {
    const bool granted = m_dependencies.cgPreflight ? m_dependencies.cgPreflight() : false;
    m_logger.info(QStringLiteral("X server reachable: {}"), {granted});
    return granted;
}

// updateState decides whether a bad result is remembered. A good result is stored either way: even
// with false, authorized clears the disable reason and the count, so capture that works again is
// not kept disabled.
QCoro::Task<ScreenCaptureAccessProbeResult> PermissionSystemOperations::probeSCKAccess(
    bool updateState) {
    using R = ScreenCaptureAccessProbeResult;
    // There is no fallback as there is for cgPreflight, so the dependencies must supply this
    // callback.
    const R result = co_await m_dependencies.sckAccessProbe();
    switch (result) {
        case R::authorized:
            m_logger.info(QStringLiteral("X server capture probe: authorized"));
            m_sckDisableReason.reset();
            m_sckFailureCount = 0;
            break;
        case R::userDeclined:
            m_logger.info(QStringLiteral("X server capture probe: user declined"));
            if (updateState) {
                m_sckDisableReason = SCKDisableReason::permissionDenied;
                m_logger.error(
                    QStringLiteral("X server capture permanently disabled (user declined)"));
            }
            break;
        case R::configurationFailure:
            m_logger.error(QStringLiteral("X server capture probe: configuration failure"));
            // A configuration failure disables capture at once, without going through the count
            // that transient failures use.
            if (updateState) m_sckDisableReason = SCKDisableReason::missingEntitlements;
            break;
        case R::transientFailure:
            m_logger.info(QStringLiteral("X server capture probe: transient failure"));
            if (updateState) {
                m_sckFailureCount += 1;
                // Failures below the limit only raise the count. The count is not reset on
                // reaching it, so further failures set the same reason again until an authorized
                // probe clears both.
                if (m_sckFailureCount >= kMaxTransientFailures) {
                    m_sckDisableReason = SCKDisableReason::transientFailures;
                    m_logger.error(
                        QStringLiteral(
                            "X server capture disabled after {} consecutive transient failures"),
                        {kMaxTransientFailures});
                }
            }
            break;
    }
    co_return result;
}

// What runs is the environment's repairCapturePath, whatever the log lines call it; in production
// it reopens the X connection. The result is that of a new probe, since a repair that ends without
// an error does not show that capture works.
QCoro::Task<ScreenCaptureAccessProbeResult> PermissionSystemOperations::restartReplayd() {
    m_logger.info(QStringLiteral("Attempting replayd restart"));
    std::exception_ptr failure;
    try {
        if (!m_environment.repairCapturePath) {
            // Thrown inside the try block so that a missing callback is logged and answered like a
            // repair that failed.
            throw PermissionRepairUnavailableError(QStringLiteral("no repair available"));
        }
        co_await m_environment.repairCapturePath();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_logger.error(QStringLiteral("replayd restart failed: {}"),
                       {permissionErrorDescription(failure)});
        // Returns without probing, so a failed repair does not raise the transient failure count.
        co_return ScreenCaptureAccessProbeResult::transientFailure;
    }
    // The settle delay is not cancellable: the probe always follows it.
    co_await scheduler().sleep(Milliseconds(500));
    // Passes true, so the outcome is remembered: a decline or configuration failure disables
    // capture, and a transient failure counts toward the limit.
    co_return co_await probeSCKAccess(true);
}

// Returns true only when the reset ran without throwing. A missing or empty bundle identifier
// stops it before anything is called, because the reset needs to know which app it applies to.
QCoro::Task<bool> PermissionSystemOperations::resetTCCEntry() {
    const std::optional<QString> bundleIdentifier =
        m_environment.bundleIdentifier ? m_environment.bundleIdentifier() : std::nullopt;
    if (!bundleIdentifier || bundleIdentifier->isEmpty()) {
        m_logger.error(QStringLiteral("Cannot reset TCC: bundle identifier unavailable"));
        co_return false;
    }
    m_logger.info(QStringLiteral("Resetting TCC ScreenCapture entry for {}"), {*bundleIdentifier});
    std::exception_ptr failure;
    try {
        if (!m_environment.resetPermissionRecord) {
            throw PermissionRepairUnavailableError(QStringLiteral("no reset available"));
        }
        co_await m_environment.resetPermissionRecord(*bundleIdentifier);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_logger.error(QStringLiteral("TCC reset failed: {}"),
                       {permissionErrorDescription(failure)});
        co_return false;
    }
    co_return true;
}

// Does not report an outcome to its caller: the start is awaited in a spawned task, and failure
// reaches the user through the status message sink.
void PermissionSystemOperations::relaunchApplication() {
    const QUrl bundleURL = m_environment.bundleURL ? m_environment.bundleURL() : QUrl();
    m_logger.info(QStringLiteral("Relaunching app from {}"), {bundleURL.toLocalFile()});
    // The task gets copies of the dependencies, the address and the logger instead of this, so it
    // can finish after this object is gone. Only the scheduler is held by pointer and must still
    // exist then.
    spawn([deps = m_dependencies, bundleURL, logger = m_logger,
           sched = &scheduler()](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await deps.relaunchApplication(bundleURL);
        } catch (...) {
            failure = std::current_exception();
        }
        // Quitting is scheduled only after a successful start; when the start fails, this instance
        // keeps running and the user is left with a working app.
        if (!failure) {
            // The old instance lives on for half a second beside the new one.
            auto terminate = deps.terminateApplication;
            // The callback carries its own copy of the function because the coroutine, with its
            // local variables, has ended by the time the delay is over.
            sched->schedule(Milliseconds(500), [terminate] {
                if (terminate) terminate();
            });
            co_return;
        }
        const QString description = permissionErrorDescription(failure);
        logger.error(QStringLiteral("Relaunch failed: {}"), {description});
        if (deps.statusMessageSink)
            deps.statusMessageSink(QStringLiteral("Restart failed: ") + description);
    });
}

// Waits for the user's answer, runs the part of it that belongs here, and returns the answer so
// that the caller can do the rest.
QCoro::Task<ScreenCapturePermissionAlertAction> PermissionSystemOperations::handlePermissionAlert(
    PermissionState state) {
    using A = ScreenCapturePermissionAlertAction;
    const A action = co_await m_dependencies.presentAlert(state);
    const auto openSettings = [this] {
        // X11 has no screen-capture permission and so no settings pane for it.
        const QUrl link = permissionSettingsURL();
        // The link and the callback are both needed; without either, the request is only logged
        // and the alert still counts as answered.
        if (link.isValid() && !link.isEmpty() && m_dependencies.openURL) {
            m_dependencies.openURL(link);
        } else {
            m_logger.info(QStringLiteral("No screen recording settings to open on this desktop"));
        }
    };
    switch (state) {
        // A restart answer has no effect for this state; only grantedButFailing acts on it.
        case PermissionState::neverGranted:
            if (action == A::openSystemSettings) openSettings();
            break;
        case PermissionState::grantedButFailing:
            if (action == A::openSystemSettings) openSettings();
            if (action == A::restartApp) relaunchApplication();
            break;
        // Nothing is done here on either answer: the caller reads the returned action and decides
        // about the repair.
        case PermissionState::confirmRepairRelaunch:
            break;
    }
    co_return action;
}

// Picks a spot one point inside the top left corner, at most 2 by 2 before rounding. Bounds of (0,
// 0, 1920, 1080) give (1, 1, 2, 2). With an origin of (0.5, 0.5), the span from 1.5 to 3.5 widens
// to 1 to 4, so the rectangle becomes (1, 1, 3, 3).
QRectF PermissionSystemOperations::probeRectangle(const QRectF& bounds) {
    // Two points are taken off for a margin on both sides, then the result is held between 1 and
    // 2: a width of 3 gives 1, and 1920 gives 2.
    const double width = std::min(std::max(bounds.width() - 2, 1.0), 2.0);
    const double height = std::min(std::max(bounds.height() - 2, 1.0), 2.0);
    const double x = bounds.x() + 1;
    const double y = bounds.y() + 1;
    // Expanded to whole points: the smallest integral rectangle that contains it.
    const double left = std::floor(x);
    const double top = std::floor(y);
    return QRectF(left, top, std::ceil(x + width) - left, std::ceil(y + height) - top);
}

// Judges access by actually capturing: a capture that yields an image means authorized, and an
// exception is sorted by probeResult().
QCoro::Task<ScreenCaptureAccessProbeResult> PermissionSystemOperations::defaultSCKAccessProbe(
    std::function<QRectF()> displayBounds,
    std::function<QCoro::Task<QImage>(QRectF)> screenshotCapture) {
    const QRectF bounds = displayBounds ? displayBounds() : QRectF();
    // A missing callback gives an empty rectangle as well. Without a display there is nothing to
    // capture, which says nothing about permission, so the result is one that may be retried.
    if (bounds.isEmpty()) co_return ScreenCaptureAccessProbeResult::transientFailure;
    std::exception_ptr failure;
    try {
        co_await captureMinimalScreenshot(probeRectangle(bounds), std::move(screenshotCapture));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return ScreenCaptureAccessProbeResult::authorized;
    co_return probeResult(failure);
}

// Success is simply returning, as the image itself is thrown away. A missing callback and a null
// image raise the same error, so a capture that fails silently is not taken for access.
QCoro::Task<void> PermissionSystemOperations::captureMinimalScreenshot(
    QRectF rect, std::function<QCoro::Task<QImage>(QRectF)> screenshotCapture) {
    if (!screenshotCapture) throw CaptureError::noContent(kProbeSource);
    const QImage image = co_await screenshotCapture(rect);
    if (image.isNull()) throw CaptureError::noContent(kProbeSource);
}

// Only two codes of the capture service have a meaning of their own; other codes, other exception
// types and a null pointer all give transientFailure, which does not disable capture on its first
// occurrence.
ScreenCaptureAccessProbeResult PermissionSystemOperations::probeResult(
    const std::exception_ptr& error) {
    using R = ScreenCaptureAccessProbeResult;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ScreenCaptureServiceError& e) {
        // Codes are only comparable within their own domain, so this check has to come before the
        // switch: the same number from elsewhere could mean something different.
        if (e.domain() != QLatin1String(ScreenCaptureServiceError::kDomain)) {
            return R::transientFailure;
        }
        // Creates its own logger because the function is static and has no m_logger to use.
        Logger(QStringLiteral("com.tavrine.app"), QStringLiteral("ScreenCapture"))
            .info(QStringLiteral("X server capture probe error: domain={} code={}"),
                  {e.domain(), e.code()});
        switch (e.code()) {
            case ScreenCaptureServiceError::kUserDeclined:
                return R::userDeclined;
            case ScreenCaptureServiceError::kMissingEntitlements:
                return R::configurationFailure;
            default:
                return R::transientFailure;
        }
    } catch (...) {
        return R::transientFailure;
    }
    return R::transientFailure;
}

// Finishes normally only for exit code 0. A tool that ran and returned another code raises
// PermissionRepairProcessError with its status and error output; one that never finished properly
// raises PermissionRepairUnavailableError.
QCoro::Task<void> PermissionSystemOperations::runRepairTool(QString executable,
                                                            QStringList arguments,
                                                            std::chrono::milliseconds timeout) {
    ProcessRequest request;
    request.program = executable;
    request.arguments = arguments;
    request.timeout = timeout;
    // Drained while the tool runs (a chatty tool cannot fill the pipe and stall), killed after the
    // time limit.
    QCoro::Task<ProcessResult> running = runProcess(request);
    const ProcessResult result = co_await running;
    // Messages name the tool without its folder: "/usr/bin/fix" becomes "fix".
    const QString tool = QFileInfo(executable).fileName();
    switch (result.outcome) {
        case ProcessResult::Outcome::Exited:
            if (result.exitCode == 0) co_return;
            throw PermissionRepairProcessError(tool, result.exitCode,
                                               decodeUtf8OrEmpty(result.standardError));
        case ProcessResult::Outcome::TimedOut:
            throw PermissionRepairUnavailableError(tool + QStringLiteral(" timed out"));
        case ProcessResult::Outcome::Cancelled:
            throw PermissionRepairUnavailableError(tool + QStringLiteral(" was cancelled"));
        case ProcessResult::Outcome::Crashed:
            throw PermissionRepairUnavailableError(tool + QStringLiteral(" crashed"));
        case ProcessResult::Outcome::FailedToStart:
            // The text from the process runner is preferred because it can say why the start
            // failed; the general sentence is used only when that is empty.
            throw PermissionRepairUnavailableError(
                result.errorString.isEmpty() ? tool + QStringLiteral(" could not be started")
                                             : result.errorString);
    }
}

// Builds the arguments for the next instance from those of this one, leaving out the program name
// at index 0. For example, "app", "--verbose", "Tavrine:open" gives just "--verbose". An empty
// list gives an empty list.
QStringList PermissionSystemOperations::relaunchArguments(const QStringList& currentArguments) {
    QStringList out;
    for (qsizetype i = 1; i < currentArguments.size(); ++i) {
        const QString& argument = currentArguments[i];
        // Matches by prefix, so a value attached to the option is dropped with it, and repeated
        // relaunches do not pile up old markers.
        if (argument.startsWith(InstallLocation::relaunchedFromOption)) continue;
        // A link that this instance was started with is not handed to the next one. Case is
        // ignored because URL schemes are not case-sensitive.
        if (argument.startsWith(QLatin1String("tavrine:"), Qt::CaseInsensitive)) continue;
        out << argument;
    }
    return out;
}

// Each callback that uses the service holds a shared pointer to it, so the service lives as long
// as any copy of these dependencies.
ScreenCapturePermissionDependencies ScreenCapturePermissionDependencies::live(
    std::shared_ptr<ScreenCaptureService> service) {
    Q_ASSERT(service);
    ScreenCapturePermissionDependencies d;
    {
        // X11 has no screen-capture permission: capture is available exactly when an X11 session
        // is reachable, and there is nothing to ask for.
        d.cgPreflight = [service] {
            return !x11permission::isWaylandSession() && service->isSessionUsable();
        };
        // Takes a copy of the function, so replacing cgPreflight later, in a test for instance,
        // leaves cgRequest as it was.
        d.cgRequest = d.cgPreflight;
        d.sckAccessProbe = [service]() -> QCoro::Task<ScreenCaptureAccessProbeResult> {
            // Answered before any display is touched. As a configuration failure and not a
            // transient one, it lets probeSCKAccess(true) disable capture at once instead of after
            // several tries.
            if (x11permission::isWaylandSession()) {
                co_return ScreenCaptureAccessProbeResult::configurationFailure;
            }
            // The main display is looked up when the probe runs, not when the dependencies are
            // built, so a change of monitors in between is taken into account.
            const std::function<QRectF()> bounds = [service] {
                return service->displayBounds(service->mainDisplayID());
            };
            const std::function<QCoro::Task<QImage>(QRectF)> capture = [service](QRectF rect) {
                return service->captureImage(rect);
            };
            const ScreenCaptureAccessProbeResult result =
                co_await PermissionSystemOperations::defaultSCKAccessProbe(bounds, capture);
            co_return result;
        };
        // Passes no timeout, so the default declared for runRepairTool() applies.
        d.runRepairTool = [](QString executable, QStringList arguments) {
            return PermissionSystemOperations::runRepairTool(std::move(executable),
                                                             std::move(arguments));
        };
        d.presentAlert = [](PermissionState state) {
            return presentPermissionAlertNonBlocking(state);
        };
        d.openURL = [](QUrl url) { QDesktopServices::openUrl(url); };
        d.relaunchApplication = [](QUrl applicationURL) -> QCoro::Task<void> {
            QString error;
            // Turns a false return into an exception, which is how relaunchApplication() learns
            // that it must not quit this instance. The error text ends up behind "Restart failed:
            // " in the status line.
            if (!InstallLocation::startNewInstance(
                    applicationURL.toLocalFile(),
                    PermissionSystemOperations::relaunchArguments(QCoreApplication::arguments()),
                    &error)) {
                throw PermissionRepairUnavailableError(
                    error.isEmpty() ? QStringLiteral("The new instance could not be started")
                                    : error);
            }
            co_return;
        };
        // The new copy waits for this one to let go: nothing may keep it running.
        d.terminateApplication = [] { applicationQuit::withoutAsking(); };
        // The namespace is needed because the member of the same name hides the free function
        // inside this class.
        d.statusMessageSink = [](QString text) { tavrine::statusMessageSink(text); };
    }
    return d;
}

}  // namespace tavrine
