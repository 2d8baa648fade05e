#pragma once

#include <set>
#include <string>

namespace tavrine {

// How this long-running process holds its heap. Large blocks (a screen's pixels, a PNG) are
// always mapped on their own, so that freeing one gives its pages back to the system at once;
// glibc would otherwise raise that threshold after the first such block is freed and keep every
// later one in the heap; and all threads share two heap arenas. Call once at start, before any
// thread.
void configureAllocatorForResidentProcess();

// Gives the heap's free pages back to the system (every arena). For the moment after a capture
// when nothing holds its pixels any longer; cheap when there is little to give.
void releaseFreeMemory();

// The files mapped into this process now (its libraries among them), by path.
std::set<std::string> mappedFiles();

// Drops from this process the resident pages of the program code of these files: the mappings
// that are executable and unchanged since they were mapped. The next call into that code reads
// them in again (from the system's file cache, as a rule). For libraries that only occasional
// work uses; any thread, also while that code runs.
void releaseCodePagesOf(const std::set<std::string>& files);

}  // namespace tavrine
