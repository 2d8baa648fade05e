/*
 * Runs screen captures through the capture service, with a command line tool as second route for
 * areas and the full screen. captureWithFallback() tries the service, lets recordSCKFailure() and
 * mapSCKError() judge a failure, and then either throws or goes on to the tool. m_sckDisableReason
 * and m_sckFailureCount carry the outcome from one capture to the next and decide whether the
 * service is tried at all. Window captures use the service alone, but update the same state.
 * Shareable content is cached for a limited time, and the geometry helpers at the end turn screen
 * rectangles into display coordinates and pixel sizes.
 */
#include "capture_engine/ScreenCaptureManager.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QPointer>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "capture_engine/OneShotFrozenDisplayStreamCapture.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

// The service, clock and scheduler are mandatory and checked first, since the defaults below are
// built on them. Other hooks that were left empty get a default, and a process ID of 0 means that
// the caller gave none.
ScreenCaptureManager::ScreenCaptureManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_c(std::move(dependencies)),
      m_log(QStringLiteral("com.tavrine.app"), QStringLiteral("ScreenCapture")) {
    if (!m_c.service || !m_c.clock || !m_c.scheduler)
        throw std::invalid_argument(
            "ScreenCaptureManager needs a service, a clock and a scheduler");
    if (m_c.ownProcessID == 0) m_c.ownProcessID = ::getpid();
    if (!m_c.cgPreflightAuthorityProvider) m_c.cgPreflightAuthorityProvider = [] { return true; };
    // The default closures capture this shared pointer by value, so they keep the service alive
    // themselves and do not refer back to the manager.
    std::shared_ptr<ScreenCaptureService> service = m_c.service;
    if (!m_c.shareableContentProvider)
        m_c.shareableContentProvider = [service] { return service->shareableContent(); };
    if (!m_c.filteredScreenshotProvider) {
        m_c.filteredScreenshotProvider =
            [service](ContentFilter filter,
                      StreamConfiguration configuration) -> QCoro::Task<QImage> {
            QCoro::Task<QImage> capture = service->captureImage(std::move(filter), configuration);
            QImage image = co_await std::move(capture);
            if (image.isNull())
                throw CaptureError::noContent(QStringLiteral("X server screenshot"));
            co_return image;
        };
    }
    if (!m_c.makeFrozenDisplaySnapshotOperation) {
        m_c.makeFrozenDisplaySnapshotOperation = [service](ContentFilter filter,
                                                           StreamConfiguration configuration,
                                                           std::optional<QColorSpace> colorSpace)
            -> std::shared_ptr<FrozenDisplaySnapshotOperation> {
            return OneShotFrozenDisplayStreamCapture::make(
                service->makeFrameSource(std::move(filter), configuration), std::move(colorSpace));
        };
    }
    m_permissionOperations = std::make_unique<PermissionSystemOperations>(
        m_c.permissionDependencies, m_sckDisableReason, m_sckFailureCount,
        m_c.permissionEnvironment
            ? *m_c.permissionEnvironment
            : PermissionSystemOperations::Environment::production(service, *m_c.scheduler));
    // Without a QGuiApplication there is no activation signal to follow. Passing this as context
    // ends the connection when the manager is destroyed.
    if (m_c.observeApplicationActivation && qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) handleApplicationDidBecomeActive();
                });
    }
}

ScreenCaptureManager::~ScreenCaptureManager() = default;

// --- Service state ----------------------------------------------------------------------------

void ScreenCaptureManager::setSCKServiceState(std::optional<SCKDisableReason> reason,
                                              int failureCount) {
    m_sckDisableReason = reason;
    m_sckFailureCount = failureCount;
}

void ScreenCaptureManager::refreshSCKFailureFlag() {
    m_sckDisableReason.reset();
    m_sckFailureCount = 0;
    m_log.debug(QStringLiteral("X server capture failure flag refreshed (cache preserved)"));
}

