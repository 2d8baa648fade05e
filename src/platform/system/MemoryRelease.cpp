#include "platform/system/MemoryRelease.h"

#include <malloc.h>

#include <cstdlib>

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

}  // namespace tavrine
