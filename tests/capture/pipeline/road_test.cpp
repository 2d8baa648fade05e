// The capture road driven end to end through the real services, with the platform faked: every
// capture mode, the failure roads with their texts, and the one-capture lock on every road.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <stdexcept>

#include "RoadHarness.h"
#include "editing/QuickAccessOverlayView.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine::test::road {
namespace {

// The status texts are compared in full, so a change of wording in the pipeline has to be made
// here too.
const QString kCaptured = QStringLiteral("Captured!");
const QString kNoDisplay = QStringLiteral("No active display — capture cancelled.");

// Both sides of a comparison are brought to one pixel format, because images with equal colours in
// different formats do not compare equal. Bytes that are not a PNG leave the image null, and the
// comparison then fails.
QImage decodePNG(const QByteArray& bytes) {
    QImage image;
    image.loadFromData(bytes, "PNG");
    return image.convertToFormat(QImage::Format_RGB32);
}

QImage readFile(const QString& path) {
    QImageReader reader(path);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

class CaptureRoad : public ::testing::Test {
protected:
    // The request id the last command opened.
    std::optional<QUuid> openedRequest() const { return h.appState.currentCaptureRequestID(); }

    // The one notification of a finished capture, with its request id.
    void expectCompletedWith(const std::optional<QUuid>& requestID) {
        // The last notification is the one compared. The assertion on the id matters: two empty
        // optionals are equal, so without it a capture that opened no request and a notification
        // without an id would pass.
        ASSERT_FALSE(h.notifications.empty());
        const PostedNotification& n = h.notifications.back();
        EXPECT_EQ(n.name, QStringLiteral("captureCompleted"));
        ASSERT_TRUE(requestID.has_value());
        EXPECT_EQ(captureRequestID(n.userInfo), requestID);
    }

    // A clipboard holding exactly this image as PNG.
    void expectClipboardImage(const QImage& expected) {
        ASSERT_TRUE(h.clipboard.offers(QStringLiteral("image/png")));
        EXPECT_EQ(decodePNG(h.clipboard.data(QStringLiteral("image/png"))),
                  expected.convertToFormat(QImage::Format_RGB32));
    }

    // One saved file in <save dir>[/<subfolder>]/<yyyy-MM-dd>/Tavrine_..._<app>.png holding the
    // image, and one history record pointing at it.
    void expectSavedAndRecorded(const QString& subfolder, const QString& app, const QImage& image) {
        // The count is asserted before first is called, since an empty list has no first element.
        // The message lists the files that were found, which tells a missing file from a double
        // save.
        const QStringList files = h.savedFiles();
        ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(',')).toStdString();
        const QFileInfo file(files.first());
        const auto shot = h.appState.lastScreenshot();
        ASSERT_TRUE(shot);
        // The day folder comes from the capture's own timestamp in local time, not from the time
        // of the check. Just after midnight UTC it can differ from the UTC date.
        const QString day =
            shot->context().timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
        // Builds the expected folder step by step: subfolder "Code" gives the save directory, then
        // Code, then the day; an empty subfolder puts the day right under the save directory.
        QString folder = h.saveDirectory;
        if (!subfolder.isEmpty()) folder += QLatin1Char('/') + subfolder;
        folder += QLatin1Char('/') + day;
        EXPECT_EQ(file.absolutePath(), QDir(folder).absolutePath());
        EXPECT_TRUE(file.fileName().startsWith(QStringLiteral("Tavrine_")))
            << file.fileName().toStdString();
        EXPECT_TRUE(file.fileName().endsWith(QLatin1Char('_') + app + QStringLiteral(".png")))
            << file.fileName().toStdString();
        EXPECT_EQ(readFile(file.absoluteFilePath()), image.convertToFormat(QImage::Format_RGB32));
        ASSERT_EQ(h.appState.recentScreenshots().size(), 1);
        const ScreenshotItem& record = h.appState.recentScreenshots().first();
        // The record and the screenshot must share one id, because previews and their phases are
        // looked up by it. Canonical paths are compared so that a symbolic link in the temporary
        // folder's path does not make two spellings of one file differ.
        EXPECT_EQ(record.id, shot->id());
        EXPECT_EQ(QFileInfo(record.filePath).canonicalFilePath(), file.canonicalFilePath());
    }

    void expectTimelineFinished(const QString& mode) {
        EXPECT_TRUE(
            h.logs.contains(QStringLiteral("capture_timeline session_finished mode=") + mode));
    }
    // The stages that the area capture must log whether or not a file is written. The save stage
    // is left out and looked for by the test itself, which has automatic saving on.
    void expectFullMetrics() {
        for (const char* stage : {"capture", "process", "total", "clipboard"})
            EXPECT_TRUE(
                h.logs.contains(QStringLiteral("metric_sample stage=") + QLatin1String(stage)))
                << stage;
    }

    // The frozen snapshot of the test screen at its pixel size.
    QImage frozenSnapshot() const {
        // A screen's geometry is in points, so it is multiplied by the pixel ratio: 800 x 600
        // points at ratio 2 need a 1600 x 1200 image. A snapshot of another size would change the
        // scale the crop works with.
        const QSize points = h.screen->geometry().size();
        const double dpr = h.screen->devicePixelRatio();
        return positionPatternImage(qRound(points.width() * dpr), qRound(points.height() * dpr));
    }

    // Built anew for each test, so counters, logs and history start fresh. Tests with several
    // cases share one harness between the cases and have to reset what they count.
    RoadHarness h;
};

TEST_F(CaptureRoad, AreaOverFrozenScreenIsCroppedCopiedSavedAndEntersHistory) {
    const QImage frozen = frozenSnapshot();
    // The snapshot has to be in place before the command, since the freeze happens before the
    // overlays are presented and the session is given its images then.
    h.frozenImages.insert(h.screen, frozen);
    h.entry().captureArea();
    const auto requestID = openedRequest();
    ASSERT_TRUE(h.appState.isCapturing());
    h.settle();  // the snapshots are taken first, then the overlays go up

    ASSERT_EQ(h.areaSessions.size(), 1u);
    FakeAreaSession& session = *h.areaSessions.front();
    EXPECT_EQ(h.freezes, 1);
    EXPECT_EQ(session.presents, 1);
    EXPECT_EQ(session.windows.size(), 2);
    EXPECT_EQ(session.suppressDimming, true);
    ASSERT_TRUE(session.frozenImages.has_value());
    EXPECT_EQ(h.sessionState->overlayWindows.size(), 2);
    // Two reports of a first interaction stand for a repeated signal from the overlay. The log
    // check near the end expects a single "first mouseDown" line, so the second one must be
    // swallowed.
    session.onFirstInteraction();
    session.onFirstInteraction();

    const QRectF rect(10, 20, 30, 15);
    h.startTask([&] { return session.select(rect, h.screen); });
    // Three things end at different moments: the request, the timeline session and the history
    // entry of the save. Waiting for just one of them would let the checks below run too early.
    ASSERT_TRUE(h.drive([&] {
        return h.requestClosed() && !h.timeline.isOpen(session.session) &&
               !h.appState.recentScreenshots().isEmpty();
    }));

    const double scale = frozen.width() / h.screen->geometry().width();
    const int height = h.screen->geometry().height();
    // The selection is measured from the bottom of the screen and the image from the top. On a
    // screen 600 points high the rectangle with y 20 and height 15 starts 600 - 20 - 15 = 565
    // points down, and that is then scaled to pixels.
    const QImage expected =
        frozen.copy(QRect(qRound(10 * scale), qRound((height - 20 - 15) * scale),
                          qRound(30 * scale), qRound(15 * scale)));
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectClipboardImage(expected);  // "Code Snippet": image
    expectSavedAndRecorded(QStringLiteral("Code"), QStringLiteral("Code"), expected);
    // The picture is cut from the frozen snapshot, so the engine must not be asked for a live one;
    // by then the screen may show something else than what the user selected.
    EXPECT_TRUE(h.engine.areaCalls.empty());
    EXPECT_EQ(h.sounds, 1);
    EXPECT_EQ(h.appState.lastCaptureRect(), rect);
    EXPECT_EQ(h.appState.lastCaptureScreen(), h.screen);
    EXPECT_EQ(h.appState.lastScreenshot()->presetName(), QStringLiteral("Code Snippet"));
    // One hide, an empty overlay list and no session left: the overlays are released once, and a
    // following capture starts from an empty session state.
    EXPECT_EQ(h.pool->hides, 1);
    EXPECT_TRUE(h.sessionState->overlayWindows.isEmpty());
    EXPECT_FALSE(h.sessionState->areaCaptureSession);
    EXPECT_EQ(h.logs.messages(QStringLiteral("CaptureEntry")).filter("first mouseDown").size(), 1);
    expectTimelineFinished(QStringLiteral("area"));
    expectFullMetrics();
    EXPECT_TRUE(h.logs.contains(QStringLiteral("metric_sample stage=save")));
}

// The panel's budget counts from the user's mouse-up, not from the shortcut: a user who takes
// seconds to drag does not make every capture warn.
// The capture belongs to the window in front when it was asked for, even if a window of ours
// takes the front while the overlays hold the keyboard; once they are gone the keyboard goes back
// to that window. A cancelled request gives it back too, and the next request reads anew.
TEST_F(CaptureRoad, TheCaptureIsCreditedToTheWindowInFrontWhenAskedAndTheKeyboardGoesBack) {
    // The two contexts carry different window numbers, so the number that comes back later tells
    // which of them the request had remembered.
    const DetectedContext terminal{QStringLiteral("XTerm"), AppCategory::code, 0x400007};
    const DetectedContext ours{QStringLiteral("Tavrine"), AppCategory::other, 0x600009};
    h.frozenImages.insert(h.screen, frozenSnapshot());
    h.detected = terminal;
    h.entry().captureArea();
    h.settle();
    ASSERT_EQ(h.areaSessions.size(), 1u);
    // While the overlays hold the keyboard, the window manager hands the front to our history.
    h.detected = ours;
    EXPECT_TRUE(h.keyboardReturns.empty());
    FakeAreaSession& session = *h.areaSessions.front();
    h.startTask([&] { return session.select(QRectF(10, 20, 30, 15), h.screen); });
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));

    const auto shot = h.appState.lastScreenshot();
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->context().sourceAppName, QStringLiteral("XTerm"));
    EXPECT_EQ(shot->presetName(), QStringLiteral("Code Snippet"));
    const QStringList files = h.savedFiles();
    ASSERT_EQ(files.size(), 1);
    // The credit has visible results: the application's name ends the file name, and its category
    // chooses the preset and with it the Code subfolder. Both would be wrong if the context were
    // read at mouse-up.
    EXPECT_TRUE(files.first().endsWith(QStringLiteral("_XTerm.png")))
        << files.first().toStdString();
    EXPECT_TRUE(files.first().contains(QStringLiteral("/Code/"))) << files.first().toStdString();
    ASSERT_EQ(h.keyboardReturns.size(), 1u);
    EXPECT_EQ(h.keyboardReturns[0].window, terminal.window);
    EXPECT_EQ(h.keyboardReturns[0].overlayHides, 1);  // after the overlays went

    // A cancelled selection gives the keyboard back as well.
    h.keyboardReturns.clear();
    h.detected = terminal;
    h.entry().captureArea();
    h.settle();
    ASSERT_EQ(h.areaSessions.size(), 2u);
    h.detected = ours;
    // Cancelling leaves no picture, but the overlays had the keyboard all the same, so the end of
    // the request has to return it as the capture did.
    h.areaSessions.back()->cancel();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    ASSERT_EQ(h.keyboardReturns.size(), 1u);
    EXPECT_EQ(h.keyboardReturns[0].window, terminal.window);
    // The pool's count runs on from the first capture, so 2 means that the overlays of this second
    // request were already hidden when the keyboard was returned.
    EXPECT_EQ(h.keyboardReturns[0].overlayHides, 2);

    // The next request reads the window in front anew.
    h.keyboardReturns.clear();
    h.detected = DetectedContext{QStringLiteral("Slack"), AppCategory::chat, 0x800001};
    // The picker's answer is prepared before the command, and a cancelled pick is the shortest way
    // through a whole request. What matters here is the new window number, not a picture.
    h.windowPickerResult = WindowCaptureSelectionResult::cancelled();
    h.entry().captureWindow();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    ASSERT_EQ(h.keyboardReturns.size(), 1u);
    EXPECT_EQ(h.keyboardReturns[0].window, 0x800001u);
}

