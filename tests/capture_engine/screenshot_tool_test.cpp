/*
 * Runs the manager's command-line capture with small shell scripts in place of the real screenshot
 * program. A test writes a script with make(), which also builds a new manager around it, then
 * run() starts the capture and waits for its outcome. The checks cover the image or error
 * returned, whether the process has ended and been reaped, and whether its image file was removed.
 * The scripts leave their pid and other notes in a folder of their own, apart from the one the
 * manager writes to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <csignal>

#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessRunner.h"

using namespace tavrine;
using namespace tavrine::test;

namespace {

using namespace std::chrono_literals;

// The command-line back end against stand-ins of the screenshot tool.
class ScreenshotToolTest : public ::testing::Test {
protected:
    // Holds the script, its pid file and the pattern. It is separate from imageFolder so that
    // leftovers() sees nothing but the manager's own files, and it is declared before pattern,
    // whose path is built from it.
    QString toolFolder = makeTempFolder(QStringLiteral("tool"));
    QString imageFolder = makeTempFolder(QStringLiteral("img"));
    QString pattern = toolFolder + QStringLiteral("/pattern.png");
    std::shared_ptr<FakeScreenCaptureService> service = FakeScreenCaptureService::singleDisplay();
    std::unique_ptr<ScreenCaptureManager> manager;

    void SetUp() override { patternImage(QSize(40, 30), 5).save(pattern); }
    void TearDown() override { drainBackgroundWork(); }

    void make(const QString& toolBody, std::chrono::milliseconds timeout = 15s,
              std::chrono::milliseconds grace = 1s, bool privateFolder = false) {
        const QString path = toolFolder + QStringLiteral("/tool.sh");
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // Writing $$ first lets tests find the process. The loop without a list walks the script's
        // arguments and leaves the last one, the image path, in $out for the body. Both places are
        // filled in one pass, so text in the body is not substituted again.
        f.write(QStringLiteral("#!/bin/sh\necho $$ > '%1/pid'\nfor out; do :; done\n%2\n")
                    .arg(toolFolder, toolBody)
                    .toUtf8());
        // Linux refuses to execute a file that is still open for writing, so it is closed before
        // any run.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        makeWithExecutable(path, timeout, grace, privateFolder);
    }

    // Replaces any earlier manager. The permission check is answered with yes, so that outcomes
    // depend on the tool alone.
    void makeWithExecutable(const QString& executable, std::chrono::milliseconds timeout = 15s,
                            std::chrono::milliseconds grace = 1s, bool privateFolder = false) {
        ScreenCaptureManager::Dependencies c;
        c.permissionDependencies.cgPreflight = [] { return true; };
        c.service = service;
        c.clock = &Clock::system();
        c.scheduler = &Scheduler::main();
        c.observeApplicationActivation = false;
        c.screenshotTool.executable = executable;
        c.screenshotTool.timeout = timeout;
        c.screenshotTool.killGrace = grace;
        // Left unset for a private folder, so the manager picks its own. The lambda holds this,
        // which works because the manager is a member and goes before the folders do.
        if (!privateFolder) c.screenshotTool.temporaryDirectory = [this] { return imageFolder; };
        manager = std::make_unique<ScreenCaptureManager>(std::move(c));
    }

    // The region matches the 40x30 pattern, but the scripts ignore it and look only at the last
    // argument.
    OutcomeOf<QImage> run(CancelToken token = {}) {
        return runTask(manager->captureWithScreencapture(
            {QStringLiteral("-g"), QStringLiteral("40x30+0+0")}, token));
    }
    // Gives 0 when the file is missing or still empty; callers must not take that for a process.
    pid_t toolPid() const {
        QFile f(toolFolder + QStringLiteral("/pid"));
        f.open(QIODevice::ReadOnly);
        return pid_t(f.readAll().trimmed().toInt());
    }
    QStringList leftovers() const {
        return QDir(imageFolder).entryList(QDir::Files | QDir::Hidden);
    }
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH means it has
    // been reaped as well. The test for pid > 0 matters because kill(0, ...) addresses the
    // caller's own process group.
    static bool isGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }
    // Whether a tool this test started is still there, running or not yet reaped: looked up among
    // this process's children, so that it holds even when the tool was stopped before it wrote
    // its pid (on a loaded machine the shell may not have come that far).
    static bool toolLeft() {
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool isPid = false;
            entry.toInt(&isPid);
            // /proc also holds folders such as self and net, which are not processes.
            if (!isPid) continue;
            QFile f(QStringLiteral("/proc/%1/stat").arg(entry));
            // A process may end between the listing and this open.
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QByteArray stat = f.readAll();
            // "pid (comm) state ppid ..."; the name may itself hold spaces or parentheses.
            const qsizetype open = stat.indexOf('(');
            const qsizetype close = stat.lastIndexOf(')');
            if (open < 0 || close < open) continue;
            const QByteArray name = stat.mid(open + 1, close - open - 1);
            // Skips the parenthesis and the space after it. From "4242 (sleep) S 4100 ..." this
            // gives "S", "4100", ..., so the parent's pid is field 1.
            const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
            if (fields.size() < 2 || fields.at(1).toInt() != ::getpid()) continue;
            // A script started through its #! line carries its own file name, tool.sh; after exec
            // sleep the same process is called sleep.
            if (name == "tool.sh" || name == "sleep") return true;
        }
        return false;
    }
    // The tool is gone: none is left, and the one that wrote its pid (if it came that far) has
    // ended.
    bool toolGone() const {
        if (toolLeft()) return false;
        if (!QFileInfo::exists(toolFolder + QStringLiteral("/pid"))) return true;
        const pid_t pid = toolPid();
        // The shell creates the pid file before it writes to it, so an empty one can remain from a
        // tool stopped in between. No child was found above, so that counts as gone.
        return pid <= 0 || isGone(pid);
    }
};

TEST_F(ScreenshotToolTest, OutcomesOfOneRun) {
    struct Case {
        const char* name;
        QString body;
        std::optional<CaptureError> error;  // absent: the pattern image
    };
    // The three kinds of bad output end in two messages. Nothing and garbage are both
    // "screencapture output". The first 60 bytes of a PNG include its signature (8 bytes) and
    // header chunk (25), so that file is recognised as an image and fails only in decoding.
    const Case cases[] = {
        {"writes the image", QStringLiteral("cp '%1' \"$out\"").arg(pattern), std::nullopt},
        {"exits with status 1", QStringLiteral("exit 1"),
         CaptureError::captureFailed(QStringLiteral("screencapture exited with status 1"))},
        {"writes nothing", QStringLiteral("exit 0"),
         CaptureError::noContent(QStringLiteral("screencapture output"))},
        {"writes garbage", QStringLiteral("echo 'not an image' > \"$out\""),
         CaptureError::noContent(QStringLiteral("screencapture output"))},
        {"writes a truncated image", QStringLiteral("head -c 60 '%1' > \"$out\"").arg(pattern),
         CaptureError::noContent(QStringLiteral("decoded screencapture output"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the script and the pid file of the case before.
        make(c.body);
        auto out = run();
        ASSERT_TRUE(out.finished);
        if (c.error) {
            ASSERT_TRUE(out.captureError());
            EXPECT_EQ(*out.captureError(), *c.error);
        } else {
            ASSERT_TRUE(out.succeeded());
            EXPECT_TRUE(samePixels(*out.value, QImage(pattern)));
        }
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(ScreenshotToolTest, AToolThatCannotStartGivesTheLaunchErrorUnchanged) {
    const QString notExecutable = toolFolder + QStringLiteral("/not-executable");
    // Creates an empty file without the execute bit; the temporary closes it at the end of the
    // statement.
    QFile(notExecutable).open(QIODevice::WriteOnly);
    const QStringList tools{toolFolder + QStringLiteral("/no-such-tool"), notExecutable};
    for (const QString& tool : tools) {
        SCOPED_TRACE(tool.toStdString());
        makeWithExecutable(tool);
        auto out = run();
        ASSERT_TRUE(out.finished);
        ASSERT_TRUE(out.threw<ProcessLaunchError>()) << qPrintable(localizedDescription(out.error));
        ProcessRequest request;
        request.program = tool;
        // Running the same program directly supplies the expected text, so the test does not
        // depend on the system's wording of the error.
        const ProcessResult direct = runProcessBlocking(request);
        ASSERT_EQ(direct.outcome, ProcessResult::Outcome::FailedToStart);
        EXPECT_EQ(localizedDescription(out.error), direct.errorString);
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(ScreenshotToolTest, TheDefaultLimitIsFifteenSeconds) {
    EXPECT_EQ(ScreenCaptureManager::ScreenshotToolOptions{}.timeout, 15000ms);
    EXPECT_EQ(ScreenCaptureManager::ScreenshotToolOptions{}.executable,
              QStringLiteral("/usr/bin/maim"));
}

TEST_F(ScreenshotToolTest, AHangingToolTimesOut) {
    // With exec the sleep takes over the shell's pid, so a signal sent to the tool reaches it
    // directly. As a child of the shell it could outlive its parent.
    make(QStringLiteral("exec sleep 30"), 200ms);
    auto out = run();
    ASSERT_TRUE(out.captureError());
    EXPECT_EQ(*out.captureError(), CaptureError::timeout(QStringLiteral("screencapture")));
    EXPECT_EQ(out.captureError()->errorDescription(),
              QStringLiteral(
                  "screencapture timed out. Try again. If it keeps happening, restart Tavrine."));
    EXPECT_TRUE(toolGone());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ScreenshotToolTest, AToolThatIgnoresTerminationIsKilledAndReapedBeforeItsFileIsRemoved) {
    // It keeps rewriting its output: if it outlived the removal, the file would come back.
    make(QStringLiteral("trap '' TERM\nwhile :; do echo x > \"$out\"; sleep 0.02; done"), 200ms,
         300ms);
    auto out = run();
    ASSERT_TRUE(out.captureError());
    EXPECT_EQ(*out.captureError(), CaptureError::timeout(QStringLiteral("screencapture")));
    EXPECT_TRUE(toolGone());  // killed and reaped, not a zombie
    // The script rewrites its file about every 20 ms, so 150 ms is enough for several rewrites if
    // it were still alive.
    spin(150);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ScreenshotToolTest, CancellingTheCallerStopsTheTool) {
    make(QStringLiteral("exec sleep 30"));
    CancelSource source;
    // Cancelled once the tool runs, however long a loaded machine takes to start it.
    QTimer started;
    // Fires while run() waits, as the pid file shows up only after the tool has started. Stopping
    // the timer first makes the cancellation happen once.
    QObject::connect(&started, &QTimer::timeout, [&] {
        if (!QFileInfo::exists(toolFolder + QStringLiteral("/pid"))) return;
        started.stop();
        source.cancel();
    });
    started.start(10);
    auto out = run(source.token());
    ASSERT_TRUE(out.finished);
    // Cancelling has its own exception type and is not reported as a timeout or a failed capture.
    EXPECT_TRUE(out.threw<CaptureCancellationError>());
    EXPECT_TRUE(toolGone());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ScreenshotToolTest, TheImageFileIsPrivateAndMadeInOurOwnFolder) {
    // The modes are noted before cp fills the file, so they are those the manager created it with;
    // stat would fail if the file did not exist before the tool starts.
    make(QStringLiteral("printf '%s\\n' \"$out\" > '%1/path'\nstat -c %a \"$out\" > '%1/mode'\n"
                        "stat -c %a \"$(dirname \"$out\")\" > '%1/dirmode'\ncp '%2' \"$out\"")
             .arg(toolFolder, pattern),
         15s, 1s, /*privateFolder=*/true);
    ASSERT_TRUE(run().succeeded());
    auto read = [this](const char* name) {
        QFile f(toolFolder + QLatin1Char('/') + QLatin1String(name));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).trimmed();
    };
    const QString path = read("path");
    const QString folder = paths::privateTemporaryDirectory();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    EXPECT_NE(QFileInfo(path).absolutePath(), QStringLiteral("/tmp"));
    EXPECT_EQ(read("mode"), QStringLiteral("600"));
    EXPECT_EQ(read("dirmode"), QStringLiteral("700"));
    // leftovers() looks only into imageFolder, which is not used here, so the removal is checked
    // by the path the script noted.
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
