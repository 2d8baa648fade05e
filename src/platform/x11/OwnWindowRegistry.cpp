/*
 * Keeps lists of the application's own windows and takes them off the screen and back again around
 * a capture. visibleWindows() makes a snapshot, hide() acts on it and showAgain() restores from
 * the same snapshot, so the caller has to keep it in between. The lists hold QPointers, which turn
 * null when a window is destroyed; such entries are swept out on later calls.
 */
#include "platform/x11/OwnWindowRegistry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QVariant>
#include <algorithm>

namespace tavrine {

OwnWindowRegistry& OwnWindowRegistry::shared() {
    static OwnWindowRegistry registry;
    return registry;
}

void OwnWindowRegistry::prune() {
    std::erase_if(m_widgets, [](const QPointer<QWidget>& w) { return w.isNull(); });
    std::erase_if(m_windows, [](const QPointer<QWindow>& w) { return w.isNull(); });
}

void OwnWindowRegistry::registerWindow(QWidget* widget) {
    prune();
    if (!widget || std::find(m_widgets.begin(), m_widgets.end(), widget) != m_widgets.end()) return;
    m_widgets.emplace_back(widget);
}

void OwnWindowRegistry::registerWindow(QWindow* window) {
    prune();
    if (!window || std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end()) return;
    m_windows.emplace_back(window);
}

// A window unregistered between hide() and showAgain() stays hidden, because showAgain() looks it
// up in the list again.
void OwnWindowRegistry::unregisterWindow(QWidget* widget) {
    std::erase_if(m_widgets,
                  [widget](const QPointer<QWidget>& w) { return w.isNull() || w == widget; });
}

void OwnWindowRegistry::unregisterWindow(QWindow* window) {
    std::erase_if(m_windows,
                  [window](const QPointer<QWindow>& w) { return w.isNull() || w == window; });
}

int OwnWindowRegistry::count() const {
    int n = 0;
    for (const auto& w : m_widgets) n += w.isNull() ? 0 : 1;
    for (const auto& w : m_windows) n += w.isNull() ? 0 : 1;
    return n;
}

namespace {

// Shows a window; without making it active unless asked to. Qt's X11 window reads this property
// when it maps the window (it is what Qt::WA_ShowWithoutActivating sets).
template <typename Show>
void showActivating(QWindow* handle, bool activate, Show show) {
    const char* const key = "_q_showWithoutActivating";
    if (activate || !handle) {
        show();
        return;
    }
    // The property is set only around this one show. If it was not set before, the saved value is
    // an invalid QVariant, and writing that back removes the property.
    const QVariant before = handle->property(key);
    handle->setProperty(key, true);
    show();
    handle->setProperty(key, before);
}

}  // namespace

OwnWindowRegistry::HiddenWindows OwnWindowRegistry::visibleWindows() {
    // The loops below use the pointers without a null check and rely on this call.
    prune();
    HiddenWindows visible;
    // Read while the windows are still up, as hiding the focused one moves the focus. It may be a
    // window outside the lists, which then matches nothing in showAgain().
    visible.active = QGuiApplication::focusWindow();
    const auto native = [&visible](WId id) {
        if (id) visible.nativeWindows.push_back(quint32(id));
    };
    for (const auto& w : m_widgets) {
        if (w->isVisible()) {
            visible.widgets.push_back(w);
            // internalWinId() gives 0 for a widget without a native window, where winId() would
            // create one. The handle() test below avoids the same for a QWindow.
            native(w->internalWinId());
        }
    }
    for (const auto& w : m_windows) {
        if (w->isVisible()) {
            visible.windows.push_back(w);
            if (w->handle()) native(w->winId());
        }
    }
    // Our menus are our windows too, registered or not.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* menu = qobject_cast<QMenu*>(w);
            // A registered menu is already among the widgets and must not be listed twice.
            if (menu && menu->isVisible() &&
                std::find(m_widgets.begin(), m_widgets.end(), w) == m_widgets.end()) {
                visible.menus.emplace_back(menu);
                native(menu->internalWinId());
            }
        }
    }
    return visible;
}

void OwnWindowRegistry::hide(const HiddenWindows& windows) {
    for (const auto& w : windows.widgets)
        if (w) w->hide();
    for (const auto& w : windows.windows)
        if (w) w->setVisible(false);
    // All open menus were taken first: closing a menu closes its submenus with it.
    for (const auto& menu : windows.menus)
        if (menu) menu->hide();
}

OwnWindowRegistry::HiddenWindows OwnWindowRegistry::hideVisibleWindows() {
    HiddenWindows hidden = visibleWindows();
    hide(hidden);
    return hidden;
}

void OwnWindowRegistry::showAgain(const HiddenWindows& hidden) {
    for (const auto& w : hidden.widgets)
        if (w && std::find(m_widgets.begin(), m_widgets.end(), w) != m_widgets.end()) {
            QWindow* handle = w->windowHandle();
            // The test for a handle matters when nothing had the focus: a missing handle would
            // otherwise equal the null active window.
            showActivating(handle, handle && handle == hidden.active, [&w] { w->show(); });
        }
    for (const auto& w : hidden.windows)
        if (w && std::find(m_windows.begin(), m_windows.end(), w) != m_windows.end())
            showActivating(w, w == hidden.active, [&w] { w->setVisible(true); });
    for (const auto& menu : hidden.menus)
        if (menu) menu->show();
}

}  // namespace tavrine
