#pragma once

#include <QString>
#include <functional>

class QMenu;
class QWidget;

namespace tavrine::accessibility {

// Qt's accessibility bridge lists as children of the application only its top-level windows that
// are not popups, and as children of a widget only its child widgets that are not menus. A menu
// opened with popup() and not hanging from a menu bar (the tray's menu, a panel's menu) is
// therefore on no path from the application, and an assistive tool that reads the tree never finds
// it or its entries. Once this is installed, every open menu without a parent widget is a child of
// the application, after its windows; its entries and submenus follow from Qt's own menu
// interfaces. Install it before anything is shown. Main thread.
void listOpenMenusUnderTheApplication();

// An entry chosen through the accessibility action (or any other way than a click or a key in
// the menu) is triggered without the menu closing, as a click would close it: from now on, every
// entry triggered in this menu or its submenus closes the open ones first.
void closeMenusWhenAnEntryIsTriggered(QMenu* root);

// The window of a tray icon embedded in the desktop's tray (which Qt lists nowhere, being embedded
// in another program's window, and would show as a plain widget without a name or an action) is a
// child of the application while it is shown: a button with this name whose press does what a
// click on the icon does. `window` may be null: then nothing changes.
void describeTrayIconWindow(QWidget* window, const QString& name, std::function<void()> press);

}  // namespace tavrine::accessibility
