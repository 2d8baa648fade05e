#include "platform/ui/AccessibleMenus.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <algorithm>

#include "platform/concurrency/Tasks.h"

namespace tavrine::accessibility {

namespace {

struct TrayIconDescription {
    QPointer<QWidget> window;
    QString name;
    std::function<void()> press;
};
TrayIconDescription& trayIcon() {
    static TrayIconDescription description;
    return description;
}

// What the application lists after the windows Qt lists: the embedded tray icon while it is shown
// (Qt leaves out windows embedded in another program's), then the open menus that hang from
// nothing, in a stable order.
QObjectList extraChildren() {
    QObjectList children;
    if (QWidget* icon = trayIcon().window.data(); icon && icon->isVisible()) children.append(icon);
    QList<QMenu*> menus;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        auto* menu = qobject_cast<QMenu*>(window);
        if (menu && !menu->parentWidget() && menu->isVisible()) menus.append(menu);
    }
    std::sort(menus.begin(), menus.end());
    for (QMenu* menu : std::as_const(menus)) children.append(menu);
    return children;
}

// The application as the bridge shows it: its windows as Qt lists them, then the extra children
// that Qt does not list already.
class ApplicationWithOpenMenus final : public QAccessibleApplication {
public:
    int childCount() const override {
        return QAccessibleApplication::childCount() + static_cast<int>(extra().size());
    }
    QAccessibleInterface* child(int index) const override {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows) return QAccessibleApplication::child(index);
        const QObjectList more = extra();
        const qsizetype at = index - windows;
        return at < more.size() ? QAccessible::queryAccessibleInterface(more.at(at)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const int window = QAccessibleApplication::indexOfChild(child);
        if (window >= 0 || !child) return window;
        const qsizetype at = extra().indexOf(child->object());
        return at < 0 ? -1 : QAccessibleApplication::childCount() + static_cast<int>(at);
    }

private:
    QObjectList extra() const {
        QObjectList more = extraChildren();
        more.removeIf([this](QObject* object) {
            return QAccessibleApplication::indexOfChild(
                       QAccessible::queryAccessibleInterface(object)) >= 0;
        });
        return more;
    }
};

// The embedded tray icon: a button that opens what a click opens.
class TrayIconButton final : public QAccessibleWidget {
public:
    explicit TrayIconButton(QWidget* window) : QAccessibleWidget(window, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return trayIcon().name;
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& actionName) override {
        if (actionName == pressAction() && trayIcon().press) trayIcon().press();
    }
};

QAccessibleInterface* makeInterface(const QString&, QObject* object) {
    if (!object) return nullptr;
    if (object == qApp) return new ApplicationWithOpenMenus;
    if (object == trayIcon().window.data()) return new TrayIconButton(trayIcon().window.data());
    return nullptr;
}

void installFactoryOnce() {
    static const bool installed = [] {
        QAccessible::installFactory(&makeInterface);
        return true;
    }();
    (void)installed;
}

// An interface made before the factory took over for the object is dropped, so that the next
// question about the object gets the factory's.
template <typename Wanted>
void replaceCachedInterface(QObject* object) {
    QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(object);
    if (cached && !dynamic_cast<Wanted*>(cached))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
}

}  // namespace

void listOpenMenusUnderTheApplication() {
    assertMainThread("accessibility::listOpenMenusUnderTheApplication");
    installFactoryOnce();
    if (qApp) replaceCachedInterface<ApplicationWithOpenMenus>(qApp);
}

void closeMenusWhenAnEntryIsTriggered(QMenu* root) {
    if (!root) return;
    QList<QMenu*> menus = root->findChildren<QMenu*>();
    menus.prepend(root);
    QPointer<QMenu> top(root);
    for (QMenu* menu : std::as_const(menus)) {
        QObject::connect(menu, &QMenu::triggered, root, [top] {
            if (!top) return;
            // Closing the top closes the submenus it opened; a submenu opened on its own closes
            // by itself.
            QList<QMenu*> open = top->findChildren<QMenu*>();
            open.prepend(top.data());
            for (QMenu* m : std::as_const(open))
                if (m->isVisible()) m->hide();
        });
    }
}

void describeTrayIconWindow(QWidget* window, const QString& name, std::function<void()> press) {
    if (!window) return;
    installFactoryOnce();
    TrayIconDescription& description = trayIcon();
    description.window = window;
    description.name = name;
    description.press = std::move(press);
    window->setAccessibleName(name);
    replaceCachedInterface<TrayIconButton>(window);
}

}  // namespace tavrine::accessibility
