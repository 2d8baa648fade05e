/*
 * Pins down capture values and screenshot records: how modes and phases convert to and from text,
 * when a screenshot encodes and caches its PNG, and what derived copies and history records take
 * from it. The concurrency tests run pngData() on QtConcurrent threads and inject their own
 * encoder, so they can count encodings, make one fail or hold one open. The remaining screenshot
 * tests set fields on one object and read them back through makeDerivedCopy() or
 * makeScreenshotItem(). The last test checks that processing without a crop shares the input's
 * pixels and leaves the PNG cache empty.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonValue>
#include <QSemaphore>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>

#include "CaptureTestSupport.h"
#include "FakeTime.h"
#include "TestEnvironment.h"
#include "capture/output/ImageProcessor.h"
#include "model/CaptureMode.h"
#include "model/CapturePreviewPhase.h"
#include "model/CaptureQuickAction.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"

using namespace tavrine;

namespace {

// The date is fixed, so contexts built from the same arguments hold the same values from run to
// run.
CaptureContext contextWith(std::optional<QString> app, std::optional<QString> title,
                           CaptureMode mode = CaptureMode::area) {
    return CaptureContext{mode, std::move(app), std::move(title),
                          QDateTime(QDate(2026, 12, 13), QTime(14, 3, 7, 42))};
}

}  // namespace

TEST(CaptureMode, RawValuesAreStrictAndDecodingIsLenient) {
    // Each row gives one text and both results. "Window" differs from a known value only in case,
    // so the strict lookup finds nothing while decoding falls back to area.
    struct Case {
        const char* text;
        std::optional<CaptureMode> strict;
        CaptureMode decoded;
    };
    const Case cases[] = {
        {"area", CaptureMode::area, CaptureMode::area},
        {"window", CaptureMode::window, CaptureMode::window},
        {"fullscreen", CaptureMode::fullscreen, CaptureMode::fullscreen},
        {"Window", std::nullopt, CaptureMode::area},
        {"region", std::nullopt, CaptureMode::area},
        {"", std::nullopt, CaptureMode::area},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CaptureMode::fromRawValue(QString::fromUtf8(c.text)), c.strict);
        EXPECT_EQ(CaptureMode::fromJson(QJsonValue(QString::fromUtf8(c.text))), c.decoded);
    }
    // Only a missing or non-string value fails to decode.
    EXPECT_EQ(CaptureMode::fromJson(QJsonValue()), std::nullopt);
    EXPECT_EQ(CaptureMode::fromJson(QJsonValue(3)), std::nullopt);
    // Because unknown text decodes to area, a mode whose written text was not recognised would
    // come back as area and fail this comparison.
    for (CaptureMode mode : CaptureMode::allCases())
        EXPECT_EQ(CaptureMode::fromJson(mode.toJson()), mode);
}

TEST(CapturePreviewPhase, TextValuesAreTheCaseNames) {
    // Must stay in the order of allCases(), with one entry per phase, since the loop below pairs
    // them by index.
    const char* names[] = {"rawPreviewReady", "enrichmentPending", "enrichmentComplete",
                           "enrichmentFailed", "piiScanFailed"};
    int i = 0;
    for (CapturePreviewPhase phase : CapturePreviewPhase::allCases()) {
        EXPECT_EQ(phase.rawValue(), QString::fromLatin1(names[i++]));
        EXPECT_EQ(CapturePreviewPhase::fromRawValue(phase.rawValue()), phase);
    }
    EXPECT_EQ(CapturePreviewPhase::fromRawValue(QStringLiteral("RawPreviewReady")), std::nullopt);
    // The count and the two ends are pinned here; the order of the actions in between is not.
    EXPECT_EQ(kAllCaptureQuickActions.size(), 9u);
    EXPECT_EQ(kAllCaptureQuickActions.front(), CaptureQuickAction::copy);
    EXPECT_EQ(kAllCaptureQuickActions.back(), CaptureQuickAction::dismiss);
}

// A PNG encoder that counts its calls and can be told to fail.
struct CountingEncoder {
    // Both values are held through shared pointers because the returned function is a copy that
    // outlives the call: the test changes fail and reads calls here, and the copy inside the
    // screenshot sees the same objects.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
    ProcessedScreenshot::PNGEncoder function() const {
        return [calls = calls, fail = fail](const QImage& image) {
            // Counted before the failure check, so a failed attempt adds to the total too.
            ++*calls;
            if (*fail) throw ImageProcessingError::encodingFailed(QStringLiteral("png"));
            return ImageProcessor::pngData(image);
        };
    }
};

TEST(ProcessedScreenshot, EncodesPNGOnceWhileCachedAndRetriesAfterFailure) {
    CountingEncoder encoder;
    auto shot = ProcessedScreenshot::make(test::busyPicture(QSize(64, 48)), contextWith({}, {}),
                                          encoder.function());
    EXPECT_FALSE(shot->cachedPNGData());

    // Concurrent callers wait for one encoding and all get the same bytes.
    QList<QFuture<QByteArray>> futures;
    // Each task captures the shared pointer by value, which keeps the screenshot alive until that
    // task is done.
    for (int i = 0; i < 8; ++i) futures << QtConcurrent::run([shot] { return shot->pngData(); });
    QByteArray first;
    for (auto& f : futures) {
        const QByteArray bytes = f.result();
        if (first.isEmpty()) first = bytes;
        EXPECT_EQ(bytes, first);
    }
    EXPECT_EQ(*encoder.calls, 1);
    EXPECT_EQ(shot->cachedPNGData(), first);

    // Releasing drops the cached bytes but not the picture, so the next pngData() encodes again
    // and gets equal bytes, taking the count from 1 to 2.
    shot->releaseCachedPNGData();
    EXPECT_FALSE(shot->cachedPNGData());
    EXPECT_EQ(shot->pngData(), first);
    EXPECT_EQ(*encoder.calls, 2);

    // A failure throws the screenshot's own error, leaves the cache empty, and the next call
    // tries again.
    shot->releaseCachedPNGData();
    *encoder.fail = true;
    // The encoder throws ImageProcessingError, yet the handler accepts only
    // ProcessedScreenshotEncodingError, so pngData() has to translate the error on its way out.
    try {
        shot->pngData();
        FAIL() << "expected pngEncodingFailed";
    } catch (const ProcessedScreenshotEncodingError& e) {
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Failed to encode screenshot as PNG."));
    }
    EXPECT_FALSE(shot->cachedPNGData());
    *encoder.fail = false;
    EXPECT_EQ(shot->pngData(), first);
    // One shared encoding, one after the first release, one that failed and one retry make 4.
    EXPECT_EQ(*encoder.calls, 4);
}

// The PNG is encoded in the background while the panel shows the screenshot: its fields stay
// readable and writable while an encoding runs, and a second caller still waits for that one.
TEST(ProcessedScreenshot, ItsFieldsAreNotHeldUpByAnEncodingUnderWay) {
    // Both start at zero: started tells the test that the encoder has been entered, and finish
    // holds it there until the test lets go. The encoder captures them by reference, so both
    // encoding futures must end before this test returns.
    QSemaphore started, finish;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto shot = ProcessedScreenshot::make(test::busyPicture(QSize(64, 48)), contextWith({}, {}),
                                          [&, calls](const QImage& image) {
                                              ++*calls;
                                              started.release();
                                              finish.acquire();
                                              return ImageProcessor::pngData(image);
                                          });
    QFuture<QByteArray> encoding = QtConcurrent::run([shot] { return shot->pngData(); });
    // Without this wait the reader could run before any encoding had begun, and the test would
    // prove nothing.
    started.acquire();
    QFuture<QByteArray> waiting = QtConcurrent::run([shot] { return shot->pngData(); });
    std::atomic<bool> read = false;
    QFuture<void> reader = QtConcurrent::run([&] {
        shot->setPresetName(QStringLiteral("Preset"));
        shot->setFilePath(QStringLiteral("/tmp/shot.png"));
        // The cache must still read as empty here, because the encoder is held before it produces
        // any bytes.
        read = shot->presetName() == QStringLiteral("Preset") &&
               shot->filePath() == QStringLiteral("/tmp/shot.png") && !shot->cachedPNGData();
    });
    // Generous: only a reader blocked behind the encoding takes this long.
    QDeadlineTimer limit(test::kEventWaitMs);
    while (!reader.isFinished() && !limit.hasExpired()) QThread::msleep(5);
    // Recorded before the encoder is let go, since a blocked reader would finish soon afterwards
    // and hide the problem.
    const bool readerFinished = reader.isFinished();
    // Two permits, although one encoding is expected: a second one would then run through and show
    // up as a count of 2 instead of hanging the test.
    finish.release(2);
    reader.waitForFinished();
    EXPECT_TRUE(readerFinished) << "the fields waited for the encoding";
    EXPECT_TRUE(read);
    // result() blocks until each task is done, so the count below is final.
    EXPECT_EQ(waiting.result(), encoding.result());
    EXPECT_EQ(*calls, 1);
}

TEST(ProcessedScreenshot, DerivedCopyKeepsIdentityPresetAndFileUnlessGiven) {
    auto shot = ProcessedScreenshot::make(test::busyPicture(QSize(40, 30)),
                                          contextWith(QStringLiteral("Safari"), {}));
    shot->setPresetName(QStringLiteral("Docs"));
    shot->setFilePath(QStringLiteral("/pics/a.png"));
    shot->setFileName(QStringLiteral("a.png"));
    // Fills the source's cache, so the empty cache checked on the copy shows that the old
    // picture's bytes were not carried over.
    shot->pngData();

    const QImage edited = test::busyPicture(QSize(20, 10));
    auto kept = shot->makeDerivedCopy(edited);
    EXPECT_EQ(kept->id(), shot->id());
    EXPECT_EQ(kept->presetName(), QStringLiteral("Docs"));
    EXPECT_EQ(kept->filePath(), QStringLiteral("/pics/a.png"));
    EXPECT_EQ(kept->fileName(), QStringLiteral("a.png"));
    EXPECT_EQ(kept->context(), shot->context());
    // Both the bitmap and the display image come from the edited picture, not from the 40 by 30
    // source.
    EXPECT_EQ(kept->cgImage().size(), QSize(20, 10));
    EXPECT_EQ(kept->image().size(), QSize(20, 10));
    EXPECT_FALSE(kept->cachedPNGData());

    // A path and name passed in replace the inherited ones.
    auto moved = shot->makeDerivedCopy(edited, std::nullopt, QStringLiteral("/other/b.jpeg"),
                                       QStringLiteral("b.jpeg"));
    EXPECT_EQ(moved->filePath(), QStringLiteral("/other/b.jpeg"));
    EXPECT_EQ(moved->fileName(), QStringLiteral("b.jpeg"));
    // The source is not changed.
    EXPECT_EQ(shot->filePath(), QStringLiteral("/pics/a.png"));
}

TEST(ProcessedScreenshot, HistoryRecordFieldsAndTitleRule) {
    // The window title wins, then the app name, then "Untitled".
    struct Case {
        std::optional<QString> app;
        std::optional<QString> title;
        QString expectedTitle;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, QStringLiteral("Untitled")},
        {QStringLiteral("Xcode"), std::nullopt, QStringLiteral("Xcode")},
        {QStringLiteral("Xcode"), QStringLiteral("main.swift"), QStringLiteral("main.swift")},
        {std::nullopt, QStringLiteral("Only title"), QStringLiteral("Only title")},
    };
    // This instant falls in 2030 while the context is dated 2026, so a record stamped with the
    // capture date would fail the timestamp check.
    test::FakeTime time(QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC));
    for (const Case& c : cases) {
        // A cropped bitmap with a display image of another size: the record takes pixels.
        QImage bitmap = test::busyPicture(QSize(300, 120));
        // Built through the constructor, which lets the test supply recognised text and a separate
        // display image of 150 by 60.
        auto shot = std::make_shared<ProcessedScreenshot>(
            QUuid::createUuid(), bitmap, contextWith(c.app, c.title, CaptureMode::window),
            QStringLiteral("text"), bitmap.scaled(150, 60));
        const ScreenshotItem item = shot->makeScreenshotItem(time);
        EXPECT_EQ(item.title, c.expectedTitle);
        EXPECT_EQ(item.id, shot->id());
        EXPECT_EQ(item.timestamp, time.now());
        // A screenshot without a file gives an empty path in the record.
        EXPECT_EQ(item.filePath, QString());
        EXPECT_EQ(item.fileName, QString());
        EXPECT_EQ(item.captureMode, QStringLiteral("window"));
        // Taken from the 300 by 120 bitmap; the display image would give 150 and 60.
        EXPECT_EQ(item.width, 300);
        EXPECT_EQ(item.height, 120);
        EXPECT_EQ(item.ocrText, QStringLiteral("text"));
        // The source fields keep the missing values as they are, even where the title fell back to
        // "Untitled".
        EXPECT_EQ(item.sourceAppName, c.app);
        EXPECT_EQ(item.sourceWindowTitle, c.title);
        EXPECT_EQ(item.schemaVersion, 2);
        EXPECT_TRUE(item.tags.isEmpty());
        EXPECT_TRUE(item.autoTags.isEmpty());
        // One check covers four optional fields, and a single one holding a value fails it.
        EXPECT_FALSE(item.smartFileName || item.summary || item.embeddingVersion ||
                     item.presetName);
    }
    // With file and preset set beforehand, the record carries them over unchanged.
    auto saved = ProcessedScreenshot::make(test::busyPicture(QSize(8, 8)), contextWith({}, {}));
    saved->setFilePath(QStringLiteral("/p/2026-12-13/x.png"));
    saved->setFileName(QStringLiteral("x.png"));
    saved->setPresetName(QStringLiteral("Quick Capture"));
    const ScreenshotItem item = saved->makeScreenshotItem(time);
    EXPECT_EQ(item.filePath, QStringLiteral("/p/2026-12-13/x.png"));
    EXPECT_EQ(item.fileName, QStringLiteral("x.png"));
    EXPECT_EQ(item.presetName, QStringLiteral("Quick Capture"));
}

TEST(ImageProcessor, ProcessWithoutCropWrapsTheSameBitmapAndNeverEncodes) {
    const QImage bitmap =
        test::pictureWithRect(QSize(200, 100), Qt::white, QRect(10, 10, 20, 20), Qt::black);
    auto first = test::runToEnd(
        ImageProcessor::process(bitmap, contextWith(QStringLiteral("App"), {}), false,
                                SmartCropper::Dependencies::standard(Scheduler::main())));
    // Same input a second time, so that the ids can be compared: each run must create a new
    // identity.
    auto second = test::runToEnd(
        ImageProcessor::process(bitmap, contextWith(QStringLiteral("App"), {}), false,
                                SmartCropper::Dependencies::standard(Scheduler::main())));
    // constBits() does not detach a shared QImage, so equal pointers mean both use one pixel
    // buffer.
    EXPECT_EQ(first->cgImage().constBits(), bitmap.constBits());  // the very image, not a copy
    EXPECT_EQ(first->fileName(), QString());
    EXPECT_FALSE(first->filePath());
    EXPECT_FALSE(first->presetName());
    EXPECT_FALSE(first->ocrText());
    EXPECT_FALSE(first->cachedPNGData());
    EXPECT_EQ(first->image().size(), bitmap.size());
    EXPECT_NE(first->id(), second->id());
}
