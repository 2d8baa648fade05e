/*
 * Puts a reusable tooltip-like window on screen, sized to its text, and hides it on a timer.
 * showBeside and showOver each hand present() a rectangle that picks the screen and a function
 * that places the notice. present() sizes the window before it calls that function, since the
 * place depends on the size. Both placing functions work on plain rectangles and finish in
 * clampedInto.
 */
#include "platform/ui/BriefNotice.h"

#include <QAccessible>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <functional>

#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

namespace {

// QRect's right() and bottom() are the last pixel inside, hence the + 1: in an area from 0 to 1919
// a notice 420 wide starts at 1500 at most. std::max keeps the bounds in the order std::clamp
// needs when the notice is larger than the area; it then starts at the left or top edge.
QPoint clampedInto(QPoint at, QSize size, const QRect& area) {
    const int x =
        std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    const int y =
        std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    return {x, y};
}

// A point on no screen falls back to the primary one; without any screen the result is empty,
// which present() checks for.
QRect availableAreaAt(QPoint point) {
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// A square around the pointer, where the tray does not say where its icon is.
QRect pointerSquare() {
    constexpr int side = 24;
    return QRect(QCursor::pos() - QPoint(side / 2, side / 2), QSize(side, side));
}

}  // namespace

BriefNotice::BriefNotice(Scheduler& scheduler, OwnWindowRegistry* registry, QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput),
      m_scheduler(scheduler),
      m_registry(registry) {
    setObjectName(QStringLiteral("brief-notice"));
    setWindowTitle(QStringLiteral("Tavrine"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("brief-notice-text"));
    // Texts of other programs (a file's name, an error) are shown as they are, never as markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    QFont font = m_label->font();
    font.setPointSizeF(font.pointSizeF() * 1.15);
    m_label->setFont(font);
    QPalette colours = m_label->palette();
    // paintEvent fills the tooltip background behind the label, so the text takes the matching
    // colour.
    colours.setColor(QPalette::WindowText, palette().color(QPalette::ToolTipText));
    m_label->setPalette(colours);
    row->addWidget(m_label);
    if (m_registry) m_registry->registerWindow(this);
}

BriefNotice::~BriefNotice() {
    // The timer's callback holds a bare `this`, so it must not run after the notice is gone.
    m_hideTimer.cancel();
    if (m_registry) m_registry->unregisterWindow(this);
}

QString BriefNotice::text() const {
    return m_label->text();
}

Milliseconds BriefNotice::durationFor(const QString& text) {
    // 50 characters or fewer get 4000 ms, 80 get 6400, and 125 or more get 10000.
    const qint64 byLength = qint64(text.size()) * 80;
    return Milliseconds(std::clamp<qint64>(byLength, 4000, 10000));
}

QPoint BriefNotice::besidePosition(const QRect& anchor, QSize size, const QRect& area) {
    const int x = anchor.right() + 1 - size.width();
    int y = anchor.bottom() + 1 + kGap;
    // With an anchor from 1050 to 1073 and an area ending at 1079, below would start at 1080, so a
    // notice 40 high goes to 1050 - 6 - 40 = 1004. When above does not fit either, the clamp moves
    // the lower place up, even over the anchor.
    if (y + size.height() > area.bottom() + 1) {
        const int above = anchor.top() - kGap - size.height();
        if (above >= area.top()) y = above;
    }
    return clampedInto(QPoint(x, y), size, area);
}

QPoint BriefNotice::overPosition(const QRect& window, QSize size, const QRect& area) {
    const QPoint at(window.x() + (window.width() - size.width()) / 2,
                    window.bottom() + 1 - kInsetFromBottom - size.height());
    return clampedInto(at, size, area);
}

void BriefNotice::showBeside(const QString& text, const QRect& anchor) {
    const QRect place = anchor.isEmpty() ? pointerSquare() : anchor;
    present(text, place,
            [place](QSize size, const QRect& area) { return besidePosition(place, size, area); });
}

void BriefNotice::showOver(const QString& text, const QWidget* window) {
    if (!window || !window->isVisible()) {
        showBeside(text, QRect());
        return;
    }
    const QRect frame = window->frameGeometry();
    present(text, frame,
            [frame](QSize size, const QRect& area) { return overPosition(frame, size, area); });
}

void BriefNotice::present(const QString& text, const QRect& anchorForScreen,
                          const std::function<QPoint(QSize, const QRect&)>& position) {
    m_label->setText(text);
    // The window's name too, for tools that list windows by name.
    setWindowTitle(text);
    setAccessibleName(text);
    m_label->setAccessibleName(text);
    // One line as far as it goes, then wrapped at the widest.
    const QMargins margins = layout()->contentsMargins();
    const int widest = kMaximumWidth - margins.left() - margins.right();
    // Fixed before adjustSize(), because a wrapped label's height follows from its width. The side
    // margins of 14 leave the text at most 420 - 28 = 392.
    m_label->setFixedWidth(std::min(widest, m_label->fontMetrics().horizontalAdvance(text) + 2));
    adjustSize();
    const QRect area = availableAreaAt(anchorForScreen.center());
    move(area.isEmpty() ? anchorForScreen.topLeft() : position(size(), area));
    show();
    raise();
    update();
    // Read out at once by a screen reader, as an alert is.
    QAccessibleEvent shown(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&shown);
    // The previous text's timer would otherwise hide this one too soon.
    m_hideTimer.cancel();
    m_hideTimer = m_scheduler.schedule(durationFor(text), [this] { hide(); });
}

void BriefNotice::paintEvent(QPaintEvent*) {
    // Square corners: without a compositor, rounded ones would show what lay there before.
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    QColor border = palette().color(QPalette::ToolTipText);
    border.setAlphaF(0.4f);
    p.setPen(border);
    // A one-pixel outline reaches one pixel past the rectangle given, so that is made one smaller
    // to keep the right and bottom edges visible.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace tavrine
