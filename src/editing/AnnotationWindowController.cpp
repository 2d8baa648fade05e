/*
 * Builds the annotation editor for a window and decides how that window may close. One shared flag
 * ties the parts together: the save callback sets it when a save succeeds, and the close guard
 * reads it to tell whether closing would lose marks. The callbacks hold the view and the presenter
 * weakly, since a save can finish after either has gone.
 */
#include "editing/AnnotationWindowController.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <memory>

#include "platform/concurrency/ModalDialog.h"

namespace tavrine {

// Work counts as lost only while the view exists, no save has succeeded and a mark is drawn. The
// same test serves both the closing question and the ending that cannot ask.
void AnnotationWindowController::guardUnsavedMarks(AnnotationOverlayView* view,
                                                   std::shared_ptr<const bool> saved,
                                                   std::function<void(QImage)> keep) {
    QPointer<AnnotationOverlayView> weakView(view);
    auto losesWork = [weakView, saved] { return weakView && !*saved && weakView->holdsMarks(); };
    std::function<void()> keepWork;
    // Without a `keep` function, keepWork stays empty; wrapping an empty std::function would throw
    // std::bad_function_call once called.
    if (keep)
        keepWork = [weakView, losesWork, keep = std::move(keep)] {
            if (losesWork()) keep(weakView->imageWithEveryMark());
        };
    SingleWindowPresenterBase::guardClose(
        view, {.closeLosesWork = losesWork,
               .confirmClose = [](QWidget* window) { return confirmDiscard(window); },
               .keepWork = std::move(keepWork)});
}

QCoro::Task<bool> AnnotationWindowController::confirmDiscard(QWidget* window) {
    // The box is a child of `window`, so it can be destroyed while the coroutine waits; the
    // guarded pointer then reads null.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, discardTitle, QString(),
                                                QMessageBox::NoButton, window);
    box->setTextFormat(Qt::PlainText);
    box->setText(discardTitle);
    box->setInformativeText(discardMessage);
    QPushButton* discard = box->addButton(discardButton, QMessageBox::DestructiveRole);
    QPushButton* keep = box->addButton(keepEditingButton, QMessageBox::RejectRole);
    // Enter and Escape both land on keeping the marks, so discarding takes a deliberate press.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // Wide enough that the question reads in a line or two rather than a narrow column.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(340, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    QCoro::Task<int> showing = showModal(box);
    co_await showing;
    // Gone with its window: nothing to keep.
    if (!box) co_return true;
    // Comparing with the discard button makes every other way of ending the box count as keeping.
    const bool discards = box->clickedButton() == discard;
    box->deleteLater();
    co_return discards;
}

// A 1600 x 1000 image gets the scale 0.5 and so 800 x 544 with the toolbar; a 400 x 300 one keeps
// the scale 1 and gets 400 x 344.
QSizeF AnnotationWindowController::contentSize(const QSizeF& imageSize) {
    // Raising both sides to at least 1 avoids a division by zero for an empty image.
    const double w = std::max(imageSize.width(), 1.0);
    const double h = std::max(imageSize.height(), 1.0);
    const double scale = std::min({800.0 / w, 800.0 / h, 1.0});
    return QSizeF(w * scale, h * scale + AnnotationOverlayView::kToolbarHeight);
}

WindowConfiguration AnnotationWindowController::windowConfiguration(const QSizeF& imageSize) {
    WindowConfiguration c;
    c.title = QStringLiteral("Annotate Screenshot");
    c.contentSize = contentSize(imageSize);
    c.styleMask = WindowConfiguration::titled | WindowConfiguration::closable |
                  WindowConfiguration::resizable;
    c.sharingType = WindowConfiguration::sharingNone;
    c.closesWithKeys = true;
    return c;
}

AnnotationOverlayView* AnnotationWindowController::makeView(
    QImage image, SingleWindowPresenterBase& presenter, AnnotationOverlayView::SaveHandler save,
    std::function<bool()> asksWhereToSave, std::function<void(QImage)> keepUnsaved) {
    auto* view = new AnnotationOverlayView(std::move(image));
    QPointer<SingleWindowPresenterBase> weakPresenter(&presenter);
    QPointer<AnnotationOverlayView> weakView(view);
    // Set once a save has succeeded: the window then closes without asking.
    auto saved = std::make_shared<bool>(false);
    guardUnsavedMarks(view, saved, std::move(keepUnsaved));
    // Closes the presenter's window only while it still shows this editor.
    auto closeOwnWindow = [weakPresenter, weakView] {
        // The presenter may show another view by now, and that window must not be closed on behalf
        // of this editor.
        if (!weakPresenter || !weakView || weakPresenter->contentView() != weakView.data()) return;
        if (QWidget* window = weakPresenter->window()) window->close();
    };
    view->onSave = [save = std::move(save), closeOwnWindow, weakView, saved,
                    asksWhereToSave = std::move(asksWhereToSave)](
                       QImage flattened, AnnotationOverlayView::SaveFinished finished) {
        // The editor keeps Save disabled until it gets an answer, so `finished` is called even
        // when there is nothing to save with.
        if (!save) {
            finished(false, QString());
            return;
        }
        // The editor steps aside for the save dialog; it is only hidden, so its marks survive a
        // cancelled or failed save.
        QPointer<QWidget> aside;
        if (weakView && asksWhereToSave && asksWhereToSave()) {
            aside = weakView->window();
            aside->hide();
        }
        // The flag is captured as wasSaved because the parameter `saved` would hide it. It has to
        // be set before the window closes, or the guard would still ask about marks that were just
        // saved.
        save(std::move(flattened), [finished, closeOwnWindow, aside, wasSaved = saved](
                                       bool saved, const QString& message) {
            finished(saved, message);
            if (saved) {
                *wasSaved = true;
                // The editor's own window, even one the presenter has let go of meanwhile.
                if (aside)
                    aside->close();
                else
                    closeOwnWindow();
            } else if (aside) {
                aside->show();
                aside->raise();
                aside->activateWindow();
            }
        });
    };
    view->onCancel = closeOwnWindow;
    return view;
}

}  // namespace tavrine
