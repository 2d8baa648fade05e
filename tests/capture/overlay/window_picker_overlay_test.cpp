#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include "capture/overlay/CaptureOverlayWindowInput.h"
#include "capture/overlay/WindowPickerOverlay.h"
#include "capture_engine/CaptureEngineTypes.h"

using namespace tavrine;

namespace {

struct RecordingObserver final : WindowSharingPickerObserver {
    void contentSharingPickerDidUpdate(const ContentFilter& f) override { picked.push_back(f); }
    void contentSharingPickerDidCancel() override { ++cancels; }
    void contentSharingPickerStartDidFail(const QString& e) override { failures << e; }
    std::vector<ContentFilter> picked;
    int cancels = 0;
    QStringList failures;
};

ShareableWindow window(quint32 id, QRectF frame, std::optional<qint64> pid, QString cls) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.owningProcessID = pid;
    w.owningApplicationClass = cls;
    w.title = cls + QStringLiteral(" window");
    return w;
}

// Front-most first: a terminal over an editor, one of our own windows, a window of an excluded
// application and one that is not on screen.
ShareableContent content() {
    ShareableContent c;
    c.displays.push_back(ShareableDisplay{1, QRectF(0, 0, 800, 600), 1.0, QRect(0, 0, 800, 600)});
    c.windows.push_back(window(1, QRectF(300, 200, 200, 150), 501, "Terminal"));
    c.windows.push_back(window(2, QRectF(100, 100, 400, 300), 502, "Editor"));
    c.windows.push_back(
        window(3, QRectF(0, 0, 50, 50), QCoreApplication::applicationPid(), "Tavrine"));
    c.windows.push_back(window(4, QRectF(600, 400, 100, 100), 777, "Hidden"));
    ShareableWindow off = window(5, QRectF(10, 500, 50, 50), 503, "Minimised");
    off.isOnScreen = false;
    c.windows.push_back(off);
    c.applications.push_back(
        ShareableApplication{777, QStringLiteral("com.tavrine.app"), "Tavrine helper"});
    return c;
}

class WindowPickerOverlayTest : public ::testing::Test {
protected:
    WindowPickerOverlayTest()
        : picker(
              [this]() -> QCoro::Task<std::shared_ptr<const ShareableContent>> {
                  if (failWith) throw CaptureError::captureFailed(*failWith);
                  co_return std::make_shared<const ShareableContent>(content());
              },
              [this](QScreen* screen) {
                  // Live (no snapshot) unless a test paints the desktop.
                  if (!desktopColour.isValid() || !screen) return QImage();
                  QImage image(screen->geometry().size(), QImage::Format_RGB32);
                  image.fill(desktopColour);
                  return image;
              }) {
        WindowSharingPickerConfiguration configuration;
        configuration.excludedBundleIDs = {QStringLiteral("com.tavrine.app")};
        picker.setDefaultConfiguration(configuration);
        picker.addObserver(observer);
    }
    ~WindowPickerOverlayTest() override {
        picker.setActive(false);
        CaptureOverlayWindowInput::shared().releaseAll();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void present() {
        picker.setActive(true);
        picker.present(WindowSharingPickerContentStyle::window);
    }
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::optional<QString> failWith;
    QColor desktopColour;
    WindowPickerOverlay picker;
};

}  // namespace

TEST_F(WindowPickerOverlayTest, OffersOtherClientsWindowsOnScreenFrontMostFirst) {
    present();
    ASSERT_TRUE(picker.isShowing());
    std::vector<quint32> ids;
    for (const auto& w : picker.candidates()) ids.push_back(w.windowID);
    EXPECT_EQ(ids, (std::vector<quint32>{1, 2})) << "ours, excluded and hidden windows are out";
    EXPECT_EQ(picker.candidateAt({350, 250}), 0u) << "the terminal lies in front";
    EXPECT_EQ(picker.candidateAt({150, 150}), 1u);
    EXPECT_FALSE(picker.candidateAt({700, 50}));
    const QRegion editor = picker.visibleRegion(1);
    EXPECT_TRUE(editor.contains(QPoint(150, 150)));
    EXPECT_FALSE(editor.contains(QPoint(350, 250))) << "the part under the terminal is not lit";
}

