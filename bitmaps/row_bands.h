// Splitting per-frame work into bands of consecutive rows run on the library's worker
// threads. The workers are started once, on first use, and sleep between jobs, so a job
// costs a wake-up rather than a thread start; while jobs come back to back they watch for
// the next one for a few tens of microseconds before sleeping, and it finds them awake.
#pragma once

#include <cstdint>
#include <functional>

namespace vistrel {

// Number of bands for a job over `pixels` pixels: 1 when the rows cannot be touched from
// several threads or the picture is smaller than ParallelPixelThreshold, otherwise
// max(1, min(MaxWorkerThreads, ProcessorCount())).
int BandCountFor(int64_t pixels, bool concurrent);

// Bands for a job whose rows cost alike: BandCountFor times kBandsPerThread when that is
// above 1. The threads take bands in turn, so a thread that starts late (the processor busy
// with other programs) leaves its share to the others instead of holding the job up.
inline constexpr int kBandsPerThread = 4;
int BalancedBandCount(int64_t pixels, bool concurrent);

// Runs `band(first, last)` (last exclusive) over `rows` rows split into `bands` bands: each
// band gets rows div bands rows and the last one the remainder too. The calling thread runs
// bands too; returns when all are done. An exception thrown by a band is rethrown here after
// every band has ended. A call made while the workers serve another job (from another
// thread, or from inside a band) runs its bands one after another on the calling thread.
void RunBands(int rows, int bands, const std::function<void(int first, int last)>& band);

// Runs row(r) for every r in [first, last): last to first when `descending`, else first to
// last. A bitmap stored bottom-up (negative RowStride) walks its memory forwards when its
// rows run descending, which the processor's prefetching follows; rows that step back
// through memory a row at a time convert several times slower.
template <class Row> void RunRowsInOrder(int first, int last, bool descending, Row&& row) {
    if (descending)
        for (int r = last - 1; r >= first; --r) row(r);
    else
        for (int r = first; r < last; ++r) row(r);
}

} // namespace vistrel
