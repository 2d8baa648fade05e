/*
 * Supplies the drawn symbols, fonts, colours and widgets that preferences pages are put together
 * from. Symbols are vector paths on a 24 by 24 grid, filled with one colour at the size and pixel
 * ratio asked for. A PreferencesForm is a scrolling column of sections and notes; a section puts
 * its rows on a card, which paints the lines between the visible ones. The form sets the column's
 * height itself, since wrapped notes need more height as the width shrinks. Muted text takes its
 * colour from secondaryTextColor, and smaller type comes from scaledFont.
 */
#include "preferences/PreferencesWidgets.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTransform>
#include <QVBoxLayout>
#include <cmath>

#include "platform/ui/AccessibleChoices.h"

namespace tavrine {

namespace {

// A line thickened to the given width with round ends. The caps reach half the width beyond the
// end points: from x 3 to 21 at width 1.6 the shape covers 2.2 to 21.8.
QPainterPath capsule(QPointF from, QPointF to, qreal width) {
    QPainterPath path;
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath line;
    line.moveTo(from);
    line.lineTo(to);
    path = stroker.createStroke(line);
    return path;
}

// Turns an outline into an area. preferencesSymbol fills paths with a brush and uses no pen, so a
// bare line has to become a shape to be seen as one.
QPainterPath strokeOf(const QPainterPath& path, qreal width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

QPainterPath circle(QPointF center, qreal radius) {
    QPainterPath path;
    path.addEllipse(center, radius, radius);
    return path;
}

// The fingers run down to y 13, inside the palm that starts at 10.5, so the union has one outer
// outline and stroking it shows no seams. The transform applies from right to left: the grid's
// centre goes to the origin, the hand turns 18 degrees counter-clockwise, and the centre goes
// back.
QPainterPath handShape() {
    QPainterPath hand;
    QPainterPath palm;
    palm.addRoundedRect(QRectF(6.8, 10.5, 10.4, 10.0), 4.0, 4.0);
    hand = palm;
    const qreal xs[] = {8.1, 10.7, 13.3, 15.9};
    const qreal tops[] = {6.0, 4.0, 4.6, 6.8};
    for (int i = 0; i < 4; ++i)
        hand = hand.united(capsule(QPointF(xs[i], tops[i]), QPointF(xs[i], 13.0), 2.5));
    hand = hand.united(capsule(QPointF(3.6, 11.2), QPointF(7.8, 16.0), 2.7));
    hand.setFillRule(Qt::WindingFill);
    return QTransform().translate(12, 12).rotate(-18).translate(-12, -12).map(hand).simplified();
}

// Returns the shape in grid units, from 0 to 24 on both axes. An unknown name gives an empty path,
// which preferencesSymbol renders as a fully transparent pixmap.
QPainterPath symbolPath(const QString& name) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (name == QLatin1String("gear")) {
        QPainterPath body = circle(QPointF(12, 12), 7.2);
        // Each tooth is the top one turned about the centre in steps of 45 degrees. It spans y 1.6
        // to 6.6 and the body's top edge is at 12 - 7.2 = 4.8, so they overlap and the union
        // leaves no gap.
        for (int i = 0; i < 8; ++i) {
            QPainterPath tooth;
            tooth.addRoundedRect(QRectF(10.2, 1.6, 3.6, 5.0), 0.9, 0.9);
            body = body.united(
                QTransform().translate(12, 12).rotate(45.0 * i).translate(-12, -12).map(tooth));
        }
        return body.subtracted(circle(QPointF(12, 12), 3.0));
    }
    if (name == QLatin1String("keyboard")) {
        QPainterPath frame;
        frame.addRoundedRect(QRectF(2.2, 5.8, 19.6, 12.4), 2.4, 2.4);
        path = strokeOf(frame, 1.6);
        // Keys are 2.0 wide at a pitch of 3.0, so the last column ends at 4.9 + 12.0 + 2.0 = 18.9,
        // inside the frame's inner edge at 21.0.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 5; ++col)
                path.addRoundedRect(QRectF(4.9 + col * 3.0, 8.4 + row * 3.0, 2.0, 2.0), 0.4, 0.4);
        path.addRoundedRect(QRectF(7.5, 14.5, 9.0, 1.8), 0.6, 0.6);
        return path;
    }
    if (name == QLatin1String("slider.horizontal.3")) {
        const qreal ys[] = {6.0, 12.0, 18.0};
        const qreal knobs[] = {15.5, 8.0, 13.0};
        for (int i = 0; i < 3; ++i) {
            path = path.united(capsule(QPointF(3.0, ys[i]), QPointF(21.0, ys[i]), 1.6));
            path = path.united(circle(QPointF(knobs[i], ys[i]), 2.6));
        }
        return path;
    }
    if (name == QLatin1String("info.circle")) {
        // The ring's stroke covers radii 8.4 to 10.0, which leaves the middle open for the dot and
        // the stem.
        path = strokeOf(circle(QPointF(12, 12), 9.2), 1.6);
        path.addPath(circle(QPointF(12, 7.6), 1.3));
        path.addPath(capsule(QPointF(12, 11.0), QPointF(12, 16.8), 2.1));
        return path;
    }
    if (name == QLatin1String("hand.wave") || name == QLatin1String("hand.wave.fill")) {
        const QPainterPath hand = handShape();
        // Both names share the hand and the wave marks; only the fill variant paints the hand
        // solid.
        path = name == QLatin1String("hand.wave.fill") ? hand : strokeOf(hand, 1.5);
        QPainterPath waves;
        waves.moveTo(17.6, 2.4);
        waves.quadTo(20.8, 3.4, 21.6, 6.6);
        waves.moveTo(2.4, 17.6);
        waves.quadTo(3.2, 20.8, 6.4, 21.6);
        path.addPath(strokeOf(waves, 1.5));
        return path;
    }
    if (name == QLatin1String("camera.viewfinder")) {
        QPainterPath corners;
        corners.moveTo(2.5, 7.5);
        corners.lineTo(2.5, 2.5);
        corners.lineTo(7.5, 2.5);
        corners.moveTo(16.5, 2.5);
        corners.lineTo(21.5, 2.5);
        corners.lineTo(21.5, 7.5);
        corners.moveTo(21.5, 16.5);
        corners.lineTo(21.5, 21.5);
        corners.lineTo(16.5, 21.5);
        corners.moveTo(7.5, 21.5);
        corners.lineTo(2.5, 21.5);
        corners.lineTo(2.5, 16.5);
        path = strokeOf(corners, 1.6);
        QPainterPath body;
        body.addRoundedRect(QRectF(6.5, 8.5, 11.0, 8.0), 1.8, 1.8);
        body.addRoundedRect(QRectF(9.5, 7.0, 5.0, 2.5), 0.8, 0.8);
        // The two rounded rectangles overlap, so they are merged into one outline before the round
        // hole is cut out.
        body = body.simplified().subtracted(circle(QPointF(12, 12.6), 2.3));
        return path.united(body);
    }
    return path;
}

}  // namespace

// The pixmap has size * ratio device pixels but counts as size logical pixels when drawn: size 22
// at ratio 1.5 gives 33 device pixels. At least one pixel is kept, since a painter cannot open on
// an empty pixmap.
QPixmap preferencesSymbol(const QString& name, int size, const QColor& color, qreal ratio) {
    const int device = qMax(1, qRound(size * ratio));
    QPixmap pixmap(device, device);
    pixmap.fill(Qt::transparent);
    // Set before the painter opens, so the painter works in logical pixels and the scale below
    // only has to map the 24 unit grid to size.
    pixmap.setDevicePixelRatio(ratio);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(symbolPath(name));
    return pixmap;
}

// Holds the symbol for ratios 1 and 2, from which QIcon picks. The colour is baked in, so the icon
// has to be made again when the palette changes.
QIcon preferencesSymbolIcon(const QString& name, int size, const QColor& color) {
    QIcon icon;
    icon.addPixmap(preferencesSymbol(name, size, color, 1.0));
    icon.addPixmap(preferencesSymbol(name, size, color, 2.0));
    return icon;
}

// Mixes 55 percent text with 45 percent window colour: black on white gives a grey of about 115 of
// 255 in each channel. The result is opaque, whatever alpha the palette colours have.
QColor secondaryTextColor(const QPalette& palette) {
    QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // Between the text and the window colour, still well readable.
    return QColor::fromRgbF(text.redF() * 0.55 + window.redF() * 0.45,
                            text.greenF() * 0.55 + window.greenF() * 0.45,
                            text.blueF() * 0.55 + window.blueF() * 0.45);
}

QFont captionFont(const QFont& base) {
    return scaledFont(base, 0.88);
}

// A QFont is sized in points or in pixels, and the getter of the unit not in use returns -1. A
// font sized in pixels is rounded to whole pixels and kept at 1 or more: 13 px times 0.85 is
// 11.05, so 11. Without bold, the weight of the base font stays.
QFont scaledFont(const QFont& base, qreal factor, bool bold) {
    QFont font = base;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    if (bold) font.setWeight(QFont::Bold);
    return font;
}

// The rounded card of a section, with a line between each two visible rows.
class SectionCard final : public QWidget {
public:
    explicit SectionCard(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_StyledBackground, false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette& pal = palette();
        QColor border = pal.color(QPalette::WindowText);
        border.setAlphaF(0.12);
        painter.setPen(QPen(border, 1));
        painter.setBrush(pal.color(QPalette::Base));
        // Moved in by half a pixel so that the 1 px border lies on whole pixels and is not
        // clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // Hidden rows drop out, so the lines fall between the rows that remain. They are sorted by
        // position because the order of children() need not be the order on screen.
        QList<QWidget*> visible;
        for (QObject* child : children())
            if (auto* w = qobject_cast<QWidget*>(child); w && w->isVisible()) visible << w;
        std::sort(visible.begin(), visible.end(),
                  [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        QColor line = pal.color(QPalette::WindowText);
        line.setAlphaF(0.09);
        painter.setPen(QPen(line, 1));
        for (qsizetype i = 1; i < visible.size(); ++i) {
            // A note belongs to the rows above it: no line between them.
            if (qobject_cast<NoteLabel*>(visible[i])) continue;
            // About the middle of the gap. bottom() is the last pixel row inside a widget: with 11
            // px spacing, a row whose bottom is 40 is followed by one at 52, and the line goes to
            // (40 + 52) / 2 + 1 = 47. The added 0.5 centres the pen on that pixel row.
            const int y = (visible[i - 1]->geometry().bottom() + visible[i]->y()) / 2 + 1;
            painter.drawLine(QPointF(12, y + 0.5), QPointF(width() - 12, y + 0.5));
        }
    }
};

// An empty header gives a section without title label and accessible name, and
// visibleSectionHeaders leaves it out.
PreferencesSection::PreferencesSection(const QString& header, QWidget* parent)
    : QWidget(parent), m_header(header) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title = new QLabel(header, this);
        title->setObjectName(QStringLiteral("sectionHeader"));
        title->setTextFormat(Qt::PlainText);
        title->setFont(scaledFont(font(), 0.95, true));
        QPalette pal = title->palette();
        pal.setColor(QPalette::WindowText, secondaryTextColor(palette()));
        title->setPalette(pal);
        title->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(title);
    }
    m_card = new SectionCard(this);
    m_rows = new QVBoxLayout(m_card);
    m_rows->setContentsMargins(14, 8, 14, 8);
    m_rows->setSpacing(11);
    layout->addWidget(m_card);
    if (!header.isEmpty()) setAccessibleName(header);
}

// The card becomes the row's parent and owner; it also finds the rows among its children when it
// paints the lines.
void PreferencesSection::addRow(QWidget* row) {
    row->setParent(m_card);
    m_rows->addWidget(row);
}

PreferencesForm::PreferencesForm(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_column = new QWidget(this);
    m_column->setObjectName(QStringLiteral("formColumn"));
    m_layout = new QVBoxLayout(m_column);
    m_layout->setContentsMargins(24, 20, 24, 20);
    m_layout->setSpacing(18);
    // This stretch stays the last item. It takes up spare height, so the sections keep to the top
    // of a tall window.
    m_layout->addStretch(1);
    setWidget(m_column);
    viewport()->setAutoFillBackground(false);
    m_column->setAutoFillBackground(false);
    m_column->installEventFilter(this);
}

// A new width changes how notes wrap, and with that the height the column needs.
void PreferencesForm::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    fitColumn();
}

