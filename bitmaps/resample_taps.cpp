/*
 * Computes which source samples feed each destination sample along one axis, and with what integer
 * weights. Kernel filters keep their rounded weights and divide by whatever these sum to, while
 * interpolation weights are forced to a fixed sum. Both builders append to the same flat arrays
 * and close each destination sample with one entry in norm and one in first, so the three entry
 * arrays must grow together.
 */
#include "bitmaps/resample_taps.h"

#include "bitmaps/resample_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vistrel {
namespace {

// With 5 samples, -1 becomes 1 but 5 becomes 4: the last sample is repeated, the first is not. The
// clamp catches positions that one reflection leaves outside, as happens with very short rows.
int Mirror(int64_t j, int count) {
    if (j < 0) j = -j;
    if (j >= count) j = 2 * static_cast<int64_t>(count) - j - 1;
    return static_cast<int>(std::clamp<int64_t>(j, 0, count - 1));
}

// Appends the weights of one destination sample, rescaled so they sum to the unit exactly:
// each weight is the rounded running sum minus the previous rounded running sum.
void AddNormalised(TVXTaps& taps, const std::vector<std::pair<int64_t, double>>& raw,
                   int sourceCount) {
    double total = 0.0;
    for (const auto& [position, w] : raw) total += w;
    double running = 0.0;
    int64_t previous = 0;
    for (const auto& [position, w] : raw) {
        running += w;
        // Three equal weights give running sums of 1365, 2731 and 4096, hence weights 1365, 1366
        // and 1365. Rounding each alone would sum to 4095.
        const int64_t rounded = std::llround(running / total * kInterpolationUnit);
        const int32_t weight = static_cast<int32_t>(rounded - previous);
        previous = rounded;
        if (weight == 0) continue;
        taps.index.push_back(static_cast<int>(std::clamp<int64_t>(position, 0, sourceCount - 1)));
        taps.raw.push_back(static_cast<int32_t>(position));
        taps.weight.push_back(weight);
    }
    // A bias of half the unit turns the truncating division into rounding to nearest.
    taps.norm.emplace_back(kInterpolationUnit, 1, kInterpolationUnit / 2);
    taps.first.push_back(static_cast<int32_t>(taps.index.size()));
}

} // namespace

// An unknown filter or an empty axis yields a table with a Count() of 0, which ResampleTwoPass
// rejects for a non-empty destination.
TVXTaps KernelTaps(TResampleFilter filter, int sourceCount, int destCount) {
    TVXTaps taps;
    const TVXKernel* kernel = FindKernel(filter);
    if (!kernel || sourceCount < 1 || destCount < 1) return taps;
    // End samples map onto end samples: 5 to 3 gives 0.5 and the centres 0, 2 and 4. A single
    // sample on either side would make this a division by zero or a zero scale, hence the plain
    // ratio.
    const double scale = (sourceCount == 1 || destCount == 1)
                             ? static_cast<double>(destCount) / sourceCount
                             : static_cast<double>(destCount - 1) / (sourceCount - 1);
    taps.first.reserve(destCount + 1);
    taps.norm.reserve(destCount);
    taps.first.push_back(0);
    const bool enlarging = scale >= 1.0;
    // When shrinking, the kernel widens by 1 / scale and its weights drop by the same factor, so
    // their sum stays near 256.
    const double width = enlarging ? kernel->support : kernel->support / scale;
    const double stretch = enlarging ? 1.0 : 1.0 / scale;
    for (int i = 0; i < destCount; ++i) {
        const double centre = i / scale;
        const int64_t lo = static_cast<int64_t>(std::floor(centre - width));
        const int64_t hi = static_cast<int64_t>(std::ceil(centre + width));
        int64_t sum = 0;
        for (int64_t j = lo; j <= hi; ++j) {
            const double t = centre - static_cast<double>(j);
            const double w = enlarging ? kernel->weight(t) * 256.0
                                       : kernel->weight(t / stretch) * 256.0 / stretch;
            const int32_t weight = static_cast<int32_t>(std::nearbyint(w));
            if (weight == 0) continue;
            taps.index.push_back(Mirror(j, sourceCount));
            taps.raw.push_back(static_cast<int32_t>(j));
            taps.weight.push_back(weight);
            sum += weight;
        }
        // Guards the division when the weights cancel out or none were kept.
        if (sum == 0) sum = 256;
        // The divisor must be positive, so a negative weight sum moves its sign into the norm.
        taps.norm.emplace_back(std::llabs(sum), sum < 0 ? -1 : 1, 0);
        taps.first.push_back(static_cast<int32_t>(taps.index.size()));
    }
    return taps;
}

TVXTaps InterpolationTaps(TVXInterpolation kind, int sourceCount, int destCount) {
    TVXTaps taps;
    if (sourceCount < 1 || destCount < 1) return taps;
    taps.first.reserve(destCount + 1);
    taps.norm.reserve(destCount);
    taps.first.push_back(0);
    const double ratio = static_cast<double>(sourceCount) / destCount;
    std::vector<std::pair<int64_t, double>> raw;
    for (int i = 0; i < destCount; ++i) {
        raw.clear();
        const double centre = (i + 0.5) * ratio - 0.5;
        switch (kind) {
        case TVXInterpolation::Nearest:
            raw.emplace_back(static_cast<int64_t>(std::floor((i + 0.5) * ratio)), 1.0);
            break;
        // Enlarging 2 to 4, the first centre is -0.25. Floor gives base -1 and f 0.75, so
        // positions -1 and 0 weigh 1024 and 3072, and both read sample 0 after clamping.
        case TVXInterpolation::Linear: {
            const double base = std::floor(centre);
            const double f = centre - base;
            const auto j = static_cast<int64_t>(base);
            raw.emplace_back(j, 1.0 - f);
            raw.emplace_back(j + 1, f);
            break;
        }
        case TVXInterpolation::Cubic:
        case TVXInterpolation::CubicScaled: {
            // Only CubicScaled widens its reach when shrinking; Cubic keeps to two samples either
            // side and skips source samples at large reductions.
            const double stretch =
                kind == TVXInterpolation::CubicScaled ? std::max(1.0, ratio) : 1.0;
            const double reach = 2.0 * stretch;
            const auto lo = static_cast<int64_t>(std::ceil(centre - reach));
            const auto hi = static_cast<int64_t>(std::floor(centre + reach));
            for (int64_t j = lo; j <= hi; ++j) {
                const double w = CubicConvolution((static_cast<double>(j) - centre) / stretch);
                if (w != 0.0) raw.emplace_back(j, w);
            }
            break;
        }
        // For 3 to 2 the first footprint is 0 to 1.5: sample 0 is covered fully and sample 1 by
        // half, giving weights 2731 and 1365.
        case TVXInterpolation::Area: {
            const double start = i * ratio;
            const double end = (i + 1) * ratio;
            for (auto j = static_cast<int64_t>(std::floor(start)); j < end; ++j) {
                const double cover = std::min(end, j + 1.0) - std::max(start, double(j));
                if (cover > 0.0) raw.emplace_back(j, cover);
            }
            break;
        }
        }
        AddNormalised(taps, raw, sourceCount);
    }
    return taps;
}

} // namespace vistrel
