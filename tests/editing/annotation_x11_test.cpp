// The annotation editor's toolbar on a real X server, drawn as a user sees it: Undo and Redo
// disabled with nothing to undo or redo, then enabled once there is; screenshots of both for
// people to compare.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include "TestEnvironment.h"
#include "capture/overlay/X11TestSupport.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/AnnotationWindowController.h"
#include "platform/ui/ApplicationQuit.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {
namespace {

using namespace test::x11;

// The toolbar row of the editor's window, as the screen shows it.
QImage toolbarOf(AnnotationOverlayView* view) {
    pumpFor(250);
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    return grabRoot(QRect(origin, QSize(view->width(), AnnotationOverlayView::kToolbarHeight)));
}

// The editor of an 800 x 500 light grey capture, on the screen.
class AnnotationEditorX11 : public ::testing::Test {
protected:
    void SetUp() override {
        image.fill(QColor(0xf4, 0xf4, 0xf4));
        presenter.showWidget(AnnotationWindowController::windowConfiguration(QSizeF(800, 500)),
                             true, [this]() -> QWidget* {
                                 return AnnotationWindowController::makeView(image, presenter, {});
                             });
        view = qobject_cast<AnnotationOverlayView*>(presenter.contentView());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(presenter.window(), test::kEventWaitMs));
    }

    // One mark dragged across the canvas with the pointer.
    void drawMark() {
        QTest::mousePress(view->canvas(), Qt::LeftButton, {}, QPoint(100, 100));
        QTest::mouseMove(view->canvas(), QPoint(300, 220));
        QTest::mouseRelease(view->canvas(), Qt::LeftButton, {}, QPoint(300, 220));
    }

    QImage image{800, 500, QImage::Format_RGB32};
    SingleWindowPresenterBase presenter;
    AnnotationOverlayView* view = nullptr;
};

TEST_F(AnnotationEditorX11, UndoAndRedoLookDisabledUntilThereIsSomethingToUndoOrRedo) {
    ASSERT_FALSE(view->undoButton()->isEnabled());
    ASSERT_FALSE(view->redoButton()->isEnabled());
    const QImage disabled = toolbarOf(view);
    disabled.save(screenshotPath(QStringLiteral("annotation-toolbar-nothing-to-undo")));
    std::printf("screenshot: %s\n",
                qPrintable(screenshotPath(QStringLiteral("annotation-toolbar-nothing-to-undo"))));

    // One mark: Undo enabled, Redo not; undone: the other way round.
    drawMark();
    ASSERT_TRUE(view->undoButton()->isEnabled());
    ASSERT_FALSE(view->redoButton()->isEnabled());
    const QImage undoOnly = toolbarOf(view);
    undoOnly.save(screenshotPath(QStringLiteral("annotation-toolbar-undo-only")));
    std::printf("screenshot: %s\n",
                qPrintable(screenshotPath(QStringLiteral("annotation-toolbar-undo-only"))));
    view->undoButton()->click();
    ASSERT_FALSE(view->undoButton()->isEnabled());
    ASSERT_TRUE(view->redoButton()->isEnabled());
    const QImage redoOnly = toolbarOf(view);
    redoOnly.save(screenshotPath(QStringLiteral("annotation-toolbar-redo-only")));
    std::printf("screenshot: %s\n",
                qPrintable(screenshotPath(QStringLiteral("annotation-toolbar-redo-only"))));
    EXPECT_NE(disabled, undoOnly);
    EXPECT_NE(undoOnly, redoOnly);
    presenter.window()->close();
    pumpFor(50);
}

// The tray's Quit with marks not saved: the editor's question comes up once over it, as a user
// sees it, and a click on Discard ends the application.
TEST_F(AnnotationEditorX11, QuitAsksOnceOverTheEditorAndEndsOnDiscard) {
    drawMark();

    int exits = 0;
    applicationQuit::askingFirst([&exits] { ++exits; });
    applicationQuit::askingFirst([&exits] { ++exits; });
    QMessageBox* question = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                question = box;
                ++shown;
            }
        return shown == 1 && QTest::qWaitForWindowExposed(question, 50);
    }));
    EXPECT_EQ(question->text(), AnnotationWindowController::discardTitle);
    pumpFor(300);
    const QString shot = screenshotPath(QStringLiteral("annotation-quit-question"));
    grabRoot().save(shot);
    std::printf("screenshot: %s\n", qPrintable(shot));
    QAbstractButton* discard = nullptr;
    for (QAbstractButton* b : question->buttons())
        if (b->text() == AnnotationWindowController::discardButton) discard = b;
    ASSERT_NE(discard, nullptr);
    click(centreOf(discard));
    ASSERT_TRUE(pumpUntil([&] { return exits > 0; }));
    pumpFor(100);
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace tavrine
