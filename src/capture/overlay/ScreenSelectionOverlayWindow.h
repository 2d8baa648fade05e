#pragma once

#include <QImage>
#include <QList>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "capture/overlay/CaptureCursorController.h"
#include "capture/overlay/ScreenSelectionView.h"

namespace tavrine {

class ScreenSelectionOverlayWindow;

// The windows of one display chooser. Windows are released with deleteLater, because the last
// holder usually lets go while one of them is delivering the click that ended the choice.
using ScreenSelectionOverlayWindowList = std::vector<std::shared_ptr<ScreenSelectionOverlayWindow>>;

// One panel of the display chooser: covers its display above everything (the same overlay
// window kind as the area overlays), takes the pointer and keyboard while it is up, and hosts a
// ScreenSelectionView.
class ScreenSelectionOverlayWindow : public QWidget {
    Q_OBJECT
public:
    // The still image of a display shown under the chooser's dimming (null: none).
    using SnapshotProvider = std::function<QImage(QScreen*)>;

    ScreenSelectionOverlayWindow(QScreen* screen,
                                 std::weak_ptr<CaptureCursorControlling> cursorController);
    ~ScreenSelectionOverlayWindow() override;

    std::function<void(QScreen*)> onScreenSelected;
    std::function<void()> onCancelled;
    std::weak_ptr<CaptureCursorControlling> cursorController;

    ScreenSelectionView* selectionView() const { return m_view; }
    QScreen* targetScreen() const { return m_screen; }

    // One panel per display, shown at once (the display under the pointer first, and key). A
    // choice or a cancel closes every panel of the list and is then reported once.
    static ScreenSelectionOverlayWindowList presentOnAllScreens(
        std::weak_ptr<CaptureCursorControlling> cursorController,
        std::function<void(QScreen*)> onScreenSelected, std::function<void()> onCancelled,
        const SnapshotProvider& snapshot = defaultSnapshot);
    // A grab of the display from the X server (null when it cannot be taken).
    static QImage defaultSnapshot(QScreen* screen);

    void makeKeyAndOrderFront();
    void orderFrontRegardless();
    // Hides the panel (it is kept until its list lets go) and gives up its input share.
    void close();
    bool isKeyWindow() const;
    void becomeKeyWindow();

private:
    void map(bool makeKey);
    void applyShape();

    QPointer<QScreen> m_screen;
    ScreenSelectionView* m_view = nullptr;
};

}  // namespace tavrine
