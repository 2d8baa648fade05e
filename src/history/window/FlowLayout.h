#pragma once

#include <QLayout>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QStyle>

namespace tavrine {

// Places its items left to right in their own size hint and wraps to a new row when the next
// item would pass the available width. The first item of a row is never moved down, so an item
// wider than the width sits alone on its row. Keeps nothing between passes.
class FlowLayout : public QLayout {
public:
    struct Arrangement {
        QList<QPointF> positions;
        QSizeF size;
    };

    // width: the available width, or infinity when it is open. With no items the size is
    // (width, 0); no spacing follows the last row.
    static Arrangement arrange(const QList<QSizeF>& sizes, qreal width, qreal spacing);

    explicit FlowLayout(qreal spacing, QWidget* parent = nullptr);
    ~FlowLayout() override;

    qreal flowSpacing() const { return m_spacing; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // The open-width case: the width of everything on one row.
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    QList<QSizeF> itemSizes() const;

    qreal m_spacing;
    QList<QLayoutItem*> m_items;
};

}  // namespace tavrine
