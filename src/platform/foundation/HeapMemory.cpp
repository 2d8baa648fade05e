#include "platform/foundation/HeapMemory.h"

#include <malloc.h>

namespace tavrine {

void releaseFreeHeapMemory() {
    // Every arena, not only the main one; keeps nothing in reserve at the top of the heap.
    ::malloc_trim(0);
}

}  // namespace tavrine
