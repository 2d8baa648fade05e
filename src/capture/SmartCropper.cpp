/*
 * Cuts a screenshot down to its interesting part and hands the image back unchanged when no cut is
 * worthwhile. The saliency stage runs on the thread pool while the coroutine waits for it up to a
 * limit; if it is late, fails or finds nothing worth cutting, a border trim runs on the pool
 * instead. Both stages compute a rectangle first, reject it when it saves too little area, and
 * share one helper that cuts the pixels. The pool tasks hold their own copies of the image, so a
 * late analysis can go on after the coroutine has moved on.
 */
#include "capture/SmartCropper.h"

#include <QCoroFuture>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <coroutine>

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("SmartCropper"));
    return log;
}

// What the saliency stage hands back across the thread boundary: an image, nothing, or the
// analysis error's description.
struct SaliencyOutcome {
    std::optional<QImage> image;
    std::optional<QString> error;
};

// Suspends until the future finishes or the limit passes, whichever comes first; resumes on the
// main thread exactly once with true when the future finished first. The loser is left alone: a
// late future is never waited for, a timer that lost is cancelled.
template <typename T>
class FirstOfFutureOrTimer {
public:
    FirstOfFutureOrTimer(QFuture<T> future, Scheduler& scheduler, Milliseconds limit)
        : m_future(std::move(future)), m_scheduler(scheduler), m_limit(limit),
          m_state(std::make_shared<State>()) {}

    // A future that has already finished skips the suspension: no watcher or timer is made,
    // timedOut stays false and await_resume() gives true.
    bool await_ready() const { return m_future.isFinished(); }

    // The callbacks hold the shared state rather than this awaiter, which may be gone once the
    // coroutine has resumed.
    void await_suspend(std::coroutine_handle<> handle) {
        auto state = m_state;
        state->handle = handle;
        state->watcher = new QFutureWatcher<T>();
        // Connected before setFuture(), so that a future finishing in between is still reported.
        QObject::connect(state->watcher, &QFutureWatcher<T>::finished, state->watcher,
                         [state] { finish(state, false); });
        state->watcher->setFuture(m_future);
        state->timer = m_scheduler.schedule(m_limit, [state] { finish(state, true); });
    }

    bool await_resume() const { return !m_state->timedOut; }

private:
    struct State {
        bool done = false;
        bool timedOut = false;
        std::coroutine_handle<> handle;
        QFutureWatcher<T>* watcher = nullptr;
        TimerHandle timer;
    };

    // Both callbacks end here on the main thread, so the plain done flag is enough to let the
    // first one through and turn the second away.
    static void finish(const std::shared_ptr<State>& state, bool timedOut) {
        if (state->done) return;
        state->done = true;
        state->timedOut = timedOut;
        state->timer.cancel();
        if (state->watcher) {
            // The connection's lambda holds the state and the state points to the watcher;
            // disconnecting breaks that circle. deleteLater() is needed because this may be
            // running inside the watcher's own signal.
            QObject::disconnect(state->watcher, nullptr, nullptr, nullptr);
            state->watcher->deleteLater();
            state->watcher = nullptr;
        }
        // Comes last: the resumed coroutine may destroy the awaiter before this call returns.
        state->handle.resume();
    }

    QFuture<T> m_future;
    Scheduler& m_scheduler;
    Milliseconds m_limit;
    std::shared_ptr<State> m_state;
};

// Compares the three colour bytes and leaves alpha out. A difference equal to the tolerance still
// counts as background.
bool matches(const uchar* pixel, const uchar* background) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(pixel[c]) - int(background[c])) > SmartCropper::kBorderTolerance) return false;
    return true;
}

}  // namespace

SmartCropper::Environment SmartCropper::Environment::standard() {
    // One analyzer is built at the first call and shared by every environment made here, also
    // across pool threads, hence const.
    static const auto analyzer = std::make_shared<const SpectralResidualSaliencyAnalyzer>();
    Environment env;
    env.analyzer = analyzer;
    env.scheduler = &Scheduler::main();
    env.saliencyLimit = Milliseconds(300);
    return env;
}

// The image is taken by value so that the coroutine owns it across its suspensions. An environment
// without an analyzer or a scheduler goes directly to the border trim.
QCoro::Task<QImage> SmartCropper::crop(QImage image, Environment environment) {
    if (environment.analyzer && environment.scheduler) {
        auto analyzer = environment.analyzer;
        // Failures are turned into text inside the task, so that they lead to the fallback instead
        // of being thrown out of result().
        QFuture<SaliencyOutcome> analysis = QtConcurrent::run([analyzer, image]() -> SaliencyOutcome {
            try {
                return SaliencyOutcome{saliencyCrop(image, *analyzer), std::nullopt};
            } catch (const SaliencyAnalysisError& e) {
                return SaliencyOutcome{std::nullopt, e.localizedDescription()};
            } catch (const std::exception& e) {
                return SaliencyOutcome{std::nullopt, QString::fromUtf8(e.what())};
            }
        });
        const bool finished = co_await FirstOfFutureOrTimer<SaliencyOutcome>(
            analysis, *environment.scheduler, environment.saliencyLimit);
        if (!finished) {
            logger().debug(QStringLiteral("Vision saliency crop timed out; using border-trim fallback"));
        } else {
            // Does not block, as the future has finished. An outcome with neither image nor error
            // means no worthwhile crop and falls through without a log entry.
            const SaliencyOutcome outcome = analysis.result();
            if (outcome.image) co_return *outcome.image;
            if (outcome.error)
                logger().debug(QStringLiteral("Vision saliency crop failed: {}"), {*outcome.error});
        }
    }
    // This stage has no time limit; the coroutine waits until the trim is done.
    const std::optional<QImage> trimmed =
        co_await QtConcurrent::run([image]() { return borderTrim(image); });
    co_return trimmed ? *trimmed : image;
}

