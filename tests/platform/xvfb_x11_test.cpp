#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

// The fixture itself: every x11 test executable runs on its own private Xvfb.
TEST(XvfbFixture, ProvidesOneFullHdScreen) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const auto screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 1);
    EXPECT_EQ(screens.first()->geometry(), QRect(0, 0, 1920, 1080));
}
