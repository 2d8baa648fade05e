#include "platform/system/SingleInstancePosix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrine::instance {

namespace {

long long nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// "/a//b/./c/" -> "/a/b/c": enough cleaning for a folder named by an environment variable.
std::string cleanedPath(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const size_t end = path.find('/', i);
        const std::string part = path.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? path.size() : end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

void complain(const char* text) {
    std::fprintf(stderr, "tavrine: %s\n", text);
}

}  // namespace

std::string defaultDirectoryPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string dir = cleanedPath(runtime);
        if (dir != "/") dir += '/';
        return dir + "tavrine";
    }
    return "/tmp/tavrine-" + std::to_string(::getuid());
}

bool makePrivateDirectory(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string socketPath(const std::string& directory) {
    return directory + '/' + kSocketName;
}

std::string lockPath(const std::string& directory) {
    return directory + '/' + kLockName;
}

int openLockFile(const std::string& directory) {
    return ::open(lockPath(directory).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

LockResult tryLock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::taken;
    return errno == EWOULDBLOCK ? LockResult::heldByAnother : LockResult::failed;
}

bool handLockAcrossExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
    return ::setenv(kLockFdVariable, std::to_string(fd).c_str(), 1) == 0;
}

bool lockWasHandedOver() {
    const char* value = std::getenv(kLockFdVariable);
    return value && value[0] != '\0';
}

int adoptHandedLock(const std::string& directory) {
    const char* value = std::getenv(kLockFdVariable);
    if (!value) return -1;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(value, &end, 10);
    const bool wellFormed =
        errno == 0 && end != value && *end == '\0' && parsed > 2 && parsed < 1'000'000;
    ::unsetenv(kLockFdVariable);
    if (!wellFormed) return -1;
    const int fd = static_cast<int>(parsed);
    // Only the lock file of this folder counts, and only while this process holds its lock.
    struct stat held {
    }, expected{};
    if (::fstat(fd, &held) != 0 || ::lstat(lockPath(directory).c_str(), &expected) != 0 ||
        !S_ISREG(held.st_mode) || held.st_dev != expected.st_dev || held.st_ino != expected.st_ino)
        return -1;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
    // The same open file holds it already: taking it again succeeds at once.
    if (tryLock(fd) != LockResult::taken) return -1;
    return fd;
}

bool forward(const std::string& directory, const std::string& message, int timeoutMs,
             std::string* error) {
    std::string ignored;
    std::string& why = error ? *error : ignored;
    if (message.size() > static_cast<size_t>(kMaxMessageBytes) ||
        message.find('\n') != std::string::npos) {
        why = "message too long";
        return false;
    }
    const std::string path = socketPath(directory);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (directory.empty() || path.size() >= sizeof addr.sun_path) {
        why = "socket path unusable";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    const long long start = nowMs();
    int fd = -1;
    // The running copy may still be starting: try again until the time is up.
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd);
        fd = -1;
        if (nowMs() - start >= timeoutMs) break;
        sleepMs(50);
    }
    if (fd < 0) {
        why = "the running copy does not answer";
        return false;
    }
    const std::string line = message + '\n';
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    while (sent == line.size() && answer.find('\n') == std::string::npos &&
           nowMs() - start < timeoutMs + 2000) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t first = answer.find_first_not_of(" \t\r\n");
    const size_t last = answer.find_last_not_of(" \t\r\n");
    const std::string trimmed =
        first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
    if (trimmed != "ok") {
        why = answer.empty() ? "no answer from the running copy"
                             : "the running copy refused the message";
        return false;
    }
    return true;
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    bool haveURL = false;
    const size_t optionLength = std::strlen(kRelaunchedFromOption);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--", 2) == 0) {
            if (std::strncmp(a, kRelaunchedFromOption, optionLength) == 0) {
                char* end = nullptr;
                const long long pid = std::strtoll(a + optionLength, &end, 10);
                if (end != a + optionLength && *end == '\0' && pid > 0) arguments.relaunched = true;
            }
            continue;
        }
        if (!haveURL) {
            arguments.url = a;
            haveURL = true;
        }
    }
    return arguments;
}

int forwardToRunningCopy(int argc, char** argv, int timeoutMs) {
    const Arguments arguments = parseArguments(argc, argv);
    if (arguments.url.size() > static_cast<size_t>(kMaxMessageBytes)) {
        std::fprintf(stderr, "tavrine: the URL is longer than %d bytes\n", kMaxMessageBytes);
        return 2;
    }
    // A relaunch waits for the copy it replaces; a handed lock is already ours.
    if (arguments.relaunched || lockWasHandedOver()) return -1;
    const std::string directory = defaultDirectoryPath();
    if (!makePrivateDirectory(directory)) return -1;
    const int fd = openLockFile(directory);
    if (fd < 0) return -1;
    switch (tryLock(fd)) {
        case LockResult::taken:
            if (handLockAcrossExec(fd)) return -1;
            // The lock could not be kept across exec: let it go and let the application decide.
            ::close(fd);
            return -1;
        case LockResult::failed:
            ::close(fd);
            return -1;
        case LockResult::heldByAnother:
            break;
    }
    ::close(fd);
    // Another copy runs: it gets the URL, this one ends.
    std::string error;
    if (forward(directory, arguments.url, timeoutMs, &error)) return 0;
    complain(error.c_str());
    return 1;
}

}  // namespace tavrine::instance
