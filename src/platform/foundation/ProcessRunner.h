#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <optional>

#include "platform/concurrency/CancelToken.h"

namespace tavrine {

struct ProcessRequest {
    QString program;  // absolute path; anything else is refused
    QStringList arguments;
    std::chrono::milliseconds timeout{15000};
    std::chrono::milliseconds killGrace{1000};  // between SIGTERM and SIGKILL
    std::optional<QProcessEnvironment> environment;
    qsizetype maxOutputBytes = 1 << 20;  // each of stdout and stderr is cut to this
};

struct ProcessResult {
    enum class Outcome { Exited, Crashed, TimedOut, Cancelled, FailedToStart };
    Outcome outcome = Outcome::FailedToStart;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorString;

    bool succeeded() const { return outcome == Outcome::Exited && exitCode == 0; }
};

// The system's error when a program could not be started (not found, not executable, ...): the
// description the system gave, as it stands.
class ProcessLaunchError : public std::exception {
public:
    explicit ProcessLaunchError(QString description)
        : m_description(std::move(description)), m_what(m_description.toUtf8()) {}
    const QString& errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// Starts a program without a shell and waits for it, draining its output while it runs. On time-out
// or cancellation the child gets SIGTERM, then SIGKILL after the grace period, and is always reaped
// before this returns. Blocking: call from a worker thread.
ProcessResult runProcessBlocking(const ProcessRequest& request, CancelToken token = {});

// The same on a pool thread, awaited from the main thread.
QCoro::Task<ProcessResult> runProcess(ProcessRequest request, CancelToken token = {});

}  // namespace tavrine
