/*
 * Moves a submenu that would open over the menus it hangs from. An event filter follows the menu
 * tree as entries are added or changed; when a watched menu is shown, it collects the open menus
 * above it, and submenuPosition works out the place from their rectangles alone. The list must run
 * from the nearest menu outwards, since its first entry is taken as the submenu's own menu.
 */
#include "platform/ui/MenuPlacement.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QScreen>

namespace tavrine {

QPoint submenuPosition(const QRect& submenu, const QList<QRect>& ancestors, const QRect& screen) {
    if (ancestors.isEmpty()) return submenu.topLeft();
    auto clear = [&](const QRect& place) {
        for (const QRect& ancestor : ancestors)
            if (place.intersects(ancestor)) return false;
        return true;
    };
    if (clear(submenu)) return submenu.topLeft();

    // Say the first menu spans 1700 to 1899 and the second, opened leftwards, 1500 to 1699: Qt
    // puts a third, 200 wide, at 1700, over the first. Left is tried first here and gives 1500 -
    // 200 = 1300.
    const QRect& parent = ancestors.constFirst();
    const QPoint left(parent.left() - submenu.width(), submenu.top());
    const QPoint right(parent.right() + 1, submenu.top());
    // A menu that opened to the left of its own menu leads its submenus further left.
    const bool leftFirst = ancestors.size() > 1 && parent.center().x() < ancestors[1].center().x();
    for (const QPoint& candidate :
         leftFirst ? QList<QPoint>{left, right} : QList<QPoint>{right, left}) {
        const QRect place(candidate, submenu.size());
        if (screen.contains(place) && clear(place)) return candidate;
    }
    return submenu.topLeft();
}

namespace {

// The menu whose entry opened `menu`, if it is an open menu.
QMenu* openingMenu(const QMenu* menu) {
    // The menu's action may have been added to several objects, not all of them menus; a visible
    // menu is taken as the one it opened from.
    const QObjectList owners = menu->menuAction()->associatedObjects();
    for (QObject* owner : owners)
        if (auto* m = qobject_cast<QMenu*>(owner); m && m != menu && m->isVisible()) return m;
    return nullptr;
}

class SubmenuPlacer final : public QObject {
public:
    using QObject::QObject;

    void watch(QMenu* menu) {
        if (!menu || m_watched.contains(menu)) return;
        m_watched.append(menu);
        menu->installEventFilter(this);
        for (QAction* action : menu->actions())
            if (action->menu()) watch(action->menu());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu) return false;
        if (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionChanged) {
            for (QAction* action : menu->actions())
                if (action->menu()) watch(action->menu());
        } else if (event->type() == QEvent::Show) {
            // Qt has placed the menu but not yet mapped it: a move now is never seen.
            QList<QRect> ancestors;
            // The limit of 16 ends the walk even if menus were linked in a ring.
            for (QMenu* m = openingMenu(menu); m && ancestors.size() < 16; m = openingMenu(m))
                ancestors << m->geometry();
            if (ancestors.isEmpty()) return false;
            const QScreen* screen = menu->screen();
            if (!screen) return false;
            const QPoint place =
                submenuPosition(menu->geometry(), ancestors, screen->availableGeometry());
            if (place != menu->pos()) menu->move(place);
        }
        return false;
    }

private:
    // A deleted menu's entry turns null, so a new menu at the same address still counts as
    // unwatched.
    QList<QPointer<QMenu>> m_watched;
};

}  // namespace

void keepSubmenusClearOfTheirMenus(QMenu* root) {
    if (!root) return;
    // The root owns the filter, which therefore lasts as long as that menu.
    auto* placer = new SubmenuPlacer(root);
    placer->watch(root);
}

}  // namespace tavrine