// Unlike refreshSCKFailureFlag(), this also drops the cached content, so the next
// shareableContent() call has to ask the provider whatever the age of the cache was.
void ScreenCaptureManager::resetSCKFailureFlag() {
    m_sckDisableReason.reset();
    m_sckFailureCount = 0;
    m_cachedContent.reset();
    m_log.info(QStringLiteral("X server capture failure flag reset"));
}

// The flag is cleared before the prewarm because prewarmWindowContent() returns early while a
// disable reason is set. The task holds a QPointer, which reads null once the manager is
// destroyed.
void ScreenCaptureManager::handleApplicationDidBecomeActive() {
    spawn([guard = QPointer<ScreenCaptureManager>(this)](CancelToken) -> QCoro::Task<void> {
        if (!guard) co_return;
        guard->refreshSCKFailureFlag();
        if (!guard) co_return;
        co_await guard->prewarmWindowContent();
    });
}

bool ScreenCaptureManager::cgPreflight() {
    return m_permissionOperations->cgPreflight();
}

QCoro::Task<ScreenCaptureAccessProbeResult> ScreenCaptureManager::probeSCKAccess(bool updateState) {
    return m_permissionOperations->probeSCKAccess(updateState);
}

QCoro::Task<ScreenCaptureAccessProbeResult> ScreenCaptureManager::restartReplayd() {
    return m_permissionOperations->restartReplayd();
}

QCoro::Task<bool> ScreenCaptureManager::resetTCCEntry() {
    return m_permissionOperations->resetTCCEntry();
}

void ScreenCaptureManager::relaunchApplication() {
    m_permissionOperations->relaunchApplication();
}

QCoro::Task<ScreenCapturePermissionAlertAction> ScreenCaptureManager::handlePermissionAlert(
    PermissionState state) {
    return m_permissionOperations->handlePermissionAlert(state);
}

// --- Shareable content ------------------------------------------------------------------------

QCoro::Task<void> ScreenCaptureManager::prewarmWindowContent() {
    assertMainThread("ScreenCaptureManager::prewarmWindowContent");
    if (!cgPreflight() || m_sckDisableReason) co_return;
    // Prewarming is optional work: a failure is logged and swallowed here, and it does not pass
    // through recordSCKFailure(), so it uses up none of the failure budget.
    try {
        co_await shareableContent(false);
    } catch (...) {
        m_log.debug(QStringLiteral("Window shareable content prewarm skipped: {}"),
                    {describe(std::current_exception())});
    }
}

QCoro::Task<std::shared_ptr<const ShareableContent>> ScreenCaptureManager::shareableContent(
    bool forceRefresh) {
    assertMainThread("ScreenCaptureManager::shareableContent");
    const SteadyTime now = m_c.clock->steadyNow();
    const size_t screens = m_c.service->screens().size();
    // The cache serves only while it is younger than contentCacheTTL and lists as many displays as
    // the service has screens now. With two displays cached and a third just plugged in, 2 != 3
    // forces a fetch even if the content is fresh.
    if (!forceRefresh && m_cachedContent &&
        secondsBetween(m_cachedContentTimestamp, now) < contentCacheTTL &&
        m_cachedContent->displays.size() == screens) {
        // A copy: returning the member itself would move from it.
        std::shared_ptr<const ShareableContent> cached = m_cachedContent;
        co_return cached;
    }
    // If the provider throws, the exception leaves before the assignment, so the earlier cache and
    // its timestamp stay as they were.
    ShareableContent fresh = co_await m_c.shareableContentProvider();
    m_cachedContent = std::make_shared<const ShareableContent>(std::move(fresh));
    // The time was read before the fetch, so age counts from the request: content that took two
    // seconds to arrive is already two seconds old when it is stored.
    m_cachedContentTimestamp = now;
    std::shared_ptr<const ShareableContent> cached = m_cachedContent;
    co_return cached;
}

bool ScreenCaptureManager::hasWarmShareableContent() const {
    return m_cachedContent &&
           secondsBetween(m_cachedContentTimestamp, m_c.clock->steadyNow()) < contentCacheTTL;
}

// --- Errors -----------------------------------------------------------------------------------

