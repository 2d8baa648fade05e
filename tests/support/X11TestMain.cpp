// Entry point of the test executables that need a real X server: starts a private Xvfb (by PID),
// runs the tests on the xcb platform, stops the server.
#include <gmock/gmock.h>

#include <QApplication>
#include <cstdio>

#include "TestEnvironment.h"
#include "XvfbServer.h"

int main(int argc, char** argv) {
    const auto monitors = tavrine::test::XvfbServer::takeLayoutArgument(argc, argv);
    // Tests that depend on the layout read it from here.
    if (monitors == tavrine::test::XvfbServer::MonitorLayout::outputless)
        qputenv("TAVRINE_XVFB_MONITORS", "outputless");
    ::testing::InitGoogleMock(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    tavrine::test::isolateUserFolders();
    tavrine::test::XvfbServer server;
    QString error;
    // TAVRINE_XVFB_LAYOUT=dual: 3200x1080 with a 1920x1080 and a 1280x1024 monitor side by side,
    // declared as "--xvfb-monitors=" says (see XvfbServer::MonitorLayout).
#ifdef TAVRINE_XVFB_DUAL
    const bool dual = true;
#else
    const bool dual = qEnvironmentVariable("TAVRINE_XVFB_LAYOUT") == QLatin1String("dual");
#endif
    if (!server.start(dual ? QStringLiteral("3200x1080x24") : QStringLiteral("1920x1080x24"),
                      &error)) {
        std::fprintf(stderr, "cannot start Xvfb: %s\n", qPrintable(error));
        return 1;
    }
    if (dual && !server.addSecondMonitor(monitors)) {
        std::fprintf(stderr, "cannot set up two monitors\n");
        return 1;
    }
    qputenv("DISPLAY", server.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("XDG_SESSION_TYPE", "x11");
    // The composition roots built by these tests wait for every display's frozen snapshot, and
    // for the screen under our hidden windows to be repainted, however slow a loaded machine
    // makes them (a user's copy gives up after 2.0 s and 50 ms).
    qputenv("TAVRINE_FREEZE_TIMEOUT_MS", "60000");
    qputenv("TAVRINE_HIDE_SETTLE_MS", "10000");
    int rc = 0;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    server.stop();
    return rc;
}
