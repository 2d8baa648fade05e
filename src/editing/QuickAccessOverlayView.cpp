/*
 * Draws and runs the inside of the quick-access panel: a row of action buttons, a "More" button
 * with a popup menu for the rest, and a background that drags the window. Changes in AppState lead
 * to rebuild(), which derives a layout from the screenshot's file, findings and phase, compares it
 * with m_shown and replaces buttons and menu entries where they differ. A change that arrives
 * while the menu is open waits in m_rebuildPending. Picks from row and menu leave through the same
 * callback, and hovering goes through reportHover(), which passes on changes only.
 */
#include "editing/QuickAccessOverlayView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/ui/AccessibleMenus.h"

namespace tavrine {

namespace {

const QColor kDotColour(255, 149, 0);

// Symbols and labels take their colour from the palette, so they follow a light or dark theme.
QColor primaryColour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

// Eight corners 45 degrees apart, alternating between the outer and the inner radius, give four
// points. The angle starts at 90 degrees and y is subtracted because it grows downwards, so the
// first tip points up: centre (6.5, 9.5) with outer radius 6.2 puts it at (6.5, 3.3).
QPainterPath star(QPointF centre, double outer, double inner) {
    QPainterPath path;
    for (int i = 0; i < 8; ++i) {
        const double radius = i % 2 == 0 ? outer : inner;
        const double angle = M_PI / 2 + i * M_PI / 4;
        const QPointF p(centre.x() + radius * std::cos(angle),
                        centre.y() - radius * std::sin(angle));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

// Draws one of the panel's symbols into a 16 x 16 box scaled to `box`. `background` fills shapes
// that stand in front of others.
void paintSymbol(QPainter& p, const QString& symbol, const QRectF& box, const QColor& colour,
                 const QColor& background) {
    // Pen, brush and transform all change below, so the caller's are saved and put back at the
    // end. The pen scales with the box: its width of 1.5 becomes about 1.1 pixels in a 12-pixel
    // box. A name that matches no branch draws nothing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / 16.0, box.height() / 16.0);
    QPen pen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (symbol == QLatin1String("doc.on.doc")) {
        p.drawRoundedRect(QRectF(1.5, 1.0, 8.5, 10.5), 1.8, 1.8);
        // The front sheet is filled so that it hides the lines of the sheet behind it.
        p.setBrush(background);
        p.drawRoundedRect(QRectF(5.5, 4.5, 8.5, 10.5), 1.8, 1.8);
    } else if (symbol == QLatin1String("square.and.arrow.down")) {
        p.drawPolyline(QPolygonF(
            {{4.5, 6.5}, {2.0, 6.5}, {2.0, 15.0}, {14.0, 15.0}, {14.0, 6.5}, {11.5, 6.5}}));
        p.drawLine(QPointF(8, 0.8), QPointF(8, 10.5));
        p.drawPolyline(QPolygonF({{5.0, 7.8}, {8.0, 10.8}, {11.0, 7.8}}));
    } else if (symbol == QLatin1String("doc.text")) {
        p.drawRoundedRect(QRectF(2.5, 1.0, 11.0, 14.0), 2.0, 2.0);
        // The last of the three lines, at y 11, ends at x 9 instead of 11, like the end of a
        // paragraph.
        for (double y : {5.0, 8.0, 11.0}) p.drawLine(QPointF(5.0, y), QPointF(y > 10 ? 9 : 11, y));
    } else if (symbol == QLatin1String("quote.closing")) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        for (double x : {4.2, 10.8}) {
            p.drawEllipse(QPointF(x, 6.0), 2.7, 2.7);
            QPainterPath tail;
            tail.moveTo(x + 2.6, 6.2);
            tail.quadTo(x + 2.6, 11.5, x - 2.2, 13.2);
            tail.quadTo(x + 0.4, 10.5, x - 0.3, 7.8);
            tail.closeSubpath();
            p.drawPath(tail);
        }
    } else if (symbol == QLatin1String("pencil.tip")) {
        // Drawn lying flat with its point to the left. Qt turns clockwise for positive angles, so
        // -45 degrees brings the point to the lower left, near (2.2, 13.8).
        p.translate(8, 8);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-3.5, -2.6, 10.5, 5.2), 1.0, 1.0);
        p.drawLine(QPointF(4.2, -2.6), QPointF(4.2, 2.6));
        QPainterPath tip;
        tip.moveTo(-3.5, -2.6);
        tip.lineTo(-8.2, 0);
        tip.lineTo(-3.5, 2.6);
        p.drawPath(tip);
        p.setBrush(colour);
        p.drawEllipse(QPointF(-7.2, 0), 0.8, 0.8);
    } else if (symbol == QLatin1String("pin")) {
        // Drawn upright around the centre of the box, then turned clockwise, which takes the
        // needle's end from straight down to the lower left.
        p.translate(8, 8);
        p.rotate(45);
        p.drawRoundedRect(QRectF(-2.6, -7.5, 5.2, 6.0), 1.2, 1.2);
        p.drawLine(QPointF(-4.8, -1.5), QPointF(4.8, -1.5));
        p.drawLine(QPointF(0, -1.5), QPointF(0, 7.8));
    } else if (symbol == QLatin1String("sparkles")) {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawPath(star(QPointF(6.5, 9.5), 6.2, 1.6));
        p.drawPath(star(QPointF(13.0, 3.2), 3.0, 0.8));
        p.drawPath(star(QPointF(13.2, 12.6), 2.0, 0.6));
    } else if (symbol == QLatin1String("eye.slash")) {
        QPainterPath eye;
        // A quadratic curve goes only half the way to its control point: with ends at y 8 and the
        // control at -0.5 the upper lid peaks at 3.75, and the lower one mirrors it at 12.25.
        eye.moveTo(0.8, 8);
        eye.quadTo(8, -0.5, 15.2, 8);
        eye.quadTo(8, 16.5, 0.8, 8);
        p.drawPath(eye);
        p.drawEllipse(QPointF(8, 8), 2.3, 2.3);
        // A wider stroke in the background colour goes first and cuts a gap of (3.6 - 1.5) / 2 =
        // 1.05 units on either side of the slash, so that it stands clear of the eye.
        p.setPen(QPen(background, 3.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(2.2, 14.6), QPointF(13.8, 1.4));
        p.setPen(pen);
        p.drawLine(QPointF(2.2, 14.6), QPointF(13.8, 1.4));
    } else if (symbol == QLatin1String("xmark.circle")) {
        p.drawEllipse(QPointF(8, 8), 6.8, 6.8);
        p.drawLine(QPointF(5.4, 5.4), QPointF(10.6, 10.6));
        p.drawLine(QPointF(10.6, 5.4), QPointF(5.4, 10.6));
    } else if (symbol == QLatin1String("ellipsis.circle")) {
        p.drawEllipse(QPointF(8, 8), 6.8, 6.8);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        for (double x : {4.8, 8.0, 11.2}) p.drawEllipse(QPointF(x, 8), 1.1, 1.1);
    }
    p.restore();
}

// Two sizes let Qt choose the sharper one on dense screens. One pixel is left free on each side,
// so the symbol gets 14 or 30 pixels. The colours are fixed in the pixmaps, so the caller passes
// those of the menu they appear in.
QIcon symbolIcon(const QString& symbol, const QColor& colour, const QColor& background) {
    QIcon icon;
    for (int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintSymbol(painter, symbol, QRectF(1, 1, side - 2, side - 2), colour, background);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QFont sizedFont(const QFont& base, int pixelSize, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The "More" button as assistive tools see it: a button named "More", described by the actions it
// offers, busy while its spinner turns, whose press opens the menu as a click does.
class MoreButtonAccessible final : public QAccessibleWidget {
public:
    explicit MoreButtonAccessible(QuickAccessMoreButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Read from the button at each query, so it agrees with the change event that
        // setSpinning() sends.
        s.busy = more()->isSpinning();
        return s;
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // The press is put first, as the button's main action; doAction() below must know each
        // name added here.
        names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override {
        if (name == pressAction())
            more()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    // The cast holds because the factory below makes this interface for a QuickAccessMoreButton
    // and nothing else.
    QuickAccessMoreButton* more() const { return static_cast<QuickAccessMoreButton*>(widget()); }
};

// Qt asks this factory about other objects too; null leaves them to the other factories and their
// usual interface.
QAccessibleInterface* makeMoreButtonInterface(const QString&, QObject* object) {
    if (auto* more = qobject_cast<QuickAccessMoreButton*>(object))
        return new MoreButtonAccessible(more);
    return nullptr;
}

}  // namespace

// The fields are the title, the short label for the row, the symbol and the identifier used in
// object names. A symbol must be one of the names paintSymbol() knows, or the button stays without
// a picture. There is no default case, so a compiler can warn about an action that is missing
// here; dismiss leaves the switch for the return at the end.
QuickActionPresentation quickActionPresentation(CaptureQuickAction action) {
    switch (action) {
        case CaptureQuickAction::copy:
            return {QStringLiteral("Copy"), QStringLiteral("Copy"), QStringLiteral("doc.on.doc"),
                    QStringLiteral("copy")};
        case CaptureQuickAction::save:
            return {QStringLiteral("Save"), QStringLiteral("Save"),
                    QStringLiteral("square.and.arrow.down"), QStringLiteral("save")};
        case CaptureQuickAction::markdown:
            return {QStringLiteral("Markdown"), QStringLiteral("MD"), QStringLiteral("doc.text"),
                    QStringLiteral("markdown")};
        case CaptureQuickAction::citation:
            return {QStringLiteral("Citation"), QStringLiteral("Quote"),
                    QStringLiteral("quote.closing"), QStringLiteral("citation")};
        case CaptureQuickAction::annotate:
            return {QStringLiteral("Annotate"), QStringLiteral("Annotate"),
                    QStringLiteral("pencil.tip"), QStringLiteral("annotate")};
        case CaptureQuickAction::pin:
            return {QStringLiteral("Pin"), QStringLiteral("Pin"), QStringLiteral("pin"),
                    QStringLiteral("pin")};
        case CaptureQuickAction::beautify:
            return {QStringLiteral("Beautify"), QStringLiteral("Beautify"),
                    QStringLiteral("sparkles"), QStringLiteral("beautify")};
        case CaptureQuickAction::redact:
            return {QStringLiteral("Redact"), QStringLiteral("Redact"), QStringLiteral("eye.slash"),
                    QStringLiteral("redact")};
        case CaptureQuickAction::dismiss:
            break;
    }
    return {QStringLiteral("Dismiss"), QStringLiteral("Dismiss"), QStringLiteral("xmark.circle"),
            QStringLiteral("dismiss")};
}

// Adds what the action applies to, since a screen reader gives the name without the panel around
// it: "Copy" becomes "Copy screenshot".
QString quickActionAccessibleName(CaptureQuickAction action) {
    return quickActionPresentation(action).title + QStringLiteral(" screenshot");
}

// ---- QuickActionButton ----

QuickActionButton::QuickActionButton(CaptureQuickAction action, bool isPrimaryPIIAction,
                                     QWidget* parent)
    : QAbstractButton(parent), m_action(action), m_isPrimaryPIIAction(isPrimaryPIIAction) {
    const QuickActionPresentation look = quickActionPresentation(action);
    setObjectName(QStringLiteral("quick-action-") + look.identifier);
    setText(look.shortLabel);
    setToolTip(look.title);
    setAccessibleName(quickActionAccessibleName(action));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // rebuild() computes the width of the whole panel from this fixed width.
    setFixedSize(kWidth, kHeight);
}

void QuickActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = primaryColour(this);
    const QColor background = palette().color(QPalette::Window);
    if (m_isHovered || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(primary, isDown() ? 0.2 : 0.12));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const QuickActionPresentation look = quickActionPresentation(m_action);
    const QRectF symbolBox(width() / 2.0 - 8, 6, 16, 16);
    // The parts of a symbol that cover others must match what lies behind the button, so under the
    // pointer the fill is darkened along with the tint drawn above.
    paintSymbol(p, look.symbol, symbolBox, primary,
                m_isHovered ? background.darker(106) : background);
    if (m_isPrimaryPIIAction) {
        // The personal-data dot sits on the symbol's top-right corner, a little right and up.
        p.setPen(Qt::NoPen);
        p.setBrush(kDotColour);
        // The dot is 6 across, centred 4 to the right of the box's edge and 3 above its top. With
        // that top at 6 it covers y 0 to 6 and just stays inside the button.
        p.drawEllipse(QRectF(symbolBox.right() + 4 - 3, symbolBox.top() - 3 - 3, 6, 6));
    }
    p.setPen(primary);
    // The short label in one line: a size smaller rather than cut short.
    QFont labelFont = sizedFont(font(), 10, QFont::Medium);
    // Tries 10, 9 and 8 pixels; a label still too wide at 8 is cut with an ellipsis when it is
    // drawn.
    while (labelFont.pixelSize() > 8 &&
           QFontMetrics(labelFont).horizontalAdvance(text()) > width() - 2)
        labelFont.setPixelSize(labelFont.pixelSize() - 1);
    p.setFont(labelFont);
    // Starts where the symbol box ends, at 6 + 16 = 22.
    const QRectF labelBox(0, 22, width(), 11);
    p.drawText(labelBox, Qt::AlignHCenter | Qt::AlignVCenter,
               p.fontMetrics().elidedText(text(), Qt::ElideRight, width() - 2));
}

void QuickActionButton::enterEvent(QEnterEvent* event) {
    m_isHovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void QuickActionButton::leaveEvent(QEvent* event) {
    m_isHovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- QuickAccessMoreButton ----

QuickAccessMoreButton::QuickAccessMoreButton(QWidget* parent) : QToolButton(parent) {
    // The initialiser of a static local runs once, so the factory is installed with the first
    // button and not again for the button of each later panel.
    static const bool describedToAssistiveTools = [] {
        QAccessible::installFactory(&makeMoreButtonInterface);
        return true;
    }();
    (void)describedToAssistiveTools;
    setObjectName(QStringLiteral("quick-access-more"));
    setText(QStringLiteral("More"));
    setToolTip(QStringLiteral("More"));
    setAccessibleName(QStringLiteral("More"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kWidth, kHeight);
    // Each tick turns the spinner by 30 degrees, the distance between two of its twelve spokes, so
    // a full turn takes 12 x 80 = 960 ms.
    m_spin.setInterval(80);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void QuickAccessMoreButton::setSpinning(bool spinning) {
    // A repeated value must not restart the timer or announce a change to assistive tools that did
    // not happen.
    if (m_spinning == spinning) return;
    m_spinning = spinning;
    if (spinning)
        m_spin.start();
    else
        m_spin.stop();
    update();
    // The spinner, to assistive tools: the button is busy while it turns.
    QAccessible::State changed;
    // The flag says which state changed, not its new value. Tools then ask state(), which is why
    // m_spinning is set before the event goes out.
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

// Changes just the description; the menu itself is filled in rebuild(), which must pass the same
// entries here.
void QuickAccessMoreButton::setEntries(const QList<CaptureQuickAction>& entries) {
    setAccessibleDescription(moreButtonDescription(entries));
}

// Pin and Beautify give "More actions: Pin, Beautify".
QString QuickAccessMoreButton::moreButtonDescription(const QList<CaptureQuickAction>& entries) {
    QStringList titles;
    for (CaptureQuickAction action : entries) titles << quickActionPresentation(action).title;
    return QStringLiteral("More actions: ") + titles.join(QStringLiteral(", "));
}

void QuickAccessMoreButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = primaryColour(this);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(primary, underMouse() || isDown() ? 0.14 : 0.08));
    p.drawRoundedRect(QRectF(rect()), 8, 8);

    // Symbol, "More" and, while enrichment runs, the spinner, in one row; tighter while the
    // spinner needs its room.
    const int symbol = m_spinning ? 12 : 14;
    const int gap = m_spinning ? 2 : 4;
    const int spinner = m_spinning ? 9 : 0;
    QFont textFont = sizedFont(font(), 10, QFont::Medium);
    // Measured anew at each call, because the loop below shrinks the font. A label 24 wide takes
    // 14 + 4 + 24 = 42 without the spinner and 12 + 2 + 24 + 2 + 9 = 49 with it.
    auto totalWidth = [&] {
        return symbol + gap + QFontMetrics(textFont).horizontalAdvance(text()) +
               (m_spinning ? gap + spinner : 0);
    };
    // Stops at 8 pixels like the other buttons' labels, but nothing is cut short here if the row
    // is still too wide.
    while (textFont.pixelSize() > 8 && totalWidth() > width() - 4)
        textFont.setPixelSize(textFont.pixelSize() - 1);
    const int textWidth = QFontMetrics(textFont).horizontalAdvance(text());
    double x = (width() - totalWidth()) / 2.0;
    paintSymbol(p, QStringLiteral("ellipsis.circle"),
                QRectF(x, height() / 2.0 - symbol / 2.0, symbol, symbol), primary,
                palette().color(QPalette::Window));
    x += symbol + gap;
    p.setPen(primary);
    p.setFont(textFont);
    p.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    x += textWidth + gap;
    if (m_spinning) {
        // An indeterminate spinner: twelve spokes fading behind the leading one.
        const QPointF centre(x + spinner / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            // Spoke 0 leads at m_angle and the others trail it by 30 degrees each. As y grows
            // downwards, a rising angle turns clockwise.
            const double angle = (m_angle - i * 30) * M_PI / 180.0;
            // Opacity falls from 1 at the leading spoke to 1 - 11 / 13, about 0.15, at the last,
            // so no spoke vanishes.
            p.setPen(QPen(withAlpha(primary, 1.0 - i / 13.0), 1.2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * 2.0,
                       centre + QPointF(std::cos(angle), std::sin(angle)) * 4.4);
        }
    }
}

// ---- QuickAccessOverlayView ----

QuickAccessOverlayView::QuickAccessOverlayView(std::shared_ptr<ProcessedScreenshot> screenshot,
                                               AppState& appState,
                                               std::function<void(CaptureQuickAction)> onAction,
                                               std::function<void(bool)> onHoverChanged,
                                               QWidget* parent)
    : QWidget(parent),
      m_screenshot(std::move(screenshot)),
      m_appState(appState),
      m_onAction(std::move(onAction)),
      m_onHoverChanged(std::move(onHoverChanged)) {
    setObjectName(QStringLiteral("quick-access-overlay"));
    setAccessibleName(QStringLiteral("Quick actions"));
    setAttribute(Qt::WA_Hover);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    m_row->setSpacing(kSpacing);
    m_row->setAlignment(Qt::AlignVCenter);
    // Made once and kept through every rebuild, unlike the action buttons, so its connections and
    // its spinner carry on.
    m_more = new QuickAccessMoreButton(this);
    // The menu has no parent, so the destructor has to delete it.
    m_menu = new QMenu();
    m_menu->setObjectName(QStringLiteral("quick-access-more-menu"));
    m_menu->setAccessibleName(QStringLiteral("More"));
    accessibility::closeMenusWhenAnEntryIsTriggered(m_menu);
    // Opened with popup(), so that no nested event loop runs while the menu is up.
    connect(m_more, &QAbstractButton::clicked, this, [this] {
        // The menu opens above the button, with 4 pixels between them. Its size hint stands in for
        // a height it does not have before it is shown: a button at y 980 and a hint of 190 put
        // its top at 786.
        const QPoint corner = m_more->mapToGlobal(QPoint(0, 0));
        m_menu->popup(QPoint(corner.x(), corner.y() - m_menu->sizeHint().height() - 4));
    });
    // While the menu is open the pointer counts as resting on the panel.
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        m_menuOpen = true;
        reportHover(true);
    });
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        // Cleared first, because reportHover() turns every report into "hovering" while it is set.
        // No leave event can be relied on here, so the pointer's position is asked for.
        m_menuOpen = false;
        m_pointerInside = pointerIsOnView();
        reportHover(m_pointerInside);
        // On a later turn: an entry picked is carried out after the menu hides, and its action
        // must still be there.
        if (m_rebuildPending) rebuildLater();
    });
    // A press on "More" that ended without opening the menu lets a held change through.
    connect(m_more, &QAbstractButton::released, this, [this] {
        // Qt emits released before clicked. The queued rebuild therefore runs after a click has
        // opened the menu, finds m_menuOpen set and goes on waiting.
        if (m_rebuildPending) rebuildLater();
    });
    // Runs while hovering is reported. leaveEvent() can find the pointer still on the panel and
    // keep the hover, and no second leave need follow; this check notices within about a quarter
    // of a second that the pointer has gone.
    m_hoverCheck.setInterval(250);
    connect(&m_hoverCheck, &QTimer::timeout, this, [this] {
        if (m_menuOpen || pointerIsOnView()) return;
        m_pointerInside = false;
        reportHover(false);
    });
    // A change for another screenshot may arrive here as well. rebuild() looks up this view's own
    // id, finds the same layout and returns.
    connect(&m_appState, &AppState::previewPhasesByScreenshotIDChanged, this,
            &QuickAccessOverlayView::rebuild);
    connect(&m_appState, &AppState::piiResultsByScreenshotIDChanged, this,
            &QuickAccessOverlayView::rebuild);
    rebuild();
}

QuickAccessOverlayView::~QuickAccessOverlayView() {
    delete m_menu;
}

// The second place in the row goes to Save until the screenshot has a file, then to Pin, and the
// other one heads the menu. Unsaved without findings gives Copy, Save, Annotate in the row and six
// entries in the menu; saved with findings gives Copy, Pin, Annotate, Redact and five. Either way
// each of the nine actions appears exactly once, which an edit to these lists should keep.
QuickActionLayout QuickAccessOverlayView::actionLayout(
    const ProcessedScreenshot& screenshot, CapturePreviewPhase phase,
    const std::optional<PIIDetectionResult>& piiResult) {
    using A = CaptureQuickAction;
    const bool saved = screenshot.filePath().has_value();
    const A second = saved ? A::pin : A::save;
    const A firstOverflow = saved ? A::save : A::pin;
    // A result for another screenshot, or one with an empty list of detections, counts as no
    // findings.
    const bool hasFindings =
        piiResult && piiResult->screenshotID == screenshot.id() && !piiResult->detections.isEmpty();
    QuickActionLayout layout;
    if (hasFindings) {
        layout.primary = {A::copy, second, A::annotate, A::redact};
        layout.overflow = {firstOverflow, A::beautify, A::markdown, A::citation, A::dismiss};
        layout.emphasizesRedaction = true;
    } else {
        layout.primary = {A::copy, second, A::annotate};
        layout.overflow = {firstOverflow, A::beautify, A::redact,
                           A::markdown,   A::citation, A::dismiss};
    }
    layout.isEnrichmentPending = phase == CapturePreviewPhase::enrichmentPending;
    return layout;
}

// A screenshot without a recorded phase counts as rawPreviewReady, so no spinner turns, and one
// without a result as having no findings.
QuickActionLayout QuickAccessOverlayView::currentActionLayout() const {
    const QUuid id = m_screenshot->id();
    const CapturePreviewPhase phase =
        m_appState.previewPhasesByScreenshotID().value(id, CapturePreviewPhase::rawPreviewReady);
    std::optional<PIIDetectionResult> result;
    const auto& results = m_appState.piiResultsByScreenshotID();
    if (auto it = results.constFind(id); it != results.constEnd()) result = *it;
    return actionLayout(*m_screenshot, phase, result);
}

void QuickAccessOverlayView::rebuild() {
    const QuickActionLayout layout = currentActionLayout();
    // m_shown is empty before the first build and then equals no layout, so the constructor's call
    // gets through.
    if (m_shown == layout) return;
    // The spinner alone changes nothing the user may be pointing at.
    if (m_shown && m_shown->primary == layout.primary && m_shown->overflow == layout.overflow &&
        m_shown->emphasizesRedaction == layout.emphasizesRedaction) {
        m_shown = layout;
        m_more->setSpinning(layout.isEnrichmentPending);
        return;
    }
    // A menu the user opened, or a press on "More" under way, keeps the panel as it is: the row
    // and the menu change once it is over.
    if (m_shown && (m_menuOpen || m_more->isDown())) {
        // m_shown keeps the old layout, so the rebuild that follows still sees the difference.
        m_more->setSpinning(layout.isEnrichmentPending);
        m_rebuildPending = true;
        return;
    }
    m_rebuildPending = false;
    // Worked out before m_shown is overwritten. The width depends on the number of buttons alone:
    // Redact joining the row takes it from three to four, while Pin replacing Save leaves it as it
    // was.
    const bool sizeChanges = !m_shown || m_shown->primary.size() != layout.primary.size();
    m_shown = layout;

    for (QuickActionButton* button : std::as_const(m_buttons)) {
        m_row->removeWidget(button);
        button->hide();
        // Deleted on a later turn, since the click of one of these buttons may have led to this
        // rebuild. Until then it is hidden and out of the row.
        button->deleteLater();
    }
    m_buttons.clear();
    // Taken out here and added again after the new buttons, so that it stays last in the row.
    m_row->removeWidget(m_more);
    for (CaptureQuickAction action : layout.primary) {
        // The dot marks Redact in the row when there are findings; in the menu Redact carries no
        // mark.
        auto* button = new QuickActionButton(
            action, action == CaptureQuickAction::redact && layout.emphasizesRedaction, this);
        connect(button, &QAbstractButton::clicked, this, [this, action] { pick(action); });
        m_row->addWidget(button);
        m_buttons.append(button);
    }
    m_row->addWidget(m_more);
    // Assistive tools list a widget's children in the order they were made: "More", made first,
    // goes after the new buttons, where the eye sees it.
    m_more->raise();
    m_more->setEntries(layout.overflow);

    // Deletes the old entries, which is why a rebuild must not run while the menu is open or an
    // entry is still being carried out.
    m_menu->clear();
    const QColor primary = primaryColour(m_menu);
    const QColor background = m_menu->palette().color(QPalette::Window);
    for (CaptureQuickAction action : layout.overflow) {
        const QuickActionPresentation look = quickActionPresentation(action);
        QAction* entry =
            m_menu->addAction(symbolIcon(look.symbol, primary, background), look.title);
        entry->setObjectName(QStringLiteral("quick-access-menu-") + look.identifier);
        connect(entry, &QAction::triggered, this, [this, action] { pick(action); });
    }
    m_more->setSpinning(layout.isEnrichmentPending);

    const int count = static_cast<int>(layout.primary.size());
    // Both margins, each action button with the gap after it, and "More". The gap after the last
    // action button is the one in front of "More", so none is left over.
    setFixedSize(kMargin * 2 + count * (QuickActionButton::kWidth + kSpacing) +
                     QuickAccessMoreButton::kWidth,
                 kHeight);
    update();
    // Sent last, because the controller answers by reading the new size and moving the panel.
    if (sizeChanges) Q_EMIT layoutChanged();
}

// Several calls may queue up; once the first has brought the layout up to date, the others find
// nothing to change. Calls still waiting when the view is destroyed are dropped by Qt.
void QuickAccessOverlayView::rebuildLater() {
    QMetaObject::invokeMethod(this, &QuickAccessOverlayView::rebuild, Qt::QueuedConnection);
}

void QuickAccessOverlayView::pick(CaptureQuickAction action) {
    // The controller closes the panel during this call but frees it with deleteLater(), so the
    // view and the clicked button live until the click has been dealt with.
    if (m_onAction) m_onAction(action);
}

// Repeats are dropped because the controller restarts its full delay at every report: a second
// "not hovering" would keep the panel up longer. While the menu is open, a report that the pointer
// has left is turned into hovering.
void QuickAccessOverlayView::reportHover(bool hovering) {
    if (m_menuOpen) hovering = true;
    if (hovering == m_reportedHover) return;
    m_reportedHover = hovering;
    if (hovering)
        m_hoverCheck.start();
    else
        m_hoverCheck.stop();
    if (m_onHoverChanged) m_onHoverChanged(hovering);
}

void QuickAccessOverlayView::enterEvent(QEnterEvent* event) {
    m_pointerInside = true;
    reportHover(true);
    QWidget::enterEvent(event);
}

void QuickAccessOverlayView::leaveEvent(QEvent* event) {
    // The window system may report a leave while the pointer still rests on the panel, as when
    // the panel grows and moves under it for a new button, and then no enter; where the pointer
    // really is decides.
    m_pointerInside = pointerIsOnView();
    reportHover(m_pointerInside);
    QWidget::leaveEvent(event);
}

void QuickAccessOverlayView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Kept in screen coordinates, since positions inside the view shift as the window moves under
    // the pointer. Presses on the buttons are taken by the buttons, so a drag starts on the
    // background.
    m_pressAt = event->globalPosition().toPoint();
    m_windowAtPress = window()->pos();
    m_dragging = false;
    event->accept();
}

void QuickAccessOverlayView::mouseMoveEvent(QMouseEvent* event) {
    // Without a left press that began here there is nothing to measure a drag from.
    if (!m_pressAt || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint moved = event->globalPosition().toPoint() - *m_pressAt;
    // Small movements do not count as a drag: with a distance of 10, an offset of (4, 5) adds up
    // to 9 and is ignored. Once dragging, the window follows every move, even back towards the
    // start.
    if (!m_dragging && moved.manhattanLength() < QApplication::startDragDistance()) return;
    m_dragging = true;
    // Added to the position at the press, not to the current one, so errors cannot build up: a
    // window pressed at (1580, 968) and an offset of (-30, -10) give (1550, 958).
    window()->move(m_windowAtPress + moved);
    Q_EMIT dragged();
    event->accept();
}

void QuickAccessOverlayView::mouseReleaseEvent(QMouseEvent* event) {
    // Another button released during a drag is passed on and does not end it.
    if (event->button() != Qt::LeftButton || !m_pressAt) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_pressAt.reset();
    m_dragging = false;
    event->accept();
}

bool QuickAccessOverlayView::pointerIsOnView() const {
    const QPoint local = mapFromGlobal(QCursor::pos());
    if (!rect().contains(local)) return false;
    // The panel's rounded shape, when it has one.
    const QWidget* top = window();
    // The mask is in the window's coordinates, hence mapTo(). An empty one means the window has no
    // shape set and the whole rectangle counts; with the rounded shape a point in the extreme
    // corner is off the panel.
    const QRegion shape = top->mask();
    return shape.isEmpty() || shape.contains(mapTo(top, local));
}

void QuickAccessOverlayView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor background = palette().color(QPalette::Window);
    p.setPen(QPen(withAlpha(primaryColour(this), 0.18), 1));
    p.setBrush(background);
    // Moved in by half a pixel so that the 1-pixel line falls on whole pixels and is not cut at
    // the edge. The radius has to stay equal to that of the window's mask, or the corners of the
    // line would be clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

}  // namespace tavrine
