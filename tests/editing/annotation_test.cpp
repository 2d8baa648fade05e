#include "editing/Annotation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <cmath>
#include <functional>
#include <memory>

#include "GuardedFrame.h"
#include "TestEnvironment.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "editing/AnnotationEditorState.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/AnnotationWindowController.h"
#include "model/ProcessedScreenshot.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {
namespace {

const QColor kRed = AnnotationEditorState::initialColor();

TEST(AnnotationTool, TextValuesAreExactAndCaseSensitive) {
    const struct {
        const char* text;
        std::optional<AnnotationTool> tool;
    } cases[] = {{"Arrow", AnnotationTool::arrow},
                 {"Rectangle", AnnotationTool::rectangle},
                 {"Highlight", AnnotationTool::highlight},
                 {"arrow", std::nullopt},
                 {"Highlight ", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(annotationToolFromRawValue(QString::fromLatin1(c.text)), c.tool);
        if (c.tool) {
            EXPECT_EQ(annotationToolRawValue(*c.tool), QString::fromLatin1(c.text));
        }
    }
}

TEST(AnnotationCoordTransform, FitsTheImageAndMapsCanvasPointsOntoIt) {
    const struct {
        QSizeF image, canvas;
        QRectF fitted;
        double scale;
        QPointF canvasPoint, imagePoint;
    } cases[] = {
        // Same aspect, half size: twice the points in the image.
        {{1600, 1000}, {800, 500}, {0, 0, 800, 500}, 2.0, {400, 250}, {800, 500}},
        // Wider canvas: letterboxed left and right.
        {{1600, 1000}, {1000, 500}, {100, 0, 800, 500}, 2.0, {100, 0}, {0, 0}},
        // Taller canvas: letterboxed above and below.
        {{1600, 1000}, {800, 800}, {0, 150, 800, 500}, 2.0, {800, 650}, {1600, 1000}},
        // A small image on a larger canvas is enlarged to fit.
        {{400, 300}, {800, 800}, {0, 100, 800, 600}, 0.5, {200, 400}, {100, 150}},
        // Points outside the fitted rectangle map outside the image.
        {{400, 300}, {800, 800}, {0, 100, 800, 600}, 0.5, {0, 0}, {0, -50}},
        // No canvas size yet: the identity.
        {{400, 300}, {0, 0}, {0, 0, 400, 300}, 1.0, {37, 12}, {37, 12}},
        // An image without area: the identity.
        {{0, 300}, {800, 600}, {0, 0, 0, 300}, 1.0, {37, 12}, {37, 12}},
    };
    for (const auto& c : cases) {
        const AnnotationCoordTransform t{c.image, c.canvas};
        SCOPED_TRACE(testing::Message() << c.image.width() << "x" << c.image.height() << " on "
                                        << c.canvas.width() << "x" << c.canvas.height());
        EXPECT_EQ(t.fittedRect(), c.fitted);
        EXPECT_DOUBLE_EQ(t.scale(), c.scale);
        EXPECT_EQ(t.imagePoint(c.canvasPoint), c.imagePoint);
        // Round trips between canvas and image.
        for (const QPointF p : {QPointF(0, 0), QPointF(13.5, 401.25), QPointF(799, 1)}) {
            const QPointF back = t.canvasPoint(t.imagePoint(p));
            EXPECT_NEAR(back.x(), p.x(), 1e-9);
            EXPECT_NEAR(back.y(), p.y(), 1e-9);
        }
    }
}

TEST(ArrowHeadShape, LegsOf15PointsAt30DegreesFromTheShaft) {
    const struct {
        double angle;
        QPointF leg1, leg2;
    } cases[] = {
        {0, {250 - 15 * std::cos(M_PI / 6), 150 + 7.5}, {250 - 15 * std::cos(M_PI / 6), 150 - 7.5}},
        {M_PI / 2,
         {250 - 7.5, 150 - 15 * std::cos(M_PI / 6)},
         {250 + 7.5, 150 - 15 * std::cos(M_PI / 6)}},
    };
    for (const auto& c : cases) {
        const QPainterPath path = ArrowHeadShape{{250, 150}, c.angle}.path();
        ASSERT_EQ(path.elementCount(), 4);
        EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(250, 150));
        EXPECT_NEAR(path.elementAt(1).x, c.leg1.x(), 1e-9);
        EXPECT_NEAR(path.elementAt(1).y, c.leg1.y(), 1e-9);
        EXPECT_NEAR(path.elementAt(2).x, c.leg2.x(), 1e-9);
        EXPECT_NEAR(path.elementAt(2).y, c.leg2.y(), 1e-9);
    }
}

// Commits one mark from (x, 0) to (x + 10, 10).
void drawMark(AnnotationEditorState& s, double x) {
    s.dragChanged({x, 0}, {x + 5, 5});
    s.dragChanged({x, 0}, {x + 10, 10});
    ASSERT_TRUE(s.dragEnded());
}

QList<double> startsOf(const QList<Annotation>& marks) {
    QList<double> out;
    for (const Annotation& a : marks) out << a.startPoint.x();
    return out;
}

TEST(AnnotationEditorState, ADragStartsAMarkWithTheToolAndColourOfItsStart) {
    AnnotationEditorState s;
    EXPECT_FALSE(s.dragEnded());  // nothing in progress
    s.selectedTool = AnnotationTool::rectangle;
    s.dragChanged({10, 20}, {11, 20});
    s.selectedTool = AnnotationTool::highlight;
    s.selectedColor = Qt::blue;
    s.dragChanged({99, 99}, {40, 60});
    ASSERT_TRUE(s.currentAnnotation());
    EXPECT_TRUE(s.dragEnded());
    ASSERT_EQ(s.annotations().size(), 1);
    const Annotation& a = s.annotations().front();
    EXPECT_EQ(a.tool, AnnotationTool::rectangle);
    EXPECT_EQ(a.color, kRed);
    EXPECT_EQ(a.startPoint, QPointF(10, 20));
    EXPECT_EQ(a.endPoint, QPointF(40, 60));
    EXPECT_FALSE(s.currentAnnotation());
    // The next mark takes the new choice.
    drawMark(s, 100);
    EXPECT_EQ(s.annotations().back().tool, AnnotationTool::highlight);
    EXPECT_EQ(s.annotations().back().color, QColor(Qt::blue));
    EXPECT_NE(s.annotations().back().id, a.id);
}

TEST(AnnotationEditorState, UndoKeepsThirtySnapshots) {
    AnnotationEditorState s;
    for (int i = 0; i < 31; ++i) drawMark(s, i);
    EXPECT_EQ(s.annotations().size(), 31);
    EXPECT_EQ(s.undoStack().size(), 30);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(s.undo());
    // The oldest snapshot (the empty list) was dropped: the first mark stays.
    EXPECT_EQ(startsOf(s.annotations()), QList<double>{0});
    EXPECT_TRUE(s.canUndo());
    EXPECT_FALSE(s.undo());
    EXPECT_EQ(s.annotations().size(), 1);
    EXPECT_EQ(s.redoStack().size(), 30);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(s.redo());
    EXPECT_EQ(s.annotations().size(), 31);
    EXPECT_EQ(s.undoStack().size(), 30);
    EXPECT_FALSE(s.canRedo());
}

TEST(AnnotationEditorState, UndoAndRedoCases) {
    const struct {
        const char* name;
        int marks;
        QList<char> steps;  // u = undo, r = redo, m = a new mark at 100
        QList<double> expected;
        bool canUndo, canRedo;
    } cases[] = {
        {"nothing to undo", 0, {'u'}, {}, false, false},
        {"undo the last mark", 3, {'u'}, {0, 1}, true, true},
        {"redo restores exactly the undone list", 3, {'u', 'u', 'r'}, {0, 1}, true, true},
        {"redo everything", 3, {'u', 'u', 'u', 'r', 'r', 'r'}, {0, 1, 2}, true, false},
        {"a new mark after undo empties redo", 3, {'u', 'u', 'm'}, {0, 100}, true, false},
        {"redo with nothing undone", 2, {'r'}, {0, 1}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnnotationEditorState s;
        for (int i = 0; i < c.marks; ++i) drawMark(s, i);
        QList<QList<Annotation>> seen{s.annotations()};
        for (char step : c.steps) {
            if (step == 'u') s.undo();
            if (step == 'r') s.redo();
            if (step == 'm') drawMark(s, 100);
        }
        EXPECT_EQ(startsOf(s.annotations()), c.expected);
        EXPECT_EQ(s.canUndo(), c.canUndo);
        EXPECT_EQ(s.canRedo(), c.canRedo);
    }
    // Redo gives back the very marks (ids, points, colours) that undo took away.
    AnnotationEditorState s;
    for (int i = 0; i < 4; ++i) drawMark(s, i);
    const QList<Annotation> before = s.annotations();
    s.undo();
    s.undo();
    s.redo();
    s.redo();
    EXPECT_EQ(s.annotations(), before);
}

// Resizing the window re-fits the screenshot; the marks move with it, so they keep pointing at
// the same place of the image and are saved there.
TEST(AnnotationEditorState, MarksFollowTheScreenshotWhenTheCanvasIsResized) {
    const QSizeF image(1600, 1000);
    AnnotationEditorState s;
    s.resizeCanvas(QSizeF(800, 500), image);
    s.dragChanged({400, 250}, {420, 260});
    ASSERT_TRUE(s.dragEnded());
    s.dragChanged({0, 0}, {800, 500});
    ASSERT_TRUE(s.dragEnded());
    s.undo();                                  // the second mark now lives in the redo snapshot
    s.dragChanged({100, 100}, {200, 200});     // one in progress
    s.resizeCanvas(QSizeF(1000, 500), image);  // letterboxed: 100 points left and right
    EXPECT_EQ(s.canvasSize, QSizeF(1000, 500));
    EXPECT_EQ(s.annotations().front().startPoint, QPointF(500, 250));
    EXPECT_EQ(s.annotations().front().endPoint, QPointF(520, 260));
    EXPECT_EQ(s.currentAnnotation()->startPoint, QPointF(200, 100));
    ASSERT_TRUE(s.redo());
    EXPECT_EQ(s.annotations().back().startPoint, QPointF(100, 0));
    EXPECT_EQ(s.annotations().back().endPoint, QPointF(900, 500));
    const AnnotationCoordTransform t{image, s.canvasSize};
    EXPECT_EQ(t.imagePoint(s.annotations().front().startPoint), QPointF(800, 500));
    // The first size measured moves nothing.
    AnnotationEditorState fresh;
    fresh.dragChanged({10, 10}, {20, 20});
    fresh.resizeCanvas(QSizeF(800, 500), image);
    EXPECT_EQ(fresh.currentAnnotation()->startPoint, QPointF(10, 10));
}

TEST(AnnotationWindow, ContentSizeFitsTheImageInto800PointsPlusTheToolbar) {
    const struct {
        QSizeF image, content;
    } cases[] = {{{1600, 1000}, {800, 544}},
                 {{400, 300}, {400, 344}},
                 {{300, 2400}, {100, 844}},
                 {{3840, 2160}, {800, 494}}};
    for (const auto& c : cases) {
        EXPECT_EQ(AnnotationWindowController::contentSize(c.image), c.content);
        const WindowConfiguration w = AnnotationWindowController::windowConfiguration(c.image);
        EXPECT_EQ(w.contentSize, c.content);
        EXPECT_EQ(w.title, QStringLiteral("Annotate Screenshot"));
        EXPECT_EQ(w.sharingType, WindowConfiguration::sharingNone);
        EXPECT_FALSE(w.minSize.has_value());
        EXPECT_FALSE(w.frameAutosaveName.has_value());
    }
}

// A white screenshot of 400 x 300 points at `ratio` pixels per point.
QImage whiteShot(double ratio) {
    QImage image(QSize(400, 300) * ratio, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setDevicePixelRatio(ratio);
    return image;
}

Annotation mark(AnnotationTool tool, QPointF s, QPointF e, QColor colour = kRed) {
    return Annotation{QUuid::createUuid(), tool, s, e, colour};
}

bool isRed(QRgb p) {
    return qRed(p) >= 253 && qAbs(qGreen(p) - 59) <= 2 && qAbs(qBlue(p) - 48) <= 2;
}
bool isWhite(QRgb p) {
    return (p & 0xFFFFFF) == 0xFFFFFF;
}

// The flattened marks at 1x and 2x pixels per point, and with the canvas at half the image's
// size (line widths and head legs doubled in image points).
TEST(RenderAnnotations, MarksLandAtTheirPixelsWithScaledWidths) {
    const struct {
        double ratio;   // pixels per image point
        QSizeF canvas;  // the canvas the marks were drawn on
        double pxPerCanvasPoint;
    } cases[] = {{1, {400, 300}, 1}, {2, {400, 300}, 2}, {1, {200, 150}, 2}, {2, {200, 150}, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " canvas " << c.canvas.width());
        const double u = c.pxPerCanvasPoint;         // pixels per canvas point
        const double cs = c.canvas.width() / 400.0;  // canvas points per image point
        // An arrow to the right, a rectangle and a highlight, in canvas points.
        const QList<Annotation> marks = {
            mark(AnnotationTool::arrow, QPointF(20, 150) * cs, QPointF(200, 150) * cs),
            mark(AnnotationTool::rectangle, QPointF(100, 40) * cs, QPointF(300, 100) * cs),
            mark(AnnotationTool::highlight, QPointF(300, 200) * cs, QPointF(380, 280) * cs,
                 QColor(255, 59, 48, 128)),
        };
        const QImage out = renderAnnotations(whiteShot(c.ratio), marks, c.canvas);
        ASSERT_EQ(out.size(), QSize(400, 300) * c.ratio);
        auto at = [&](double x, double y) {  // x, y in canvas points
            return out.pixel(int(std::floor(x * u)), int(std::floor(y * u)));
        };
        const double y = 150 * cs, tip = 200 * cs;
        // Arrow shaft: 3 canvas points wide around its line (a probe covers the pixel from its
        // point on).
        EXPECT_TRUE(isRed(at(100 * cs, y)));
        EXPECT_TRUE(isRed(at(100 * cs, y + 0.9)));
        EXPECT_TRUE(isRed(at(100 * cs, y - 0.9)));
        EXPECT_TRUE(isWhite(at(100 * cs, y + 2.2)));
        EXPECT_TRUE(isWhite(at(100 * cs, y - 2.2)));
        // Its head: filled up to the tip, legs reaching 15 canvas points back at +-30 degrees.
        EXPECT_TRUE(isRed(at(tip - 1, y)));
        EXPECT_TRUE(isWhite(at(tip + 1.5, y)));
        EXPECT_TRUE(isRed(at(tip - 12, y + 5.5)));
        EXPECT_TRUE(isRed(at(tip - 12, y - 5.5)));
        EXPECT_TRUE(isWhite(at(tip - 12, y + 8)));
        EXPECT_TRUE(isWhite(at(tip - 4, y + 4)));
        EXPECT_TRUE(isWhite(at(tip - 16.5, y + 7)));
        // Rectangle: a 3-point stroke centred on the edge, empty inside.
        const double left = 100 * cs, top = 40 * cs;
        EXPECT_TRUE(isRed(at(left, 70 * cs)));
        EXPECT_TRUE(isRed(at(left - 0.9, 70 * cs)));
        EXPECT_TRUE(isRed(at(left + 0.9, 70 * cs)));
        EXPECT_TRUE(isWhite(at(left + 2.2, 70 * cs)));
        EXPECT_TRUE(isWhite(at(left - 2.2, 70 * cs)));
        EXPECT_TRUE(isRed(at(200 * cs, top)));
        EXPECT_TRUE(isWhite(at(200 * cs, 70 * cs)));
        // Highlight: the colour at alpha 0.3 over white, whatever the colour's own opacity.
        const QRgb h = at(340 * cs, 240 * cs);
        EXPECT_EQ(qRed(h), 255);
        EXPECT_NEAR(qGreen(h), 59 * 0.3 + 255 * 0.7, 1.5);
        EXPECT_NEAR(qBlue(h), 48 * 0.3 + 255 * 0.7, 1.5);
        EXPECT_TRUE(isWhite(at(340 * cs, 195 * cs)));
    }
}

TEST(RenderAnnotations, NoMarksGiveTheScreenshotUnchanged) {
    QImage shot = whiteShot(2);
    shot.setPixel(5, 7, qRgb(1, 2, 3));
    const QImage out = renderAnnotations(shot, {}, QSizeF(400, 300));
    EXPECT_EQ(out, shot);
    EXPECT_EQ(out.devicePixelRatio(), 2.0);
}

// The editor view, headless: drags through its canvas, its controls and their names.
class AnnotationViewTest : public ::testing::Test {
protected:
    AnnotationViewTest() {
        // Wide enough for the toolbar, so the canvas shows the screenshot at its own size.
        QImage image(800, 600, QImage::Format_RGB32);
        image.fill(Qt::white);
        view = std::make_unique<AnnotationOverlayView>(image);
        view->resize(800, 644);
        view->show();
        QCoreApplication::processEvents();
    }
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(view->canvas(), Qt::LeftButton, {}, from);
        QTest::mouseMove(view->canvas(), to);
        QTest::mouseRelease(view->canvas(), Qt::LeftButton, {}, to);
    }
    std::unique_ptr<AnnotationOverlayView> view;
};

TEST_F(AnnotationViewTest, ControlsHaveNamesAndTheCanvasReportsItsSize) {
    EXPECT_EQ(view->canvas()->size(), QSize(800, 600));
    EXPECT_EQ(view->state().canvasSize, QSizeF(800, 600));
    const struct {
        QAbstractButton* button;
        const char* name;
    } controls[] = {{view->toolButton(AnnotationTool::arrow), "Arrow"},
                    {view->toolButton(AnnotationTool::rectangle), "Rectangle"},
                    {view->toolButton(AnnotationTool::highlight), "Highlight"},
                    {view->colorButton(), "Color"},
                    {view->undoButton(), "Undo"},
                    {view->redoButton(), "Redo"},
                    {view->cancelButton(), "Cancel"},
                    {view->saveButton(), "Save"}};
    for (const auto& c : controls) {
        const QString name =
            c.button->accessibleName().isEmpty() ? c.button->text() : c.button->accessibleName();
        EXPECT_EQ(name, QString::fromLatin1(c.name));
    }
    EXPECT_TRUE(view->toolButton(AnnotationTool::arrow)->isChecked());
    EXPECT_FALSE(view->undoButton()->isEnabled());
    EXPECT_FALSE(view->redoButton()->isEnabled());
}

TEST_F(AnnotationViewTest, ClicksMakeNoMarkAndDragsDo) {
    QTest::mouseClick(view->canvas(), Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(view->state().annotations().isEmpty());
    drag(QPoint(50, 50), QPoint(51, 50));  // one point is enough
    ASSERT_EQ(view->state().annotations().size(), 1);
    EXPECT_TRUE(view->undoButton()->isEnabled());

    view->toolButton(AnnotationTool::highlight)->click();
    EXPECT_EQ(view->state().selectedTool, AnnotationTool::highlight);
    drag(QPoint(100, 100), QPoint(200, 180));
    ASSERT_EQ(view->state().annotations().size(), 2);
    const Annotation& a = view->state().annotations().back();
    EXPECT_EQ(a.tool, AnnotationTool::highlight);
    EXPECT_EQ(a.startPoint, QPointF(100, 100));
    EXPECT_EQ(a.endPoint, QPointF(200, 180));

    view->undoButton()->click();
    EXPECT_EQ(view->state().annotations().size(), 1);
    EXPECT_TRUE(view->redoButton()->isEnabled());
    view->redoButton()->click();
    EXPECT_EQ(view->state().annotations().size(), 2);
    EXPECT_FALSE(view->redoButton()->isEnabled());
}

// The colour control opens the colour dialog with opacity over the editor; the chosen colour is
// the next mark's.
TEST_F(AnnotationViewTest, TheColourDialogChoosesTheNextMarksColour) {
    view->colorButton()->click();
    QColorDialog* dialog = view->colorDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->currentColor(), AnnotationEditorState::initialColor());
    dialog->setCurrentColor(QColor(10, 200, 30, 100));
    dialog->accept();
    EXPECT_EQ(view->state().selectedColor, QColor(10, 200, 30, 100));
    drag(QPoint(10, 10), QPoint(90, 90));
    ASSERT_EQ(view->state().annotations().size(), 1);
    EXPECT_EQ(view->state().annotations().front().color, QColor(10, 200, 30, 100));
}

// With a colour of reduced opacity the canvas shows the highlight at that opacity times 0.3;
// the saved image uses 0.3 whatever the colour's opacity.
TEST_F(AnnotationViewTest, HighlightOpacityOnTheCanvasAndInTheSavedImage) {
    view->selectTool(AnnotationTool::highlight);
    view->setSelectedColor(QColor(0, 0, 255, 128));
    drag(QPoint(100, 100), QPoint(200, 200));
    const QImage canvas = view->canvas()->grab().toImage();
    const double alpha = (128 / 255.0) * 0.3;
    const QRgb shown = canvas.pixel(150, 150);
    EXPECT_NEAR(qRed(shown), 255 * (1 - alpha), 1.5);
    EXPECT_NEAR(qBlue(shown), 255, 1.5);
    const QRgb saved = view->flattenedImage().pixel(150, 150);
    EXPECT_NEAR(qRed(saved), 255 * 0.7, 1.5);
}

TEST_F(AnnotationViewTest, SaveHandsOverTheFlattenedImageAndWaitsForTheOutcome) {
    drag(QPoint(20, 150), QPoint(200, 150));
    QImage handed;
    AnnotationOverlayView::SaveFinished finish;
    int saves = 0;
    view->onSave = [&](QImage image, AnnotationOverlayView::SaveFinished finished) {
        ++saves;
        handed = image;
        finish = std::move(finished);
    };
    view->saveButton()->click();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(handed.size(), QSize(800, 600));
    EXPECT_TRUE(isRed(handed.pixel(100, 150)));
    EXPECT_TRUE(view->isSaving());
    EXPECT_FALSE(view->saveButton()->isEnabled());
    EXPECT_FALSE(view->undoButton()->isEnabled());
    // No new marks while the save runs.
    drag(QPoint(20, 20), QPoint(80, 80));
    EXPECT_EQ(view->state().annotations().size(), 1);
    view->saveButton()->click();
    EXPECT_EQ(saves, 1);
    finish(false, QStringLiteral("Overwrite failed: <b>denied</b>"));
    EXPECT_FALSE(view->isSaving());
    EXPECT_TRUE(view->saveButton()->isEnabled());
    EXPECT_TRUE(view->undoButton()->isEnabled());
    EXPECT_EQ(view->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->messageLabel()->text(), QStringLiteral("Overwrite failed: <b>denied</b>"));
    EXPECT_EQ(view->state().annotations().size(), 1);
}

// How far the darkest part of a control stands out from its face, 0 to 1: the largest difference
// of lightness between any of its pixels and its most common pixel.
double inkContrast(QWidget* widget) {
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    QRgb face = 0;
    int most = -1;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        if (it.value() > most) std::tie(face, most) = std::pair(it.key(), it.value());
    double contrast = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
        contrast = std::max(
            contrast, double(std::abs(QColor(it.key()).lightnessF() - QColor(face).lightnessF())));
    return contrast;
}

// Undo and Redo with nothing to undo or redo look it: their arrows fade far back.
TEST_F(AnnotationViewTest, DisabledUndoAndRedoLookDisabled) {
    QAbstractButton* undo = view->undoButton();
    QAbstractButton* redo = view->redoButton();
    ASSERT_FALSE(undo->isEnabled());
    ASSERT_FALSE(redo->isEnabled());
    const double undoOff = inkContrast(undo);
    const double redoOff = inkContrast(redo);
    drag(QPoint(20, 20), QPoint(120, 120));
    view->undoButton()->click();
    ASSERT_TRUE(undo->isEnabled() || redo->isEnabled());
    ASSERT_TRUE(redo->isEnabled());
    const double redoOn = inkContrast(redo);
    view->redoButton()->click();
    ASSERT_TRUE(undo->isEnabled());
    const double undoOn = inkContrast(undo);
    EXPECT_GT(undoOn, 0.5);
    EXPECT_GT(redoOn, 0.5);
    EXPECT_LT(undoOff, undoOn * 0.45) << "disabled " << undoOff << ", enabled " << undoOn;
    EXPECT_LT(redoOff, redoOn * 0.45) << "disabled " << redoOff << ", enabled " << redoOn;
}

// The editor in a window of its presenter, saving through a handler the test answers.
class AnnotationWindowTest : public ::testing::Test {
protected:
    void open(bool asksWhereToSave) {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::white);
        presenter.showWidget(AnnotationWindowController::windowConfiguration(QSizeF(400, 300)),
                             false, [&]() -> QWidget* {
                                 return AnnotationWindowController::makeView(
                                     image, presenter,
                                     [this](QImage, AnnotationOverlayView::SaveFinished finished) {
                                         visibleWhileSaving = presenter.window()->isVisible();
                                         finish = std::move(finished);
                                     },
                                     [asksWhereToSave] { return asksWhereToSave; },
                                     [this](QImage flattened) { kept.push_back(flattened); });
                             });
        ASSERT_NE(view(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(presenter.window(), test::kEventWaitMs));
    }
    AnnotationOverlayView* view() const {
        return qobject_cast<AnnotationOverlayView*>(presenter.contentView());
    }
    void markAndSave() {
        AnnotationCanvas* canvas = view()->canvas();
        QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(20, 20));
        QTest::mouseMove(canvas, QPoint(120, 90));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(120, 90));
        ASSERT_EQ(view()->state().annotations().size(), 1);
        view()->saveButton()->click();
        ASSERT_TRUE(finish);
    }