// The column gets a LayoutRequest when its content is shown, hidden or resized. The event is only
// observed here and still goes on to its usual handling.
bool PreferencesForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_column && event->type() == QEvent::LayoutRequest) fitColumn();
    return QScrollArea::eventFilter(watched, event);
}

// Gives the column the larger of the height its layout needs at this width and the viewport's
// height. In a viewport 520 high, content of 700 gets 700 and scrolls, while content of 300 gets
// 520 and the stretch fills the rest.
void PreferencesForm::fitColumn() {
    const int width = viewport()->width();
    if (width <= 0) return;
    const int needed = m_layout->hasHeightForWidth() ? m_layout->totalHeightForWidth(width)
                                                     : m_layout->totalSizeHint().height();
    const int height = qMax(needed, viewport()->height());
    // Set only on a change: fixing the height can ask for a new layout, which could lead back here
    // through eventFilter without end.
    if (m_column->minimumHeight() != height || m_column->maximumHeight() != height)
        m_column->setFixedHeight(height);
}

PreferencesSection* PreferencesForm::addSection(const QString& header) {
    auto* section = new PreferencesSection(header, m_column);
    // count() - 1 is the index of the closing stretch, so the section lands after the earlier
    // items and before it.
    m_layout->insertWidget(m_layout->count() - 1, section);
    m_sections << section;
    return section;
}

