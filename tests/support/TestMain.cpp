// Entry point of the headless test executables: one QApplication on the offscreen platform.
#include <gmock/gmock.h>

#include <QApplication>

#include "TestEnvironment.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    tavrine::test::isolateUserFolders();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