// A delayed capture belongs to the window in front when it was asked for, not to whatever is in
// front when the countdown ends (our badge, or a window the window manager chose after it). The
// keyboard, though, goes back to the window in front when the countdown ended, which our overlay
// took it from.
TEST_F(CaptureRoad, ADelayedCaptureIsCreditedToTheWindowInFrontWhenAsked) {
    h.frozenImages.insert(h.screen, frozenSnapshot());
    h.detected = DetectedContext{QStringLiteral("XTerm"), AppCategory::code, 0x400007};
    h.entry().captureDelayed(3, CaptureMode::area);
    // Changed straight after the command returns and before pending work runs. The context for the
    // credit must therefore be read inside captureDelayed itself; reading it in the countdown's
    // first step would already find our own window.
    h.detected = DetectedContext{QStringLiteral("Tavrine"), AppCategory::other, 0x600009};
    h.settle();
    // The clock moves one second at a time with pending work run in between, because the countdown
    // reports each second in turn. One jump of 3000 ms would not drive it through the same steps.
    for (int i = 0; i < 3; ++i) {
        h.time.advance(Milliseconds(1000));
        h.settle();
    }
    ASSERT_EQ(h.areaSessions.size(), 1u);
    FakeAreaSession& session = *h.areaSessions.front();
    h.startTask([&] { return session.select(QRectF(10, 20, 30, 15), h.screen); });
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    EXPECT_EQ(h.appState.lastScreenshot()->context().sourceAppName, QStringLiteral("XTerm"));
    ASSERT_EQ(h.keyboardReturns.size(), 1u);
    // Two memories of one request part here: the credit keeps XTerm from the start of the
    // countdown, while the keyboard goes to 0x600009, the window in front at its end.
    EXPECT_EQ(h.keyboardReturns.back().window, 0x600009u);
}

// The user moves to another window during a countdown. The keyboard is given back only once the
// picture has been taken (given back earlier, its window would be raised into the picture), and
// to the window in front when the countdown ended, never to the one the user left: the window
// manager's side then gives it only if a window of ours still holds it. Without a countdown the
// keyboard goes back after the grab too.
TEST_F(CaptureRoad, TheKeyboardGoesBackAfterTheGrabNeverToAWindowLeftDuringTheCountdown) {
    // Both windows belong to the same application, so the name cannot tell them apart and the
    // check rests on the window number alone.
    const DetectedContext left{QStringLiteral("XTerm"), AppCategory::code, 0x400007};
    const DetectedContext movedTo{QStringLiteral("XTerm"), AppCategory::code, 0x500003};
    struct Case {
        const char* name;
        bool delayed;
        CaptureMode mode;
    };
    const Case cases[] = {
        {"delayed area", true, CaptureMode::area},
        {"delayed fullscreen", true, CaptureMode::fullscreen},
        {"delayed window", true, CaptureMode::window},
        {"fullscreen at once", false, CaptureMode::fullscreen},
    };
    const QImage windowImage = positionPatternImage(40, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one harness, so what counts per case is cleared. The area sessions are
        // not cleared; their number is noted instead and the new session is found at the back of
        // the list.
        h.keyboardReturns.clear();
        h.engine.areaCalls.clear();
        h.engine.fullscreenCalls.clear();
        h.windowGrabs = 0;
        const size_t sessionsBefore = h.areaSessions.size();
        // A pick hands over a coroutine that takes the picture later, when the pipeline runs it.
        // Counting inside the coroutine records the grab itself and not the moment of the pick.
        h.windowPickerResult =
            WindowCaptureSelectionResult::selected([this, windowImage]() -> QCoro::Task<QImage> {
                ++h.windowGrabs;
                co_return windowImage;
            });
        h.detected = left;
        if (c.delayed) {
            h.entry().captureDelayed(2, c.mode);
            h.settle();
            // The move happens while the countdown is running, after the request has stored the
            // window in front at its start.
            h.detected = movedTo;  // the user clicks into another window
            h.time.advance(Milliseconds(1000));
            h.settle();
            EXPECT_TRUE(h.keyboardReturns.empty());
            h.time.advance(Milliseconds(1000));
            h.settle();
        } else {
            // Without a countdown there is no time to change windows, so the expected window is in
            // front before the command is given.
            h.detected = movedTo;
            h.entry().captureFullscreen();
        }
        if (c.mode == CaptureMode::area) {
            ASSERT_EQ(h.areaSessions.size(), sessionsBefore + 1);
            FakeAreaSession& session = *h.areaSessions.back();
            h.startTask([&] { return session.select(QRectF(10, 20, 30, 15), h.screen); });
        }
        // The fullscreen capture waits 100 ms before it grabs the screen; the fake clock has to be
        // moved past that or the request would stay open.
        if (c.mode == CaptureMode::fullscreen) h.time.advance(Milliseconds(100));
        ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
        h.settle();
        // Whatever the mode, just one picture is taken. The area case counts as a live engine call
        // because no frozen image was set up in this test.
        EXPECT_EQ(h.engine.areaCalls.size() + h.engine.fullscreenCalls.size() +
                      static_cast<size_t>(h.windowGrabs),
                  1u);
        ASSERT_EQ(h.keyboardReturns.size(), 1u);
        EXPECT_EQ(h.keyboardReturns[0].window, movedTo.window);
        // The number of grabs was noted at the moment the keyboard was returned; 0 would mean that
        // it went back before the picture was taken.
        EXPECT_EQ(h.keyboardReturns[0].grabs, 1);  // after the grab
    }
}

