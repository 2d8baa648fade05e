// The beautify window on a real X server with openbox, reached as a user reaches it: the
// application's own object graph takes a full-screen capture with auto-save on, the quick-access
// panel comes up, and its "More" menu's Beautify opens the window on the theme of the settings.
// Clicking another swatch renders again; Copy puts the beautified image on the clipboard, where
// another client reads it; Beautify once more and Save overwrite the saved file.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <memory>

#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "app/AppCommandController.h"
#include "app/CompositionRoot.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/BeautifyPreviewView.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;
using namespace tavrine::test::x11;

namespace {

const bool s_colorWindow = runColorWindowIfRequested();

class BeautifyX11Test : public test::DeskSuite {
protected:
    BeautifyX11Test() {
        saveFolder = test::makeTempFolder(QStringLiteral("shots"));
        AppSettings& settings = root.settings();
        settings.setSaveDirectory(saveFolder);
        settings.setAutoSaveToDisk(true);
        settings.setAutoCopyToClipboard(false);
        settings.setHasCompletedOnboarding(true);
        settings.setBeautifyThemeName(QStringLiteral("Ocean"));
        controller = std::make_unique<AppCommandController>(
            onboarding, history, annotation, root.routing(), root.controllerDependencies());
        root.router().registerHandler(
            [this](const AppCommand& command) { controller->handle(command); });
    }
    ~BeautifyX11Test() override {
        if (QWidget* w = root.beautifyPreview().presenter.window()) w->close();
        for (FeatureWindowController* c : {&onboarding, &history, &annotation})
            if (QWidget* w = c->presenter.window()) w->close();
        controller.reset();
        pumpFor(100);
    }

    BeautifyPreviewView* beautifyView() { return root.beautifyPreview().presenter.view(); }

    // Waits until the window shows the finished render of its chosen theme.
    bool rendered() {
        return pumpUntil(
            [&] {
                BeautifyPreviewView* view = beautifyView();
                return view && view->isVisible() && !view->model().isProcessing() &&
                       view->model().previewThemeID() == view->selectedTheme().id &&
                       view->copyButton()->isEnabled();
            },
            test::kEventWaitMs);
    }

    void saveWindowPicture(const QString& name) {
        pumpFor(300);
        if (QWidget* w = root.beautifyPreview().presenter.window())
            w->grab().save(screenshotPath(name));
    }

