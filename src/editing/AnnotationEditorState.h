#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <optional>

#include "editing/Annotation.h"

namespace tavrine {

// What one editor window holds while the user draws: the chosen tool and colour, the committed
// marks (oldest first), the mark being dragged, and the undo and redo snapshots of the whole
// list. Fresh for every window; nothing is kept after it closes. Main thread.
class AnnotationEditorState {
public:
    // At most this many undo snapshots; the oldest goes first.
    static constexpr int kMaxUndoSnapshots = 30;
    // The colour a new editor starts with: the system's red.
    static QColor initialColor() { return QColor(255, 59, 48); }

    AnnotationTool selectedTool = AnnotationTool::arrow;
    QColor selectedColor = initialColor();
    // The canvas size as last measured.
    QSizeF canvasSize;

    // The canvas was resized while showing a screenshot of `imageSize` points: every mark (the
    // committed ones, the one being dragged and those of the undo and redo snapshots) moves with
    // the re-fitted screenshot, so it keeps pointing at the same place of the image.
    void resizeCanvas(QSizeF newSize, QSizeF imageSize);

    const QList<Annotation>& annotations() const { return m_annotations; }
    const std::optional<Annotation>& currentAnnotation() const { return m_current; }
    const QList<QList<Annotation>>& undoStack() const { return m_undo; }
    const QList<QList<Annotation>>& redoStack() const { return m_redo; }

    // A drag moved to `location`, having started at `start`: the first change starts a mark
    // with the tool and colour chosen now; later ones only move its end.
    void dragChanged(QPointF start, QPointF location);
    // The drag ended: the mark is committed with the end of its last change. Returns false when
    // no mark was in progress.
    bool dragEnded();

    // Undo is offered while there are marks, redo while there is something to redo; each does
    // nothing (and returns false) when its stack is empty.
    bool canUndo() const { return !m_annotations.isEmpty(); }
    bool canRedo() const { return !m_redo.isEmpty(); }
    bool undo();
    bool redo();

private:
    QList<Annotation> m_annotations;
    std::optional<Annotation> m_current;
    QList<QList<Annotation>> m_undo;
    QList<QList<Annotation>> m_redo;
};

}  // namespace tavrine
