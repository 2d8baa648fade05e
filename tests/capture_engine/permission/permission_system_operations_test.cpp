// What the permission system does to the system: probe, repair, reset, relaunch, the repair-tool
// runner and the alert actions, over fake system operations.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>

#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "capture_engine/EngineTestSupport.h"
#include "capture_engine/permission/PermissionSystemOperations.h"
#include "platform/concurrency/Tasks.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {
namespace {

using R = ScreenCaptureAccessProbeResult;
using A = ScreenCapturePermissionAlertAction;
using Reason = SCKDisableReason;

// The nine operations as fakes, plus the environment, over one service state.
struct Harness {
    // The operations work directly on reason and failures, so a test sets the starting state here
    // and reads the outcome from the same fields. The answer and failure switches are read when a
    // fake runs, so they can be changed between calls.
    test::FakeTime time;
    std::optional<Reason> reason;
    int failures = 0;
    R probeAnswer = R::authorized;
    int probes = 0;
    bool repairFails = false;
    std::optional<QString> bundleIdentifier = QStringLiteral("com.tavrine.app");
    bool resetFails = false;
    bool relaunchFails = false;
    int relaunches = 0;
    int terminations = 0;
    QList<QUrl> opened;
    QStringList statusMessages;
    A alertAnswer = A::cancel;
    // Declared last so that it is destroyed first, while the clock, the state and the fields its
    // callbacks use still exist.
    std::unique_ptr<PermissionSystemOperations> ops;

    // The fakes capture this, so a Harness must stay where it was built; a moved one would leave
    // them pointing at the old object.
    Harness() {
        ScreenCapturePermissionDependencies d;
        d.cgPreflight = [] { return true; };
        d.sckAccessProbe = [this]() -> QCoro::Task<R> {
            ++probes;
            co_return probeAnswer;
        };
        d.presentAlert = [this](PermissionState) -> QCoro::Task<A> { co_return alertAnswer; };
        d.openURL = [this](QUrl url) { opened << url; };
        // The failure is thrown inside a coroutine, so it reaches the caller when the task is
        // awaited, as an error from a real start would. The attempt is counted before the throw,
        // so relaunches counts tries, not successes.
        d.relaunchApplication = [this](QUrl) -> QCoro::Task<void> {
            ++relaunches;
            if (relaunchFails) throw PermissionRepairUnavailableError("cannot start the copy");
            co_return;
        };
        d.terminateApplication = [this] { ++terminations; };
        d.statusMessageSink = [this](QString text) { statusMessages << text; };

        PermissionSystemOperations::Environment env;
        env.bundleIdentifier = [this] { return bundleIdentifier; };
        env.bundleURL = [] {
            return QUrl::fromLocalFile("/home/u/Applications/Tavrine.app/tavrine");
        };
        env.repairCapturePath = [this]() -> QCoro::Task<void> {
            if (repairFails) {
                throw ScreenCaptureServiceError(ScreenCaptureServiceError::kMissingEntitlements,
                                                "The X11 display could not be reopened");
            }
            co_return;
        };
        env.resetPermissionRecord = [this](QString) -> QCoro::Task<void> {
            if (resetFails) throw PermissionRepairProcessError("tccutil", 1, "no such service\n");
            co_return;
        };
        // Delays run on the fake clock and pass only when a test advances it.
        env.scheduler = &time;
        ops = std::make_unique<PermissionSystemOperations>(d, reason, failures, env);
    }

    // Starts body as a task and runs whatever is due now, without moving time. The result stays
    // empty while the task waits, for example during the repair delay, and is filled in once the
    // test advances the clock far enough. Coroutine and caller share it, so a late finish still
    // writes to a living object.
    template <typename T>
    std::shared_ptr<std::optional<T>> start(std::function<QCoro::Task<T>()> body) {
        auto result = std::make_shared<std::optional<T>>();
        spawn([body = std::move(body), result](CancelToken) -> QCoro::Task<void> {
            *result = co_await body();
        });
        time.runPending();
        return result;
    }
    // Works because the fake probe answers without waiting; value() would throw if the task were
    // still unfinished here.
    R probe(bool update) {
        return start<R>([this, update] { return ops->probeSCKAccess(update); })->value();
    }
};

TEST(PermissionProbe, OutcomesMoveTheServiceStateOnlyWhenAsked) {
    struct Row {
        R result;
        bool update;
        std::optional<Reason> fromReason;
        int fromCount;
        std::optional<Reason> toReason;
        int toCount;
        const char* log;
    };
    // An authorized answer clears reason and count even without update, so any successful probe
    // switches the service back on. The other results change nothing unless update is set. Then a
    // declined or misconfigured probe sets its reason and leaves the count alone, while a
    // transient one adds one to the count and disables the service only on reaching three: from 0
    // it gives 1 and no reason, from 2 it gives 3 and transientFailures.
    const Row rows[] = {
        {R::authorized, false, Reason::transientFailures, 3, std::nullopt, 0,
         "X server capture probe: authorized"},
        {R::authorized, true, Reason::permissionDenied, 0, std::nullopt, 0,
         "X server capture probe: authorized"},
        {R::userDeclined, false, std::nullopt, 1, std::nullopt, 1,
         "X server capture probe: user declined"},
        {R::userDeclined, true, std::nullopt, 1, Reason::permissionDenied, 1,
         "X server capture permanently disabled (user declined)"},
        {R::configurationFailure, false, std::nullopt, 2, std::nullopt, 2,
         "X server capture probe: configuration failure"},
        {R::configurationFailure, true, std::nullopt, 2, Reason::missingEntitlements, 2,
         "X server capture probe: configuration failure"},
        {R::transientFailure, false, std::nullopt, 2, std::nullopt, 2,
         "X server capture probe: transient failure"},
        {R::transientFailure, true, std::nullopt, 0, std::nullopt, 1,
         "X server capture probe: transient failure"},
        {R::transientFailure, true, std::nullopt, 2, Reason::transientFailures, 3,
         "X server capture disabled after 3 consecutive transient failures"},
    };
    for (const auto& row : rows) {
        // A new harness for each row keeps one row's reason and count from leaking into the next.
        Harness h;
        test::LogCapture logs;
        h.reason = row.fromReason;
        h.failures = row.fromCount;
        h.probeAnswer = row.result;
        EXPECT_EQ(h.probe(row.update), row.result);
        EXPECT_EQ(h.reason, row.toReason) << caseName(row.result).toStdString() << row.update;
        EXPECT_EQ(h.failures, row.toCount) << caseName(row.result).toStdString() << row.update;
        EXPECT_TRUE(logs.contains(row.log)) << row.log;
    }
}

TEST(PermissionProbe, ThreeTransientProbesInARowSwitchTheServiceOff) {
    Harness h;
    h.probeAnswer = R::transientFailure;
    h.probe(true);
    h.probe(true);
    // Two failures are only counted; the service stays on until the third.
    EXPECT_EQ(h.reason, std::nullopt);
    h.probe(true);
    EXPECT_EQ(h.reason, Reason::transientFailures);
    h.probeAnswer = R::authorized;
    // Even a probe without state update brings the service back, since success resets both the
    // reason and the count.
    h.probe(false);
    EXPECT_EQ(h.reason, std::nullopt);
    EXPECT_EQ(h.failures, 0);
}

TEST(PermissionProbe, ProbeRectangleSitsJustInsideTheTopLeftCorner) {
    struct Row {
        QRectF bounds;
        QRectF expected;
    };
    // The expected values follow from moving in by one, taking at most two in each direction and
    // growing outward to whole pixels. For x = 10.5 the span 11.5 to 13.5 becomes 11 to 14, hence
    // width 3. A 2 by 2 area leaves room for one pixel, and the size never falls below one, even
    // for a 1 by 1 area.
    const Row rows[] = {
        {{0, 0, 1512, 982}, {1, 1, 2, 2}},
        {{1920, 0, 1280, 1024}, {1921, 1, 2, 2}},
        {{0, 0, 2, 2}, {1, 1, 1, 1}},
        {{0, 0, 1, 1}, {1, 1, 1, 1}},
        {{10.5, 20.25, 100, 100}, {11, 21, 3, 3}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PermissionSystemOperations::probeRectangle(row.bounds), row.expected);
    }
}

TEST(PermissionProbe, DefaultProbeMapsCaptureOutcomes) {
    using E = ScreenCaptureServiceError;
    struct Row {
        const char* name;
        std::function<QCoro::Task<QImage>(QRectF)> capture;
        R expected;
        bool logsError;
    };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the error would leave the call itself instead of arriving when the task is awaited.
    const auto throwing = [](E error) {
        return [error](QRectF) -> QCoro::Task<QImage> {
            throw error;
            co_return QImage();
        };
    };
    // An empty image counts as a transient failure, not as success. Error codes are only trusted
    // within the service's own domain: kUserDeclined from "SomewhereElse" is transient and does
    // not produce the probe error log line.
    const Row rows[] = {
        {"image",
         [](QRectF) -> QCoro::Task<QImage> { co_return QImage(2, 2, QImage::Format_RGB32); },
         R::authorized, false},
        {"no image", [](QRectF) -> QCoro::Task<QImage> { co_return QImage(); }, R::transientFailure,
         false},
        {"declined", throwing(E(E::kUserDeclined, "declined")), R::userDeclined, true},
        {"no X", throwing(E(E::kMissingEntitlements, "no display")), R::configurationFailure, true},
        {"X error", throwing(E(E::kProtocolError, "BadMatch")), R::transientFailure, true},
        {"other domain", throwing(E(E::kUserDeclined, "x", "SomewhereElse")), R::transientFailure,
         false},
    };
    for (const auto& row : rows) {
        test::LogCapture logs;
        QRectF captured;
        auto capture = row.capture;
        // Only the task runner of this harness is used; the probe under test is static and gets
        // its bounds and capture function as arguments.
        Harness h;
        const auto result = h.start<R>([&] {
            return PermissionSystemOperations::defaultSCKAccessProbe(
                [] { return QRectF(0, 0, 1920, 1080); },
                [&captured, capture](QRectF rect) {
                    captured = rect;
                    return capture(rect);
                });
        });
        EXPECT_EQ(result->value(), row.expected) << row.name;
        // The capture must receive the small probe rectangle, not the full bounds: 1920 by 1080 at
        // the origin gives a 2 by 2 area at (1, 1).
        EXPECT_EQ(captured, QRectF(1, 1, 2, 2)) << row.name;
        EXPECT_EQ(logs.contains("X server capture probe error: domain="), row.logsError)
            << row.name;
    }
    // Empty bounds: transient, nothing captured.
    Harness h;
    // The flag tells a probe that gave up early from one that captured and got an empty image,
    // since both report a transient failure.
    bool called = false;
    const auto empty = h.start<R>([&] {
        return PermissionSystemOperations::defaultSCKAccessProbe(
            [] { return QRectF(); },
            [&called](QRectF) -> QCoro::Task<QImage> {
                called = true;
                co_return QImage();
            });
    });
    EXPECT_EQ(empty->value(), R::transientFailure);
    EXPECT_FALSE(called);
}

TEST(PermissionRepair, RestartWaitsHalfASecondAndProbesWithStateUpdate) {
    Harness h;
    test::LogCapture logs;
    h.probeAnswer = R::transientFailure;
    auto result = h.start<R>([&] { return h.ops->restartReplayd(); });
    EXPECT_TRUE(logs.contains("Attempting replayd restart"));
    EXPECT_EQ(h.probes, 0);
    // Checks both sides of the delay: nothing at 499 ms, the probe at 500 ms. The last step runs
    // it to its end, so the result is ready as soon as advance returns.
    h.time.advance(Milliseconds(499));
    EXPECT_EQ(h.probes, 0);
    h.time.advance(Milliseconds(1));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(h.probes, 1);
    EXPECT_EQ(h.failures, 1);  // counted: the probe ran with state update
}

TEST(PermissionRepair, FailedRestartIsTransientWithoutAProbe) {
    Harness h;
    test::LogCapture logs;
    h.repairFails = true;
    auto result = h.start<R>([&] { return h.ops->restartReplayd(); });
    // No time was advanced, so a failed repair must answer at once instead of sitting out the
    // delay. The assertion also guards the dereference on the next line.
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, R::transientFailure);
    EXPECT_EQ(h.probes, 0);
    EXPECT_TRUE(logs.contains("replayd restart failed: The X11 display could not be reopened"));
}

TEST(PermissionRepair, ResetOfThePermissionRecord) {
    {
        Harness h;
        test::LogCapture logs;
        EXPECT_TRUE(h.start<bool>([&] { return h.ops->resetTCCEntry(); })->value());
        EXPECT_TRUE(logs.contains("Resetting TCC ScreenCapture entry for com.tavrine.app"));
    }
    {
        Harness h;
        test::LogCapture logs;
        h.resetFails = true;
        EXPECT_FALSE(h.start<bool>([&] { return h.ops->resetTCCEntry(); })->value());
        EXPECT_TRUE(
            logs.contains("TCC reset failed: tccutil exited with status 1: no such service"));
    }
    {
        Harness h;
        test::LogCapture logs;
        // The fake reset would succeed here, so the false answer can only come from the missing
        // identifier.
        h.bundleIdentifier.reset();
        EXPECT_FALSE(h.start<bool>([&] { return h.ops->resetTCCEntry(); })->value());
        EXPECT_TRUE(logs.contains("Cannot reset TCC: bundle identifier unavailable"));
    }
    // On X11 there is no record to reset.
    {
        test::LogCapture logs;
        test::FakeTime time;
        auto env = PermissionSystemOperations::Environment::production(
            test::FakeScreenCaptureService::singleDisplay(), time);
        std::optional<Reason> reason;
        int count = 0;
        PermissionSystemOperations production({}, reason, count, env);
        // Starts as true so that false proves the coroutine ran to its end and wrote its answer.
        bool answer = true;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            answer = co_await production.resetTCCEntry();
        });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(logs.contains("TCC reset failed: not available on X11"));
    }
}

