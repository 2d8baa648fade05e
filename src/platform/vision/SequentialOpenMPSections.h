#pragma once

namespace tavrine {

// Tesseract's network code opens an OpenMP "parallel sections" region for every time step of
// every recurrent layer. Our recognition workers keep OpenMP to one thread each, yet the runtime
// still builds a team for each region and wakes its waiters through a system call when the region
// ends: on a long line that is hundreds of thousands of calls and a fifth of the processor time.
//
// This file defines the runtime's three entry points of such regions (GOMP_parallel_sections,
// GOMP_sections_next, GOMP_sections_end_nowait), which take the place of the runtime's own in
// the whole process. On a thread that asked for it, a region runs its sections one after the
// other on that thread, as a team of one thread would, without building a team; everywhere else,
// and for sections of a region the runtime opened itself, the calls go on to the runtime.
namespace sequential_openmp_sections {

// From now on, the "parallel sections" regions that this thread opens run on it, one section
// after the other.
void enableOnThisThread();
bool isEnabledOnThisThread();

// A function of the OpenMP runtime (libgomp) by name, or null while no library loaded so far
// provides it. The runtime may come with a library loaded on its own (dlopen, RTLD_LOCAL), where
// the process-wide lookup does not see it.
void* runtimeSymbol(const char* name);

}  // namespace sequential_openmp_sections
}  // namespace tavrine
