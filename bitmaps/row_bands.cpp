#include "bitmaps/row_bands.h"

#include "settings/global_settings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vistrel {
namespace {

// Set on worker threads, and on a calling thread while it runs bands of a job.
thread_local bool tInsideJob = false;

// One job at a time: workers sleep on a condition variable until a job is posted, then
// take band indices from a shared counter, as does the posting thread.
class TVXWorkerPool {
public:
    ~TVXWorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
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
        {
            std::lock_guard lock(mutex_);
            take_ = &take;
            count_ = count;
            next_.store(0);
            helpersWanted_ = std::min(count - 1, static_cast<int>(workers_.size()));
            helpersActive_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        tInsideJob = true;
        TakeIndices();
        tInsideJob = false;
        std::unique_lock lock(mutex_);
        helpersWanted_ = 0; // workers that never woke for this job must not take it later
        done_.wait(lock, [&] { return helpersActive_ == 0; });
        return true;
    }

private:
    void EnsureWorkers(int wanted) {
        const unsigned hardware = std::thread::hardware_concurrency();
        const int limit = static_cast<int>(std::clamp(hardware, 1u, 64u)) - 1;
        while (static_cast<int>(workers_.size()) < std::min(wanted, limit))
            workers_.emplace_back([this] { WorkerLoop(); });
    }

    void TakeIndices() {
        for (int i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*take_)(i);
    }

    void WorkerLoop() {
        tInsideJob = true;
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
            TakeIndices();
            lock.lock();
            if (--helpersActive_ == 0) done_.notify_all();
        }
    }

    std::mutex submitMutex_; // held by the thread whose job runs
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    unsigned long long generation_ = 0;
    int helpersWanted_ = 0, helpersActive_ = 0;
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