TEST(PermissionRelaunch, NewInstanceThenTerminationHalfASecondLater) {
    Harness h;
    test::LogCapture logs;
    h.ops->relaunchApplication();
    // The relaunch is not awaited by its caller, so the pending work is run here before the new
    // instance is counted.
    h.time.runPending();
    EXPECT_EQ(h.relaunches, 1);
    EXPECT_TRUE(logs.contains("Relaunching app from /home/u/Applications/Tavrine.app/tavrine"));
    // The old instance stays up for 500 ms after the new one was started, and the termination must
    // not come a millisecond early.
    h.time.advance(Milliseconds(499));
    EXPECT_EQ(h.terminations, 0);
    h.time.advance(Milliseconds(1));
    EXPECT_EQ(h.terminations, 1);
    // The path is a private log argument.
    for (const auto& r : logs.records()) {
        // Compares the two forms of the same record: fullMessage holds the real path, while
        // message has it masked.
        if (r.fullMessage.startsWith("Relaunching")) {
            EXPECT_EQ(r.message, "Relaunching app from <private>");
        }
    }
}

TEST(PermissionRelaunch, FailureKeepsTheAppRunningAndSaysWhy) {
    Harness h;
    test::LogCapture logs;
    h.relaunchFails = true;
    h.ops->relaunchApplication();
    // Two seconds is well past the usual half-second delay, so a termination scheduled despite the
    // failure would show up here.
    h.time.advanceSeconds(2);
    EXPECT_EQ(h.terminations, 0);
    EXPECT_EQ(h.statusMessages, QStringList{"Restart failed: cannot start the copy"});
    EXPECT_TRUE(logs.contains("Relaunch failed: cannot start the copy"));
}

TEST(PermissionRelaunch, ArgumentsDropTheProgramOldMarkersAndURLRequests) {
    // The first entry is dropped as the program name, an old relaunch marker would otherwise pile
    // up with each restart, and a URL would repeat its request in the new instance. The scheme is
    // matched without regard to case, so "TAVRINE:copy" goes too. Other options and file names
    // keep their order.
    EXPECT_EQ(PermissionSystemOperations::relaunchArguments(
                  {"/x/tavrine", "--verbose", "--relaunched-from=12", "tavrine://capture/area",
                   "TAVRINE:copy", "file.png"}),
              (QStringList{"--verbose", "file.png"}));
    // An empty list has no program name to drop and must simply stay empty.
    EXPECT_TRUE(PermissionSystemOperations::relaunchArguments({}).isEmpty());
}

