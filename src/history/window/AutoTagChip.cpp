/*
 * Draws a tag as a small pill: two plain-text child labels, a star and the tag, sit in a box
 * layout whose margins become the padding of the rounded translucent fill painted behind them.
 */
#include "history/window/AutoTagChip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace tavrine {

AutoTagChip::AutoTagChip(const QString& tag, QWidget* parent) : QWidget(parent), m_tag(tag) {
    setObjectName(QStringLiteral("AutoTagChip"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 2, 5, 2);
    layout->setSpacing(2);
    // A label takes its text colour from WindowText, so one altered copy of the palette colours
    // both labels and leaves the chip's own palette as it was.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, purple);
    auto* star = new QLabel(this);
    star->setTextFormat(Qt::PlainText);
    star->setText(QString(QChar(0x2726)));  // four-pointed star
    QFont starFont = star->font();
    starFont.setPixelSize(7);
    star->setFont(starFont);
    star->setPalette(pal);
    layout->addWidget(star, 0, Qt::AlignVCenter);
    m_label = new QLabel(this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setText(tag);
    QFont textFont = m_label->font();
    textFont.setPixelSize(10);
    m_label->setFont(textFont);
    m_label->setPalette(pal);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);
    // Keeps a parent layout from stretching the chip beyond its size hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AutoTagChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = purple;
    fill.setAlphaF(0.12f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, fill);
}

}  // namespace tavrine
