/*
 * Keeps a list of the overlays on screen and spreads the input of one grabbing view over them.
 * windowShown() adds an entry and starts the grab if there is none; from then on eventFilter()
 * sees the grabbing view's events and passes them to routeMouse() or routeKey(), which send copies
 * to other views through deliver(). Hover and drag state live in m_hoverTarget and m_pressTarget
 * and are reset whenever the grab is released. windowHidden() passes key status and grab on to a
 * remaining overlay.
 */
#include "capture/overlay/CaptureOverlayWindowInput.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// One try at once and up to 49 more at 10 ms intervals, so about 490 ms before giving up.
constexpr int kGrabRetryLimit = 50;
constexpr int kGrabRetryIntervalMs = 10;

// The right and bottom edges are excluded, so neighbouring displays share no point: with one
// spanning x 0 to 1920 and the next starting there, 1919.5 is on the first and 1920 on the second.
bool containsHalfOpen(const QRect& r, const QPointF& p) {
    return p.x() >= r.x() && p.x() < r.x() + r.width() && p.y() >= r.y() &&
           p.y() < r.y() + r.height();
}

bool isX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

CaptureOverlayWindowInput& CaptureOverlayWindowInput::shared() {
    // Allocated with new, so it is not destroyed at exit, when a late overlay destructor may still
    // call windowHidden().
    static CaptureOverlayWindowInput* instance = new CaptureOverlayWindowInput();
    return *instance;
}

void CaptureOverlayWindowInput::prune() {
    std::erase_if(m_members, [](const Member& m) { return !m.window || !m.view; });
}

// The result points into m_members and is good only until an entry is added or erased.
CaptureOverlayWindowInput::Member* CaptureOverlayWindowInput::memberFor(const QWidget* window) {
    for (Member& m : m_members)
        if (m.window == window) return &m;
    return nullptr;
}

CaptureOverlayWindowInput::Member* CaptureOverlayWindowInput::memberWithView(const QWidget* view) {
    for (Member& m : m_members)
        if (m.view == view) return &m;
    return nullptr;
}

CaptureOverlayWindowInput::Member* CaptureOverlayWindowInput::memberAt(const QPointF& global) {
    // Tests the whole window rectangle and ignores any mask. Where overlays overlap, the one
    // listed first wins.
    for (Member& m : m_members)
        if (m.window && m.view && containsHalfOpen(m.window->geometry(), global)) return &m;
    return nullptr;
}

void CaptureOverlayWindowInput::windowShown(QWidget* window, QWidget* contentView, bool makeKey,
                                            std::function<void()> didBecomeKey) {
    assertMainThread("CaptureOverlayWindowInput::windowShown");
    prune();
    if (Member* m = memberFor(window)) {
        m->view = contentView;
        m->didBecomeKey = std::move(didBecomeKey);
    } else {
        m_members.push_back(Member{window, contentView, std::move(didBecomeKey)});
    }
    if (!m_grabber) grab(contentView);
    // Key events need a target, so the first overlay becomes key even with makeKey false.
    if (makeKey || !m_key) makeKeyWindow(window);
}

void CaptureOverlayWindowInput::windowHidden(QWidget* window) {
    assertMainThread("CaptureOverlayWindowInput::windowHidden");
    const Member* m = memberFor(window);
    // Worked out before the erase, which invalidates m.
    const bool wasGrabber = m && m->view && m->view == m_grabber;
    std::erase_if(m_members, [window](const Member& x) { return x.window == window; });
    prune();
    if (m_hoverTarget && !memberWithView(m_hoverTarget)) m_hoverTarget = nullptr;
    if (m_pressTarget && !memberWithView(m_pressTarget)) m_pressTarget = nullptr;
    if (m_members.empty()) {
        m_key = nullptr;
        releaseGrab();
        return;
    }
    if (m_key == window || !m_key) makeKeyWindow(m_members.front().window);
    // releaseGrab() also forgets press and hover, so a drag ends when the grab moves. Hiding an
    // overlay that does not hold the grab leaves the grab where it is.
    if (wasGrabber || !m_grabber) {
        releaseGrab();
        Member* key = memberFor(m_key);
        grab(key ? key->view : m_members.front().view);
    }
}

bool CaptureOverlayWindowInput::isKeyWindow(const QWidget* window) const {
    return window && m_key == window;
}

void CaptureOverlayWindowInput::makeKeyWindow(QWidget* window) {
    Member* m = memberFor(window);
    if (!m) return;
    // Set before the callback, so isKeyWindow() is already true inside it.
    m_key = window;
    if (m->didBecomeKey) m->didBecomeKey();
}

void CaptureOverlayWindowInput::releaseAll() {
    m_members.clear();
    m_key = nullptr;
    releaseGrab();
}

void CaptureOverlayWindowInput::grab(QWidget* view) {
    if (!view) return;
    m_grabber = view;
    m_serverMouseGrab = false;
    m_serverKeyboardGrab = false;
    m_grabAttempts = 0;
    view->installEventFilter(this);
    view->grabMouse();
    view->grabKeyboard();
    retryServerGrabs();
}

