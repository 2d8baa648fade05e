// The `tavrine` command (the launcher): hands its URL to the running copy without the application,
// else becomes the application (Tavrine.app/tavrine-app) in the same process, keeping the
// single-instance lock it took. The application beside it is played here by a small script that
// reports what it was started with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <optional>

#include "TestEnvironment.h"
#include "platform/system/SingleInstance.h"
#include "platform/system/SingleInstancePosix.h"

using namespace tavrine;

namespace {

QString builtLauncher() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../Tavrine.app/tavrine"));
}

// A bundle of the built launcher and a stand-in application that writes its process id, its
// arguments, the handed lock's variable and OMP_THREAD_LIMIT to a file, then waits for "done".
struct Bundle {
    QString folder = test::makeTempFolder(QStringLiteral("bundle"));
    QString runtime = test::makeTempFolder(QStringLiteral("runtime"));
    QString report = folder + QStringLiteral("/report");
    QString done = folder + QStringLiteral("/done");

    Bundle() {
        QFile::copy(builtLauncher(), folder + QStringLiteral("/tavrine"));
        QFile::setPermissions(folder + QStringLiteral("/tavrine"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QFile app(folder + QStringLiteral("/tavrine-app"));
        app.open(QIODevice::WriteOnly);
        app.write(
            "#!/bin/sh\n"
            "echo \"$$|$*|${TAVRINE_INSTANCE_LOCK_FD-unset}|${OMP_THREAD_LIMIT-unset}\" "
            "> \"$REPORT.tmp\"\n"
            "mv \"$REPORT.tmp\" \"$REPORT\"\n"
            "while [ ! -e \"$DONE\" ]; do sleep 0.02; done\n");
        app.close();
        app.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ExeOwner);
    }

    QString directory() const { return runtime + QStringLiteral("/tavrine"); }

    QProcessEnvironment environment(bool ompSet = false) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("REPORT"), report);
        env.insert(QStringLiteral("DONE"), done);
        env.remove(QString::fromLatin1(instance::kLockFdVariable));
        if (ompSet)
            env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("4"));
        else
            env.remove(QStringLiteral("OMP_THREAD_LIMIT"));
        return env;
    }

    void start(QProcess& p, const QStringList& args, bool ompSet = false) const {
        p.setProcessEnvironment(environment(ompSet));
        p.start(folder + QStringLiteral("/tavrine"), args);
    }

    // What the stand-in application reported: pid, arguments, lock variable, thread limit.
    QStringList awaitReport() const {
        if (!QTest::qWaitFor([&] { return QFile::exists(report); }, test::kEventWaitMs)) return {};
        QFile f(report);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).trimmed().split(QLatin1Char('|'));
    }
    void finish(QProcess& p) const {
        QFile(done).open(QIODevice::WriteOnly);
        p.waitForFinished(test::kEventWaitMs);
    }
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QFile::exists(builtLauncher())) GTEST_SKIP() << "the launcher is not built";
    }
    Bundle bundle;
};

}  // namespace

TEST_F(Launcher, HandsItsURLToTheRunningCopyWithoutStartingTheApplication) {
    SingleInstance primary(bundle.directory());
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    QSignalSpy received(&primary, &SingleInstance::messageReceived);

    struct Case {
        QStringList args;
        QString message;
    };
    const Case cases[] = {
        {{QStringLiteral("tavrine://capture/fullscreen")},
         QStringLiteral("tavrine://capture/fullscreen")},
        // The scheme in any case.
        {{QStringLiteral("TAVRINE://capture/fullscreen")},
         QStringLiteral("TAVRINE://capture/fullscreen")},
        {{}, QString()},  // a plain second start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QProcess later;
        bundle.start(later, c.args);
        ASSERT_TRUE(QTest::qWaitFor([&] { return later.state() == QProcess::NotRunning; },
                                    test::kEventWaitMs));
        EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(later.exitCode(), 0) << later.readAllStandardError().toStdString();
        ASSERT_FALSE(received.isEmpty());
        EXPECT_EQ(received.takeFirst().at(0).toString(), c.message);
    }
    EXPECT_FALSE(QFile::exists(bundle.report)) << "the application was started";
}

