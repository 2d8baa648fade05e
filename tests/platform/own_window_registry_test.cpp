/*
 * Checks that hiding the program's windows for a capture can be undone exactly. Hiding returns a
 * record of what was taken down, and showing again works from that record, so the two calls belong
 * together in that order. Menus are covered without being registered, and the record's pointers to
 * them notice when a menu is deleted in between.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QWidget>

#include "platform/x11/OwnWindowRegistry.h"

using namespace tavrine;

namespace {

TEST(OwnWindowRegistry, OpenMenusAreLeftOutLikeRegisteredWindowsAndComeBack) {
    OwnWindowRegistry registry;
    QWidget panel;
    panel.resize(100, 80);
    registry.registerWindow(&panel);
    panel.show();
    // Visible but never registered, so it must stay on screen throughout.
    QWidget unregistered;
    unregistered.resize(100, 80);
    unregistered.show();

    // A menu with an open submenu, as the tray's menu is while a delayed capture counts down.
    QMenu menu;
    menu.addAction(QStringLiteral("Capture Area"));
    QMenu* delayed = menu.addMenu(QStringLiteral("Delayed Capture"));
    delayed->addAction(QStringLiteral("Full Screen"));
    menu.popup(QPoint(20, 20));
    delayed->popup(QPoint(200, 40));
    QMenu closed;
    closed.addAction(QStringLiteral("never opened"));
    // Without this, the checks for hidden menus below could pass on menus that never opened.
    ASSERT_TRUE(menu.isVisible() && delayed->isVisible());

    const auto hidden = registry.hideVisibleWindows();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(menu.isVisible());
    EXPECT_FALSE(delayed->isVisible());
    EXPECT_TRUE(unregistered.isVisible()) << "only our registered windows and our menus";
    // The menu and its submenu are recorded; the one never opened is not, which is why it stays
    // closed later.
    EXPECT_EQ(hidden.menus.size(), 2u);

    registry.showAgain(hidden);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(menu.isVisible());
    EXPECT_TRUE(delayed->isVisible());
    EXPECT_FALSE(closed.isVisible()) << "a closed menu stays closed";
    delayed->close();
    menu.close();
}

TEST(OwnWindowRegistry, AMenuGoneDuringTheCaptureIsNotShownAgain) {
    OwnWindowRegistry registry;
    // On the heap, so that it can be deleted between hiding and showing.
    auto* menu = new QMenu();
    menu->addAction(QStringLiteral("Quit Tavrine"));
    menu->popup(QPoint(10, 10));
    const auto hidden = registry.hideVisibleWindows();
    ASSERT_EQ(hidden.menus.size(), 1u);
    delete menu;
    registry.showAgain(hidden);  // nothing to show, and no crash
    EXPECT_TRUE(hidden.menus.front().isNull());
}

}  // namespace
