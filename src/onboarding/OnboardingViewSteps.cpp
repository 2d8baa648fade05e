// The step views of the first-run window: install, first capture, permissions and ready, and the
// pieces they share (step icon, intro block, card, action row, keycaps).
#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadialGradient>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "model/AppSettings.h"
#include "onboarding/OnboardingView.h"

namespace tavrine {

namespace {

using State = OnboardingFlowState;

// These four are fixed RGB values that do not follow the system palette, unlike the two colour
// functions below, which read it at each call. Text in these hues is mostly darkened where it is
// set, because the plain values are bright.
const QColor kOrange(0xFF, 0x95, 0x00);
const QColor kGreen(0x34, 0xC7, 0x59);
const QColor kBlue(0x00, 0x7A, 0xFF);
const QColor kRed(0xFF, 0x3B, 0x30);

// Read from the palette at each call rather than kept in a constant, so a colour scheme change is
// picked up by the next step that is built. A constant at namespace scope would be filled before
// the application object exists.
QColor accentColor() {
    return QApplication::palette().color(QPalette::Highlight);
}

QColor secondaryColor() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    // The text colour at 62 percent opacity blends with whatever lies behind it, so the same call
    // gives a muted tone in light and in dark schemes.
    c.setAlphaF(0.62);
    return c;
}

// Every value needs its own case in drawSymbol: the switch there has no default, so a value
// without a case would paint nothing.
enum class Symbol {
    arrowDownApp,
    checkmarkCircle,
    lockShieldFill,
    lockShield,
    circlePath,
    warningTriangle,
    scope,
    arrowClockwise,
    driveExclamation,
    gears,
};

// The symbols of the steps, drawn as simple vector shapes in the tint colour.
void drawSymbol(QPainter& p, const QRectF& box, Symbol symbol, const QColor& tint) {
    // The painter belongs to the caller, so its pen, brush and hints are put back at the end. The
    // cases below leave the switch with break and must not return, or the matching restore would
    // be skipped.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // All shapes are measured in fractions of s, the shorter side of the box, around its centre c.
    // One drawing thus serves several sizes: a line of 0.08 s is 3.84 units wide in the 48-unit
    // step icon and 1.44 in the 18-unit inline one. A box that is not square gets the symbol
    // centred in it.
    const double s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    const QRectF square(c.x() - s / 2, c.y() - s / 2, s, s);
    const QColor white(Qt::white);
    QPen line(tint, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QPen whiteLine(white, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // Traces the outline clockwise from the top centre: a straight shoulder, a curve down to the
    // bottom point, then the mirror image back up the left side. The inset narrows only the width;
    // the top and bottom margins are fixed. The path is returned without being drawn, so the
    // caller chooses to fill it or stroke it.
    const auto shield = [&](double inset) {
        QPainterPath path;
        const QRectF r = square.adjusted(s * inset, s * 0.06, -s * inset, -s * 0.04);
        path.moveTo(r.center().x(), r.top());
        path.lineTo(r.right(), r.top() + r.height() * 0.18);
        path.cubicTo(r.right(), r.top() + r.height() * 0.62, r.center().x() + r.width() * 0.2,
                     r.bottom() - r.height() * 0.08, r.center().x(), r.bottom());
        path.cubicTo(r.center().x() - r.width() * 0.2, r.bottom() - r.height() * 0.08, r.left(),
                     r.top() + r.height() * 0.62, r.left(), r.top() + r.height() * 0.18);
        path.closeSubpath();
        return path;
    };
    // Paints at once and replaces the painter's pen and brush, so it has to come after the shield
    // beneath it. The colour is the caller's choice because the lock must stand out: white on a
    // filled shield, the tint inside an outlined one.
    const auto lock = [&](const QColor& colour) {
        const QRectF body(c.x() - s * 0.15, c.y() - s * 0.02, s * 0.30, s * 0.24);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(body, s * 0.04, s * 0.04);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(colour, s * 0.06, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the
        // ellipse. Its ends lie at c.y - 0.05 s, and the round caps of the 0.06 s pen add 0.03 s,
        // which brings them exactly to the body's top edge at c.y - 0.02 s.
        p.drawArc(QRectF(c.x() - s * 0.10, c.y() - s * 0.2, s * 0.2, s * 0.3), 0, 180 * 16);
    };
    // Draws an arc with an arrowhead at its far end. Angles are in degrees, start at three o'clock
    // and grow counterclockwise, and a negative span runs clockwise. The sign of the span
    // therefore also decides which way the head points.
    const auto arcArrow = [&](const QRectF& r, int startDeg, int spanDeg, const QPen& pen) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawArc(r, startDeg * 16, spanDeg * 16);
        const double end = (startDeg + spanDeg) * M_PI / 180.0;
        // Screen y grows downwards while the angles are counterclockwise, hence the minus on the
        // sine here and the plus in the two barbs. With start 20 and span 140 the end is at 160
        // degrees, so the tip lies at the upper left.
        const QPointF tip(r.center().x() + r.width() / 2 * std::cos(end),
                          r.center().y() - r.height() / 2 * std::sin(end));
        // The direction of travel at the tip is the tangent, a quarter turn ahead of the radius
        // for a counterclockwise arc and a quarter turn behind for a clockwise one. For the end at
        // 160 degrees it is 250 degrees. The barbs run back from the tip, 0.5 radians (about 29
        // degrees) to either side of that line.
        const double dir = end + (spanDeg > 0 ? M_PI / 2 : -M_PI / 2);
        const double len = s * 0.12;
        const QPointF a(tip.x() - len * std::cos(dir - 0.5), tip.y() + len * std::sin(dir - 0.5));
        const QPointF b(tip.x() - len * std::cos(dir + 0.5), tip.y() + len * std::sin(dir + 0.5));
        p.drawLine(tip, a);
        p.drawLine(tip, b);
    };
    switch (symbol) {
        case Symbol::arrowDownApp: {
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawRoundedRect(square.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08), s * 0.2,
                              s * 0.2);
            p.setPen(whiteLine);
            p.drawLine(QPointF(c.x(), c.y() - s * 0.2), QPointF(c.x(), c.y() + s * 0.18));
            p.drawLine(QPointF(c.x() - s * 0.15, c.y() + s * 0.03),
                       QPointF(c.x(), c.y() + s * 0.18));
            p.drawLine(QPointF(c.x() + s * 0.15, c.y() + s * 0.03),
                       QPointF(c.x(), c.y() + s * 0.18));
            break;
        }
        case Symbol::checkmarkCircle: {
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawEllipse(square.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
            // The white mark has to follow the tinted disc, since later drawing covers earlier
            // drawing. The brush is cleared before the path is drawn, because drawPath would
            // otherwise fill the open tick as if its ends were joined.
            p.setPen(whiteLine);
            QPainterPath check;
            check.moveTo(c.x() - s * 0.2, c.y() + s * 0.01);
            check.lineTo(c.x() - s * 0.05, c.y() + s * 0.16);
            check.lineTo(c.x() + s * 0.22, c.y() - s * 0.14);
            p.setBrush(Qt::NoBrush);
            p.drawPath(check);
            break;
        }
        case Symbol::lockShieldFill:
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawPath(shield(0.14));
            lock(white);
            break;
        case Symbol::lockShield:
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawPath(shield(0.16));
            lock(tint);
            break;
        case Symbol::circlePath: {
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawEllipse(square.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
            const QRectF r = square.adjusted(s * 0.28, s * 0.28, -s * 0.28, -s * 0.28);
            // Two arcs of 140 degrees, from 20 to 160 and from 200 to 340, leave a gap of 40
            // degrees on each side. Both heads point counterclockwise, which makes a closed cycle.
            arcArrow(r, 20, 140, whiteLine);
            arcArrow(r, 200, 140, whiteLine);
            break;
        }
        case Symbol::warningTriangle: {
            QPainterPath tri;
            tri.moveTo(c.x(), square.top() + s * 0.1);
            tri.lineTo(square.right() - s * 0.06, square.bottom() - s * 0.12);
            tri.lineTo(square.left() + s * 0.06, square.bottom() - s * 0.12);
            tri.closeSubpath();
            // The outline has the same tint as the fill; its round joins soften the three corners
            // and widen the shape by half the pen, 0.03 s.
            p.setPen(QPen(tint, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(tint);
            p.drawPath(tri);
            p.setPen(whiteLine);
            p.drawLine(QPointF(c.x(), c.y() - s * 0.1), QPointF(c.x(), c.y() + s * 0.1));
            // A point drawn with a round-capped pen comes out as a disc as wide as the pen, here
            // 0.09 s, which forms the dot of the exclamation mark.
            p.drawPoint(QPointF(c.x(), c.y() + s * 0.24));
            break;
        }
        case Symbol::scope: {
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(square.adjusted(s * 0.16, s * 0.16, -s * 0.16, -s * 0.16));
            // Each of the four ticks starts 0.46 s from the centre, crosses the circle at 0.34 s
            // and stops at 0.14 s, so the middle of the cross stays open.
            p.drawLine(QPointF(c.x(), square.top() + s * 0.04), QPointF(c.x(), c.y() - s * 0.14));
            p.drawLine(QPointF(c.x(), square.bottom() - s * 0.04),
                       QPointF(c.x(), c.y() + s * 0.14));
            p.drawLine(QPointF(square.left() + s * 0.04, c.y()), QPointF(c.x() - s * 0.14, c.y()));
            p.drawLine(QPointF(square.right() - s * 0.04, c.y()), QPointF(c.x() + s * 0.14, c.y()));
            break;
        }
        case Symbol::arrowClockwise: {
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            p.drawEllipse(square.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
            // The negative span makes the arc run clockwise from 100 degrees through 300 degrees
            // and end at -200, which is the same place as 160. The remaining 60 degrees are the
            // gap in front of the arrowhead.
            arcArrow(square.adjusted(s * 0.27, s * 0.27, -s * 0.27, -s * 0.27), 100, -300,
                     whiteLine);
            break;
        }
        case Symbol::driveExclamation: {
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(square.left() + s * 0.08, c.y() - s * 0.02, s * 0.62, s * 0.3),
                              s * 0.06, s * 0.06);
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            // The badge sits in the upper right corner and ends at 0.40 s from the top, above the
            // drive body that starts at 0.48 s, so the two shapes do not touch.
            const QRectF badge(square.right() - s * 0.38, square.top() + s * 0.08, s * 0.32,
                               s * 0.32);
            p.drawEllipse(badge);
            p.setPen(QPen(white, s * 0.06, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(badge.center().x(), badge.top() + s * 0.07),
                       QPointF(badge.center().x(), badge.center().y() + s * 0.02));
            p.drawPoint(QPointF(badge.center().x(), badge.bottom() - s * 0.07));
            break;
        }
        case Symbol::gears: {
            p.setPen(Qt::NoPen);
            p.setBrush(tint);
            // Eight teeth at steps of 45 degrees fill the circle. The origin is moved to the
            // centre first so that each rotation turns about it, and the inner save and restore
            // keep the rotations from adding up.
            for (int i = 0; i < 8; ++i) {
                p.save();
                p.translate(c);
                p.rotate(i * 45.0);
                p.drawRoundedRect(QRectF(-s * 0.07, -s * 0.42, s * 0.14, s * 0.2), s * 0.03,
                                  s * 0.03);
                p.restore();
            }
            // The teeth reach from 0.22 s to 0.42 s, so a disc of radius 0.3 s covers their inner
            // ends and leaves 0.12 s of each showing.
            p.drawEllipse(c, s * 0.3, s * 0.3);
            // The hub is painted over in the palette's window colour; it is a filled disc, not a
            // hole through which the background shows.
            p.setBrush(QApplication::palette().color(QPalette::Window));
            p.drawEllipse(c, s * 0.12, s * 0.12);
            break;
        }
    }
    p.restore();
}

// The circular step icon: a radial glow of the tint under the symbol.
class StepIcon final : public QWidget {
public:
    StepIcon(QColor tint, Symbol symbol, QWidget* parent = nullptr)
        : QWidget(parent), m_tint(std::move(tint)), m_symbol(symbol) {
        // paintEvent uses fixed coordinates that rely on this size: the glow has its centre at 44
        // and a radius of 44, and the symbol's box of 48 lies 20 in from every side (20 + 48 + 20
        // = 88). Change them together.
        setFixedSize(88, 88);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The tint falls from 22 percent opacity at the centre to nothing at the rim, so the disc
        // shows no edge where it ends.
        QRadialGradient glow(QPointF(44, 44), 44);
        QColor centre = m_tint;
        centre.setAlphaF(0.22);
        QColor clear = m_tint;
        clear.setAlphaF(0.0);
        glow.setColorAt(0, centre);
        glow.setColorAt(1, clear);
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QRectF(0, 0, 88, 88));
        drawSymbol(p, QRectF(20, 20, 48, 48), m_symbol, m_tint);
    }

private:
    QColor m_tint;
    Symbol m_symbol;
};

// A small symbol inline with text.
class SymbolLabel final : public QWidget {
public:
    SymbolLabel(QColor tint, Symbol symbol, QWidget* parent = nullptr)
        : QWidget(parent), m_tint(std::move(tint)), m_symbol(symbol) {
        // The symbol is drawn in an 18-unit box with a margin of 1 on every side, so this size and
        // the rectangle in paintEvent belong together.
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        drawSymbol(p, QRectF(1, 1, 18, 18), m_symbol, m_tint);
    }

private:
    QColor m_tint;
    Symbol m_symbol;
};

// A small indeterminate progress indicator.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(16, 16);
        setAccessibleName(QStringLiteral("Progress"));
        // The timer is a child of the spinner, so it ends when the step holding the spinner is
        // deleted, and no one has to stop it. It starts at once and needs no call from outside.
        auto* timer = new QTimer(this);
        timer->setInterval(80);
        QObject::connect(timer, &QTimer::timeout, this, [this] {
            // One step is 30 degrees, the distance between two of the twelve spokes, so each tick
            // moves the pattern on by exactly one spoke. A full turn takes 12 x 80 = 960
            // milliseconds.
            m_angle = (m_angle + 30) % 360;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(8, 8);
        p.rotate(m_angle);
        for (int i = 0; i < 12; ++i) {
            QColor c = QApplication::palette().color(QPalette::WindowText);
            // The opacity climbs from 0.15 at the first spoke to 0.85 at the last. Spokes are laid
            // out clockwise, and the angle grows clockwise too, so the brightest one leads and the
            // faint ones trail behind it.
            c.setAlphaF(0.15 + 0.7 * i / 11.0);
            p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -4), QPointF(0, -7));
            p.rotate(30);
        }
    }

private:
    int m_angle = 0;
};

// The card that frames a step's middle part, with a soft shadow drawn around it (no graphics
// effect: the spinner inside the card repaints often, and an effect would blur the card anew each
// time).
class Card final : public QWidget {
public:
    // The room kept free around the card for its shadow. The width, the painting and the content
    // margins in stepCard all use it, so a new value reaches all three.
    static constexpr int kShadow = 4;

    explicit Card(QWidget* parent = nullptr) : QWidget(parent) {
        // The card takes its full width, so that wrapped lines inside it get their height.
        setFixedWidth(430 + 2 * kShadow);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The card is shifted up by 2 within the widget, because its shadow falls 2 lower than the
        // card. That leaves insets of 4 at the sides, 2 at the top and 6 at the bottom.
        const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow - 2, -kShadow, -kShadow - 2);
        p.setPen(Qt::NoPen);
        // Nested faint layers add up to a soft edge: the outermost is painted alone, and nearer
        // the card up to four overlap. At i = 4 the layer grows by 4 at the sides, 2 at the top
        // and 6 at the bottom, which is exactly the widget's rectangle, so nothing is clipped.
        for (int i = kShadow; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 5));
            p.drawRoundedRect(card.adjusted(-i, -i + 2, i, i + 2), 16 + i, 16 + i);
        }
        QColor fill = QApplication::palette().color(QPalette::Base);
        fill.setAlphaF(0.78);
        QColor edge = QApplication::palette().color(QPalette::WindowText);
        edge.setAlphaF(0.08);
        p.setPen(QPen(edge, 1));
        p.setBrush(fill);
        // The half-unit inset puts the centre of the 1-wide edge line in the middle of a pixel, so
        // it is drawn sharp rather than spread over two.
        p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
};

// Plain format shows text such as a path or an error message character for character; QLabel's
// default would treat anything that looks like markup as rich text. The object name matters for
// more than lookup: the style sheet in rebuild picks out the keycaps by it. Without a parent, the
// label belongs to the widget whose layout it later joins.
QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setObjectName(objectName);
    return label;
}

// Changes the text colour alone, on a copy of the label's own palette. The style sheet set in
// rebuild gives labels no colour; such a rule there would win over this one.
void setColor(QLabel* label, const QColor& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

QFont scaledFont(double factor, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    // A QFont is sized either in points or in pixels, and the unused measure reads -1, so the one
    // in use has to be scaled. 10 points at 1.55 become 15.5; 13 pixels at 0.85 become 11, because
    // pixel sizes are whole numbers and the fraction is cut off.
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * factor);
    else
        f.setPixelSize(static_cast<int>(f.pixelSize() * factor));
    f.setWeight(weight);
    return f;
}

// Returns a block without a parent; the layout it is added to takes it over. The steps add it at
// full width rather than centred by alignment, so the wrapped lines have a width to wrap to.
QWidget* introBlock(const QString& title, const QString& description) {
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    QLabel* t = plainLabel(title, QStringLiteral("stepTitle"));
    t->setFont(scaledFont(1.55, QFont::Bold));
    t->setAlignment(Qt::AlignHCenter);
    t->setWordWrap(true);
    QLabel* d = plainLabel(description, QStringLiteral("stepDescription"));
    d->setAlignment(Qt::AlignHCenter);
    d->setWordWrap(true);
    setColor(d, secondaryColor());
    // This margin comes on top of the 28 from stepStack, so the description is set in by 72 on
    // each side and wraps earlier than the title.
    d->setContentsMargins(44, 0, 44, 0);
    layout->addWidget(t);
    layout->addWidget(d);
    return block;
}

// The card with its content stack: 18 points of padding on every side.
Card* stepCard(QLayout* content) {
    auto* card = new Card;
    // The margins count from the widget's edge, so the shadow's room is added to the 18, along
    // with the 2 by which the card is shifted. The top gives 20 - 2 = 18 inside the card, the
    // bottom 24 - 6 = 18 and the sides 22 - 4 = 18.
    content->setContentsMargins(18 + Card::kShadow, 18 + Card::kShadow - 2, 18 + Card::kShadow,
                                18 + Card::kShadow + 2);
    card->setLayout(content);
    return card;
}

QPushButton* button(const QString& text, const QString& objectName, bool primary) {
    // An ampersand is shown as itself, never as a mnemonic mark.
    auto* b = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
    b->setObjectName(objectName);
    // The accessible name takes the text without the doubled ampersand: for "Reset & Relaunch" the
    // button holds "Reset && Relaunch", which a screen reader should not be given.
    b->setAccessibleName(text);
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(34);
    if (primary) {
        // This property has two readers: the style sheet, which colours the button by it, and
        // rebuild, which looks for it to place the keyboard focus. It is set before the button is
        // first shown, since a style sheet does not react to later changes of a property by
        // itself.
        b->setProperty("primaryAction", true);
        b->setDefault(true);
    }
    return b;
}

// The buttons have no parent until the returned row is added to a step's layout, so the caller has
// to add it.
QHBoxLayout* actionRow(QPushButton* secondary, QPushButton* primary) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch();
    row->addWidget(secondary);
    row->addWidget(primary);
    row->addStretch();
    return row;
}

