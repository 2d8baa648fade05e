// The login item's autostart entry on real files: the entry starts the bundle's launcher, the
// switch is on only when the entry would start this copy, and at launch an entry left behind by a
// moved or renamed copy is written anew for this one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "platform/system/LoginItem.h"

namespace tavrine {
namespace {

// An entry whose Exec starts program.
QByteArray entryStarting(const QString& program, const QByteArray& more = {}) {
    // A program that cannot be quoted gives an empty Exec instead of an exception. The text in
    // more follows the Exec line, so its keys belong to the [Desktop Entry] group unless it opens
    // with a group header of its own.
    return "[Desktop Entry]\nType=Application\nName=Tavrine\nExec=" +
           LoginItem::quoteExecArgument(program).value_or(QString()).toUtf8() + "\n" + more;
}

// Each test gets two complete copies in a temporary folder, a link to the first copy's launcher
// and the path of a copy that does not exist. The entry itself is not written here: a test places
// it or lets registerItem create it.
class LoginItemFiles : public ::testing::Test {
protected:
    LoginItemFiles() {
        const QString root = test::makeTempFolder(QStringLiteral("login"));
        // The space and the quotation marks in the name put every path of this copy through the
        // quoting rules of Exec.
        bundle = root + QStringLiteral("/Applications/Tavrine \"2\".app");
        otherCopy = root + QStringLiteral("/Other/Tavrine.app");
        entry = root + QStringLiteral("/config/autostart/tavrine.desktop");
        for (const QString& copy : {bundle, otherCopy}) {
            test::writeFile(copy + QStringLiteral("/tavrine"), "launcher");
            test::writeFile(copy + QStringLiteral("/tavrine-app"), "application");
        }
        // The link lies outside the bundle, so its path differs from the launcher's as text and
        // matches only once the link is resolved.
        linkToLauncher = root + QStringLiteral("/bin/tavrine");
        QDir().mkpath(root + QStringLiteral("/bin"));
        QFile::link(bundle + QStringLiteral("/tavrine"), linkToLauncher);
        gone = root + QStringLiteral("/Downloads/Tavrine.app/tavrine");
    }

    // The autostart entry as a case has it: this text, or none at all.
    bool placeEntry(const std::optional<QByteArray>& text) const {
        // Removing first keeps the text of an earlier case from standing in for a case without an
        // entry. The result of the removal does not matter, since there may be no file yet.
        QFile::remove(entry);
        return !text || test::writeFile(entry, *text);
    }

