// Tap tables: for every destination sample along one axis, the source samples it reads,
// their integer weights and how the weighted sum becomes a sample. Built once per call and
// per axis; the cores only sum and divide.
#pragma once

#include "bitmaps/resample_rows.h"
#include "settings/resample_filter.h"

#include <cstdint>
#include <vector>

namespace vistrel {

// A weighted sum s becomes clamp(trunc((sign * s + bias) / divisor), 0, max) where
// sign * s + bias > 0, else 0: truncating division of s by a signed weight sum, clamped.
struct TVXTapNorm {
    TVXExactDivisor divisor;
    int32_t sign = 1;
    int32_t bias = 0;
    int32_t shift = -1; // log2 of the divisor when it is a power of two, else -1

    TVXTapNorm(int64_t divisorValue, int32_t signValue, int32_t biasValue)
        : divisor(divisorValue)
        , sign(signValue)
        , bias(biasValue) {
        if (divisorValue > 0 && (divisorValue & (divisorValue - 1)) == 0)
            while ((int64_t{1} << ++shift) < divisorValue) {
            }
    }
};

struct TVXTaps {
    std::vector<int32_t> first; // destination i reads entries first[i] .. first[i + 1] - 1
    std::vector<int32_t> index; // source sample, always within 0 .. source count - 1
    std::vector<int32_t> raw;   // the sample position before the edge rule (may lie outside)
    std::vector<int32_t> weight;
    std::vector<TVXTapNorm> norm; // per destination sample
    int Count() const { return static_cast<int>(norm.size()); }
};

// The filtered-rescaling taps of a kernel filter (rfTriangle .. rfLinear) from `sourceCount`
// to `destCount` samples: weights are the kernel scaled by 256 and rounded, zero weights are
// dropped, indices are mirrored at the edges, and the sum divides by the weight sum (256
// when that is 0).
TVXTaps KernelTaps(TResampleFilter filter, int sourceCount, int destCount);

// Interpolation kinds of the dedicated and platform-style scalers.
enum class TVXInterpolation : uint8_t {
    Nearest,     // the source sample under the destination sample's centre
    Linear,      // two taps
    Cubic,       // four taps of Catmull-Rom cubic convolution
    Area,        // the exact coverage of the destination sample's footprint (Fant)
    CubicScaled, // Catmull-Rom widened by the reduction factor when shrinking
};

// Weight unit of the interpolation taps: weights of a destination sample sum to it.
inline constexpr int kInterpolationUnit = 4096;

// Taps with centre-aligned sampling ((i + 0.5) * source / dest - 0.5), edge samples
// repeated, weights summing to kInterpolationUnit and rounding to nearest.
TVXTaps InterpolationTaps(TVXInterpolation kind, int sourceCount, int destCount);

} // namespace vistrel
