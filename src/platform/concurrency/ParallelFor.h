#pragma once

#include <functional>

class QThreadPool;

namespace tavrine {

// Runs work(i) once for every i in [0, count), spread over the calling thread and helper threads
// of a pool that does nothing else, as many threads in all as Qt's global pool may run at once. A
// helper is only started when a thread of that pool is free at once, never queued; the calling
// thread takes indices like the helpers and then waits only for helpers that are already running.
// So the call ends even when no helper can start, and it never waits for work that sits in a queue
// behind other work: it is safe from a thread of any pool, Qt's global pool included, however busy
// that pool is, and when nested. An exception thrown by work stops the indices not yet taken and is
// rethrown here once every helper has ended.
void parallelFor(int count, const std::function<void(int)>& work);

// The same over the given helper pool, which must only ever run work started through this
// function (tests give a small one).
void parallelFor(int count, const std::function<void(int)>& work, QThreadPool& helpers);

}  // namespace tavrine