TEST_F(Launcher, WithoutARunningCopyBecomesTheApplicationHoldingTheLock) {
    for (const bool ompSet : {false, true}) {
        SCOPED_TRACE(ompSet ? "OMP_THREAD_LIMIT set" : "OMP_THREAD_LIMIT missing");
        QFile::remove(bundle.report);
        QFile::remove(bundle.done);
        QProcess first;
        bundle.start(first, {QStringLiteral("tavrine://capture/area")}, ompSet);
        const QStringList report = bundle.awaitReport();
        ASSERT_EQ(report.size(), 4);
        // The same process, its arguments unchanged.
        EXPECT_EQ(report[0].toLongLong(), first.processId());
        EXPECT_EQ(report[1], QStringLiteral("tavrine://capture/area"));
        // The lock taken by the launcher is handed over, and held all along: no other copy can
        // take it while the application starts.
        EXPECT_NE(report[2], QStringLiteral("unset"));
        SingleInstance other(bundle.directory());
        EXPECT_FALSE(other.tryBecomePrimary());
        EXPECT_TRUE(other.error().isEmpty());
        // Set for text recognition before the application starts, or kept as the user set it.
        EXPECT_EQ(report[3], ompSet ? QStringLiteral("4") : QStringLiteral("1"));
        bundle.finish(first);
        // Ended, the lock is free again.
        SingleInstance next(bundle.directory());
        EXPECT_TRUE(next.tryBecomePrimary());
    }
}

TEST_F(Launcher, ARelaunchGoesStraightToTheApplicationWhichWaitsForItsPredecessor) {
    // The copy being replaced still holds the lock.
    SingleInstance predecessor(bundle.directory());
    ASSERT_TRUE(predecessor.tryBecomePrimary());
    QProcess relaunched;
    const QString option = QStringLiteral("--relaunched-from=") + QString::number(::getpid());
    bundle.start(relaunched, {option});
    const QStringList report = bundle.awaitReport();
    ASSERT_EQ(report.size(), 4);
    EXPECT_EQ(report[1], option);
    EXPECT_EQ(report[2], QStringLiteral("unset"));  // the application takes the lock itself
    bundle.finish(relaunched);
}

TEST_F(Launcher, RefusesAnOverlongURLAndReportsARunningCopyThatDoesNotAnswer) {
    QProcess overlong;
    bundle.start(overlong, {QString(instance::kMaxMessageBytes + 1, QLatin1Char('u'))});
    ASSERT_TRUE(overlong.waitForFinished(test::kEventWaitMs));
    EXPECT_EQ(overlong.exitCode(), 2);
    EXPECT_TRUE(overlong.readAllStandardError().contains("longer than 4096 bytes"));

    // A copy that holds the lock but never listens.
    SingleInstance silent(bundle.directory());
    ASSERT_TRUE(silent.tryBecomePrimary());
    QProcess later;
    bundle.start(later, {QStringLiteral("tavrine://settings")});
    ASSERT_TRUE(later.waitForFinished(test::kEventWaitMs));
    EXPECT_EQ(later.exitCode(), 1);
    EXPECT_TRUE(later.readAllStandardError().contains("tavrine: the running copy does not answer"));
    EXPECT_FALSE(QFile::exists(bundle.report));
}

// Finished launcher runs: exit status, output, error output.
struct Finished {
    int status = -1;
    QString out;
    QString err;
};

Finished runToTheEnd(QProcess& p) {
    Finished run;
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, test::kEventWaitMs))
        return run;
    run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromUtf8(p.readAllStandardOutput());
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

TEST_F(Launcher, HelpListsTheURLsAndStartsNothing) {
    QProcess help;
    bundle.start(help, {QStringLiteral("--help")});
    const Finished run = runToTheEnd(help);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    for (const char* listed :
         {"Usage: tavrine [URL]", "tavrine://capture ", "tavrine://capture/area",
          "tavrine://capture/fullscreen", "tavrine://capture/window", "tavrine://capture/repeat",
          "tavrine://capture/delayed", "seconds=1..10", "mode=area, window or fullscreen",
          "preset=quick-capture, lecture-notes, code-snippet", "tavrine://history",
          "tavrine://settings", "Exit status"})
        EXPECT_TRUE(run.out.contains(QString::fromUtf8(listed))) << listed;
    QProcess shortOption;
    bundle.start(shortOption, {QStringLiteral("-h"), QStringLiteral("tavrine://settings")});
    EXPECT_EQ(runToTheEnd(shortOption).status, 0);
    EXPECT_FALSE(QFile::exists(bundle.report)) << "the application was started";
}

