// Where a submenu opens: beside its own menu and clear of every menu it hangs from.
#include <gtest/gtest.h>

#include "platform/ui/MenuPlacement.h"

namespace tavrine {
namespace {

// Each row gives Qt's proposed rectangle and the place that should come back; in these rows only x
// ever changes, y stays as proposed.
TEST(SubmenuPosition, ClearOfEveryMenuItHangsFrom) {
    const QRect screen(0, 0, 1920, 1080);
    // A tray menu at the right edge; "More" opened to its left.
    const QRect tray(1680, 30, 240, 400);
    // Its right edge meets the tray menu's left edge, 1440 + 240 = 1680, so a submenu opened to
    // its right would cover the tray menu.
    const QRect more(1440, 150, 240, 300);
    const struct {
        const char* what;
        QRect submenu;
        // Nearest first: the submenu's own menu, then the menu that one hangs from. A moved
        // submenu is set against the first entry: 1440 - 200 = 1240 going left, 240 + 240 = 480
        // going right.
        QList<QRect> ancestors;
        QPoint expected;
    } cases[] = {
        {"Qt's place over the menu two levels up goes left of its own menu",
         QRect(1680, 200, 200, 80),
         {more, tray},
         QPoint(1240, 200)},
        {"Qt's place clear of every menu stands",
         QRect(1240, 200, 200, 80),
         {more, tray},
         QPoint(1240, 200)},
        {"a first-level submenu over its menu goes to the side with room",
         QRect(1700, 150, 240, 300),
         {tray},
         QPoint(1440, 150)},
        {"a menu opened to the right leads its submenu right",
         QRect(300, 200, 200, 80),
         {QRect(240, 150, 240, 300), QRect(0, 30, 240, 400)},
         QPoint(480, 200)},
        {"no side has room: Qt's place stands",
         QRect(10, 200, 1900, 80),
         {QRect(0, 150, 1920, 300)},
         QPoint(10, 200)},
        {"no menu above it: Qt's place", QRect(1700, 150, 240, 300), {}, QPoint(1700, 150)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QPoint place = submenuPosition(c.submenu, c.ancestors, screen);
        EXPECT_EQ(place, c.expected);
        // Only a moved submenu must be clear of its ancestors, since the row without room keeps a
        // place that overlaps. Touching edges pass: a submenu at 1240, 200 wide, ends at pixel
        // 1439, just before 1440.
        if (place != c.submenu.topLeft()) {
            for (const QRect& ancestor : c.ancestors) {
                EXPECT_FALSE(QRect(place, c.submenu.size()).intersects(ancestor));
            }
        }
    }
}

}  // namespace
}  // namespace tavrine