QLabel* PreferencesForm::addNote(const QString& text) {
    auto* note = new NoteLabel(text, m_column);
    // The side margin of 4 lines the note up with the section titles.
    note->setContentsMargins(4, 0, 4, 0);
    m_layout->insertWidget(m_layout->count() - 1, note);
    return note;
}

QStringList PreferencesForm::visibleSectionHeaders() const {
    QStringList headers;
    // isHidden() is false for a section that is not on screen merely because its window is not
    // shown, so the result does not depend on the window being open.
    for (PreferencesSection* s : m_sections)
        if (!s->isHidden() && !s->header().isEmpty()) headers << s->header();
    return headers;
}

SwitchRow::SwitchRow(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// The 60 beside the text covers the 40 reserved for the track, the 10 px gap before it and 10 to
// spare. A height of 24 or more leaves room for the 22 px track.
QSize SwitchRow::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 60, qMax(24, fm.height() + 6));
}

// The width does not depend on the text, so a long label cannot force the window wider; paintEvent
// elides it instead.
QSize SwitchRow::minimumSizeHint() const {
    return QSize(120, sizeHint().height());
}

// The whole row toggles the switch, including the empty stretch between the label and the track.
bool SwitchRow::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void SwitchRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The track keeps to the right edge: in a row 300 wide it spans 260 to 298, and the label gets
    // 0 to 250.
    const QRectF track(width() - 40, (height() - 22) / 2.0, 38, 22);
    painter.setPen(
        pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    const QRect textRect(0, 0, static_cast<int>(track.left()) - 10, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    QColor off = pal.color(QPalette::WindowText);
    off.setAlphaF(0.22);
    const QColor on = pal.color(QPalette::Highlight);
    // A switch that cannot be used is drawn faded, like its label.
    if (!isEnabled()) painter.setOpacity(0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on : off);
    painter.drawRoundedRect(track, 11, 11);
    // The knob is 18 wide and stays 2 away from the end of the track on either side. In a row 300
    // wide it starts at 262 when off and at 278 when on.
    const qreal knobX = isChecked() ? track.right() - 20 : track.left() + 2;
    // A faint disc 0.6 lower is painted first and shows below the knob as its shadow.
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawEllipse(QRectF(knobX, track.top() + 2.6, 18, 18));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knobX, track.top() + 2, 18, 18));
    if (hasFocus() && m_keyboardFocus) {
        QColor ring = pal.color(QPalette::Highlight);
        ring.setAlphaF(0.5);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), 13, 13);
    }
}

