/*
 * Puts one panel at a time on the screen for a screenshot and takes it down on a timer, a picked
 * action or the next show(). The view inside the panel reports size changes, drags, hovering and
 * picks, the window reports being shown or hidden, and the controller answers with a new placement
 * or a fresh decision about the timer. Callbacks hold the controller weakly, and the signal
 * handlers also compare their panel with m_panel, so signals from a replaced panel change nothing.
 * m_dismissSerial tells a fired timer whether it still counts.
 */
#include "editing/QuickAccessOverlay.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QPainterPath>
#include <QRegion>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "editing/QuickAccessOverlayView.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/x11/OwnWindowRegistry.h"
#include "platform/x11/WindowDesktops.h"

namespace tavrine {

// ---- QuickAccessPanel ----

QuickAccessPanel::QuickAccessPanel(OwnWindowRegistry* registry)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      m_registry(registry) {
    setObjectName(QStringLiteral("QuickAccessPanel"));
    setWindowTitle(QStringLiteral("Quick Actions"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt shows help texts only over the active window, and this one never becomes active.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // The controller frees the panel itself, so closing the window must not delete it, nor count
    // as the last window whose closing ends the application.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    resize(QuickAccessOverlay::initialSize);
    if (m_registry) m_registry->registerWindow(this);
}

QuickAccessPanel::~QuickAccessPanel() {
    if (m_registry) m_registry->unregisterWindow(this);
}

// The view becomes a child and is freed with the panel. It fixes its own size, which the window
// takes over here.
void QuickAccessPanel::setView(QuickAccessOverlayView* view) {
    m_view = view;
    view->setParent(this);
    view->move(0, 0);
    view->show();
    resize(view->size());
}

void QuickAccessPanel::showEvent(QShowEvent* event) {
    // Every mapping (the first, and each return after a capture hid it) puts it on all desktops.
    if (QWindow* window = windowHandle()) showOnAllDesktops(window);
    QWidget::showEvent(event);
    Q_EMIT shownChanged();
}

void QuickAccessPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    Q_EMIT shownChanged();
}

// The radius equals the one the view paints its outline with, and the view's pointer test reads
// this mask, so the cut corners count as outside the panel.
void QuickAccessPanel::resizeEvent(QResizeEvent* event) {
    // Rounded corners without a compositor: the window's shape is the rounded rectangle.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 12, 12);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

// ---- QuickAccessOverlay ----

std::shared_ptr<QuickAccessOverlay> QuickAccessOverlay::make(Dependencies dependencies) {
    // The constructor is private, out of reach of std::make_shared. The shared_ptr made here is
    // what lets weak_from_this() work in show() and in the timer.
    return std::shared_ptr<QuickAccessOverlay>(new QuickAccessOverlay(std::move(dependencies)));
}

QuickAccessOverlay::QuickAccessOverlay(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

QuickAccessOverlay::~QuickAccessOverlay() {
    // No weak pointer to the controller can be locked any more, so nothing set off from here on
    // calls back into it.
    cancelDismissTimer();
    delete m_panel.data();
}

void QuickAccessOverlay::show(std::shared_ptr<ProcessedScreenshot> screenshot) {
    assertMainThread("QuickAccessOverlay::show");
    // Runs before the null check, so a null screenshot just closes the panel that is up. The
    // argument holds its own reference and outlives the reset of m_currentScreenshot.
    dismiss();
    if (!screenshot) return;
    m_currentScreenshot = screenshot;
    m_movedByUser = false;

    auto* panel = new QuickAccessPanel(m_deps.ownWindows);
    std::weak_ptr<QuickAccessOverlay> weakSelf = weak_from_this();
    auto onAction = [weakSelf](CaptureQuickAction action) {
        if (auto self = weakSelf.lock()) self->pick(action);
    };
    auto onHover = [weakSelf](bool hovering) {
        if (auto self = weakSelf.lock()) self->hoverChanged(hovering);
    };
    auto* view = new QuickAccessOverlayView(screenshot, m_deps.appState, std::move(onAction),
                                            std::move(onHover), panel);
    panel->setView(view);
    // The view has already laid itself out once in its constructor, before this connection exists;
    // setView() took over that first size.
    QObject::connect(view, &QuickAccessOverlayView::layoutChanged, panel, [weakSelf, panel] {
        auto self = weakSelf.lock();
        if (!self || self->m_panel != panel) return;
        // Read before the resize. QRect::right() is the last pixel inside, hence the + 1 below: a
        // panel at x 1000 and 320 wide has right() 1319, and grown to 380 it moves to 1320 - 380 =
        // 940.
        const QRect before = panel->geometry();
        panel->resize(panel->view()->size());
        // Where the user put it, it grows and shrinks from its right edge as it does in its
        // corner.
        if (self->m_movedByUser)
            panel->move(before.right() + 1 - panel->width(), before.top());
        else
            self->place();
    });
    QObject::connect(view, &QuickAccessOverlayView::dragged, panel, [weakSelf, panel] {
        auto self = weakSelf.lock();
        if (self && self->m_panel == panel) self->m_movedByUser = true;
    });
    // The 6 s are held while the panel is not on the screen for the user (see updateDismissTimer).
    QObject::connect(panel, &QuickAccessPanel::shownChanged, panel, [weakSelf, panel] {
        auto self = weakSelf.lock();
        if (self && self->m_panel == panel) self->restartDismissTimer();
    });
    QObject::connect(&m_deps.appState, &AppState::isCapturingChanged, panel, [weakSelf, panel] {
        auto self = weakSelf.lock();
        if (self && self->m_panel == panel) self->restartDismissTimer();
    });
    // Set before show(), which emits shownChanged at once: the handler ignores a panel that is not
    // m_panel. The updateDismissTimer() at the end then leaves a timer started by that handler
    // running.
    m_panel = panel;
    m_hovering = false;
    place();
    panel->show();
    panel->raise();
    updateDismissTimer();
}

void QuickAccessOverlay::dismiss() {
    assertMainThread("QuickAccessOverlay::dismiss");
    cancelDismissTimer();
    m_currentScreenshot.reset();
    if (QuickAccessPanel* panel = m_panel.data()) {
        // Cleared before hide(), whose shownChanged would otherwise reach the handler as coming
        // from the current panel.
        m_panel = nullptr;
        panel->hide();
        // A picked action closes the panel from inside one of its buttons.
        panel->deleteLater();
    }
}

void QuickAccessOverlay::hoverChanged(bool hovering) {
    if (!m_panel) return;
    m_hovering = hovering;
    restartDismissTimer();
}

bool QuickAccessOverlay::dismissTimerMayRun() const {
    return m_panel && m_panel->isVisible() && !m_hovering && !m_deps.appState.isCapturing();
}

void QuickAccessOverlay::updateDismissTimer() {
    if (!dismissTimerMayRun())
        cancelDismissTimer();
    else if (!m_dismissTimer.isValid())
        startDismissTimer();
}

void QuickAccessOverlay::restartDismissTimer() {
    cancelDismissTimer();
    updateDismissTimer();
}

QScreen* QuickAccessOverlay::validScreen(QScreen* screen) const {
    if (!screen || !m_deps.screens) return nullptr;
    // Compares pointers without following them, so a screen that is already gone can be asked
    // about.
    return m_deps.screens().contains(screen) ? screen : nullptr;
}

// With 2 screens, a last index of 2 is out of range and a main index of 1 is taken; without a main
// index the answer is 0.
std::optional<qsizetype> QuickAccessOverlay::screenIndex(qsizetype screenCount,
                                                         std::optional<qsizetype> lastCaptureScreen,
                                                         std::optional<qsizetype> mainScreen) {
    auto valid = [screenCount](std::optional<qsizetype> index) {
        return index && *index >= 0 && *index < screenCount;
    };
    if (valid(lastCaptureScreen)) return lastCaptureScreen;
    if (valid(mainScreen)) return mainScreen;
    if (screenCount > 0) return 0;
    return std::nullopt;
}

// An area of 1920 x 1040 at (0, 0) and a panel of 320 x 52 give x = 1920 - 320 - 20 = 1580 and y =
// 1040 - 52 - 20 = 968.
QPoint QuickAccessOverlay::panelOrigin(const QRect& availableGeometry, const QSize& panelSize) {
    return {availableGeometry.x() + availableGeometry.width() - panelSize.width() - edgeInset,
            availableGeometry.y() + availableGeometry.height() - panelSize.height() - edgeInset};
}

void QuickAccessOverlay::place() {
    if (!m_panel) return;
    const QList<QScreen*> screens = m_deps.screens ? m_deps.screens() : QList<QScreen*>();
    auto indexOf = [&screens](QScreen* screen) -> std::optional<qsizetype> {
        if (!screen) return std::nullopt;
        const qsizetype index = screens.indexOf(screen);
        if (index < 0) return std::nullopt;
        return index;
    };
    const auto index = screenIndex(screens.size(), indexOf(m_deps.appState.lastCaptureScreen()),
                                   indexOf(m_deps.mainScreen ? m_deps.mainScreen() : nullptr));
    // Without any screen the panel keeps its initial position.
    if (!index) return;
    m_panel->move(panelOrigin(screens[*index]->availableGeometry(), m_panel->size()));
}

// The serial moves on even when no timer runs: the close may already be posted, where cancelling
// the timer no longer stops it.
void QuickAccessOverlay::cancelDismissTimer() {
    m_dismissTimer.cancel();
    ++m_dismissSerial;
}

void QuickAccessOverlay::startDismissTimer() {
    cancelDismissTimer();
    std::weak_ptr<QuickAccessOverlay> weakSelf = weak_from_this();
    // Read after cancelDismissTimer() has moved it on; an earlier value would be out of date at
    // once and the timer would close nothing.
    const quint64 serial = m_dismissSerial;
    // Points at the scheduler itself, not into m_deps, so the callback can post without a living
    // controller.
    Scheduler* scheduler = &m_deps.scheduler;
    m_dismissTimer = m_deps.scheduler.schedule(dismissDelay, [weakSelf, serial, scheduler] {
        // The close runs on a later turn. By then a newer capture may have its own panel up, or
        // the pointer may have come to rest on this one: a timer cancelled or replaced since it
        // fired closes nothing.
        scheduler->post([weakSelf, serial] {
            auto self = weakSelf.lock();
            if (!self || self->m_dismissSerial != serial || !self->m_panel) return;
            self->dismiss();
        });
    });
}

void QuickAccessOverlay::pick(CaptureQuickAction action) {
    auto screenshot = m_currentScreenshot;
    // Handed over before dismiss() clears the current screenshot. The panel closes even when there
    // is no handler.
    if (action != CaptureQuickAction::dismiss && screenshot && m_deps.handleAction)
        m_deps.handleAction(action, screenshot);
    dismiss();
}

}  // namespace tavrine
