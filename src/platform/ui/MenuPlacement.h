#pragma once

#include <QList>
#include <QPoint>
#include <QRect>

class QMenu;

namespace tavrine {

// Where a submenu goes so that it covers none of the menus it hangs from. Qt opens a submenu to
// the right of its menu whenever it fits on the screen, so the submenu of a submenu that opened to
// the left (a tray menu at the screen's right edge) lands on the menu two levels up. `submenu` is
// where Qt put it; `ancestors` are the open menus it hangs from, its own menu first. The answer
// keeps Qt's place when that covers no ancestor; otherwise the submenu goes beside its own menu,
// on the side its menu opened towards first, on the screen and clear of every ancestor; when
// neither side fits, Qt's place stands.
QPoint submenuPosition(const QRect& submenu, const QList<QRect>& ancestors, const QRect& screen);

// Every submenu of `root`, now and later, opens where submenuPosition says. Main thread.
void keepSubmenusClearOfTheirMenus(QMenu* root);

}  // namespace tavrine
