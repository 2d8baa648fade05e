// Pinning on a real X server with openbox, through the composed application as a user meets it:
// a full-screen capture brings up the quick-access panel, "Pin" in its "More" menu pins the
// capture in a panel that comes up without taking the focus, stays above windows raised later,
// copies the image it shows, is raised again rather than doubled by a second pin, and is never
// part of a later capture.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QToolButton>
#include <memory>

#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "app/AppCommandController.h"
#include "app/CompositionRoot.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/PinnedScreenshotManager.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"

using namespace tavrine;
using namespace tavrine::test;
using namespace tavrine::test::x11;

namespace {

const bool s_colorWindow = runColorWindowIfRequested();

class PinnedScreenshotsX11Test : public test::DeskSuite {
protected:
    static void SetUpTestSuite() { startDesk(QRect(40, 60, 420, 300)); }

    PinnedScreenshotsX11Test() {
        AppSettings& settings = root.settings();
        settings.setSaveDirectory(makeTempFolder(QStringLiteral("shots")));
        // Not saved: the pinned window is titled for an unsaved screenshot.
        settings.setAutoSaveToDisk(false);
        settings.setSmartCropEnabled(false);
        settings.setPlayCaptureSound(false);
        settings.setHasCompletedOnboarding(true);
        controller = std::make_unique<AppCommandController>(
            onboarding, history, annotation, root.routing(), root.controllerDependencies());
        root.router().registerHandler(
            [this](const AppCommand& command) { controller->handle(command); });
    }
    ~PinnedScreenshotsX11Test() override {
        root.quickAccess().dismiss();
        controller.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpFor(50);
    }

    // A full-screen capture as the shortcut starts it; its screenshot once the run has ended.
    std::shared_ptr<ProcessedScreenshot> captureFullscreen() {
        AppState& state = root.state();
        const auto before = state.lastScreenshot();
        root.router().dispatch(AppCommand::captureFullscreen);
        if (!pumpUntil(
                [&] {
                    return !state.isCapturing() && state.lastScreenshot() &&
                           state.lastScreenshot() != before;
                },
                test::kEventWaitMs))
            return nullptr;
        return state.lastScreenshot();
    }

    CompositionRoot root;
    FeatureWindowController onboarding;
    FeatureWindowController history;
    FeatureWindowController annotation;
    std::unique_ptr<AppCommandController> controller;
};

// The rectangle of a window's frame (the window manager's decoration around it) on the root.
QRect frameOnScreen(QWidget* widget) {
    QRect out;
    xcb_connection_t* c = connectToTestDisplay();
    if (!c || !widget) return out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto window = static_cast<xcb_window_t>(widget->winId());
    // Up to the child of the root that holds it.
    for (int depth = 0; depth < 8; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree) break;
        const xcb_window_t parent = tree->parent;
        free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE) break;
        window = parent;
    }
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry)
        out = QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                    geometry->height + 2 * geometry->border_width);
    free(geometry);
    xcb_disconnect(c);
    return out;
}

// The managed windows bottom to top, as the window manager stacks them.
QList<quint32> stackingOrder() {
    QList<quint32> out;
    xcb_connection_t* c = connectToTestDisplay();
    if (!c) return out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_get_property_reply(
        c,
        xcb_get_property(c, 0, root, internAtom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0,
                         1024),
        nullptr);
    if (reply && reply->format == 32) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count; ++i) out << windows[i];
    }
    free(reply);
    xcb_disconnect(c);
    return out;
}