TEST_F(CaptureRoad, ASlowDragIsNotCountedAgainstThePanelsBudget) {
    h.frozenImages.insert(h.screen, frozenSnapshot());
    h.entry().captureArea();
    h.settle();
    ASSERT_EQ(h.areaSessions.size(), 1u);
    FakeAreaSession& session = *h.areaSessions.front();
    session.onFirstInteraction();
    // The time passes between the first interaction and the selection. If the preview's budget
    // started at the shortcut or at mouse-down, these 4000 ms alone would break the 500 ms limit
    // checked below.
    h.time.advance(Milliseconds(4000));  // the user drags for four seconds
    h.startTask([&] { return session.select(QRectF(10, 20, 30, 15), h.screen); });
    ASSERT_TRUE(h.drive([&] { return h.requestClosed() && !h.timeline.isOpen(session.session); }));

    const QStringList timeline = h.logs.messages(QStringLiteral("CaptureTimeline"));
    EXPECT_TRUE(timeline.filter(QStringLiteral("budget_violation")).isEmpty())
        << timeline.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.timeline.budgetViolations(CaptureMode::area,
                                          CapturePerformanceRecorder::Event::rawPreviewVisible),
              0);
    const auto& shown =
        h.timeline.samples(CaptureMode::area, CapturePerformanceRecorder::Event::rawPreviewVisible);
    // One sample is required before front is read. The two series measure the same capture from
    // different starting points, which is how one can stay below 500 ms while the other is at
    // least 4000 ms.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_LT(shown.front(), 500.0);
    // The request's own length still counts the drag.
    const auto& whole =
        h.timeline.samples(CaptureMode::area, CapturePerformanceRecorder::Event::sessionComplete);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_GE(whole.front(), 4000.0);
}

TEST_F(CaptureRoad, RepeatCapturesTheLastAreaLiveWithoutOverlays) {
    h.settings.setAutoSaveToDisk(false);
    // Repeat takes both its rectangle and its screen from the application state, so they are set
    // here by hand in place of an earlier area capture.
    h.appState.setLastCaptureRect(QRectF(5, 6, 70, 40));
    h.appState.setLastCaptureScreen(h.screen);
    h.entry().captureRepeat();
    const auto requestID = openedRequest();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));

    ASSERT_EQ(h.engine.areaCalls.size(), 1u);
    EXPECT_EQ(h.engine.areaCalls[0].first, QRectF(5, 6, 70, 40));
    // The screen is passed along with the rectangle, since the rectangle alone does not tell which
    // display it belongs to. No snapshot and no overlay take part: the engine is asked for the
    // area directly.
    ASSERT_TRUE(h.engine.areaCalls[0].second.has_value());
    EXPECT_EQ(h.engine.areaCalls[0].second->name, h.screen->name());
    EXPECT_TRUE(h.areaSessions.empty());
    EXPECT_EQ(h.freezes, 0);
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectClipboardImage(h.engine.areaImage);
    // Without automatic saving nothing is written, recorded or enriched: the preview stays raw,
    // so that a later save by the user queues the enrichment.
    EXPECT_TRUE(h.savedFiles().isEmpty());
    EXPECT_TRUE(h.appState.recentScreenshots().isEmpty());
    EXPECT_EQ(h.appState.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);
    // A repeat is counted in the timeline as an area capture and has no mode name of its own.
    expectTimelineFinished(QStringLiteral("area"));
}

TEST_F(CaptureRoad, FullscreenWithOneScreenSkipsTheChooserAndCopiesEveryFormat) {
    // The web category leads to the Assignment preset, whose copy mode offers several formats and
    // whose files go into the Assignments subfolder. Both follow from this one line.
    h.detected = DetectedContext{QStringLiteral("Firefox"), AppCategory::web};  // "Assignment"
    h.entry().captureFullscreen();
    const auto requestID = openedRequest();
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));

    EXPECT_TRUE(h.fullscreenSessions.empty());
    ASSERT_EQ(h.engine.fullscreenCalls.size(), 1u);
    EXPECT_FALSE(h.engine.fullscreenCalls[0].has_value());  // the engine's main screen
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    // Multi-format: PNG, Markdown and HTML in one offer. The copy comes before the save, and
    // its snippets name the file the save then writes.
    expectClipboardImage(h.engine.fullscreenImage);
    expectSavedAndRecorded(QStringLiteral("Assignments"), QStringLiteral("Firefox"),
                           h.engine.fullscreenImage);
    ASSERT_EQ(h.savedFiles().size(), 1);
    // The link is built from the file that was really written. Since the copy ran first, the name
    // must have been settled before the save and then kept by it; a name chosen again at save time
    // could break the link.
    const QString link = ClipboardManager::fileURL(h.savedFiles().first());
    EXPECT_EQ(QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain"))),
              QStringLiteral("![Screenshot from Firefox](") + link + QLatin1Char(')'));
    EXPECT_TRUE(QString::fromUtf8(h.clipboard.data(QStringLiteral("text/html")))
                    .contains(QStringLiteral("<img src=\"") + link +
                              QStringLiteral("\" alt=\"Screenshot from Firefox\"")));
    EXPECT_TRUE(
        h.logs.contains(QStringLiteral("capture_timeline mode=fullscreen event=app_activated")));
    expectTimelineFinished(QStringLiteral("fullscreen"));
}

TEST_F(CaptureRoad, TheSavedPngIsTheClipboardsBytesWrittenAfterTheClipboardStage) {
    h.entry().captureFullscreen();
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    const QStringList files = h.savedFiles();
    ASSERT_EQ(files.size(), 1);
    QFile saved(files.first());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Equal bytes are a stronger check than equal pixels: a second encoding of the same picture,
    // with other settings or metadata, could look the same and still fail here.
    EXPECT_EQ(saved.readAll(), h.clipboard.data(QStringLiteral("image/png")));

    // The clipboard stage ends before the save starts, and the status line, the notification and
    // the history come in their usual order.
    const QStringList lines = h.logs.messages();
    // Gives the index of the first log line that contains the fragment, or -1 if there is none.
    const auto indexOf = [&lines](const char* fragment) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(QLatin1String(fragment))) return i;
        return -1;
    };
    const int clipboard = indexOf("Clipboard stage completed in");
    const int save = indexOf("Disk save completed in");
    // Both lines must be found before they are compared. A missing clipboard line has index -1,
    // which is less than the index of the save, so the order check alone would pass without it.
    ASSERT_GE(clipboard, 0);
    ASSERT_GE(save, 0);
    EXPECT_LT(clipboard, save);
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    EXPECT_EQ(h.notifications.size(), 1u);

    // Once written, the screenshot keeps no second copy of the PNG bytes.
    ASSERT_TRUE(h.appState.lastScreenshot());
    EXPECT_FALSE(h.appState.lastScreenshot()->cachedPNGData().has_value());
    // The next capture is readied once, when the file is written.
    EXPECT_EQ(h.nextCapturesPrepared, 1);
    // The number of files was noted when the next capture was readied; 1 means the file was
    // already there, so the preparation did not get ahead of the save.
    EXPECT_EQ(h.filesWhenNextPrepared, 1);
}