// Focus from a mouse click or from the window becoming active clears the flag, so the ring appears
// for Tab and Backtab only.
void SwitchRow::focusInEvent(QFocusEvent* event) {
    m_keyboardFocus =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QCheckBox::focusInEvent(event);
}

NoteLabel::NoteLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Plain text, so markup characters in a note are shown as they are. The class itself also
    // matters: SectionCard recognises notes by type and draws no line above them.
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFont(captionFont(font()));
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, secondaryTextColor(pal));
    setPalette(pal);
}

LabeledRow::LabeledRow(const QString& label, QWidget* control, QWidget* parent)
    : LabeledRow(label, QList<QWidget*>{control}, parent) {}

// Takes over the controls, which must not be null, and places them at the right edge in list
// order.
LabeledRow::LabeledRow(const QString& label, const QList<QWidget*>& controls, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_label = new QLabel(label, this);
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_label);
    layout->addStretch(1);
    for (QWidget* control : controls) {
        control->setParent(this);
        layout->addWidget(control);
    }
    // The label's mnemonic, if it has one, moves the focus to the first control.
    if (!controls.isEmpty()) m_label->setBuddy(controls.first());
}

ValueRow::ValueRow(const QString& label, const QString& value, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_label = new QLabel(label, this);
    m_label->setTextFormat(Qt::PlainText);
    m_value = new QLabel(value, this);
    m_value->setTextFormat(Qt::PlainText);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette pal = m_value->palette();
    pal.setColor(QPalette::WindowText, secondaryTextColor(pal));
    m_value->setPalette(pal);
    m_value->setAccessibleName(label);
    layout->addWidget(m_label);
    layout->addStretch(1);
    layout->addWidget(m_value);
    setAccessibleName(label);
}

