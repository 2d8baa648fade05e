#include "capture/output/SmartCropper.h"

#include <algorithm>
#include <cmath>

#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("SmartCropper"));
    return log;
}

// The time-limited half of crop(): the saliency crop on the thread pool.
struct SaliencyOperation {
    std::shared_ptr<const SaliencyAnalyzer> analyzer;
    QImage image;

    QCoro::Task<std::optional<QImage>> operator()(CancelToken) const {
        auto analyze = [analyzer = analyzer, image = image] {
            return SmartCropper::saliencyCrop(image, *analyzer);
        };
        QCoro::Task<std::optional<QImage>> analysis = runInBackground(std::move(analyze));
        std::optional<QImage> result = co_await std::move(analysis);
        co_return result;
    }
};

bool matches(const uchar* pixel, const uchar* background) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(pixel[c]) - int(background[c])) > SmartCropper::kBorderTolerance)
            return false;
    return true;
}

}  // namespace

SmartCropper::Dependencies SmartCropper::Dependencies::standard(Scheduler& scheduler) {
    static const auto analyzer = std::make_shared<const SpectralResidualSaliencyAnalyzer>();
    Dependencies env;
    env.analyzer = analyzer;
    env.scheduler = &scheduler;
    env.saliencyLimitSeconds = 0.3;
    return env;
}

QCoro::Task<QImage> SmartCropper::crop(QImage image, Dependencies environment) {
    if (environment.analyzer && environment.scheduler) {
        std::optional<QImage> salient;
        try {
            QCoro::Task<std::optional<QImage>> analysis =
                withTimeout(*environment.scheduler, environment.saliencyLimitSeconds,
                            SaliencyOperation{environment.analyzer, image});
            salient = co_await std::move(analysis);
        } catch (const TimeoutError&) {
            logger().debug(
                QStringLiteral("Vision saliency crop timed out; using border-trim fallback"));
        } catch (const SaliencyAnalysisError& e) {
            logger().debug(QStringLiteral("Vision saliency crop failed: {}"),
                           {e.localizedDescription()});
        } catch (const std::exception& e) {
            logger().debug(QStringLiteral("Vision saliency crop failed: {}"),
                           {QString::fromUtf8(e.what())});
        }
        if (salient) co_return *salient;
    }
    auto trim = [image] { return borderTrim(image); };
    QCoro::Task<std::optional<QImage>> trimming = runInBackground(std::move(trim));
    const std::optional<QImage> trimmed = co_await std::move(trimming);
    if (trimmed) co_return *trimmed;
    co_return image;
}

std::optional<QRect> SmartCropper::saliencyCropRect(const std::vector<QRectF>& boxes,
                                                    QSize imageSize) {
    if (boxes.empty() || imageSize.width() < 1 || imageSize.height() < 1) return std::nullopt;
    // Union of every box, empty ones included (they still mark a point).
    double minX = boxes.front().left(), minY = boxes.front().top();
    double maxX = boxes.front().right(), maxY = boxes.front().bottom();
    for (const QRectF& box : boxes) {
        const QRectF b = box.normalized();
        minX = std::min(minX, b.left());
        minY = std::min(minY, b.top());
        maxX = std::max(maxX, b.right());
        maxY = std::max(maxY, b.bottom());
    }
    const double unionWidth = maxX - minX;
    const double unionHeight = maxY - minY;
    // 5 % of the union's own size on every side, then kept inside the unit square.
    minX -= kSaliencyMargin * unionWidth;
    maxX += kSaliencyMargin * unionWidth;
    minY -= kSaliencyMargin * unionHeight;
    maxY += kSaliencyMargin * unionHeight;
    minX = std::max(minX, 0.0);
    minY = std::max(minY, 0.0);
    maxX = std::min(maxX, 1.0);
    maxY = std::min(maxY, 1.0);
    if (maxX < minX || maxY < minY) return std::nullopt;  // entirely outside the image

    const double W = imageSize.width();
    const double H = imageSize.height();
    // The boxes' origin is at the lower left; pixel rows count from the top.
    const double x = minX * W;
    const double y = (1.0 - minY - (maxY - minY)) * H;
    const double w = (maxX - minX) * W;
    const double h = (maxY - minY) * H;
    // Outward to whole pixels.
    const int left = static_cast<int>(std::floor(x));
    const int top = static_cast<int>(std::floor(y));
    const int right = static_cast<int>(std::ceil(x + w));
    const int bottom = static_cast<int>(std::ceil(y + h));
    const QRect rect(left, top, right - left, bottom - top);

    const double saving = 1.0 - (double(rect.width()) * rect.height()) / (W * H);
    if (saving < kMinimumSaving) return std::nullopt;
    return rect;
}

std::optional<QImage> SmartCropper::saliencyCrop(const QImage& image,
                                                 const SaliencyAnalyzer& analyzer) {
    const std::vector<QRectF> boxes = analyzer.salientObjects(image);
    const std::optional<QRect> rect = saliencyCropRect(boxes, image.size());
    if (!rect) return std::nullopt;
    return cropped(image, *rect);
}

std::optional<QRect> SmartCropper::borderTrimRect(const QImage& image) {
    const int W = image.width();
    const int H = image.height();
    if (W < 1 || H < 1) return std::nullopt;
    // One 8-bit RGBA copy with premultiplied alpha, as the pixels would be drawn into a cleared
    // buffer.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull()) return std::nullopt;
    auto pixel = [&rgba](int x, int y) {
        return rgba.constScanLine(y) + static_cast<size_t>(x) * 4;
    };
    uchar background[3];
    std::copy_n(pixel(0, 0), 3, background);
    const int step = kBorderScanStep;

    auto rowDiffers = [&](int y) {
        for (int x = 0; x < W; x += step)
            if (!matches(pixel(x, y), background)) return true;
        return false;
    };
    int top = H;
    for (int y = 0; y < H; ++y)
        if (rowDiffers(y)) {
            top = y;
            break;
        }
    int bottom = 0;
    for (int y = H - 1; y >= 0; --y)
        if (rowDiffers(y)) {
            bottom = y + 1;
            break;
        }
    auto columnDiffers = [&](int x) {
        for (int y = top; y < bottom; y += step)
            if (!matches(pixel(x, y), background)) return true;
        return false;
    };
    int left = W;
    for (int x = 0; x < W; ++x)
        if (columnDiffers(x)) {
            left = x;
            break;
        }
    int right = 0;
    for (int x = W - 1; x >= 0; --x)
        if (columnDiffers(x)) {
            right = x + 1;
            break;
        }

    const int width = std::abs(right - left);
    const int height = std::abs(bottom - top);
    const double saving = 1.0 - (double(width) * height) / (double(W) * H);
    if (saving < kMinimumSaving || width <= kMinimumTrimSide || height <= kMinimumTrimSide)
        return std::nullopt;
    return QRect(std::min(left, right), std::min(top, bottom), width, height);
}

std::optional<QImage> SmartCropper::borderTrim(const QImage& image) {
    const std::optional<QRect> rect = borderTrimRect(image);
    if (!rect) return std::nullopt;
    return cropped(image, *rect);
}

std::optional<QImage> SmartCropper::cropped(const QImage& image, const QRect& rect) {
    // QImage::copy never fails: outside parts come back filled. Keep only what overlaps.
    const QRect inside = rect.intersected(image.rect());
    if (inside.isEmpty()) return std::nullopt;
    QImage result = image.copy(inside);
    if (result.isNull()) return std::nullopt;
    return result;
}

}  // namespace tavrine