// The command's options, whether or not a copy runs: --version prints the version, an option the
// command does not know (or a second URL) is refused with status 2 and the usage; neither asks
// the running copy or starts the application.
TEST_F(Launcher, VersionPrintsItAndAnUnknownOptionIsRefusedWithTheUsage) {
    const struct {
        QStringList args;
        int status;
        const char* printedFirst;  // the beginning of the output, or of the error output
    } cases[] = {
        {{QStringLiteral("--version")}, 0, "Tavrine " TAVRINE_VERSION " ("},
        {{QStringLiteral("--version"), QStringLiteral("tavrine://settings")},
         0,
         "Tavrine " TAVRINE_VERSION " ("},
        {{QStringLiteral("--foo")}, 2, "tavrine: unknown option '--foo'\n\nUsage: tavrine [URL]"},
        {{QStringLiteral("--verbose"), QStringLiteral("tavrine://settings")},
         2,
         "tavrine: unknown option '--verbose'\n\nUsage: tavrine [URL]"},
        {{QStringLiteral("-x")}, 2, "tavrine: unknown option '-x'\n\nUsage: tavrine [URL]"},
        {{QStringLiteral("--relaunched-from=x")},
         2,
         "tavrine: unknown option '--relaunched-from=x'\n"},
        {{QStringLiteral("tavrine://settings"), QStringLiteral("tavrine://history")},
         2,
         "tavrine: one URL at a time: 'tavrine://history' is one too many\n\nUsage:"},
        {{QStringLiteral("--register"), QStringLiteral("tavrine://settings")},
         2,
         "tavrine: --register takes nothing else\n"},
    };
    for (const bool copyRuns : {false, true}) {
        SCOPED_TRACE(copyRuns ? "a copy runs" : "no copy runs");
        std::optional<SingleInstance> primary;
        std::optional<QSignalSpy> received;
        if (copyRuns) {
            primary.emplace(bundle.directory());
            ASSERT_TRUE(primary->tryBecomePrimary());
            ASSERT_TRUE(primary->listen());
            received.emplace(&*primary, &SingleInstance::messageReceived);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
            QProcess launcher;
            bundle.start(launcher, c.args);
            const Finished run = runToTheEnd(launcher);
            EXPECT_EQ(run.status, c.status);
            const QString& printed = c.status == 0 ? run.out : run.err;
            EXPECT_TRUE(printed.startsWith(QString::fromUtf8(c.printedFirst)))
                << printed.toStdString();
            EXPECT_TRUE((c.status == 0 ? run.err : run.out).isEmpty());
            if (c.status == 0) {
                EXPECT_TRUE(run.out.endsWith(QStringLiteral(")\n")));
            }
            if (printed.contains(QStringLiteral("Usage:"))) {
                EXPECT_TRUE(printed.contains(QStringLiteral("tavrine://capture/fullscreen")));
            }
        }
        if (received) {
            EXPECT_TRUE(received->isEmpty()) << "the running copy was asked";
        }
    }
    EXPECT_FALSE(QFile::exists(bundle.report)) << "the application was started";
}