    SingleWindowPresenterBase presenter;
    AnnotationOverlayView::SaveFinished finish;
    bool visibleWhileSaving = true;
    // What the editor handed over to be kept when the application ended without asking.
    std::vector<QImage> kept;
};

// A capture without a file is saved where the user picks: the editor is off the screen before
// the save dialog, gone after a save, and back with its marks after a cancelled or failed one.
// A capture with a file is overwritten in place with the editor still open.
TEST_F(AnnotationWindowTest, TheEditorStepsAsideForTheSaveDialog) {
    struct Case {
        const char* name;
        bool asksWhere;
        bool saved;
        bool visibleWhileSaving;
        bool openAfter;
    };
    const Case cases[] = {
        {"save as, saved", true, true, false, false},
        {"save as, cancelled", true, false, false, true},
        {"overwrite, saved", false, true, true, false},
        {"overwrite, failed", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finish = nullptr;
        visibleWhileSaving = true;
        open(c.asksWhere);
        markAndSave();
        EXPECT_EQ(visibleWhileSaving, c.visibleWhileSaving);
        finish(c.saved, c.saved ? QString() : QStringLiteral("Annotation save cancelled"));
        QCoreApplication::processEvents();
        if (c.openAfter) {
            ASSERT_NE(presenter.window(), nullptr);
            EXPECT_TRUE(presenter.window()->isVisible());
            EXPECT_EQ(view()->state().annotations().size(), 1);
            EXPECT_TRUE(view()->saveButton()->isEnabled());
            // Without its mark, the editor closes without asking.
            view()->undo();
            presenter.window()->close();
        } else {
            EXPECT_EQ(presenter.window(), nullptr);
        }
        QCoreApplication::processEvents();
    }
}

// The question over the editor, once it is up.
QMessageBox* discardQuestion() {
    QMessageBox* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) found = box;
            return found != nullptr;
        },
        test::kEventWaitMs);
    return found;
}

