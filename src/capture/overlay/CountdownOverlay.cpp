/*
 * Shows a small floating badge with the number of seconds left and turns Escape or a click into a
 * cancel. show() clears away any earlier badge, stores the handler, tries to grab Escape and then
 * builds a new panel, while setCount() changes a shared state object whose signal repaints the
 * view. The grabbed key, a key press on the panel and a cancelling click all end in
 * handleEscape(), queued for a later event loop turn because it takes down the panel or grab still
 * delivering the input. Whether Escape is held decides both the caption and what a click does, so
 * the two have to change together.
 */
#include "capture/overlay/CountdownOverlay.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <utility>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"

namespace tavrine {

namespace {

const Logger& countdownLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Countdown"));
    return logger;
}

}  // namespace

void CountdownState::setCount(int count) {
    if (count == m_count) return;
    // Stored before the signal, so a slot that reads count() sees the new number.
    m_count = count;
    Q_EMIT countChanged(count);
}

// ---- View ----

CountdownOverlayView::CountdownOverlayView(CountdownState& state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setFixedSize(kSide, kSide);
    // This promises Qt that paintEvent() covers the whole widget, which is why painting starts
    // with a full fill.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_countFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_countFont.setPixelSize(72);
    m_countFont.setWeight(QFont::Bold);
    m_captionFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_captionFont.setPixelSize(11);
    m_captionFont.setWeight(QFont::Medium);
    setAccessibleName(QStringLiteral("Capture countdown"));
    setAccessibleDescription(m_caption);
    // The view holds only a reference to the state, so the state has to outlive it. The number is
    // read at paint time; several changes before a repaint show just the latest.
    connect(&m_state, &CountdownState::countChanged, this, [this] { update(); });
}

void CountdownOverlayView::setCaption(const QString& caption) {
    if (caption == m_caption) return;
    m_caption = caption;
    setAccessibleDescription(caption);
    update();
}

// Circle, gap and pill are centred as one vertical stack. With a text height of 14 the pill is 18
// high and the stack 120 + 8 + 18 = 146, so the pill starts at (160 - 146) / 2 + 128 = 135 and
// ends at 153, leaving 7 above and below the stack.
QRectF CountdownOverlayView::captionRect() const {
    const QFontMetricsF metrics(m_captionFont);
    const QSizeF text(metrics.horizontalAdvance(m_caption), metrics.height());
    // The caption gets a pill of its own, so it reads on any background.
    const QSizeF pill(text.width() + 16, text.height() + 4);
    const qreal stackHeight = kCircle + kSpacing + pill.height();
    const qreal top = (kSide - stackHeight) / 2 + kCircle + kSpacing;
    return QRectF((kSide - pill.width()) / 2, top, pill.width(), pill.height());
}

// Uses the pill's height for the same stack: in the example of a pill 18 high the circle spans y 7
// to 127, and the pill follows 8 further down.
QRectF CountdownOverlayView::circleRect() const {
    const qreal stackHeight = kCircle + kSpacing + captionRect().height();
    return QRectF((kSide - kCircle) / 2.0, (kSide - stackHeight) / 2, kCircle, kCircle);
}

// Built from the same two rectangles that paintEvent() draws, so outline and picture agree. The
// points are rounded to whole pixels, because a window mask has no partly transparent edge.
QRegion CountdownOverlayView::shape() const {
    QPainterPath path;
    path.addEllipse(circleRect());
    const QRectF caption = captionRect();
    path.addRoundedRect(caption, caption.height() / 2, caption.height() / 2);
    path.setFillRule(Qt::WindingFill);
    return QRegion(path.toFillPolygon().toPolygon());
}

