/*
 * Shows one onboarding tip as a column of symbol, title, body and button.
 * ContextualTipContent::forTip turns a tip into its texts and a symbol name, the constructor lays
 * them out, and TipSymbol chooses its drawing from the start of that name. The view does not close
 * itself: a click on the button goes to the callback given at construction, and the owner decides
 * what happens next.
 */
#include "onboarding/ContextualTipView.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrine {

namespace {

// The tip's symbol: a disc in the accent colour with a white pictogram of the feature.
class TipSymbol final : public QWidget {
public:
    TipSymbol(QString symbol, QWidget* parent) : QWidget(parent), m_symbol(std::move(symbol)) {
        // The size is fixed because the pictograms use fixed offsets from the centre and would not
        // grow with the widget.
        setFixedSize(44, 44);
        setAccessibleName(m_symbol);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // One pixel is kept free on each side so that the smoothed edge is not cut off: the 44 by
        // 44 widget gets a disc of radius 21 centred on (22, 22).
        const QRectF disc = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Highlight));
        p.drawEllipse(disc);
        QPen pen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        // From here on shapes are white outlines: the disc had a brush and no pen, the pictograms
        // have a pen and no brush.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QPointF c = disc.center();
        // Only the prefix counts, so "clock.arrow.circlepath" draws the clock and
        // "pencil.tip.crop.circle" the pencil. Any other name, an unknown one included, gets the
        // tray.
        if (m_symbol.startsWith(QLatin1String("clock"))) {
            // A clock face with its hands and an arrow going round it.
            p.drawArc(QRectF(c.x() - 12, c.y() - 12, 24, 24), 100 * 16, 300 * 16);
            p.drawLine(c, c + QPointF(0, -7));
            p.drawLine(c, c + QPointF(5, 3));
            QPainterPath head;
            // This is where the arc begins. drawArc counts sixteenths of a degree
            // counter-clockwise from three o'clock, so it starts at 100 degrees and covers 300,
            // leaving a gap of 60. At radius 12 the start lies at x = 12 cos 100° = -2.1 and y =
            // -12 sin 100° = -11.8, as y grows downwards. A change to the arc's radius or start
            // must move this point too.
            const QPointF tip = c + QPointF(-2.1, -11.8);
            head.moveTo(tip + QPointF(-5, -3));
            head.lineTo(tip);
            head.lineTo(tip + QPointF(-3, 5));
            p.drawPath(head);
        } else if (m_symbol.startsWith(QLatin1String("pencil"))) {
            // A pencil across the disc.
            p.translate(c);
            // With the origin moved to the disc's centre the pencil can be described lying flat. A
            // negative angle turns counter-clockwise, which brings its point from (13, 0) to about
            // (9.2, -9.2), the upper right.
            p.rotate(-45);
            QPainterPath pencil;
            pencil.moveTo(-11, -4);
            pencil.lineTo(7, -4);
            pencil.lineTo(13, 0);
            pencil.lineTo(7, 4);
            pencil.lineTo(-11, 4);
            pencil.closeSubpath();
            p.drawPath(pencil);
            p.drawLine(QPointF(-6, -4), QPointF(-6, 4));
        } else {
            // A tray with an arrow leaving it upwards.
            QPainterPath tray;
            // The path is left open between x = -6 and x = 6, which makes room for the arrow's
            // shaft at x = 0.
            tray.moveTo(c + QPointF(-6, -3));
            tray.lineTo(c + QPointF(-10, -3));
            tray.lineTo(c + QPointF(-10, 11));
            tray.lineTo(c + QPointF(10, 11));
            tray.lineTo(c + QPointF(10, -3));
            tray.lineTo(c + QPointF(6, -3));
            p.drawPath(tray);
            p.drawLine(c + QPointF(0, 5), c + QPointF(0, -13));
            QPainterPath head;
            head.moveTo(c + QPointF(-5, -8));
            head.lineTo(c + QPointF(0, -13));
            head.lineTo(c + QPointF(5, -8));
            p.drawPath(head);
        }
    }

