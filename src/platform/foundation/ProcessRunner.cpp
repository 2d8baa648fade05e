/*
 * Runs a child process by waiting in short steps, and between steps collects output and looks for
 * cancellation or the deadline. The outcome starts as FailedToStart and is replaced only once the
 * child has run, so the early returns leave it alone.
 */
#include "platform/foundation/ProcessRunner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "platform/concurrency/Tasks.h"
#include "platform/system/ProcessEnvironment.h"

namespace tavrine {

namespace {

void drain(QProcess& p, ProcessResult& r, qsizetype cap) {
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    // Output beyond the cap is read and dropped, so it does not pile up in QProcess. With a cap of
    // 10 and 8 bytes held, 5 new bytes add 2.
    if (r.standardOutput.size() < cap) r.standardOutput += out.left(cap - r.standardOutput.size());
    if (r.standardError.size() < cap) r.standardError += err.left(cap - r.standardError.size());
}

}  // namespace

ProcessResult runProcessBlocking(const ProcessRequest& request, CancelToken token) {
    ProcessResult result;
    if (!QDir::isAbsolutePath(request.program)) {
        result.errorString = QStringLiteral("program path is not absolute");
        return result;
    }
    QProcess p;
    p.setProgram(request.program);
    p.setArguments(request.arguments);
    // A child that reads its input gets end of file at once instead of waiting.
    p.setStandardInputFile(QProcess::nullDevice());
    if (request.environment) p.setProcessEnvironment(*request.environment);
    // The program gets the descriptor limit this process started with, not the raised one.
    p.setChildProcessModifier([] { restoreInheritedDescriptorLimit(); });
    p.start(QIODevice::ReadOnly);
    if (!p.waitForStarted(5000)) {
        result.errorString = p.errorString();
        return result;
    }

    // Counted from here, so the wait for the start is not part of the time-out.
    const QDeadlineTimer deadline(request.timeout);
    bool stopped = false;
    while (true) {
        if (p.waitForFinished(50)) break;
        drain(p, result, request.maxOutputBytes);
        // waitForFinished also returns false for a process that has already ended; without this
        // test the loop would go on until the deadline.
        if (p.state() == QProcess::NotRunning) break;
        const bool cancelled = token.isCancelled();
        if (cancelled || deadline.hasExpired()) {
            result.outcome =
                cancelled ? ProcessResult::Outcome::Cancelled : ProcessResult::Outcome::TimedOut;
            stopped = true;
            p.terminate();
            if (!p.waitForFinished(static_cast<int>(request.killGrace.count()))) {
                p.kill();
                p.waitForFinished(-1);
            }
            break;
        }
    }
    // Picks up what arrived after the last pass of the loop.
    drain(p, result, request.maxOutputBytes);
    // A child ended by our own signal also reports CrashExit, so the outcome set in the loop must
    // stand.
    if (!stopped) {
        if (p.exitStatus() == QProcess::CrashExit) {
            result.outcome = ProcessResult::Outcome::Crashed;
            result.errorString = p.errorString();
        } else {
            result.outcome = ProcessResult::Outcome::Exited;
        }
    }
    result.exitCode = p.exitCode();
    return result;
}

QCoro::Task<ProcessResult> runProcess(ProcessRequest request, CancelToken token) {
    auto job = [request = std::move(request), token] { return runProcessBlocking(request, token); };
    QCoro::Task<ProcessResult> running = runInBackground(std::move(job));
    ProcessResult result = co_await running;
    co_return result;
}

}  // namespace tavrine
