#include "platform/system/MemoryRelease.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavrine {

void configureAllocatorForResidentProcess() {
    // Setting the threshold also turns its dynamic raising off.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // Two heap arenas rather than one for every thread that ever contended (up to eight per
    // core): the recognition workers then reuse each other's freed memory, and the resident size
    // after a run of enriched captures is about 9 MB smaller and stays level, at no measurable
    // cost in recognition time (one arena costs about a tenth more). MALLOC_ARENA_MAX, when set,
    // still decides.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, 2);
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

namespace {

struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string permissions;
    std::string path;
    long anonymousKiB = 0;  // pages of it written since it was mapped
};

// Every mapping of this process, from /proc/self/smaps.
std::vector<Mapping> mappings() {
    std::vector<Mapping> all;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("Anonymous:", 0) == 0 && !all.empty()) {
            all.back().anonymousKiB = std::strtol(line.c_str() + 10, nullptr, 10);
            continue;
        }
        // A mapping's own line: "start-end perms offset dev inode [path]"; the fields' lines
        // start with a name and a colon.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        if (line.find(':') < space) continue;
        Mapping m;
        m.start = std::strtoull(line.c_str(), nullptr, 16);
        m.end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
        std::istringstream fields(line.substr(space + 1));
        std::string offset, device, inode;
        fields >> m.permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        all.push_back(std::move(m));
    }
    return all;
}

}  // namespace

std::set<std::string> mappedFiles() {
    std::set<std::string> files;
    for (const Mapping& m : mappings())
        if (m.path.rfind('/', 0) == 0) files.insert(m.path);
    return files;
}

void releaseCodePagesOf(const std::set<std::string>& files) {
    if (files.empty()) return;
    for (const Mapping& m : mappings()) {
        // Code that nothing wrote to is the file's own pages: dropping them loses nothing. The
        // writable and the relocated read-only parts keep their pages.
        if (m.permissions != "r-xp" || m.anonymousKiB != 0 || !files.count(m.path)) continue;
        static_cast<void>(
            ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED));
    }
}

}  // namespace tavrine
