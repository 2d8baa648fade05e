// The installed copy as the desktop sees it: `tavrine --register` (which scripts/install-app runs
// on the copy it installed) writes the copy's entry into the application menu and makes it the
// handler of tavrine: links, so that xdg-open hands such a link to Tavrine instead of the browser.
// Run against the built bundle in a private home, with this process as the running copy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "DesktopTools.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "platform/system/SingleInstance.h"

namespace tavrine {
namespace {

// The build folder, which holds the built bundle Tavrine.app.
QString buildFolder() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

// A private home whose Applications folder is applications, with a runtime folder of its own.
QProcessEnvironment userOf(const QString& root, const QString& applications) {
    QProcessEnvironment env = test::privateDesktop(root, root + QStringLiteral("/browser"));
    QDir().mkpath(root + QStringLiteral("/run"));
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("TAVRINE_APPLICATIONS_DIR"), applications);
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return env;
}

test::ToolRun run(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    return test::runTool(program, args, env);
}

TEST(DesktopRegistration, TheInstalledCopyRegistersAndXdgOpenHandsItItsLinks) {
    const QString launcher = buildFolder() + QStringLiteral("/Tavrine.app/tavrine");
    ASSERT_TRUE(QFile::exists(buildFolder() + QStringLiteral("/Tavrine.app/tavrine-app")));
    const QString root = test::makeTempFolder(QStringLiteral("registration"));
    // The build folder stands for the Applications folder: the built bundle is the installed copy.
    const QProcessEnvironment env = userOf(root, buildFolder());
    ASSERT_TRUE(test::writeRecordingScript(root + QStringLiteral("/browser"),
                                           root + QStringLiteral("/browsed")));
    const QString entryFile =
        root + QStringLiteral("/home/.local/share/applications/tavrine.desktop");

    const test::ToolRun registered = run(launcher, {QStringLiteral("--register")}, env);
    ASSERT_EQ(registered.status, 0) << registered.err.toStdString();
    EXPECT_TRUE(registered.out.contains(entryFile)) << registered.out.toStdString();
    EXPECT_TRUE(registered.err.isEmpty()) << registered.err.toStdString();
    const QByteArray entry = test::readFile(entryFile);
    EXPECT_TRUE(entry.contains(QByteArray("\nExec=" + QFile::encodeName(launcher) + " %u\n")))
        << entry.data();
    EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/tavrine;\n"));
    // The icon is the bundle's, from data/.
    EXPECT_TRUE(entry.contains(
        QByteArray("\nIcon=" + QFile::encodeName(buildFolder()) + "/Tavrine.app/tavrine.svg\n")));
    EXPECT_EQ(test::readFile(buildFolder() + QStringLiteral("/Tavrine.app/tavrine.svg")),
              test::readFile(QStringLiteral(TAVRINE_SOURCE_DIR "/data/icons/tavrine.svg")));

    const test::ToolRun query = run(QStringLiteral("xdg-mime"),
                                    {QStringLiteral("query"), QStringLiteral("default"),
                                     QStringLiteral("x-scheme-handler/tavrine")},
                                    env);
    EXPECT_EQ(query.out, QStringLiteral("tavrine.desktop\n")) << query.err.toStdString();

    // This process is the running copy: xdg-open starts the entry's command with the link, which
    // hands it over.
    SingleInstance primary(root + QStringLiteral("/run/tavrine"));
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    for (const QString& link :
         {QStringLiteral("tavrine://capture/fullscreen"),
          QStringLiteral("tavrine://capture/delayed?seconds=5&mode=window")}) {
        SCOPED_TRACE(link.toStdString());
        received.clear();
        QProcess open;
        open.setProcessEnvironment(env);
        open.start(QStandardPaths::findExecutable(QStringLiteral("xdg-open")), {link});
        ASSERT_TRUE(QTest::qWaitFor([&] { return open.state() == QProcess::NotRunning; },
                                    test::kEventWaitMs));
        EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received.first().at(0).toString(), link);
    }
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/browsed"))) << "a link went to the browser";
}

TEST(DesktopRegistration, OnlyACopyInTheApplicationsFolderRegisters) {
    const QString launcher = buildFolder() + QStringLiteral("/Tavrine.app/tavrine");
    const QString root = test::makeTempFolder(QStringLiteral("elsewhere"));
    const QProcessEnvironment env = userOf(root, root + QStringLiteral("/home/Applications"));
    const test::ToolRun registered = run(launcher, {QStringLiteral("--register")}, env);
    EXPECT_EQ(registered.status, 1);
    EXPECT_TRUE(registered.err.startsWith(
        QStringLiteral("tavrine: only a copy in the Applications folder (") + root))
        << registered.err.toStdString();
    EXPECT_FALSE(QDir(root + QStringLiteral("/home/.local/share/applications")).exists());
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/home/.config/mimeapps.list")));
}

// scripts/install-app registers the copy it installed through that copy's own command; what the
// registration says goes to the error output, and the installed command stays the one line of
// output. A failed registration leaves the copy installed and says so.
TEST(DesktopRegistration, InstallAppRegistersTheInstalledCopy) {
    const QString root = test::makeTempFolder(QStringLiteral("install-app"));
    const QString source = root + QStringLiteral("/build/Tavrine.app");
    const QString applications = root + QStringLiteral("/home/Applications");
    const QString report = root + QStringLiteral("/report");
    ASSERT_TRUE(QDir().mkpath(source));
    ASSERT_TRUE(QFile::copy(buildFolder() + QStringLiteral("/Tavrine.app/tavrine"),
                            source + QStringLiteral("/tavrine")));
    QFile app(source + QStringLiteral("/tavrine-app"));
    ASSERT_TRUE(app.open(QIODevice::WriteOnly));
    app.write(
        "#!/bin/sh\n"
        "echo \"$(cd \"$(dirname \"$0\")\" && pwd)|$*\" >> \"$REPORT\"\n"
        "echo 'registered'\n"
        "exit \"${REGISTER_STATUS:-0}\"\n");
    app.close();
    ASSERT_TRUE(app.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ExeOwner));

    for (const int status : {0, 1}) {
        SCOPED_TRACE(status == 0 ? "registered" : "registration failed");
        QFile::remove(report);
        QProcessEnvironment env = userOf(root, applications);
        env.insert(QStringLiteral("REPORT"), report);
        env.insert(QStringLiteral("REGISTER_STATUS"), QString::number(status));
        QProcess install;
        install.setProcessEnvironment(env);
        install.start(QStringLiteral(TAVRINE_SOURCE_DIR "/scripts/install-app"), {source});
        ASSERT_TRUE(install.waitForFinished(test::kEventWaitMs));
        const QString err = QString::fromUtf8(install.readAllStandardError());
        EXPECT_EQ(install.exitCode(), 0) << err.toStdString();
        const QString installed = applications + QStringLiteral("/Tavrine.app");
        EXPECT_EQ(QString::fromUtf8(install.readAllStandardOutput()),
                  installed + QStringLiteral("/tavrine\n"));
        // The installed copy's application, not the source's, was asked.
        EXPECT_EQ(QString::fromUtf8(test::readFile(report)),
                  QFileInfo(installed).canonicalFilePath() + QStringLiteral("|--register\n"));
        EXPECT_TRUE(err.startsWith(QStringLiteral("registered\n"))) << err.toStdString();
        EXPECT_EQ(err.contains(QStringLiteral("is installed but not in the application menu")),
                  status != 0)
            << err.toStdString();
    }
}

}  // namespace
}  // namespace tavrine
