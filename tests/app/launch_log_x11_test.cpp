// What the terminal shows of a start speaks of this desktop: no line of the log, at any level,
// names the other platform's parts (its diagnostics service, capture framework and preflight
// call, signing types, keychain or login-item service). That the default level shows warnings and
// errors only is app_shell's ANormalStartShowsWarningsAndErrorsOnly.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "TavrineProcess.h"

namespace tavrine {
namespace {

// Names of the other platform's parts that once reached the log.
const QStringList kOtherPlatform = {
    QStringLiteral("MetricKit"),        QStringLiteral("CGPreflight"),  QStringLiteral("SCK probe"),
    QStringLiteral("developer-id"),     QStringLiteral("cg_granted"),   QStringLiteral("signing="),
    QStringLiteral("Keychain"),         QStringLiteral("SMAppService"), QStringLiteral("SCK "),
    QStringLiteral("ScreenCaptureKit"), QStringLiteral("Finder"),
};

void expectNoOtherPlatform(const QString& log) {
    for (const QString& name : kOtherPlatform)
        EXPECT_FALSE(log.contains(name)) << name.toStdString() << " in\n" << log.toStdString();
}

TEST(LaunchLogX11, NoLineOfAStartNamesTheOtherPlatform) {
    ASSERT_TRUE(QFile::exists(tavrineExecutable())) << tavrineExecutable().toStdString();
    // Every level, as the tests read it.
    TavrineProcess app(bundleDirectory());
    ASSERT_TRUE(app.writeDefaults(QJsonObject{{QStringLiteral("hasCompletedOnboarding"), true}}));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitFor(QStringLiteral("Launch flow ready in"))) << app.log().toStdString();
    const QString log = app.log();
    expectNoOtherPlatform(log);
    // The lines that named the other platform are there, in this desktop's words.
    EXPECT_TRUE(log.contains(QStringLiteral("passive_check x_server_reachable=true")));
    EXPECT_TRUE(log.contains(QStringLiteral("X server reachable: true")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Diagnostics recorder not started: disabled by preference")));
    EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace tavrine
