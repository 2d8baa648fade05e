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
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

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
        {{QStringLiteral("--verbose"), QStringLiteral("tavrine://settings"), QStringLiteral("x")},
         QStringLiteral("tavrine://settings")},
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
