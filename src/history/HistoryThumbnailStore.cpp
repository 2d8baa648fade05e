/*
 * Makes small preview images of screenshot files and keeps them in a least-recently-used cache
 * limited by entry count and by bytes. A request is looked up by key and counted; on a miss the
 * file is decoded in the background and the image inserted for later requests. The list of
 * entries, newest first, and the index of iterators into it change together under one lock, while
 * the request counters have a lock of their own.
 */
#include "history/HistoryThumbnailStore.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMutexLocker>
#include <algorithm>
#include <charconv>

#include "platform/concurrency/Tasks.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {

HistoryThumbnailStore::HistoryThumbnailStore(int countLimit, qint64 totalCostLimit)
    : m_countLimit(countLimit), m_totalCostLimit(totalCostLimit) {}

HistoryThumbnailStore& HistoryThumbnailStore::shared() {
    static HistoryThumbnailStore store;
    return store;
}

const Logger& HistoryThumbnailStore::logger() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("HistoryUI"));
    return log;
}

// Size and modification time are part of the key, so a rewritten file gets a new key and its old
// thumbnail is no longer found, but ages out of the cache. For a missing file the key ends after
// the path.
QString HistoryThumbnailStore::cacheKey(const ScreenshotItem& item) {
    QString key =
        item.id.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('|') + item.filePath;
    const QFileInfo info(item.filePath);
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
    // The work uses this store after the caller is suspended, so the store must outlive it.
    // Failures are not cached, and the next request tries the file again. Two requests that miss
    // at the same time both decode; insert() then replaces the first image.
    co_return co_await runInBackground([this, key, path]() -> std::optional<QImage> {
        auto made = makeThumbnail(path);
        if (!made) return std::nullopt;
        insert(key, made->first, made->second);
        return made->first;
    });
}

void HistoryThumbnailStore::recordRequest(bool hit) {
    Metrics now;
    {
        QMutexLocker lock(&m_metricsLock);
        m_metrics.requests += 1;
        if (hit) m_metrics.hits += 1;
        // The counters are copied under the lock so that the log line is written outside it, from
        // numbers that belong together.
        now = m_metrics;
    }
    if (now.requests % reportInterval == 0) logger().info("{}", {pub(summaryLine(now))});
}

HistoryThumbnailStore::Metrics HistoryThumbnailStore::metrics() const {
    QMutexLocker lock(&m_metricsLock);
    return m_metrics;
}

QString HistoryThumbnailStore::summaryLine(const Metrics& metrics) {
    // The divisor is at least 1, so no requests give a rate of 0 instead of a division by zero.
    const double rate = static_cast<double>(metrics.hits) /
                        static_cast<double>(std::max<qint64>(metrics.requests, 1)) * 100.0;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    QString rateText = QString::fromLatin1(buffer, result.ptr - buffer);
    // A whole number comes out of to_chars without a point: 3 hits in 4 requests give "75", which
    // becomes "75.0".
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
    QImage image;
    // peek() leaves the file position at the start, so either decoder below still reads the whole
    // file.
    if (imaging::looksLikeHEIF(file.peek(64))) {
        image = imaging::decodeImage(file.readAll(), maxSourcePixels);
    } else {
        QImageReader reader(&file);
        reader.setAutoTransform(true);
        // The reader takes its limit in megabytes, hence 4 bytes a pixel divided by 1024 * 1024.
        // It also covers files whose size is not known in advance.
        reader.setAllocationLimit(static_cast<int>(maxSourcePixels * 4 / (1024 * 1024)));
        QSize size = reader.size();
        if (size.isValid()) {
            // The product is formed in 64 bits, as two large sides could overflow an int.
            if (static_cast<qint64>(size.width()) * size.height() > maxSourcePixels)
                return std::nullopt;
            // Decode at the final size when the format can; rotated files are scaled after.
            const bool transposed =
                reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
            if (transposed) size.transpose();
            // expandedTo keeps a very thin image from losing a side: 10000 by 1 scaled to a width
            // of 100 would have height 0.
            if (!transposed && std::max(size.width(), size.height()) > maxPixelSize)
                reader.setScaledSize(size.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio)
                                         .expandedTo(QSize(1, 1)));
        }
        image = reader.read();
    }
    if (image.isNull()) return std::nullopt;
    // Catches what was not reduced while decoding: HEIF images, rotated files and files that gave
    // no size beforehand.
    if (std::max(image.width(), image.height()) > maxPixelSize)
        image =
            image.scaled(maxPixelSize, maxPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.isNull()) return std::nullopt;
    // The cost is an estimate at 4 bytes a pixel: 320 by 200 counts as 256000 bytes.
    const qint64 cost = static_cast<qint64>(image.width()) * image.height() * 4;
    return std::make_pair(image, cost);
}

std::optional<QImage> HistoryThumbnailStore::cachedImage(const QString& key) {
    QMutexLocker lock(&m_cacheLock);
    const auto found = m_index.constFind(key);
    if (found == m_index.constEnd()) return std::nullopt;
    // splice moves the entry to the front without invalidating its iterator, so the index stays
    // right.
    m_entries.splice(m_entries.begin(), m_entries, *found);
    return m_entries.front().image;
}

void HistoryThumbnailStore::insert(const QString& key, const QImage& image, qint64 cost) {
    QMutexLocker lock(&m_cacheLock);
    // An older entry of the same key goes first, with its cost; otherwise the list would hold two
    // entries and the index would know one.
    if (const auto found = m_index.find(key); found != m_index.end()) {
        m_totalCost -= (*found)->cost;
        m_entries.erase(*found);
        m_index.erase(found);
    }
    // An image over the whole limit is not stored, since making room for it would empty the cache
    // and still not suffice.
    if (cost > m_totalCostLimit) return;
    m_entries.push_front(Entry{key, image, cost});
    m_index.insert(key, m_entries.begin());
    m_totalCost += cost;
    evictLocked();
}

// The caller must hold m_cacheLock. Entries leave from the back, the least recently used end, and
// the index entry is removed before pop_back() because its key is read from the list entry.
void HistoryThumbnailStore::evictLocked() {
    while (!m_entries.empty() &&
           (static_cast<int>(m_entries.size()) > m_countLimit || m_totalCost > m_totalCostLimit)) {
        m_totalCost -= m_entries.back().cost;
        m_index.remove(m_entries.back().key);
        m_entries.pop_back();
    }
}

int HistoryThumbnailStore::count() const {
    QMutexLocker lock(&m_cacheLock);
    return static_cast<int>(m_entries.size());
}

qint64 HistoryThumbnailStore::totalCost() const {
    QMutexLocker lock(&m_cacheLock);
    return m_totalCost;
}

}  // namespace tavrine