    QString saveFolder;
    CompositionRoot root;
    FeatureWindowController onboarding;
    FeatureWindowController history;
    FeatureWindowController annotation;
    std::unique_ptr<AppCommandController> controller;
};

TEST_F(BeautifyX11Test, FromTheQuickAccessPanelToTheClipboardAndTheSavedFile) {
    // A full-screen capture, saved at once, with the panel after it.
    root.router().dispatch(AppCommand::captureFullscreen);
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto shot = root.state().lastScreenshot();
            return shot && shot->filePath() && root.quickAccess().panel() &&
                   root.quickAccess().panel()->isVisible();
        },
        test::kEventWaitMs))
        << root.state().statusMessage().toStdString();
    const std::shared_ptr<ProcessedScreenshot> shot = root.state().lastScreenshot();
    const QString file = *shot->filePath();
    const QSize captured = shot->cgImage().size();
    ASSERT_EQ(QImageReader(file).size(), captured);
    pumpFor(300);

    // "More", then its Beautify entry, with the pointer.
    QuickAccessPanel* panel = root.quickAccess().panel();
    click(centreOf(panel->view()->moreButton()));
    QMenu* menu = panel->view()->moreMenu();
    ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
    QAction* beautify = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Beautify")) beautify = action;
    ASSERT_NE(beautify, nullptr);
    pumpFor(200);
    click(menu->mapToGlobal(menu->actionGeometry(beautify).center()));

    // The window, on the theme of the settings, out of our own captures.
    ASSERT_TRUE(rendered()) << "the beautify window never showed a render";
    BeautifyPreviewView* view = beautifyView();
    QWidget* window = root.beautifyPreview().presenter.window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Beautify Screenshot"));
    EXPECT_EQ(window->property(windowSharingTypeProperty).toInt(),
              WindowConfiguration::sharingNone);
    EXPECT_EQ(view->screenshot()->id(), shot->id());
    EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Ocean"));
    EXPECT_EQ(view->model().previewImage().size(), captured + QSize(96, 96));
    for (QAbstractButton* control : view->findChildren<QAbstractButton*>())
        EXPECT_FALSE(
            QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).isEmpty())
            << control->objectName().toStdString();
    saveWindowPicture(QStringLiteral("beautify-ocean"));

    // Another swatch renders that theme; the setting stays.
    BeautifyThemeSwatch* sunset = view->swatches()[2];
    ASSERT_EQ(sunset->theme().name, QStringLiteral("Sunset"));
    click(centreOf(sunset));
    ASSERT_TRUE(pumpUntil([&] { return view->selectedTheme().name == QStringLiteral("Sunset"); }));
    ASSERT_TRUE(rendered());
    EXPECT_EQ(view->model().previewThemeID(), sunset->theme().id);
    // Its gradient shows in the preview's corner: warm, not Ocean's blue.
    const QRgb corner = view->model().previewImage().pixel(0, 0);
    EXPECT_GT(qRed(corner), qBlue(corner));
    EXPECT_EQ(root.settings().beautifyThemeName(), QStringLiteral("Ocean"));
    saveWindowPicture(QStringLiteral("beautify-sunset"));
    view->model().previewImage().save(screenshotPath(QStringLiteral("beautify-render-sunset")));

    // Copy: the beautified image on the clipboard, twice the padding larger; the window goes.
    click(centreOf(view->copyButton()));
    ASSERT_TRUE(pumpUntil([&] { return root.beautifyPreview().presenter.window() == nullptr; }));
    EXPECT_EQ(root.state().statusMessage(), QStringLiteral("Beautified image copied"));
    const QImage copied = clipboardPng();
    EXPECT_EQ(copied.size(), captured + QSize(96, 96));

    // Beautify again, from the menu's command this time: the setting's theme once more. Save
    // writes over the capture's file and closes the window.
    root.router().dispatch(AppCommand::beautifyLastCapture);
    ASSERT_TRUE(rendered());
    view = beautifyView();
    EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Ocean"));
    click(centreOf(view->saveButton()));
    ASSERT_TRUE(pumpUntil([&] { return root.beautifyPreview().presenter.window() == nullptr; }));
    EXPECT_EQ(root.state().statusMessage(), QStringLiteral("Beautified image saved"));
    EXPECT_EQ(QImageReader(file).size(), captured + QSize(96, 96));
    EXPECT_EQ(root.state().lastScreenshot()->id(), shot->id());
    EXPECT_EQ(root.state().lastScreenshot()->cgImage().size(), captured + QSize(96, 96));
}

TEST_F(BeautifyX11Test, EscapeClosesTheWindowAndOpeningAgainRaisesIt) {
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    root.state().setLastScreenshot(ProcessedScreenshot::make(image, CaptureContext{}));
    root.settings().setBeautifyThemeName(QStringLiteral("Neon"));
    root.router().dispatch(AppCommand::beautifyLastCapture);
    ASSERT_TRUE(rendered());
    BeautifyPreviewView* view = beautifyView();
    EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Neon"));
    EXPECT_EQ(view->model().previewImage().size(), QSize(404, 304));
    saveWindowPicture(QStringLiteral("beautify-neon-small"));

    // Asked again while it is up: the same window and view, with the theme chosen in it.
    view->selectTheme(BeautifyTheme::named(QStringLiteral("Midnight")));
    ASSERT_TRUE(rendered());
    root.router().dispatch(AppCommand::beautifyLastCapture);
    EXPECT_EQ(beautifyView(), view);
    EXPECT_EQ(view->selectedTheme().name, QStringLiteral("Midnight"));

    QWidget* window = root.beautifyPreview().presenter.window();
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }, test::kEventWaitMs));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil([&] { return root.beautifyPreview().presenter.window() == nullptr; }));
    EXPECT_TRUE(root.state().statusMessage() != QStringLiteral("Beautified image copied"));
}

}  // namespace