// The window under the pointer wears an outline in the accent colour just inside its visible
// part, which shows on a white window as on any other; it follows the pointer to the next window
// and goes when the pointer is over no window.
TEST_F(WindowPickerOverlayTest, TheOutlineFollowsThePointerAndShowsOnAWhiteWindow) {
    desktopColour = Qt::white;  // the windows' pixels are white too
    present();
    ASSERT_TRUE(picker.isShowing());
    WindowPickerView* view = picker.windows().value(0)->view();
    ASSERT_NE(view, nullptr);
    ASSERT_FALSE(view->isLiveMode());
    const QPoint origin = view->screen()->geometry().topLeft();
    // A point one pixel inside the left edge of each window, where the other does not cover it.
    const QPoint terminalEdge = QPoint(301, 300) - origin;
    const QPoint editorEdge = QPoint(101, 150) - origin;
    auto outlined = [&](QPoint at) {
        const QImage picture = view->grab().toImage();
        return picture.pixelColor(at) == WindowPickerView::outlineColour();
    };
    struct Step {
        const char* name;
        QPointF pointer;
        bool terminal;
        bool editor;
    };
    const Step steps[] = {
        {"on the terminal", {350, 250}, true, false},
        {"on the editor", {150, 150}, false, true},
        {"on no window", {700, 50}, false, false},
        {"back on the terminal", {450, 330}, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        picker.pointerMovedTo(step.pointer + QPointF(origin));
        EXPECT_EQ(outlined(terminalEdge), step.terminal);
        EXPECT_EQ(outlined(editorEdge), step.editor);
    }
    // Inside the ring (away from the name in its middle) the window shows undimmed; the rest is
    // dimmed.
    const QImage picture = view->grab().toImage();
    EXPECT_EQ(picture.pixelColor(QPoint(320, 335) - origin), QColor(Qt::white));
    EXPECT_LT(picture.pixelColor(QPoint(150, 150) - origin).lightness(), 200);
}

// A window that another covers in part is taken whole (it is raised for the capture): its
// outline runs around all of its frame, across the window that lies on it, not around the part
// in sight; only that part shows undimmed.
TEST_F(WindowPickerOverlayTest, TheOutlineOfACoveredWindowShowsAllThatIsTaken) {
    desktopColour = Qt::white;
    present();
    ASSERT_TRUE(picker.isShowing());
    WindowPickerView* view = picker.windows().value(0)->view();
    ASSERT_NE(view, nullptr);
    const QPoint origin = view->screen()->geometry().topLeft();
    picker.pointerMovedTo(QPointF(150, 150) + QPointF(origin));
    ASSERT_TRUE(picker.hoveredWindow());
    ASSERT_EQ(picker.hoveredWindow()->windowID, 2u);
    EXPECT_EQ(view->outlineRegion(), QRegion(QRect(100, 100, 400, 300).translated(-origin)));

    const QImage picture = view->grab().toImage();
    auto outlined = [&](QPoint at) {
        return picture.pixelColor(at - origin) == WindowPickerView::outlineColour();
    };
    EXPECT_TRUE(outlined(QPoint(498, 250))) << "the editor's right edge, under the terminal";
    EXPECT_TRUE(outlined(QPoint(101, 150))) << "its left edge, in sight";
    EXPECT_FALSE(outlined(QPoint(298, 250))) << "no outline along the terminal's edge";
    EXPECT_EQ(picture.pixelColor(QPoint(200, 380) - origin), QColor(Qt::white))
        << "the part in sight shows undimmed";
}

TEST_F(WindowPickerOverlayTest, AClickPicksTheFrontMostWindowAfterThePickerIsGone) {
    present();
    picker.pointerMovedTo({350, 250});
    ASSERT_TRUE(picker.hoveredWindow());
    EXPECT_EQ(picker.hoveredWindow()->windowID, 1u);
    picker.clickAt({700, 50});
    EXPECT_TRUE(observer->picked.empty()) << "a click on no window picks nothing";
    picker.clickAt({350, 250});
    ASSERT_EQ(observer->picked.size(), 1u);
    EXPECT_EQ(observer->picked[0].kind, ContentFilter::Kind::window);
    EXPECT_EQ(observer->picked[0].window->windowID, 1u);
    EXPECT_EQ(observer->picked[0].contentRect, QRectF(300, 200, 200, 150));
    EXPECT_FALSE(picker.isShowing());
    EXPECT_FALSE(CaptureOverlayWindowInput::shared().isActive());
}

TEST_F(WindowPickerOverlayTest, EscCancelsAndDeactivationTakesThePickerAway) {
    present();
    picker.escape();
    EXPECT_EQ(observer->cancels, 1);
    EXPECT_FALSE(picker.isShowing());
    present();
    ASSERT_TRUE(picker.isShowing());
    picker.setActive(false);
    EXPECT_FALSE(picker.isShowing()) << "a time-out or a cancelled caller ends the picker";
    EXPECT_EQ(observer->cancels, 1);
}

TEST_F(WindowPickerOverlayTest, AWindowListThatCannotBeReadIsAStartFailure) {
    failWith = QStringLiteral("no X connection");
    present();
    EXPECT_FALSE(picker.isShowing());
    ASSERT_EQ(observer->failures.size(), 1);
    EXPECT_FALSE(observer->failures[0].isEmpty());
}
