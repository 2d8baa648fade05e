// runInBackground and runDetached: the work runs on Qt's global pool, the awaiting coroutine
// resumes on its own thread with the value, or with the work's own exception.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/concurrency/Tasks.h"

using namespace tavrine;

namespace {

// Runs the main thread's events until done is set; false after 10 s.
bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class ParseError : public std::runtime_error {
public:
    explicit ParseError(int where) : std::runtime_error("parse error"), where(where) {}
    int where;
};

struct Observed {
    QThread* workThread = nullptr;
    QThread* resumedOn = nullptr;
    std::optional<std::string> value;
    std::optional<int> parseErrorAt;
    bool done = false;
};

QCoro::Task<void> awaitValue(Observed& seen) {
    auto work = [&seen] {
        seen.workThread = QThread::currentThread();
        return std::string("forty-two");
    };
    QCoro::Task<std::string> running = runInBackground(std::move(work));
    const std::string value = co_await running;
    seen.resumedOn = QThread::currentThread();
    seen.value = value;
    seen.done = true;
}

QCoro::Task<void> awaitVoid(Observed& seen) {
    auto work = [&seen] { seen.workThread = QThread::currentThread(); };
    QCoro::Task<void> running = runInBackground(std::move(work));
    co_await running;
    seen.resumedOn = QThread::currentThread();
    seen.done = true;
}

QCoro::Task<void> awaitFailure(Observed& seen) {
    auto work = [&seen]() -> int {
        seen.workThread = QThread::currentThread();
        throw ParseError(17);
    };
    QCoro::Task<int> running = runInBackground(std::move(work));
    try {
        (void)co_await running;
    } catch (const ParseError& error) {
        seen.parseErrorAt = error.where;
    }
    seen.resumedOn = QThread::currentThread();
    seen.done = true;
}

TEST(RunInBackground, WorksOnThePoolAndResumesOnTheAwaitingThread) {
    struct Row {
        const char* name;
        QCoro::Task<void> (*run)(Observed&);
        std::optional<std::string> value;
        std::optional<int> parseErrorAt;
    };
    const Row rows[] = {
        {"value", &awaitValue, "forty-two", std::nullopt},
        {"void", &awaitVoid, std::nullopt, std::nullopt},
        {"exception of its own type", &awaitFailure, std::nullopt, 17},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Observed seen;
        QCoro::Task<void> task = row.run(seen);
        ASSERT_TRUE(pumpUntil([&] { return seen.done; }));
        ASSERT_NE(seen.workThread, nullptr);
        EXPECT_NE(seen.workThread, QThread::currentThread());
        EXPECT_EQ(seen.resumedOn, QThread::currentThread());
        EXPECT_EQ(seen.value, row.value);
        EXPECT_EQ(seen.parseErrorAt, row.parseErrorAt);
    }
}

TEST(RunInBackground, UsesQtsGlobalPool) {
    // With every thread of the global pool held, the work waits for one to come free.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    QSemaphore release;
    std::atomic<int> holding = 0;
    for (int i = 0; i < threads; ++i)
        pool->start([&] {
            ++holding;
            release.acquire();
        });
    const bool allHeld = pumpUntil([&] { return holding == threads; });
    Observed seen;
    QCoro::Task<void> task = awaitVoid(seen);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(allHeld);
    EXPECT_EQ(seen.workThread, nullptr);
    release.release(threads);
    const bool done = pumpUntil([&] { return seen.done; });
    pool->waitForDone();  // the holders leave the semaphore before it goes
    ASSERT_TRUE(done);
    EXPECT_NE(seen.workThread, QThread::currentThread());
}

TEST(RunDetached, RunsOnThePoolAndSwallowsItsException) {
    std::atomic<QThread*> ranOn = nullptr;
    std::atomic<bool> threw = false;
    runDetached([&] {
        ranOn = QThread::currentThread();
        threw = true;
        throw std::runtime_error("nobody is listening");
    });
    ASSERT_TRUE(pumpUntil([&] { return threw.load(); }));
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_NE(ranOn.load(), QThread::currentThread());
}

}  // namespace
