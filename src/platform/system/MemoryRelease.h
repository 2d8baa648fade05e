#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tavrine {

// The heap is glibc's allocator: false in a build with a sanitizer that brings its own, where
// the two calls below leave the heap as it is.
bool heapIsGlibcs();

// How this long-running process holds its heap. Large blocks (a screen's pixels, a PNG) are
// always mapped on their own, so that freeing one gives its pages back to the system at once;
// glibc would otherwise raise that threshold after the first such block is freed and keep every
// later one in the heap; and all threads share two heap arenas. Call once at start, before any
// thread.
void configureAllocatorForResidentProcess();

// Gives the heap's free pages back to the system (every arena). For the moment after a capture
// when nothing holds its pixels any longer; cheap when there is little to give.
void releaseFreeMemory();

// Runs a release of idle memory (freeing caches, then releaseFreeMemory) on a thread of its own
// whenever asked, one at a time: asked while one runs, it runs once more after it. Its
// destruction drops a release asked for and not begun and waits for the one under way, so that no
// release outlives what it frees.
class IdleMemoryRelease {
public:
    explicit IdleMemoryRelease(std::function<void()> release);
    ~IdleMemoryRelease();
    IdleMemoryRelease(const IdleMemoryRelease&) = delete;
    IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

    // Any thread.
    void request();

    // How many releases run at this moment in the whole process.
    static int underWay();

private:
    void run();

    std::function<void()> m_release;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_requested = false;
    bool m_stopping = false;
    std::thread m_thread;
};

// The shared objects loaded into this process now, by the path the loader loaded them from.
std::set<std::string> mappedFiles();

// Drops from this process the resident pages of the program code of these loaded objects (paths
// as mappedFiles gives them): their executable segments that are not writable, each while the
// loader's lock keeps the object mapped, and of those only the pages that are still the file's
// own (never written; an object relocated in place is left whole), so that nothing the process
// wrote is lost. The next call into that code reads them in again (from the system's file cache,
// as a rule). For libraries that only occasional work uses; any thread, also while that code
// runs.
void releaseCodePagesOf(const std::set<std::string>& files);

}  // namespace tavrine
