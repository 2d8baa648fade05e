// Open menus as assistive technology walks to them: from the application, through the open menu,
// to its entries and submenus, each with its name, and an entry's press action that acts and
// closes the menu as a click does. The tray icon's window as a named button.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <memory>

#include "platform/ui/AccessibleMenus.h"

namespace tavrine {
namespace {

// Walks the accessibility tree from the application object down to menus, submenus and the tray
// icon's window, and presses what it finds through the action interface. The fixture builds a menu
// with one submenu; a test opens it with popup, looks it up among the application's children, then
// searches by name below it. The hook that lists open menus is installed once for the suite, while
// closing on a press is set up for each new menu. Interfaces are looked up again after a menu
// opens or a window is described, because the tree changes with that.
QAccessibleInterface* application() {
    return QAccessible::queryAccessibleInterface(qApp);
}

// The application's child for this object, or null when the application does not list it.
QAccessibleInterface* childOfApplication(QObject* object) {
    QAccessibleInterface* app = application();
    for (int i = 0; i < app->childCount(); ++i) {
        QAccessibleInterface* child = app->child(i);
        if (child && child->object() == object) {
            // The two directions must agree: child(i) gives the interface and indexOfChild gives
            // back the same i. A mismatch is recorded without ending the search.
            EXPECT_EQ(app->indexOfChild(child), i);
            EXPECT_EQ(child->parent(), app) << "a child whose parent is someone else";
            return child;
        }
    }
    return nullptr;
}

// Looks one level down only, for an exact name, and the first match wins. An entry of a submenu is
// therefore found by passing the submenu's own interface; null children are skipped.
QAccessibleInterface* childNamed(QAccessibleInterface* parent, const QString& name) {
    for (int i = 0; i < parent->childCount(); ++i) {
        QAccessibleInterface* child = parent->child(i);
        if (child && child->text(QAccessible::Name) == name) return child;
    }
    return nullptr;
}

class AccessibleMenus : public ::testing::Test {
protected:
    // The hook concerns the application and not a single menu, so it is set once, before the first
    // fixture menu exists.
    static void SetUpTestSuite() { accessibility::listOpenMenusUnderTheApplication(); }
    void SetUp() override {
        menu = std::make_unique<QMenu>();
        menu->addAction(QStringLiteral("Capture Area"));
        history = menu->addAction(QStringLiteral("History"));
        // The submenu is a child of the top menu, and the actions belong to the menus that made
        // them. Destroying the unique_ptr thus ends everything the raw pointers below refer to.
        more = new QMenu(QStringLiteral("More"), menu.get());
        menu->addMenu(more);
        pin = more->addAction(QStringLiteral("Pin Screenshot"));
        // Only the top menu is passed, after the submenu is in it; the press test expects an entry
        // of the submenu to close both.
        accessibility::closeMenusWhenAnEntryIsTriggered(menu.get());
    }
    std::unique_ptr<QMenu> menu;
    QMenu* more = nullptr;
    QAction* history = nullptr;
    QAction* pin = nullptr;
};

TEST_F(AccessibleMenus, AnOpenMenuIsAChildOfTheApplicationOnlyWhileItIsOpen) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavrine History"));
    window.show();
    // The menu already exists here with its entries but has not been opened, so existing alone
    // must not list it.
    EXPECT_EQ(childOfApplication(menu.get()), nullptr);

    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(menu->isVisible());
    QAccessibleInterface* open = childOfApplication(menu.get());
    ASSERT_NE(open, nullptr) << "the open menu is on no path from the application";
    EXPECT_EQ(open->role(), QAccessible::PopupMenu);
    // The windows stay where Qt puts them.
    EXPECT_NE(childOfApplication(&window), nullptr);

    QAccessibleInterface* entry = childNamed(open, QStringLiteral("History"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->role(), QAccessible::MenuItem);
    QAccessibleInterface* submenuItem = childNamed(open, QStringLiteral("More"));
    ASSERT_NE(submenuItem, nullptr);
    // The item named More has the submenu as its single child, and the entries hang below that.
    // They are reachable here although the submenu itself was not opened.
    ASSERT_EQ(submenuItem->childCount(), 1);
    EXPECT_NE(childNamed(submenuItem->child(0), QStringLiteral("Pin Screenshot")), nullptr);

    menu->hide();
    EXPECT_EQ(childOfApplication(menu.get()), nullptr);
}

TEST_F(AccessibleMenus, ThePressActionActsAndClosesTheMenuAsAClickDoes) {
    int histories = 0, pins = 0;
    QObject::connect(history, &QAction::triggered, [&] { ++histories; });
    QObject::connect(pin, &QAction::triggered, [&] { ++pins; });

    menu->popup(QPoint(100, 100));
    QAccessibleInterface* entry =
        childNamed(childOfApplication(menu.get()), QStringLiteral("History"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->actionInterface(), nullptr);
    // The press goes through the accessible action, not through a mouse event or trigger(), so
    // both the signal and the closing must come from it.
    entry->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(histories, 1);
    EXPECT_FALSE(menu->isVisible());

    // An entry of an open submenu closes the whole chain.
    menu->popup(QPoint(100, 100));
    // The submenu is opened by hand at its own place, so two popups are visible when its entry is
    // pressed.
    more->popup(QPoint(400, 100));
    QAccessibleInterface* submenu =
        childNamed(childOfApplication(menu.get()), QStringLiteral("More"))->child(0);
    QAccessibleInterface* pinEntry = childNamed(submenu, QStringLiteral("Pin Screenshot"));
    ASSERT_NE(pinEntry, nullptr);
    pinEntry->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pins, 1);
    EXPECT_FALSE(more->isVisible());
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(AccessibleMenus, TheTrayIconWindowIsANamedButtonThatPresses) {
    QWidget icon(nullptr, Qt::Window | Qt::FramelessWindowHint);
    icon.show();
    // Qt made its plain interface before the window was described.
    ASSERT_NE(QAccessible::queryAccessibleInterface(&icon), nullptr);
    int presses = 0;
    accessibility::describeTrayIconWindow(&icon, QStringLiteral("Tavrine"), [&] { ++presses; });
    // Queried again after the description, because Qt had already made an interface for this
    // window and the new role must replace that one.
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(&icon);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Tavrine"));
    ASSERT_NE(button->actionInterface(), nullptr);
    // The whole list is compared, so an additional action such as taking the focus would fail
    // here.
    EXPECT_EQ(button->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 1);
    EXPECT_NE(childOfApplication(&icon), nullptr);
}

}  // namespace
}  // namespace tavrine