QWidget* locationRow(const QString& label, const QString& value, const QString& objectName) {
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    QLabel* caption = plainLabel(label.toUpper(), objectName + QStringLiteral("Label"));
    caption->setFont(scaledFont(0.85, QFont::DemiBold));
    setColor(caption, secondaryColor());
    QLabel* text = plainLabel(value, objectName);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(scaledFont(0.9).pointSizeF());
    text->setFont(mono);
    // Selecting with the mouse lets the user copy the path.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setWordWrap(true);
    text->setAccessibleName(label);
    layout->addWidget(caption);
    layout->addWidget(text);
    return row;
}

QLabel* keycap(const QString& token) {
    QLabel* cap = plainLabel(token, QStringLiteral("keycap"));
    cap->setAlignment(Qt::AlignCenter);
    // A single letter gets a square cap of 28, while a longer token such as "Ctrl" widens it as
    // far as its text and the style sheet's padding need.
    cap->setMinimumSize(28, 28);
    QFont f = QApplication::font();
    f.setWeight(QFont::Medium);
    cap->setFont(f);
    return cap;
}

QWidget* shortcutRow(const QStringList& tokens, const QString& title, const QString& subtitle,
                     const QString& objectName) {
    auto* row = new QWidget;
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* caps = new QHBoxLayout;
    caps->setSpacing(3);
    // One cap for each token, in the order given. With an empty list the row still stands, with
    // just the two texts in it.
    for (const QString& token : tokens) caps->addWidget(keycap(token));
    layout->addLayout(caps);
    layout->addSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* t = plainLabel(title, QStringLiteral("shortcutTitle"));
    QFont f = QApplication::font();
    f.setWeight(QFont::Medium);
    t->setFont(f);
    QLabel* s = plainLabel(subtitle, QStringLiteral("shortcutSubtitle"));
    s->setFont(scaledFont(0.85));
    setColor(s, secondaryColor());
    texts->addWidget(t);
    texts->addWidget(s);
    layout->addLayout(texts);
    layout->addStretch();
    return row;
}

