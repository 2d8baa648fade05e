// The release of idle memory: its runner's thread never outlives it, and giving the heap's free
// pages back is safe in every build, the sanitizers' included.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/MemoryRelease.h"

namespace tavrine {
namespace {

using namespace std::chrono_literals;

// A release that waits, once begun, until it is let go.
struct HeldRelease {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::promise<void> letGo;
    std::shared_future<void> gate = letGo.get_future().share();
    std::function<void()> work() {
        return [this] {
            ++begun;
            gate.wait();
            ++ended;
        };
    }
    void waitUntilBegun(int count) const {
        while (begun.load() < count) std::this_thread::sleep_for(1ms);
    }
};

// Waits until the thread's id is known and the thread has gone to sleep. A thread that destroys
// a runner while its release is held sleeps in the destruction's wait for the runner, and nowhere
// before: taking the runner's lock is uncontended then.
void waitUntilAsleep(const std::atomic<pid_t>& tid) {
    for (;;) {
        if (const pid_t id = tid.load()) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), {});
            // The state follows the command name's closing parenthesis.
            const auto close = all.rfind(')');
            if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S')
                return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

TEST(IdleMemoryReleaseTest, ItsDestructionWaitsForTheReleaseUnderWay) {
    HeldRelease held;
    auto release = std::make_unique<IdleMemoryRelease>(held.work());
    release->request();
    held.waitUntilBegun(1);
    EXPECT_EQ(IdleMemoryRelease::underWay(), 1);

    // Let go only once the destruction waits: one that did not wait would be over before.
    std::atomic<int> endedWhenDestroyed{-1};
    std::atomic<pid_t> destroyer{0};
    std::thread destroying([&] {
        destroyer = ::gettid();
        release.reset();
        endedWhenDestroyed = held.ended.load();
    });
    waitUntilAsleep(destroyer);
    held.letGo.set_value();
    destroying.join();
    EXPECT_EQ(endedWhenDestroyed.load(), 1);
    EXPECT_EQ(IdleMemoryRelease::underWay(), 0);
}

TEST(IdleMemoryReleaseTest, AReleaseAskedForWhileOneRunsRunsOnceAfterItUnlessTheRunnerGoes) {
    for (const bool destroyFirst : {false, true}) {
        SCOPED_TRACE(destroyFirst ? "destroyed while the first runs" : "kept");
        HeldRelease held;
        auto release = std::make_unique<IdleMemoryRelease>(held.work());
        release->request();
        held.waitUntilBegun(1);
        release->request();
        release->request();
        std::thread destroying;
        if (destroyFirst) {
            std::atomic<pid_t> destroyer{0};
            destroying = std::thread([&] {
                destroyer = ::gettid();
                release.reset();
            });
            // Let go only once the destruction is under way, or the runner could begin the
            // second release first, however long the test slept.
            waitUntilAsleep(destroyer);
        }
        held.letGo.set_value();
        if (destroyFirst) {
            destroying.join();
            EXPECT_EQ(held.begun.load(), 1) << "a release asked for ran after its runner went";
        } else {
            held.waitUntilBegun(2);
            release.reset();
            EXPECT_EQ(held.begun.load(), 2);
        }
        EXPECT_EQ(held.ended.load(), held.begun.load());
    }
}

// A runner never asked has no thread to wait for.
TEST(IdleMemoryReleaseTest, ARunnerNeverAskedGoesAtOnce) {
    bool ran = false;
    {
        IdleMemoryRelease release([&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

// The trim runs beside threads that allocate and free, as after a burst of captures; in a
// sanitizer build it leaves the sanitizer's heap alone instead of walking glibc's.
TEST(MemoryReleaseTest, GivingFreePagesBackIsSafeBesideThreadsThatAllocate) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    EXPECT_FALSE(heapIsGlibcs());
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(heapIsGlibcs());
#endif
    std::atomic<bool> stop{false};
    std::vector<std::thread> allocating;
    for (int t = 0; t < 4; ++t)
        allocating.emplace_back([&stop, t] {
            std::vector<std::vector<char>> kept(64);
            for (std::size_t i = 0; !stop.load(); ++i)
                kept[i % kept.size()].assign((i * 7919 + std::size_t(t)) % (2 << 20) + 1, 'x');
        });
    for (int i = 0; i < 200; ++i) releaseFreeMemory();
    stop = true;
    for (std::thread& t : allocating) t.join();
}

// ---- Releasing library code ----

struct MappingUse {
    std::uintptr_t start = 0, end = 0;
    std::string permissions, path;
    long residentKiB = 0;
};

// Every mapping of this process with its resident size, from /proc/self/smaps.
std::vector<MappingUse> mappingUses() {
    std::vector<MappingUse> all;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0 && !all.empty()) {
            all.back().residentKiB = std::strtol(line.c_str() + 4, nullptr, 10);
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space ||
            line.find(':') < space)
            continue;
        MappingUse m;
        m.start = std::strtoull(line.c_str(), nullptr, 16);
        m.end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
        std::istringstream fields(line.substr(space + 1));
        std::string offset, device, inode;
        fields >> m.permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, m.path);
        all.push_back(std::move(m));
    }
    return all;
}

// The resident KiB of a file's executable mappings (`file` resolved as the kernel names it).
long residentCodeKiB(const std::string& file) {
    char real[PATH_MAX] = {};
    if (!::realpath(file.c_str(), real)) return -1;
    long kib = 0;
    for (const MappingUse& m : mappingUses())
        if (m.path == real && m.permissions == "r-xp") kib += m.residentKiB;
    return kib;
}

long residentKiBAt(const void* address) {
    for (const MappingUse& m : mappingUses())
        if (m.start == reinterpret_cast<std::uintptr_t>(address)) return m.residentKiB;
    return -1;
}

// A library this test loads itself, with its path as the loader gives it.
struct LoadedLibrary {
    void* handle = nullptr;
    std::string path;
    explicit LoadedLibrary(const char* name) {
        handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        const std::string suffix = std::string("/") + name;
        for (const std::string& file : mappedFiles())
            if (file.size() > suffix.size() &&
                file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
                path = file;
    }
    ~LoadedLibrary() {
        if (handle) ::dlclose(handle);
    }
};

// libbz2's compression, run through the library's code.
std::string compressed(void* bz2, const std::string& text) {
    using Compress = int (*)(char*, unsigned*, char*, unsigned, int, int, int);
    const auto compress = reinterpret_cast<Compress>(::dlsym(bz2, "BZ2_bzBuffToBuffCompress"));
    if (!compress) return {};
    std::string out(text.size() * 2 + 600, '\0');
    unsigned length = unsigned(out.size());
    std::string in = text;
    if (compress(out.data(), &length, in.data(), unsigned(in.size()), 9, 0, 0) != 0) return {};
    out.resize(length);
    return out;
}

class CodeReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bz2.handle || bz2.path.empty()) GTEST_SKIP() << "libbz2.so.1 cannot be loaded";
        for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
        expected = compressed(bz2.handle, text);
        ASSERT_FALSE(expected.empty());
    }
    LoadedLibrary bz2{"libbz2.so.1"};
    std::string text, expected;
};

