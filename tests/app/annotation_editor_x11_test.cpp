// The annotation editor in the running application, as a user meets it under openbox: a full-screen
// capture is saved, Annotate in the quick-access panel opens the editor, marks are dragged with
// the pointer, the keyboard and the toolbar undo and redo them, and Save writes them over the
// saved file where they were drawn. A save that cannot replace the file keeps the editor and its
// marks until a later Save succeeds.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QScreen>
#include <optional>

#include "TavrineProcess.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/AnnotationWindowController.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const QString kEditorTitle = QStringLiteral("Annotate Screenshot");

// The PNG files below a folder (screenshots are saved in a folder per day).
QStringList pngsIn(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, {QStringLiteral("*.png")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
}

bool isMarkRed(QRgb p) {
    return qRed(p) >= 250 && qAbs(qGreen(p) - 59) <= 4 && qAbs(qBlue(p) - 48) <= 4;
}

class AnnotationEditorX11 : public test::WindowManagerSuite {
protected:
    static void SetUpTestSuite() {
        WindowManagerSuite::SetUpTestSuite();
        s_scene = new x11::Scene(QGuiApplication::primaryScreen()->geometry());
        ASSERT_TRUE(s_scene->showAndWait());
    }
    static void TearDownTestSuite() {
        delete s_scene;
        s_scene = nullptr;
        WindowManagerSuite::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        saveFolder = test::makeTempFolder(QStringLiteral("shots"));
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        ASSERT_TRUE(app->writeDefaults(QJsonObject{
            {QStringLiteral("hasCompletedOnboarding"), true},
            {QStringLiteral("hasSeenWelcome"), true},
            {QStringLiteral("autoSaveToDisk"), true},
            {QStringLiteral("autoCopyToClipboard"), false},
            {QStringLiteral("autoContextDetection"), false},
            {QStringLiteral("saveDirectory"), saveFolder},
            {QStringLiteral("contextualOnboardingTip.edit"), editTipSeen},
        }));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in")))
            << app->log().toStdString();
    }
    void TearDown() override {
        if (app) app->stop();
        x11::pumpFor(200);
    }

    // A full-screen capture, saved by the application; returns its file.
    QString captureFullScreen() {
        const QStringList before = pngsIn(saveFolder);
        EXPECT_EQ(app->runLaterCopy(QStringLiteral("tavrine://capture/fullscreen")), 0);
        QString file;
        x11::pumpUntil(
            [&] {
                for (const QString& f : pngsIn(saveFolder))
                    if (!before.contains(f) && !QImage(f).isNull()) file = f;
                return !file.isEmpty();
            },
            test::kEventWaitMs);
        return file;
    }

    // Annotate in the quick-access panel at the bottom right (the third button of its row).
    void pressAnnotateInPanel() {
        const int buttons = 3;
        const QSize panel(
            QuickAccessOverlayView::kMargin * 2 +
                buttons * (QuickActionButton::kWidth + QuickAccessOverlayView::kSpacing) +
                QuickAccessMoreButton::kWidth,
            QuickAccessOverlayView::kHeight);
        const QPoint origin = QuickAccessOverlay::panelOrigin(
            QGuiApplication::primaryScreen()->availableGeometry(), panel);
        const QPoint annotate =
            origin + QPoint(QuickAccessOverlayView::kMargin +
                                2 * (QuickActionButton::kWidth + QuickAccessOverlayView::kSpacing) +
                                QuickActionButton::kWidth / 2,
                            QuickAccessOverlayView::kHeight / 2);
        // The panel shows right after the capture: click once it is on the screen.
        EXPECT_TRUE(x11::pumpUntil(
            [] { return x11::viewableWindowNamed(QStringLiteral("Quick Actions")).has_value(); },
            test::kEventWaitMs))
            << app->log().toStdString();
        x11::pumpFor(600);
        x11::click(annotate);
    }

    // Opens the editor on the last capture and returns the root position of its canvas.
    std::optional<QPoint> openEditor() {
        pressAnnotateInPanel();
        if (!x11::pumpUntil([] { return x11::viewableWindowNamed(kEditorTitle).has_value(); },
                            test::kEventWaitMs))
            return std::nullopt;
        // The first editor of a run comes with the one-time editing tip. It opens in the middle
        // of the screen, over where the editor goes, and moves beside the editor once that is
        // on the screen; a loaded machine may show it in the middle for a while. "Got It", at
        // the middle of its bottom row, puts it away: it is pressed once the tip stands clear
        // of the editor and neither has moved since the last look.
        const QString tip = QStringLiteral("Tavrine Tip");
        if (!editTipSeen) {
            std::optional<QRect> lastTip;
            std::optional<QRect> lastEditor;
            const bool placed = x11::pumpUntil(
                [&] {
                    const std::optional<QRect> t = x11::viewableWindowNamed(tip);
                    const std::optional<QRect> e = x11::viewableWindowNamed(kEditorTitle);
                    const bool settled =
                        t && e && !t->intersects(*e) && t == lastTip && e == lastEditor;
                    lastTip = t;
                    lastEditor = e;
                    if (!settled) x11::pumpFor(250);
                    return settled;
                },
                test::kEventWaitMs);
            if (!placed) {
                ADD_FAILURE() << "the editing tip never stood beside the editor";
                return std::nullopt;
            }
            const QRect t = *lastTip;
            x11::click(QPoint(t.center().x(), t.bottom() - 30));
            if (!x11::pumpUntil([&] { return !x11::viewableWindowNamed(tip).has_value(); },
                                test::kEventWaitMs))
                return std::nullopt;
        }
        x11::pumpFor(300);
        const auto frame = x11::viewableWindowNamed(kEditorTitle);
        if (!frame) return std::nullopt;
        editor = *frame;
        return frame->topLeft() + QPoint(0, AnnotationOverlayView::kToolbarHeight);
    }

    // A toolbar control by its place in the row: 32-point buttons 12 points apart after an
    // 8-point margin, 1-point dividers and the 30-point colour control.
    QPoint toolbarPoint(int x) const { return editor.topLeft() + QPoint(x, 22); }
    QPoint toolPoint(int index) const { return toolbarPoint(8 + index * 44 + 16); }
    QPoint undoPoint() const { return toolbarPoint(8 + 3 * 44 + 13 + 42 + 13 + 16); }
    QPoint redoPoint() const { return undoPoint() + QPoint(44, 0); }
    QPoint savePoint() const { return toolbarPoint(editor.width() - 8 - 20); }

    void key(const char* chord) {
        x11::xdotool({QStringLiteral("key"), QLatin1String(chord)});
        x11::pumpFor(300);
    }

    static inline x11::Scene* s_scene = nullptr;
    // Whether the one-time editing tip was seen in an earlier run (it then does not come up).
    bool editTipSeen = false;
    QString saveFolder;
    std::unique_ptr<TavrineProcess> app;
    QRect editor;
};

TEST_F(AnnotationEditorX11, MarksDrawnWithThePointerLandInTheSavedFile) {
    const QString file = captureFullScreen();
    ASSERT_FALSE(file.isEmpty()) << app->log().toStdString();
    const QImage original(file);
    ASSERT_EQ(original.size(), QSize(1920, 1080));

    const auto canvas = openEditor();
    ASSERT_TRUE(canvas.has_value()) << app->log().toStdString();
    // 1920 x 1080 fits into 800 x 450 points, with the toolbar on top.
    EXPECT_EQ(editor.size(), AnnotationWindowController::contentSize(QSizeF(1920, 1080)).toSize());
    const double k = 1920.0 / 800.0;
    const QPoint c = *canvas;

    // An arrow (the tool at start), a rectangle and a highlight.
    x11::drag(c + QPoint(80, 100), c + QPoint(330, 100));
    x11::click(toolPoint(1));
    x11::drag(c + QPoint(400, 150), c + QPoint(600, 300));
    x11::click(toolPoint(2));
    // The editor draws each change when it gets to it: a loaded machine may take a while, so
    // each step waits until the highlight's place shows what the step must show.
    const QPoint highlightOnScreen = QPoint(200, 44 + 320);
    const QRgb withoutHighlight = x11::grabRoot(editor).pixel(highlightOnScreen);
    auto highlightShown = [&](bool shown) {
        return x11::pumpUntil([&] {
            return (x11::grabRoot(editor).pixel(highlightOnScreen) != withoutHighlight) == shown;
        });
    };
    x11::drag(c + QPoint(100, 250), c + QPoint(300, 400));
    ASSERT_TRUE(highlightShown(true));
    x11::pumpFor(300);
    x11::grabRoot(editor).save(x11::screenshotPath(QStringLiteral("annotation-editor-marks")));
    const QImage drawn = x11::grabRoot(editor);
    const QRgb withHighlight = drawn.pixel(highlightOnScreen);

    // Ctrl+Z takes the highlight away and Ctrl+Shift+Z brings it back, as the buttons do; a
    // second Ctrl+Shift+Z has nothing to redo.
    key("ctrl+z");
    EXPECT_TRUE(highlightShown(false));
    key("ctrl+shift+z");
    EXPECT_TRUE(highlightShown(true));
    EXPECT_EQ(x11::grabRoot(editor).pixel(highlightOnScreen), withHighlight);
    key("ctrl+shift+z");
    EXPECT_TRUE(x11::samePixels(x11::grabRoot(editor), drawn))
        << x11::describeDifference(x11::grabRoot(editor), drawn);
    x11::click(undoPoint());
    EXPECT_TRUE(highlightShown(false));
    x11::click(redoPoint());
    EXPECT_TRUE(highlightShown(true));
    EXPECT_EQ(x11::grabRoot(editor).pixel(highlightOnScreen), withHighlight);

    // Save writes over the file and closes the editor.
    const QDateTime before = QFileInfo(file).lastModified();
    x11::click(savePoint());
    ASSERT_TRUE(x11::pumpUntil([] { return !x11::viewableWindowNamed(kEditorTitle).has_value(); },
                               test::kEventWaitMs))
        << app->log().toStdString();
    ASSERT_TRUE(x11::pumpUntil([&] { return QFileInfo(file).lastModified() != before; },
                               test::kEventWaitMs));
    const QImage saved(file);
    ASSERT_EQ(saved.size(), original.size());
    auto px = [&](double x, double y) { return QPoint(int(x * k), int(y * k)); };
    // The arrow's shaft and its head, 2.4 times as large as on the canvas.
    EXPECT_TRUE(isMarkRed(saved.pixel(px(200, 100))));
    EXPECT_TRUE(isMarkRed(saved.pixel(px(200, 100) + QPoint(0, 2))));
    EXPECT_EQ(saved.pixel(px(200, 100) + QPoint(0, 6)),
              original.pixel(px(200, 100) + QPoint(0, 6)));
    EXPECT_TRUE(isMarkRed(saved.pixel(px(330, 100) - QPoint(2, 0))));
    EXPECT_TRUE(isMarkRed(saved.pixel(px(318, 105))));
    EXPECT_TRUE(isMarkRed(saved.pixel(px(318, 95))));
    EXPECT_EQ(saved.pixel(px(333, 100)), original.pixel(px(333, 100)));
    EXPECT_EQ(saved.pixel(px(318, 110)), original.pixel(px(318, 110)));
    // The rectangle's stroke, its inside untouched.
    EXPECT_TRUE(isMarkRed(saved.pixel(px(400, 220))));
    EXPECT_TRUE(isMarkRed(saved.pixel(px(500, 300))));
    EXPECT_EQ(saved.pixel(px(500, 220)), original.pixel(px(500, 220)));
    EXPECT_EQ(saved.pixel(px(392, 220)), original.pixel(px(392, 220)));
    // The highlight: the red at 0.3 over the screenshot.
    const QRgb under = original.pixel(px(200, 320));
    const QRgb over = saved.pixel(px(200, 320));
    EXPECT_NEAR(qRed(over), 255 * 0.3 + qRed(under) * 0.7, 2);
    EXPECT_NEAR(qGreen(over), 59 * 0.3 + qGreen(under) * 0.7, 2);
    EXPECT_NEAR(qBlue(over), 48 * 0.3 + qBlue(under) * 0.7, 2);
    EXPECT_EQ(saved.pixel(px(310, 320)), original.pixel(px(310, 320)));
}

TEST_F(AnnotationEditorX11, AFailedOverwriteKeepsTheEditorAndItsMarks) {
    const QString file = captureFullScreen();
    ASSERT_FALSE(file.isEmpty()) << app->log().toStdString();
    const QImage original(file);
    const auto canvas = openEditor();
    ASSERT_TRUE(canvas.has_value()) << app->log().toStdString();
    x11::drag(*canvas + QPoint(80, 100), *canvas + QPoint(330, 100));

    // Something that is not a file now stands where the screenshot was: the save cannot
    // replace it. (Permission bits would not stop the tests' root user.)
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkdir(file));
    x11::click(savePoint());
    ASSERT_TRUE(app->waitFor(QStringLiteral("Failed to save annotated image: ")))
        << app->log().toStdString();
    x11::pumpFor(500);
    EXPECT_TRUE(x11::viewableWindowNamed(kEditorTitle).has_value());
    x11::grabRoot(editor).save(x11::screenshotPath(QStringLiteral("annotation-editor-failed")));

    // Once the way is clear again, Save writes the marks that were kept.
    ASSERT_TRUE(QDir().rmdir(file));
    x11::click(savePoint());
    ASSERT_TRUE(x11::pumpUntil([] { return !x11::viewableWindowNamed(kEditorTitle).has_value(); },
                               test::kEventWaitMs))
        << app->log().toStdString();
    ASSERT_TRUE(x11::pumpUntil([&] { return !QImage(file).isNull(); }, test::kEventWaitMs));
    const QImage saved(file);
    const double k = 1920.0 / 800.0;
    EXPECT_TRUE(isMarkRed(saved.pixel(int(200 * k), int(100 * k))));
    EXPECT_EQ(saved.pixel(int(200 * k), int(130 * k)), original.pixel(int(200 * k), int(130 * k)));
}

