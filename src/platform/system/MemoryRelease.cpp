#include "platform/system/MemoryRelease.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

// The allocator in use is glibc's: not in a build with a sanitizer that brings its own (address,
// memory, thread, leak; the fuzzing build has the address sanitizer), whose heap glibc's
// settings and trim know nothing about. glibc's trim then walks an arena that was never set up,
// beside the sanitizer's threads. Told at compile time where the compiler says so, and at run
// time by the sanitizers' common allocator interface, present in every runtime with an
// allocator of its own.
extern "C" int __sanitizer_get_ownership(const volatile void*) __attribute__((weak));

namespace tavrine {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer) || __has_feature(hwaddress_sanitizer)
#define TAVRINE_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define TAVRINE_SANITIZER_ALLOCATOR 1
#endif

}  // namespace

bool heapIsGlibcs() {
#ifdef TAVRINE_SANITIZER_ALLOCATOR
    return false;
#else
    return __sanitizer_get_ownership == nullptr;
#endif
}

void configureAllocatorForResidentProcess() {
    if (!heapIsGlibcs()) return;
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
    if (heapIsGlibcs()) ::malloc_trim(0);
}

namespace {
std::atomic<int> s_releasesUnderWay{0};
}  // namespace

IdleMemoryRelease::IdleMemoryRelease(std::function<void()> release)
    : m_release(std::move(release)) {}

IdleMemoryRelease::~IdleMemoryRelease() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_requested = false;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void IdleMemoryRelease::request() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_requested = true;
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_changed.notify_all();
}

int IdleMemoryRelease::underWay() {
    return s_releasesUnderWay.load();
}

void IdleMemoryRelease::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_requested || m_stopping; });
        if (m_stopping) return;
        m_requested = false;
        ++s_releasesUnderWay;
        lock.unlock();
        try {
            m_release();
        } catch (...) {
        }
        lock.lock();
        --s_releasesUnderWay;
    }
}

namespace {

// The loaded objects named by a path (the program itself and the kernel's vDSO have none).
int collectObject(dl_phdr_info* info, std::size_t, void* data) {
    if (info->dlpi_name && std::strchr(info->dlpi_name, '/'))
        static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
    return 0;
}

// The object's code was relocated in place (text relocations): its pages were written to.
bool hasTextRelocations(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_DYNAMIC) continue;
        const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_TEXTREL) return true;
            if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return true;
        }
    }
    return false;
}

struct CodeRelease {
    const std::set<std::string>* files = nullptr;
    int pagemap = -1;  // /proc/self/pagemap
    std::uintptr_t pageSize = 4096;
};

// The pages of [start, end) that are the file's own: present and read from the file, or never
// faulted in. A page the process wrote to is anonymous (its own copy), present or swapped out.
// Dropped in runs of such pages.
void dropFilePages(const CodeRelease& release, std::uintptr_t start, std::uintptr_t end) {
    constexpr std::uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFilePage = 1ULL << 61;
    std::uint64_t entries[256];
    std::uintptr_t runStart = 0;
    auto endRun = [&](std::uintptr_t at) {
        if (runStart && at > runStart)
            static_cast<void>(
                ::madvise(reinterpret_cast<void*>(runStart), at - runStart, MADV_DONTNEED));
        runStart = 0;
    };
    std::uintptr_t page = start;
    while (page < end) {
        const std::size_t count =
            std::min<std::size_t>(std::size(entries), (end - page) / release.pageSize);
        const off_t offset = off_t(page / release.pageSize * sizeof(std::uint64_t));
        const ssize_t got = ::pread(release.pagemap, entries, count * sizeof entries[0], offset);
        if (got != ssize_t(count * sizeof entries[0])) break;
        for (std::size_t i = 0; i < count; ++i, page += release.pageSize) {
            const std::uint64_t e = entries[i];
            const bool fileOwn = !(e & kSwapped) && (!(e & kPresent) || (e & kFilePage));
            if (fileOwn && !runStart) runStart = page;
            if (!fileOwn) endRun(page);
        }
    }
    // Up to the first page not looked at.
    endRun(page);
}

// Runs with the loader's lock held: the object can be neither unloaded nor unmapped meanwhile,
// so its ranges are the object's own until the callback returns.
int releaseObjectCode(dl_phdr_info* info, std::size_t, void* data) {
    const auto& release = *static_cast<const CodeRelease*>(data);
    if (!info->dlpi_name || !release.files->count(info->dlpi_name)) return 0;
    if (hasTextRelocations(info)) return 0;
    const std::uintptr_t page = release.pageSize;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& code = info->dlpi_phdr[i];
        if (code.p_type != PT_LOAD || !(code.p_flags & PF_X) || (code.p_flags & PF_W)) continue;
        std::uintptr_t start = (info->dlpi_addr + code.p_vaddr) / page * page;
        std::uintptr_t end =
            (info->dlpi_addr + code.p_vaddr + code.p_memsz + page - 1) / page * page;
        // A page the code shares with another segment (its data, where the linker packed them
        // without a gap) belongs to that segment's mapping: it stays.
        for (int j = 0; j < info->dlpi_phnum; ++j) {
            const ElfW(Phdr)& other = info->dlpi_phdr[j];
            if (j == i || other.p_type != PT_LOAD) continue;
            const std::uintptr_t otherStart = (info->dlpi_addr + other.p_vaddr) / page * page;
            const std::uintptr_t otherEnd =
                (info->dlpi_addr + other.p_vaddr + other.p_memsz + page - 1) / page * page;
            if (otherStart >= end || otherEnd <= start) continue;
            if (otherStart <= start)
                start = std::max(start, otherEnd);
            else
                end = std::min(end, otherStart);
        }
        if (start < end) dropFilePages(release, start, end);
    }
    return 0;
}

}  // namespace

std::set<std::string> mappedFiles() {
    std::set<std::string> files;
    ::dl_iterate_phdr(&collectObject, &files);
    return files;
}

void releaseCodePagesOf(const std::set<std::string>& files) {
    if (files.empty()) return;
    CodeRelease release;
    release.files = &files;
    release.pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    // Without the pages' state nothing tells the file's pages from the process's own copies.
    release.pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (release.pagemap < 0) return;
    ::dl_iterate_phdr(&releaseObjectCode, &release);
    ::close(release.pagemap);
}

}  // namespace tavrine
