#include "platform/vision/SequentialOpenMPSections.h"

#include <dlfcn.h>

namespace tavrine::sequential_openmp_sections {

namespace {

// The region this thread runs by itself: its next section and its number of sections. `level`
// is the OpenMP nesting level it runs at; a region the runtime opens inside one of its sections
// is one level deeper, and its own sections belong to the runtime.
struct Region {
    unsigned next = 1;
    unsigned count = 0;
    int level = 0;
};

thread_local bool t_enabled = false;
thread_local Region* t_region = nullptr;

using ParallelSections = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
using SectionsNext = unsigned (*)();
using SectionsEnd = void (*)();
using Level = int (*)();

template <typename Function>
Function runtimeFunction(const char* name) {
    return reinterpret_cast<Function>(runtimeSymbol(name));
}

int openMPLevel() {
    static const Level level = runtimeFunction<Level>("omp_get_level");
    return level ? level() : 0;
}

// The region whose sections this thread hands out itself, if the caller is in one.
Region* ownRegion() {
    Region* region = t_region;
    if (region && region->level == openMPLevel()) return region;
    return nullptr;
}

}  // namespace

void enableOnThisThread() {
    t_enabled = true;
}

bool isEnabledOnThisThread() {
    return t_enabled;
}

void* runtimeSymbol(const char* name) {
    // The next definition after ours in the process-wide lookup, else libgomp's own wherever it
    // was loaded. Never loads the runtime itself.
    if (void* symbol = ::dlsym(RTLD_NEXT, name)) return symbol;
    void* runtime = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!runtime) return nullptr;
    void* symbol = ::dlsym(runtime, name);
    ::dlclose(runtime);  // drops the reference NOLOAD took; the library stays loaded
    return symbol;
}

}  // namespace tavrine::sequential_openmp_sections

using namespace tavrine::sequential_openmp_sections;

extern "C" {

__attribute__((visibility("default"))) void GOMP_parallel_sections(void (*body)(void*), void* data,
                                                                   unsigned threads, unsigned count,
                                                                   unsigned flags) {
    static const ParallelSections runtime =
        runtimeFunction<ParallelSections>("GOMP_parallel_sections");
    if (!t_enabled && runtime) {
        runtime(body, data, threads, count, flags);
        return;
    }
    // A team of one thread: this thread takes every section in turn; the body asks for the next
    // one until there is none left.
    Region region{1, count, openMPLevel()};
    Region* const outer = t_region;
    t_region = &region;
    body(data);
    t_region = outer;
}

__attribute__((visibility("default"))) unsigned GOMP_sections_next() {
    if (Region* region = ownRegion()) return region->next <= region->count ? region->next++ : 0;
    static const SectionsNext runtime = runtimeFunction<SectionsNext>("GOMP_sections_next");
    return runtime ? runtime() : 0;
}

__attribute__((visibility("default"))) void GOMP_sections_end_nowait() {
    if (ownRegion()) return;
    static const SectionsEnd runtime = runtimeFunction<SectionsEnd>("GOMP_sections_end_nowait");
    if (runtime) runtime();
}

}  // extern "C"