QString ValueRow::labelText() const {
    return m_label->text();
}

QString ValueRow::valueText() const {
    return m_value->text();
}

// Segment i, choice i and button id i belong together, and the other methods rely on these indexes
// matching. No segment is checked until setValue is called or the user clicks one.
SegmentedControl::SegmentedControl(const QList<Choice>& choices, QWidget* parent)
    : QWidget(parent), m_choices(choices), m_group(new QButtonGroup(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group->setExclusive(true);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.25);
    const QString borderText = border.name(QColor::HexArgb);
    for (qsizetype i = 0; i < choices.size(); ++i) {
        auto* segment = new QToolButton(this);
        segment->setText(choices[i].title);
        segment->setAccessibleName(choices[i].title);
        segment->setCheckable(true);
        segment->setObjectName(QStringLiteral("segment_") + choices[i].value);
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setMinimumWidth(58);
        const bool first = i == 0;
        const bool last = i == choices.size() - 1;
        // Every segment but the first drops its left border, so neighbours share a single line.
        // Only the outer corners are round: with three segments the left radii are 6, 0, 0 and the
        // right ones 0, 0, 6. Each arg call fills the lowest placeholders still open, so the calls
        // must keep the order of the numbers.
        segment->setStyleSheet(
            QStringLiteral(
                "QToolButton { border: 1px solid %1; %2 padding: 3px 12px;"
                " background: palette(base); border-top-left-radius: %3px;"
                " border-bottom-left-radius: %3px; border-top-right-radius: %4px;"
                " border-bottom-right-radius: %4px; }"
                " QToolButton:checked { background: %5; color: white; border-color: %5; }")
                .arg(borderText, first ? QString() : QStringLiteral("border-left: none;"))
                .arg(first ? 6 : 0)
                .arg(last ? 6 : 0)
                .arg(accent.name()));
        m_group->addButton(segment, static_cast<int>(i));
        layout->addWidget(segment);
        m_segments << segment;
    }
    // idClicked follows clicks and not setChecked, so showing a stored value with setValue does
    // not emit valueChosen.
    connect(m_group, &QButtonGroup::idClicked, this, [this](int id) {
        if (id >= 0 && id < m_choices.size()) Q_EMIT valueChosen(m_choices[id].value);
    });
    // One value among the segments, as the eye sees it: radio buttons in a named group.
    accessibility::describeExclusiveChoice(this, m_group->buttons());
}

// An exclusive group does not let its checked button be unchecked, so exclusivity is lifted while
// the segments are set. A value that matches no choice clears them all, and value() then returns
// an empty string.
void SegmentedControl::setValue(const QString& value) {
    m_group->setExclusive(false);
    for (qsizetype i = 0; i < m_choices.size(); ++i)
        m_segments[i]->setChecked(m_choices[i].value == value);
    m_group->setExclusive(true);
}

QString SegmentedControl::value() const {
    for (qsizetype i = 0; i < m_choices.size(); ++i)
        if (m_segments[i]->isChecked()) return m_choices[i].value;
    return QString();
}

// Null when no choice has this value; the first match wins if two share it.
QToolButton* SegmentedControl::segment(const QString& value) const {
    for (qsizetype i = 0; i < m_choices.size(); ++i)
        if (m_choices[i].value == value) return m_segments[i];
    return nullptr;
}

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The size hint depends on the text, so the layout is told as well as the painting. The tooltip
// keeps the full text within reach when the label is cut.
void MiddleElidedLabel::setText(const QString& text) {
    m_text = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize MiddleElidedLabel::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(m_text) + 4, fontMetrics().height());
}

QSize MiddleElidedLabel::minimumSizeHint() const {
    return QSize(60, fontMetrics().height());
}

// Elided at each paint to the current width, keeping the start and the end of the text.
void MiddleElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(secondaryTextColor(palette()));
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, shown);
}

// secondary takes precedence: when it is true, role is not used.
SymbolView::SymbolView(const QString& symbol, int size, QPalette::ColorRole role, bool secondary,
                       QWidget* parent)
    : QWidget(parent), m_symbol(symbol), m_size(size), m_role(role), m_secondary(secondary) {
    setFixedSize(size, size);
}

// The symbol is rendered at each paint, so it picks up the current palette and pixel ratio.
void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor color = m_secondary ? secondaryTextColor(palette()) : palette().color(m_role);
    painter.drawPixmap(0, 0, preferencesSymbol(m_symbol, m_size, color, devicePixelRatioF()));
}

}  // namespace tavrine
