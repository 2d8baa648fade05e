/*
 * Checks how the program settles into a desktop session, using real files, links, locks, sockets
 * and processes: the autostart entry, the install folder, and the rule that one copy runs per
 * user. In the single-instance tests the first copy takes a lock in a private folder and then
 * listens on a socket there; a later copy finds the lock held, sends one line and reads the
 * answer. Both copies live in this process, so the side that blocks runs on a worker thread while
 * the main thread turns the event loop that serves it. tryBecomePrimary() has to succeed before
 * listen() is called.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "SocketExchange.h"
#include "TestEnvironment.h"
#include "app/TavrineApp.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/LoginItem.h"
#include "platform/system/SingleInstance.h"

namespace tavrine {
namespace {

// Reads an Exec value back the way a desktop reads it: string escapes first, then the quoting
// rules, then "%%". Returns the arguments.
QStringList readExec(const QString& value) {
    // First pass: string escapes. An unknown escape keeps its backslash, and a backslash at the
    // very end is copied as it is, since there is nothing after it to combine with.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value[++i];
            if (n == QLatin1Char('s'))
                unescaped += QLatin1Char(' ');
            else if (n == QLatin1Char('n'))
                unescaped += QLatin1Char('\n');
            else if (n == QLatin1Char('t'))
                unescaped += QLatin1Char('\t');
            else if (n == QLatin1Char('r'))
                unescaped += QLatin1Char('\r');
            else if (n == QLatin1Char('\\'))
                unescaped += QLatin1Char('\\');
            else
                unescaped += QLatin1Char('\\') + QString(n);
        } else {
            unescaped += value[i];
        }
    }
    // Second pass: splitting into arguments. It must run on the unescaped text, because a
    // backslash inside quotes has been escaped once for each pass.
    QStringList args;
    QString current;
    bool inQuotes = false;
    // Remembers that quotes were opened, so that "" counts as an empty argument while a run of
    // spaces between arguments adds nothing.
    bool any = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (inQuotes) {
            // Inside quotes a backslash takes the next character literally, so an escaped quote
            // does not end the argument.
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size())
                current += unescaped[++i];
            else if (c == QLatin1Char('"'))
                inQuotes = false;
            else
                current += c;
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            any = true;
        } else if (c == QLatin1Char(' ')) {
            if (any || !current.isEmpty()) args << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // The last argument has no space after it and would be lost without this.
    if (any || !current.isEmpty()) args << current;
    for (QString& a : args) a.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return args;
}

TEST(LoginItemTest, ExecQuotingRoundTrips) {
    const QStringList paths = {
        QStringLiteral("/opt/Tavrine.app/tavrine"),
        QStringLiteral("/home/a b/Applications/Tavrine.app/tavrine"),
        QStringLiteral("/home/x/$HOME/`id`/tavrine"),
        QStringLiteral("/home/x/quote\"d/it's/tavrine"),
        QStringLiteral("/home/x/back\\slash/tavrine"),
        QStringLiteral("/home/x/100%/%u/tavrine"),
        QStringLiteral("/home/x/semi;colon&amp|pipe<>~#()*?/tavrine"),
        QStringLiteral("/home/x/ünïcode/tavrine"),
    };
    for (const QString& p : paths) {
        SCOPED_TRACE(p.toStdString());
        const auto quoted = LoginItem::quoteExecArgument(p);
        ASSERT_TRUE(quoted.has_value());
        // Comparing with a one-element list also proves that no space or quote in the path split
        // it into several arguments.
        EXPECT_EQ(readExec(*quoted), QStringList{p});
        EXPECT_FALSE(quoted->contains(QLatin1Char('\n')));
        // No field code survives: every "%" is doubled.
        EXPECT_EQ(quoted->count(QLatin1Char('%')) % 2, 0);
    }
    EXPECT_EQ(*LoginItem::quoteExecArgument(QStringLiteral("/opt/tavrine")),
              QStringLiteral("/opt/tavrine"));
    EXPECT_EQ(*LoginItem::quoteExecArgument(QStringLiteral("/a b")), QStringLiteral("\"/a b\""));
    // The path holds one backslash and the result four: quoting doubles it, then string escaping
    // doubles it again. readExec() undoes this in reverse, from four to two in its first pass and
    // from two to one in its second.
    EXPECT_EQ(*LoginItem::quoteExecArgument(QStringLiteral("/a\\b")),
              QStringLiteral("\"/a\\\\\\\\b\""));
    // A line break in the value would start a new key in the desktop file, so such a path gives no
    // result instead of an escaped one. A tab is turned down in the same way.
    EXPECT_FALSE(LoginItem::quoteExecArgument(QStringLiteral("/a\nExec=/bin/evil")).has_value());
    EXPECT_FALSE(LoginItem::quoteExecArgument(QStringLiteral("/a\tb")).has_value());
}

TEST(LoginItemTest, RegisterStatusAndUnregister) {
    // The autostart folder is not created here, so registering has to make it before it can write
    // the file.
    const QString file = test::makeTempFolder() + QStringLiteral("/autostart/tavrine.desktop");
    LoginItem item(file, QStringLiteral("/home/u/My Apps/Tavrine.app"));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    QString error;
    ASSERT_TRUE(item.registerItem(&error)) << error.toStdString();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The item is given the bundle folder and appends the program name itself. The quotes are
    // there because of the space in "My Apps".
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/home/u/My Apps/Tavrine.app/tavrine\"\n")));
    f.close();

    // Hidden=true in the main group turns it off; in another group it does not count.
    const QByteArray exec = "Exec=\"/home/u/My Apps/Tavrine.app/tavrine\"\n";
    // Opening for writing empties the file, so each of the two writes below replaces the whole
    // entry, and status() has to read it afresh each time.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\n" + exec + "Hidden=true\n");
    f.close();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n");
    f.close();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    EXPECT_TRUE(item.unregisterItem(&error));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    // Unregistering twice is no error: the wanted state, no entry, is already reached.
    EXPECT_TRUE(item.unregisterItem(&error));

    // A bundle path that cannot be quoted makes registering fail, and the failure must not leave a
    // half-written entry behind.
    LoginItem unusable(file, QStringLiteral("/a\nb"));
    EXPECT_FALSE(unusable.registerItem(&error));
    EXPECT_FALSE(QFile::exists(file));
}

TEST(LoginItemTest, DefaultFileFollowsTheConfigFolder) {
    EXPECT_EQ(LoginItem::defaultAutostartFile(), qEnvironmentVariable("XDG_CONFIG_HOME") +
                                                     QStringLiteral("/autostart/tavrine.desktop"));
}

TEST(InstallLocationTest, InsideTheApplicationsFolder) {
    const QString root = test::makeTempFolder(QStringLiteral("apps"));
    QDir(root).mkpath(QStringLiteral("Applications/Tavrine.app"));
    // This folder shares the prefix "Applications" with the real one. A plain comparison of the
    // start of the path would take it for inside.
    QDir(root).mkpath(QStringLiteral("Applications2/Tavrine.app"));
    QDir(root).mkpath(QStringLiteral("Downloads/Tavrine.app"));
    const QString apps = root + QStringLiteral("/Applications");
    // The link lies outside the folder but points to a bundle inside it, so the answer has to come
    // from the resolved path.
    ASSERT_EQ(::symlink(QFile::encodeName(apps + QStringLiteral("/Tavrine.app")).constData(),
                        QFile::encodeName(root + QStringLiteral("/Link.app")).constData()),
              0);
    // Inside means strictly below: the folder itself does not count, with or without a trailing
    // slash. The ".." row starts with the right prefix but resolves to Downloads, and a bundle
    // that does not exist counts as outside.
    const struct {
        QString bundle;
        bool inside;
    } cases[] = {
        {apps + QStringLiteral("/Tavrine.app"), true},
        {apps + QStringLiteral("/"), false},
        {apps, false},
        {root + QStringLiteral("/Applications2/Tavrine.app"), false},
        {root + QStringLiteral("/Downloads/Tavrine.app"), false},
        {apps + QStringLiteral("/../Downloads/Tavrine.app"), false},
        {root + QStringLiteral("/Link.app"), true},
        {apps + QStringLiteral("/Missing.app"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallLocation::isInside(c.bundle, apps), c.inside) << c.bundle.toStdString();
    // The bundle is real here, but the applications folder is not, and nothing can be inside a
    // folder that does not exist.
    EXPECT_FALSE(InstallLocation::isInside(apps + QStringLiteral("/Tavrine.app"),
                                           root + QStringLiteral("/None")));
}

TEST(InstallLocationTest, FoldersAndArguments) {
    // The variable is shared by the whole process, so its value is kept here and put back once the
    // checks that change it are done.
    const QByteArray saved = qgetenv("TAVRINE_APPLICATIONS_DIR");
    qputenv("TAVRINE_APPLICATIONS_DIR", "/srv/apps/");
    // The trailing slash is dropped, so callers can append "/name" to the result.
    EXPECT_EQ(InstallLocation::applicationsDirectory(), QStringLiteral("/srv/apps"));
    qunsetenv("TAVRINE_APPLICATIONS_DIR");
    EXPECT_EQ(InstallLocation::applicationsDirectory(),
              QDir::homePath() + QStringLiteral("/Applications"));
    // A relative path would depend on the working directory. It is ignored, and the result is the
    // same as with the variable unset.
    qputenv("TAVRINE_APPLICATIONS_DIR", "relative/path");
    EXPECT_EQ(InstallLocation::applicationsDirectory(),
              QDir::homePath() + QStringLiteral("/Applications"));
    qputenv("TAVRINE_APPLICATIONS_DIR", saved);
    EXPECT_EQ(InstallLocation::executablePath(), QCoreApplication::applicationFilePath());
    EXPECT_FALSE(
        InstallLocation::runsFromApplicationsFolder());  // the test binary lies in the build

    // 0 stands for "no predecessor". Text that is no number, a negative number and an absent
    // option all lead to it, so the caller has just one value to test.
    EXPECT_EQ(InstallLocation::relaunchedFromPid({QStringLiteral("--relaunched-from=4242")}), 4242);
    EXPECT_EQ(InstallLocation::relaunchedFromPid({QStringLiteral("--relaunched-from=x")}), 0);
    EXPECT_EQ(InstallLocation::relaunchedFromPid({QStringLiteral("--relaunched-from=-3")}), 0);
    EXPECT_EQ(InstallLocation::relaunchedFromPid({}), 0);

    // The option and the URL share one argument list, and the option must not be taken for the
    // URL.
    const auto a = TavrineApp::parseArguments(
        {QStringLiteral("--relaunched-from=12"), QStringLiteral("tavrine://x")});
    EXPECT_EQ(a.url, QStringLiteral("tavrine://x"));
    EXPECT_EQ(a.relaunchedFrom, 12);
    EXPECT_EQ(TavrineApp::parseArguments({}).url, QString());
}

// `dir` names a folder that does not exist yet, inside a fresh one, so SingleInstance has to
// create it. Tests that place files there beforehand create it themselves with mode 0700, because
// a wider mode is refused.
class SingleInstanceFixture : public ::testing::Test {
protected:
    QString dir = test::makeTempFolder(QStringLiteral("run")) + QStringLiteral("/tavrine");
};

TEST_F(SingleInstanceFixture, ALaterCopyHandsItsURLToTheRunningOne) {
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    struct stat st {};
    // lstat() looks at the name itself, so a link to a private folder would not pass for one. Mode
    // 0700 keeps other users from the lock and the socket.
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SingleInstance later(dir);
    // False with an empty error means that another copy holds the lock, which is a normal outcome.
    // False with a text means that the folder could not be used, as in UnsafeFoldersAreRefused.
    EXPECT_FALSE(later.tryBecomePrimary());
    EXPECT_TRUE(later.error().isEmpty());

    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    // forward() blocks until the answer arrives, and the answer comes from the event loop of this
    // thread. Called directly it would wait for itself until the 3000 ms were over, hence the
    // worker thread and the waiting loop.
    auto sent = QtConcurrent::run(
        [&] { return later.forward(QStringLiteral("tavrine://settings"), 3000); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent.isFinished(); }, test::kEventWaitMs));
    EXPECT_TRUE(sent.result()) << later.error().toStdString();
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString(), QStringLiteral("tavrine://settings"));

    // Empty message: a plain second start.
    auto plain = QtConcurrent::run([&] { return later.forward(QString(), 3000); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return plain.isFinished(); }, test::kEventWaitMs));
    EXPECT_TRUE(plain.result());
    ASSERT_EQ(received.count(), 2);
    EXPECT_EQ(received.at(1).at(0).toString(), QString());
}

TEST_F(SingleInstanceFixture, OverlongMessagesAreRefusedOnBothSides) {
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen());
    SingleInstance later(dir);
    // The sender checks before it sends: 4097 characters are one byte over the limit, and a line
    // break would end the message early, since a message is one line.
    EXPECT_FALSE(
        later.forward(QString(SingleInstance::maxMessageBytes + 1, QLatin1Char('x')), 500));
    EXPECT_FALSE(later.forward(QStringLiteral("tavrine://a\nb"), 500));

    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    // Writes to the socket directly, past the checks in forward(), so that the limit of the
    // receiving side is tested as well. The 3 * 4096 = 12288 bytes must be answered with a refusal
    // and must not reach messageReceived.
    auto answer = QtConcurrent::run([path = primary.socketPath()] {
        return test::exchange(path, QByteArray(3 * SingleInstance::maxMessageBytes, 'y'));
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.isFinished(); }, test::kEventWaitMs));
    EXPECT_EQ(answer.result(), QByteArray("refused the message is longer than 4096 bytes\n"));
    EXPECT_EQ(received.count(), 0);
}

// The later copy learns whether the running copy took its message and, if not, why: the answer
// comes when the receiver gives it, also after the signal has returned.
TEST_F(SingleInstanceFixture, TheAnswerSaysWhetherTheMessageWasTakenAndWhy) {
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    using Answer = instance::Answer;
    // The ways a receiver can treat a Reply. Without defer() the matter is settled when the signal
    // returns, and silence counts as acceptance. After defer() the reply stays open until answer()
    // is called or the last copy is dropped.
    enum class Receiver { silent, answersAtOnce, answersLater, defersAndForgets, answersTwice };
    const struct {
        const char* name;
        Receiver receiver;
        Answer given;
        bool taken;
        Answer received;
    } cases[] = {
        {"nobody answers", Receiver::silent, Answer::accepted(), true, Answer::accepted()},
        {"taken in part", Receiver::answersAtOnce, Answer::partlyAccepted("no preset 'x'"), false,
         Answer::partlyAccepted("no preset 'x'")},
        {"refused later", Receiver::answersLater, Answer::refused("a capture runs"), false,
         Answer::refused("a capture runs")},
        {"taken later", Receiver::answersLater, Answer::accepted(), true, Answer::accepted()},
        {"deferred, then forgotten", Receiver::defersAndForgets, Answer::accepted(), false,
         Answer::refused("the running copy did not take the request")},
        {"the first answer counts", Receiver::answersTwice, Answer::refused("first"), false,
         Answer::refused("first")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the deferred reply beyond the signal. As long as this copy exists, the later copy
        // keeps waiting for its answer.
        std::optional<SingleInstance::Reply> kept;
        // The handler refers to `kept` and to the current row, both gone after this round. The
        // connection is stored so that it can be cut at the end; otherwise old handlers would run,
        // and answer, in the next round.
        const QMetaObject::Connection connection =
            QObject::connect(&primary, &SingleInstance::messageReceived,
                             [&](const QString&, const SingleInstance::Reply& reply) {
                                 switch (c.receiver) {
                                     case Receiver::silent:
                                         break;
                                     case Receiver::answersAtOnce:
                                         reply.answer(c.given);
                                         break;
                                     case Receiver::answersTwice:
                                         reply.answer(c.given);
                                         // This second answer contradicts the first on purpose.
                                         // The row expects the refusal, so the acceptance has to
                                         // be ignored.
                                         reply.answer(Answer::accepted());
                                         break;
                                     case Receiver::answersLater:
                                     case Receiver::defersAndForgets:
                                         // defer() has to be called before the handler returns,
                                         // because a reply that was not deferred counts as
                                         // accepted from then on.
                                         reply.defer();
                                         kept = reply;
                                         break;
                                 }
                             });
        const std::string directory = QFile::encodeName(dir).toStdString();
        auto sent = QtConcurrent::run([directory] {
            std::pair<bool, Answer> out;
            std::string error;
            // The result says whether an exchange took place, not whether the message was
            // accepted: it is true for each row, refusals included. The verdict itself arrives
            // through the fourth argument.
            out.first =
                instance::exchange(directory, "tavrine://history", 3000, &out.second, &error);
            return out;
        });
        if (c.receiver == Receiver::answersLater || c.receiver == Receiver::defersAndForgets) {
            // The reply is stored only once the event loop has delivered the message, so wait for
            // that before touching it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return kept.has_value(); }, test::kEventWaitMs));
            if (c.receiver == Receiver::answersLater) kept->answer(c.given);
            // In the forgotten row this drops the last copy without an answer, and that is what
            // produces the refusal "did not take the request". In the other row the answer has
            // already been given.
            kept.reset();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return sent.isFinished(); }, test::kEventWaitMs));
        EXPECT_TRUE(sent.result().first);
        EXPECT_EQ(sent.result().second, c.received) << sent.result().second.reason;
        QObject::disconnect(connection);
    }

    // SingleInstance::forward: true only when taken as it is; else the reason.
    QObject::connect(&primary, &SingleInstance::messageReceived,
                     [](const QString& message, const SingleInstance::Reply& reply) {
                         // Answers only the message it refuses. Any other message would be
                         // accepted by silence.
                         if (message.endsWith(QLatin1String("bogus")))
                             reply.answer(Answer::refused("unknown capture mode 'bogus'"));
                     });
    SingleInstance later(dir);
    auto refused = QtConcurrent::run(
        [&] { return later.forward(QStringLiteral("tavrine://capture/bogus"), 3000); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.isFinished(); }, test::kEventWaitMs));
    // forward() reduces the answer to a bool, and the reason for a refusal moves to error().
    EXPECT_FALSE(refused.result());
    EXPECT_EQ(later.error(), QStringLiteral("unknown capture mode 'bogus'"));
}

TEST_F(SingleInstanceFixture, UnsafeFoldersAreRefused) {
    const QString base = test::makeTempFolder(QStringLiteral("unsafe"));
    const QString open = base + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0755);
    // With mode 0755 other users could enter the folder. It is refused with an error rather than
    // tightened, and the error text sets this apart from a lock that is merely held.
    SingleInstance wideOpen(open);
    EXPECT_FALSE(wideOpen.tryBecomePrimary());
    EXPECT_FALSE(wideOpen.error().isEmpty());

    const QString link = base + QStringLiteral("/link");
    // The target is the existing parent of `dir`, so the refusal is due to the link and not to a
    // path that leads nowhere.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.left(dir.lastIndexOf('/'))).constData(),
                        QFile::encodeName(link).constData()),
              0);
    SingleInstance linked(link);
    EXPECT_FALSE(linked.tryBecomePrimary());

    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QString runtime = test::makeTempFolder(QStringLiteral("rt"));
    // The folder name inside the runtime folder is already occupied by a link to a place that
    // everyone can write to. The result is an empty string, meaning that there is no usable
    // folder, instead of a path through the link.
    ASSERT_EQ(
        ::symlink("/tmp", QFile::encodeName(runtime + QStringLiteral("/tavrine")).constData()), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    EXPECT_EQ(SingleInstance::defaultDirectory(), QString());
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST_F(SingleInstanceFixture, AStaleSocketIsReplaced) {
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    {
        // An ordinary file stands in for the socket of a copy that died. Binding to a name that
        // exists fails, so listen() has to remove it first; holding the lock is what shows that
        // nobody else is using it.
        QFile stale(dir + QStringLiteral("/instance.sock"));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    SingleInstance later(dir);
    auto sent =
        QtConcurrent::run([&] { return later.forward(QStringLiteral("tavrine://history"), 3000); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent.isFinished(); }, test::kEventWaitMs));
    EXPECT_TRUE(sent.result());
}

TEST_F(SingleInstanceFixture, ARelaunchWaitsForItsPredecessor) {
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    // The predecessor holds the lock for a while after it was asked to go.
    const int lockFd = ::open(QFile::encodeName(dir + QStringLiteral("/instance.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd, 0);
    // The lock is taken without waiting. It belongs to the open file and not to a process, so the
    // child forked next holds it too, through its inherited descriptor.
    ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    const pid_t predecessor = ::fork();
    // The child only keeps the descriptor open until it is killed. It leaves by _exit() so that it
    // never runs the test framework's cleanup.
    if (predecessor == 0) {
        ::pause();
        ::_exit(0);
    }
    // Written by the releaser thread and read by this one, hence atomic.
    std::atomic<bool> released{false};
    // The forked predecessor shares the lock: once this process has closed its own descriptor,
    // the lock goes exactly when the predecessor dies, as an application's own lock does.
    std::thread releaser([lockFd, predecessor, &released] {
        ::usleep(300 * 1000);
        ::close(lockFd);
        // Set before the kill, because the lock can become free the moment the child dies. Set
        // afterwards, it could still be false when the waiting copy already has the lock.
        released = true;
        ::kill(predecessor, SIGKILL);
        int status = 0;
        ::waitpid(predecessor, &status, 0);
    });
    SingleInstance relaunched(dir);
    const bool primary = relaunched.tryBecomePrimary(predecessor, 20000);
    // Read before join(). After it the flag would be true in any case and would not show that the
    // lock was gained only after the release.
    const bool wasReleased = released;
    releaser.join();
    EXPECT_TRUE(primary);
    EXPECT_TRUE(wasReleased);
    // Without a predecessor to wait for, a held lock answers at once.
    SingleInstance other(dir);
    // `relaunched` still holds the lock at this point, so the answer is no, and it comes without a
    // wait.
    EXPECT_FALSE(other.tryBecomePrimary());
}

// What a relaunched copy waits for is the lock, not the process id alone: a free lock is taken at
// once even while the id is in use (by a program that got the id again), and a lock that is still
// taken after the predecessor has ended belongs to another copy, which gets the URL.
TEST_F(SingleInstanceFixture, ARelaunchWaitsForTheLockWhileItsPredecessorRuns) {
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    // Forking a child and reaping it gives a process id that was real but whose process has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    // Far longer than the decision should take. A copy that waited on the process id would run
    // into this limit, so an early answer shows that the lock decided.
    constexpr int kWaitLimitMs = 60000;
    struct Case {
        const char* name;
        bool lockHeld;
        pid_t predecessor;
        bool primary;
    };
    const Case cases[] = {
        {"lock free, id in use", false, ::getpid(), true},
        {"lock held, predecessor ended", true, ended, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round only, so its lock is free again before the next row. It is declared
        // before `relaunched` and therefore holds the lock for as long as that object exists.
        std::optional<SingleInstance> other;
        if (c.lockHeld) {
            other.emplace(dir);
            ASSERT_TRUE(other->tryBecomePrimary());
        }
        SingleInstance relaunched(dir);
        auto result = QtConcurrent::run(
            [&] { return relaunched.tryBecomePrimary(c.predecessor, kWaitLimitMs); });
        // Decided well before the limit, by the lock.
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.isFinished(); }, kWaitLimitMs / 3))
            << "waited on the process id";
        // The worker refers to `relaunched`, which is destroyed at the end of the round. If the
        // check above fails the test goes on, so the worker must be waited for here.
        result.waitForFinished();
        EXPECT_EQ(result.result(), c.primary);
    }
}

// The descriptors of this test process cut down to `headroom` free ones (the limit lowered, the
// free numbers below it taken), and every descriptor the test opens meanwhile; all given back
// however the test ends.
class DescriptorFlood {
public:
    explicit DescriptorFlood(int headroom) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Starts at 2 for the standard streams. The entries "." and ".." turn into 0 and change
        // nothing.
        int highest = 2;
        if (DIR* fds = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(fds))
                highest = std::max(highest, std::atoi(entry->d_name));
            ::closedir(fds);
        }
        // The limit is one above the highest number allowed. With 11 as the highest in use and a
        // headroom of 40 it becomes 52, so numbers up to 51 can be opened.
        const rlimit lowered{rlim_t(highest + 1 + headroom), m_saved.rlim_max};
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        std::vector<int> fillers;
        // Opens files until no number is left, which also fills gaps among the low numbers. If the
        // limit could not be lowered the loop does not run at all, as it would otherwise eat up
        // the normal allowance.
        for (int fd; m_lowered && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        // Keeps the first fillers and closes the last `headroom` ones. With 45 fillers and a
        // headroom of 40, five stay open and forty numbers become free. Should there be fewer
        // fillers than the headroom, all are closed.
        for (size_t i = 0; i < fillers.size(); ++i) {
            if (i + size_t(headroom) < fillers.size())
                m_fds.push_back(fillers[i]);
            else
                ::close(fillers[i]);
        }
    }
    ~DescriptorFlood() {
        for (const int fd : m_fds) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool lowered() const { return m_lowered; }
    // A connection to the socket at path, held open without a word; -1 with errno when no
    // descriptor is left or the socket takes no connection.
    int connectTo(const QByteArray& path) {
        // Non-blocking, so that a full queue at the listener makes connect() fail instead of
        // hanging the thread that has to empty it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        // Stored before connecting, so that the destructor closes the descriptor even when the
        // connection fails.
        m_fds.push_back(fd);
        return connectSocket(fd, path) ? fd : -1;
    }
    static bool connectSocket(int fd, const QByteArray& path) {
        sockaddr_un addr{};
        // Zeroed first, which leaves the copied path with a terminating zero. The path has to be
        // shorter than sun_path.
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void hold(int fd) { m_fds.push_back(fd); }
    void release(int fd) {
        // Taken off the list before it is closed. The number may soon be used for another file,
        // which the destructor would otherwise close.
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
        ::close(fd);
    }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_fds;
};

// Idle connections of the same user use up the descriptors of the running copy until accepting
// one fails: the listener stays, makes room by dropping the oldest connection that never sent its
// line, and a later copy is answered.
TEST_F(SingleInstanceFixture, ALaterCopyIsAnsweredAfterTheDescriptorsRanOut) {
    // Makes exactly one accept fail: std::exchange() reads the flag and clears it in one step, so
    // the retry goes through to the real call.
    bool failNextAccept = false;
    int accepted = 0;
    SingleInstance::Seams seams;
    seams.accept = [&failNextAccept, &accepted](int fd) {
        if (std::exchange(failNextAccept, false)) {
            errno = EMFILE;
            return -1;
        }
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) ++accepted;
        return connection;
    };
    SingleInstance primary(dir, seams);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
    QSignalSpy received(&primary, &SingleInstance::messageReceived);
    const QByteArray path = QFile::encodeName(primary.socketPath());
    SingleInstance later(dir);
    auto forwardHistory = [&later] { return later.forward(QStringLiteral("tavrine://history")); };

    // The sanitizer checks each type of object once, through a pipe: with no descriptor free it
    // would take every object it has not seen for a wrong one. So everything the flood makes
    // happen happens once first, with a failure injected: an idle connection, a failed accept
    // that drops it, a later copy answered.
    {
        const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_TRUE(DescriptorFlood::connectSocket(idle, path));
        // Holds no object, only a deleter. It closes the socket when the block ends, also when a
        // failed ASSERT returns early.
        const std::shared_ptr<void> closeIdle(nullptr, [idle](void*) { ::close(idle); });
        // The idle connection has to be accepted before the failure is injected, because only an
        // accepted one can be dropped to make room.
        ASSERT_TRUE(QTest::qWaitFor([&] { return accepted == 1; }, test::kEventWaitMs));
        failNextAccept = true;
        auto sent = QtConcurrent::run(forwardHistory);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sent.isFinished(); }, test::kEventWaitMs));
        ASSERT_TRUE(sent.result()) << later.error().toStdString();
        // A connection closed by the other side counts as readable. The timeout of 0 asks for the
        // state now: the later copy has been answered, so the drop must already have happened.
        pollfd p{idle, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1) << "the idle connection was not dropped";
    }

    DescriptorFlood flood(40);
    ASSERT_TRUE(flood.lowered());
    // One descriptor kept aside for the later copy.
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    // From here on the flood closes the descriptor, also if one of the checks in between ends the
    // test.
    flood.hold(spare);
    // Each idle connection takes a descriptor here and one in the running copy, which accepts it
    // at once, until none is left.
    bool exhausted = false;
    // 200 is only an upper bound. After the spare, about 39 numbers are free, and at two per
    // connection they last for roughly twenty rounds before the running copy has to make room.
    for (int i = 0; i < 200 && !exhausted; ++i) {
        if (flood.connectTo(path) < 0) {
            exhausted = errno == EMFILE;
            // EMFILE is the end the loop is working towards. Any other error would mean that the
            // socket stopped taking connections, and that fails the test.
            ASSERT_TRUE(exhausted) << "connecting failed: " << std::strerror(errno);
        }
        for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
    }
    ASSERT_TRUE(exhausted);

    // The freed number is for the socket of the later copy. The running copy gets none, so it has
    // to drop an idle connection to accept this one.
    flood.release(spare);
    auto sent = QtConcurrent::run(forwardHistory);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.isFinished(); }, test::kEventWaitMs));
    EXPECT_TRUE(sent.result()) << later.error().toStdString();
    // One message came from the rehearsal and one from here. The idle connections sent nothing and
    // must not show up as empty messages.
    EXPECT_EQ(received.count(), 2);
    EXPECT_TRUE(QFile::exists(primary.socketPath()));
}

// An accept that fails for want of descriptors is tried again a moment later; one that fails
// otherwise makes the listener listen anew. Either way the failure is logged once, and later
// copies are answered.
TEST_F(SingleInstanceFixture, TheListenerRecoversFromAFailedAccept) {
    // Five failures in the first row against one expected log line show that repeated failures of
    // the same kind are not logged each time.
    const struct {
        const char* name;
        int error;
        int failures;
        const char* logged;
    } cases[] = {
        {"out of descriptors", EMFILE, 5, "trying again when there is room"},
        {"out of memory for sockets", ENOBUFS, 1, "trying again when there is room"},
        {"the listening socket failed", EBADF, 1, "listening anew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int failuresLeft = c.failures;
        SingleInstance::Seams seams;
        // A short pause between attempts keeps the test quick: five failures cost about 5 * 10 =
        // 50 ms.
        seams.retryMs = 10;
        seams.accept = [&failuresLeft, error = c.error](int fd) {
            if (failuresLeft > 0) {
                --failuresLeft;
                errno = error;
                return -1;
            }
            return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        };
        // Created anew for each row, so the count at the end covers only the lines of this row.
        // The folder is new as well, which keeps sockets and locks of the rows apart.
        test::LogCapture logs;
        QString directory =
            test::makeTempFolder(QStringLiteral("run")) + QStringLiteral("/tavrine");
        SingleInstance primary(directory, seams);
        ASSERT_TRUE(primary.tryBecomePrimary());
        ASSERT_TRUE(primary.listen()) << primary.error().toStdString();
        QSignalSpy received(&primary, &SingleInstance::messageReceived);
        SingleInstance later(directory);
        // The copy whose connection met the failure; when the listening socket is made anew,
        // what waited in the old one's queue is gone, and that copy is told so.
        auto first =
            QtConcurrent::run([&] { return later.forward(QStringLiteral("tavrine://history")); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return first.isFinished(); }, test::kEventWaitMs));
        // All failures were used up while the first copy waited, so the second one meets a
        // listener that has been through them.
        EXPECT_EQ(failuresLeft, 0);
        auto second =
            QtConcurrent::run([&] { return later.forward(QStringLiteral("tavrine://settings")); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return second.isFinished(); }, test::kEventWaitMs));
        EXPECT_TRUE(second.result()) << later.error().toStdString();
        // With EBADF the first copy may go unanswered, because its connection waited at the socket
        // that was replaced. In the other rows the connection stays in the queue and is accepted
        // on a later attempt.
        if (c.error != EBADF) {
            EXPECT_TRUE(first.result()) << later.error().toStdString();
        }
        EXPECT_TRUE(primary.isListening());
        int failureLines = 0;
        for (const auto& r : logs.records())
            if (r.message.contains(QString::fromUtf8(c.logged))) ++failureLines;
        EXPECT_EQ(failureLines, 1);
    }
}

// A peer that never finishes its line gives its descriptor back after the line's time limit.
TEST_F(SingleInstanceFixture, AnIdleConnectionIsDroppedAfterTheLineTimeLimit) {
    SingleInstance::Seams seams;
    // Shortened to 50 ms, well within the time the client below waits for the connection to end.
    seams.lineTimeLimitMs = 50;
    SingleInstance primary(dir, seams);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen());
    const QByteArray path = QFile::encodeName(primary.socketPath());
    // A bare client is needed because forward() would complete its line. It blocks in poll(), so
    // it runs on a worker while this thread serves the socket. What it sends has no line break,
    // which leaves the message unfinished.
    auto ended = QtConcurrent::run([path] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        ::send(fd, "tavrine://hist", 14, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        // poll() also wakes up for data, so the read decides: 0 or an error means that the
        // connection was closed, while a positive count would be an answer and fails the test.
        const bool closed = ::poll(&p, 1, test::kEventWaitMs) > 0 && ::read(fd, buf, 16) <= 0;
        ::close(fd);
        return closed;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.isFinished(); }, test::kEventWaitMs));
    EXPECT_TRUE(ended.result());
}

// The executable behind a link like /proc/self/exe: the file itself, or, when it was unlinked
// since (an update put a new build at its path), the file now at that path.
TEST(InstallLocationExecutable, AReplacedExecutableResolvesToTheFileNowAtItsPath) {
    const QString dir = test::makeTempFolder(QStringLiteral("exe"));
    // An empty file is enough, since only its existence is looked at. The block around its
    // creation closes it before the links are made.
    const QString program = dir + QStringLiteral("/tavrine");
    {
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString missing = dir + QStringLiteral("/gone");
    struct Case {
        const char* name;
        QString target;
        QString expected;
    };
    // Linux adds " (deleted)" to the link text once the file is unlinked. The suffix is removed
    // only if a file exists at the remaining path. In the last row there is none, so the text
    // comes back unchanged.
    const Case cases[] = {
        {"running file", program, program},
        {"replaced by a new build", program + QStringLiteral(" (deleted)"), program},
        {"removed for good", missing + QStringLiteral(" (deleted)"),
         missing + QStringLiteral(" (deleted)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first four letters, "runn", "repl" and "remo", differ, so each row gets a link name
        // of its own.
        const QString link = dir + QStringLiteral("/exe-") + QString::fromLatin1(c.name).left(4);
        ASSERT_TRUE(QFile::link(c.target, link));
        EXPECT_EQ(InstallLocation::executablePathFromLink(link), c.expected);
    }
    // The real executable has not been replaced, so this takes the plain route and gives the path
    // with all links resolved.
    EXPECT_EQ(InstallLocation::executablePath(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

TEST(ProcessRunning, AnEndedButUnreapedProcessIsGone) {
    // The process itself serves as the example of a running one.
    EXPECT_TRUE(SingleInstance::isProcessRunning(::getpid()));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // Wait for the end without reaping: the child is a zombie now.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // A zombie keeps its process id, so asking whether the id exists would still say yes. The
    // state of the process has to be looked at too, or a relaunched copy could wait for a
    // predecessor that has already ended.
    EXPECT_FALSE(SingleInstance::isProcessRunning(child));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(SingleInstance::isProcessRunning(child));
}

TEST_F(SingleInstanceFixture, AnotherUserCannotReachTheSocket) {
    // Only root can switch to another user id, so without it there is nothing to test.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    SingleInstance primary(dir);
    ASSERT_TRUE(primary.tryBecomePrimary());
    ASSERT_TRUE(primary.listen());
    const QByteArray path = QFile::encodeName(primary.socketPath());
    const pid_t child = ::fork();
    // The child reports through its exit code, since a failed check in it would not reach the
    // parent: 0 when the connection was refused, 1 when it succeeded, 3 when the user could not be
    // changed.
    if (child == 0) {
        // The group goes first, because the right to change it is lost once the user id has been
        // given up.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(), path.size());
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child ended by itself; one killed by a signal must
    // not pass as a 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavrine
