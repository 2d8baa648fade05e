// parallelFor: every index runs once, the caller works too and never waits on a queue, so calls
// from every thread of a full pool, and nested calls, all end; an exception comes back to the
// caller.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/concurrency/ParallelFor.h"

namespace tavrine {
namespace {

// A limit only against a hang: the work takes microseconds.
constexpr int kHangLimitMs = 120'000;

TEST(ParallelFor, RunsEveryIndexOnceWhateverTheHelpers) {
    QThreadPool none;
    none.setMaxThreadCount(1);
    QThreadPool few;
    few.setMaxThreadCount(3);
    for (QThreadPool* helpers : {&none, &few}) {
        for (int count : {0, 1, 2, 7, 1000}) {
            std::vector<std::atomic<int>> seen(size_t(std::max(count, 1)));
            parallelFor(
                count, [&seen](int i) { seen[size_t(i)].fetch_add(1); }, *helpers);
            for (int i = 0; i < count; ++i) EXPECT_EQ(seen[size_t(i)].load(), 1) << i;
        }
    }
}

// Every thread of a pool runs a call at once while more calls wait in its queue, and every call's
// work nests another call: with helpers from a pool of one thread, nearly all the work falls to
// the callers, and every call still ends.
TEST(ParallelFor, CallsFromEveryThreadOfAFullPoolAndNestedCallsAllEnd) {
    QThreadPool callers;
    callers.setMaxThreadCount(2);
    QThreadPool helpers;
    helpers.setMaxThreadCount(1);
    constexpr int kCalls = 6;
    std::atomic<int> inner{0};
    QSemaphore ended;
    for (int c = 0; c < kCalls; ++c) {
        (void)QtConcurrent::run(&callers, [&] {
            parallelFor(
                8,
                [&](int) {
                    parallelFor(
                        4, [&](int) { inner.fetch_add(1); }, helpers);
                },
                helpers);
            ended.release();
        });
    }
    ASSERT_TRUE(ended.tryAcquire(kCalls, kHangLimitMs));
    EXPECT_EQ(inner.load(), kCalls * 8 * 4);
}

TEST(ParallelFor, AnExceptionReachesTheCallerAfterEveryHelperEnded) {
    QThreadPool helpers;
    helpers.setMaxThreadCount(3);
    std::atomic<int> afterReturn{0};
    std::atomic<bool> returned{false};
    EXPECT_THROW(parallelFor(
                     64,
                     [&](int i) {
                         if (returned) afterReturn.fetch_add(1);
                         if (i == 5) throw std::runtime_error("band failed");
                     },
                     helpers),
                 std::runtime_error);
    returned = true;
    helpers.waitForDone();
    EXPECT_EQ(afterReturn.load(), 0);
}

// Work still running once the application has gone (an enrichment at quit) finds no global pool
// and still runs every index. In a fresh process of its own, which the application can leave.
TEST(ParallelFor, RunsEveryIndexAfterTheApplicationHasGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QCoreApplication::instance()->~QCoreApplication();
            if (QThreadPool::globalInstance() != nullptr) _exit(3);
            std::atomic<int> ran = 0;
            parallelFor(100, [&ran](int) { ran.fetch_add(1); });
            _exit(ran.load() == 100 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrine
