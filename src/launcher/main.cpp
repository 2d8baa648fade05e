// The `tavrine` command: hands its URL to the running copy, as cheaply as starting a small
// program, or becomes the application. Plain C++ and POSIX, no Qt: when another copy runs, none
// of the application's libraries is loaded. Otherwise this process executes the application
// beside it ("tavrine-app" in the same folder), keeping its process id, its arguments and the
// single-instance lock taken here.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system/SingleInstancePosix.h"

namespace {

constexpr const char* kApplicationName = "tavrine-app";

// The folder of this executable, links resolved; the name it had when a newer build has been
// installed over it since.
std::string ownDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = tavrine::instance::forwardToRunningCopy(argc, argv); status >= 0)
        return status;
    // Text recognition honours OMP_THREAD_LIMIT only when it is set before the process starts:
    // set here, the application has no reason to execute itself once more.
    if (!std::getenv("OMP_THREAD_LIMIT")) ::setenv("OMP_THREAD_LIMIT", "1", 1);
    const std::string directory = ownDirectory();
    if (directory.empty()) {
        std::fprintf(stderr, "tavrine: cannot find the folder of this program\n");
        return 127;
    }
    const std::string application = directory + '/' + kApplicationName;
    ::execv(application.c_str(), argv);
    std::fprintf(stderr, "tavrine: cannot start %s: %s\n", application.c_str(),
                 std::strerror(errno));
    return 127;
}
