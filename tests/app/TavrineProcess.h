#pragma once

// One running copy of the built application for the end-to-end tests: the executable is started
// as a child with its own home, runtime folder and Applications folder, and observed through its
// log.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include "TestEnvironment.h"

namespace tavrine {

// The build's bundle: <build>/Tavrine.app/tavrine, beside the tests folder.
inline QString bundleDirectory() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}
inline QString tavrineExecutable() {
    return bundleDirectory() + QStringLiteral("/Tavrine.app/tavrine");
}

inline int runTool(const QString& tool, const QStringList& args) {
    const QString path = QStandardPaths::findExecutable(tool);
    if (path.isEmpty()) return -1;
    QProcess p;
    p.start(path, args);
    if (!p.waitForFinished(test::kEventWaitMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

inline bool windowNamed(const QString& name) {
    return runTool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                               QLatin1Char('^') + name + QLatin1Char('$')}) == 0;
}

// One running copy of the application with its own folders.
class TavrineProcess {
public:
    explicit TavrineProcess(const QString& applicationsDirectory) {
        root = test::makeTempFolder(QStringLiteral("app"));
        for (const char* sub :
             {"home", "home/.config", "home/.local/share", "home/.cache", "run"}) {
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
            QFile::setPermissions(
                root + QLatin1Char('/') + QLatin1String(sub),
                QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TAVRINE_TEST_HARNESS"));
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/home/.cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("TAVRINE_APPLICATIONS_DIR"), applicationsDirectory);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // The tests follow the application through its debug and info lines.
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("com.tavrine.*.debug=true;com.tavrine.*.info=true"));
        logFile = root + QStringLiteral("/tavrine.log");
    }
    ~TavrineProcess() { stop(); }

    bool start() {
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(logFile);
        process.setStandardErrorFile(logFile, QIODevice::Append);
        process.start(executable, {});
        return process.waitForStarted(test::kEventWaitMs);
    }
    void stop() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        process.waitForFinished(test::kEventWaitMs);
    }
    // Ends the copy as the session does at logout (SIGTERM: it writes what it holds and quits);
    // true when it ended by itself with status 0.
    bool quit(int timeoutMs = test::kEventWaitMs) {
        if (process.state() == QProcess::NotRunning) return false;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; },
                             timeoutMs)) {
            stop();
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // The user defaults this copy reads at start and writes while it runs.
    QString defaultsPath() const {
        return root + QStringLiteral("/home/.config/Tavrine/defaults.json");
    }
    bool writeDefaults(const QJsonObject& values) const {
        QDir().mkpath(root + QStringLiteral("/home/.config/Tavrine"));
        QFile f(defaultsPath());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return f.write(QJsonDocument(values).toJson()) > 0;
    }
    // Makes this a copy that finished its first run and has seen its tips, so that nothing comes up
    // but what a test asks for, on the session bus at `busAddress`, where it exposes itself on the
    // accessibility bus because a screen reader says so there, as on a desktop.
    bool prepareForScreenReader(const QString& busAddress, bool saveToDisk) {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        env.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
        return writeDefaults(QJsonObject{
            {QStringLiteral("hasCompletedOnboarding"), true},
            {QStringLiteral("hasSeenWelcome"), true},
            {QStringLiteral("checkForUpdatesAutomatically"), false},
            {QStringLiteral("autoSaveToDisk"), saveToDisk},
            {QStringLiteral("autoDetectPII"), false},
            {QStringLiteral("contextualOnboardingTip.history"), true},
            {QStringLiteral("contextualOnboardingTip.edit"), true},
            {QStringLiteral("contextualOnboardingTip.share"), true},
        });
    }
    QJsonObject readDefaults() const {
        QFile f(defaultsPath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    pid_t pid() const { return static_cast<pid_t>(process.processId()); }

    QString log() const {
        QFile f(logFile);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    int count(const QString& line) const { return log().count(line); }
    bool waitFor(const QString& fragment, int timeoutMs = test::kEventWaitMs) const {
        return QTest::qWaitFor([&] { return log().contains(fragment); }, timeoutMs);
    }
    bool waitForCount(const QString& fragment, int n, int timeoutMs = test::kEventWaitMs) const {
        return QTest::qWaitFor([&] { return count(fragment) >= n; }, timeoutMs);
    }

    // A later copy started with a URL, as a desktop would for a tavrine: link.
    std::unique_ptr<QProcess> startLaterCopy(const QString& url) const {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(executable, {url});
        return p;
    }
    int runLaterCopy(const QString& url) const {
        auto p = startLaterCopy(url);
        if (!p->waitForFinished(test::kEventWaitMs)) return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }

    // What a later copy does, from this process: one line to the running copy's socket, then
    // its answer. Keeps two requests close together whatever a process start costs.
    bool handOver(const QString& url) const { return answered(send(url)); }
    // The same, with the running copy's answer ("ok", "partly <reason>", "refused <reason>").
    QByteArray answerTo(const QString& url) const { return answerOn(send(url)); }

    // Hands two URLs over at once, each on its own connection as two later copies would, both
    // sent before either answer is read: they arrive together however slow the machine is. The
    // two answers.
    std::pair<QByteArray, QByteArray> handOverTogether(const QString& first,
                                                       const QString& second) const {
        const int a = send(first);
        const int b = send(second);
        QByteArray firstAnswer = answerOn(a);
        return {firstAnswer, answerOn(b)};
    }

    // A later copy started with a URL, run to its end: its exit status (-1 when it did not end
    // by itself) and its error output.
    std::pair<int, QString> runLaterCopyWithOutput(const QString& url) const {
        auto p = startLaterCopy(url);
        if (!p->waitForFinished(test::kEventWaitMs)) return {-1, QString()};
        return {p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1,
                QString::fromUtf8(p->readAllStandardError())};
    }

    // Connects to the running copy and sends one URL; the socket, or -1.
    int send(const QString& url) const {
        const QByteArray path =
            QFile::encodeName(root + QStringLiteral("/run/tavrine/instance.sock"));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.constData(),
                    std::min<size_t>(path.size(), sizeof addr.sun_path - 1));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const QByteArray line = url.toUtf8() + '\n';
        ok = ok && ::send(fd, line.constData(), line.size(), MSG_NOSIGNAL) == line.size();
        if (!ok) ::close(fd);
        return ok ? fd : -1;
    }

    // Reads the copy's answer on a socket from send, and closes it: whether it was "ok".
    static bool answered(int fd) { return answerOn(fd) == "ok"; }
    // The copy's answer line on a socket from send, without its line end; the socket is closed.
    static QByteArray answerOn(int fd) {
        if (fd < 0) return QByteArray();
        QByteArray answer;
        pollfd p{fd, POLLIN, 0};
        while (!answer.contains('\n') && ::poll(&p, 1, test::kEventWaitMs) > 0) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            answer.append(buf, n);
        }
        ::close(fd);
        return answer.trimmed();
    }

    // The program started: the build's own, or a copy of its bundle elsewhere.
    QString executable = tavrineExecutable();
    QString root;
    QString logFile;
    QProcessEnvironment env;
    QProcess process;
};

// Lets the application act on what it was sent, then gives anything extra a chance to show up.
inline void settle(int ms = 700) {
    QTest::qWait(ms);
}

}  // namespace tavrine