void answer(QMessageBox* box, const QString& button) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == button) b->click();
}

// Escape, Ctrl+W, the close button and Cancel close the editor; with marks not saved it asks
// first, and "Keep Editing" keeps it open with its marks. A saved editor closes without asking
// (TheEditorStepsAsideForTheSaveDialog).
TEST_F(AnnotationWindowTest, ClosingAsksAboutMarksNotSaved) {
    struct Case {
        const char* name;
        bool marked;
        std::function<void()> close;
    };
    const Case cases[] = {
        {"Escape, no marks", false, [this] { QTest::keyClick(view()->canvas(), Qt::Key_Escape); }},
        {"Escape", true, [this] { QTest::keyClick(view()->canvas(), Qt::Key_Escape); }},
        {"Ctrl+W", true,
         [this] { QTest::keyClick(view()->canvas(), Qt::Key_W, Qt::ControlModifier); }},
        {"the close button", true, [this] { presenter.window()->close(); }},
        {"Cancel", true, [this] { view()->cancelButton()->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(false);
        view()->canvas()->setFocus();
        if (c.marked) {
            QTest::mousePress(view()->canvas(), Qt::LeftButton, {}, QPoint(20, 20));
            QTest::mouseMove(view()->canvas(), QPoint(120, 90));
            QTest::mouseRelease(view()->canvas(), Qt::LeftButton, {}, QPoint(120, 90));
            ASSERT_EQ(view()->state().annotations().size(), 1);
        }
        c.close();
        if (!c.marked) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return presenter.window() == nullptr; }));
            continue;
        }
        QMessageBox* question = discardQuestion();
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->text(), AnnotationWindowController::discardTitle);
        EXPECT_EQ(question->informativeText(), AnnotationWindowController::discardMessage);
        EXPECT_EQ(question->parentWidget(), presenter.window());
        answer(question, AnnotationWindowController::keepEditingButton);
        QTest::qWait(50);
        ASSERT_NE(presenter.window(), nullptr);
        EXPECT_TRUE(presenter.window()->isVisible());
        EXPECT_EQ(view()->state().annotations().size(), 1);

        c.close();
        question = discardQuestion();
        ASSERT_NE(question, nullptr);
        answer(question, AnnotationWindowController::discardButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return presenter.window() == nullptr; }));
    }
}

