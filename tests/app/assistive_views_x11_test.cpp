// What assistive technology reads of the quick-access panel, the beautify window and the
// preferences' choices in the running application, over the accessibility bus as a screen reader
// reads it: the controls in the order the eye meets them, named by what they do or choose, and a
// choice of one value among several as radio buttons of one group, pressed through their actions.
#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "AtSpiClient.h"
#include "PrivateSessionBus.h"
#include "TavrineProcess.h"
#include "WindowManagerSuite.h"
#include "capture/overlay/X11TestSupport.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

// A list as one line, for comparisons that read well when they fail.
std::string joined(const QStringList& list) {
    return list.join(QStringLiteral(" | ")).toStdString();
}

class AssistiveViewsX11 : public test::WindowManagerSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(tavrineExecutable()))
            << "build the tavrine target first: " << tavrineExecutable().toStdString();
        ASSERT_TRUE(bus.start()) << "cannot start a private session bus";
        ASSERT_TRUE(atspi.start(bus)) << "the accessibility bus did not come up";
        x11::xdotool({"mousemove", "700", "500"});
    }
    void TearDown() override {
        if (app) app->stop();
        app.reset();
    }

    // Starts a copy that finished its first run; it exposes itself because a screen reader said
    // so on the bus, as on a desktop.
    void startApp(bool saveToDisk = false) {
        app = std::make_unique<TavrineProcess>(bundleDirectory());
        ASSERT_TRUE(app->prepareForScreenReader(bus.address, saveToDisk));
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitFor(QStringLiteral("Launch flow ready in"), test::kEventWaitMs))
            << log();
    }

    std::string log() const { return app ? app->log().toStdString() : std::string(); }

    // An area capture by the shortcut and a drag; the quick-access panel follows.
    void captureArea() {
        ASSERT_EQ(x11::xdotool({"key", "ctrl+alt+c"}), 0);
        ASSERT_TRUE(
            app->waitFor(QStringLiteral("Capture entry: overlay visible at"), test::kEventWaitMs))
            << log();
        x11::pumpFor(300);
        x11::drag(QPoint(300, 300), QPoint(700, 600));
        ASSERT_TRUE(
            app->waitFor(QStringLiteral("Capture pipeline finished in"), test::kEventWaitMs))
            << log();
    }

    // The first object below the application that `wanted` accepts, once it is on the bus.
    AtSpiNode waitFor(const std::function<bool(const AtSpiNode&)>& wanted) {
        AtSpiNode found;
        x11::pumpUntil(
            [&] {
                const AtSpiNode tavrine = atspi.application(QStringLiteral("Tavrine"));
                if (tavrine.isNull()) return false;
                found = atspi.find(tavrine, wanted);
                return !found.isNull();
            },
            test::kEventWaitMs);
        return found;
    }
    AtSpiNode waitForNamed(const QString& name, const QString& role = {}) {
        return waitFor([&](const AtSpiNode& n) {
            return atspi.name(n) == name && (role.isEmpty() || atspi.roleName(n) == role);
        });
    }

    QStringList roles(const QList<AtSpiNode>& nodes) const {
        QStringList out;
        for (const AtSpiNode& node : nodes) out << atspi.roleName(node);
        return out;
    }
    // The names of the checked ones among the nodes.
    QStringList checked(const QList<AtSpiNode>& nodes) const {
        QStringList out;
        for (const AtSpiNode& node : nodes)
            if (atspi.hasState(node, AtSpiBus::kStateChecked)) out << atspi.name(node);
        return out;
    }
    AtSpiNode childNamed(const AtSpiNode& parent, const QString& name) const {
        for (const AtSpiNode& child : atspi.children(parent))
            if (atspi.name(child) == name) return child;
        return {};
    }

    // A choice of one value among several: the group has the role of a group and its name, its
    // values are radio buttons named as shown, and pressing one through its action checks it
    // alone. `chosen` is checked at first, `next` is pressed.
    void expectExclusiveChoice(const AtSpiNode& group, const QStringList& values,
                               const QString& chosen, const QString& next) {
        EXPECT_EQ(atspi.roleName(group).toStdString(), "panel");
        const QList<AtSpiNode> buttons = atspi.children(group);
        EXPECT_EQ(joined(atspi.childNames(group)), joined(values));
        EXPECT_EQ(joined(roles(buttons)),
                  joined(QStringList(values.size(), QStringLiteral("radio button"))));
        EXPECT_EQ(joined(checked(buttons)), chosen.toStdString());
        // In the order the eye reads them, left to right.
        QList<int> lefts;
        for (const AtSpiNode& button : buttons) lefts << atspi.extents(button).x();
        EXPECT_TRUE(std::is_sorted(lefts.begin(), lefts.end())) << "not in the order seen";

        const AtSpiNode pressed = childNamed(group, next);
        ASSERT_FALSE(pressed.isNull());
        ASSERT_TRUE(atspi.doAction(pressed));
        EXPECT_TRUE(x11::pumpUntil([&] {
            return checked(atspi.children(group)) == QStringList{next};
        })) << "checked: "
            << joined(checked(atspi.children(group)));
    }

    PrivateSessionBus bus;
    AtSpiBus atspi;
    std::unique_ptr<TavrineProcess> app;
};

