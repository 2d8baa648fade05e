/*
 * Wraps items of differing widths into rows. One pure pass, arrange(), turns sizes and a width
 * into positions and a total size; heightForWidth(), sizeHint() and setGeometry() measure the
 * items afresh and run that pass, so the height promised for a width agrees with the placement
 * made at that width. The layout owns its items until takeAt() hands one over.
 */
#include "history/window/FlowLayout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tavrine {

FlowLayout::Arrangement FlowLayout::arrange(const QList<QSizeF>& sizes, qreal width,
                                            qreal spacing) {
    Arrangement result;
    qreal x = 0;
    qreal y = 0;
    qreal rowHeight = 0;
    result.positions.reserve(sizes.size());
    for (const QSizeF& size : sizes) {
        // With width 100, spacing 3 and items 40, 50 and 30 wide, the second runs from 43 to 93;
        // the third would run from 96 to 126, so it opens a new row.
        if (x > 0 && x + size.width() > width) {
            x = 0;
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        result.positions.append(QPointF(x, y));
        rowHeight = std::max(rowHeight, size.height());
        x += size.width() + spacing;
    }
    result.size = QSizeF(width, y + rowHeight);
    return result;
}

FlowLayout::FlowLayout(qreal spacing, QWidget* parent) : QLayout(parent), m_spacing(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

int FlowLayout::count() const {
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return m_items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= m_items.size()) return nullptr;
    return m_items.takeAt(index);
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

QList<QSizeF> FlowLayout::itemSizes() const {
    QList<QSizeF> sizes;
    sizes.reserve(m_items.size());
    for (QLayoutItem* item : m_items) {
        // Hidden widgets count as empty. The zero entry keeps the indexes in step with m_items,
        // which setGeometry() relies on; arrange() still adds one spacing for it.
        if (item->isEmpty()) {
            sizes.append(QSizeF(0, 0));
            continue;
        }
        sizes.append(QSizeF(item->sizeHint()));
    }
    return sizes;
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const auto arrangement = arrange(itemSizes(), width - m.left() - m.right(), m_spacing);
    return static_cast<int>(std::ceil(arrangement.size.height())) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const {
    const auto sizes = itemSizes();
    // Nothing wraps at infinite width, but the arrangement's own width is then infinite too, so
    // the real one is taken from the right edges of the items.
    const auto arrangement = arrange(sizes, std::numeric_limits<qreal>::infinity(), m_spacing);
    qreal width = 0;
    for (qsizetype i = 0; i < sizes.size(); ++i)
        width = std::max(width, arrangement.positions[i].x() + sizes[i].width());
    const QMargins m = contentsMargins();
    return QSize(static_cast<int>(std::ceil(width)) + m.left() + m.right(),
                 static_cast<int>(std::ceil(arrangement.size.height())) + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // Rows can wrap down to single items, so the widest and tallest minimum is enough.
    for (QLayoutItem* item : m_items) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect area = rect.marginsRemoved(contentsMargins());
    const auto sizes = itemSizes();
    const auto arrangement = arrange(sizes, area.width(), m_spacing);
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        const QPointF p = arrangement.positions[i];
        m_items[i]->setGeometry(QRect(QPoint(area.x() + static_cast<int>(std::round(p.x())),
                                             area.y() + static_cast<int>(std::round(p.y()))),
                                      sizes[i].toSize()));
    }
}

}  // namespace tavrine
