#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "capture_engine/CaptureEngineTypes.h"
#include "capture_engine/permission/PermissionSystemOperations.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"
#include "platform/screen/ScreenCaptureService.h"

namespace tavrine {

// The capture engine: the one object through which screen pixels enter the program. Areas and
// displays go to the screen-capture service first and fall back to the command-line screenshot
// tool; windows go through the service only. It keeps the service state (a reason for bypassing
// the service and a budget of consecutive transient failures) and a 60-second cache of the
// shareable content. Main thread only.
//
// Coordinates: area rectangles are screen-local points (origin at the screen's lower-left corner,
// y up). Display space is the virtual desktop's global points (origin top-left, y down). Root
// pixels exist only below the service interface.
class ScreenCaptureManager final : public QObject, public ScreenCaptureManaging {
    Q_OBJECT

public:
    using SCKDisableReason = tavrine::SCKDisableReason;
    using ScreenCaptureFailureContext = tavrine::ScreenCaptureFailureContext;
    using PermissionState = tavrine::PermissionState;

    // How a service error is treated.
    enum class SCKErrorKind { userDeclined, systemStoppedStream, missingEntitlements, transient };

    using ShareableContentProvider = std::function<QCoro::Task<ShareableContent>()>;
    using PreflightAuthorityProvider = std::function<bool()>;
    using FilteredScreenshotProvider =
        std::function<QCoro::Task<QImage>(ContentFilter, StreamConfiguration)>;
    using FrozenDisplaySnapshotFactory =
        std::function<std::shared_ptr<FrozenDisplaySnapshotOperation>(
            ContentFilter, StreamConfiguration, std::optional<QColorSpace>)>;

    // The command-line screenshot tool.
    struct ScreenshotToolOptions {
        QString executable = QStringLiteral("/usr/bin/maim");
        std::chrono::milliseconds timeout{15000};
        // Between the request to terminate and the kill of a tool that ignores it.
        std::chrono::milliseconds killGrace{1000};
        // Where the temporary images go; default paths::privateTemporaryDirectory().
        std::function<QString()> temporaryDirectory;
    };

    // Everything the engine acts through. Empty providers get their defaults over `service`.
    struct Dependencies {
        ScreenCapturePermissionDependencies permissionDependencies;
        ShareableContentProvider shareableContentProvider;
        // Whether a negative preflight may turn a failure into noPermission; default: always.
        PreflightAuthorityProvider cgPreflightAuthorityProvider;
        FilteredScreenshotProvider filteredScreenshotProvider;
        FrozenDisplaySnapshotFactory makeFrozenDisplaySnapshotOperation;
        // Required: screens, display bounds, unfiltered grabs.
        std::shared_ptr<ScreenCaptureService> service;
        ScreenshotToolOptions screenshotTool;
        // Required: the age of the content cache, and the waits of the permission operations.
        const Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;
        QString ownBundleIdentifier = QStringLiteral("com.tavrine.app");
        qint64 ownProcessID = 0;  // default: this process
        // Refresh the service state and prewarm on every activation of the application.
        bool observeApplicationActivation = true;
        // What the permission operations need besides the nine system operations; default:
        // PermissionSystemOperations::Environment::production() over the service and scheduler.
        std::optional<PermissionSystemOperations::Environment> permissionEnvironment;
    };

    // Throws std::invalid_argument without a service, a clock or a scheduler.
    explicit ScreenCaptureManager(Dependencies dependencies, QObject* parent = nullptr);
    ~ScreenCaptureManager() override;

    static constexpr int maxTransientFailures = 3;
    static constexpr double contentCacheTTL = 60.0;
    // The largest coordinate, in points, that an area may have.
    static constexpr double maxAreaCoordinate = 65535.0;

    // --- Service state -------------------------------------------------------------------------
    std::optional<SCKDisableReason> sckDisableReason() const { return m_sckDisableReason; }
    int sckFailureCount() const { return m_sckFailureCount; }
    // For the permission operations (the probe moves the same state).
    void setSCKServiceState(std::optional<SCKDisableReason> reason, int failureCount);
    const ScreenCapturePermissionDependencies& permissionDependencies() const {
        return m_c.permissionDependencies;
    }
    ScreenCaptureService& service() const { return *m_c.service; }
    const Logger& logger() const { return m_log; }

    // Clears the disable reason and the failure count; keeps the content cache (every activation).
    void refreshSCKFailureFlag();
    // Clears the disable reason, the failure count and the content cache (after a repair).
    void resetSCKFailureFlag() override;
    // The activation handler: refresh, then prewarm.
    void handleApplicationDidBecomeActive();

    // --- Permission operations (forwarded to PermissionSystemOperations over this state)
    // ---------- Whether screen capture is available, without prompting (logged).
    bool cgPreflight();
    QCoro::Task<ScreenCaptureAccessProbeResult> probeSCKAccess(bool updateState);
    QCoro::Task<ScreenCaptureAccessProbeResult> restartReplayd();
    QCoro::Task<bool> resetTCCEntry();
    void relaunchApplication();
    QCoro::Task<ScreenCapturePermissionAlertAction> handlePermissionAlert(PermissionState state);
    PermissionSystemOperations& permissionOperations() { return *m_permissionOperations; }

