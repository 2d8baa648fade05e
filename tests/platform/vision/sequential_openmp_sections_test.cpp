/*
 * Drives the OpenMP section entry points by hand and records which section ran on which thread. A
 * thread that called enableOnThisThread must run a region's sections itself, in order; elsewhere
 * each section must still run once. The tests read what sectionsBody recorded after the region has
 * ended.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vision/SequentialOpenMPSections.h"

extern "C" {
void GOMP_parallel_sections(void (*body)(void*), void* data, unsigned threads, unsigned count,
                            unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
}

namespace tavrine {
namespace {

// What the compiler makes of "#pragma omp parallel sections": a body that asks for sections until
// there are none left.
struct Taken {
    // A region may run the body on several threads at once; the lock also keeps the two lists in
    // step, one entry in each per section.
    std::mutex mutex;
    std::vector<unsigned> sections;
    std::vector<std::thread::id> threads;
};

void sectionsBody(void* data) {
    auto* taken = static_cast<Taken*>(data);
    // Sections are numbered from 1 and 0 means none is left, so a region of no sections never
    // enters the loop.
    for (unsigned section = GOMP_sections_next(); section != 0; section = GOMP_sections_next()) {
        std::lock_guard lock(taken->mutex);
        taken->sections.push_back(section);
        taken->threads.push_back(std::this_thread::get_id());
    }
    GOMP_sections_end_nowait();
}

std::vector<unsigned> oneToN(unsigned n) {
    std::vector<unsigned> all(n);
    for (unsigned i = 0; i < n; ++i) all[i] = i + 1;
    return all;
}

TEST(SequentialOpenMPSections, TakeThePlaceOfTheRuntimesEntryPoints) {
    // Tesseract's calls reach these definitions, not the runtime's.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "GOMP_parallel_sections"),
              reinterpret_cast<void*>(&GOMP_parallel_sections));
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "GOMP_sections_next"),
              reinterpret_cast<void*>(&GOMP_sections_next));
}

TEST(SequentialOpenMPSections, OnAnEnabledThreadEverySectionRunsOnceInOrderOnThatThread) {
    for (unsigned count : {0u, 1u, 4u, 9u}) {
        SCOPED_TRACE(count);
        Taken taken;
        std::thread::id worker;
        bool enabled = false;
        // Enabling is per thread: a thread of its own leaves the main one not enabled, as the last
        // test expects.
        std::thread thread([&] {
            sequential_openmp_sections::enableOnThisThread();
            enabled = sequential_openmp_sections::isEnabledOnThisThread();
            worker = std::this_thread::get_id();
            GOMP_parallel_sections(&sectionsBody, &taken, 4, count, 0);
            // A second region after the first starts again at the first section.
            GOMP_parallel_sections(&sectionsBody, &taken, 4, count, 0);
        });
        thread.join();
        EXPECT_TRUE(enabled);
        std::vector<unsigned> expected = oneToN(count);
        expected.insert(expected.end(), expected.begin(), expected.end());
        // Compared unsorted, as the order matters: a count of 4 must give 1 2 3 4 1 2 3 4.
        EXPECT_EQ(taken.sections, expected);
        for (std::thread::id id : taken.threads) EXPECT_EQ(id, worker);
    }
}

TEST(SequentialOpenMPSections, ElsewhereTheRuntimeRunsTheRegion) {
    EXPECT_FALSE(sequential_openmp_sections::isEnabledOnThisThread());
    Taken taken;
    GOMP_parallel_sections(&sectionsBody, &taken, 2, 6, 0);
    // Two threads may take the sections in any order; sorted, a section missed or run twice still
    // shows.
    std::sort(taken.sections.begin(), taken.sections.end());
    EXPECT_EQ(taken.sections, oneToN(6));
}

}  // namespace
}  // namespace tavrine