// Quitting never stops behind the editor's question. The tray's Quit asks once over an editor
// with marks not saved: "Keep Editing" keeps the application and the marks, "Discard" ends it;
// a second Quit while the question is up asks nothing more. Without marks it ends at once. The
// session's end (and a relaunch) asks nothing, even with the question up: the marks are handed
// over to be kept as a file, and the application ends; the question answered later changes
// nothing.
TEST_F(AnnotationWindowTest, QuittingAsksOnceOrKeepsTheMarksAndAlwaysEnds) {
    enum class Way {
        quitKeepEditing,
        quitDiscard,
        quitWithoutMarks,
        sessionEnds,
        sessionEndsDuringQuestion,
        sessionEndsDuringDrag
    };
    struct Case {
        const char* name;
        Way way;
        int exits;
        size_t kept;
    };
    const Case cases[] = {
        {"Quit, Keep Editing", Way::quitKeepEditing, 0, 0},
        {"Quit, Discard", Way::quitDiscard, 1, 0},
        {"Quit without marks", Way::quitWithoutMarks, 1, 0},
        {"the session ends", Way::sessionEnds, 1, 1},
        {"the session ends during the question", Way::sessionEndsDuringQuestion, 1, 1},
        // The signal is handled before the button's release: the arrow under the pointer is kept.
        {"the session ends during a drag", Way::sessionEndsDuringDrag, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kept.clear();
        int exits = 0;
        auto exit = [&exits] { ++exits; };
        open(false);
        if (c.way != Way::quitWithoutMarks) {
            QTest::mousePress(view()->canvas(), Qt::LeftButton, {}, QPoint(20, 20));
            QTest::mouseMove(view()->canvas(), QPoint(120, 90));
            if (c.way != Way::sessionEndsDuringDrag) {
                QTest::mouseRelease(view()->canvas(), Qt::LeftButton, {}, QPoint(120, 90));
                ASSERT_EQ(view()->state().annotations().size(), 1);
            }
        }
        if (c.way == Way::sessionEnds || c.way == Way::sessionEndsDuringDrag) {
            applicationQuit::withoutAsking(exit);
        } else {
            applicationQuit::askingFirst(exit);
            if (c.way != Way::quitWithoutMarks) {
                QMessageBox* question = discardQuestion();
                ASSERT_NE(question, nullptr);
                EXPECT_EQ(question->text(), AnnotationWindowController::discardTitle);
                EXPECT_TRUE(applicationQuit::isAsking());
                applicationQuit::askingFirst(exit);
                int questions = 0;
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++questions;
                EXPECT_EQ(questions, 1) << "asked once";
                if (c.way == Way::sessionEndsDuringQuestion) {
                    applicationQuit::withoutAsking(exit);
                    EXPECT_EQ(exits, 1);
                    answer(question, AnnotationWindowController::discardButton);
                } else {
                    answer(question, c.way == Way::quitDiscard
                                         ? AnnotationWindowController::discardButton
                                         : AnnotationWindowController::keepEditingButton);
                }
                QTest::qWait(50);
                EXPECT_FALSE(applicationQuit::isAsking());
            }
        }
        EXPECT_EQ(exits, c.exits);
        ASSERT_EQ(kept.size(), c.kept);
        if (c.kept == 1) {
            EXPECT_EQ(kept[0].size(), QSize(400, 300));
            int red = 0;
            for (int y = 0; y < kept[0].height(); ++y)
                for (int x = 0; x < kept[0].width(); ++x) red += isRed(kept[0].pixel(x, y));
            EXPECT_GT(red, 100) << "the arrow is in what is kept";
        }
        // Windows are not closed by quitting; the next case opens its own.
        ASSERT_NE(presenter.window(), nullptr);
        if (c.way == Way::sessionEndsDuringDrag)
            QTest::mouseRelease(view()->canvas(), Qt::LeftButton, {}, QPoint(120, 90));
        EXPECT_EQ(view()->state().annotations().size(), c.way == Way::quitWithoutMarks ? 0 : 1);
        view()->undo();
        presenter.window()->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return presenter.window() == nullptr; }));
    }
}

