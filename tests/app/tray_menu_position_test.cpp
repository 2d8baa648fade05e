// Where the tray menu opens beside its icon, for trays on every edge of one or two screens.
#include <gtest/gtest.h>

#include "app/TavrineApp.h"

namespace tavrine {
namespace {

TEST(TrayMenuPosition, BesideTheIconOnTheScreenAndClearOfIt) {
    const QRect full(0, 0, 1920, 1080);
    const QRect second(1920, 0, 1280, 1024);
    const QSize menu(308, 248);
    const QPoint nowhere(-1, -1);
    struct Case {
        const char* name;
        QRect icon;
        QPoint pointer;
        QSize menu;
        QRect screen;
        QPoint expected;
    };
    const Case cases[] = {
        // A tray at the top right: below the icon, its right edge on the icon's.
        {"top right", QRect(1897, 1, 22, 22), nowhere, menu, full, QPoint(1611, 23)},
        {"top left", QRect(2, 1, 22, 22), nowhere, menu, full, QPoint(2, 23)},
        // At the bottom there is no room below: above the icon.
        {"bottom right", QRect(1897, 1057, 22, 22), nowhere, menu, full, QPoint(1611, 809)},
        {"bottom left", QRect(0, 1050, 30, 30), nowhere, menu, full, QPoint(0, 802)},
        // A panel down the left edge: below the icon still fits.
        {"left edge", QRect(1, 500, 22, 22), nowhere, menu, full, QPoint(1, 522)},
        // Taller than the room above and below: at the icon's side, as high as the screen lets it.
        {"tall menu", QRect(900, 500, 22, 22), nowhere, QSize(300, 700), full, QPoint(922, 380)},
        {"tall menu at the right edge", QRect(1897, 500, 22, 22), nowhere, QSize(300, 700), full,
         QPoint(1597, 380)},
        // The second screen's own edges count.
        {"second screen", QRect(3170, 1, 22, 22), nowhere, menu, second, QPoint(2884, 23)},
        // A tray that does not say where the icon is: the pointer's neighbourhood stands for it.
        {"unknown place", QRect(), QPoint(1908, 12), menu, full, QPoint(1612, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = TavrineApp::menuPosition(c.icon, c.pointer, c.menu, c.screen);
        EXPECT_EQ(at, c.expected);
        const QRect placed(at, c.menu);
        EXPECT_TRUE(c.screen.contains(placed));
        const QRect icon =
            c.icon.isEmpty()
                ? QRect(c.pointer - QPoint(TavrineApp::kPointerIconSide / 2,
                                           TavrineApp::kPointerIconSide / 2),
                        QSize(TavrineApp::kPointerIconSide, TavrineApp::kPointerIconSide))
                : c.icon;
        EXPECT_FALSE(placed.intersects(icon)) << "the menu covers the icon";
    }
}

TEST(TrayMenuPosition, AMenuLargerThanTheScreenStartsAtItsCorner) {
    EXPECT_EQ(TavrineApp::menuPosition(QRect(1897, 1, 22, 22), QPoint(), QSize(2000, 1200),
                                       QRect(0, 0, 1920, 1080)),
              QPoint(0, 0));
}

}  // namespace
}  // namespace tavrine