TEST_F(CaptureRoad, FullscreenWithTwoScreensCapturesTheChosenScreen) {
    // More than one screen brings up the chooser. It is presented inside the command, which is why
    // the session can be looked at without running pending work first.
    h.screenCount = 2;
    h.detected = DetectedContext{QStringLiteral("zoom"), AppCategory::lecture};  // "Lecture Notes"
    h.entry().captureFullscreen();
    const auto requestID = openedRequest();
    ASSERT_EQ(h.fullscreenSessions.size(), 1u);
    FakeFullscreenSession& chooser = *h.fullscreenSessions.front();
    EXPECT_EQ(chooser.presents, 1);
    EXPECT_EQ(h.sessionState->screenOverlays.size(), 2);

    h.startTask([&] { return chooser.choose(h.screen); });
    // Runs the choice up to its wait. The check after it sees that no picture has been taken yet,
    // and the 100 ms step then lets the capture go on.
    h.settle();
    EXPECT_TRUE(h.engine.fullscreenCalls.empty());  // 100 ms for the chooser to leave the screen
    h.time.advance(Milliseconds(100));
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));

    ASSERT_EQ(h.engine.fullscreenCalls.size(), 1u);
    ASSERT_TRUE(h.engine.fullscreenCalls[0].has_value());
    // The chosen screen reaches the engine as a description with name and display number. An empty
    // value would mean the main screen and would ignore the user's choice.
    EXPECT_EQ(h.engine.fullscreenCalls[0]->name, h.screen->name());
    EXPECT_EQ(h.engine.fullscreenCalls[0]->displayID, 7u);
    EXPECT_TRUE(h.sessionState->screenOverlays.isEmpty());
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectSavedAndRecorded(QStringLiteral("Lectures"), QStringLiteral("zoom"),
                           h.engine.fullscreenImage);
    // The citation, copied before the save, names the file the save wrote.
    ASSERT_EQ(h.savedFiles().size(), 1);
    const QString citation = QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain")));
    EXPECT_TRUE(citation.startsWith(QStringLiteral("![Screenshot from zoom](") +
                                    ClipboardManager::fileURL(h.savedFiles().first()) +
                                    QStringLiteral(")\n*Source: zoom (")))
        << citation.toStdString();
    // The start and the end of the citation are compared; the text between the opening bracket and
    // the closing ")*" is left unchecked.
    EXPECT_TRUE(citation.endsWith(QStringLiteral(")*")));
    expectTimelineFinished(QStringLiteral("fullscreen"));
}

// A preset's Markdown and citation copies come before the automatic save, and name the file that
// save writes: two captures of the same moment and application are told apart (the second file
// takes the next number, and so does its snippet). Without automatic saving there is no file to
// name.
TEST_F(CaptureRoad, ACitationCopiedAtCaptureNamesTheFileTheSaveWrites) {
    h.detected = DetectedContext{QStringLiteral("zoom"), AppCategory::lecture};  // citation
    QStringList written;
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        h.entry().captureFullscreen();
        // The request closes before the save has to be finished, so the wait also covers the
        // history and the files. Both must have grown to i, or the second turn could look at the
        // first turn's file.
        ASSERT_TRUE(h.drive([&] {
            return h.requestClosed() && h.appState.recentScreenshots().size() == i &&
                   h.savedFiles().size() == i;
        }));
        const auto shot = h.appState.lastScreenshot();
        // The path is looked up on the screenshot, which gets it from the save. That names the
        // file of this very capture, while the list of saved files holds two in the second turn.
        ASSERT_TRUE(shot && shot->filePath());
        const QString file = *shot->filePath();
        ASSERT_TRUE(h.savedFiles().contains(file)) << file.toStdString();
        const QString citation = QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain")));
        EXPECT_TRUE(citation.startsWith(QStringLiteral("![Screenshot from zoom](") +
                                        ClipboardManager::fileURL(file) + QStringLiteral(")\n")))
            << citation.toStdString();
        written << file;
    }
    // If the first file is called X.png, the second has to be X-2.png: completeBaseName drops only
    // the last suffix, and the number goes between the name and the suffix.
    EXPECT_EQ(QFileInfo(written[1]).fileName(),
              QFileInfo(written[0]).completeBaseName() + QStringLiteral("-2.png"));

    // Without a save the snippet falls back to the fixed name screenshot.png, and the count of
    // files stays at the two from before.
    h.settings.setAutoSaveToDisk(false);
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    h.settle();
    EXPECT_TRUE(QString::fromUtf8(h.clipboard.data(QStringLiteral("text/plain")))
                    .startsWith(QStringLiteral("![Screenshot from zoom](screenshot.png)\n")));
    EXPECT_EQ(h.savedFiles().size(), 2);
}

TEST_F(CaptureRoad, WindowCaptureRunsThePickedWindowsCapture) {
    h.detected = DetectedContext{QStringLiteral("Slack"), AppCategory::chat};  // "Quick Capture"
    const QImage windowImage = positionPatternImage(40, 30);
    // The picker does not return a picture but a coroutine that makes one. The expected image is
    // the one this coroutine yields, which shows that the pipeline ran the picked window's own
    // capture.
    h.windowPickerResult =
        WindowCaptureSelectionResult::selected([windowImage]() -> QCoro::Task<QImage> {
            QImage copy = windowImage;
            co_return copy;
        });
    h.entry().captureWindow();
    const auto requestID = openedRequest();
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));

    EXPECT_EQ(h.windowSessions, 1);
    // The engine is warmed up once for the request.
    EXPECT_EQ(h.engine.prewarms, 1);
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectClipboardImage(windowImage);
    // Quick Capture has no subfolder, so the file lies in the day folder right under the save
    // directory.
    expectSavedAndRecorded(QString(), QStringLiteral("Slack"), windowImage);
    expectTimelineFinished(QStringLiteral("window"));
}

TEST_F(CaptureRoad, DelayedAreaCaptureCountsDownThenCapturesUnderTheSameRequest) {
    h.entry().captureDelayed(3, CaptureMode::area);
    // The request opens together with the countdown, not when the capture starts. The id read here
    // is compared again after the countdown and in the final notification.
    const auto requestID = openedRequest();
    EXPECT_TRUE(h.appState.isCountingDown());
    EXPECT_EQ(h.countdown->shown, std::vector<int>{3});
    // The first text is read before pending work runs, so the status line is already set when the
    // command returns. That is why the expected list below holds "Capturing in 3s..." twice.
    QStringList statuses{h.appState.statusMessage()};
    h.settle();
    // In turn i the remaining time is 3 - i, so the loop sees 3, 2 and 1. No overlay may exist at
    // the start of a turn, or it would get into the user's preparations.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(h.areaSessions.empty());
        EXPECT_EQ(h.appState.countdownRemaining(), 3 - i);
        statuses << h.appState.statusMessage();
        h.time.advance(Milliseconds(1000));
        h.settle();
    }
    EXPECT_EQ(statuses, QStringList({"Capturing in 3s...", "Capturing in 3s...",
                                     "Capturing in 2s...", "Capturing in 1s..."}));
    EXPECT_EQ(h.countdown->counts, std::vector<int>({3, 2, 1}));
    EXPECT_FALSE(h.countdown->visible);
    EXPECT_FALSE(h.appState.isCountingDown());
    EXPECT_EQ(h.appState.countdownRemaining(), 0);

    ASSERT_EQ(h.areaSessions.size(), 1u);
    // The area capture takes over the countdown's request. A new id here would leave those who
    // follow the first one waiting for a capture that never reports.
    EXPECT_EQ(openedRequest(), requestID);
    FakeAreaSession& session = *h.areaSessions.front();
    h.startTask([&] { return session.select(QRectF(1, 2, 3, 4), h.screen); });
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    EXPECT_EQ(h.engine.areaCalls.size(), 1u);  // no frozen image: captured live
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectClipboardImage(h.engine.areaImage);
    expectSavedAndRecorded(QStringLiteral("Code"), QStringLiteral("Code"), h.engine.areaImage);
}

TEST_F(CaptureRoad, DelayedFullscreenNeverShowsTheChooserAndTakesTheMainScreen) {
    h.screenCount = 2;
    // A delay of 0 is raised to 1, so the countdown takes one second and the status line starts at
    // 1s.
    h.entry().captureDelayed(0, CaptureMode::fullscreen);  // counts from 1
    const auto requestID = openedRequest();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Capturing in 1s..."));
    h.settle();
    h.time.advance(Milliseconds(1000));
    h.settle();
    // The countdown is over, but the fullscreen capture still waits 100 ms before it takes the
    // picture.
    EXPECT_TRUE(h.engine.fullscreenCalls.empty());
    h.time.advance(Milliseconds(100));
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    // Two screens are connected, yet no chooser appears, because a question after the countdown
    // would spoil the timed moment. The engine gets no screen and so uses its main one.
    EXPECT_TRUE(h.fullscreenSessions.empty());
    ASSERT_EQ(h.engine.fullscreenCalls.size(), 1u);
    EXPECT_FALSE(h.engine.fullscreenCalls[0].has_value());
    EXPECT_EQ(h.appState.statusMessage(), kCaptured);
    expectCompletedWith(requestID);
    expectClipboardImage(h.engine.fullscreenImage);
}