ScreenCaptureManager::SCKErrorKind ScreenCaptureManager::classifySCKError(
    const std::exception_ptr& error) const {
    // An exception_ptr can only be inspected by rethrowing it. Errors of another type, another
    // domain or an unlisted code all count as transient, the one kind that can use up the failure
    // budget.
    try {
        std::rethrow_exception(error);
    } catch (const ScreenCaptureServiceError& e) {
        if (e.domain() != QLatin1String(ScreenCaptureServiceError::kDomain))
            return SCKErrorKind::transient;
        switch (e.code()) {
            case ScreenCaptureServiceError::kUserDeclined:
                return SCKErrorKind::userDeclined;
            case ScreenCaptureServiceError::kMissingEntitlements:
                return SCKErrorKind::missingEntitlements;
            case ScreenCaptureServiceError::kSystemStoppedStream:
                return SCKErrorKind::systemStoppedStream;
            default:
                return SCKErrorKind::transient;
        }
    } catch (...) {
        return SCKErrorKind::transient;
    }
}

void ScreenCaptureManager::recordSCKFailure(const std::exception_ptr& error,
                                            ScreenCaptureFailureContext context) {
    // A declined permission or missing entitlement disables the service at the first occurrence
    // and sets the count to 0, since the count only measures transient failures. A stream stopped
    // by the system changes neither field. Both disable reasons last until the state is cleared,
    // for example by refreshSCKFailureFlag() on activation.
    switch (classifySCKError(error)) {
        case SCKErrorKind::userDeclined:
            m_sckDisableReason = SCKDisableReason::permissionDenied;
            m_sckFailureCount = 0;
            m_log.error(QStringLiteral("X server capture permanently disabled (user declined)"));
            return;
        case SCKErrorKind::missingEntitlements:
            m_sckDisableReason = SCKDisableReason::missingEntitlements;
            m_sckFailureCount = 0;
            m_log.error(
                QStringLiteral("X server capture permanently disabled (missing entitlements)"));
            return;
        case SCKErrorKind::systemStoppedStream:
            m_log.info(QStringLiteral(
                "X server capture system stopped stream — will retry on next capture"));
            return;
        case SCKErrorKind::transient:
            break;
    }
    // Only real captures may disable the service; transient failures in another context are logged
    // and leave the count alone.
    if (context != ScreenCaptureFailureContext::captureOperation) {
        m_log.error(QStringLiteral("{}: {}"),
                    {pub(QString(QStringLiteral("X server capture transient ") + caseName(context) +
                                 QStringLiteral(" failure ignored for disable budget"))),
                     pub(describe(error))});
        return;
    }
    // The count covers consecutive failures, because a successful service capture sets it back to
    // 0. If maxTransientFailures were 3, fail, fail, success, fail would leave it at 1, while
    // three failures in a row would disable the service.
    m_sckFailureCount += 1;
    m_log.error(QStringLiteral("X server capture transient failure {}/{}"),
                {m_sckFailureCount, maxTransientFailures});
    if (m_sckFailureCount >= maxTransientFailures) {
        m_sckDisableReason = SCKDisableReason::transientFailures;
        m_log.error(QStringLiteral("X server capture disabled after {} transient failures: {}"),
                    {m_sckFailureCount, describe(error)});
    }
}

// Returns the error that the caller should see in place of the original, or nullopt when the
// original has no clearer meaning. In captureWithFallback() nullopt also means that the tool may
// still be tried.
std::optional<CaptureError> ScreenCaptureManager::mapSCKError(const std::exception_ptr& error) {
    switch (classifySCKError(error)) {
        case SCKErrorKind::userDeclined:
            return CaptureError::noPermission();
        case SCKErrorKind::missingEntitlements:
            return CaptureError::configurationFailed(
                QStringLiteral("X server capture is unavailable for this build"));
        case SCKErrorKind::systemStoppedStream:
            return std::nullopt;
        case SCKErrorKind::transient:
            // A transient error can hide a lost permission, so the preflight is asked as well, but
            // only when the authority provider says that its answer counts.
            if (m_c.cgPreflightAuthorityProvider() && !cgPreflight())
                return CaptureError::noPermission();
            return std::nullopt;
    }
    return std::nullopt;
}

