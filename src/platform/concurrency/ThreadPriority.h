#pragma once

#include <QThreadPool>

namespace tavrine {

// Lowers the calling thread, once, to the lowest scheduling priority a process may take without
// privileges: the SCHED_IDLE policy, which runs it only when a processor has nothing else to do,
// at niceness 19 (which is what stays where that policy is refused). A thread cannot raise itself
// again, so only threads that run nothing but such work call it. Does nothing while background
// work is not lowered (backgroundWorkIsLowered).
void runThisThreadAtIdlePriority();

// Whether the calling thread runs under SCHED_IDLE.
bool runsAtIdlePriority();

// Whether runThisThreadAtIdlePriority lowers threads: in a user's copy unless the environment
// sets TAVRINE_BACKGROUND_AT_NORMAL_PRIORITY (which end-to-end tests set for the copy they start).
// Under the test harness not unless a test asks for it (setBackgroundWorkLowered): on a machine
// kept busy by other work, threads of idle priority wait for as long as that work lasts, and a
// test waiting for their result would fail because the machine is loaded.
bool backgroundWorkIsLowered();
void setBackgroundWorkLowered(bool lowered);

// For tests that check work is lowered: called on each thread that runThisThreadAtIdlePriority
// has just lowered, on that thread, after the lowering took effect. None by default.
using LoweredThreadHook = void (*)();
void setLoweredThreadHook(LoweredThreadHook hook);

// The threads of work that must never hold up anything the user waits for, capture work above
// all: the enrichment of screenshots (text recognition, the personal-data scan, embeddings,
// metadata). A pool of its own, apart from Qt's global pool where captures, saving and encoding
// run, so that they never queue behind it; each of its threads runs at idle priority
// (runThisThreadAtIdlePriority) before its first task. Idle threads end after 30 s.
QThreadPool& idlePriorityPool();

}  // namespace tavrine