// Two delayed captures, one taken and one cancelled: the status line counts every second, and
// recent activity keeps one row per countdown, so the entries that matter stay in it.
TEST_F(CaptureRoad, RecentActivityKeepsOneRowPerCountdown) {
    h.appState.setStatusMessage(QStringLiteral("No PII detected"));
    // Collects the texts of the countdown rows in the order in which the recent messages are kept,
    // which is newest first.
    const auto countdownRows = [&] {
        QStringList rows;
        for (const RecentStatusMessage& m : h.appState.recentStatusMessages())
            if (m.message.startsWith(QStringLiteral("Capturing in"))) rows << m.message;
        return rows;
    };
    const auto tick = [&] {
        h.time.advance(Milliseconds(1000));
        h.settle();
    };

    h.entry().captureDelayed(4, CaptureMode::fullscreen);
    h.settle();
    // Three of four seconds pass, so the status line has moved from 4s to 1s. The fourth tick ends
    // the countdown, and 100 ms later the capture runs.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Capturing in 1s..."));
    tick();
    h.time.advance(Milliseconds(100));
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    // The countdown's later texts reach the status line but add no rows; the row that stays is the
    // first one, with the full number of seconds.
    EXPECT_EQ(countdownRows(), QStringList{QStringLiteral("Capturing in 4s...")});

    h.entry().captureDelayed(4, CaptureMode::area);
    h.settle();
    tick();
    tick();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Capturing in 2s..."));
    h.entry().cancelDelayedCapture();
    // Rows are held together within one countdown and not across two: the second countdown has the
    // same text as the first and still gets a row of its own.
    EXPECT_EQ(countdownRows(), QStringList({QStringLiteral("Capturing in 4s..."),
                                            QStringLiteral("Capturing in 4s...")}));
    QStringList all;
    for (const RecentStatusMessage& m : h.appState.recentStatusMessages()) all << m.message;
    // The newest message comes first. The unrelated entry from the start of the test must still be
    // in the list after two countdowns; a row per second would have added several more entries
    // above it.
    EXPECT_EQ(all.first(), QStringLiteral("Countdown cancelled"));
    EXPECT_TRUE(all.contains(QStringLiteral("No PII detected"))) << all.join(u'|').toStdString();
}

TEST_F(CaptureRoad, CountdownSecondsAreClamped) {
    // Values are held to the range 1 to 10: 0 and -5 become 1, 15 becomes 10, and both ends and
    // the 7 between them stay as they are.
    for (auto [given, expected] : {std::pair{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {10, 10}, {15, 10}})
        EXPECT_EQ(CaptureEntrypointService::clampedCountdownSeconds(given), expected) << given;
}

// --- Failure roads ------------------------------------------------------------------------------

struct CaptureFailureCase {
    const char* name;
    // A function and not a finished exception, so that the error is made when its case runs.
    std::function<std::exception_ptr()> error;
    // The whole message as written to the log, compared as a complete line and not as a part of
    // one.
    QString logLine;
    // What the user reads. It can differ from the log line: the foreign error is logged with its
    // type and text, while the status line only says that no image was produced.
    QString status;
};

TEST_F(CaptureRoad, CaptureFailuresReportTheirTextsAndReleaseTheLock) {
    const QString tail = QStringLiteral("If it keeps happening, restart Tavrine.");
    // The two kinds of time-out come from different places but must read the same. The missing
    // display uses the error's own description, and an error of a foreign type gets the general
    // text.
    const CaptureFailureCase cases[] = {
        {"withTimeout", [] { return std::make_exception_ptr(TimeoutError()); },
         QStringLiteral("Capture failed: Capture timed out"),
         QStringLiteral("Capture timed out. Try again. ") + tail},
        {"engine time-out",
         [] { return std::make_exception_ptr(CaptureError::timeout(QStringLiteral("Capture"))); },
         QStringLiteral("Capture failed: Capture timed out"),
         QStringLiteral("Capture timed out. Try again. ") + tail},
        {"no display", [] { return std::make_exception_ptr(CaptureError::noDisplay()); },
         QStringLiteral("Capture failed: No display found for capture"),
         CaptureError::noDisplay().errorDescription()},
        {"foreign", [] { return std::make_exception_ptr(std::runtime_error("boom")); },
         QStringLiteral("Capture failed: runtime_error: boom"),
         QStringLiteral("Capture failed before an image was produced. Try again. ") + tail},
    };
    for (const CaptureFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything checked for absence is cleared first, so that a case is judged by its own
        // traces. The finished timeline line at the end must also come from this case, as the log
        // was emptied.
        h.logs.clear();
        h.notifications.clear();
        h.clipboard.contents.clear();
        h.sounds = 0;
        // The error is taken by the next engine call, so it is set for each case just before the
        // command.
        h.engine.nextError = c.error();
        h.entry().captureFullscreen();
        ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
        EXPECT_TRUE(h.logs.messages(QStringLiteral("CapturePipeline")).contains(c.logLine))
            << h.logs.messages(QStringLiteral("CapturePipeline")).join('|').toStdString();
        EXPECT_EQ(h.appState.statusMessage(), c.status);
        EXPECT_TRUE(h.notifications.empty());
        EXPECT_TRUE(h.clipboard.contents.empty());
        EXPECT_EQ(h.sounds, 0);
        // No capture has succeeded in this test, so the last screenshot must still be empty; a
        // failed run may not leave a half-made one behind.
        EXPECT_FALSE(h.appState.lastScreenshot());
        expectTimelineFinished(QStringLiteral("fullscreen"));
    }
}

TEST_F(CaptureRoad, MissingPermissionIsHandedToTheCoordinatorAndLeavesTheStatusLine) {
    // A recognisable text put there beforehand. The hand-off has its own way of telling the user,
    // so the pipeline must leave the status line as it is.
    h.appState.setStatusMessage(QStringLiteral("before"));
    h.engine.nextError = std::make_exception_ptr(CaptureError::noPermission());
    h.entry().captureFullscreen();
    const auto requestID = openedRequest();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    EXPECT_TRUE(h.logs.messages(QStringLiteral("CapturePipeline"))
                    .contains("Capture failed: no permission"));
    // The mode is passed along so that the coordinator can remember which capture to resume.
    EXPECT_EQ(h.permissionHandOffs, std::vector<CaptureMode>{CaptureMode::fullscreen});
    // The lock is released before the hand-off; the request id only after it.
    EXPECT_FALSE(h.capturingDuringHandOff);
    EXPECT_EQ(h.requestIDDuringHandOff, requestID);
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("before"));
    EXPECT_TRUE(h.notifications.empty());
    expectTimelineFinished(QStringLiteral("fullscreen"));
}

TEST_F(CaptureRoad, SaveFailureKeepsThePreviewAndSkipsTheHistory) {
    h.saveError = std::make_exception_ptr(std::runtime_error("disk full"));
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] {
        // The status first says "Captured!" and is replaced when the save fails. Waiting for the
        // request alone could end while the success text is still up.
        return h.requestClosed() && h.saveAttempts == 1 && h.appState.statusMessage() != kCaptured;
    }));
    h.settle();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Save failed: disk full"));
    EXPECT_TRUE(
        h.logs.messages(QStringLiteral("CapturePipeline")).contains("File save failed: disk full"));
    // The phase stays at the raw preview because the enrichment belongs to a saved capture. A
    // later save by the user can then still queue it.
    EXPECT_EQ(h.appState.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);
    EXPECT_TRUE(h.appState.recentScreenshots().isEmpty());
    EXPECT_TRUE(h.savedFiles().isEmpty());
    EXPECT_EQ(h.notifications.size(), 1u);  // the capture itself succeeded
    expectClipboardImage(h.engine.fullscreenImage);
    expectTimelineFinished(QStringLiteral("fullscreen"));
    EXPECT_EQ(h.nextCapturesPrepared, 1) << "the next capture is readied all the same";
}

