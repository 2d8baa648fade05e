/*
 * Captures from an X screen made of two monitors, the right one at scale 2 where Qt applies it,
 * and compares the results pixel by pixel with a known pattern. The suite first makes sure the
 * server reports two monitors; SetUp then reads the second display's scale from the service and
 * places the pattern window by it. Tests turn that rectangle into screen-local points, run it
 * through the engine and check that the image comes back in native pixels. Expected values are
 * derived from the scale found, so they hold at scale 1 too.
 */
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TestEnvironment.h"
#include "X11CaptureFixture.h"

using namespace tavrine;
using namespace tavrine::test;

namespace {

// The second monitor runs at scale 2 (set before the application object exists).
const bool kMixedScales = qputenv("QT_SCREEN_SCALE_FACTORS", "A=1;B=2");

// Declares one RandR monitor (with the given output, or none).
bool setMonitor(xcb_connection_t* c, xcb_window_t root, const char* name, QRect g,
                xcb_randr_output_t output, bool primary) {
    // RandR names a monitor by an atom, not by text. The 0 asks the server to create the atom if
    // it does not exist yet.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom) return false;
    // The request carries the struct with its output ids straight after it. Room for one 4-byte id
    // is there in both cases, and nOutput says whether it counts. Zeroing leaves the fields not
    // set below at 0.
    std::vector<uint8_t> buffer(sizeof(xcb_randr_monitor_info_t) + 4, 0);
    auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(buffer.data());
    info->name = atom->atom;
    info->primary = primary;
    info->nOutput = output ? 1 : 0;
    info->x = int16_t(g.x());
    info->y = int16_t(g.y());
    info->width = uint16_t(g.width());
    info->height = uint16_t(g.height());
    // Four pixels to the millimetre: 1920x1080 becomes 480x270 mm, about 100 dpi.
    info->width_in_millimeters = uint32_t(g.width() / 4);
    info->height_in_millimeters = uint32_t(g.height() / 4);
    if (output) std::memcpy(buffer.data() + sizeof(xcb_randr_monitor_info_t), &output, 4);
    std::free(atom);
    // Waits for the server's answer, so a null error means the monitor has been accepted by the
    // time this returns.
    xcb_generic_error_t* e = xcb_request_check(c, xcb_randr_set_monitor_checked(c, root, info));
    std::free(e);
    return e == nullptr;
}

// The two-monitor layout: 1920x1080 at the origin (primary) and 1280x1024 to its right, declared
// as RandR monitors while this process holds its connection (the server keeps them until it
// resets, which it does when its last client leaves).
bool declareTwoMonitors() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // A client states the RandR version it speaks before using the extension; monitors came with
    // 1.5. The reply itself is of no interest and is only freed.
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    // Stays 0 on a server without outputs, and setMonitor() then declares the first monitor
    // without one.
    xcb_randr_output_t output = 0;
    if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
        output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    std::free(resources);
    // The one output goes to A, while B is declared with none. B is not tried when A fails.
    const bool ok = setMonitor(c, screen->root, "A", QRect(0, 0, 1920, 1080), output, true) &&
                    setMonitor(c, screen->root, "B", QRect(1920, 0, 1280, 1024), 0, false);
    xcb_disconnect(c);
    return ok;
}

// Geometry comes in two units here: names with Native are root-window pixels, the others are
// points. A display's origin is the same in both; distances from it are divided by the display's
// scale.
class X11DualCaptureTest : public ::testing::Test {
protected:
    static inline bool s_monitors = false;
    // Runs once, before any fixture object exists, so the result is kept in a static and SetUp
    // reports it for each test. A server that already shows two monitors is left as it is.
    static void SetUpTestSuite() {
        X11CaptureConnection connection;
        s_monitors = connection.monitors().size() == 2 || declareTwoMonitors();
    }

    // The second display: 1280x1024 pixels right of the first. The pattern window covers the
    // pixels (1970, 60, 320, 240) there, 50 and 60 pixels from the display's corner.
    const QRect secondNative{1920, 0, 1280, 1024};
    const QRect windowNative{1970, 60, 320, 240};
    std::unique_ptr<PatternWindow> window;
    std::shared_ptr<X11ScreenCaptureService> service = X11ScreenCaptureService::make(
        {.scheduler = &Scheduler::main(), .registry = &OwnWindowRegistry::shared()});
    QString imageFolder = makeTempFolder(QStringLiteral("img"));
    LogCapture logs;
    double scale = 1.0;   // of the second display
    QRectF second;        // its bounds in points
    QRectF windowPoints;  // the pattern window in points

