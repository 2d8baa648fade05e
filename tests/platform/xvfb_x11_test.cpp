#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <new>

#include "TestEnvironment.h"
#include "XvfbServer.h"

// The fixture itself: every x11 test executable runs on its own private Xvfb.
TEST(XvfbFixture, ProvidesOneFullHdScreen) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const auto screens = QGuiApplication::screens();
    ASSERT_GE(screens.size(), 1);
    EXPECT_EQ(screens.first()->geometry(), QRect(0, 0, 1920, 1080));
}

namespace {

// Counts the allocations a forked child makes before it execs, in a page the child shares with
// this process. The sanitizers' allocator calls the hook; without them the test has nothing to
// count with.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

std::atomic<int>* g_childAllocations = nullptr;
bool g_inForkedChild = false;  // set in the child alone, by the fork handler

void countChildAllocation(const volatile void*, size_t) {
    if (g_inForkedChild) g_childAllocations->fetch_add(1, std::memory_order_relaxed);
}

bool watchForkedChildren() {
    static const bool installed = [] {
        if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
        void* page =
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return false;
        g_childAllocations = new (page) std::atomic<int>(0);
        ::pthread_atfork(nullptr, nullptr, [] { g_inForkedChild = true; });
        return __sanitizer_install_malloc_and_free_hooks(countChildAllocation,
                                                         [](const volatile void*) {}) != 0;
    }();
    return installed;
}

}  // namespace

// A child forked while another thread holds a lock of the allocator (the sanitizers' allocator
// is not prepared for fork) inherits the lock held by no one: a child that allocates before exec
// can wait for ever. The children the fixtures start from a test process full of threads (D-Bus,
// the thread pool) allocate nothing until exec, and get the environment they were given.
TEST(XvfbFixture, ForkedChildrenAllocateNothingBeforeExec) {
    if (!watchForkedChildren()) GTEST_SKIP() << "needs the sanitizers' allocator hooks";
    g_childAllocations->store(0);
    const pid_t pid = tavrine::test::startChild(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("test \"$PROBE_A$HOME\" = a/probe")},
        {QStringLiteral("PROBE_A=a"), QStringLiteral("HOME=/probe")});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the environment did not arrive";
    EXPECT_EQ(g_childAllocations->load(), 0) << "startChild";

    tavrine::test::XvfbServer server;
    QString error;
    ASSERT_TRUE(server.start(QStringLiteral("640x480x24"), &error)) << qPrintable(error);
    server.stop();
    EXPECT_EQ(g_childAllocations->load(), 0) << "XvfbServer::start";
}
