#include "bitmaps/row_bands.h"

#include "settings/global_settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vistrel {
namespace {

// Set on worker threads, and on a calling thread while it runs bands of a job.
thread_local bool tInsideJob = false;

// How long an idle worker watches for the next job before it sleeps, and how long a poster
// watches its helpers finish their last bands before it sleeps (spent only while they work
// on its job). Workers watch only while jobs come back to back: for kCloseJobsRemembered
// jobs after one that came within kIdleWatch of the previous job's end. Jobs far apart (a
// few a frame) leave them asleep, costing no processor time between jobs.
using TMicroseconds = std::chrono::microseconds;
constexpr TMicroseconds kIdleWatch{50}, kFinishWatch{200};
constexpr int kCloseJobsRemembered = 8;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One job at a time. The posting thread publishes the job and takes band indices from a
// shared counter, as do the workers. Between jobs a worker first watches for the next one
// for a short while and only then sleeps on a condition variable: frame loops post jobs
// back to back, and waking a sleeping thread costs about as much as a band of a 1080p
// conversion. The posting thread likewise watches for its helpers to finish before it sleeps.
class TVXWorkerPool {
public:
    ~TVXWorkerPool() {
        stopping_.store(true);
        {
            std::lock_guard lock(mutex_); // a worker between its check and its sleep holds it
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Runs take(index) for every index below `count`; false when the pool is busy with
    // another job, and nothing ran.
    bool TryRun(int count, const std::function<void(int)>& take) {
        if (tInsideJob) return false;
        std::unique_lock submit(submitMutex_, std::try_to_lock);
        if (!submit.owns_lock()) return false;
        EnsureWorkers(count - 1);
        const auto postedAt = std::chrono::steady_clock::now();
        closeJobsLeft_.store(postedAt - lastEnd_ < kIdleWatch
                                 ? kCloseJobsRemembered
                                 : std::max(0, closeJobsLeft_.load() - 1));
        take_ = &take;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        // The job is published by this store: a worker reads take_ only after claiming one
        // of these places.
        helpersWanted_.store(std::min(count - 1, static_cast<int>(workers_.size())));
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        }
        tInsideJob = true;
        TakeIndices();
        tInsideJob = false;
        helpersWanted_.store(0); // workers that have not come yet must not take it later
        if (!Watch([&] { return helpersActive_.load() == 0; }, kFinishWatch)) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return helpersActive_.load() == 0; });
        }
        lastEnd_ = std::chrono::steady_clock::now();
        return true;
    }

private:
    void EnsureWorkers(int wanted) {
        while (static_cast<int>(workers_.size()) < std::min(wanted, workerLimit_))
            workers_.emplace_back([this] { WorkerLoop(); });
    }

    void TakeIndices() {
        for (int i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*take_)(i);
    }

    // Polls `ready` for up to `window`; whether it became true.
    template <class Ready> static bool Watch(Ready&& ready, TMicroseconds window) {
        const auto deadline = std::chrono::steady_clock::now() + window;
        for (int n = 1;; ++n) {
            if (ready()) return true;
            CpuRelax();
            if (n % 32 == 0 && std::chrono::steady_clock::now() > deadline) return false;
        }
    }

    void WorkerLoop() {
        tInsideJob = true;
        unsigned long long seen = 0;
        for (;;) {
            const auto posted = [&] { return stopping_.load() || generation_.load() != seen; };
            if (closeJobsLeft_.load() == 0 || !Watch(posted, kIdleWatch)) {
                std::unique_lock lock(mutex_);
                sleepers_.fetch_add(1);
                wake_.wait(lock, posted);
                sleepers_.fetch_sub(1);
            }
            if (stopping_.load()) return;
            seen = generation_.load();
            // Counted as active before claiming a place, so that a poster that has closed
            // its job (no places left) waits for this worker to see that.
            helpersActive_.fetch_add(1);
            int wanted = helpersWanted_.load();
            while (wanted > 0 && !helpersWanted_.compare_exchange_weak(wanted, wanted - 1)) {
            }
            if (wanted > 0) TakeIndices();
            if (helpersActive_.fetch_sub(1) == 1) {
                std::lock_guard lock(mutex_);
                done_.notify_all();
            }
        }
    }

    std::mutex submitMutex_; // held by the thread whose job runs
    std::mutex mutex_;       // for the sleeps only
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    // One worker fewer than the processors; asked once, as the count is read from a file.
    const int workerLimit_ =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u)) - 1;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long long> generation_{0};
    std::atomic<int> helpersWanted_{0}, helpersActive_{0}, sleepers_{0}, closeJobsLeft_{0};
    std::chrono::steady_clock::time_point lastEnd_; // of the last job; posters only
    const std::function<void(int)>* take_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
};

TVXWorkerPool& Pool() {
    static TVXWorkerPool pool;
    return pool;
}

} // namespace

int BandCountFor(int64_t pixels, bool concurrent) {
    const TVXGlobalSettings& settings = VXGlobalSettings();
    if (!concurrent || pixels < settings.ParallelPixelThreshold) return 1;
    return std::max(1, std::min(settings.MaxWorkerThreads, settings.ProcessorCount()));
}

int BalancedBandCount(int64_t pixels, bool concurrent) {
    const int threads = BandCountFor(pixels, concurrent);
    return threads > 1 ? threads * kBandsPerThread : 1;
}

void RunBands(int rows, int bands, const std::function<void(int, int)>& band) {
    if (rows <= 0) return;
    bands = std::clamp(bands, 1, rows);
    if (bands == 1) {
        band(0, rows);
        return;
    }
    const int per = rows / bands;
    std::vector<std::exception_ptr> errors(bands);
    const std::function<void(int)> take = [&](int index) {
        const int first = index * per;
        const int last = index == bands - 1 ? rows : first + per;
        try {
            band(first, last);
        } catch (...) {
            errors[index] = std::current_exception();
        }
    };
    if (!Pool().TryRun(bands, take))
        for (int i = 0; i < bands; ++i) take(i);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

} // namespace vistrel
