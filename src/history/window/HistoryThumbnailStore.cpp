/*
 * Answers thumbnail requests from a bounded in-memory cache and, on a miss, decodes the image file
 * in the background and caches the result. A request builds its key, looks it up, counts the hit
 * or miss and only then starts decoding. The cache pairs a list in order of use with a hash of
 * iterators into that list, both guarded by the cache's own lock; the request counts have a
 * separate one.
 */
#include "history/window/HistoryThumbnailStore.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <algorithm>
#include <charconv>

#include "platform/concurrency/Tasks.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

HistoryThumbnailStore::HistoryThumbnailStore(int countLimit, qint64 totalCostLimit)
    : m_cache(std::make_shared<Cache>(countLimit, totalCostLimit)) {}

const Logger& HistoryThumbnailStore::logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("HistoryUI"));
    return log;
}

QString HistoryThumbnailStore::cacheKey(const ScreenshotItem& item) {
    QString key =
        item.id.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('|') + item.filePath;
    const QFileInfo info(item.filePath);
    // With no file on disk the key holds only the id and the path, so it changes once the file
    // appears.
    if (!item.filePath.isEmpty() && info.exists()) {
        const QDateTime modified = info.fileTime(QFileDevice::FileModificationTime);
        key += QStringLiteral("|%1|%2").arg(info.size()).arg(modified.toMSecsSinceEpoch());
    }
    return key;
}

QCoro::Task<std::optional<QImage>> HistoryThumbnailStore::thumbnail(ScreenshotItem item) {
    const QString key = cacheKey(item);
    std::optional<QImage> cached = cachedImage(key);
    recordRequest(cached.has_value());
    if (cached) co_return cached;
    const QString path = item.filePath;
    // Captures the shared cache instead of the store, so the work can outlive the store.
    // Overlapping requests for one key each decode, and the later insert replaces the earlier.
    auto make = [cache = m_cache, key, path]() -> std::optional<QImage> {
        auto made = makeThumbnail(path);
        if (!made) return std::nullopt;
        cache->insert(key, made->first, made->second);
        return made->first;
    };
    QCoro::Task<std::optional<QImage>> making = runInBackground(std::move(make));
    std::optional<QImage> image = co_await making;
    co_return image;
}

void HistoryThumbnailStore::recordRequest(bool hit) {
    Metrics now;
    {
        QMutexLocker lock(&m_metricsLock);
        m_metrics.requests += 1;
        if (hit) m_metrics.hits += 1;
        // Copied under the lock so that logging runs outside it; each request sees its own count,
        // so just one of them sees 50.
        now = m_metrics;
    }
    if (now.requests % reportInterval == 0) logger().info("{}", {pub(summaryLine(now))});
}

HistoryThumbnailStore::Metrics HistoryThumbnailStore::metrics() const {
    QMutexLocker lock(&m_metricsLock);
    return m_metrics;
}

QString HistoryThumbnailStore::summaryLine(const Metrics& metrics) {
    // Scaled before dividing, so two hits in three requests read 66.66666666666667.
    const double rate = static_cast<double>(metrics.hits) * 100.0 /
                        static_cast<double>(std::max<qint64>(metrics.requests, 1));
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    QString rateText = QString::fromLatin1(buffer, result.ptr - buffer);
    // Whole rates come without a point: 30 hits in 50 give 60, made into 60.0. Exponent forms,
    // such as 1e-04 for one hit in a million, stay as they are.
    if (!rateText.contains(QLatin1Char('.')) && !rateText.contains(QLatin1Char('e')))
        rateText += QStringLiteral(".0");
    return QStringLiteral("thumbnail_cache_summary requests=%1 hits=%2 hit_rate_pct=%3")
        .arg(metrics.requests)
        .arg(metrics.hits)
        .arg(rateText);
}

std::optional<std::pair<QImage, qint64>> HistoryThumbnailStore::makeThumbnail(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QImage image = imaging::decodeImageFitting(file.readAll(), maxPixelSize, maxSourcePixels);
    if (image.isNull()) return std::nullopt;
    // Widened before multiplying, so the product is not computed in int; 320 x 180 costs 230400
    // bytes.
    const qint64 cost = static_cast<qint64>(image.width()) * image.height() * 4;
    return std::make_pair(image, cost);
}

std::optional<QImage> HistoryThumbnailStore::cachedImage(const QString& key) {
    return m_cache->find(key);
}

void HistoryThumbnailStore::insert(const QString& key, const QImage& image, qint64 cost) {
    m_cache->insert(key, image, cost);
}

int HistoryThumbnailStore::count() const {
    QMutexLocker lock(&m_cache->lock);
    return static_cast<int>(m_cache->entries.size());
}

qint64 HistoryThumbnailStore::totalCost() const {
    QMutexLocker lock(&m_cache->lock);
    return m_cache->totalCost;
}

std::optional<QImage> HistoryThumbnailStore::Cache::find(const QString& key) {
    QMutexLocker locker(&lock);
    const auto found = index.constFind(key);
    if (found == index.constEnd()) return std::nullopt;
    // Splicing moves the node without invalidating iterators, so the index needs no update.
    entries.splice(entries.begin(), entries, *found);
    return entries.front().image;
}

void HistoryThumbnailStore::Cache::insert(const QString& key, const QImage& image, qint64 cost) {
    QMutexLocker locker(&lock);
    if (const auto found = index.find(key); found != index.end()) {
        totalCost -= (*found)->cost;
        entries.erase(*found);
        index.erase(found);
    }
    // The old entry is already gone, so an image over the whole budget leaves its key uncached
    // instead of emptying the cache.
    if (cost > totalCostLimit) return;
    entries.push_front(Entry{key, image, cost});
    index.insert(key, entries.begin());
    totalCost += cost;
    evictLocked();
}

// The caller holds the lock. With the default limits, 128 thumbnails of 320 x 320 fill the cost
// budget, while at 320 x 180 the limit of 200 entries is reached first.
void HistoryThumbnailStore::Cache::evictLocked() {
    while (!entries.empty() &&
           (static_cast<int>(entries.size()) > countLimit || totalCost > totalCostLimit)) {
        totalCost -= entries.back().cost;
        // The key belongs to the entry, so it is used before the entry is popped.
        index.remove(entries.back().key);
        entries.pop_back();
    }
}

}  // namespace tavrine