// A run whose editing tip was seen before: the editor opens alone.
class AnnotationEditorAfterTheTipX11 : public AnnotationEditorX11 {
protected:
    void SetUp() override {
        editTipSeen = true;
        AnnotationEditorX11::SetUp();
    }
};

// The session ends (SIGTERM at logout) while the editor holds marks not saved: the application
// asks nothing and ends, and the marks are kept as a file beside the capture's, which stays as
// it was.
TEST_F(AnnotationEditorAfterTheTipX11, TheSessionsEndKeepsTheMarksBesideTheCaptureAndEnds) {
    const QString file = captureFullScreen();
    ASSERT_FALSE(file.isEmpty()) << app->log().toStdString();
    const QImage original(file);
    const auto canvas = openEditor();
    ASSERT_TRUE(canvas.has_value()) << app->log().toStdString();
    // The session's end comes as a signal, which may overtake the pointer's events on a loaded
    // machine: it is sent once the editor shows the arrow.
    const QPoint onArrow(200, AnnotationOverlayView::kToolbarHeight + 100);
    const QRgb withoutArrow = x11::grabRoot(editor).pixel(onArrow);
    x11::drag(*canvas + QPoint(80, 100), *canvas + QPoint(330, 100));
    ASSERT_TRUE(x11::pumpUntil([&] {
        return x11::grabRoot(editor).pixel(onArrow) != withoutArrow;
    })) << "the editor never showed the arrow";

    ASSERT_TRUE(app->quit()) << "the application did not end\n" << app->log().toStdString();
    const QFileInfo info(file);
    const QString kept =
        info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + "-annotated.png";
    ASSERT_TRUE(QFile::exists(kept)) << app->log().toStdString();
    const QImage marks(kept);
    ASSERT_EQ(marks.size(), original.size());
    const double k = 1920.0 / 800.0;
    EXPECT_TRUE(isMarkRed(marks.pixel(int(200 * k), int(100 * k))));
    EXPECT_EQ(marks.pixel(int(200 * k), int(130 * k)), original.pixel(int(200 * k), int(130 * k)));
    EXPECT_EQ(QImage(file), original) << "the capture's own file is not written over";
}

}  // namespace
}  // namespace tavrine
