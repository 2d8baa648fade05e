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
    if (m_undo.size() > kMaxUndoSnapshots - 1) m_undo.removeFirst();
    m_undo.append(m_annotations);
    m_redo.clear();
    m_annotations.append(*m_current);
    m_current.reset();
    return true;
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
