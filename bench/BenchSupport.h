#pragma once

// Processes the benchmarks start for themselves: a private Xvfb (found through -displayfd) and
// other children, each stopped by its PID and killed with the benchmark if that dies first.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tavrine::bench {

using BenchClock = std::chrono::steady_clock;

inline double msSince(BenchClock::time_point t) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count();
}

inline std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder of the running benchmark executable.
inline std::string selfDirectory() {
    char buffer[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? directoryOf(std::string(buffer, size_t(n))) : std::string(".");
}

constexpr const char* kXvfb = "/usr/bin/Xvfb";

inline void stopProcess(pid_t& pid, int graceMs = 2000) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < graceMs; waited += 10) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Figures measured over the runs of one benchmark.
struct Samples {
    std::vector<double> values;
    double median() const {
        if (values.empty()) return -1;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // The value at or below which the share q of the samples lies (0.9: the 90th percentile).
    double quantile(double q) const {
        if (values.empty()) return -1;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t at = size_t(std::ceil(q * double(v.size()))) - 1;
        return v[std::min(at, v.size() - 1)];
    }
};

// What a child executes, as exec takes it, built before the fork: a child of a process with
// threads makes only async-signal-safe calls until exec (another thread may hold the allocator's
// lock at the fork). env entries ("NAME=value") are added to or replace the inherited environment.
class ExecImage {
public:
    ExecImage(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {})
        : m_args{program} {
        m_args.insert(m_args.end(), args.begin(), args.end());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& x : env) replaced = replaced || x.starts_with(name);
            if (!replaced) m_env.push_back(entry);
        }
        m_env.insert(m_env.end(), env.begin(), env.end());
        for (std::string& a : m_args) m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
        for (std::string& e : m_env) m_envp.push_back(e.data());
        m_envp.push_back(nullptr);
    }
    [[noreturn]] void exec() const {
        ::execve(m_argv[0], m_argv.data(), m_envp.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

// Starts program with args and env as ExecImage takes them. Output goes to outputPath (or
// nowhere). Returns the PID, or -1.
inline pid_t startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          const std::string& outputPath = {}) {
    const ExecImage image(program, args, env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    const int out = outputPath.empty()
                        ? ::open("/dev/null", O_WRONLY)
                        : ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
    }
    image.exec();
}

// Calls `found` with the path and the status of every visible *.png below the folder (dated
// folders and preset subfolders included).
inline void forEachPngBelow(
    const std::string& folder,
    const std::function<void(const std::string&, const struct stat&)>& found) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            forEachPngBelow(path, found);
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            found(path, st);
    }
    ::closedir(dir);
}

// A fresh folder for one run of the application, /tmp/<prefix>-XXXXXX: the user's home (with
// its configuration, Tavrine's configuration, data and cache folders), a runtime folder and the
// `more` folders (below the new folder), each 0700. Empty when it could not be made.
inline std::string makeRunFolder(const std::string& prefix,
                                 const std::vector<std::string>& more = {}) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    for (const char* sub : {"/home", "/home/.config", "/home/.config/Tavrine", "/home/.local",
                            "/home/.local/share", "/home/.cache", "/run"})
        ::mkdir((pattern + sub).c_str(), 0700);
    for (const std::string& sub : more) ::mkdir((pattern + sub).c_str(), 0700);
    return pattern;
}

// The environment of the application run on `display` as the user of the run folder `root`
// (makeRunFolder), its Applications folder `applications`, as on an X11 session.
inline std::vector<std::string> runEnvironment(const std::string& root, const std::string& display,
                                               const std::string& applications) {
    const std::string home = root + "/home";
    return {"DISPLAY=" + display,
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_CACHE_HOME=" + home + "/.cache",
            "XDG_RUNTIME_DIR=" + root + "/run",
            "TAVRINE_APPLICATIONS_DIR=" + applications,
            "QT_QPA_PLATFORM=xcb",
            "XDG_SESSION_TYPE=x11"};
}

// Removes a folder a run made, with all it holds, unless TAVRINE_BENCH_KEEP is set (to read the
// application's log and files afterwards).
inline void removeUnlessKept(const std::string& folder) {
    if (folder.empty() || std::getenv("TAVRINE_BENCH_KEEP")) return;
    pid_t p = startProcess("/bin/rm", {"-rf", folder});
    int status = 0;
    if (p > 0) ::waitpid(p, &status, 0);
}

// One private Xvfb server.
class PrivateXvfb {
public:
    bool start(const std::string& size) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const ExecImage image(
            kXvfb, {"-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten",
                    "tcp", "+extension", "RANDR", "-nolock", "-noreset"});
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, STDIN_FILENO);
                ::dup2(devnull, STDOUT_FILENO);
                ::dup2(devnull, STDERR_FILENO);
            }
            image.exec();
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return false;
        }
        m_pid = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, size_t(n));
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty()) {
            stop();
            return false;
        }
        m_display = ":" + number;
        return true;
    }
    void stop() { stopProcess(m_pid); }
    ~PrivateXvfb() { stop(); }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace tavrine::bench
