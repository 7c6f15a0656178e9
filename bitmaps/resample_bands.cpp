/*
 * Chooses a band count for a job and runs the bands, sharing only the error slots between threads,
 * one slot for each band.
 */
#include "bitmaps/resample_bands.h"

#include "settings/global_settings.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace vistrel {

int BandCountFor(int64_t pixels, bool concurrent) {
    const TVXGlobalSettings& settings = VXGlobalSettings();
    if (!concurrent || pixels < settings.ParallelPixelThreshold) return 1;
    return std::max(1, std::min(settings.MaxWorkerThreads, settings.ProcessorCount()));
}

void RunBands(int rows, int bands, const std::function<void(int, int)>& band) {
    if (rows <= 0) return;
    bands = std::clamp(bands, 1, rows);
    if (bands == 1) {
        band(0, rows);
        return;
    }
    // The clamp above keeps this at 1 or more. With 10 rows and 4 bands it is 2: three bands take
    // 2 rows and the last takes rows 6 to 9.
    const int per = rows / bands;
    std::vector<std::exception_ptr> errors(bands);
    std::vector<std::thread> workers;
    workers.reserve(bands - 1);
    auto run = [&](int index) {
        const int first = index * per;
        const int last = index == bands - 1 ? rows : first + per;
        try {
            band(first, last);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it waits here
            // until every thread is joined.
            errors[index] = std::current_exception();
        }
    };
    for (int i = 1; i < bands; ++i) workers.emplace_back(run, i);
    run(0);
    for (std::thread& worker : workers) worker.join();
    // If several bands failed, the error of the lowest band is rethrown and the others are
    // dropped.
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

} // namespace vistrel