void CountdownOverlayView::paintEvent(QPaintEvent*) {
    assertMainThread("CountdownOverlayView::paintEvent");
    ++m_paintCount;
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.7f));
    painter.drawEllipse(circleRect());
    const QRectF caption = captionRect();
    painter.drawRoundedRect(caption, caption.height() / 2, caption.height() / 2);

    painter.setPen(Qt::white);
    painter.setFont(m_countFont);
    painter.drawText(circleRect(), Qt::AlignCenter, QString::number(m_state.count()));
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.8f));
    painter.setFont(m_captionFont);
    painter.drawText(caption, Qt::AlignCenter, m_caption);
}

// ---- Panel ----

CountdownPanel::CountdownPanel(CountdownOverlay& overlay, CountdownState& state)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_overlay(&overlay) {
    assertMainThread("CountdownPanel");
    setObjectName(QStringLiteral("CountdownPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The overlay decides when the panel is deleted, so closing it must not do so as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Otherwise the badge going away as the last visible window could end the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    m_view = new CountdownOverlayView(state, this);
    m_view->move(0, 0);
    setFixedSize(CountdownOverlayView::kSide, CountdownOverlayView::kSide);
    setMask(m_view->shape());
    if (QScreen* main = QGuiApplication::primaryScreen()) {
        // The centre is taken in floating point because QRect::center() rounds to a whole pixel.
        // An available area of 1920 by 1040 starting at y = 40 has its centre at (960, 560), which
        // puts the badge at (880, 480).
        const QPointF centre = QRectF(main->availableGeometry()).center();
        move(qRound(centre.x() - CountdownOverlayView::kSide / 2.0),
             qRound(centre.y() - CountdownOverlayView::kSide / 2.0));
    }
    // Live captures must never contain the badge.
    OwnWindowRegistry::shared().registerWindow(this);
}

CountdownPanel::~CountdownPanel() {
    // Pairs with the registration in the constructor. A dismissed panel is deleted later, so it
    // stays registered until then.
    OwnWindowRegistry::shared().unregisterWindow(this);
}

void CountdownPanel::setCaption(const QString& caption) {
    m_view->setCaption(caption);
    // Must follow the caption change: shape() measures the new text, and with the old mask a wider
    // caption would be cut off.
    setMask(m_view->shape());
}

void CountdownPanel::showEvent(QShowEvent* event) {
    // The countdown goes on when the user moves to another desktop; so does the badge.
    if (QWindow* window = windowHandle()) showOnAllDesktops(window);
    QWidget::showEvent(event);
}

void CountdownPanel::keyPressEvent(QKeyEvent* event) {
    assertMainThread("CountdownPanel::keyPressEvent");
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // The lambda holds a guarded pointer to the overlay and nothing of the panel, and its
        // context is the application, so the cancel still runs if this panel is deleted first.
        QPointer<CountdownOverlay> overlay = m_overlay;
        QTimer::singleShot(0, QCoreApplication::instance(), [overlay] {
            if (overlay) overlay->handleEscape();
        });
        return;
    }
    QWidget::keyPressEvent(event);
}

void CountdownPanel::mousePressEvent(QMouseEvent* event) {
    QPointer<CountdownOverlay> overlay = m_overlay;
    if (overlay && !overlay->holdsEscape()) {
        // Escape may not reach us: the click is what cancels, as the caption says.
        event->accept();
        QTimer::singleShot(0, QCoreApplication::instance(), [overlay] {
            if (overlay) overlay->handleEscape();
        });
        return;
    }
    // A click gives the badge the keyboard, so that Escape reaches it.
    activateWindow();
    setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

// ---- Overlay ----

const std::shared_ptr<CountdownOverlay>& CountdownOverlay::shared() {
    // Never destroyed: the badge may outlive the application object at exit.
    static const std::shared_ptr<CountdownOverlay> instance(new CountdownOverlay(),
                                                            [](CountdownOverlay*) {});
    return instance;
}

CountdownOverlay::CountdownOverlay() = default;

// Does not run for the shared() instance, whose deleter does nothing. For others the panel is
// deleted here, while m_state, which its view refers to, still exists.
CountdownOverlay::~CountdownOverlay() {
    releaseEscape();
    delete m_panel.data();
}

void CountdownOverlay::setEscapeKeyGrabber(KeyGrabBackend* keys) {
    assertMainThread("CountdownOverlay::setEscapeKeyGrabber");
    // The key has to be let go through the old grabber, so this comes before m_escapeKeys is
    // replaced. The new one is first asked for Escape at the next show().
    releaseEscape();
    if (m_escapeKeys) disconnect(m_escapeKeys, nullptr, this, nullptr);
    m_escapeKeys = keys;
    if (!keys) return;
    connect(keys, &KeyGrabBackend::pressed, this, [this](const KeyChord& chord) {
        if (!m_holdsEscape || chord != escapeChord()) return;
        // From a later turn: the grabber is still delivering the key, and cancelling lets it go.
        QPointer<CountdownOverlay> self(this);
        QTimer::singleShot(0, this, [self] {
            // The badge may have been dismissed between the key press and this turn; then there is
            // nothing to cancel.
            if (self && self->m_panel) self->handleEscape();
        });
    });
    connect(keys, &KeyGrabBackend::grabFailed, this, &CountdownOverlay::onEscapeRefused);
}

bool CountdownOverlay::grabEscape() {
    if (!m_escapeKeys || !m_escapeKeys->isAvailable()) return false;
    // A refusal may come while the grab is asked for (onEscapeRefused), or later.
    m_holdsEscape = true;
    if (!m_escapeKeys->grab(escapeChord())) {
        m_holdsEscape = false;
        countdownLogger().info(
            "Escape cannot be grabbed for the countdown; a click on the "
            "badge cancels it");
    }
    // Not simply true: a refusal signalled during grab() has already cleared the flag. No panel
    // exists at that point, so show() picks the caption from this result.
    return m_holdsEscape;
}

void CountdownOverlay::releaseEscape() {
    // The flag is cleared first, so each successful grab is given back once and repeated calls do
    // nothing.
    if (!std::exchange(m_holdsEscape, false)) return;
    if (m_escapeKeys) m_escapeKeys->ungrab(escapeChord());
}

void CountdownOverlay::onEscapeRefused(const KeyChord& chord) {
    if (!m_holdsEscape || chord != escapeChord()) return;
    countdownLogger().info(
        "Another application holds Escape; a click on the badge cancels the "
        "countdown");
    // Whatever part of the grab was had goes too.
    releaseEscape();
    // For a refusal that comes after show() has built the panel. The flag is already false, so
    // from here on a click cancels, as the new caption says.
    if (m_panel) m_panel->setCaption(CountdownOverlayView::kClickCaption);
}

void CountdownOverlay::show(int count, std::function<void()> onCancel) {
    assertMainThread("CountdownOverlay::show");
    // Has to come before the new handler is stored, since dismiss() clears m_onCancel and lets go
    // of Escape.
    dismiss();
    m_onCancel = std::move(onCancel);
    m_state.setCount(count);
    const bool escapeEverywhere = grabEscape();
    m_panel = new CountdownPanel(*this, m_state);
    m_panel->setCaption(escapeEverywhere ? CountdownOverlayView::kCaption
                                         : CountdownOverlayView::kClickCaption);
    m_panel->show();
    m_panel->raise();
}

void CountdownOverlay::dismiss() {
    assertMainThread("CountdownOverlay::dismiss");
    releaseEscape();
    if (m_panel) {
        CountdownPanel* panel = m_panel;
        // Cleared before hiding, so that code run by the hide finds no badge.
        m_panel = nullptr;
        panel->hide();
        // Closed panels are not reused; it may be delivering the key event that led here.
        panel->deleteLater();
    }
    m_onCancel = nullptr;
}

void CountdownOverlay::handleEscape() {
    // Copied because dismiss() empties m_onCancel. The handler runs last, so a new countdown it
    // starts is not taken down again, and a second call finds no handler left.
    auto handler = m_onCancel;
    dismiss();
    if (handler) handler();
}

}  // namespace tavrine
