/*
 * Draws a tag as a rounded, tinted pill holding a label and a small remove button. The constructor
 * builds both children and wires the button to the stored callback; painting fills only the
 * background, and the children draw themselves on top. The chip does not remove itself: a click
 * just runs the callback.
 */
#include "history/window/TagChip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace tavrine {

TagChip::TagChip(const QString& tag, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent), m_tag(tag), m_onRemove(std::move(onRemove)) {
    setObjectName(QStringLiteral("TagChip"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 2, 5, 2);
    layout->setSpacing(2);
    m_label = new QLabel(this);
    // A tag that looks like HTML is shown literally; the label's default format would detect it
    // and render it as rich text.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setText(tag);
    QFont textFont = m_label->font();
    textFont.setPixelSize(10);
    m_label->setFont(textFont);
    layout->addWidget(m_label, 0, Qt::AlignVCenter);

    m_removeButton = new QToolButton(this);
    m_removeButton->setObjectName(QStringLiteral("removeTagButton"));
    m_removeButton->setAutoRaise(true);
    m_removeButton->setText(QString(QChar(0x2715)));  // multiplication x
    m_removeButton->setToolTip(tr("Remove tag"));
    m_removeButton->setCursor(Qt::PointingHandCursor);
    QFont buttonFont = m_removeButton->font();
    buttonFont.setPixelSize(8);
    buttonFont.setBold(true);
    m_removeButton->setFont(buttonFont);
    m_removeButton->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0px; background: transparent; }"));
    m_removeButton->setFixedSize(10, 12);
    connect(m_removeButton, &QToolButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a chip without a callback ignores the click.
        if (m_onRemove) m_onRemove();
    });
    layout->addWidget(m_removeButton, 0, Qt::AlignVCenter);
    // Keeps a surrounding layout from stretching or squeezing the chip away from its size hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TagChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlphaF(0.15f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, fill);
}

}  // namespace tavrine
