/*
 * Turns drag changes into marks and keeps whole-list snapshots for undo and redo. A drag first
 * builds a pending mark, which joins the list when the drag ends; undo and redo then exchange the
 * list with the newest snapshot of one stack and push the replaced list onto the other.
 */
#include "editing/AnnotationEditorState.h"

namespace tavrine {

void AnnotationEditorState::dragChanged(QPointF start, QPointF location) {
    if (!m_current) {
        m_current = Annotation{QUuid::createUuid(), selectedTool, start, location, selectedColor};
        return;
    }
    m_current->endPoint = location;
}

bool AnnotationEditorState::dragEnded() {
    if (!m_current) return false;
    // At 30 snapshots the oldest goes, so the append below brings the count back to 30.
    if (m_undo.size() > kMaxUndoSnapshots - 1) m_undo.removeFirst();
    m_undo.append(m_annotations);
    // A new mark makes the undone lists outdated, as they do not contain it.
    m_redo.clear();
    m_annotations.append(*m_current);
    m_current.reset();
    return true;
}

void AnnotationEditorState::resizeCanvas(QSizeF newSize, QSizeF imageSize) {
    const AnnotationCoordTransform before{imageSize, canvasSize};
    const AnnotationCoordTransform after{imageSize, newSize};
    canvasSize = newSize;
    if (before.fittedRect() == after.fittedRect()) return;
    // Nothing was fitted before (no size measured yet): the marks have no place on the image.
    if (!(before.canvasSize.width() > 0) || !(before.canvasSize.height() > 0)) return;
    if (!(after.canvasSize.width() > 0) || !(after.canvasSize.height() > 0)) return;
    auto move = [&](Annotation& a) {
        // Goes through image points: for a 400 x 200 image, (100, 100) on a 200 x 200 canvas
        // becomes (200, 200) on a 400 x 400 one.
        a.startPoint = after.canvasPoint(before.imagePoint(a.startPoint));
        a.endPoint = after.canvasPoint(before.imagePoint(a.endPoint));
    };
    auto moveAll = [&](QList<Annotation>& marks) {
        for (Annotation& a : marks) move(a);
    };
    moveAll(m_annotations);
    if (m_current) move(*m_current);
    for (QList<Annotation>& snapshot : m_undo) moveAll(snapshot);
    for (QList<Annotation>& snapshot : m_redo) moveAll(snapshot);
}

bool AnnotationEditorState::undo() {
    if (m_undo.isEmpty()) return false;
    QList<Annotation> snapshot = m_undo.takeLast();
    m_redo.append(m_annotations);
    m_annotations = std::move(snapshot);
    return true;
}

bool AnnotationEditorState::redo() {
    if (m_redo.isEmpty()) return false;
    QList<Annotation> snapshot = m_redo.takeLast();
    m_undo.append(m_annotations);
    m_annotations = std::move(snapshot);
    return true;
}

}  // namespace tavrine