// --register goes to the application beside the command, which writes the entry; no copy is
// asked and no lock is taken, whether or not a copy runs.
TEST_F(Launcher, RegisterGoesStraightToTheApplication) {
    for (const bool copyRuns : {false, true}) {
        SCOPED_TRACE(copyRuns ? "a copy runs" : "no copy runs");
        QFile::remove(bundle.report);
        QFile::remove(bundle.done);
        std::optional<SingleInstance> primary;
        std::optional<QSignalSpy> received;
        if (copyRuns) {
            primary.emplace(bundle.directory());
            ASSERT_TRUE(primary->tryBecomePrimary());
            ASSERT_TRUE(primary->listen());
            received.emplace(&*primary, &SingleInstance::messageReceived);
        }
        QProcess registration;
        bundle.start(registration, {QStringLiteral("--register")});
        const QStringList report = bundle.awaitReport();
        ASSERT_EQ(report.size(), 4);
        EXPECT_EQ(report[0].toLongLong(), registration.processId());
        EXPECT_EQ(report[1], QStringLiteral("--register"));
        EXPECT_EQ(report[2], QStringLiteral("unset"));
        bundle.finish(registration);
        if (received) {
            EXPECT_TRUE(received->isEmpty()) << "the running copy was asked";
        }
    }
}

// A URL Tavrine cannot take ends the command with status 2 and the reason, whether or not a copy
// runs; the running copy is not asked and no application is started.
TEST_F(Launcher, AURLTavrineCannotTakeIsRefusedBeforeAnythingStarts) {
    const struct {
        const char* url;
        const char* printed;
    } cases[] = {
        {"tavrine://capture/bogus",
         "tavrine: unknown capture mode 'bogus': tavrine://capture takes area, fullscreen, "
         "window, repeat or delayed\n"},
        {"https://example.org/",
         "tavrine: not a Tavrine URL: 'https://example.org/' (Tavrine URLs begin with "
         "tavrine://; tavrine --help lists them)\n"},
        {"tavrine://capture/area\x1b[2J",
         "tavrine: not a valid URL: 'tavrine://capture/area\\x1b[2J'\n"},
        {"tavrine://copy/image",
         "tavrine: tavrine://copy is taken only from within Tavrine (missing or invalid token)\n"},
        {"tavrine://shot",
         "tavrine: unknown request 'shot': Tavrine takes tavrine://capture, tavrine://history "
         "and tavrine://settings\n"},
        {"Tavrine://capture/bogus",
         "tavrine: unknown capture mode 'bogus': tavrine://capture takes area, fullscreen, "
         "window, repeat or delayed\n"},
    };
    for (const bool copyRuns : {false, true}) {
        SCOPED_TRACE(copyRuns ? "a copy runs" : "no copy runs");
        std::optional<SingleInstance> primary;
        std::optional<QSignalSpy> received;
        if (copyRuns) {
            primary.emplace(bundle.directory());
            ASSERT_TRUE(primary->tryBecomePrimary());
            ASSERT_TRUE(primary->listen());
            received.emplace(&*primary, &SingleInstance::messageReceived);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            QProcess launcher;
            bundle.start(launcher, {QString::fromUtf8(c.url)});
            const Finished run = runToTheEnd(launcher);
            EXPECT_EQ(run.status, instance::kExitUsage);
            EXPECT_EQ(run.err, QString::fromUtf8(c.printed));
        }
        if (received) {
            EXPECT_TRUE(received->isEmpty()) << "the running copy was asked";
        }
    }
    EXPECT_FALSE(QFile::exists(bundle.report)) << "the application was started";
}

// The running copy's answer decides the status: 0 taken; 1 taken in part or refused, with its
// reason, printed so that it cannot drive the terminal.
TEST_F(Launcher, PrintsWhatTheRunningCopyAnswered) {
    SingleInstance primary(bundle.directory());
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen());
    const QHash<QString, instance::Answer> answers{
        {QStringLiteral("tavrine://capture/fullscreen"),
         instance::Answer::refused("a capture is already running: finish or cancel it first")},
        {QStringLiteral("tavrine://capture/delayed?mode=screen"),
         instance::Answer::partlyAccepted("unknown delay mode 'screen'")},
        {QStringLiteral("tavrine://history"), instance::Answer::refused("\x1b]0;owned\x07"
                                                                        "done")},
        {QStringLiteral("tavrine://settings"), instance::Answer::accepted()},
    };
    QObject::connect(&primary, &SingleInstance::messageReceived,
                     [&answers](const QString& message, const SingleInstance::Reply& reply) {
                         reply.answer(answers.value(message, instance::Answer::accepted()));
                     });
    const struct {
        const char* url;
        int status;
        const char* printed;
    } cases[] = {
        {"tavrine://capture/fullscreen", instance::kExitNotTaken,
         "tavrine: a capture is already running: finish or cancel it first\n"},
        {"tavrine://capture/delayed?mode=screen", instance::kExitNotTaken,
         "tavrine: unknown delay mode 'screen'\n"},
        {"tavrine://history", instance::kExitNotTaken, "tavrine: ]0;owned done\n"},
        {"tavrine://settings", instance::kExitTaken, ""},
        {nullptr, instance::kExitTaken, "tavrine: Tavrine is running already\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "no URL");
        QProcess launcher;
        bundle.start(launcher, c.url ? QStringList{QString::fromUtf8(c.url)} : QStringList());
        const Finished run = runToTheEnd(launcher);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, QString::fromUtf8(c.printed));
    }
    EXPECT_FALSE(QFile::exists(bundle.report)) << "the application was started";
}

