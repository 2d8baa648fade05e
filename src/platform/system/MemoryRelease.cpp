#include "platform/system/MemoryRelease.h"

#include <malloc.h>

namespace tavrine {

void configureAllocatorForResidentProcess() {
    // Setting the threshold also turns its dynamic raising off.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

}  // namespace tavrine