// The stretches at both ends keep the spinner and its text together in the middle. The row carries
// the given object name and its label the same name with "Text" added, so the two can be told
// apart in a search.
QWidget* progressLine(const QString& text, const QString& objectName) {
    auto* row = new QWidget;
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addStretch();
    layout->addWidget(new Spinner);
    QLabel* label = plainLabel(text, objectName + QStringLiteral("Text"));
    label->setFont(scaledFont(0.9));
    setColor(label, secondaryColor());
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

// The step functions cast the layout of this widget to QVBoxLayout without a check, so it must
// remain one.
QWidget* stepStack(int spacing, const QString& objectName) {
    auto* step = new QWidget;
    step->setObjectName(objectName);
    auto* layout = new QVBoxLayout(step);
    layout->setContentsMargins(28, 0, 28, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignHCenter);
    return step;
}

// An aligned widget keeps its preferred width instead of being stretched to the column. This suits
// icons and spinners of fixed size; a card goes through addCard instead.
void addCentered(QVBoxLayout* layout, QWidget* widget) {
    layout->addWidget(widget, 0, Qt::AlignHCenter);
}

// A card centred between stretches rather than by alignment, so that the height its wrapped lines
// need at its width reaches the layout.
void addCard(QVBoxLayout* layout, QWidget* card) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    row->addWidget(card);
    row->addStretch();
    layout->addLayout(row);
}

}  // namespace

