#include "capture/overlay/CountdownOverlay.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include "platform/concurrency/Tasks.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine {

void CountdownState::setCount(int count) {
    if (count == m_count) return;
    m_count = count;
    Q_EMIT countChanged(count);
}

// ---- View ----

CountdownOverlayView::CountdownOverlayView(CountdownState& state, QWidget* parent)
    : QWidget(parent), m_state(state) {
    setFixedSize(kSide, kSide);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_countFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_countFont.setPixelSize(72);
    m_countFont.setWeight(QFont::Bold);
    m_captionFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    m_captionFont.setPixelSize(11);
    m_captionFont.setWeight(QFont::Medium);
    setAccessibleName(QStringLiteral("Capture countdown"));
    connect(&m_state, &CountdownState::countChanged, this, [this] { update(); });
}

QRectF CountdownOverlayView::captionRect() const {
    const QFontMetricsF metrics(m_captionFont);
    const QSizeF text(metrics.horizontalAdvance(kCaption), metrics.height());
    // The caption gets a pill of its own, so it reads on any background.
    const QSizeF pill(text.width() + 16, text.height() + 4);
    const qreal stackHeight = kCircle + kSpacing + pill.height();
    const qreal top = (kSide - stackHeight) / 2 + kCircle + kSpacing;
    return QRectF((kSide - pill.width()) / 2, top, pill.width(), pill.height());
}

QRectF CountdownOverlayView::circleRect() const {
    const qreal stackHeight = kCircle + kSpacing + captionRect().height();
    return QRectF((kSide - kCircle) / 2.0, (kSide - stackHeight) / 2, kCircle, kCircle);
}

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
    painter.drawText(caption, Qt::AlignCenter, kCaption);
}

// ---- Panel ----

CountdownPanel::CountdownPanel(CountdownOverlay& overlay, CountdownState& state)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_overlay(&overlay) {
    assertMainThread("CountdownPanel");
    setObjectName(QStringLiteral("CountdownPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::StrongFocus);
    m_view = new CountdownOverlayView(state, this);
    m_view->move(0, 0);
    setFixedSize(CountdownOverlayView::kSide, CountdownOverlayView::kSide);
    setMask(m_view->shape());
    if (QScreen* main = QGuiApplication::primaryScreen()) {
        const QPointF centre = QRectF(main->availableGeometry()).center();
        move(qRound(centre.x() - CountdownOverlayView::kSide / 2.0),
             qRound(centre.y() - CountdownOverlayView::kSide / 2.0));
    }
    // Live captures must never contain the badge.
    OwnWindowRegistry::shared().registerWindow(this);
}

CountdownPanel::~CountdownPanel() {
    OwnWindowRegistry::shared().unregisterWindow(this);
}

void CountdownPanel::keyPressEvent(QKeyEvent* event) {
    assertMainThread("CountdownPanel::keyPressEvent");
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        QPointer<CountdownOverlay> overlay = m_overlay;
        QTimer::singleShot(0, QCoreApplication::instance(), [overlay] {
            if (overlay) overlay->handleEscape();
        });
        return;
    }
    QWidget::keyPressEvent(event);
}

void CountdownPanel::mousePressEvent(QMouseEvent* event) {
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

CountdownOverlay::~CountdownOverlay() {
    delete m_panel.data();
}

void CountdownOverlay::show(int count, std::function<void()> onCancel) {
    assertMainThread("CountdownOverlay::show");
    dismiss();
    m_onCancel = std::move(onCancel);
    m_state.setCount(count);
    m_panel = new CountdownPanel(*this, m_state);
    m_panel->show();
    m_panel->raise();
}

void CountdownOverlay::dismiss() {
    assertMainThread("CountdownOverlay::dismiss");
    if (m_panel) {
        CountdownPanel* panel = m_panel;
        m_panel = nullptr;
        panel->hide();
        // Closed panels are not reused; it may be delivering the key event that led here.
        panel->deleteLater();
    }
    m_onCancel = nullptr;
}

void CountdownOverlay::handleEscape() {
    auto handler = m_onCancel;
    dismiss();
    if (handler) handler();
}

}  // namespace tavrine
