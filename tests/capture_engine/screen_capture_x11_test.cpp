#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QColorSpace>
#include <QDir>
#include <QFile>

#include "TestEnvironment.h"
#include "X11CaptureFixture.h"
#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;
using namespace tavrine::test;

namespace {

// One 1920x1080 screen with a pattern window at (100, 100), 320x240.
class X11CaptureTest : public ::testing::Test {
protected:
    const QRect windowRect{100, 100, 320, 240};
    std::unique_ptr<PatternWindow> window;
    // The wait for the screen under our hidden windows ends when the server shows it repainted;
    // its limit, 50 ms for users, is one no loaded machine reaches here.
    std::shared_ptr<X11ScreenCaptureService> service =
        X11ScreenCaptureService::make({.hideSettle = std::chrono::seconds(10),
                                       .scheduler = &Scheduler::main(),
                                       .registry = &OwnWindowRegistry::shared()});
    QString imageFolder = makeTempFolder(QStringLiteral("img"));
    LogCapture logs;

    void SetUp() override {
        window = std::make_unique<PatternWindow>(windowRect, patternImage(windowRect.size(), 8));
        ASSERT_TRUE(window->showAndWait());
    }
    void TearDown() override {
        window.reset();
        drainBackgroundWork();
    }
    CaptureScreen screen() const {
        const auto all = service->screens();
        EXPECT_EQ(all.size(), 1u);
        return all.front();
    }
    // The pattern window's rectangle as screen-local points (origin lower left).
    QRectF windowLocal() const { return screenLocal(QRectF(windowRect), QRectF(0, 0, 1920, 1080)); }
};

TEST_F(X11CaptureTest, TheServiceSeesTheScreenAndOurWindow) {
    const CaptureScreen s = screen();
    EXPECT_EQ(s.frame, QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(s.backingScaleFactor, 1.0);
    ASSERT_TRUE(s.displayID);
    EXPECT_EQ(service->displayBounds(*s.displayID), QRectF(0, 0, 1920, 1080));
    EXPECT_TRUE(service->isSessionUsable());

    auto content = runTask(service->shareableContent());
    ASSERT_TRUE(content.succeeded());
    ASSERT_EQ(content.value->displays.size(), 1u);
    EXPECT_EQ(content.value->displays.front().nativeGeometry, QRect(0, 0, 1920, 1080));
    bool found = false;
    for (const auto& w : content.value->windows) {
        if (w.windowID == window->winId()) {
            found = true;
            EXPECT_EQ(w.frame, QRectF(windowRect));
            EXPECT_EQ(w.owningProcessID, qint64(::getpid()));
        }
    }
    EXPECT_TRUE(found);
    bool ownApp = false;
    for (const auto& a : content.value->applications) ownApp = ownApp || a.processID == ::getpid();
    EXPECT_TRUE(ownApp);
}

TEST_F(X11CaptureTest, AreaFullscreenWindowAndFrozenCapturesArePixelExact) {
    auto engine = makeX11Engine(service);

    auto area = runTask(engine->captureArea(windowLocal(), screen()));
    ASSERT_TRUE(area.succeeded()) << qPrintable(localizedDescription(area.error));
    EXPECT_TRUE(samePixels(*area.value, window->image()));
    EXPECT_TRUE(service->connection().usesSharedMemory());

    // A part of the window, off its origin.
    const QRect part(140, 130, 50, 70);
    auto partial =
        runTask(engine->captureArea(screenLocal(QRectF(part), QRectF(0, 0, 1920, 1080)), screen()));
    ASSERT_TRUE(partial.succeeded());
    EXPECT_TRUE(
        samePixels(*partial.value, window->image().copy(part.translated(-windowRect.topLeft()))));

    auto full = runTask(engine->captureFullscreen(screen()));
    ASSERT_TRUE(full.succeeded());
    EXPECT_EQ(full.value->size(), QSize(1920, 1080));
    EXPECT_TRUE(samePixels(cropOf(*full.value, windowRect), window->image()));

    auto content = runTask(engine->shareableContent(true));
    ASSERT_TRUE(content.succeeded());
    std::optional<ShareableWindow> picked;
    for (const auto& w : (*content.value)->windows)
        if (w.windowID == window->winId()) picked = w;
    ASSERT_TRUE(picked);
    auto win = runTask(
        engine->captureWindow(ScreenCaptureManager::windowFilter(*picked, **content.value)));
    ASSERT_TRUE(win.succeeded()) << qPrintable(localizedDescription(win.error));
    EXPECT_TRUE(samePixels(*win.value, window->image()));

    auto frozen = runTask(engine->captureFrozenDisplaySnapshot(screen()));
    ASSERT_TRUE(frozen.succeeded()) << qPrintable(localizedDescription(frozen.error));
    EXPECT_EQ(frozen.value->size(), QSize(1920, 1080));
    EXPECT_TRUE(samePixels(cropOf(*frozen.value, windowRect), window->image()));
    EXPECT_EQ(engine->sckFailureCount(), 0);
}

// Full-screen grabs reuse their pixel buffer once nobody holds the last one; one still held
// (a frozen snapshot under an overlay, a screenshot being saved) is never written over.
TEST_F(X11CaptureTest, AGrabNeverWritesOverAnImageSomeoneStillHolds) {
    X11CaptureConnection& connection = service->connection();
    const QRect root(0, 0, 1920, 1080);
    const QImage held = connection.grab(root);
    const QImage heldPixels = held.copy();
    EXPECT_EQ(held.colorSpace(), QColorSpace(QColorSpace::SRgb));

    PatternWindow cover(windowRect, patternImage(windowRect.size(), 5));
    ASSERT_TRUE(cover.showAndWait());
    QImage second = connection.grab(root);
    EXPECT_TRUE(samePixels(held, heldPixels)) << "a held grab changed under its holder";
    EXPECT_TRUE(samePixels(cropOf(second, windowRect), cover.image()));

    // Released, the buffer is used again, and what it then holds is the screen as it is now.
    second = QImage();
    cover.hide();
    X11ScreenCaptureService::syncQtConnection();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return samePixels(cropOf(connection.grab(root), windowRect), window->image()); },
        test::kEventWaitMs));
    EXPECT_TRUE(samePixels(held, heldPixels));
}