    // The window can be made only after the screens are read, since its size in points depends on
    // the scale.
    void SetUp() override {
        ASSERT_TRUE(s_monitors) << "the RandR monitors could not be declared";
        // Lets the event loop run, so that Qt can take in newly declared monitors before the
        // screens are asked for.
        QTest::qWait(50);
        const auto screens = service->screens();
        ASSERT_EQ(screens.size(), 2u);
        // The second display is the one right of the first, whichever of them is primary.
        const auto& right = screens[0].frame.x() == secondNative.x() ? screens[0] : screens[1];
        // The choice above falls back to screens[1] without looking at it; this confirms that it
        // really is the right-hand display.
        ASSERT_EQ(right.frame.topLeft(), QPointF(secondNative.topLeft()));
        scale = right.backingScaleFactor;
        second = right.frame;
        // At scale 2 the native (1970, 60, 320, 240) becomes (1920 + 50 / 2, 60 / 2, 160, 120) =
        // (1945, 30, 160, 120) in points. The image below keeps the native 320x240, one image
        // pixel for each screen pixel.
        windowPoints = QRectF(second.x() + (windowNative.x() - secondNative.x()) / scale,
                              second.y() + (windowNative.y() - secondNative.y()) / scale,
                              windowNative.width() / scale, windowNative.height() / scale);
        window = std::make_unique<PatternWindow>(windowPoints.toRect(),
                                                 patternImage(windowNative.size(), 8));
        ASSERT_TRUE(window->showAndWait());
    }
    void TearDown() override {
        window.reset();
        drainBackgroundWork();
    }
    // Asks the service afresh on each call. Without a matching frame the result is empty, so tests
    // assert it before use.
    std::optional<CaptureScreen> screenAt(const QRectF& frame) const {
        for (const auto& s : service->screens())
            if (s.frame == frame) return s;
        return std::nullopt;
    }
    // Where the pattern lies in a capture of the whole second display.
    QRect patternInDisplay() const { return windowNative.translated(-secondNative.topLeft()); }
};

TEST_F(X11DualCaptureTest, BothDisplaysWithTheirOwnBoundsAndScales) {
    const auto screens = service->screens();
    ASSERT_TRUE(QGuiApplication::primaryScreen());
    EXPECT_EQ(screens[0].name, QGuiApplication::primaryScreen()->name()) << "the primary first";
    const auto first = screenAt(QRectF(0, 0, 1920, 1080));
    const auto right = screenAt(second);
    ASSERT_TRUE(first && right);
    EXPECT_EQ(first->backingScaleFactor, 1.0);
    EXPECT_EQ(second, QRectF(1920, 0, 1280 / scale, 1024 / scale));
    ASSERT_TRUE(first->displayID && right->displayID);
    EXPECT_NE(first->displayID, right->displayID);
    EXPECT_EQ(service->displayBounds(*first->displayID), QRectF(0, 0, 1920, 1080));
    EXPECT_EQ(service->displayBounds(*right->displayID), second);
    EXPECT_EQ(service->rootPixelRect(QRectF(0, 0, 1920, 1080)), QRect(0, 0, 1920, 1080));
    // The origin must stay at 1920 while only the size is scaled: at scale 2, 640x512 points give
    // 1280x1024 pixels.
    EXPECT_EQ(service->rootPixelRect(second), secondNative);
    // Scaling is relative to the display's corner: x 1945 is 25 points in, so 50 pixels, giving
    // 1970. Scaling the whole coordinate would give 3890.
    EXPECT_EQ(service->rootPixelRect(windowPoints), windowNative);
    // At scale 1 the checks above pass without exercising any conversion, so the log says so.
    if (scale == 1.0) std::fprintf(stderr, "note: the second display runs at scale 1 here\n");
}