// The panel's buttons come in the order the eye sees them, left to right with "More" last, and
// "More" is described by what it offers, not by the spinner beside it.
TEST_F(AssistiveViewsX11, ThePanelReadsAsTheEyeSeesIt) {
    startApp();
    captureArea();
    const AtSpiNode panel = waitForNamed(QStringLiteral("Quick actions"));
    ASSERT_FALSE(panel.isNull()) << "the panel is not on the bus\n" << log();
    const QList<AtSpiNode> buttons = atspi.children(panel);
    EXPECT_EQ(joined(atspi.childNames(panel)),
              "Copy screenshot | Save screenshot | Annotate screenshot | More");
    EXPECT_EQ(joined(roles(buttons)),
              joined(QStringList(buttons.size(), QStringLiteral("push button"))));
    QList<int> lefts;
    for (const AtSpiNode& button : buttons) lefts << atspi.extents(button).x();
    EXPECT_TRUE(std::is_sorted(lefts.begin(), lefts.end())) << "not in the order seen";
    const AtSpiNode more = childNamed(panel, QStringLiteral("More"));
    ASSERT_FALSE(more.isNull());
    EXPECT_EQ(atspi.description(more).toStdString(),
              "More actions: Pin, Beautify, Redact, Markdown, Citation, Dismiss");
    x11::saveScreenshot(QStringLiteral("assistive-quick-access-panel"));
}

// The beautify window's swatches are one choice of a theme: radio buttons in a group named
// "Theme"; pressing one on the bus chooses it alone.
TEST_F(AssistiveViewsX11, TheBeautifyThemesAreOneChoice) {
    startApp();
    captureArea();
    const AtSpiNode more = waitFor([&](const AtSpiNode& n) {
        return atspi.name(n) == QLatin1String("More") &&
               atspi.roleName(n) == QLatin1String("push button");
    });
    ASSERT_FALSE(more.isNull()) << log();
    ASSERT_TRUE(atspi.doAction(more));
    const AtSpiNode beautify = waitFor([&](const AtSpiNode& n) {
        return atspi.name(n) == QLatin1String("Beautify") &&
               atspi.roleName(n).contains(QLatin1String("menu item"));
    });
    ASSERT_FALSE(beautify.isNull()) << "the More menu's Beautify entry is not on the bus";
    ASSERT_TRUE(atspi.doAction(beautify));
    const AtSpiNode themes = waitForNamed(QStringLiteral("Theme"));
    ASSERT_FALSE(themes.isNull()) << "the themes are not on the bus\n" << log();
    // The window's parts in the order the eye meets them, top to bottom, left to right, the
    // picture named by what it is.
    QStringList parts;
    for (const AtSpiNode& part : atspi.children(atspi.parent(themes)))
        if (atspi.hasState(part, AtSpiBus::kStateShowing)) parts << atspi.name(part);
    EXPECT_EQ(joined(parts), "Preview | Theme | Cancel | Copy | Save");
    x11::pumpFor(300);
    x11::saveScreenshot(QStringLiteral("assistive-beautify"));
    expectExclusiveChoice(
        themes,
        {QStringLiteral("Clean"), QStringLiteral("Ocean"), QStringLiteral("Sunset"),
         QStringLiteral("Midnight"), QStringLiteral("Neon")},
        QStringLiteral("Clean"), QStringLiteral("Ocean"));
}

// In the preferences, the theme's box is named by what it chooses (its entry is its value), and
// the image format is one choice among four radio buttons, whose press on the bus is saved.
TEST_F(AssistiveViewsX11, ThePreferencesChoicesSayWhatTheyChoose) {
    startApp(/*saveToDisk=*/true);
    ASSERT_EQ(app->runLaterCopy(QStringLiteral("tavrine://settings")), 0) << log();
    const AtSpiNode theme = waitFor(
        [&](const AtSpiNode& n) { return atspi.roleName(n) == QLatin1String("combo box"); });
    ASSERT_FALSE(theme.isNull()) << "no combo box on the bus\n" << log();
    EXPECT_EQ(atspi.name(theme).toStdString(), "Beautify Theme");
    // The choice itself, beside its label of the same name.
    const AtSpiNode format = waitFor([&](const AtSpiNode& n) {
        return atspi.name(n) == QLatin1String("Image format") &&
               atspi.roleName(n) != QLatin1String("label");
    });
    ASSERT_FALSE(format.isNull()) << log();
    x11::pumpFor(300);
    x11::saveScreenshot(QStringLiteral("assistive-preferences"));
    expectExclusiveChoice(format,
                          {QStringLiteral("PNG"), QStringLiteral("HEIC"), QStringLiteral("JPEG"),
                           QStringLiteral("TIFF")},
                          QStringLiteral("PNG"), QStringLiteral("JPEG"));
    EXPECT_TRUE(x11::pumpUntil([&] {
        return app->readDefaults().value(QStringLiteral("imageFormat")).toString() ==
               QLatin1String("jpeg");
    })) << "the choice made on the bus was not kept";
    // The choice in sight, for the eye: the window scrolled down to it.
    const QRect window = atspi.extents(waitForNamed(QStringLiteral("Tavrine Preferences")));
    x11::xdotool(
        {"mousemove", QString::number(window.center().x()), QString::number(window.center().y())});
    for (int i = 0; i < 8; ++i) x11::xdotool({"click", "5"});
    x11::pumpFor(300);
    x11::saveScreenshot(QStringLiteral("assistive-preferences-choices"));
}

}  // namespace
}  // namespace tavrine