// Buffers readied ahead for two sizes (two displays) are filled by the grabs of those sizes, each
// with its own pixels, however the grabs alternate.
TEST_F(X11CaptureTest, GrabsIntoBuffersReadiedAheadHoldTheScreen) {
    X11CaptureConnection& connection = service->connection();
    const QRect root(0, 0, 1920, 1080);
    connection.prepareForGrabs({root.size(), windowRect.size(), windowRect.size()});
    for (int round = 0; round < 2; ++round) {
        const QImage whole = connection.grab(root);
        const QImage part = connection.grab(windowRect);
        const QImage again = connection.grab(windowRect);
        EXPECT_TRUE(samePixels(cropOf(whole, windowRect), window->image()));
        EXPECT_TRUE(samePixels(part, window->image()));
        EXPECT_TRUE(samePixels(again, window->image()));
        EXPECT_NE(part.constBits(), again.constBits()) << "two held grabs share one buffer";
    }
}

// Page faults taken by this thread so far.
long minorFaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// With the last grab still held (by its screenshot and its enrichment), the buffer readied after
// it takes the next grab: that grab writes into memory that is there, page faults spent ahead,
// and a held image is never written over.
TEST_F(X11CaptureTest, TheNextGrabWritesIntoTheBufferReadiedWhileTheLastIsHeld) {
    X11CaptureConnection& connection = service->connection();
    const QRect root(0, 0, 1920, 1080);
    const QImage held = connection.grab(root);
    const QImage heldPixels = held.copy();
    connection.prepareSpareBuffer(root.size());
    connection.prepareSpareBuffer(root.size());  // one free buffer is enough

    const long faultsBefore = minorFaultsOfThisThread();
    const QImage next = connection.grab(root);
    const long faults = minorFaultsOfThisThread() - faultsBefore;
    // A fresh 1920x1080 buffer takes about 2,000 faults (one per 4 KiB).
    EXPECT_LT(faults, 1000) << "the grab wrote into fresh memory";
    EXPECT_NE(next.constBits(), held.constBits());
    EXPECT_TRUE(samePixels(held, heldPixels));
    EXPECT_TRUE(samePixels(cropOf(next, windowRect), window->image()));
    EXPECT_EQ(next.colorSpace(), QColorSpace(QColorSpace::SRgb));

    // Given back with the other idle buffers.
    const QImage stillHeld = next;
    connection.prepareSpareBuffer(root.size());
    EXPECT_TRUE(connection.releaseIdleBuffers());
    const long faultsAfterRelease = minorFaultsOfThisThread();
    const QImage fresh = connection.grab(root);
    EXPECT_GT(minorFaultsOfThisThread() - faultsAfterRelease, 1000)
        << "the readied buffer outlived the release";
    EXPECT_TRUE(samePixels(cropOf(fresh, windowRect), window->image()));
}

// Once nobody holds a grab, its buffer and the shared-memory segment are given back; a grab still
// held keeps its pixels, and the next grabs set up what they need again.
TEST_F(X11CaptureTest, IdleBuffersAreGivenBackAndLaterGrabsStillHoldTheScreen) {
    X11CaptureConnection& connection = service->connection();
    const QRect root(0, 0, 1920, 1080);
    const QImage held = connection.grab(windowRect);
    const QImage heldPixels = held.copy();
    QImage whole = connection.grab(root);
    const bool sharedMemory = connection.usesSharedMemory();
    whole = QImage();
    EXPECT_TRUE(connection.releaseIdleBuffers());
    EXPECT_TRUE(samePixels(held, heldPixels));
    const QImage again = connection.grab(windowRect);
    EXPECT_NE(again.constBits(), held.constBits()) << "a held grab was written over";
    EXPECT_TRUE(samePixels(again, window->image()));
    EXPECT_TRUE(samePixels(cropOf(connection.grab(root), windowRect), window->image()));
    EXPECT_EQ(connection.usesSharedMemory(), sharedMemory);
}

