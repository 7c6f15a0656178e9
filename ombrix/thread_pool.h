// Splits per-pixel work into bands of rows run on a small pool of worker threads.
//
// One pool serves the whole module. It is created on first use with
// hardware_concurrency threads, or OMBRIX_THREADS from the environment when that holds a
// whole number from 1 to 64 (a program running several processes side by side gives each
// a share of the processors that way); the caller counts as one of them. It is reused for
// every frame. Bands never overlap, so a function that only writes its own rows
// gives the same bytes whatever the thread count.
#pragma once

#include <type_traits>
#include <utility>

namespace ombrix {

// Threads taking part in ParallelRows from now on (at least 1); 0 restores the
// default count (OMBRIX_THREADS, else the hardware's). Meant for benchmarks and tests; not
// reachable through the module.
void SetThreadCount(int threads);
[[nodiscard]] int ThreadCount();

using BandFn = void (*)(void* context, int firstRow, int endRow);

// Calls fn(context, first, end) over disjoint bands covering [0, rows) and returns
// when all have run. Calls from several threads are served one after another.
// `side`, when given, is called once by the calling thread after the workers have been
// handed the job and before it takes bands itself: work of its own that then overlaps
// theirs instead of delaying the job. It must not call ParallelRows itself (jobs are served one
// at a time: it would wait for its own).
void ParallelRowsRaw(int rows, int minRowsPerBand, BandFn fn, void* context,
                     void (*side)(void*) = nullptr, void* sideContext = nullptr);

template <class F> void ParallelRows(int rows, int minRowsPerBand, F&& f) {
    using Fn = std::remove_reference_t<F>;
    auto call = [](void* context, int first, int end) { (*static_cast<Fn*>(context))(first, end); };
    ParallelRowsRaw(rows, minRowsPerBand, call, const_cast<void*>(static_cast<const void*>(&f)));
}

// ParallelRows with `side()` run by the calling thread beside the workers' first bands.
template <class F, class S> void ParallelRowsBeside(int rows, int minRowsPerBand, F&& f, S&& side) {
    using Fn = std::remove_reference_t<F>;
    using Side = std::remove_reference_t<S>;
    auto call = [](void* context, int first, int end) { (*static_cast<Fn*>(context))(first, end); };
    auto aside = [](void* context) { (*static_cast<Side*>(context))(); };
    ParallelRowsRaw(rows, minRowsPerBand, call, const_cast<void*>(static_cast<const void*>(&f)),
                    aside, const_cast<void*>(static_cast<const void*>(&side)));
}

} // namespace ombrix