// An area capture of most of a 5K screen shares the frozen frame's pixels and reaches its last
// row; the editor's Save flattens the marks onto a copy of the cut's own pixels.
TEST(AnnotationSaveOfALargeCut, ReadsNothingPastTheFrozenFrame) {
    const QImage frame = test::guardedFrame(5120, 2880);
    const QRect area(1100, 0, 4020, 2880);
    const QImage cut = CaptureEntrypointService::cutOfFrozenImage(frame, area);
    ASSERT_EQ(cut.constBits(), frame.constBits() + 1100 * 4) << "the cut is expected to share";
    const auto shot = ProcessedScreenshot::make(cut, CaptureContext{});
    AnnotationOverlayView view(shot->image());
    view.resize(804, 620);
    view.show();
    QCoreApplication::processEvents();
    const QSize canvas = view.canvas()->size();
    QTest::mousePress(view.canvas(), Qt::LeftButton, {}, QPoint(10, canvas.height() / 2));
    QTest::mouseMove(view.canvas(), QPoint(canvas.width() / 2, canvas.height() / 2));
    QTest::mouseRelease(view.canvas(), Qt::LeftButton, {},
                        QPoint(canvas.width() / 2, canvas.height() / 2));
    ASSERT_EQ(view.state().annotations().size(), 1);
    QImage handed;
    view.onSave = [&](QImage image, AnnotationOverlayView::SaveFinished finished) {
        handed = image;
        finished(true, QString());
    };
    view.saveButton()->click();
    ASSERT_EQ(handed.size(), area.size());
    // Far from the arrow, the cut's own pixels, up to its last row.
    for (const QPoint p : {QPoint(4019, 2879), QPoint(0, 2879), QPoint(4019, 0)})
        EXPECT_EQ(handed.pixel(p), frame.pixel(p + area.topLeft())) << p.x() << "," << p.y();
    EXPECT_TRUE(isRed(handed.pixel(1500, 1440)));
}

}  // namespace
}  // namespace tavrine
