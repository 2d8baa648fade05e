#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>

#include "editing/Annotation.h"
#include "editing/AnnotationEditorState.h"

class QAbstractButton;
class QColorDialog;
class QLabel;
class QPushButton;
class QToolButton;

namespace tavrine {

class AnnotationOverlayView;

// The drawing area: the screenshot fitted into it, the committed marks and the mark being
// dragged. The screenshot is kept scaled to the fitted size, so a drag repaints a small bitmap
// rather than rescaling the full one.
class AnnotationCanvas final : public QWidget {
    Q_OBJECT
public:
    AnnotationCanvas(const QImage& image, AnnotationEditorState& state, QWidget* parent);

    // Whether the scaled copy is used; off, every paint scales the full screenshot (kept for
    // measuring what the copy saves).
    void setCachesScaledScreenshot(bool caches) { m_caches = caches; }
    // Where the screenshot is shown, in canvas coordinates.
    QRectF fittedRect() const;

    // Told after a drag has committed a mark.
    std::function<void()> onCommitted;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateAround(const std::optional<Annotation>& before);
    const QImage& scaledScreenshot(const QRect& target);

    const QImage m_image;
    AnnotationEditorState& m_state;
    bool m_caches = true;
    QImage m_scaled;
    bool m_pressed = false;
    bool m_dragging = false;
    QPointF m_pressedAt;
};

// The annotation editor: a toolbar row (tools, colour, undo, redo, Cancel, Save) over the canvas.
// Marks are drawn in canvas coordinates and mapped onto the full-size screenshot only when the
// user saves. The editor writes no file itself: Save hands the flattened image to its save
// handler and stays open, with Save disabled, until the handler reports how the save ended.
class AnnotationOverlayView final : public QWidget {
    Q_OBJECT
public:
    // Reports the end of a save: whether it succeeded, and the text to show when it did not.
    using SaveFinished = std::function<void(bool saved, const QString& message)>;
    using SaveHandler = std::function<void(QImage flattened, SaveFinished finished)>;

    static constexpr int kToolbarHeight = 44;

    explicit AnnotationOverlayView(QImage image, QWidget* parent = nullptr);

    // Given by the window's controller before the view is shown.
    SaveHandler onSave;
    std::function<void()> onCancel;

    const QImage& image() const { return m_image; }
    const AnnotationEditorState& state() const { return m_state; }
    AnnotationCanvas* canvas() const { return m_canvas; }

    void selectTool(AnnotationTool tool);
    void setSelectedColor(const QColor& color);
    void undo();
    void redo();
    // Flattens the committed marks into the screenshot and hands the image to onSave.
    void saveAnnotatedImage();
    bool isSaving() const { return m_saving; }
    // The screenshot at its pixel size with the committed marks drawn in.
    QImage flattenedImage() const;
    // Whether a mark is drawn: committed, or still under the pointer.
    bool holdsMarks() const;
    // The screenshot with every mark drawn in, the one still under the pointer too: what is kept
    // when the editor has to end without asking (the session ends in the middle of a drag).
    QImage imageWithEveryMark() const;

    QAbstractButton* toolButton(AnnotationTool tool) const;
    QAbstractButton* colorButton() const;
    QAbstractButton* undoButton() const;
    QAbstractButton* redoButton() const;
    QAbstractButton* cancelButton() const;
    QAbstractButton* saveButton() const;
    QLabel* messageLabel() const { return m_message; }
    QColorDialog* colorDialog() const;

private:
    QWidget* makeToolbar();
    void openColorDialog();
    void refreshControls();
    void finishSave(bool saved, const QString& message);

    const QImage m_image;
    AnnotationEditorState m_state;
    AnnotationCanvas* m_canvas = nullptr;
    std::map<AnnotationTool, QToolButton*> m_toolButtons;
    QToolButton* m_colorButton = nullptr;
    QToolButton* m_undoButton = nullptr;
    QToolButton* m_redoButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QLabel* m_message = nullptr;
    QPointer<QColorDialog> m_colorDialog;
    bool m_saving = false;
};

}  // namespace tavrine
