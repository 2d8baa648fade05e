// The tray icon and its menu, end to end under the private Xvfb with openbox and trayer: where the
// menu opens beside the icon, what a second click on the icon does, the key equivalents the menu
// shows, and the menus as assistive technology reaches them over the accessibility bus (the tray
// menu, its submenus and the quick-access panel's "More" menu), pressed through their actions.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <cstdio>

#include "AtSpiClient.h"
#include "PrivateSessionBus.h"
#include "TavrineProcess.h"
#include "TrayHost.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// The viewable popup windows of the display (override-redirect children of the root) at least
// this large: the open menus.
QList<QRect> openMenus(QSize atLeast = QSize(100, 60)) {
    QList<QRect> out;
    xcb_connection_t* c = x11::connectToTestDisplay();
    if (!c) return out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const quint32 window : x11::viewableOverrideRedirectWindows()) {
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        auto* where = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
        if (geometry && where && geometry->width >= atLeast.width() &&
            geometry->height >= atLeast.height())
            out << QRect(where->dst_x, where->dst_y, geometry->width, geometry->height);
        free(geometry);
        free(where);
    }
    xcb_disconnect(c);
    return out;
}

// Up a copy that finished its first run, with the tray and the accessibility bus of the test.
class TrayX11 : public test::WindowManagerSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        ASSERT_TRUE(bus.start()) << "cannot start a private session bus";
        ASSERT_TRUE(atspi.start(bus)) << "the accessibility bus did not come up";
        ASSERT_TRUE(trayHost.start());
        x11::xdotool({"mousemove", "700", "500"});
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        ASSERT_TRUE(app->prepareForScreenReader(bus.address, false));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
            << log();
        ASSERT_TRUE(x11::pumpUntil([&] { return !(icon = iconInTray(x11::grabRoot())).isNull(); },
                                   test::kEventWaitMs))
            << "no tray icon\n"
            << log();
    }
    void TearDown() override {
        if (app) app->stop();
        app.reset();
        trayHost.stop();
    }

    std::string log() const { return app ? app->log().toStdString() : std::string(); }

    // Clicks the icon and waits for the menu; its rectangle.
    QRect openByClick(const char* button = "1") {
        x11::xdotool(
            {"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y())});
        x11::pumpFor(100);
        x11::xdotool({"click", button});
        QList<QRect> menus;
        EXPECT_TRUE(
            x11::pumpUntil([&] { return !(menus = openMenus()).isEmpty(); }, test::kEventWaitMs))
            << "the tray menu did not open";
        x11::pumpFor(300);  // it may still move beside the icon
        menus = openMenus();
        return menus.isEmpty() ? QRect() : menus.constFirst();
    }
    bool menuClosed() {
        return x11::pumpUntil([] { return openMenus().isEmpty(); }, test::kEventWaitMs);
    }

    // The open menu of the application named on the bus, found among its children.
    AtSpiNode openMenuOnBus(const QString& name) {
        AtSpiNode menu;
        x11::pumpUntil(
            [&] {
                const AtSpiNode tavrine = atspi.application(QStringLiteral("Tavrine"));
                if (tavrine.isNull()) return false;
                for (const AtSpiNode& child : atspi.children(tavrine))
                    if (atspi.roleName(child).contains(QLatin1String("menu")) &&
                        atspi.name(child) == name) {
                        menu = child;
                        return true;
                    }
                return false;
            },
            test::kEventWaitMs);
        return menu;
    }
    AtSpiNode entry(const AtSpiNode& menu, const QString& name) {
        for (const AtSpiNode& child : atspi.children(menu))
            if (atspi.name(child) == name) return child;
        return {};
    }

    PrivateSessionBus bus;
    AtSpiBus atspi;
    TrayHost trayHost;
    std::unique_ptr<TavrineProcess> app;
    QRect icon;
};

// The menu opens below the icon at the top right, on the screen and clear of the icon: clicking
// the icon again closes it, as desktop menus do, and starts nothing. A right click places it the
// same way.
TEST_F(TrayX11, TheMenuOpensBesideTheIconAndASecondClickClosesIt) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (const char* button : {"1", "3"}) {
        SCOPED_TRACE(std::string("button ") + button);
        const QRect menu = openByClick(button);
        ASSERT_FALSE(menu.isNull());
        EXPECT_TRUE(screen.contains(menu)) << "off the screen";
        EXPECT_FALSE(menu.intersects(icon)) << "the menu covers the icon";
        EXPECT_GT(menu.top(), icon.bottom());
        EXPECT_LT(menu.top() - icon.bottom(), 16) << "not beside the icon";
        EXPECT_GE(menu.right(), icon.left()) << "not below the icon";
        // The icon is still there to be clicked.
        EXPECT_EQ(iconInTray(x11::grabRoot()), icon);
        const QString shot = x11::screenshotPath(QStringLiteral("tray-menu-beside-icon"));
        x11::grabRoot(QRect(screen.right() - 520, 0, 520, 360))
            .scaled(1040, 720, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .save(shot);
        std::printf("screenshot of the tray menu: %s\n", qPrintable(shot));

        x11::click(icon.center());
        EXPECT_TRUE(menuClosed()) << "the second click left the menu open";
        x11::pumpFor(1000);
        EXPECT_FALSE(app->log().contains(QStringLiteral("command="))) << log();
        EXPECT_TRUE(openMenus().isEmpty());
    }
}

// Preferences and Quit show Super+, and Super+Q: pressed while the menu is open, they do what the
// entries do, and the menu closes.
TEST_F(TrayX11, TheKeyEquivalentsTheMenuShowsWork) {
    ASSERT_FALSE(openByClick().isNull());
    x11::xdotool({"key", "super+comma"});
    EXPECT_TRUE(app->waitFor(QStringLiteral("command=showSettings"), test::kEventWaitMs)) << log();
    EXPECT_TRUE(menuClosed());
    EXPECT_TRUE(x11::pumpUntil([] { return windowNamed(QStringLiteral("Tavrine Preferences")); },
                               test::kEventWaitMs));

    ASSERT_FALSE(openByClick().isNull());
    x11::xdotool({"key", "super+q"});
    EXPECT_TRUE(x11::pumpUntil([&] { return app->process.state() == QProcess::NotRunning; },
                               test::kEventWaitMs))
        << log();
    EXPECT_EQ(app->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->process.exitCode(), 0);
}

// With the icon at the screen's right edge, "More" opens to the left of the menu and "Delayed
// Capture" further left, beside "More": no open menu covers another. Hovered, as a user opens them.
TEST_F(TrayX11, ASubmenuOfASubmenuOpensBesideItClearOfTheMenu) {
    const QRect tray = openByClick();
    ASSERT_FALSE(tray.isNull());
    const AtSpiNode menu = openMenuOnBus(QStringLiteral("Tavrine"));
    ASSERT_FALSE(menu.isNull());
    // The pointer comes to rest on the entry, as a hand would bring it.
    auto hover = [&](const AtSpiNode& node) {
        const QPoint at = atspi.extents(node).center();
        for (const int dx : {-12, -6, 0}) {
            x11::xdotool({"mousemove", QString::number(at.x() + dx), QString::number(at.y())});
            x11::pumpFor(60);
        }
    };
    const AtSpiNode more = entry(menu, QStringLiteral("More"));
    ASSERT_FALSE(more.isNull());
    hover(more);
    QList<QRect> menus;
    ASSERT_TRUE(
        x11::pumpUntil([&] { return (menus = openMenus()).size() >= 2; }, test::kEventWaitMs))
        << "More did not open";
    const QList<AtSpiNode> moreMenu = atspi.children(more);
    ASSERT_EQ(moreMenu.size(), 1);
    const AtSpiNode delayed = entry(moreMenu.constFirst(), QStringLiteral("Delayed Capture"));
    ASSERT_FALSE(delayed.isNull());
    hover(delayed);
    // "Delayed Capture" holds two entries: a smaller window than the other menus.
    const QSize small(100, 30);
    ASSERT_TRUE(
        x11::pumpUntil([&] { return (menus = openMenus(small)).size() >= 3; }, test::kEventWaitMs))
        << "Delayed Capture did not open";
    x11::pumpFor(200);
    menus = openMenus(small);
    ASSERT_EQ(menus.size(), 3);
    const QString shot = x11::screenshotPath(QStringLiteral("tray-delayed-capture-submenu"));
    x11::grabRoot().save(shot);
    std::printf("screenshot of the open submenus: %s\n", qPrintable(shot));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (int i = 0; i < menus.size(); ++i) {
        EXPECT_TRUE(screen.contains(menus[i])) << "a menu is off the screen";
        for (int j = i + 1; j < menus.size(); ++j)
            EXPECT_FALSE(menus[i].intersects(menus[j])) << "one open menu covers another";
    }
    x11::xdotool({"key", "Escape"});
    x11::xdotool({"key", "Escape"});
    x11::xdotool({"key", "Escape"});
    EXPECT_TRUE(menuClosed());
}

// The tray icon, its menu, the menu's entries and a submenu's entries are on the accessibility bus
// with their names; pressed through the bus, the icon opens the menu and an entry acts and closes
// it, as clicks do.
TEST_F(TrayX11, TheTrayMenuIsOnTheAccessibilityBus) {
    AtSpiNode tavrine;
    ASSERT_TRUE(x11::pumpUntil(
        [&] { return !(tavrine = atspi.application(QStringLiteral("Tavrine"))).isNull(); },
        test::kEventWaitMs))
        << "the application is not on the accessibility bus\n"
        << log();
    const AtSpiNode iconButton = atspi.find(
        tavrine, [&](const AtSpiNode& n) { return atspi.name(n) == QLatin1String("Tavrine"); }, 2);
    ASSERT_FALSE(iconButton.isNull()) << "the tray icon is not on the bus";
    EXPECT_EQ(atspi.actionNames(iconButton), QStringList{QStringLiteral("Press")});
    ASSERT_TRUE(atspi.doAction(iconButton));

    const AtSpiNode menu = openMenuOnBus(QStringLiteral("Tavrine"));
    ASSERT_FALSE(menu.isNull()) << "the open tray menu is not on the bus";
    const QStringList names = atspi.childNames(menu);
    for (const char* name : {"Capture Area", "Capture Window", "Capture Full Screen",
                             "Copy Text (OCR)", "More", "History", "Preferences...",
                             "Screen Recording...", "Check for Updates...", "Quit Tavrine"})
        EXPECT_TRUE(names.contains(QLatin1String(name)))
            << name << " in " << names.join(", ").toStdString();
    // Where the bus says it is: beside the icon.
    const QRect place = atspi.extents(menu);
    EXPECT_FALSE(place.intersects(icon)) << "the menu covers the icon";
    EXPECT_FALSE(openMenus().isEmpty());

    // A submenu's entries hang from its entry.
    const AtSpiNode more = entry(menu, QStringLiteral("More"));
    ASSERT_FALSE(more.isNull());
    const QList<AtSpiNode> submenu = atspi.children(more);
    ASSERT_EQ(submenu.size(), 1);
    const QStringList moreNames = atspi.childNames(submenu.constFirst());
    for (const char* name :
         {"Repeat Last Area", "Delayed Capture", "Copy as Markdown", "Copy with Citation",
          "Annotate Last", "Pin Screenshot", "Beautify Last", "Redact PII"})
        EXPECT_TRUE(moreNames.contains(QLatin1String(name))) << name;

    // Pressed on the bus, "History" acts and the menu closes.
    const AtSpiNode history = entry(menu, QStringLiteral("History"));
    ASSERT_FALSE(history.isNull());
    ASSERT_TRUE(atspi.doAction(history));
    EXPECT_TRUE(app->waitFor(QStringLiteral("command=showHistory"), test::kEventWaitMs)) << log();
    EXPECT_TRUE(menuClosed()) << "the menu stayed open";
    EXPECT_TRUE(x11::pumpUntil(
        [&] {
            for (const AtSpiNode& child : atspi.children(tavrine))
                if (atspi.roleName(child).contains(QLatin1String("menu"))) return false;
            return true;
        },
        test::kEventWaitMs))
        << "a closed menu is still on the bus";
}

// The quick-access panel's buttons and its "More" menu with every entry are on the bus; "More"
// pressed on the bus opens the menu, and an entry pressed on the bus acts and closes the panel.
TEST_F(TrayX11, ThePanelsMoreMenuIsOnTheAccessibilityBus) {
    const QString overlay = QStringLiteral("Capture entry: overlay visible at");
    ASSERT_EQ(x11::xdotool({"key", "ctrl+alt+c"}), 0);
    ASSERT_TRUE(app->waitFor(overlay, test::kEventWaitMs)) << log();
    x11::pumpFor(300);
    x11::drag(QPoint(300, 300), QPoint(700, 600));
    ASSERT_TRUE(app->waitFor(QStringLiteral("Capture pipeline finished in"), test::kEventWaitMs))
        << log();

    AtSpiNode tavrine;
    AtSpiNode moreButton;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            tavrine = atspi.application(QStringLiteral("Tavrine"));
            if (tavrine.isNull()) return false;
            moreButton = atspi.find(tavrine, [&](const AtSpiNode& n) {
                return atspi.name(n) == QLatin1String("More") &&
                       !atspi.roleName(n).contains(QLatin1String("menu"));
            });
            return !moreButton.isNull();
        },
        test::kEventWaitMs))
        << "the panel's More button is not on the bus\n"
        << log();
    for (const char* name : {"Copy screenshot", "Save screenshot", "Annotate screenshot"})
        EXPECT_FALSE(
            atspi
                .find(tavrine,
                      [&](const AtSpiNode& n) { return atspi.name(n) == QLatin1String(name); })
                .isNull())
            << name;

    ASSERT_TRUE(atspi.doAction(moreButton));
    const AtSpiNode menu = openMenuOnBus(QStringLiteral("More"));
    ASSERT_FALSE(menu.isNull()) << "the open More menu is not on the bus";
    EXPECT_EQ(atspi.childNames(menu),
              (QStringList{QStringLiteral("Pin"), QStringLiteral("Beautify"),
                           QStringLiteral("Redact"), QStringLiteral("Markdown"),
                           QStringLiteral("Citation"), QStringLiteral("Dismiss")}));
    x11::saveScreenshot(QStringLiteral("quick-access-more-menu-on-the-bus"));

    ASSERT_TRUE(atspi.doAction(entry(menu, QStringLiteral("Pin"))));
    EXPECT_TRUE(app->waitFor(QStringLiteral("command=pinScreenshot"), test::kEventWaitMs)) << log();
    EXPECT_TRUE(menuClosed()) << "the More menu stayed open";
    EXPECT_TRUE(x11::pumpUntil([] { return !windowNamed(QStringLiteral("Quick Actions")); },
                               test::kEventWaitMs))
        << "the panel stayed up";
}