    // --- Shareable content ---------------------------------------------------------------------
    QCoro::Task<void> prewarmWindowContent() override;
    QCoro::Task<std::shared_ptr<const ShareableContent>> shareableContent(
        bool forceRefresh) override;
    bool hasWarmShareableContent() const override;

    // --- Errors --------------------------------------------------------------------------------
    SCKErrorKind classifySCKError(const std::exception_ptr& error) const;
    void recordSCKFailure(const std::exception_ptr& error, ScreenCaptureFailureContext context);
    std::optional<CaptureError> mapSCKError(const std::exception_ptr& error);

    // --- Captures ------------------------------------------------------------------------------
    using ImageOperation = std::function<QCoro::Task<QImage>()>;
    QCoro::Task<QImage> captureWithFallback(QString label, ImageOperation serviceCapture,
                                            ImageOperation toolCapture);
    QCoro::Task<QImage> captureArea(QRectF rect, std::optional<CaptureScreen> screen,
                                    CancelToken token = {}) override;
    QCoro::Task<QImage> captureFullscreen(std::optional<CaptureScreen> screen,
                                          CancelToken token = {}) override;
    QCoro::Task<QImage> captureWindow(ContentFilter filter) override;
    // A window filter for a window of the shareable content, at the scale of its display.
    static ContentFilter windowFilter(const ShareableWindow& window,
                                      const ShareableContent& content);
    StreamConfiguration makeWindowStreamConfiguration(const QRectF& rect, double scale) const;
    static qint64 pixelDimension(const QString& name, double value, const QString& geometryText);
    // The screen used (the given one, else the main one, else the first) and its display.
    std::pair<CaptureScreen, quint32> screenDisplayID(
        const std::optional<CaptureScreen>& screen) const;

    // --- Screen-capture service back end -------------------------------------------------------
    QCoro::Task<QImage> sckCaptureArea(QRectF rect, std::optional<CaptureScreen> screen);
    QCoro::Task<QImage> sckCaptureFullscreen(std::optional<CaptureScreen> screen);
    QCoro::Task<std::optional<QImage>> sckCaptureExcludingSelf(QRectF displayRect);
    QCoro::Task<QImage> sckCaptureUnfilteredImage(QRectF displayRect);
    std::vector<ShareableApplication> ownShareableApplications(
        const std::vector<ShareableApplication>& applications, qint64 processID,
        const std::optional<QString>& bundleIdentifier) const;
    static StreamConfiguration makeRectStreamConfiguration(const QRectF& rect,
                                                           const QPointF& displayOrigin,
                                                           double scale);
    static StreamConfiguration makeDisplayStreamConfiguration(const CaptureScreen& screen);

    // --- Command-line back end -----------------------------------------------------------------
    QCoro::Task<QImage> cliCaptureArea(std::optional<CaptureScreen> screen, QRectF rect,
                                       CancelToken token = {});
    QCoro::Task<QImage> cliCaptureFullscreen(std::optional<CaptureScreen> screen,
                                             CancelToken token = {});
    // One run of the tool with the given rectangle arguments.
    QCoro::Task<QImage> captureWithScreencapture(QStringList rectangleArguments,
                                                 CancelToken token = {});
    // The tool's geometry arguments for a display-space rectangle (already whole points).
    QStringList screenshotToolRectangleArguments(const QRectF& displayRect) const;
    static QImage decodeScreencaptureOutput(const QString& path);

    // --- Frozen display snapshot ---------------------------------------------------------------
    QCoro::Task<QImage> captureFrozenDisplaySnapshot(std::optional<CaptureScreen> screen,
                                                     CancelToken token = {}) override;
    struct FreezeTarget {
        CaptureScreen screen;
        ShareableDisplay display;
        std::vector<ShareableApplication> ownApplications;
    };
    FreezeTarget resolveFreezeTarget(const ShareableContent& content,
                                     const std::optional<CaptureScreen>& screen) const;
    QCoro::Task<QImage> runFrozenSnapshotOperation(ContentFilter filter,
                                                   StreamConfiguration configuration,
                                                   std::optional<QColorSpace> colorSpace,
                                                   CancelToken token = {});

    // --- Geometry helpers ----------------------------------------------------------------------
    // "(x, y, w, h)" with each number in its shortest decimal form ("10.0", "0.5", "nan").
    static QString debugDescription(const QRectF& rect);
    static QString shortestDecimal(double value);
    // Origin rounded down, far edges rounded up (a rectangle with negative size is flipped first).
    static QRectF rectIntegral(const QRectF& rect);
    // A screen-local rectangle in display space: x = bounds.x + rect.x,
    // y = bounds.y + (screenHeight - rect.y - |rect.height|); the size as absolute values.
    static QRectF screenLocalToDisplay(const QRectF& rect, const QRectF& displayBounds,
                                       double screenFrameHeight);

private:
    QString describe(const std::exception_ptr& error) const { return localizedDescription(error); }
    // The display-space rectangle of an area, whole points.
    QRectF areaDisplayRect(const QRectF& rect, const std::optional<CaptureScreen>& screen) const;

    Dependencies m_c;
    Logger m_log;
    std::optional<SCKDisableReason> m_sckDisableReason;
    int m_sckFailureCount = 0;
    std::shared_ptr<const ShareableContent> m_cachedContent;
    SteadyTime m_cachedContentTimestamp{};
    std::unique_ptr<PermissionSystemOperations> m_permissionOperations;
};

}  // namespace tavrine