// --- Captures ---------------------------------------------------------------------------------

QCoro::Task<QImage> ScreenCaptureManager::captureWithFallback(QString label,
                                                              ImageOperation serviceCapture,
                                                              ImageOperation toolCapture) {
    assertMainThread("ScreenCaptureManager::captureWithFallback");
    // These two reasons end the capture before either route is tried. transientFailures is milder:
    // it skips the service and goes straight to the tool.
    if (m_sckDisableReason == SCKDisableReason::permissionDenied)
        throw CaptureError::noPermission();
    if (m_sckDisableReason == SCKDisableReason::missingEntitlements)
        throw CaptureError::configurationFailed(
            QStringLiteral("X server capture is unavailable for this build"));

    // Kept outside the handlers because co_await is not allowed inside a catch block, and the tool
    // route has to be awaited after the service has failed.
    std::exception_ptr error;
    if (m_sckDisableReason == SCKDisableReason::transientFailures) {
        m_log.info(QStringLiteral("Trying screencapture CLI for {}"), {pub(label)});
    } else {
        try {
            QImage image = co_await serviceCapture();
            m_sckFailureCount = 0;
            // The reason was not transientFailures when this branch began, but another capture may
            // have used up the budget while this one was suspended. The success here shows that
            // the service works again.
            if (m_sckDisableReason == SCKDisableReason::transientFailures)
                m_sckDisableReason.reset();
            co_return image;
        } catch (...) {
            error = std::current_exception();
        }
        m_log.error(QStringLiteral("X server capture {} failed: {}"),
                    {pub(label), describe(error)});
        // Recorded before mapping, so the state is updated even when the mapped error is thrown.
        // The failure that uses up the budget still goes on to the tool in this call; later calls
        // skip the service.
        recordSCKFailure(error, ScreenCaptureFailureContext::captureOperation);
        if (std::optional<CaptureError> mapped = mapSCKError(error)) throw *mapped;
        m_log.info(QStringLiteral("Trying screencapture CLI for {}"), {pub(label)});
    }

    try {
        co_return co_await toolCapture();
    } catch (...) {
        error = std::current_exception();
    }
    // A tool failure without permission is reported as noPermission. Otherwise the tool's own
    // error is thrown, which has by now replaced that of the service.
    if (m_c.cgPreflightAuthorityProvider() && !cgPreflight()) throw CaptureError::noPermission();
    std::rethrow_exception(error);
}

QCoro::Task<QImage> ScreenCaptureManager::captureArea(QRectF rect,
                                                      std::optional<CaptureScreen> screen,
                                                      CancelToken token) {
    assertMainThread("ScreenCaptureManager::captureArea");
    const double width = std::fabs(rect.width());
    const double height = std::fabs(rect.height());
    // The far edges are tested with this too, as x and width can each be within the limit while
    // their sum is not: 0.8 and 0.4 of maxAreaCoordinate add up to 1.2 of it.
    const auto inRange = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= maxAreaCoordinate;
    };
    // Besides an empty size, an origin or size that is not a finite number within the coordinate
    // range of a desktop is refused here, before any request, process or file.
    const bool valid = width > 0 && height > 0 && inRange(rect.x()) && inRange(rect.y()) &&
                       inRange(width) && inRange(height) && inRange(rect.x() + width) &&
                       inRange(rect.y() + height);
    if (!valid) {
        const QString description = debugDescription(rect);
        m_log.error(QStringLiteral("Rejecting degenerate capture rect: {}"), {description});
        throw CaptureError::invalidRegion(description);
    }
    // Both closures capture their arguments by value, as they run inside another coroutine that
    // may suspend between the service attempt and the tool attempt.
    QCoro::Task<QImage> capture = captureWithFallback(
        QStringLiteral("area"), [this, rect, screen] { return sckCaptureArea(rect, screen); },
        [this, rect, screen, token] { return cliCaptureArea(screen, rect, token); });
    co_return co_await std::move(capture);
}