// The outcome of an entry pressed on the bus is told in a notice beside the icon that the bus reads
// out by its text: "Copy Text (OCR)" on a capture of a dark corner with nothing to read.
TEST_F(TrayX11, AnOutcomeNoticeIsOnTheAccessibilityBus) {
    ASSERT_EQ(x11::xdotool({"key", "ctrl+alt+c"}), 0);
    ASSERT_TRUE(
        app->waitFor(QStringLiteral("Capture entry: overlay visible at"), test::kEventWaitMs))
        << log();
    x11::pumpFor(300);
    x11::drag(QPoint(300, 300), QPoint(700, 600));
    ASSERT_TRUE(app->waitFor(QStringLiteral("Capture pipeline finished in"), test::kEventWaitMs))
        << log();
    // The quick-access panel comes up after the capture, as the user sees it before reaching for
    // the tray: a menu opened before it shows closes as the panel takes the focus, which on a
    // loaded machine left this test waiting for a menu that had come and gone.
    ASSERT_TRUE(x11::pumpUntil([] { return windowNamed(QStringLiteral("Quick Actions")); },
                               test::kEventWaitMs))
        << log();

    AtSpiNode tavrine;
    ASSERT_TRUE(x11::pumpUntil(
        [&] { return !(tavrine = atspi.application(QStringLiteral("Tavrine"))).isNull(); },
        test::kEventWaitMs));
    const AtSpiNode iconButton = atspi.find(
        tavrine, [&](const AtSpiNode& n) { return atspi.name(n) == QLatin1String("Tavrine"); }, 2);
    ASSERT_FALSE(iconButton.isNull());
    ASSERT_TRUE(atspi.doAction(iconButton));
    const AtSpiNode menu = openMenuOnBus(QStringLiteral("Tavrine"));
    ASSERT_FALSE(menu.isNull());
    ASSERT_TRUE(atspi.doAction(entry(menu, QStringLiteral("Copy Text (OCR)"))));
    ASSERT_TRUE(app->waitFor(QStringLiteral("command=copyLastOCRText"), test::kEventWaitMs))
        << log();

    const QString told = QStringLiteral("No OCR text available");
    AtSpiNode notice;
    ASSERT_TRUE(x11::pumpUntil(
        [&] {
            notice = atspi.find(
                tavrine, [&](const AtSpiNode& n) { return atspi.name(n) == told; }, 3);
            return !notice.isNull();
        },
        test::kEventWaitMs))
        << "the notice is not on the bus\n"
        << log();
    EXPECT_TRUE(atspi.hasState(notice, AtSpiBus::kStateShowing));
    const QRect place = atspi.extents(notice);
    EXPECT_GE(place.top(), icon.bottom()) << "not beside the icon";
    EXPECT_LE(place.top(), icon.bottom() + 40) << "not beside the icon";
    EXPECT_TRUE(menuClosed());
}

}  // namespace
}  // namespace tavrine