// The save folder is gone (a link to a drive that was unplugged): the desktop is told at once,
// with the folder and the reason; the capture stays the last one, without a file, with Save in
// the panel's row, and the notification's Save As saves it where the user picks.
TEST_F(CaptureRoad, AFailedAutomaticSaveIsToldOnTheDesktopAndTheCaptureCanStillBeSaved) {
    const QString parent = makeTempFolder(QStringLiteral("media"));
    const QString drive = parent + QStringLiteral("/USB");
    // A symbolic link to a folder that does not exist. The path itself is there, but opening it
    // fails with "No such file or directory", the reason that the texts below repeat.
    ASSERT_TRUE(QFile::link(parent + QStringLiteral("/unplugged"), drive));
    h.settings.setSaveDirectory(drive);
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] {
        return h.requestClosed() && h.saveAttempts == 1 && h.appState.statusMessage() != kCaptured;
    }));
    h.settle();

    ASSERT_EQ(h.desktop.shown.size(), 1u);
    const DesktopNotification& n = h.desktop.shown[0];
    EXPECT_EQ(n.summary, QStringLiteral("Screenshot not saved"));
    EXPECT_EQ(n.body, QStringLiteral("Tavrine could not save it in \u201c") + drive +
                          QStringLiteral("\u201d: No such file or directory. Choose Save As... to "
                                         "save it somewhere else."));
    // The second wording has no mention of a button, for a desktop that shows notifications
    // without actions. It leads the user through the Preferences and the panel instead.
    EXPECT_EQ(n.bodyWithoutActions,
              QStringLiteral("Tavrine could not save it in \u201c") + drive +
                  QStringLiteral("\u201d: No such file or directory. Choose another save folder in "
                                 "Preferences, then Save in the Quick Access panel."));
    // Save As, as a button and as the click on the notification's body.
    ASSERT_EQ(n.actions.size(), 2);
    EXPECT_EQ(n.actions[0].key, QStringLiteral("save-as"));
    EXPECT_EQ(n.actions[0].label, QStringLiteral("Save As..."));
    EXPECT_EQ(n.actions[1].key, QStringLiteral("default"));
    EXPECT_EQ(n.actions[1].label, QStringLiteral("Save As..."));
    // The status line names the folder too; the log does not.
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Save failed: Could not open the save "
                                                         "folder ") +
                                              drive +
                                              QStringLiteral(": No such file or directory"));
    const QStringList logged = h.logs.messages(QStringLiteral("CapturePipeline"));
    EXPECT_TRUE(logged.contains(
        QStringLiteral("File save failed: Could not open the save folder: No such file or "
                       "directory")))
        << logged.join('|').toStdString();
    // The parent's path stands for the whole location, so not even a part of the user's folder
    // below it may turn up in the log.
    EXPECT_FALSE(logged.join('|').contains(parent));

    // The record of the capture is kept for a save by hand.
    const auto shot = h.appState.lastScreenshot();
    ASSERT_TRUE(shot);
    // Without a path the screenshot counts as unsaved, and this is what puts Save into the panel's
    // first row below.
    EXPECT_FALSE(shot->filePath().has_value());
    EXPECT_EQ(h.appState.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);
    EXPECT_TRUE(h.appState.recentScreenshots().isEmpty());
    const QuickActionLayout panel = QuickAccessOverlayView::actionLayout(
        *shot, CapturePreviewPhase::rawPreviewReady, std::nullopt);
    EXPECT_EQ(panel.primary,
              (QList<CaptureQuickAction>{CaptureQuickAction::copy, CaptureQuickAction::save,
                                         CaptureQuickAction::annotate}));

    // Save As from the notification: the dialog proposes the capture's name; the file is written
    // where the user picked, and the capture enters the history.
    const QString elsewhere =
        makeTempFolder(QStringLiteral("elsewhere")) + QStringLiteral("/Mine.png");
    // Sets what the file dialog will answer before the notification's action is picked, since the
    // action opens the dialog.
    h.savePanelAnswer = elsewhere;
    ASSERT_TRUE(h.desktop.pick(0, QStringLiteral("save-as")));
    ASSERT_TRUE(
        h.drive([&] { return h.appState.statusMessage() == QStringLiteral("Saved to disk"); }));
    ASSERT_EQ(h.savePanelSuggestions.size(), 1);
    EXPECT_TRUE(h.savePanelSuggestions[0].startsWith(QStringLiteral("Tavrine_")));
    EXPECT_TRUE(h.savePanelSuggestions[0].endsWith(QStringLiteral(".png")));
    EXPECT_EQ(readFile(elsewhere), h.engine.fullscreenImage.convertToFormat(QImage::Format_RGB32));
    // The path is set on the screenshot that failed to save, and the same object is still the last
    // one. A copy made for the save would leave the panel showing an unsaved capture.
    EXPECT_EQ(shot->filePath(), elsewhere);
    EXPECT_EQ(h.appState.lastScreenshot(), shot);
    ASSERT_EQ(h.appState.recentScreenshots().size(), 1);
    EXPECT_EQ(h.appState.recentScreenshots().first().filePath, elsewhere);
}

// Save As from the notification that the user cancels changes nothing; the panel's Save still
// saves the capture once the save folder is one that can be written.
TEST_F(CaptureRoad, AfterAFailedAutomaticSaveThePanelsSaveWorksOnceTheFolderIsFixed) {
    const QString parent = makeTempFolder(QStringLiteral("media"));
    ASSERT_TRUE(
        QFile::link(parent + QStringLiteral("/unplugged"), parent + QStringLiteral("/USB")));
    h.settings.setSaveDirectory(parent + QStringLiteral("/USB"));
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed() && h.desktop.shown.size() == 1; }));
    h.settle();
    const auto shot = h.appState.lastScreenshot();
    ASSERT_TRUE(shot);

    // No answer was prepared for the dialog, which counts as a cancel. The suggestion is recorded
    // all the same, so the dialog did open.
    ASSERT_TRUE(h.desktop.pick(0, QStringLiteral("save-as")));  // the dialog is cancelled
    h.settle();
    EXPECT_EQ(h.savePanelSuggestions.size(), 1);
    EXPECT_FALSE(shot->filePath().has_value());
    EXPECT_TRUE(h.appState.recentScreenshots().isEmpty());

    // The save directory is read when the save runs, so a corrected setting works for a capture
    // that was taken before the change.
    h.settings.setSaveDirectory(h.saveDirectory);
    h.pipeline->distributionService()->handle(CaptureQuickAction::save, shot);
    ASSERT_TRUE(h.drive([&] { return !h.appState.recentScreenshots().isEmpty(); }));
    ASSERT_EQ(h.savedFiles().size(), 1);
    EXPECT_EQ(shot->filePath(), h.savedFiles().first());
    // Still the one notification from the failed save: the later success adds none.
    EXPECT_EQ(h.desktop.shown.size(), 1u);
}

// The automatic save fails; the user redacts the capture from the panel and saves the redaction
// where the dialog asks; the notification is still up. Its Save As writes the redacted pixels:
// the unmasked capture never becomes the last screenshot, enters the history or is enriched.
TEST_F(CaptureRoad, AfterARedactionTheFailedSavesNoticeSavesTheRedactedPixels) {
    const QString parent = makeTempFolder(QStringLiteral("media"));
    ASSERT_TRUE(
        QFile::link(parent + QStringLiteral("/unplugged"), parent + QStringLiteral("/USB")));
    h.settings.setSaveDirectory(parent + QStringLiteral("/USB"));
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed() && h.desktop.shown.size() == 1; }));
    h.settle();
    std::shared_ptr<ProcessedScreenshot> shot = h.appState.lastScreenshot();
    ASSERT_TRUE(shot);
    // A plain copy in the format of the files read back later. The masked picture has the same
    // size and a single colour, so original pixels could not pass for it.
    const QImage unmasked = shot->cgImage().convertToFormat(QImage::Format_RGB32);
    QImage masked = unmasked;
    masked.fill(QColor(38, 38, 38));

    const QString elsewhere = makeTempFolder(QStringLiteral("elsewhere"));
    // The redaction's own save also asks for a place. It gets its own file name, so the two files
    // written in this test can be checked apart.
    h.savePanelAnswer = elsewhere + QStringLiteral("/Redacted.png");
    bool redacted = false;
    h.startTask([&]() -> QCoro::Task<void> {
        QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving = h.artifacts->saveDerivedImage(
            masked, shot, ScreenshotArtifactCoordinator::redactedKind);
        co_await std::move(saving);
        redacted = true;
    });
    ASSERT_TRUE(h.drive([&] { return redacted; }));
    h.settle();
    const std::shared_ptr<ProcessedScreenshot> redaction = h.appState.lastScreenshot();
    ASSERT_TRUE(redaction);
    // A newer picture of the same capture has a higher generation, and by that the application can
    // tell that the notification refers to an outdated one.
    ASSERT_GT(redaction->generation(), shot->generation());
    const int enrichedBefore = h.enrichmentService->enriched;
    const std::weak_ptr<ProcessedScreenshot> first = shot;
    // The test lets go of its reference to the first capture and watches it through a weak
    // pointer. Otherwise the test would keep the original alive, and the saving would not have to
    // cope with its absence.
    shot.reset();

    h.savePanelAnswer = elsewhere + QStringLiteral("/Mine.png");
    // Empties the status line so that the wait below can only end on a message that the
    // notification's action has caused, not on one left by the redaction's save.
    h.appState.setStatusMessage(QString());
    ASSERT_TRUE(h.desktop.pick(0, QStringLiteral("save-as")));
    ASSERT_TRUE(h.drive([&] { return !h.appState.statusMessage().isEmpty(); }));
    h.settle();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Saved to disk"));
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/Mine.png")), masked);
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/Redacted.png")), masked);
    const std::shared_ptr<ProcessedScreenshot> last = h.appState.lastScreenshot();
    ASSERT_TRUE(last);
    // Equal or higher: the action may save the redaction itself or a later picture, but must not
    // fall back to the first capture.
    EXPECT_GE(last->generation(), redaction->generation());
    EXPECT_EQ(last->cgImage().convertToFormat(QImage::Format_RGB32), masked);
    // The history is checked through the files its records point at, so a record with the right id
    // but the unmasked picture would be found.
    for (const ScreenshotItem& item : h.appState.recentScreenshots()) {
        EXPECT_EQ(readFile(item.filePath), masked) << item.filePath.toStdString();
    }
    // The count must have risen, so the list walked through next is not empty. All screenshots
    // enriched so far are looked at, including those from before the action.
    ASSERT_GT(h.enrichmentService->enriched, enrichedBefore);
    for (const auto& enriched : h.enrichmentService->screenshots)
        EXPECT_EQ(enriched->cgImage().convertToFormat(QImage::Format_RGB32), masked);
    // The first capture may already be gone, which is fine. If something still holds it, it must
    // not have been given a path, because that would mean that it was saved.
    if (const auto kept = first.lock()) {
        EXPECT_FALSE(kept->filePath().has_value());
    }
    EXPECT_FALSE(h.desktop.isOpen(0)) << "saved: the notification is taken down";
}