QCoro::Task<QImage> ScreenCaptureManager::captureFullscreen(std::optional<CaptureScreen> screen,
                                                            CancelToken token) {
    assertMainThread("ScreenCaptureManager::captureFullscreen");
    QCoro::Task<QImage> capture = captureWithFallback(
        QStringLiteral("fullscreen"), [this, screen] { return sckCaptureFullscreen(screen); },
        [this, screen, token] { return cliCaptureFullscreen(screen, token); });
    co_return co_await std::move(capture);
}

// There is no tool route here and no look at the disable reason: the service is asked even after
// transient failures have disabled it for the other captures. A success therefore clears that
// state for them as well.
QCoro::Task<QImage> ScreenCaptureManager::captureWindow(ContentFilter filter) {
    assertMainThread("ScreenCaptureManager::captureWindow");
    std::exception_ptr error;
    try {
        const StreamConfiguration configuration =
            makeWindowStreamConfiguration(filter.contentRect, filter.pointPixelScale);
        QCoro::Task<QImage> capture = m_c.filteredScreenshotProvider(filter, configuration);
        QImage image = co_await std::move(capture);
        m_sckFailureCount = 0;
        if (m_sckDisableReason == SCKDisableReason::transientFailures) m_sckDisableReason.reset();
        co_return image;
    } catch (...) {
        error = std::current_exception();
    }
    // Rethrown to sort by type. A CaptureError is already in its final form, apart from noContent,
    // which becomes windowUnavailable, and it leaves without touching the failure count. Anything
    // else falls through to be recorded and mapped.
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        if (e.kind() == CaptureError::Kind::noContent)
            throw CaptureError::windowUnavailable(
                QStringLiteral("Selected window capture produced no image content"));
        throw;
    } catch (...) {
    }
    m_log.error(QStringLiteral("X server captureWindow failed: {}"), {describe(error)});
    recordSCKFailure(error, ScreenCaptureFailureContext::captureOperation);
    if (std::optional<CaptureError> mapped = mapSCKError(error)) throw *mapped;
    std::rethrow_exception(error);
}

ContentFilter ScreenCaptureManager::windowFilter(const ShareableWindow& window,
                                                 const ShareableContent& content) {
    // The display under the centre of the window supplies the scale. A window from x = 1800 with
    // width 400 has its centre at 2000, so beside a 1920 wide display at 0 it takes the scale of
    // the right-hand neighbour. With no match the first display is used, and with no displays the
    // scale is 1.0.
    const ShareableDisplay* chosen = nullptr;
    for (const auto& d : content.displays) {
        if (d.frame.contains(window.frame.center())) {
            chosen = &d;
            break;
        }
    }
    if (!chosen && !content.displays.empty()) chosen = &content.displays.front();
    return ContentFilter::forWindow(window, chosen ? chosen->scale : 1.0);
}

// The pixel size is the point size times the scale, rounded up: 800.5 by 600 at scale 1.5 gives
// 1200.75 by 900 and so 1201 by 900. Zero, infinite or NaN geometry throws windowUnavailable
// before any request.
StreamConfiguration ScreenCaptureManager::makeWindowStreamConfiguration(const QRectF& rect,
                                                                        double scale) const {
    const QString geometryText = QStringLiteral("Selected window geometry became invalid: rect=") +
                                 debugDescription(rect) + QStringLiteral(" scale=") +
                                 shortestDecimal(scale);
    const double width = std::fabs(rect.width());
    const double height = std::fabs(rect.height());
    if (!(std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(width) &&
          std::isfinite(height) && std::isfinite(scale) && scale > 0 && width > 0 && height > 0))
        throw CaptureError::windowUnavailable(geometryText);
    StreamConfiguration configuration;
    configuration.width = pixelDimension(QStringLiteral("width"), width * scale, geometryText);
    configuration.height = pixelDimension(QStringLiteral("height"), height * scale, geometryText);
    configuration.showsCursor = false;
    configuration.captureResolutionBest = true;
    configuration.shouldBeOpaque = true;
    return configuration;
}

