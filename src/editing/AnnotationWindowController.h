#pragma once

#include <QCoroTask>
#include <QImage>
#include <QSizeF>
#include <functional>
#include <memory>

#include "editing/AnnotationOverlayView.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {

// The annotation editor's window: its configuration and the view a new window holds. The
// window itself is kept by the single-window presenter the caller owns. Main thread.
class AnnotationWindowController final {
public:
    // The content size for a screenshot of `imageSize` points: the image fitted into 800 x 800
    // points and never enlarged, plus the toolbar's 44 points of height.
    static QSizeF contentSize(const QSizeF& imageSize);

    // "Annotate Screenshot", titled, closable and resizable, no minimum size, no remembered
    // frame, kept out of our own captures; Escape and Ctrl+W close it.
    static WindowConfiguration windowConfiguration(const QSizeF& imageSize);

    // The question asked before an editor with marks not saved closes (its close button, Escape,
    // Ctrl+W, Cancel).
    static inline const QString discardTitle = QStringLiteral("Discard your annotations?");
    static inline const QString discardMessage =
        QStringLiteral("The marks you drew on this screenshot have not been saved.");
    static inline const QString discardButton = QStringLiteral("Discard");
    static inline const QString keepEditingButton = QStringLiteral("Keep Editing");
    // Asks discardTitle over `window`, window-modal; true when the user discards.
    static QCoro::Task<bool> confirmDiscard(QWidget* window);

    // A fresh editor on `image` for a new window of `presenter`. Its Save hands the flattened
    // image to `save` and closes the window once the save has succeeded; a failed or cancelled
    // save leaves the window open with its marks. When `asksWhereToSave` says the save will ask
    // the user for a place (the capture has no file yet), the window leaves the screen before
    // `save` is called, so that the save dialog stands alone, and comes back with its marks when
    // that save is cancelled or fails. Cancel closes the window (asking first about marks not
    // saved, as every other way of closing it does). Both hold the presenter weakly:
    // once it is gone, Save still saves and Cancel does nothing. When the application ends
    // without asking (the session ends, a new copy takes over) while marks are not saved, the
    // flattened image goes to `keepUnsaved`, which writes it at once.
    static AnnotationOverlayView* makeView(QImage image, SingleWindowPresenterBase& presenter,
                                           AnnotationOverlayView::SaveHandler save,
                                           std::function<bool()> asksWhereToSave = {},
                                           std::function<void(QImage)> keepUnsaved = {});

private:
    // The editor's window asks confirmDiscard before it closes while the view holds marks and
    // no save of them has succeeded (`saved`); an ending that cannot ask hands them to `keep`.
    static void guardUnsavedMarks(AnnotationOverlayView* view, std::shared_ptr<const bool> saved,
                                  std::function<void(QImage)> keep);
};

}  // namespace tavrine