TEST(PermissionAlertHandling, ActsOnTheAnswer) {
    struct Row {
        PermissionState state;
        A answer;
        int relaunches;
    };
    // A restart answer relaunches only for grantedButFailing. For confirmRepairRelaunch the
    // handler just returns the answer and leaves the relaunch to its caller, hence 0 in that row.
    const Row rows[] = {
        {PermissionState::neverGranted, A::openSystemSettings, 0},
        {PermissionState::neverGranted, A::cancel, 0},
        {PermissionState::grantedButFailing, A::restartApp, 1},
        {PermissionState::grantedButFailing, A::openSystemSettings, 0},
        {PermissionState::grantedButFailing, A::cancel, 0},
        {PermissionState::confirmRepairRelaunch, A::restartApp, 0},
        {PermissionState::confirmRepairRelaunch, A::cancel, 0},
    };
    for (const auto& row : rows) {
        Harness h;
        test::LogCapture logs;
        h.alertAnswer = row.answer;
        const auto action =
            h.start<A>([&] { return h.ops->handlePermissionAlert(row.state); })->value();
        // Gives a started relaunch time to run through its delay, so the count below is final.
        h.time.advanceSeconds(1);
        EXPECT_EQ(action, row.answer);
        EXPECT_EQ(h.relaunches, row.relaunches) << caseName(row.state).toStdString();
        // X11 has no settings pane: the settings choice opens nothing and says so.
        EXPECT_TRUE(h.opened.isEmpty());
        EXPECT_EQ(logs.contains("No screen recording settings to open on this desktop"),
                  row.answer == A::openSystemSettings);
    }
}

// A repair tool stand-in: a shell script under the tool's name.
QString writeTool(const QString& name, const QByteArray& body) {
    // The file carries the tool's name because the error descriptions quote it, as in "tccutil
    // exited with status 4.".
    const QString path = test::makeTempFolder("tool") + "/" + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n" + body);
    // Closed before it is run: this flushes the script, and Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Turns each outcome into text so that a test can compare one string. The path is taken by value
// because the coroutine can be suspended after its caller's argument is gone.
QCoro::Task<QString> describeRun(QString path, std::chrono::milliseconds timeout) {
    try {
        const QStringList arguments{QStringLiteral("kickstart"), QStringLiteral("-k")};
        co_await PermissionSystemOperations::runRepairTool(path, arguments, timeout);
        co_return QStringLiteral("ok");
    } catch (const PermissionRepairProcessError& e) {
        co_return e.errorDescription();
    } catch (const PermissionRepairUnavailableError& e) {
        co_return "unavailable: " + e.errorDescription();
    }
}

// The errors are caught inside the coroutine: waitFor does not pass them on.
QString runTool(const QString& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Unlike the harness tests, this waits in real time on a real process.
    return QCoro::waitFor(describeRun(path, timeout));
}

TEST(PermissionRepairTool, ExitStatusAndErrorOutputMakeTheDescription) {
    EXPECT_EQ(runTool(writeTool("launchctl", "exit 0\n")), "ok");
    EXPECT_EQ(runTool(writeTool("launchctl", "echo 'Could not kickstart' >&2\nexit 3\n")),
              "launchctl exited with status 3: Could not kickstart");
    // Output that is blank after trimming is left out, and the description ends with a full stop
    // instead of a colon and an empty text.
    EXPECT_EQ(runTool(writeTool("tccutil", "printf '  \\n\\t ' >&2\nexit 4\n")),
              "tccutil exited with status 4.");
    // The bytes 377 and 376 (octal) never occur in valid UTF-8. The whole output is then dropped,
    // including the readable word after them.
    EXPECT_EQ(runTool(writeTool("tccutil", "printf '\\377\\376 bad' >&2\nexit 5\n")),
              "tccutil exited with status 5.");
    // The arguments arrive one by one, without a shell.
    EXPECT_EQ(
        runTool(writeTool("launchctl", "[ \"$1\" = kickstart ] && [ \"$2\" = -k ] || exit 9\n")),
        "ok");
    // A tool that cannot be started is reported as unavailable, a different error type from one
    // that ran and failed.
    EXPECT_TRUE(runTool("/nonexistent/launchctl").startsWith("unavailable: "));
}

TEST(PermissionRepairTool, AChattyOrHungToolCannotBlockTheRunner) {
    // 256 KiB on the error output: more than a pipe holds.
    EXPECT_EQ(
        runTool(writeTool("launchctl", "head -c 262144 /dev/zero | tr '\\0' x >&2\nexit 0\n")),
        "ok");
    // With exec, sleep replaces the shell, so the process the runner started is the one that
    // hangs. The 300 ms limit must end the wait long before the 30 seconds are over.
    EXPECT_EQ(runTool(writeTool("launchctl", "exec sleep 30\n"), std::chrono::milliseconds(300)),
              "unavailable: launchctl timed out");
}

}  // namespace
}  // namespace tavrine