TEST_F(CodeReleaseTest, TheLibrarysCodeLeavesAndComesBackWhenCalled) {
    const long before = residentCodeKiB(bz2.path);
    ASSERT_GT(before, 0);
    releaseCodePagesOf({bz2.path});
    EXPECT_LT(residentCodeKiB(bz2.path), before);
    EXPECT_EQ(compressed(bz2.handle, text), expected);
    EXPECT_GT(residentCodeKiB(bz2.path), 0);
}

TEST_F(CodeReleaseTest, OnlyTheNamedObjectsLoseTheirCode) {
    const long before = residentCodeKiB(bz2.path);
    releaseCodePagesOf({bz2.path + ".not-loaded"});
    releaseCodePagesOf({});
    EXPECT_EQ(residentCodeKiB(bz2.path), before);
}

// The same file mapped by the process itself, outside the loader, as a reader of it would: only
// the loaded object's own segments are released, never a mapping found by its path.
TEST_F(CodeReleaseTest, AMappingOfTheSameFileOutsideTheLoaderKeepsItsPages) {
    char real[PATH_MAX] = {};
    ASSERT_NE(::realpath(bz2.path.c_str(), real), nullptr);
    const int fd = ::open(real, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::size_t size = std::size_t(st.st_size);
    void* own = ::mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(own, MAP_FAILED);
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; i += 4096)
        sum += static_cast<const volatile unsigned char*>(own)[i];
    static_cast<void>(sum);
    const long before = residentKiBAt(own);
    ASSERT_GT(before, 0);
    releaseCodePagesOf({bz2.path});
    EXPECT_EQ(residentKiBAt(own), before);
    ::munmap(own, size);
}

// Code the process patched (its own copy of the page) keeps the patch; the rest of the segment is
// still released.
TEST_F(CodeReleaseTest, APatchedPageOfCodeKeepsThePatch) {
    auto* function = static_cast<unsigned char*>(::dlsym(bz2.handle, "BZ2_bzlibVersion"));
    ASSERT_NE(function, nullptr);
    const std::uintptr_t pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    auto* page = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(function) /
                                                  pageSize * pageSize);
    // A byte at the page's end, away from the function, changed and never run.
    unsigned char* patched = page + pageSize - 1;
    if (patched <= function + 64) GTEST_SKIP() << "the function ends its page";
    ASSERT_EQ(::mprotect(page, pageSize, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    const unsigned char original = *patched;
    *patched = static_cast<unsigned char>(original ^ 0x5a);
    ASSERT_EQ(::mprotect(page, pageSize, PROT_READ | PROT_EXEC), 0);

    releaseCodePagesOf({bz2.path});
    EXPECT_EQ(*patched, static_cast<unsigned char>(original ^ 0x5a));
    EXPECT_EQ(compressed(bz2.handle, text), expected);

    ASSERT_EQ(::mprotect(page, pageSize, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    *patched = original;
    ASSERT_EQ(::mprotect(page, pageSize, PROT_READ | PROT_EXEC), 0);
}

}  // namespace
}  // namespace tavrine