private:
    QString m_symbol;
};

QLabel* centredLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Without this QLabel guesses the format and would render text that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

}  // namespace

ContextualTipContent ContextualTipContent::forTip(ContextualOnboardingTip tip) {
    switch (tip) {
        case ContextualOnboardingTip::history:
            return {QStringLiteral("clock.arrow.circlepath"),
                    QStringLiteral("History keeps recent captures searchable"),
                    QStringLiteral("Open History to find, preview, and reuse the screenshots you "
                                   "just took without capturing them again.")};
        case ContextualOnboardingTip::edit:
            return {QStringLiteral("pencil.tip.crop.circle"),
                    QStringLiteral("Edit the capture you already have"),
                    QStringLiteral("Annotate stays one click away, while Beautify and other "
                                   "follow-up actions live in the More menu after every shot.")};
        case ContextualOnboardingTip::share:
            return {QStringLiteral("square.and.arrow.up.circle.fill"),
                    QStringLiteral("Sharing is built into the first workflow"),
                    QStringLiteral("Copy, save, Markdown, and citation actions are available "
                                   "immediately after capture from Quick Access and the menu.")};
    }
    // Reached only for a value outside the enumeration. The call cannot recurse further, because
    // history returns from the switch.
    return forTip(ContextualOnboardingTip::history);
}

// Below, the texts must be read from m_content: the content parameter has already been moved from.
ContextualTipView::ContextualTipView(ContextualTipContent content, std::function<void()> onDismiss,
                                     QWidget* parent)
    : QWidget(parent), m_content(std::move(content)), m_onDismiss(std::move(onDismiss)) {
    setObjectName(QStringLiteral("contextualTipView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(8);

    auto* symbol = new TipSymbol(m_content.symbol, this);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* title = centredLabel(m_content.title, this);
    title->setObjectName(QStringLiteral("tipTitle"));
    QFont titleFont = title->font();
    // Scaled from the label's own font, so the title follows the application's text size: 10
    // points become 12.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* body = centredLabel(m_content.body, this);
    body->setObjectName(QStringLiteral("tipBody"));
    body->setContentsMargins(8, 0, 8, 0);
    QPalette secondary = body->palette();
    QColor text = secondary.color(QPalette::WindowText);
    // Fading the palette's own text colour, instead of naming a grey, keeps the body matched to
    // light and dark colour schemes.
    text.setAlphaF(0.68);
    secondary.setColor(QPalette::WindowText, text);
    body->setPalette(secondary);
    layout->addWidget(body);
    // Takes up spare height, so the button stays at the bottom when the view is taller than its
    // contents.
    layout->addStretch(1);

    auto* button = new QPushButton(QStringLiteral("Got It"), this);
    button->setObjectName(QStringLiteral("gotItButton"));
    button->setAccessibleName(QStringLiteral("Got It"));
    button->setDefault(true);
    button->setMinimumWidth(96);
    // The prominent style: filled with the accent colour.
    const QColor accent = palette().color(QPalette::Highlight);
    // darker(120) divides the colour's brightness by 1.2, so a value of 240 drops to 200 while the
    // button is pressed.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; "
                                         "border: none; border-radius: 6px; padding: 5px 16px; "
                                         "font-weight: 600; }"
                                         "QPushButton:pressed { background-color: %2; }")
                              .arg(accent.name(), accent.darker(120).name()));
    // onDismiss may be empty, and calling an empty std::function would throw. The callback is a
    // member of the view, so it must not delete the view while it runs; deleteLater is the way to
    // dispose of it from there.
    connect(button, &QPushButton::clicked, this, [this] {
        if (m_onDismiss) m_onDismiss();
    });
    layout->addWidget(button, 0, Qt::AlignHCenter);
}

}  // namespace tavrine