// Boxes are in fractions of the image (0 to 1) with the origin at the lower left, so a box's top()
// is its lower edge here; the result is in pixels counted from the top.
std::optional<QRect> SmartCropper::saliencyCropRect(const std::vector<QRectF>& boxes, QSize imageSize) {
    if (boxes.empty() || imageSize.width() < 1 || imageSize.height() < 1) return std::nullopt;
    // Union of every box, empty ones included (they still mark a point).
    double minX = boxes.front().left(), minY = boxes.front().top();
    // The first box is taken as it stands; the loop visits it again normalized, which corrects a
    // negative width or height.
    double maxX = boxes.front().right(), maxY = boxes.front().bottom();
    for (const QRectF& box : boxes) {
        const QRectF b = box.normalized();
        minX = std::min(minX, b.left());
        minY = std::min(minY, b.top());
        maxX = std::max(maxX, b.right());
        maxY = std::max(maxY, b.bottom());
    }
    // Measured before the edges move, so that both sides get the same margin: 0.2 to 0.6 is 0.4
    // wide, gains 0.02 on each side and becomes 0.18 to 0.62.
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
    // Equal edges pass: a union without extent may give an empty rectangle, which cropped() turns
    // into nothing.
    if (maxX < minX || maxY < minY) return std::nullopt;  // entirely outside the image

    const double W = imageSize.width();
    const double H = imageSize.height();
    // The boxes' origin is at the lower left; pixel rows count from the top.
    const double x = minX * W;
    // This is 1 - maxY: with minY 0.2, maxY 0.7 and 1000 rows, y is 300 and h is 500, so rows 300
    // to 799 are kept.
    const double y = (1.0 - minY - (maxY - minY)) * H;
    const double w = (maxX - minX) * W;
    const double h = (maxY - minY) * H;
    // Outward to whole pixels.
    const int left = static_cast<int>(std::floor(x));
    const int top = static_cast<int>(std::floor(y));
    const int right = static_cast<int>(std::ceil(x + w));
    const int bottom = static_cast<int>(std::ceil(y + h));
    // Right and bottom are exclusive: x 10.4 and w 20.2 give 10 and 31, a width of 21.
    const QRect rect(left, top, right - left, bottom - top);

    // The share of the area cut away: 800 x 500 out of 1000 x 800 saves 0.5. Computed in double so
    // that large products do not overflow int.
    const double saving = 1.0 - (double(rect.width()) * rect.height()) / (W * H);
    if (saving < kMinimumSaving) return std::nullopt;
    return rect;
}

std::optional<QImage> SmartCropper::saliencyCrop(const QImage& image, const SaliencyAnalyzer& analyzer) {
    const std::vector<QRectF> boxes = analyzer.salientObjects(image);
    const std::optional<QRect> rect = saliencyCropRect(boxes, image.size());
    if (!rect) return std::nullopt;
    return cropped(image, *rect);
}

// Takes the top left pixel as the background and moves in from each side to the first row or
// column that differs from it.
std::optional<QRect> SmartCropper::borderTrimRect(const QImage& image) {
    const int W = image.width();
    const int H = image.height();
    if (W < 1 || H < 1) return std::nullopt;
    // One 8-bit RGBA copy with premultiplied alpha, as the pixels would be drawn into a cleared
    // buffer.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull()) return std::nullopt;
    auto pixel = [&rgba](int x, int y) { return rgba.constScanLine(y) + static_cast<size_t>(x) * 4; };
    uchar background[3];
    std::copy_n(pixel(0, 0), 3, background);
    const int step = kBorderScanStep;

    // Looks at every kBorderScanStep-th pixel of the row, while the callers go through the rows
    // one by one.
    auto rowDiffers = [&](int y) {
        for (int x = 0; x < W; x += step)
            if (!matches(pixel(x, y), background)) return true;
        return false;
    };
    // Starts at the far end, as bottom starts at 0, so that an image without any differing row
    // leaves the two crossed.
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
    // Rows outside top and bottom were already found to be background, so they are not read again.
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

    // In a plain image the edges stay crossed (left = W, right = 0), so the absolute values give
    // the full size and a saving of 0, which any positive minimum rejects.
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
