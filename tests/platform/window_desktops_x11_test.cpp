// A window of ours that is open on another virtual desktop, asked for again (Preferences from the
// tray or by URL, History, the annotation editor: each through the single-window presenter), comes
// to the desktop the user is on, in front, with the keyboard, under openbox with two desktops.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "TestEnvironment.h"
#include "VirtualDesktops.h"
#include "platform/ui/SingleWindowPresenter.h"
#include "platform/x11/WindowDesktops.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const bool s_colorWindow = x11::runColorWindowIfRequested();

class WindowDesktopsX11 : public x11::TwoDesktopsSuite {
protected:
    void TearDown() override {
        if (QWidget* window = presenter.window()) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        x11::pumpFor(100);
    }

    static WindowConfiguration configuration(bool floats) {
        WindowConfiguration c;
        c.title = floats ? QStringLiteral("Floating") : QStringLiteral("Preferences");
        c.contentSize = QSizeF(420, 260);
        c.floatsWithoutActivating = floats;
        return c;
    }
    // Shows (or asks again for) the window; true when a new one was made.
    bool ask(bool activate, bool floats = false) {
        return presenter.show(configuration(floats), activate, [] {
            auto* field = new QLineEdit;
            field->setObjectName(QStringLiteral("field"));
            return field;
        });
    }
    quint32 windowId() const { return static_cast<quint32>(presenter.window()->winId()); }
    bool onScreen() const { return x11::placementOf(presenter.window()).viewable; }

    SingleWindowPresenter<QLineEdit> presenter;
};

TEST_F(WindowDesktopsX11, AWindowOnAnotherDesktopComesToTheUserWithTheKeyboard) {
    for (const bool activate : {true, false}) {
        SCOPED_TRACE(activate ? "the command activates the application" : "it does not");
        ASSERT_TRUE(x11::switchToDesktop(0));
        ASSERT_TRUE(ask(activate));
        ASSERT_TRUE(x11::pumpUntil([&] { return onScreen(); }));
        QWidget* window = presenter.window();
        const quint32 id = windowId();
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::desktopOfWindow(id) == 0; }));
        EXPECT_EQ(currentDesktop(), 0);
        EXPECT_FALSE(isOnAnotherDesktop(window->windowHandle()));

        // The user moves to the second desktop, works in another application there, and asks for
        // the window again.
        ASSERT_TRUE(x11::switchToDesktop(1));
        x11::ForeignWindow other(QRect(300, 200, 700, 450), 0x3c7dd9, QStringLiteral("Editor"),
                                 QStringLiteral("Draft"));
        ASSERT_TRUE(x11::pumpUntil([&] {
            const quint32 active = x11::activeWindow();
            return active != 0 && active != id;
        }));
        ASSERT_FALSE(onScreen());
        EXPECT_TRUE(isOnAnotherDesktop(window->windowHandle()));

        EXPECT_FALSE(ask(activate)) << "a second window was made instead";
        EXPECT_EQ(presenter.window(), window);
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::desktopOfWindow(id) == 1; }))
            << "the window stayed on the first desktop";
        EXPECT_EQ(x11::userDesktop(), 1) << "the user was taken away from their desktop";
        EXPECT_TRUE(x11::pumpUntil([&] { return onScreen(); }));
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == id; }))
            << "the window did not get the keyboard";
        EXPECT_TRUE(x11::pumpUntil([&] { return window->isActiveWindow(); }));
        // In front of the other application's window, where the two overlap, and typing
        // reaches it.
        const QRect both = window->geometry().intersected(QRect(300, 200, 700, 450));
        ASSERT_FALSE(both.isEmpty());
        const QPoint overlap = both.center();
        EXPECT_TRUE(x11::pumpUntil([&] {
            return (x11::grabRoot(QRect(overlap, QSize(1, 1))).pixel(0, 0) & 0xffffff) != 0x3c7dd9;
        })) << "the other application's window is in front";
        x11::xdotool({"type", "--delay", "20", "dark"});
        EXPECT_TRUE(x11::pumpUntil([&] {
            return presenter.view()->text() == QStringLiteral("dark");
        })) << presenter.view()->text().toStdString();
        if (activate) {
            x11::pumpFor(200);
            x11::saveScreenshot(QStringLiteral("window-brought-to-desktop-2"));
        }
        window->close();
        x11::pumpFor(200);
    }
}

// A floating window (a tip) comes to the user's desktop too, and leaves the keyboard where it is.
TEST_F(WindowDesktopsX11, AFloatingWindowComesAlongWithoutTakingTheKeyboard) {
    ASSERT_TRUE(ask(false, true));
    ASSERT_TRUE(x11::pumpUntil([&] { return onScreen(); }));
    const quint32 id = windowId();
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::desktopOfWindow(id) == 0; }));
    ASSERT_TRUE(x11::switchToDesktop(1));
    x11::ForeignWindow other(QRect(300, 200, 700, 450), 0x3c7dd9, QStringLiteral("Editor"),
                             QStringLiteral("Draft"));
    quint32 front = 0;
    ASSERT_TRUE(x11::pumpUntil([&] {
        front = x11::activeWindow();
        return front != 0 && front != id;
    }));

    EXPECT_FALSE(ask(false, true));
    EXPECT_TRUE(x11::pumpUntil([&] { return x11::desktopOfWindow(id) == 1 && onScreen(); }));
    x11::pumpFor(300);
    EXPECT_EQ(x11::activeWindow(), front);
}

}  // namespace
}  // namespace tavrine
