// The module's worker pool: workers sleep on a condition variable until a job is
// posted, then take bands from a shared counter; the posting thread takes bands too.
#include "ombrix/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix {
namespace {

int DefaultThreads() {
    if (const char* text = std::getenv("OMBRIX_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (*text != '\0' && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(std::min(n, 64u));
}

// Set once the pool has gone (the module is unloaded or the process exits): work that still
// arrives from a thread nobody stopped runs on that thread alone.
constinit std::atomic<bool> poolGone{false};

class ThreadPool {
public:
    ~ThreadPool() {
        // A job under way finishes first; its caller returns before the workers go.
        std::lock_guard submit(submitMutex_);
        poolGone.store(true);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    void SetThreads(int threads) {
        std::lock_guard submit(submitMutex_);
        threads_.store(threads <= 0 ? DefaultThreads() : std::min(threads, 64));
    }
    int Threads() const { return threads_.load(); }

    void Run(int rows, int minRowsPerBand, BandFn fn, void* context, void (*side)(void*),
             void* sideContext) {
        if (rows <= 0) {
            if (side) side(sideContext);
            return;
        }
        std::lock_guard submit(submitMutex_);
        const int threads = poolGone.load() ? 1 : threads_.load();
        const int minBand = std::max(1, minRowsPerBand);
        // A few bands per thread even out uneven rows; never bands smaller than asked.
        const int bands = std::min(threads * 4, rows / minBand);
        if (threads <= 1 || bands <= 1) {
            if (side) side(sideContext);
            fn(context, 0, rows);
            return;
        }
        EnsureWorkers(threads - 1);
        {
            std::lock_guard lock(mutex_);
            fn_ = fn;
            context_ = context;
            rows_ = rows;
            bands_ = bands;
            nextBand_.store(0);
            helpersWanted_ = threads - 1;
            helpersActive_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        if (side) side(sideContext);
        TakeBands();
        std::unique_lock lock(mutex_);
        // Workers that never woke for this job must not take it later.
        helpersWanted_ = 0;
        done_.wait(lock, [&] { return helpersActive_ == 0; });
    }

private:
    void EnsureWorkers(int count) {
        while (static_cast<int>(workers_.size()) < count)
            workers_.emplace_back([this] { WorkerLoop(); });
    }

    void TakeBands() {
        for (;;) {
            const int band = nextBand_.fetch_add(1);
            if (band >= bands_) return;
            const int first = static_cast<int>(static_cast<long long>(rows_) * band / bands_);
            const int end = static_cast<int>(static_cast<long long>(rows_) * (band + 1) / bands_);
            fn_(context_, first, end);
        }
    }

    void WorkerLoop() {
        unsigned long long seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock,
                       [&] { return stopping_ || (generation_ != seen && helpersWanted_ > 0); });
            if (stopping_) return;
            seen = generation_;
            --helpersWanted_;
            ++helpersActive_;
            lock.unlock();
            TakeBands();
            lock.lock();
            if (--helpersActive_ == 0) done_.notify_all();
        }
    }

    std::mutex submitMutex_; // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    std::atomic<int> threads_{DefaultThreads()};
    bool stopping_ = false;
    unsigned long long generation_ = 0;
    int helpersWanted_ = 0, helpersActive_ = 0;
    BandFn fn_ = nullptr;
    void* context_ = nullptr;
    int rows_ = 0, bands_ = 0;
    std::atomic<int> nextBand_{0};
};

ThreadPool& Pool() {
    static ThreadPool pool;
    return pool;
}

} // namespace

void SetThreadCount(int threads) {
    Pool().SetThreads(threads);
}
int ThreadCount() {
    return Pool().Threads();
}
void ParallelRowsRaw(int rows, int minRowsPerBand, BandFn fn, void* context, void (*side)(void*),
                     void* sideContext) {
    if (poolGone.load()) {
        if (side) side(sideContext);
        if (rows > 0) fn(context, 0, rows);
        return;
    }
    Pool().Run(rows, minRowsPerBand, fn, context, side, sideContext);
}

} // namespace ombrix
