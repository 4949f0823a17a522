// Freed memory handed back to the system: the resident size falls, requests that come while a run is under way are
// served together, and the process may end at any moment of a run.
#include "foundation/FreedMemory.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <QDeadlineTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace Talvex
{
namespace
{

long residentKiB()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Waits, without running the event loop (nothing else of the process may ask meanwhile), until no run is under way
// or asked for.
bool waitUntilIdle()
{
    const QDeadlineTimer deadline(120000);
    while (FreedMemory::busy()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Memory a thread of its own allocated in small blocks and freed again, all but the last block (which keeps the
// top of its heap in place, so only a trim of the free pages inside can give the rest back).
void *allocateAndFreeOnAnotherThread(std::size_t bytes)
{
    void *kept = nullptr;
    std::thread([&] {
        constexpr std::size_t kBlock = 4096;
        std::vector<char *> blocks;
        blocks.reserve(bytes / kBlock);
        for (std::size_t i = 0; i < bytes / kBlock; ++i) {
            auto *block = static_cast<char *>(std::malloc(kBlock));
            // Touched, so that it is resident.
            for (std::size_t at = 0; at < kBlock; at += 512)
                block[at] = char(i);
            blocks.push_back(block);
        }
        kept = blocks.back();
        blocks.pop_back();
        for (char *block : blocks)
            std::free(block);
    }).join();
    return kept;
}

TEST(FreedMemory, HandsWhatAThreadFreedBackToTheSystem)
{
    TALVEX_SKIP_UNDER_ADDRESS_SANITIZER(
        "its allocator keeps freed blocks in quarantine and in pools of its own, which glibc's trim never reaches");
    ASSERT_TRUE(waitUntilIdle());
    constexpr std::size_t kBytes = 256u << 20;
    void *kept = allocateAndFreeOnAnotherThread(kBytes);
    const long before = residentKiB();
    const int passes = FreedMemory::passes();
    FreedMemory::giveBack();
    ASSERT_TRUE(waitUntilIdle());
    const long after = residentKiB();
    std::free(kept);
    EXPECT_GE(FreedMemory::passes(), passes + 1);
    // At least half of what was freed has left the process.
    EXPECT_LT(after, before - long(kBytes / 2 / 1024)) << "resident " << before << " KiB before, " << after << " after";
}

// Threads ask again and again while runs are under way: every ask is served (once all is quiet, no run is left
// asked for, and the next ask starts one run of its own), and asks that come while a run is under way share the
// one run after it instead of each making a thread and a run.
TEST(FreedMemory, AsksWhileARunIsUnderWayAreServedTogether)
{
    ASSERT_TRUE(waitUntilIdle());
    constexpr int kThreads = 4;
    constexpr int kAsks = 500;
    const int before = FreedMemory::passes();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kAsks; ++i) {
                // A little freed memory for every ask, as a player let go leaves.
                void *block = std::malloc(64 * 1024 + std::size_t(i));
                static_cast<char *>(block)[0] = 1;
                std::free(block);
                FreedMemory::giveBack();
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(waitUntilIdle());
    const int runs = FreedMemory::passes() - before;
    EXPECT_GE(runs, 1);
    EXPECT_LT(runs, kThreads * kAsks);

    const int quiet = FreedMemory::passes();
    FreedMemory::giveBack();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(FreedMemory::passes(), quiet + 1);
}

// The process ends, its static objects destroyed and its libraries unloaded, while threads keep asking and runs are
// under way.
TEST(FreedMemory, AProcessEndsWhileRunsAreUnderWay)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (int t = 0; t < 4; ++t)
                std::thread([] {
                    for (int i = 0;; ++i) {
                        void *block = std::malloc(std::size_t(1 + i % 64) * 4096);
                        static_cast<char *>(block)[0] = 1;
                        std::free(block);
                        FreedMemory::giveBack();
                    }
                }).detach();
            const QDeadlineTimer deadline(120000);
            while (FreedMemory::passes() < 3 && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(FreedMemory::passes() >= 3 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace Talvex