TEST_F(X11CaptureTest, AClosedWindowIsNoLongerAvailable) {
    auto engine = makeX11Engine(service);
    auto content = runTask(engine->shareableContent(true));
    std::optional<ShareableWindow> picked;
    for (const auto& w : (*content.value)->windows)
        if (w.windowID == window->winId()) picked = w;
    ASSERT_TRUE(picked);
    const ContentFilter filter = ScreenCaptureManager::windowFilter(*picked, **content.value);
    window->hide();
    X11ScreenCaptureService::syncQtConnection();
    auto out = runTask(engine->captureWindow(filter));
    ASSERT_TRUE(out.captureError());
    EXPECT_EQ(*out.captureError(), CaptureError::windowUnavailable(QStringLiteral(
                                       "Selected window capture produced no image content")));
}

TEST_F(X11CaptureTest, RegisteredOwnWindowsAreLeftOutOfLiveCapturesAndShownAgain) {
    // A solid panel of ours over part of the pattern.
    QImage red(QSize(120, 90), QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    PatternWindow panel(QRect(150, 150, 120, 90), red);
    ASSERT_TRUE(panel.showAndWait());
    OwnWindowRegistry::shared().registerWindow(&panel);

    auto engine = makeX11Engine(service);
    auto area = runTask(engine->captureArea(windowLocal(), screen()));
    ASSERT_TRUE(area.succeeded());
    EXPECT_TRUE(samePixels(*area.value, window->image()));
    EXPECT_TRUE(panel.isVisible());

    auto frozen = runTask(engine->captureFrozenDisplaySnapshot(screen()));
    ASSERT_TRUE(frozen.succeeded());
    EXPECT_TRUE(samePixels(cropOf(*frozen.value, windowRect), window->image()));
    EXPECT_TRUE(panel.isVisible());

    // Unregistered, it is captured like any window.
    OwnWindowRegistry::shared().unregisterWindow(&panel);
    ASSERT_TRUE(panel.showAndWait());
    auto withPanel = runTask(engine->captureArea(windowLocal(), screen()));
    ASSERT_TRUE(withPanel.succeeded());
    EXPECT_EQ(withPanel.value->pixel(100, 70) & 0xffffff, 0xff0000u);
}

TEST_F(X11CaptureTest, TheToolCapturesTheSamePixels) {
    if (!QFile::exists(QStringLiteral("/usr/bin/maim"))) GTEST_SKIP() << "maim is not installed";
    auto engine = makeX11Engine(service, QStringLiteral("/usr/bin/maim"), imageFolder);
    auto area = runTask(engine->cliCaptureArea(screen(), windowLocal()));
    ASSERT_TRUE(area.succeeded()) << qPrintable(localizedDescription(area.error));
    EXPECT_TRUE(samePixels(*area.value, window->image()));
    auto full = runTask(engine->cliCaptureFullscreen(screen()));
    ASSERT_TRUE(full.succeeded());
    EXPECT_EQ(full.value->size(), QSize(1920, 1080));
    EXPECT_TRUE(samePixels(cropOf(*full.value, windowRect), window->image()));
    EXPECT_TRUE(QDir(imageFolder).entryList(QDir::Files).isEmpty());
}

TEST_F(X11CaptureTest, AFailingServiceSpendsItsBudgetAndTheToolTakesOver) {
    if (!QFile::exists(QStringLiteral("/usr/bin/maim"))) GTEST_SKIP() << "maim is not installed";
    auto failing = FakeScreenCaptureService::forwardingTo(service);
    failing->grabError = std::make_exception_ptr(
        ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                  QStringLiteral("X error 11 (major 73) during grab")));
    auto engine = makeX11Engine(failing, QStringLiteral("/usr/bin/maim"), imageFolder);
    for (int i = 1; i <= 4; ++i) {
        auto area = runTask(engine->captureArea(windowLocal(), screen()));
        ASSERT_TRUE(area.succeeded()) << i << qPrintable(localizedDescription(area.error));
        EXPECT_TRUE(samePixels(*area.value, window->image())) << i;
    }
    const QStringList lines = logs.messages(QStringLiteral("ScreenCapture"));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(
            lines.contains(QStringLiteral("X server capture transient failure %1/3").arg(i)));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("X server capture disabled after 3 transient failures: X "
                                      "error 11 (major 73) during grab")));
    EXPECT_EQ(lines.count(QStringLiteral("Trying screencapture CLI for area")), 4);
    EXPECT_EQ(engine->sckDisableReason(), SCKDisableReason::transientFailures);
    // Two grabs per failing capture (self-excluding, then unfiltered); none once disabled.
    EXPECT_EQ(failing->grabs(), 6);
    EXPECT_TRUE(QDir(imageFolder).entryList(QDir::Files).isEmpty());
}

}  // namespace
