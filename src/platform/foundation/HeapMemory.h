#pragma once

namespace tavrine {

// Hands the free pages of the process's heap back to the system. What a burst of work freed (text
// recognition on several threads, each allocating from a heap arena of its own) otherwise stays
// resident, and how much of it does varies from burst to burst. It walks the whole heap, a few
// milliseconds: call it when a burst has ended, not after every piece of work.
void releaseFreeHeapMemory();

}  // namespace tavrine