// What the desktop is told names the folder of the failure when the error knows it, else the
// save folder, and the reason in the system's words.
TEST_F(CaptureRoad, TheNotificationOfAFailedSaveNamesTheFolderAndTheReason) {
    // The folder exists only as text in the errors. It differs from the save directory, so the
    // message shows which of the two was named.
    const QString day = h.saveDirectory + QStringLiteral("/2026-12-13");
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString folder;
        QString reason;
    };
    // The first two errors carry a folder and are named with it; the other two know none, so the
    // save directory stands in. The last text ends in a full stop that must be dropped, since the
    // sentence around it adds its own.
    const Case cases[] = {
        {"a full disk",
         std::make_exception_ptr(
             FileSystemError::fromErrno(ENOSPC, QStringLiteral("write the file"), day)),
         day, QStringLiteral("No space left on device")},
        {"no permission",
         std::make_exception_ptr(
             FileSystemError::aboutFolder(EACCES, QStringLiteral("create the folder"), day,
                                          QStringLiteral("Permission denied"))),
         day, QStringLiteral("Permission denied")},
        {"outside the save folder",
         std::make_exception_ptr(FileOrganizer::FileOrganizerError::pathTraversal()),
         h.saveDirectory, QStringLiteral("Save path resolved outside the base directory")},
        {"an error of unknown kind", std::make_exception_ptr(std::runtime_error("disk full.")),
         h.saveDirectory, QStringLiteral("disk full")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the wait ends on this case's notification and the count
        // of one holds.
        h.desktop.shown.clear();
        h.saveError = c.error;
        h.entry().captureFullscreen();
        ASSERT_TRUE(h.drive([&] { return h.requestClosed() && !h.desktop.shown.empty(); }));
        h.settle();
        ASSERT_EQ(h.desktop.shown.size(), 1u);
        EXPECT_EQ(h.desktop.shown[0].body,
                  QStringLiteral("Tavrine could not save it in \u201c") + c.folder +
                      QStringLiteral("\u201d: ") + c.reason +
                      QStringLiteral(". Choose Save As... to save it somewhere else."));
    }
}

TEST_F(CaptureRoad, ClipboardFailureIsReportedAndTheRunGoesOn) {
    // The clipboard turns down every offer, which makes the copy fail while the capture and the
    // save can go on.
    h.clipboard.refuseAll = true;
    h.entry().captureFullscreen();
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    // The failure text has to outlast the end of the run: the usual "Captured!" may not cover it,
    // or the user would paste something old without knowing why.
    EXPECT_TRUE(h.appState.statusMessage().startsWith(QStringLiteral("Clipboard failed: ")))
        << h.appState.statusMessage().toStdString();
    EXPECT_EQ(h.sounds, 1);
    EXPECT_EQ(h.savedFiles().size(), 1);
}

TEST_F(CaptureRoad, AutoCopyOffStillPlaysTheSound) {
    // Copy and save are both off, so nothing but the sound and the notification tells the user
    // that the picture was taken.
    h.settings.setAutoCopyToClipboard(false);
    h.settings.setAutoSaveToDisk(false);
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    EXPECT_TRUE(h.clipboard.contents.empty());
    EXPECT_EQ(h.sounds, 1);
    h.settings.setPlayCaptureSound(false);
    h.entry().captureFullscreen();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    // Still 1 from the first capture: the sound setting is read anew and the second run stays
    // silent. The two notifications show that both captures ran to their end.
    EXPECT_EQ(h.sounds, 1);
    EXPECT_EQ(h.notifications.size(), 2u);
}

// --- The one-capture lock ---------------------------------------------------------------------

TEST_F(CaptureRoad, CommandsWhileACaptureRunsChangeNothing) {
    // Gives the repeat command something to repeat. Without it the command would stop for lack of
    // an earlier area, and the test would not show that the lock held it back.
    h.appState.setLastCaptureRect(QRectF(1, 1, 10, 10));
    h.appState.setLastCaptureScreen(h.screen);
    h.entry().captureArea();
    h.settle();
    const auto requestID = openedRequest();
    // A marker text: a refused command that wrote to the status line, even with a hint, would
    // replace it.
    h.appState.setStatusMessage(QStringLiteral("busy"));
    h.entry().captureArea();
    h.entry().captureFullscreen();
    h.entry().captureWindow();
    h.entry().captureRepeat();
    h.entry().captureDelayed(3, CaptureMode::area);
    h.settle();
    EXPECT_EQ(h.areaSessions.size(), 1u);
    EXPECT_TRUE(h.fullscreenSessions.empty());
    EXPECT_EQ(h.windowSessions, 0);
    EXPECT_TRUE(h.engine.areaCalls.empty());
    EXPECT_FALSE(h.appState.isCountingDown());
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("busy"));
    // The running capture keeps its request id. If a refused command opened a new one, the end of
    // the first capture could no longer be matched to its request.
    EXPECT_EQ(openedRequest(), requestID);
}

TEST_F(CaptureRoad, CancellingWithoutACountdownLeavesARunningCaptureAlone) {
    h.entry().captureArea();
    h.settle();
    const auto requestID = openedRequest();
    h.appState.setStatusMessage(QStringLiteral("selecting"));
    h.entry().cancelDelayedCapture();
    EXPECT_TRUE(h.appState.isCapturing());
    EXPECT_EQ(openedRequest(), requestID);
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("selecting"));
    // The badge is not dismissed either, as none was shown; the cancel command has to notice that
    // no countdown runs before it touches anything.
    EXPECT_EQ(h.countdown->dismissals, 0);

    FakeAreaSession& session = *h.areaSessions.front();
    h.startTask([&] { return session.select(QRectF(0, 0, 8, 8), h.screen); });
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    // The selection made after the cancel command still completes under the first request, so the
    // lock and the session came through unharmed.
    expectCompletedWith(requestID);
}

TEST_F(CaptureRoad, CancellingACountdownStopsItAndNoCaptureFollows) {
    // A window to which the keyboard could be returned. Without one, the empty list checked at the
    // end would prove little.
    h.detected.window = 0x400007;
    for (bool fromBadge : {false, true}) {
        SCOPED_TRACE(fromBadge ? "Escape on the badge" : "cancel command");
        h.entry().captureDelayed(2, CaptureMode::fullscreen);
        h.settle();
        // One of two seconds has passed, so the cancel hits a countdown that is under way with its
        // next timer waiting.
        h.time.advance(Milliseconds(1000));
        h.settle();
        if (fromBadge)
            h.countdown->onCancel();
        else
            h.entry().cancelDelayedCapture();
        EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Countdown cancelled"));
        // Checked right after the cancel and before pending work runs: the request closes at once,
        // so a new capture could be started directly.
        EXPECT_TRUE(h.requestClosed());
        EXPECT_FALSE(h.appState.isCountingDown());
        EXPECT_EQ(h.appState.countdownRemaining(), 0);
        EXPECT_FALSE(h.countdown->visible);
        // Far more than the second that was left. A timer that survived the cancel would fire now
        // and start the capture.
        h.time.advance(Milliseconds(5000));
        h.settle();
        EXPECT_TRUE(h.engine.fullscreenCalls.empty());
        EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Countdown cancelled"));
        EXPECT_FALSE(h.sessionState->delayedCaptureTask.has_value());
        // Nothing of ours took the keyboard, so nothing gives it to anyone.
        EXPECT_TRUE(h.keyboardReturns.empty());
    }
}

