// Row functions of the two-pass resampler for 8-bit samples: one horizontal row from a
// padded source row, one vertical row from the horizontal rows it weighs. A portable build
// and an AVX2 build exist; ResamplePasses() picks the one the processor runs best.
#pragma once

#include <cstdint>

namespace vistrel {

// How a weighted sum s becomes a sample: v = sign * s + bias; 0 when v <= 0, else
// min(255, v div d) with the division done as trunc((v + 0.5) * reciprocal) (exact while
// v stays below the bound the tables are checked against).
struct TVXRowNorm {
    double reciprocal = 1.0;
    int32_t sign = 1;
    int32_t bias = 0;
};

// Dense windows over a padded row of C-sample pixels: destination x reads `taps` consecutive
// pixels from start[x], weighed by weight[x * taps ..]. `taps` is a multiple of 4 (of 8 for
// one channel), so the row functions may take the taps in groups, and the padded row has 16
// bytes of room after the last window.
struct TVXRowWindows {
    int count = 0;
    int taps = 0;
    const int32_t* start = nullptr;
    const int16_t* weight = nullptr;
    const TVXRowNorm* norm = nullptr;
};

struct TVXResamplePasses {
    // Writes count * C samples (C = 1, 3, 4 for index 0, 1, 2) to `out`, which has 8 bytes
    // of room after them.
    void (*horizontal[3])(const uint8_t* padded, const TVXRowWindows& windows, uint8_t* out);
    // out[i] = the weighed sum over `taps` rows of rows[k][i] finished by `norm`, for i below
    // `samples`; `single` selects float arithmetic for the division (callers check that
    // every sum stays below 2^21), else double. `sums` holds kVerticalBlock entries.
    void (*vertical)(const uint8_t* const* rows, const int32_t* weights, int taps, int64_t samples,
                     const TVXRowNorm& norm, bool single, int32_t* sums, uint8_t* out);
};

// Samples the vertical row function sums at a time (its scratch size).
inline constexpr int kVerticalBlock = 2048;

// The AVX2 build where the processor has it, else the portable one; `portable` forces the
// portable build (for tests comparing the two).
const TVXResamplePasses& ResamplePasses(bool portable = false);

} // namespace vistrel