void CaptureOverlayWindowInput::retryServerGrabs() {
    if (!m_grabber || !isX11()) return;
    QWindow* handle = m_grabber->window()->windowHandle();
    if (!handle) return;
    // Another client may hold a grab for a moment (a window manager's key binding, a menu);
    // keep asking for a short while.
    if (!m_serverMouseGrab) m_serverMouseGrab = handle->setMouseGrabEnabled(true);
    if (!m_serverKeyboardGrab) m_serverKeyboardGrab = handle->setKeyboardGrabEnabled(true);
    if ((m_serverMouseGrab && m_serverKeyboardGrab) || ++m_grabAttempts >= kGrabRetryLimit) return;
    // A pending timer from an earlier holder finds a different m_grabber and stops.
    QPointer<QWidget> grabber = m_grabber;
    QTimer::singleShot(kGrabRetryIntervalMs, this, [this, grabber] {
        if (grabber && grabber == m_grabber) retryServerGrabs();
    });
}

void CaptureOverlayWindowInput::releaseGrab() {
    if (m_grabber) {
        QWidget* view = m_grabber;
        view->removeEventFilter(this);
        view->releaseMouse();
        view->releaseKeyboard();
        if (QWindow* handle = view->window()->windowHandle(); handle && isX11()) {
            handle->setMouseGrabEnabled(false);
            handle->setKeyboardGrabEnabled(false);
        }
    }
    m_grabber = nullptr;
    m_pressTarget = nullptr;
    m_hoverTarget = nullptr;
    // Makes the next updateHover() send its leaves even when the pointer is over no overlay.
    m_hoverKnown = false;
    m_serverMouseGrab = false;
    m_serverKeyboardGrab = false;
}

// The flag lets eventFilter() pass events meant for the grabbing view itself. The previous value
// is restored because a handler may cause a nested delivery, after which the outer one is still
// running.
void CaptureOverlayWindowInput::deliver(QWidget* target, QEvent* event) {
    const bool wasDelivering = m_delivering;
    m_delivering = true;
    QCoreApplication::sendEvent(target, event);
    m_delivering = wasDelivering;
}

void CaptureOverlayWindowInput::updateHover(Member* target, const QPointF& global) {
    QWidget* view = target ? target->view.data() : nullptr;
    if (view == m_hoverTarget && (view || m_hoverKnown)) return;
    // Every other overlay is left, also those the pointer was on before anything was tracked
    // (they still show where it was when they came up).
    std::vector<QPointer<QWidget>> others;
    // Collected first, because a leave handler may show or hide overlays and so change m_members.
    for (const Member& m : m_members)
        if (m.view && m.view != view) others.push_back(m.view);
    for (const auto& other : others) {
        if (!other) continue;
        QEvent leave(QEvent::Leave);
        deliver(other, &leave);
    }
    m_hoverKnown = true;
    m_hoverTarget = view;
    if (view) {
        const QPointF local = view->mapFromGlobal(global);
        QEnterEvent enter(local, local, global);
        deliver(view, &enter);
    }
}

// Returning true swallows the event; false lets the original go on to the grabbing view.
bool CaptureOverlayWindowInput::routeMouse(QObject* watched, QEvent* event) {
    auto* me = static_cast<QMouseEvent*>(event);
    const QPointF global = me->globalPosition();
    Member* under = memberAt(global);
    QWidget* target = nullptr;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Hover comes first, so that a view gets its enter before the press.
            updateHover(under, global);
            target = under ? under->view.data() : nullptr;
            if (target) m_pressTarget = target;
            break;
        case QEvent::MouseMove:
            if (me->buttons() != Qt::NoButton && m_pressTarget) {
                target = m_pressTarget;
            } else {
                updateHover(under, global);
                target = under ? under->view.data() : nullptr;
            }
            break;
        case QEvent::MouseButtonRelease:
            target = m_pressTarget ? m_pressTarget.data() : (under ? under->view.data() : nullptr);
            // buttons() no longer includes the released one: with left and right held, releasing
            // right keeps the drag and releasing left then ends it.
            if (me->buttons() == Qt::NoButton) m_pressTarget = nullptr;
            break;
        default:
            return false;
    }
    // Outside every overlay (a gap between monitors): nobody gets the event.
    if (!target) return true;
    if (target == watched) return false;
    // The original position is relative to the grabbing view. For global x 2000 and a target whose
    // left edge is at 1920, the copy carries local x 80.
    const QPointF local = target->mapFromGlobal(global);
    QMouseEvent copy(event->type(), local, local, global, me->button(), me->buttons(),
                     me->modifiers(), me->pointingDevice());
    deliver(target, &copy);
    return true;
}

bool CaptureOverlayWindowInput::routeKey(QObject* watched, QEvent* event) {
    Member* key = memberFor(m_key);
    QWidget* target = key ? key->view.data() : nullptr;
    if (!target || target == watched) return false;
    auto* ke = static_cast<QKeyEvent*>(event);
    QKeyEvent copy(ke->type(), ke->key(), ke->modifiers(), ke->text(), ke->isAutoRepeat(),
                   static_cast<quint16>(ke->count()));
    deliver(target, &copy);
    return true;
}

bool CaptureOverlayWindowInput::eventFilter(QObject* watched, QEvent* event) {
    if (m_delivering || watched != m_grabber) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            return routeMouse(watched, event);
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return routeKey(watched, event);
        case QEvent::Enter:
        case QEvent::Leave:
            // Under the grab these describe the grab window, not the pointer; hover is tracked
            // from the pointer's position instead.
            return true;
        default:
            // Types not routed above, such as wheel events, reach the grabbing view wherever the
            // pointer is.
            return false;
    }
}

}  // namespace tavrine