qint64 ScreenCaptureManager::pixelDimension(const QString& name, double value,
                                            const QString& geometryText) {
    if (!std::isfinite(value) || !(value > 0))
        throw CaptureError::windowUnavailable(geometryText + QStringLiteral(" invalid ") + name +
                                              QStringLiteral("=") + shortestDecimal(value));
    const double n = std::ceil(value);
    // The limit is 2^63, one more than the largest qint64. Converting a double at or above it
    // would be undefined behaviour, so the test has to come before the cast.
    if (!std::isfinite(n) || n >= 9223372036854775808.0)
        throw CaptureError::windowUnavailable(geometryText + QStringLiteral(" out-of-range ") +
                                              name + QStringLiteral("=") + shortestDecimal(n));
    return static_cast<qint64>(n);
}

std::pair<CaptureScreen, quint32> ScreenCaptureManager::screenDisplayID(
    const std::optional<CaptureScreen>& screen) const {
    // The order of choice is the screen passed in, the main screen, then the first one listed;
    // noDisplay is thrown only if all three fail. A screen without its own ID is paired with the
    // main display ID.
    std::optional<CaptureScreen> used = screen;
    if (!used) used = m_c.service->mainScreen();
    if (!used) {
        const auto all = m_c.service->screens();
        if (!all.empty()) used = all.front();
    }
    if (!used) throw CaptureError::noDisplay();
    const quint32 id = used->displayID ? *used->displayID : m_c.service->mainDisplayID();
    return {*used, id};
}

// --- Geometry helpers -------------------------------------------------------------------------

QString ScreenCaptureManager::shortestDecimal(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (value == 0) return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Very large and very small values switch to an exponent to keep the text short: 0.0001 stays
    // fixed, while 0.00001 becomes 1e-05. Without a precision argument, to_chars writes the fewest
    // digits that read back as the same double.
    const bool exponential = magnitude >= 1e16 || magnitude < 1e-4;
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      exponential ? std::chars_format::scientific : std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // Whole numbers keep a decimal part, so 2 is written as 2.0.
    if (!exponential && !text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

QString ScreenCaptureManager::debugDescription(const QRectF& rect) {
    return QStringLiteral("(") + shortestDecimal(rect.x()) + QStringLiteral(", ") +
           shortestDecimal(rect.y()) + QStringLiteral(", ") + shortestDecimal(rect.width()) +
           QStringLiteral(", ") + shortestDecimal(rect.height()) + QStringLiteral(")");
}

// Grows the rectangle to whole coordinates so that no part of it is lost: (10.2, 20.7) with size
// 5.5 by 4.1 ends at (15.7, 24.8) and becomes (10, 20) with size 6 by 5. Negative sizes are
// normalized first, otherwise floor and ceil would act on the wrong edges.
QRectF ScreenCaptureManager::rectIntegral(const QRectF& rect) {
    const QRectF r = rect.normalized();
    const double x0 = std::floor(r.x()), y0 = std::floor(r.y());
    const double x1 = std::ceil(r.x() + r.width()), y1 = std::ceil(r.y() + r.height());
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// The input measures y upwards from the bottom of the screen, the result downwards from the top of
// the display. On a 1080 high screen whose display starts at (1920, 0), the rectangle (100, 200)
// of size 300 by 400 moves to x = 2020 and y = 1080 - 200 - 400 = 480.
QRectF ScreenCaptureManager::screenLocalToDisplay(const QRectF& rect, const QRectF& displayBounds,
                                                  double screenFrameHeight) {
    const double width = std::fabs(rect.width());
    const double height = std::fabs(rect.height());
    return QRectF(displayBounds.x() + rect.x(),
                  displayBounds.y() + (screenFrameHeight - rect.y() - height), width, height);
}

// The bounds come from the display ID and the height for the flip from the frame of the same
// chosen screen. Rounding comes last, so that fractions in the offsets are covered too.
QRectF ScreenCaptureManager::areaDisplayRect(const QRectF& rect,
                                             const std::optional<CaptureScreen>& screen) const {
    const auto [used, id] = screenDisplayID(screen);
    const QRectF bounds = m_c.service->displayBounds(id);
    return rectIntegral(screenLocalToDisplay(rect, bounds, used.frame.height()));
}

}  // namespace tavrine