TEST_F(X11DualCaptureTest, CapturesOnTheSecondDisplayArePixelExact) {
    const auto screen = screenAt(second);
    ASSERT_TRUE(screen);
    auto engine = makeX11Engine(service);
    // The origin is the display's lower left. At scale 2 the window ends 150 points below the top
    // of a display 512 high, so the local rectangle is (25, 362, 160, 120).
    const QRectF local = screenLocal(windowPoints, second);

    // The comparison with the native image also fixes the size: 320x240 pixels, even where 160x120
    // points were asked for.
    auto area = runTask(engine->captureArea(local, screen));
    ASSERT_TRUE(area.succeeded()) << qPrintable(localizedDescription(area.error));
    EXPECT_TRUE(samePixels(*area.value, window->image()));

    auto full = runTask(engine->captureFullscreen(screen));
    ASSERT_TRUE(full.succeeded());
    EXPECT_EQ(full.value->size(), secondNative.size());
    EXPECT_TRUE(samePixels(cropOf(*full.value, patternInDisplay()), window->image()));

    auto frozen = runTask(engine->captureFrozenDisplaySnapshot(screen));
    ASSERT_TRUE(frozen.succeeded()) << qPrintable(localizedDescription(frozen.error));
    EXPECT_EQ(frozen.value->size(), secondNative.size());
    EXPECT_TRUE(samePixels(cropOf(*frozen.value, patternInDisplay()), window->image()));

    auto content = runTask(engine->shareableContent(true));
    std::optional<ShareableWindow> picked;
    for (const auto& w : (*content.value)->windows)
        if (w.windowID == window->winId()) picked = w;
    ASSERT_TRUE(picked);
    // Window frames are listed in points, like the screens' frames, not in root pixels.
    EXPECT_EQ(picked->frame, windowPoints);
    auto win = runTask(
        engine->captureWindow(ScreenCaptureManager::windowFilter(*picked, **content.value)));
    ASSERT_TRUE(win.succeeded());
    EXPECT_TRUE(samePixels(*win.value, window->image()));
}

TEST_F(X11DualCaptureTest, AnAreaAcrossBothDisplaysIsCapturedUnfiltered) {
    const auto first = screenAt(QRectF(0, 0, 1920, 1080));
    ASSERT_TRUE(first);
    auto engine = makeX11Engine(service);
    // From x 1850 on the first display into the second, from the pattern's top edge down.
    const QRectF across(1850, windowPoints.y(), 70 + 100 / scale, 50);
    // The width is 70 points on the first display plus 100 / scale on the second, which is 100
    // pixels there at either scale: 50 before the pattern and 50 of it.
    auto out = runTask(engine->captureArea(screenLocal(across, QRectF(0, 0, 1920, 1080)), first));
    ASSERT_TRUE(out.succeeded());
    // The crop's vertical offset is taken from this rectangle because the displays disagree on it:
    // at scale 2 the area's top, 30 points, is pixel 30 on the first and pixel 60 on the second.
    const QRect pixels = service->rootPixelRect(across);
    EXPECT_EQ(out.value->size(), pixels.size());
    // The pattern's first 50 columns start 120 pixels in (70 on the first display, 50 on the
    // second).
    EXPECT_TRUE(samePixels(cropOf(*out.value, QRect(120, windowNative.y() - pixels.y(), 50, 40)),
                           window->image().copy(0, 0, 50, 40)));
    // The pixels alone would not tell which way the capture went, as this test registers no window
    // to leave out; the log line does.
    EXPECT_TRUE(logs.contains(QStringLiteral("No single-display self-excluding filter for rect ")));
}

TEST_F(X11DualCaptureTest, TheToolCapturesTheSecondDisplay) {
    if (!QFile::exists(QStringLiteral("/usr/bin/maim"))) GTEST_SKIP() << "maim is not installed";
    if (qEnvironmentVariable("TAVRINE_XVFB_MONITORS") == QLatin1String("outputless"))
        GTEST_SKIP()
            << "maim blanks the pixels outside every output, the whole second monitor here";
    const auto screen = screenAt(second);
    ASSERT_TRUE(screen);
    auto engine = makeX11Engine(service, QStringLiteral("/usr/bin/maim"), imageFolder);
    auto area = runTask(engine->cliCaptureArea(screen, screenLocal(windowPoints, second)));
    ASSERT_TRUE(area.succeeded()) << qPrintable(localizedDescription(area.error));
    EXPECT_TRUE(samePixels(*area.value, window->image()));
    auto full = runTask(engine->cliCaptureFullscreen(screen));
    ASSERT_TRUE(full.succeeded());
    EXPECT_EQ(full.value->size(), secondNative.size());
    EXPECT_TRUE(QDir(imageFolder).entryList(QDir::Files).isEmpty());
}

}  // namespace
