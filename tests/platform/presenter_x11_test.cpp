// The single-window presenter under openbox, with another application's window in front holding
// the keyboard: a window the user is meant to work in comes up key (the keyboard goes to it at
// once), whether or not the caller activates the application with it; a floating window only
// comes to the front.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "TestEnvironment.h"
#include "capture/overlay/X11TestSupport.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine {
namespace {

namespace x11 = test::x11;

const bool s_colorWindow = x11::runColorWindowIfRequested();

class PresenterX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_desk = new x11::Desk();
        ASSERT_TRUE(s_desk->start(QRect(200, 150, 700, 450)));
    }
    static void TearDownTestSuite() {
        delete s_desk;
        s_desk = nullptr;
    }
    void SetUp() override {
        // The other application holds the keyboard before each window opens.
        x11::click(QPoint(250, 200));
        ASSERT_TRUE(x11::pumpUntil([&] { return (front = x11::activeWindow()) != 0; }));
    }
    void TearDown() override {
        if (QWidget* window = presenter.window()) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        x11::pumpFor(100);
    }

    static WindowConfiguration configuration(bool floats) {
        WindowConfiguration c;
        c.title = floats ? QStringLiteral("Floating") : QStringLiteral("Feature");
        c.contentSize = QSizeF(360, 220);
        c.floatsWithoutActivating = floats;
        return c;
    }
    // The window's field takes typed text only when the window has the keyboard.
    QLineEdit* open(bool activate, bool floats) {
        presenter.show(configuration(floats), activate, [] {
            auto* field = new QLineEdit;
            field->setObjectName(QStringLiteral("field"));
            return field;
        });
        QWidget* window = presenter.window();
        EXPECT_TRUE(x11::pumpUntil([&] { return x11::placementOf(window).viewable; }));
        return presenter.view();
    }
    quint32 windowId() const { return static_cast<quint32>(presenter.window()->winId()); }

    static inline x11::Desk* s_desk = nullptr;
    quint32 front = 0;
    SingleWindowPresenter<QLineEdit> presenter;
};

TEST_F(PresenterX11, AWindowComesUpKeyWithOrWithoutActivatingTheApplication) {
    for (const bool activate : {false, true}) {
        SCOPED_TRACE(activate ? "activating" : "not activating");
        x11::click(QPoint(250, 200));
        ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == front; }));
        QLineEdit* field = open(activate, false);
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(
            x11::pumpUntil([&] { return x11::activeWindow() == windowId(); }, test::kEventWaitMs))
            << "the window did not get the keyboard";
        EXPECT_TRUE(x11::pumpUntil([&] { return presenter.window()->isActiveWindow(); }));
        x11::xdotool({"type", "--delay", "20", "key"});
        EXPECT_TRUE(x11::pumpUntil([&] { return field->text() == QStringLiteral("key"); }))
            << field->text().toStdString();
        presenter.window()->close();
        x11::pumpFor(200);
    }
}

TEST_F(PresenterX11, AskedAgainTheVisibleWindowTakesTheKeyboardBack) {
    QLineEdit* field = open(false, false);
    ASSERT_TRUE(
        x11::pumpUntil([&] { return x11::activeWindow() == windowId(); }, test::kEventWaitMs));
    x11::click(QPoint(250, 200));
    ASSERT_TRUE(x11::pumpUntil([&] { return x11::activeWindow() == front; }));
    EXPECT_FALSE(presenter.show(configuration(false), false, [] { return new QLineEdit; }));
    EXPECT_TRUE(
        x11::pumpUntil([&] { return x11::activeWindow() == windowId(); }, test::kEventWaitMs));
    EXPECT_EQ(presenter.view(), field);
}

TEST_F(PresenterX11, AFloatingWindowLeavesTheKeyboardWhereItIs) {
    open(false, true);
    x11::pumpFor(500);
    EXPECT_EQ(x11::activeWindow(), front);
    EXPECT_FALSE(presenter.window()->isActiveWindow());
}

}  // namespace
}  // namespace tavrine
