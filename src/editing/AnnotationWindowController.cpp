#include "editing/AnnotationWindowController.h"

#include <QPointer>
#include <algorithm>

namespace tavrine {

QSizeF AnnotationWindowController::contentSize(const QSizeF& imageSize) {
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
    return c;
}

AnnotationOverlayView* AnnotationWindowController::makeView(QImage image,
                                                            SingleWindowPresenterBase& presenter,
                                                            AnnotationOverlayView::SaveHandler save,
                                                            std::function<bool()> asksWhereToSave) {
    auto* view = new AnnotationOverlayView(std::move(image));
    QPointer<SingleWindowPresenterBase> weakPresenter(&presenter);
    QPointer<AnnotationOverlayView> weakView(view);
    // Closes the presenter's window only while it still shows this editor.
    auto closeOwnWindow = [weakPresenter, weakView] {
        if (!weakPresenter || !weakView || weakPresenter->contentView() != weakView.data()) return;
        if (QWidget* window = weakPresenter->window()) window->close();
    };
    view->onSave = [save = std::move(save), closeOwnWindow, weakView,
                    asksWhereToSave = std::move(asksWhereToSave)](
                       QImage flattened, AnnotationOverlayView::SaveFinished finished) {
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
        save(std::move(flattened),
             [finished, closeOwnWindow, aside](bool saved, const QString& message) {
                 finished(saved, message);
                 if (saved) {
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
