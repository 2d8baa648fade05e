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

// Which pixels of an image are content: those whose R, G or B differs by more than the tolerance
// from the upper-left pixel's, the background (alpha aside), as the pixels would be drawn into a
// cleared 8-bit RGBA buffer with premultiplied alpha.
class ContentMap {
public:
    explicit ContentMap(const QImage& image)
        : m_rgba(image.convertToFormat(QImage::Format_RGBA8888_Premultiplied)) {
        if (!isNull()) std::copy_n(pixel(0, 0), 3, m_background);
    }
    bool isNull() const { return m_rgba.isNull() || m_rgba.width() < 1 || m_rgba.height() < 1; }
    int width() const { return m_rgba.width(); }
    int height() const { return m_rgba.height(); }
    bool isContent(int x, int y) const { return !matches(pixel(x, y), m_background); }
    // Whether row y holds content in the columns [x0, x1).
    bool rowHasContent(int y, int x0, int x1) const {
        const uchar* p = pixel(x0, y);
        for (int x = x0; x < x1; ++x, p += 4)
            if (!matches(p, m_background)) return true;
        return false;
    }
    // Marks in `busy` (one entry per column) the columns with content in the rows [y0, y1).
    void markColumnsWithContent(int y0, int y1, std::vector<char>& busy) const {
        for (int y = y0; y < y1; ++y) {
            const uchar* p = pixel(0, y);
            for (int x = 0; x < width(); ++x, p += 4)
                if (!busy[x] && !matches(p, m_background)) busy[x] = 1;
        }
    }
    // Marks in `busy` (one entry per row) the rows with content in the columns [x0, x1).
    void markRowsWithContent(int x0, int x1, std::vector<char>& busy) const {
        if (x0 >= x1) return;
        for (int y = 0; y < height(); ++y)
            if (!busy[y] && rowHasContent(y, x0, x1)) busy[y] = 1;
    }

private:
    const uchar* pixel(int x, int y) const {
        return m_rgba.constScanLine(y) + static_cast<size_t>(x) * 4;
    }
    QImage m_rgba;
    uchar m_background[3] = {0, 0, 0};
};

// Whether any entry of [from, to) is marked.
bool anyMarked(const std::vector<char>& marks, int from, int to) {
    for (int i = std::max(from, 0); i < to && i < static_cast<int>(marks.size()); ++i)
        if (marks[i]) return true;
    return false;
}

double savingOf(const QRect& rect, QSize imageSize) {
    return 1.0 - (double(rect.width()) * rect.height()) /
                     (double(imageSize.width()) * imageSize.height());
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
    // The analysis sees the image at a coarse scale: its union may end inside a line of text.
    const QRect whole = keepingContentWhole(image, *rect);
    if (savingOf(whole, image.size()) < kMinimumSaving) return std::nullopt;
    return cropped(image, whole);
}

std::optional<QRect> SmartCropper::borderTrimRect(const QImage& image) {
    const ContentMap map(image);
    if (map.isNull()) return std::nullopt;
    const int W = map.width();
    const int H = map.height();
    // Every pixel counts: a glyph's stroke between sampled rows or columns is still content.
    int top = -1;
    for (int y = 0; y < H && top < 0; ++y)
        if (map.rowHasContent(y, 0, W)) top = y;
    if (top < 0) return std::nullopt;  // one colour throughout
    int bottom = top + 1;
    for (int y = H - 1; y > top; --y)
        if (map.rowHasContent(y, 0, W)) {
            bottom = y + 1;
            break;
        }
    int left = W;
    int right = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < left; ++x)
            if (map.isContent(x, y)) {
                left = x;
                break;
            }
        for (int x = W - 1; x >= right; --x)
            if (map.isContent(x, y)) {
                right = x + 1;
                break;
            }
    }
    const QRect content(left, top, right - left, bottom - top);
    if (content.width() <= kMinimumTrimSide || content.height() <= kMinimumTrimSide)
        return std::nullopt;
    const QRect rect =
        content.adjusted(-kContentMargin, -kContentMargin, kContentMargin, kContentMargin)
            .intersected(QRect(0, 0, W, H));
    if (savingOf(rect, QSize(W, H)) < kMinimumSaving) return std::nullopt;
    return rect;
}

QRect SmartCropper::keepingContentWhole(const QImage& image, const QRect& rect) {
    const ContentMap map(image);
    if (map.isNull()) return rect;
    const int W = map.width();
    const int H = map.height();
    const QRect inside = rect.intersected(QRect(0, 0, W, H));
    if (inside.isEmpty()) return inside;
    int left = inside.left();
    int top = inside.top();
    int right = inside.right() + 1;
    int bottom = inside.bottom() + 1;
    const int m = kContentMargin;
    // The columns with content in the rows [top, bottom) and the rows with content in the
    // columns [left, right). Edges only move outward, so each row and column is scanned once,
    // when it joins.
    std::vector<char> busyColumns(static_cast<size_t>(W), 0);
    std::vector<char> busyRows(static_cast<size_t>(H), 0);
    int rowsFrom = top, rowsTo = top;
    int columnsFrom = left, columnsTo = left;
    // Each round moves edges outward only; one that moves no edge is the answer. Content that
    // never settles (a picture) keeps the whole image.
    for (int round = 0; round < 32; ++round) {
        map.markColumnsWithContent(top, rowsFrom, busyColumns);
        map.markColumnsWithContent(rowsTo, bottom, busyColumns);
        rowsFrom = top;
        rowsTo = bottom;
        int newLeft = left;
        while (newLeft > 0 && anyMarked(busyColumns, newLeft, std::min(newLeft + m, right)))
            --newLeft;
        int newRight = right;
        while (newRight < W && anyMarked(busyColumns, std::max(newRight - m, newLeft), newRight))
            ++newRight;
        map.markRowsWithContent(newLeft, columnsFrom, busyRows);
        map.markRowsWithContent(columnsTo, newRight, busyRows);
        columnsFrom = newLeft;
        columnsTo = newRight;
        int newTop = top;
        while (newTop > 0 && anyMarked(busyRows, newTop, std::min(newTop + m, bottom))) --newTop;
        int newBottom = bottom;
        while (newBottom < H && anyMarked(busyRows, std::max(newBottom - m, newTop), newBottom))
            ++newBottom;
        if (newLeft == left && newRight == right && newTop == top && newBottom == bottom)
            return QRect(left, top, right - left, bottom - top);
        left = newLeft;
        right = newRight;
        top = newTop;
        bottom = newBottom;
    }
    return QRect(0, 0, W, H);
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
