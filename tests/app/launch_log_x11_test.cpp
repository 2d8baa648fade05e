// What the terminal shows of a start speaks of this desktop: no line of the log, at any level,
// names the other platform's parts (its diagnostics service, capture framework and preflight
// call, signing types or keychain); and at the default level a normal start shows no info or
// debug line at all.
#include <gtest/gtest.h>

#include <QJsonObject>

#include "TavrineProcess.h"

namespace tavrine {
namespace {

// Names of the other platform's parts that once reached the log.
const QStringList kOtherPlatform = {
    QStringLiteral("MetricKit"),    QStringLiteral("CGPreflight"),  QStringLiteral("SCK probe"),
    QStringLiteral("developer-id"), QStringLiteral("cg_granted"),   QStringLiteral("signing="),
    QStringLiteral("Keychain"),     QStringLiteral("SMAppService"),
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

TEST(LaunchLogX11, AtTheDefaultLevelAStartShowsNoInfoLines) {
    ASSERT_TRUE(QFile::exists(tavrineExecutable())) << tavrineExecutable().toStdString();
    TavrineProcess app(bundleDirectory());
    app.env.remove(QStringLiteral("QT_LOGGING_RULES"));
    ASSERT_TRUE(app.writeDefaults(QJsonObject{{QStringLiteral("hasCompletedOnboarding"), true}}));
    ASSERT_TRUE(app.start());
    // Answered once launched: the launch has run its course.
    QByteArray answer;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer = app.answerTo(QStringLiteral("tavrine://capture/bogus"));
            return !answer.isEmpty();
        },
        test::kEventWaitMs));
    EXPECT_TRUE(answer.startsWith("refused unknown capture mode")) << answer.data();
    const QString log = app.log();
    EXPECT_FALSE(log.contains(QStringLiteral("Launch flow ready in"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("passive_check"))) << log.toStdString();
    expectNoOtherPlatform(log);
    EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace tavrine