// Builds the current step anew from the view's fields; labels and buttons of an existing step are
// not updated in place, so a changed field shows after the next call. The frame with the style
// sheet and the caption is made on the first call and kept. The argument asks for a fade, which is
// given only when the window is already visible.
void OnboardingView::rebuild(bool slide) {
    if (!m_root) {
        // One style sheet for the window, parsed once: the step views are rebuilt often.
        setStyleSheet(QStringLiteral(
            "QPushButton { background: palette(button); color: palette(button-text); "
            "border: 1px solid palette(mid); border-radius: 7px; padding: 6px 16px; }"
            "QPushButton:hover { background: palette(light); }"
            "QPushButton:pressed { background: palette(midlight); }"
            "QPushButton:focus { border: 2px solid #2f76d2; }"
            "QPushButton[primaryAction=\"true\"] { background: #2f76d2; color: white; "
            "border: 1px solid #2764b4; padding: 6px 18px; font-weight: 600; }"
            "QPushButton[primaryAction=\"true\"]:hover { background: #3a82de; }"
            "QPushButton[primaryAction=\"true\"]:pressed { background: #2563b0; }"
            "QPushButton[primaryAction=\"true\"]:focus { border: 2px solid #163e73; }"
            "QPushButton[primaryAction=\"true\"]:disabled { background: #a9c4e6; "
            "border-color: #a9c4e6; }"
            "QLabel#keycap { background: palette(button); border: 1px solid palette(mid); "
            "border-radius: 6px; padding: 0 6px; }"));
        m_root = new QVBoxLayout(this);
        m_root->setContentsMargins(0, 24, 0, 28);
        m_root->setSpacing(0);
        auto* caption = plainLabel(QString(), QStringLiteral("stepCaption"));
        QFont f = scaledFont(0.85, QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        caption->setFont(f);
        setColor(caption, secondaryColor());
        caption->setAlignment(Qt::AlignHCenter);
        m_caption = caption;
        m_root->addWidget(caption);
        // Two equal stretches share the spare height and hold the step in the middle. The layout
        // now has the caption at index 0 and the stretches at 1 and 2, an order the insertion
        // below depends on.
        m_root->addStretch(1);
        m_root->addStretch(1);
    }
    // The pointer is stored as a plain QWidget, but it is always set to the label made above,
    // which is what makes the cast valid.
    static_cast<QLabel*>(m_caption.data())->setText(stepCaption(m_flow.currentState).toUpper());
    if (m_content) {
        // The old step must leave the layout before the new one goes in, so that the positions are
        // again caption, stretch, stretch. It is hidden as well, because a widget without a parent
        // counts as a window of its own.
        m_root->removeWidget(m_content);
        m_content->hide();
        // Out of the tree at once; deleted once the event that led here (a click on one of its
        // buttons) has returned.
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    QWidget* content = makeStepContent();
    m_content = content;
    // Index 2 is the place between the two stretches. At 1 or at 3 the step would be pushed to one
    // end of the window.
    m_root->insertWidget(2, content);
    // The step's main action has the keyboard focus: Space presses it.
    for (QPushButton* b : content->findChildren<QPushButton*>()) {
        if (b->property("primaryAction").toBool() && b->isEnabled()) {
            b->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    if (slide && isVisible()) {
        // The new step fades in over a quarter of a second.
        auto* fade = new QGraphicsOpacityEffect(content);
        // The opacity is zero before the effect is attached, so the new step is not seen at full
        // strength for a frame before the animation begins.
        fade->setOpacity(0.0);
        content->setGraphicsEffect(fade);
        // The animation is a child of the step, and the step is also the receiver of the
        // connection below. If another rebuild replaces the step in the middle of the fade, both
        // go with it and the lambda cannot run on a deleted widget.
        auto* animation = new QPropertyAnimation(fade, "opacity", content);
        animation->setDuration(250);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        // Removing the effect also deletes it. From then on the step paints directly again, and a
        // spinner's frequent repaints no longer pass through an effect.
        QObject::connect(animation, &QPropertyAnimation::finished, content,
                         [content] { content->setGraphicsEffect(nullptr); });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

QWidget* OnboardingView::makeStepContent() {
    switch (m_flow.currentState) {
        case State::installRequired:
            return installStep();
        case State::readyForFirstCapture:
            return firstCaptureStep();
        // These three states share one view; permissionStep and permissionActions look at the
        // state again to choose the icon and the buttons.
        case State::grantScreenRecording:
        case State::waitingForSettingsReturn:
        case State::repairStalePermissionRecord:
            return permissionStep();
        case State::completed:
            return readyStep();
    }
    // Reached only if the state holds a value outside the enumeration. With no default in the
    // switch, the compiler can warn when a new state has no case.
    return readyStep();
}

QWidget* OnboardingView::installStep() {
    QWidget* step = stepStack(22, QStringLiteral("installStep"));
    auto* layout = static_cast<QVBoxLayout*>(step->layout());
    addCentered(layout, new StepIcon(kOrange, Symbol::arrowDownApp));
    layout->addWidget(introBlock(
        QStringLiteral("Install Tavrine in Applications"),
        QStringLiteral("Finish the install first so the login item, updates, and the "
                       "first-launch experience all stay attached to the same app copy.")));
    auto* content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(locationRow(QStringLiteral("Current location"), bundlePath(),
                                   QStringLiteral("currentLocation")));
    content->addWidget(locationRow(QStringLiteral("Recommended location"), installedBundlePath(),
                                   QStringLiteral("recommendedLocation")));
    // The two locations are shown in every install state. Only a running move adds the progress
    // line, and only a failed one adds its message, which is shown as stored; any other kind adds
    // nothing.
    if (m_installState.kind == AppInstallState::Kind::moving) {
        content->addWidget(
            progressLine(QStringLiteral("Moving Tavrine and relaunching the installed copy…"),
                         QStringLiteral("moveProgress")));
    } else if (m_installState.kind == AppInstallState::Kind::moveFailed) {
        QLabel* failure = plainLabel(m_installState.message, QStringLiteral("moveFailure"));
        failure->setWordWrap(true);
        failure->setFont(scaledFont(0.9));
        // Plain orange is hard to read as small text. A factor of 140 divides the brightness by
        // 1.4, so 255, 149, 0 becomes roughly 182, 106, 0.
        setColor(failure, kOrange.darker(140));
        content->addWidget(failure);
    }
    addCard(layout, stepCard(content));
    QPushButton* quit = button(QStringLiteral("Quit"), QStringLiteral("quitButton"), false);
    QPushButton* move = button(QStringLiteral("Move to Applications"),
                               QStringLiteral("moveToApplicationsButton"), true);
    connect(quit, &QPushButton::clicked, this, [this] { quitApplication(); });
    connect(move, &QPushButton::clicked, this, [this] { moveToApplications(); });
    layout->addLayout(actionRow(quit, move));
    return step;
}

QWidget* OnboardingView::firstCaptureStep() {
    QWidget* step = stepStack(20, QStringLiteral("firstCaptureStep"));
    auto* layout = static_cast<QVBoxLayout*>(step->layout());
    const QIcon icon = QApplication::windowIcon();
    // Without an application icon the step starts with its title, rather than with an empty
    // square.
    if (!icon.isNull()) {
        QLabel* image = plainLabel(QString(), QStringLiteral("appIcon"));
        // The ratio asks for enough pixels for the screen: at 2.0 the 84-unit icon is requested as
        // 168 pixels. An icon that has no such size may return less, and the scaled contents then
        // stretch it to the fixed square.
        image->setPixmap(icon.pixmap(QSize(84, 84), devicePixelRatioF()));
        image->setFixedSize(84, 84);
        image->setScaledContents(true);
        auto* shadow = new QGraphicsDropShadowEffect(image);
        shadow->setColor(QColor(0, 0, 0, static_cast<int>(0.12 * 255)));
        shadow->setBlurRadius(20);
        shadow->setOffset(0, 4);
        image->setGraphicsEffect(shadow);
        // The icon's entrance: small and clear until the window has appeared.
        image->setProperty("iconScale", m_iconAppeared ? 1.0 : 0.7);
        image->setProperty("iconOpacity", m_iconAppeared ? 1.0 : 0.0);
        // A hidden widget takes up no room in its layout, so the title stands at the top until the
        // icon is shown.
        if (!m_iconAppeared) image->setVisible(false);
        addCentered(layout, image);
    }
    layout->addWidget(introBlock(
        QStringLiteral("Take your first screenshot"),
        QStringLiteral("Start with one capture. X11 needs no Screen Recording permission, so "
                       "Tavrine gets you straight into capture mode.")));
    struct Row {
        ShortcutName name;
        const char* fallback;
        const char* title;
        const char* subtitle;
    };
    // The rows appear in this order. The fallback texts take the same way through keycapTokens as
    // stored shortcuts do, so they have to be written in the same form.
    const Row rows[] = {
        {ShortcutName::captureArea, "Ctrl+Alt+C", "Capture Area", "Select any region"},
        {ShortcutName::captureWindow, "Ctrl+Alt+W", "Capture Window", "Click any window"},
        {ShortcutName::captureFullscreen, "Ctrl+Alt+F", "Capture Full Screen", "Entire display"},
    };
    auto* content = new QVBoxLayout;
    content->setSpacing(12);
    for (const Row& row : rows) {
        // The store is not a required dependency and may be null, so the pointer is passed on
        // without being used here, together with the row's fallback.
        const QString text =
            shortcutDisplayText(m_deps.shortcuts, row.name, QString::fromUtf8(row.fallback));
        content->addWidget(shortcutRow(
            keycapTokens(text), QString::fromUtf8(row.title), QString::fromUtf8(row.subtitle),
            QStringLiteral("shortcutRow_") + shortcutNameText(row.name)));
    }
    addCard(layout, stepCard(content));
    QPushButton* notNow = button(QStringLiteral("Not Now"), QStringLiteral("notNowButton"), false);
    QPushButton* take = button(QStringLiteral("Take Your First Screenshot"),
                               QStringLiteral("takeFirstScreenshotButton"), true);
    connect(notNow, &QPushButton::clicked, this, [this] { dismissOnboarding(); });
    connect(take, &QPushButton::clicked, this, [this] { startFirstCapture(); });
    layout->addLayout(actionRow(notNow, take));
    return step;
}

QWidget* OnboardingView::readyStep() {
    QWidget* step = stepStack(18, QStringLiteral("readyStep"));
    auto* layout = static_cast<QVBoxLayout*>(step->layout());
    addCentered(layout, new StepIcon(kGreen, Symbol::checkmarkCircle));
    // The flag is read while the step is being built and chooses both texts. The ready step
    // therefore has two readings: a first run whose capture is about to start, and a later visit
    // that just confirms the state. The settings pointer is used unchecked, since the constructor
    // refuses to go on without it.
    const bool completedBefore = m_deps.settings->hasCompletedOnboarding();
    // X11 asks for no permission: nothing was granted or repaired, capturing simply works.
    QLabel* title = plainLabel(completedBefore ? QStringLiteral("Capturing works")
                                               : QStringLiteral("Starting your first capture…"),
                               QStringLiteral("stepTitle"));
    title->setFont(scaledFont(1.55, QFont::Bold));
    title->setAlignment(Qt::AlignHCenter);
    QLabel* subtitle =
        plainLabel(completedBefore ? QStringLiteral("X11 needs no Screen Recording permission.")
                                   : QStringLiteral("The overlay will appear in a moment."),
                   QStringLiteral("stepDescription"));
    subtitle->setAlignment(Qt::AlignHCenter);
    setColor(subtitle, secondaryColor());
    layout->addWidget(title);
    layout->addWidget(subtitle);
    // The step has a spinner and no buttons, so the user has nothing to press here.
    addCentered(layout, new Spinner);
    return step;
}

QWidget* OnboardingView::permissionStep() {
    QWidget* step = stepStack(20, QStringLiteral("permissionStep"));
    auto* layout = static_cast<QVBoxLayout*>(step->layout());
    // The large icon follows the flow state, while the smaller symbol in the card follows the
    // detail of the presentation. The two are chosen apart from each other and can change
    // separately. The default covers the state that asks for the grant.
    switch (m_flow.currentState) {
        case State::waitingForSettingsReturn:
            addCentered(layout, new StepIcon(kBlue, Symbol::circlePath));
            break;
        case State::repairStalePermissionRecord:
            addCentered(layout, new StepIcon(kOrange, Symbol::warningTriangle));
            break;
        default:
            addCentered(layout, new StepIcon(accentColor(), Symbol::lockShieldFill));
            break;
    }
    layout->addWidget(introBlock(permissionTitle(), permissionGuidance()));
    auto* content = new QVBoxLayout;
    content->setSpacing(14);
    // An empty box that permissionStatusCard fills and hands back. It lies inside the painted
    // card, which brings the padding, and for that reason sets its own margins to zero.
    auto* card = new QWidget;
    content->addWidget(permissionStatusCard(card));
    addCard(layout, stepCard(content));
    layout->addLayout(permissionActions());
    return step;
}

// Fills the box given by the caller and returns the same pointer. The presentation is fetched
// once, so the symbol, the texts and the banner all describe the same moment.
QWidget* OnboardingView::permissionStatusCard(QWidget* box) {
    const OnboardingPermissionPresentation p = presentation();
    struct Look {
        Symbol symbol;
        QColor tint;
        QColor message;
        bool centred;
    };
    // Starts with the same look as the notGranted case, so a detail outside the enumeration still
    // gets a complete set of values.
    Look look{Symbol::lockShield, accentColor(), secondaryColor(), true};
    switch (p.detail) {
        case PermissionDetail::working:
            // This case and the repairing one align the message to the left; the others centre it.
            look = {Symbol::checkmarkCircle, kGreen, secondaryColor(), false};
            break;
        case PermissionDetail::grantedNeedsValidation:
            look = {Symbol::scope, kBlue, secondaryColor(), true};
            break;
        case PermissionDetail::needsRelaunch:
            // Details that call for action by the user have the message in a warning colour as
            // well. The orange is darkened for the text but not for the symbol.
            look = {Symbol::arrowClockwise, kOrange, kOrange.darker(140), true};
            break;
        case PermissionDetail::notGranted:
            look = {Symbol::lockShield, accentColor(), secondaryColor(), true};
            break;
        case PermissionDetail::staleRecord:
            look = {Symbol::driveExclamation, kOrange, kOrange.darker(140), true};
            break;
        case PermissionDetail::repairing:
            look = {Symbol::gears, kBlue, secondaryColor(), false};
            break;
        case PermissionDetail::configurationFailed:
            look = {Symbol::warningTriangle, kRed, kRed, true};
            break;
    }
    box->setObjectName(QStringLiteral("permissionStatusCard"));
    box->setProperty("permissionDetail", caseName(p.detail));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addStretch();
    header->addWidget(new SymbolLabel(look.tint, look.symbol));
    QLabel* headline = plainLabel(p.statusHeadline, QStringLiteral("statusHeadline"));
    // The fixed hues are darkened slightly for the headline, so the green 52, 199, 89 becomes
    // about 47, 181, 81. The accent colour is used as the palette gives it. The test compares
    // colour values, so a fixed hue that happens to equal the accent is left as it is too.
    setColor(headline, look.tint == accentColor() ? look.tint : look.tint.darker(110));
    QFont f = QApplication::font();
    f.setWeight(QFont::DemiBold);
    headline->setFont(f);
    header->addWidget(headline);
    if (p.detail == PermissionDetail::repairing) {
        auto* spinner = new Spinner;
        spinner->setObjectName(QStringLiteral("repairingProgress"));
        header->addWidget(spinner);
    }
    header->addStretch();
    layout->addLayout(header);
    QLabel* message = plainLabel(p.statusMessage, QStringLiteral("statusMessage"));
    message->setWordWrap(true);
    message->setAlignment(look.centred ? Qt::AlignHCenter : Qt::AlignLeft);
    setColor(message, look.message);
    layout->addWidget(message);
    // The banner depends on its own flag and not on the detail, so it can go with any of the looks
    // above. The folder's name is read as the card is built.
    if (p.shouldShowStaleRecordBanner) {
        QLabel* banner = plainLabel(
            QStringLiteral("If you moved Tavrine after granting access, open the installed copy "
                           "from ") +
                applicationsDirectory() + QStringLiteral(" before re-checking."),
            QStringLiteral("staleRecordBanner"));
        banner->setWordWrap(true);
        banner->setAlignment(Qt::AlignHCenter);
        banner->setFont(scaledFont(0.9));
        banner->setContentsMargins(4, 0, 4, 0);
        setColor(banner, secondaryColor());
        layout->addWidget(banner);
    }
    return box;
}

// Returns a layout that no widget owns yet; permissionStep adds it to the step, which then becomes
// the parent of the buttons. Each state gets its own set, with at most one primary button, the one
// rebuild gives the focus to.
QLayout* OnboardingView::permissionActions() {
    switch (m_flow.currentState) {
        case State::waitingForSettingsReturn: {
            auto* stack = new QVBoxLayout;
            stack->setSpacing(10);
            // Either flag brings up the progress line. When both are set, the text about
            // validating wins, and the button's label below follows the same flag.
            if (m_isCheckingPermission || m_isAutoValidatingAfterSettings) {
                stack->addWidget(progressLine(m_isAutoValidatingAfterSettings
                                                  ? QStringLiteral("Validating permission…")
                                                  : QStringLiteral("Checking Screen Recording…"),
                                              QStringLiteral("checkingProgress")));
            }
            QPushButton* check =
                button(m_isAutoValidatingAfterSettings ? QStringLiteral("Try Again")
                                                       : QStringLiteral("Check Again"),
                       QStringLiteral("settingsReturnButton"), true);
            // Only a running check disables the button. While the automatic validation is on but
            // no check is under way, "Try Again" stays usable, so the user need not wait for the
            // validation to end.
            check->setEnabled(!m_isCheckingPermission);
            connect(check, &QPushButton::clicked, this, [this] { handleSettingsReturn(); });
            stack->addWidget(check, 0, Qt::AlignHCenter);
            return stack;
        }
        case State::repairStalePermissionRecord: {
            const OnboardingPermissionPresentation p = presentation();
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            row->addStretch();
            // Opening the installed copy is offered for a stale record alone, while the reset
            // button follows a flag of the presentation. The row can therefore hold one, two or
            // three buttons, with the primary one last.
            if (p.detail == PermissionDetail::staleRecord) {
                QPushButton* open = button(QStringLiteral("Open Applications Copy"),
                                           QStringLiteral("openApplicationsCopyButton"), false);
                connect(open, &QPushButton::clicked, this, [this] { openInstalledCopy(); });
                row->addWidget(open);
            }
            if (p.showsResetRelaunchButton) {
                QPushButton* reset = button(QStringLiteral("Reset & Relaunch"),
                                            QStringLiteral("resetRelaunchButton"), false);
                connect(reset, &QPushButton::clicked, this, [this] { resetAndRelaunch(); });
                row->addWidget(reset);
            }
            // The button that runs a check says so.
            const bool checks = p.showsRepairButton || p.showsCheckAgainButton;
            QPushButton* primary =
                button(checks ? QStringLiteral("Check Again") : QStringLiteral("Done"),
                       QStringLiteral("repairPrimaryButton"), true);
            primary->setEnabled(!m_isCheckingPermission);
            // The click leads to repairPrimaryAction whether the button says "Check Again" or
            // "Done". The presentation read here decides the label and is not handed over.
            connect(primary, &QPushButton::clicked, this, [this] { repairPrimaryAction(); });
            row->addWidget(primary);
            row->addStretch();
            return row;
        }
        // Covers the state that asks for the grant. Neither button depends on a flag here, so the
        // primary one is enabled and takes the focus.
        default: {
            QPushButton* notNow =
                button(QStringLiteral("Not Now"), QStringLiteral("notNowButton"), false);
            QPushButton* grant = button(QStringLiteral("Grant Screen Recording"),
                                        QStringLiteral("grantScreenRecordingButton"), true);
            connect(notNow, &QPushButton::clicked, this, [this] { dismissOnboarding(); });
            connect(grant, &QPushButton::clicked, this, [this] { requestScreenRecording(); });
            return actionRow(notNow, grant);
        }
    }
}

}  // namespace tavrine