TEST_F(PinnedScreenshotsX11Test, PinFromTheQuickAccessPanelAsAUserWould) {
    xdotool({"mousemove", "250", "210"});
    pumpFor(50);
    const quint32 front = activeWindow();
    ASSERT_NE(front, 0u);
    const QImage desktop = grabRoot();

    // The capture and its quick-access panel.
    const auto shot = captureFullscreen();
    ASSERT_NE(shot, nullptr) << root.state().statusMessage().toStdString();
    QuickAccessPanel* bar = root.quickAccess().panel();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return placementOf(bar).viewable; }));
    pumpFor(200);

    // "More", then "Pin".
    QAbstractButton* more = bar->view()->moreButton();
    click(centreOf(more));
    QMenu* menu = bar->view()->moreMenu();
    ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
    pumpFor(150);
    QAction* pin = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Pin")) pin = action;
    ASSERT_NE(pin, nullptr);
    click(menu->mapToGlobal(menu->actionGeometry(pin).center()));

    PinnedScreenshotManager& pinned = root.pinnedScreenshots();
    ASSERT_TRUE(pumpUntil([&] { return pinned.pinnedWindows().size() == 1; }));
    QPointer<PinnedScreenshotPanel> panel = pinned.pinnedWindows().front();
    ASSERT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
    pumpFor(300);
    EXPECT_EQ(root.quickAccess().panel(), nullptr);

    // Up without taking the focus, on every desktop, titled, showing the capture at 600 points.
    EXPECT_EQ(activeWindow(), front);
    EXPECT_FALSE(panel->isActiveWindow());
    EXPECT_EQ(windowDesktop(panel->windowHandle()), 0xFFFFFFFFLL);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Pinned — Screenshot"));
    PinnedImageView* imageView = panel->view()->imageView();
    const QImage shown = imageView->image().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shown.size(), QSize(600, 338));
    auto imageOnScreen = [imageView] {
        return QRect(imageView->mapToGlobal(imageView->imageRect().topLeft()),
                     imageView->imageRect().size());
    };
    EXPECT_TRUE(samePixels(grabRoot(imageOnScreen()), shown))
        << describeDifference(grabRoot(imageOnScreen()), shown);
    const RootPlacement where = placementOf(panel);
    const QRect around = where.rect.adjusted(-40, -60, 40, 40);
    grabRoot(around).save(screenshotPath(QStringLiteral("pinned-panel")));

    // "Copy" puts what it shows on the clipboard, still without taking the focus.
    click(centreOf(panel->view()->copyButton()));
    ASSERT_TRUE(pumpUntil([&] {
        return root.state().statusMessage() == QStringLiteral("Copied pinned screenshot");
    })) << root.state().statusMessage().toStdString();
    EXPECT_EQ(activeWindow(), front);
    const QImage copied = clipboardPng().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(samePixels(copied, shown)) << describeDifference(copied, shown);

    // Pinned again (the menu's "Pin Screenshot" sends this command): the same panel, raised.
    ASSERT_EQ(root.state().lastScreenshot(), shot);
    root.router().dispatch(AppCommand::pinScreenshot);
    pumpFor(200);
    ASSERT_EQ(pinned.pinnedWindows().size(), 1);
    EXPECT_EQ(pinned.pinnedWindows().front(), panel.data());
    EXPECT_TRUE(placementOf(panel).viewable);
    EXPECT_EQ(activeWindow(), front);

    // A later capture holds none of its pixels: where it stands, the capture shows the desktop.
    const auto later = captureFullscreen();
    ASSERT_NE(later, nullptr);
    root.quickAccess().dismiss();
    const QRect frame = around.intersected(QRect(QPoint(0, 0), later->image().size()));
    const QImage laterThere = later->image().copy(frame).convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(samePixels(laterThere, desktop.copy(frame)))
        << describeDifference(laterThere, desktop.copy(frame));
    // It is back on screen after the capture, still on every desktop.
    ASSERT_TRUE(pumpUntil([&] { return placementOf(panel).viewable; }));
    EXPECT_EQ(windowDesktop(panel->windowHandle()), 0xFFFFFFFFLL);

    // Another application's window comes up over the middle of the screen: the panel stays above.
    ForeignWindow cover(QRect(420, 200, 1080, 700), 0x2e8b57, QStringLiteral("Browser"),
                        QStringLiteral("Page"));
    const QPoint coverPoint(450, 880);  // inside the new window, clear of the panel
    ASSERT_FALSE(around.contains(coverPoint));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return grabRoot(QRect(coverPoint, QSize(1, 1))).pixel(0, 0) == QColor(0x2e8b57).rgb();
        },
        test::kEventWaitMs))
        << "the other window never showed";
    pumpFor(300);
    EXPECT_TRUE(samePixels(grabRoot(imageOnScreen()), shown))
        << describeDifference(grabRoot(imageOnScreen()), shown);
    grabRoot(around).save(screenshotPath(QStringLiteral("pinned-panel-above")));

    // Dragged by its picture, it moves, and still does not take the focus.
    const quint32 activeBeforeDrag = activeWindow();
    const QRect beforeDrag = placementOf(panel).rect;
    const QPoint grip = imageOnScreen().center();
    drag(grip, grip + QPoint(-120, 90));
    ASSERT_TRUE(pumpUntil([&] { return placementOf(panel).rect != beforeDrag; }))
        << "the panel did not move";
    pumpFor(200);
    EXPECT_EQ(placementOf(panel).rect, beforeDrag.translated(-120, 90));
    EXPECT_EQ(activeWindow(), activeBeforeDrag);

    // "Close" ends it; the manager forgets it.
    click(centreOf(panel->view()->closeButton()));
    ASSERT_TRUE(pumpUntil([&] { return pinned.pinnedWindows().isEmpty(); }));
    EXPECT_TRUE(pinned.panelsByKey().isEmpty());
    EXPECT_EQ(pinned.observerCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
}

