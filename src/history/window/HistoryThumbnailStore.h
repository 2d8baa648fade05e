#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QString>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "model/ScreenshotItem.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

// The small pictures of the history window: made from the image files on disk off the main
// thread, kept in one bounded in-memory cache shared by every grid cell, with a hit count that is
// summarised in the log every 50 requests. Nothing is persisted.
class HistoryThumbnailStore final {
public:
    struct Metrics {
        qint64 requests = 0;
        qint64 hits = 0;
    };

    static constexpr int countLimit = 200;
    static constexpr qint64 totalCostLimit = 52'428'800;  // 50 MiB of decoded pixels
    static constexpr int maxPixelSize = 320;
    static constexpr qint64 reportInterval = 50;
    // Larger pictures are refused before any pixel memory is allocated. A capture of several 4K
    // screens side by side fits; a file declaring more is not decoded for a thumbnail.
    static constexpr qint64 maxSourcePixels = 8192LL * 8192LL;

    HistoryThumbnailStore(int countLimit = HistoryThumbnailStore::countLimit,
                          qint64 totalCostLimit = HistoryThumbnailStore::totalCostLimit);

    // "com.tavrine.app" / "HistoryUI".
    static const Logger& logger();

    // The item's thumbnail from the cache, else made on the thread pool and cached; none when
    // the file is missing or is not an image (nothing is cached then). Main thread.
    QCoro::Task<std::optional<QImage>> thumbnail(ScreenshotItem item);

    // Counts a request; any thread.
    void recordRequest(bool hit);
    Metrics metrics() const;

    // Blocking: the file decoded (orientation applied) and scaled to at most 320 pixels on its
    // longer side, with its cost in bytes (width x height x 4).
    static std::optional<std::pair<QImage, qint64>> makeThumbnail(const QString& path);

    // The record's id (upper case), its file path, and the file's size and modification time,
    // so a file rewritten in place gets a new entry.
    static QString cacheKey(const ScreenshotItem& item);

    // Any thread.
    std::optional<QImage> cachedImage(const QString& key);
    void insert(const QString& key, const QImage& image, qint64 cost);
    int count() const;
    qint64 totalCost() const;

    // "thumbnail_cache_summary requests=50 hits=30 hit_rate_pct=60.0".
    static QString summaryLine(const Metrics& metrics);

private:
    // The entries, least recently used last. Held by the store and by every thumbnail being
    // made, so a store that goes away while a file is still decoding is not written to.
    struct Cache {
        struct Entry {
            QString key;
            QImage image;
            qint64 cost = 0;
        };
        Cache(int countLimit, qint64 totalCostLimit)
            : countLimit(countLimit), totalCostLimit(totalCostLimit) {}
        std::optional<QImage> find(const QString& key);
        void insert(const QString& key, const QImage& image, qint64 cost);
        void evictLocked();

        const int countLimit;
        const qint64 totalCostLimit;
        mutable QMutex lock;
        std::list<Entry> entries;  // most recently used first
        QHash<QString, std::list<Entry>::iterator> index;
        qint64 totalCost = 0;
    };

    std::shared_ptr<Cache> m_cache;

    mutable QMutex m_metricsLock;
    Metrics m_metrics;
};

}  // namespace tavrine