    QString bundle, otherCopy, entry, linkToLauncher, gone;
};

TEST_F(LoginItemFiles, TheEntryStartsTheLauncherOfThisCopy) {
    LoginItem item(entry, bundle);
    EXPECT_EQ(item.launcher(), bundle + QStringLiteral("/tavrine"));
    QString error;
    ASSERT_TRUE(item.registerItem(&error)) << error.toStdString();
    QString exec;
    for (const QString& line : QString::fromUtf8(test::readFile(entry)).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Exec="))) exec = line.mid(5);
    EXPECT_EQ(LoginItem::execArguments(exec), QStringList{bundle + QStringLiteral("/tavrine")});
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
}

TEST(LoginItemExec, TheArgumentsReadBackAreWhatTheQuotingWrote) {
    const QStringList paths = {
        QStringLiteral("/opt/Tavrine.app/tavrine"),
        QStringLiteral("/home/a b/Applications/Tavrine.app/tavrine"),
        QStringLiteral("/home/x/$HOME/`id`/tavrine"),
        QStringLiteral("/home/x/quote\"d/it's/tavrine"),
        QStringLiteral("/home/x/back\\slash/tavrine"),
        QStringLiteral("/home/x/100%/%u/tavrine"),
        QStringLiteral("/home/x/My \"Best\" Apps/it's 100% mine\\Tavrine.app/tavrine"),
    };
    for (const QString& path : paths) {
        const std::optional<QString> quoted = LoginItem::quoteExecArgument(path);
        ASSERT_TRUE(quoted.has_value()) << path.toStdString();
        // The quoted path has to end where its quoting ends: the two words added after it come
        // back as arguments of their own. The bare %u comes back unexpanded, and a %u within a
        // path comes back as the same two characters.
        EXPECT_EQ(LoginItem::execArguments(*quoted + QStringLiteral(" --quiet %u")),
                  (QStringList{path, QStringLiteral("--quiet"), QStringLiteral("%u")}))
            << quoted->toStdString();
    }
    // A quotation mark that is never closed gives no list at all, not a partial one.
    EXPECT_EQ(LoginItem::execArguments(QStringLiteral("\"/opt/a")), std::nullopt);
}

TEST_F(LoginItemFiles, TheSwitchIsOnOnlyWhenTheEntryWouldStartThisCopy) {
    const QString launcher = bundle + QStringLiteral("/tavrine");
    // The case with arguments puts --quiet behind the closing quotation mark at the end of the
    // Exec line. A key after another group's header does not count, so Hidden=true under [Desktop
    // Action x] leaves the entry on. In the broken case the added mark and the two in the bundle's
    // name make three, so the last one stays open.
    const struct {
        const char* what;
        std::optional<QByteArray> text;
        LoginItem::Status status;
    } cases[] = {
        {"no entry", std::nullopt, LoginItem::Status::notRegistered},
        {"this copy's launcher", entryStarting(launcher), LoginItem::Status::enabled},
        {"with arguments", entryStarting(launcher).replace("\"\n", "\" --quiet\n"),
         LoginItem::Status::enabled},
        {"through a link to it", entryStarting(linkToLauncher), LoginItem::Status::enabled},
        {"hidden", entryStarting(launcher, "Hidden=true\n"), LoginItem::Status::notRegistered},
        {"turned off for GNOME", entryStarting(launcher, "X-GNOME-Autostart-enabled=false\n"),
         LoginItem::Status::notRegistered},
        {"turned on for GNOME", entryStarting(launcher, "X-GNOME-Autostart-enabled=true\n"),
         LoginItem::Status::enabled},
        {"hidden in another group", entryStarting(launcher, "[Desktop Action x]\nHidden=true\n"),
         LoginItem::Status::enabled},
        {"this copy's application without its launcher",
         entryStarting(bundle + QStringLiteral("/tavrine-app")), LoginItem::Status::notRegistered},
        {"another copy", entryStarting(otherCopy + QStringLiteral("/tavrine")),
         LoginItem::Status::notRegistered},
        {"a copy that is gone", entryStarting(gone), LoginItem::Status::notRegistered},
        {"no Exec", QByteArray("[Desktop Entry]\nType=Application\n"),
         LoginItem::Status::notRegistered},
        {"broken quoting", QByteArray("[Desktop Entry]\nExec=\"") + launcher.toUtf8() + "\n",
         LoginItem::Status::notRegistered},
    };
    // One object serves all the cases, so status() has to look at the file on each call and not
    // keep an earlier answer.
    LoginItem item(entry, bundle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(placeEntry(c.text));
        EXPECT_EQ(item.status(), c.status);
    }
}

TEST_F(LoginItemFiles, AtLaunchAnEntryLeftByAMovedCopyStartsThisOneAgain) {
    // An entry is rewritten when it names the launcher or the application of a copy that is gone,
    // or this copy's application in place of its launcher. It is left alone when it is absent,
    // turned off, already right, starts a copy that still exists, or names some other program.
    const struct {
        const char* what;
        std::optional<QByteArray> text;
        LoginItem::Repair repair;
    } cases[] = {
        {"no entry", std::nullopt, LoginItem::Repair::notNeeded},
        {"a copy that is gone", entryStarting(gone), LoginItem::Repair::rewritten},
        {"the application of a copy that is gone",
         entryStarting(QFileInfo(gone).path() + QStringLiteral("/tavrine-app")),
         LoginItem::Repair::rewritten},
        {"this copy's application without its launcher",
         entryStarting(bundle + QStringLiteral("/tavrine-app")), LoginItem::Repair::rewritten},
        {"this copy already", entryStarting(bundle + QStringLiteral("/tavrine")),
         LoginItem::Repair::notNeeded},
        {"another copy that is there", entryStarting(otherCopy + QStringLiteral("/tavrine")),
         LoginItem::Repair::notNeeded},
        {"a copy that is gone, turned off", entryStarting(gone, "Hidden=true\n"),
         LoginItem::Repair::notNeeded},
        {"a copy that is gone, turned off for GNOME",
         entryStarting(gone, "X-GNOME-Autostart-enabled=false\n"), LoginItem::Repair::notNeeded},
        {"another program that is gone",
         entryStarting(QFileInfo(gone).path() + QStringLiteral("/other-tool")),
         LoginItem::Repair::notNeeded},
    };
    LoginItem item(entry, bundle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(placeEntry(c.text));
        const QByteArray before = test::readFile(entry);
        EXPECT_EQ(item.repairEntry(), c.repair);
        if (c.repair == LoginItem::Repair::rewritten) {
            EXPECT_EQ(item.status(), LoginItem::Status::enabled);
            EXPECT_EQ(test::readFile(entry), LoginItem::desktopEntry(item.launcher())->toUtf8());
        } else {
            EXPECT_EQ(test::readFile(entry), before) << "left as it was";
        }
    }
}

TEST_F(LoginItemFiles, ARewriteThatFailsIsReportedAndLeavesTheEntry) {
    ASSERT_TRUE(test::writeFile(entry, entryStarting(gone)));
    const QByteArray before = test::readFile(entry);
    // No file may grow in the child, whoever runs the tests: the rewrite cannot be written.
    const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing
        // the child. The limit is set in the child alone, because a hard limit of zero would also
        // stop the parent's later tests from writing files.
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
            report = "setrlimit failed";
            return int(test::ChildOutcome::skipped);
        }
        LoginItem item(entry, bundle);
        QString error;
        const LoginItem::Repair repair = item.repairEntry(&error);
        report = error.toUtf8();
        if (repair != LoginItem::Repair::failed) return 1;
        return error.isEmpty() ? 1 : 0;
    });
    if (outcome.exitCode == test::ChildOutcome::skipped) GTEST_SKIP() << outcome.report.data();
    EXPECT_EQ(outcome.exitCode, 0) << outcome.report.data();
    // An entry emptied before the failed write would differ here, so the old text has to stay in
    // place until the new one is written.
    EXPECT_EQ(test::readFile(entry), before);
    EXPECT_EQ(LoginItem(entry, bundle).status(), LoginItem::Status::notRegistered);
}

}  // namespace
}  // namespace tavrine
