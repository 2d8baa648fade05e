#include "platform/system/ProcessEnvironment.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tavrine {

namespace {

// The soft limit of open descriptors this process started with, once it was raised.
std::atomic<bool> g_descriptorLimitRaised{false};
std::atomic<rlim_t> g_inheritedDescriptorLimit{0};

}  // namespace

bool raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    const rlim_t inherited = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    g_inheritedDescriptorLimit = inherited;
    g_descriptorLimitRaised = true;
    return true;
}

void restoreInheritedDescriptorLimit() {
    if (!g_descriptorLimitRaised) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = g_inheritedDescriptorLimit;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void reexecWithThreadLimitIfNeeded(char** argv) {
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
    // The executable by its own path, so that the process keeps its name ("tavrine", not "exe"
    // as it would through /proc/self/exe) for pgrep, top and task managers.
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        ::execv(path, argv);
    }
    // The file was replaced or removed since it started: the running image is still there.
    ::execv("/proc/self/exe", argv);
    // The environment is set for this process too; going on is better than failing to start.
    std::perror("tavrine: re-exec with OMP_THREAD_LIMIT failed");
}

}  // namespace tavrine
