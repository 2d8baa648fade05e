#include "platform/system/ProcessEnvironment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrine {

void reexecWithThreadLimitIfNeeded(char** argv) {
    if (std::getenv("OMP_THREAD_LIMIT") != nullptr) return;
    if (::setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // The environment is set for this process too; going on is better than failing to start.
    std::perror("tavrine: re-exec with OMP_THREAD_LIMIT failed");
}

}  // namespace tavrine
