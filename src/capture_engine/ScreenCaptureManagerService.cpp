// The screen-capture service side of ScreenCaptureManager: areas and whole displays, leaving our
// own windows out where one display holds the whole rectangle.
#include <cmath>

#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Captures a display-space rectangle in two attempts: first through a filter that leaves out this
// application's windows, then as a plain grab of the same rectangle. The first attempt answers an
// empty optional when it has no content, display or application entry to work with, or when its
// screenshot fails, and that sends the caller on to the second. Pixel sizes for the stream
// configurations, including the one of the frozen snapshot, come from one helper that rounds up
// and limits the result.
qint64 pixelCount(double points, double scale) {
    // Rounded up so that a partly covered pixel is kept: 100.5 points at scale 1.5 give 150.75,
    // hence 151 pixels.
    const double n = std::ceil(points * scale);
    // Checked before the conversion to an integer, which is undefined for NaN, infinity or a value
    // that does not fit. The largest size let through is 1073741824.
    if (!std::isfinite(n) || n > double(1 << 30))
        throw CaptureError::captureFailed(QStringLiteral("Capture size out of range: ") +
                                          ScreenCaptureManager::shortestDecimal(points) +
                                          QStringLiteral(" x ") +
                                          ScreenCaptureManager::shortestDecimal(scale));
    // A zero or negative size becomes one pixel, not an error.
    return std::max<qint64>(qint64(n), 1);
}

}  // namespace

// The source rectangle is relative to the display, while the rectangle passed in is in display
// space. With the display at (1920, 0), a rectangle at (2020, 50) of 200 x 100 points gets the
// source origin (100, 50), and at scale 2 an output of 400 x 200 pixels.
StreamConfiguration ScreenCaptureManager::makeRectStreamConfiguration(const QRectF& rect,
                                                                      const QPointF& displayOrigin,
                                                                      double scale) {
    StreamConfiguration configuration;
    configuration.sourceRect = QRectF(rect.x() - displayOrigin.x(), rect.y() - displayOrigin.y(),
                                      rect.width(), rect.height());
    configuration.width = pixelCount(rect.width(), scale);
    configuration.height = pixelCount(rect.height(), scale);
    configuration.showsCursor = false;
    configuration.captureResolutionBest = true;
    configuration.shouldBeOpaque = true;
    return configuration;
}

// Sets no source rectangle, since the whole display is wanted; only the output size is derived,
// for example 1440 x 900 points at scale 2 give 2880 x 1800 pixels.
StreamConfiguration ScreenCaptureManager::makeDisplayStreamConfiguration(
    const CaptureScreen& screen) {
    StreamConfiguration configuration;
    configuration.width = pixelCount(screen.frame.width(), screen.backingScaleFactor);
    configuration.height = pixelCount(screen.frame.height(), screen.backingScaleFactor);
    configuration.showsCursor = false;
    configuration.captureResolutionBest = true;
    configuration.shouldBeOpaque = true;
    return configuration;
}

// Returns at most one entry, the first in list order that matches by process or by bundle
// identifier. An earlier entry with the same bundle identifier therefore wins over a later one
// with the same process.
std::vector<ShareableApplication> ScreenCaptureManager::ownShareableApplications(
    const std::vector<ShareableApplication>& applications, qint64 processID,
    const std::optional<QString>& bundleIdentifier) const {
    for (const auto& app : applications) {
        if (app.processID == processID ||
            (bundleIdentifier && app.bundleIdentifier == *bundleIdentifier))
            return {app};
    }
    m_log.error(QStringLiteral(
        "Current app not in shareable applications; capturing without self-exclusion"));
    return {};
}

QCoro::Task<QImage> ScreenCaptureManager::sckCaptureArea(QRectF rect,
                                                         std::optional<CaptureScreen> screen) {
    const QRectF displayRect = areaDisplayRect(rect, screen);
    std::optional<QImage> excluding = co_await sckCaptureExcludingSelf(displayRect);
    if (excluding) co_return std::move(*excluding);
    co_return co_await sckCaptureUnfilteredImage(displayRect);
}

QCoro::Task<QImage> ScreenCaptureManager::sckCaptureFullscreen(
    std::optional<CaptureScreen> screen) {
    const auto [used, id] = screenDisplayID(screen);
    Q_UNUSED(used);
    // Whole points, rounded outwards, so that a fractional edge of the display is not cut off.
    const QRectF displayRect = rectIntegral(m_c.service->displayBounds(id));
    std::optional<QImage> excluding = co_await sckCaptureExcludingSelf(displayRect);
    if (excluding) co_return std::move(*excluding);
    co_return co_await sckCaptureUnfilteredImage(displayRect);
}

// An empty optional means "try without the filter". Lookup and screenshot failures are logged here
// and not passed on, so a caller must not take the empty result for a finished capture.
QCoro::Task<std::optional<QImage>> ScreenCaptureManager::sckCaptureExcludingSelf(
    QRectF displayRect) {
    std::shared_ptr<const ShareableContent> content;
    try {
        content = co_await shareableContent(false);
    } catch (...) {
        m_log.error(
            QStringLiteral("Shareable content lookup failed; capturing without self-exclusion: {}"),
            {describe(std::current_exception())});
        co_return std::nullopt;
    }
    // Points into the content's own list, which stays valid because this coroutine holds the
    // shared content.
    const ShareableDisplay* display = nullptr;
    for (const auto& d : content->displays) {
        // The whole rectangle must lie within one display, because the filter covers one display
        // only. An area that spans two displays finds no match and goes to the unfiltered grab.
        if (d.frame.contains(displayRect)) {
            display = &d;
            break;
        }
    }
    const QString noSingleDisplay = QStringLiteral(
        "No single-display self-excluding filter for rect {}; capturing without self-exclusion");
    if (!display) {
        m_log.error(noSingleDisplay, {debugDescription(displayRect)});
        co_return std::nullopt;
    }
    std::vector<ShareableApplication> own =
        ownShareableApplications(content->applications, m_c.ownProcessID, m_c.ownBundleIdentifier);
    // Without an entry to leave out, the filter would gain nothing over the plain grab.
    if (own.empty()) {
        m_log.error(noSingleDisplay, {debugDescription(displayRect)});
        co_return std::nullopt;
    }
    const ShareableDisplay chosen = *display;
    try {
        const ContentFilter filter = ContentFilter::forDisplay(chosen, std::move(own));
        // The scale comes from the filter, so the output size follows the display actually chosen.
        const StreamConfiguration configuration = makeRectStreamConfiguration(
            displayRect, chosen.frame.topLeft(), filter.pointPixelScale);
        QCoro::Task<QImage> capture = m_c.filteredScreenshotProvider(filter, configuration);
        QImage image = co_await std::move(capture);
        co_return image;
    } catch (...) {
        m_log.error(
            QStringLiteral("Self-excluding screenshot failed; retrying without self-exclusion: {}"),
            {describe(std::current_exception())});
    }
    co_return std::nullopt;
}

QCoro::Task<QImage> ScreenCaptureManager::sckCaptureUnfilteredImage(QRectF displayRect) {
    QImage image = co_await m_c.service->captureImage(displayRect);
    // A null image is turned into an error here, so callers get either a usable image or an
    // exception.
    if (image.isNull()) throw CaptureError::noContent(QStringLiteral("X server screenshot"));
    co_return image;
}

}  // namespace tavrine