// A pin floats above ordinary windows: the annotation editor, opened while a pin is in the
// middle of the screen where the editor opens, does not come up under it. The pin steps aside
// (there is no room beside it) and the editor opens clear of it; whatever overlaps is the
// editor's, above the pin.
TEST_F(PinnedScreenshotsX11Test, AWindowOpenedWhileAPinIsUpIsNotHiddenByIt) {
    const auto shot = captureFullscreen();
    ASSERT_NE(shot, nullptr) << root.state().statusMessage().toStdString();
    root.quickAccess().dismiss();
    root.router().dispatch(AppCommand::pinScreenshot);
    PinnedScreenshotManager& pinned = root.pinnedScreenshots();
    ASSERT_TRUE(pumpUntil([&] { return pinned.pinnedWindows().size() == 1; }));
    QPointer<PinnedScreenshotPanel> pin = pinned.pinnedWindows().front();
    ASSERT_TRUE(pumpUntil([&] { return placementOf(pin).viewable; }));
    pumpFor(300);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred, where the editor would open.
    ASSERT_TRUE(frameOnScreen(pin).contains(screen.center()));

    root.router().dispatch(AppCommand::annotateLastCapture);
    QPointer<QWidget> editor;
    ASSERT_TRUE(pumpUntil([&] {
        editor = annotation.presenter.window();
        return editor && placementOf(editor).viewable;
    }));
    pumpFor(500);
    const QRect pinFrame = frameOnScreen(pin);
    const QRect editorFrame = frameOnScreen(editor);
    saveScreenshot(QStringLiteral("pin-and-annotation-editor"));
    EXPECT_TRUE(placementOf(pin).viewable);
    EXPECT_TRUE(screen.contains(pinFrame)) << "the pin left the screen";
    EXPECT_TRUE(screen.contains(editorFrame)) << "the editor left the screen";
    EXPECT_FALSE(pinFrame.intersects(editorFrame))
        << "pin (" << pinFrame.x() << "," << pinFrame.y() << " " << pinFrame.width() << "x"
        << pinFrame.height() << ") under editor (" << editorFrame.x() << "," << editorFrame.y()
        << " " << editorFrame.width() << "x" << editorFrame.height() << ")";
    const QList<quint32> stacking = stackingOrder();
    const auto pinIndex = stacking.indexOf(static_cast<quint32>(pin->winId()));
    const auto editorIndex = stacking.indexOf(static_cast<quint32>(editor->winId()));
    ASSERT_GE(pinIndex, 0);
    ASSERT_GE(editorIndex, 0);
    if (pinFrame.intersects(editorFrame)) {
        EXPECT_GT(editorIndex, pinIndex) << "the pin is stacked over the editor";
    }
    editor->close();
    pin->close();
    ASSERT_TRUE(pumpUntil([&] { return pinned.pinnedWindows().isEmpty(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
