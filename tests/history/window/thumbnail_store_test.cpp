/*
 * Checks how HistoryThumbnailStore makes small pictures from image files and keeps them in a
 * bounded cache. Decoding, scaling and refusal are tested directly through makeThumbnail, while
 * thumbnail() is tested for hits, misses and changed files. Those requests are awaited with
 * QCoro::waitFor, so the counters can be read right after. Eviction is tested with entries
 * inserted by hand, and the summary log with requests recorded by hand.
 */
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include "DecoderBombs.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "history/window/HistoryThumbnailStore.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {
namespace {

// Writes a plain one-colour PNG and returns its path; an existing file of that name is replaced.
// It uses EXPECT because googletest's ASSERT macros cannot be used in a function that returns a
// value.
QString writeImage(const QString& folder, const QString& name, QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    const QString path = QDir(folder).filePath(name);
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

// Each call makes a new id, and the id is part of the cache key. A test that expects a hit must
// therefore ask again with the same item, not with a second one for the same path.
ScreenshotItem itemFor(const QString& path) {
    ScreenshotItem item;
    item.id = QUuid::createUuid();
    item.filePath = path;
    item.fileName = QFileInfo(path).fileName();
    return item;
}

class ThumbnailStoreTest : public ::testing::Test {
protected:
    QString folder = test::makeTempFolder(QStringLiteral("thumbs"));
    // A new store for each test, so its counters and its cache start empty.
    HistoryThumbnailStore store;
};

TEST_F(ThumbnailStoreTest, MissThenHitReturnsTheSameImage) {
    const ScreenshotItem item = itemFor(writeImage(folder, "a.png", {100, 50}, Qt::red));
    const auto first = QCoro::waitFor(store.thumbnail(item));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), QSize(100, 50));
    const auto second = QCoro::waitFor(store.thumbnail(item));
    ASSERT_TRUE(second.has_value());
    // Equal QImage cache keys mean that both results share the same pixels, so the second answer
    // was not decoded again.
    EXPECT_EQ(second->cacheKey(), first->cacheKey());
    EXPECT_EQ(store.metrics().requests, 2);
    // The first request is a miss and the second a hit, which gives two requests and one hit.
    EXPECT_EQ(store.metrics().hits, 1);
    EXPECT_EQ(store.count(), 1);
}

TEST_F(ThumbnailStoreTest, MissingOrNonImageFileGivesNothingAndIsRetried) {
    // The name ends in .png but the content is text, so the suffix alone must not be enough.
    QFile text(QDir(folder).filePath("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image at all");
    text.close();
    for (const QString& path : {QDir(folder).filePath("gone.png"), text.fileName(), QString()}) {
        const ScreenshotItem item = itemFor(path);
        // The store is shared by the whole loop, so each path is measured from the count before
        // it. A failed request still counts as a request, but is neither a hit nor a cached entry.
        const qint64 before = store.metrics().requests;
        EXPECT_FALSE(QCoro::waitFor(store.thumbnail(item)).has_value());
        EXPECT_FALSE(QCoro::waitFor(store.thumbnail(item)).has_value());
        EXPECT_EQ(store.metrics().requests, before + 2);
    }
    EXPECT_EQ(store.metrics().hits, 0);
    EXPECT_EQ(store.count(), 0);
}

TEST_F(ThumbnailStoreTest, ScalesToAtMost320PixelsKeepingAspect) {
    struct Case {
        QSize source;
        QSize expected;
    };
    // The longer side comes down to 320: 1280x720 is divided by 4 to 320x180, and 400x1000 is
    // multiplied by 0.32 to 128x320. Images already within 320 keep their size and are not
    // enlarged.
    for (const Case& c : {Case{{1280, 720}, {320, 180}}, Case{{400, 1000}, {128, 320}},
                          Case{{320, 10}, {320, 10}}, Case{{64, 48}, {64, 48}}}) {
        const QString path = writeImage(
            folder, QStringLiteral("s%1x%2.png").arg(c.source.width()).arg(c.source.height()),
            c.source, Qt::blue);
        const auto made = HistoryThumbnailStore::makeThumbnail(path);
        ASSERT_TRUE(made.has_value()) << path.toStdString();
        EXPECT_EQ(made->first.size(), c.expected);
        // The second value is the cost, four bytes for each pixel: 320x180 costs 230400.
        EXPECT_EQ(made->second, qint64(c.expected.width()) * c.expected.height() * 4);
    }
}

TEST_F(ThumbnailStoreTest, DecodesHEIC) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::green);
    const auto encoded = imaging::encodeHEIC(image, 0.8);
    // Whether HEIC can be written depends on the machine, so the test is skipped where encoding
    // fails.
    if (encoded.status != imaging::HeicEncodeStatus::ok) GTEST_SKIP() << "no HEVC encoder";
    QFile file(QDir(folder).filePath("shot.heic"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(encoded.data);
    file.close();
    const auto made = HistoryThumbnailStore::makeThumbnail(file.fileName());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->first.size(), QSize(320, 240));
}

// A file in the history that declares more than a thumbnail is ever made from gives no thumbnail,
// and refusing it costs next to nothing.
TEST_F(ThumbnailStoreTest, FilesDeclaringMoreThanAThumbnailSourceAreRefused) {
    struct Case {
        const char* name;
        QByteArray data;
        bool made;
    };
    // The 8192x16 file shows that a side of 8192 is still accepted, while 8193x8193 is refused.
    const Case cases[] = {
        {"grid.heic", test::heifGridBomb(), false},
        {"text.png", test::pngTextBomb(), false},
        {"8193x8193.png", test::blankGreyPng(8193, 8193), false},
        {"8192x16.png", test::blankGreyPng(8192, 16), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(QDir(folder).filePath(QString::fromLatin1(c.name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.data);
        file.close();
        // Started after the file is written, so the limit covers only the work of makeThumbnail.
        QElapsedTimer timer;
        timer.start();
        const auto made = HistoryThumbnailStore::makeThumbnail(file.fileName());
        EXPECT_EQ(made.has_value(), c.made);
        if (made) {
            // Scaling 8192 down to 320 would leave 0.625 of a pixel in height; the result is 1,
            // not an empty image.
            EXPECT_EQ(made->first.size(), QSize(320, 1));
        }
        EXPECT_LT(timer.elapsed(), 3000);
    }
}

// A file saved over the capture (an edit, a redaction) must not keep showing the old picture.
TEST_F(ThumbnailStoreTest, FileRewrittenInPlaceGetsANewThumbnail) {
    const QString path = writeImage(folder, "edited.png", {200, 100}, Qt::red);
    const ScreenshotItem item = itemFor(path);
    const auto before = QCoro::waitFor(store.thumbnail(item));
    ASSERT_TRUE(before.has_value());
    // Read before the file is overwritten, as the new time is set relative to it.
    const QDateTime firstWrite = QFileInfo(path).lastModified();
    writeImage(folder, "edited.png", {200, 120}, Qt::black);
    {
        // A distinct modification time even on file systems with a coarse clock.
        QFile rewritten(path);
        // ReadWrite keeps the content, whereas WriteOnly would empty the file. The block closes
        // the file before the next request.
        ASSERT_TRUE(rewritten.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            rewritten.setFileTime(firstWrite.addSecs(2), QFileDevice::FileModificationTime));
    }
    const auto after = QCoro::waitFor(store.thumbnail(item));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), QSize(200, 120));
    EXPECT_EQ(after->pixelColor(5, 5), QColor(Qt::black));
    // The same item was asked for twice without a hit, so the change to the file alone made the
    // old entry unusable.
    EXPECT_EQ(store.metrics().hits, 0);

    // Same id but another path: the key must differ.
    ScreenshotItem moved = item;
    moved.filePath = writeImage(folder, "moved.png", {10, 10}, Qt::white);
    EXPECT_NE(HistoryThumbnailStore::cacheKey(moved), HistoryThumbnailStore::cacheKey(item));
    EXPECT_TRUE(HistoryThumbnailStore::cacheKey(item).startsWith(
        item.id.toString(QUuid::WithoutBraces).toUpper() + "|" + path + "|"));
}

TEST_F(ThumbnailStoreTest, EvictsByCountAndByCostLeastRecentlyUsedFirst) {
    // Room for three entries and a total cost of 1000. The costs are given by hand, so one pixel
    // is enough for an image.
    HistoryThumbnailStore small(3, 1000);
    QImage pixel(1, 1, QImage::Format_RGB32);
    small.insert("a", pixel, 100);
    small.insert("b", pixel, 100);
    small.insert("c", pixel, 100);
    ASSERT_TRUE(small.cachedImage("a"));  // a becomes the most recent
    // From oldest to newest the entries were b, c, a, so the fourth one pushes out b.
    small.insert("d", pixel, 100);
    EXPECT_FALSE(small.cachedImage("b"));
    EXPECT_EQ(small.count(), 3);
    // With c, a and d at 100 each, adding 800 would make 1100. Dropping c leaves three entries and
    // exactly 1000.
    small.insert("e", pixel, 800);
    EXPECT_LE(small.totalCost(), 1000);
    EXPECT_TRUE(small.cachedImage("e"));
    EXPECT_FALSE(small.cachedImage("c"));
    small.insert("huge", pixel, 5000);  // larger than the whole cache: not kept
    EXPECT_FALSE(small.cachedImage("huge"));
    // Turning away the oversized entry must not empty the cache.
    EXPECT_TRUE(small.cachedImage("e"));
}

TEST(ThumbnailSummaryTest, WritesOneLineEveryFiftyRequests) {
    test::LogCapture logs;
    HistoryThumbnailStore store;
    // The first 30 requests are hits and the rest misses. The totals run on between lines: 30 of
    // 50 is 60 percent, 30 of 100 is 30 percent.
    for (int i = 0; i < 100; ++i) store.recordRequest(i < 30);
    const QStringList lines = logs.messages(QStringLiteral("HistoryUI"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "thumbnail_cache_summary requests=50 hits=30 hit_rate_pct=60.0");
    EXPECT_EQ(lines[1], "thumbnail_cache_summary requests=100 hits=30 hit_rate_pct=30.0");
    // The rate is written unrounded, while a whole number keeps its ".0".
    EXPECT_EQ(HistoryThumbnailStore::summaryLine({3, 2}),
              "thumbnail_cache_summary requests=3 hits=2 hit_rate_pct=66.66666666666667");
    // No requests gives a rate of 0.0 instead of a division by zero.
    EXPECT_EQ(HistoryThumbnailStore::summaryLine({0, 0}),
              "thumbnail_cache_summary requests=0 hits=0 hit_rate_pct=0.0");
}

}  // namespace
}  // namespace tavrine