TEST_F(CaptureRoad, RepeatWithoutAScreenEndsTheRequest) {
    h.appState.setLastCaptureRect(QRectF(5, 6, 70, 40));
    // The list of connected screens decides whether the remembered screen can still be used, even
    // though the screen object itself still exists.
    h.connectedScreens.clear();  // the last screen is gone
    h.appState.setLastCaptureScreen(h.screen);
    h.mainScreen = nullptr;  // and there is no other
    h.entry().captureRepeat();
    h.settle();
    EXPECT_EQ(h.appState.statusMessage(), kNoDisplay);
    EXPECT_TRUE(h.requestClosed());
    // The lost screen is also forgotten in the state, so a later repeat does not look for it
    // again.
    EXPECT_EQ(h.appState.lastCaptureScreen(), nullptr);
    EXPECT_TRUE(h.engine.areaCalls.empty());
    EXPECT_TRUE(h.notifications.empty());
}

TEST_F(CaptureRoad, RepeatOnADisconnectedScreenUsesTheMainScreen) {
    h.settings.setAutoSaveToDisk(false);
    h.appState.setLastCaptureRect(QRectF(5, 6, 70, 40));
    h.appState.setLastCaptureScreen(h.screen);
    h.connectedScreens.clear();
    h.entry().captureRepeat();
    // Cleared within the command, before pending work runs. The rectangle is then captured on the
    // main screen, as the engine call below shows.
    EXPECT_EQ(h.appState.lastCaptureScreen(), nullptr);
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    ASSERT_EQ(h.engine.areaCalls.size(), 1u);
    EXPECT_EQ(h.engine.areaCalls[0].second->name, h.mainScreen->name());
}

TEST_F(CaptureRoad, RepeatWithoutAPreviousAreaOpensNoRequest) {
    // No rectangle has been stored, so the command ends with a message and takes no lock. Nothing
    // has to be driven to its end afterwards.
    h.entry().captureRepeat();
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("No previous area capture to repeat."));
    EXPECT_TRUE(h.requestClosed());
}

TEST_F(CaptureRoad, RefusedDelayedWindowCaptureLeavesNoStaleRequestID) {
    h.settings.setLowProfileCaptureEnabled(true);
    // Low-profile mode does not stop the countdown from starting; the refusal comes when the
    // countdown is over and the window capture should begin.
    h.entry().captureDelayed(1, CaptureMode::window);
    const auto countdownRequest = openedRequest();
    h.settle();
    h.time.advance(Milliseconds(1000));
    h.settle();
    EXPECT_EQ(h.appState.statusMessage(),
              QStringLiteral("Window capture unavailable in low-profile mode"));
    EXPECT_TRUE(h.requestClosed());
    EXPECT_EQ(h.windowSessions, 0);

    h.entry().captureFullscreen();
    const auto next = openedRequest();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed() && !h.notifications.empty(); }));
    // The refused request must be closed completely. If its id stayed behind, the next capture
    // would run and report under it.
    EXPECT_NE(next, countdownRequest);
    expectCompletedWith(next);
}

TEST_F(CaptureRoad, LowProfileWindowCaptureIsRefusedEvenDuringACapture) {
    h.settings.setLowProfileCaptureEnabled(true);
    // Refused inside the command, so the status line and the closed request can be checked without
    // running pending work.
    h.entry().captureWindow();
    EXPECT_EQ(h.appState.statusMessage(),
              QStringLiteral("Window capture unavailable in low-profile mode"));
    EXPECT_TRUE(h.requestClosed());
}

TEST_F(CaptureRoad, WindowPickerCancelAndFailureEndTheRequest) {
    h.appState.setStatusMessage(QStringLiteral("before"));
    h.windowPickerResult = WindowCaptureSelectionResult::cancelled();
    h.entry().captureWindow();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    // A cancel is the user's own choice and needs no message, so the earlier text stays. A picker
    // that does not start is a failure and replaces it.
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("before"));

    h.windowPickerResult = WindowCaptureSelectionResult::failedToStart();
    h.entry().captureWindow();
    ASSERT_TRUE(h.drive([&] { return h.requestClosed(); }));
    EXPECT_EQ(h.appState.statusMessage(), QStringLiteral("Window picker unavailable. Try again."));
    EXPECT_TRUE(h.notifications.empty());
    // Two requests, two finished sessions: both the cancel and the failure close the timeline, so
    // no session stays open to be mixed up with the next.
    EXPECT_EQ(h.logs.messages(QStringLiteral("CaptureTimeline"))
                  .filter("session_finished mode=window")
                  .size(),
              2);
}

TEST_F(CaptureRoad, AreaCancelEndsTheRequestAndStaleCallbacksAreIgnored) {
    h.entry().captureArea();
    h.settle();
    // A shared pointer of the test's own keeps the first session alive after the cancel, so that
    // its callbacks can still be called below.
    auto first = h.areaSessions.front();
    first->cancel();
    EXPECT_TRUE(h.requestClosed());
    EXPECT_EQ(h.pool->hides, 1);

    h.entry().captureArea();
    h.settle();
    const auto requestID = openedRequest();
    ASSERT_EQ(h.areaSessions.size(), 2u);
    // Late reports of the first session do nothing.
    first->onCancel();
    h.startTask([&] { return first->onSelection(QRectF(0, 0, 5, 5), h.screen, std::nullopt); });
    h.settle();
    EXPECT_TRUE(h.appState.isCapturing());
    EXPECT_EQ(openedRequest(), requestID);
    EXPECT_TRUE(h.engine.areaCalls.empty());
}

TEST_F(CaptureRoad, NoDisplayForTheOverlaysOrTheChooserCancelsTheCapture) {
    // A pool without windows stands for having no display on which overlays could be shown. The
    // command notices this only in its later work, so the pending work is run before the check.
    h.pool->windowCount = 0;
    h.entry().captureArea();
    h.settle();
    EXPECT_EQ(h.appState.statusMessage(), kNoDisplay);
    EXPECT_TRUE(h.requestClosed());
    EXPECT_FALSE(h.sessionState->areaCaptureSession);

    // Replaces the first message, so that the same text below must come from the fullscreen
    // command.
    h.appState.setStatusMessage(QStringLiteral("x"));
    h.screenCount = 2;
    h.chooserWindowCount = 0;
    h.entry().captureFullscreen();
    EXPECT_EQ(h.appState.statusMessage(), kNoDisplay);
    EXPECT_TRUE(h.requestClosed());
    EXPECT_FALSE(h.sessionState->fullscreenCaptureSession);
    // The chooser had already been created when it turned out to have no windows, so it has to be
    // torn down and not merely forgotten.
    EXPECT_EQ(h.fullscreenSessions.front()->teardowns, 1);
    EXPECT_TRUE(h.logs.contains("Capture entry: no active displays — aborting area capture"));
    EXPECT_TRUE(h.logs.contains("Capture entry: no active displays — aborting fullscreen capture"));
}

TEST_F(CaptureRoad, LowProfileAreaCaptureShowsDimmedOverlaysAtOnceAndCapturesLive) {
    h.settings.setLowProfileCaptureEnabled(true);
    // A snapshot is available, so the live capture below comes from the mode and not from a
    // missing image.
    h.frozenImages.insert(h.screen, frozenSnapshot());
    h.entry().captureArea();
    ASSERT_EQ(h.areaSessions.size(), 1u);
    FakeAreaSession& session = *h.areaSessions.front();
    EXPECT_EQ(session.presents, 1);  // at once, without a freeze
    // Dimming is on here, unlike in the capture over a frozen screen, where the overlays are told
    // to suppress it.
    EXPECT_EQ(session.suppressDimming, false);
    h.settle();
    EXPECT_EQ(h.freezes, 0);
    h.startTask([&] { return session.select(QRectF(2, 2, 9, 9), h.screen); });
    ASSERT_TRUE(
        h.drive([&] { return h.requestClosed() && !h.appState.recentScreenshots().isEmpty(); }));
    EXPECT_EQ(h.engine.areaCalls.size(), 1u);
}

TEST_F(CaptureRoad, AFullscreenChooserCancelEndsTheRequest) {
    h.screenCount = 2;
    h.entry().captureFullscreen();
    // The chooser is up as soon as the command returns, so it can be cancelled at once. The
    // request, the overlays and the timeline session all have to end inside the callback, since no
    // pending work is run afterwards.
    h.fullscreenSessions.front()->onCancel();
    EXPECT_TRUE(h.requestClosed());
    EXPECT_TRUE(h.sessionState->screenOverlays.isEmpty());
    EXPECT_TRUE(h.logs.contains("capture_timeline session_finished mode=fullscreen"));
}

}  // namespace
}  // namespace tavrine::test::road
