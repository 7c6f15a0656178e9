// The worker pool: bands cover every row exactly once, and work really is shared.
#include "ombrix/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace ombrix;

namespace {

TEST(ThreadPool, BandsCoverEveryRowOnce) {
    struct Case {
        int threads, rows, minRows;
    } cases[] = {{1, 10, 1},   {2, 1, 8},  {2, 7, 8}, {2, 1080, 8},
                 {3, 100, 16}, {8, 33, 1}, {2, 0, 8}};
    for (const Case& c : cases)
        for (bool beside : {false, true}) {
            SetThreadCount(c.threads);
            std::vector<std::atomic<int>> hits(static_cast<size_t>(c.rows));
            std::atomic<int> smallBands{0}, sides{0};
            const auto band = [&](int first, int end) {
                if (end - first < c.minRows && end - first < c.rows) ++smallBands;
                for (int y = first; y < end; ++y) ++hits[y];
            };
            if (beside)
                ParallelRowsBeside(c.rows, c.minRows, band, [&] { ++sides; });
            else
                ParallelRows(c.rows, c.minRows, band);
            for (int y = 0; y < c.rows; ++y) EXPECT_EQ(hits[y].load(), 1) << "row " << y;
            EXPECT_EQ(smallBands.load(), 0) << c.rows << " rows in bands of " << c.minRows;
            EXPECT_EQ(sides.load(), beside ? 1 : 0) << c.threads << " threads, " << c.rows;
        }
    SetThreadCount(0);
    EXPECT_GE(ThreadCount(), 1);
}

TEST(ThreadPool, TwoThreadsWorkAtOnce) {
    SetThreadCount(2);
    // Every band waits until a second thread has started a band too; with one thread
    // doing all the work the wait would run out.
    std::atomic<int> started{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<bool> gaveUp{false};
    ParallelRows(64, 8, [&](int, int) {
        ++started;
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (threads.size() >= 2) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::yield();
        }
        std::lock_guard lock(mutex);
        if (threads.size() < 2) gaveUp = true;
    });
    SetThreadCount(0);
    EXPECT_FALSE(gaveUp.load());
    EXPECT_EQ(threads.size(), 2u);
}

TEST(ThreadPool, WorkBesideRunsWhileTheWorkersTakeBands) {
    SetThreadCount(2);
    // The side work waits for a worker's first band: the job was handed over before it ran.
    std::atomic<bool> workerStarted{false}, sawWorker{false};
    const std::thread::id caller = std::this_thread::get_id();
    ParallelRowsBeside(
        64, 8,
        [&](int, int) {
            if (std::this_thread::get_id() != caller) workerStarted = true;
        },
        [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!workerStarted && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            sawWorker = workerStarted.load();
        });
    SetThreadCount(0);
    EXPECT_TRUE(sawWorker.load());
}

// OMBRIX_THREADS sets the default count when it is a whole number from 1 to 64; anything
// else leaves the hardware's count.
TEST(ThreadPool, EnvironmentSetsTheDefault) {
    unsetenv("OMBRIX_THREADS");
    SetThreadCount(0);
    const int hardware = ThreadCount();
    const std::pair<const char*, int> cases[] = {
        {"3", 3},         {"1", 1},         {"64", 64},     {"0", hardware},
        {"65", hardware}, {"2x", hardware}, {"", hardware}, {"-2", hardware}};
    for (const auto& [text, expected] : cases) {
        setenv("OMBRIX_THREADS", text, 1);
        SetThreadCount(0);
        EXPECT_EQ(ThreadCount(), expected) << '"' << text << '"';
    }
    unsetenv("OMBRIX_THREADS");
    SetThreadCount(0);
}

} // namespace