// With no copy running, a URL that Tavrine takes only in part starts the application, which
// takes what it can, after the command has said what is left out.
TEST_F(Launcher, WithoutARunningCopyAURLTakenInPartStartsTheApplicationWithANote) {
    QProcess first;
    first.setReadChannel(QProcess::StandardError);
    bundle.start(first, {QStringLiteral("tavrine://capture?then=copy")});
    const QStringList report = bundle.awaitReport();
    ASSERT_EQ(report.size(), 4);
    EXPECT_EQ(report[1], QStringLiteral("tavrine://capture?then=copy"));
    // The note went out before the application started, but the report may be seen first: the
    // note is read once its line has come through the pipe.
    QByteArray printed;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            printed += first.readAllStandardError();
            return printed.endsWith('\n');
        },
        test::kEventWaitMs));
    EXPECT_EQ(QString::fromUtf8(printed),
              QStringLiteral("tavrine: actions after the capture (then=) are taken only from "
                             "within Tavrine (missing or invalid token): the capture runs without "
                             "them\n"));
    bundle.finish(first);
}

// The application's side of the hand-over: the lock named in the environment is adopted only
// when it is this folder's lock file and held by this process; the variable never reaches a
// child.
TEST(LockHandOver, OnlyTheFoldersHeldLockIsAdopted) {
    const QString runtime = test::makeTempFolder(QStringLiteral("handover"));
    const QString dir = runtime + QStringLiteral("/tavrine");
    const std::string native = QFile::encodeName(dir).toStdString();
    ASSERT_TRUE(instance::makePrivateDirectory(native));
    const QString elsewhere = test::makeTempFolder(QStringLiteral("other")) + QStringLiteral("/f");
    QFile(elsewhere).open(QIODevice::WriteOnly);

    struct Case {
        const char* name;
        bool adopted;
    };
    for (const Case c : {Case{"the folder's held lock", true}, Case{"another file", false},
                         Case{"not a number", false}, Case{"a closed descriptor", false}}) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        const std::string which = c.name;
        if (which == "the folder's held lock") {
            fd = instance::openLockFile(native);
            ASSERT_EQ(instance::tryLock(fd), instance::LockResult::taken);
            ASSERT_TRUE(instance::handLockAcrossExec(fd));
        } else if (which == "another file") {
            fd = ::open(QFile::encodeName(elsewhere).constData(), O_RDWR | O_CLOEXEC);
            ::setenv(instance::kLockFdVariable, std::to_string(fd).c_str(), 1);
        } else if (which == "not a number") {
            ::setenv(instance::kLockFdVariable, "3x", 1);
        } else {
            ::setenv(instance::kLockFdVariable, "999", 1);
        }
        {
            SingleInstance primary(dir);
            EXPECT_TRUE(primary.tryBecomePrimary());  // adopted, or taken as usual
            EXPECT_EQ(std::getenv(instance::kLockFdVariable), nullptr);
            if (c.adopted) {
                EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
            SingleInstance other(dir);
            EXPECT_FALSE(other.tryBecomePrimary());
        }
        if (!c.adopted && fd >= 0) ::close(fd);
        // Whoever held it has let go.
        SingleInstance after(dir);
        EXPECT_TRUE(after.tryBecomePrimary());
    }
}
