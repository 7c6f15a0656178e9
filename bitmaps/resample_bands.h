// Splitting work over bands of consecutive rows run on worker threads.
#pragma once

#include <cstdint>
#include <functional>

namespace vistrel {

// Number of bands for a job over `pixels` pixels: 1 when the rows cannot be touched from
// several threads or the picture is smaller than ParallelPixelThreshold, otherwise
// max(1, min(MaxWorkerThreads, ProcessorCount())).
int BandCountFor(int64_t pixels, bool concurrent);

// Runs `band(first, last)` (last exclusive) over `rows` rows split into `bands` bands: each
// band gets rows div bands rows and the last one the remainder too. The first band runs on
// the calling thread, the others on worker threads; returns when all are done. An exception
// thrown by a band is rethrown here after every band has ended.
void RunBands(int rows, int bands, const std::function<void(int first, int last)>& band);

} // namespace vistrel
