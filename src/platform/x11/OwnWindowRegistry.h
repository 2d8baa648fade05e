#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <vector>

namespace tavrine {

// Our own windows that live captures leave out: overlays, the countdown badge, the quick-access
// panel, any panel that asks for it, and every open menu of ours (the tray's menu, its submenus,
// context menus), registered or not. X11 cannot keep a mapped window out of another client's
// grab, so the capture service hides the registered windows that are visible, waits until the
// screen under them is repainted, grabs, and shows them again. Main thread only. Other programs
// can still read our windows; this only keeps them out of our own captures.
class OwnWindowRegistry {
public:
    static OwnWindowRegistry& shared();

    // Registering twice is harmless; a destroyed window drops out by itself.
    void registerWindow(QWidget* widget);
    void registerWindow(QWindow* window);
    void unregisterWindow(QWidget* widget);
    void unregisterWindow(QWindow* window);
    // The registered windows that still exist.
    int count() const;

    // What hideVisibleWindows() hid, to be shown again.
    struct HiddenWindows {
        std::vector<QPointer<QWidget>> widgets;
        std::vector<QPointer<QWindow>> windows;
        std::vector<QPointer<QMenu>> menus;  // open menus, registered or not
        // The native (X11) windows of all of them, as they were before they were hidden.
        std::vector<quint32> nativeWindows;
        // The one of them that had the keyboard, if any: the only one shown again as active.
        QPointer<QWindow> active;
        bool empty() const { return widgets.empty() && windows.empty() && menus.empty(); }
    };
    // Every registered window that is visible and every open menu, not hidden yet: what
    // hideVisibleWindows() would hide now.
    HiddenWindows visibleWindows();
    // Hides the windows of visibleWindows() that are still there.
    void hide(const HiddenWindows& windows);
    // Hides every registered window that is visible and every open menu; returns them.
    HiddenWindows hideVisibleWindows();
    // Shows the windows again (those that still exist and are still registered) and reopens the
    // menus that still exist. Only the one that had the keyboard may take it again: for a window
    // manager a window mapped again is a new one, which it would make active otherwise, taking
    // the keyboard from the application the user works in.
    void showAgain(const HiddenWindows& hidden);

private:
    void prune();
    std::vector<QPointer<QWidget>> m_widgets;
    std::vector<QPointer<QWindow>> m_windows;
};

}  // namespace tavrine
