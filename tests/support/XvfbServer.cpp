#include "XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TestEnvironment.h"

namespace tavrine::test {

namespace {

// In a freshly forked child: die with the test process, and keep no copy of its output pipes. A
// test that crashes must not leave a server behind that holds ctest's pipe open until time-out.
// The test process has other threads, and one of them may hold a lock of the allocator (the
// sanitizers' allocator is not prepared for fork) at the moment of the fork: the child makes only
// async-signal-safe calls until exec, and everything it passes on is built before the fork.
void detachFromTestOutput(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
    }
}

// What a child executes, as exec takes it: the arguments and the whole environment, this process's
// own with the extra entries ("NAME=value") added or put in place of those of the same name.
class ExecImage {
public:
    ExecImage(const QString& program, const QStringList& args, const QStringList& extraEnv) {
        m_args.push_back(QFile::encodeName(program));
        for (const QString& a : args) m_args.push_back(a.toLocal8Bit());
        std::vector<QByteArray> extra;
        for (const QString& e : extraEnv) extra.push_back(e.toLocal8Bit());
        for (char** e = environ; *e != nullptr; ++e) {
            const QByteArrayView entry(*e);
            const qsizetype eq = entry.indexOf('=');
            const QByteArrayView name = entry.first(eq < 0 ? entry.size() : eq + 1);
            const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const QByteArray& x) {
                return x.startsWith(name);
            });
            if (!replaced) m_env.push_back(entry.toByteArray());
        }
        m_env.insert(m_env.end(), extra.begin(), extra.end());
        for (QByteArray& a : m_args) m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
        for (QByteArray& e : m_env) m_envp.push_back(e.data());
        m_envp.push_back(nullptr);
    }
    // In the child: replaces the process, or ends it.
    [[noreturn]] void exec() const {
        ::execve(m_argv[0], m_argv.data(), m_envp.data());
        ::_exit(127);
    }

private:
    std::vector<QByteArray> m_args;
    std::vector<QByteArray> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

}  // namespace

pid_t startChild(const QString& program, const QStringList& args, const QStringList& extraEnv) {
    const ExecImage image(program, args, extraEnv);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        detachFromTestOutput(parent);
        image.exec();
    }
    return pid;
}

void stopChild(pid_t pid, int graceMs) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < graceMs) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        QThread::msleep(5);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

bool XvfbServer::start(const QString& screenSpec, QString* error) {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        if (error) *error = QStringLiteral("Xvfb is not installed");
        return false;
    }
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const ExecImage image(
        xvfb,
        {QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
         QStringLiteral("0"), screenSpec, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
         QStringLiteral("+extension"), QStringLiteral("RANDR"), QStringLiteral("-nolock"),
         QStringLiteral("-noreset")},
        {});
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        detachFromTestOutput(parent);
        ::close(fds[0]);
        image.exec();
    }
    ::close(fds[1]);
    QByteArray number;
    pollfd p{fds[0], POLLIN, 0};
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kEventWaitMs) {
        if (::poll(&p, 1, 100) > 0) {
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, n);
            if (number.contains('\n')) break;
        }
    }
    ::close(fds[0]);
    number = number.trimmed();
    if (number.isEmpty()) {
        stopChild(pid, 200);
        if (error) *error = QStringLiteral("Xvfb did not report a display");
        return false;
    }
    m_pid = pid;
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    return true;
}

void XvfbServer::stop() {
    if (m_pid > 0) stopChild(m_pid, 2000);
    m_pid = -1;
}

int XvfbServer::runClient(const QString& program, const QStringList& args, QString* out) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    const QString path =
        program.startsWith(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) return -1;
    p.start(path, args);
    if (!p.waitForFinished(kEventWaitMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out) *out = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

XvfbServer::MonitorLayout XvfbServer::takeLayoutArgument(int& argc, char** argv) {
    MonitorLayout layout = MonitorLayout::declared;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--xvfb-monitors=outputless") == 0)
            layout = MonitorLayout::outputless;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return layout;
}

bool XvfbServer::addSecondMonitor(MonitorLayout layout) {
    // Xvfb has one output ("screen"); RandR monitors on its 3200x1080 screen stand in for two
    // displays, which is what Qt and our capture layer read.
    const auto xrandr = [this](const QStringList& args) {
        return runClient(QStringLiteral("xrandr"), args) == 0;
    };
    const QStringList second{QStringLiteral("--setmonitor"), QStringLiteral("B"),
                             QStringLiteral("1280/338x1024/270+1920+0"), QStringLiteral("none")};
    if (layout == MonitorLayout::outputless) {
        return xrandr({QStringLiteral("--newmode"), QStringLiteral("1920x1080"),
                       QStringLiteral("0"), QStringLiteral("1920"), QStringLiteral("1920"),
                       QStringLiteral("1920"), QStringLiteral("1920"), QStringLiteral("1080"),
                       QStringLiteral("1080"), QStringLiteral("1080"), QStringLiteral("1080")}) &&
               xrandr({QStringLiteral("--addmode"), QStringLiteral("screen"),
                       QStringLiteral("1920x1080")}) &&
               xrandr({QStringLiteral("--fb"), QStringLiteral("3200x1080"),
                       QStringLiteral("--output"), QStringLiteral("screen"),
                       QStringLiteral("--mode"), QStringLiteral("1920x1080")}) &&
               xrandr(second);
    }
    return xrandr({QStringLiteral("--setmonitor"), QStringLiteral("A"),
                   QStringLiteral("1920/508x1080/286+0+0"), QStringLiteral("screen")}) &&
           xrandr(second);
}

}  // namespace tavrine::test
