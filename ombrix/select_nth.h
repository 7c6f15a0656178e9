// The k-th smallest of a run of floats, as std::nth_element finds it, with partitions that do
// not branch on the values. The light estimate takes several medians of a few hundred noisy
// residuals every frame; on such values each comparison's branch is a coin toss, and the
// mispredictions cost more than the comparisons.
#pragma once

#include <algorithm>
#include <cstddef>

namespace ombrix {

// Reorders a[0, n) and returns its k-th smallest value (k < n). NaN-free values only.
inline float SelectNth(float* a, size_t n, size_t k) {
    size_t lo = 0, hi = n;
    for (int rounds = 0; hi - lo > 16; ++rounds) {
        if (rounds > 48) { // an order that defeats the median of three: the library finishes
            std::nth_element(a + lo, a + k, a + hi);
            return a[k];
        }
        const float x = a[lo], y = a[lo + (hi - lo) / 2], z = a[hi - 1];
        const float pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        size_t less = lo; // [lo, less) < pivot
        for (size_t i = lo; i < hi; ++i) {
            const float v = a[i];
            a[i] = a[less];
            a[less] = v;
            less += v < pivot;
        }
        if (k < less) {
            hi = less;
            continue;
        }
        size_t equal = less; // [less, equal) == pivot, never empty: the pivot is one of them
        for (size_t i = less; i < hi; ++i) {
            const float v = a[i];
            a[i] = a[equal];
            a[equal] = v;
            equal += v <= pivot;
        }
        if (k < equal) return pivot;
        lo = equal;
    }
    std::sort(a + lo, a + hi);
    return a[k];
}

} // namespace ombrix
