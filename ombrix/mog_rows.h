// The learning row loop of the fixed mixture (MOG) that the compiler turns into vector code.
//
// Most pixels of a camera picture are still: their leading component matches them, and a
// learning frame then changes that component and the pixel's weight scale alone (the other
// components' weights decay through the scale). StillRow does those in one branch-free pass
// over a row, leaving the rest to the method's full path. A component is kept in two parts
// so that a row of leading components reads as whole vectors: its weight W and variance
// (2 floats a pixel) and its mean (D floats a pixel).
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/branch_free.h"
#include "ombrix/frame.h"

#include <cstddef>
#include <cstdint>

namespace ombrix::mog {

constexpr float kRescaleBelow = 1e-4f; // fold the scale into the weights below this

// The constants of one learning frame's test and update.
struct StillStep {
    float alpha;      // the learning rate
    float matchScale; // a match lies within this many variances (the channels' sum)
    float along;      // the least variance along a component's colour
    float varMin;     // the least variance across it
};

// A pixel (count components, weight scale `scale`, leading component's weight and variance
// in `wv`, mean in `mean`) whose leading component matches it, with the scale staying at or
// above kRescaleBelow, is background: its component moves towards it and its scale decays,
// with the same steps as the method's full path. Every other pixel is marked undecided (1,
// no label value) and its model left as it was.
template <int D, int C>
inline __attribute__((always_inline)) void
StillRowBody(const uint8_t* __restrict src, const uint8_t* __restrict count,
             float* __restrict scales, float* __restrict wv, float* __restrict means,
             StillStep step, uint8_t* __restrict out, int width) {
    const float keep = 1.0f - step.alpha;
    for (int x = 0; x < width; ++x) {
        float* g = wv + 2 * x;
        float* m = means + D * x;
        float px[D], d2 = 0, dot = 0, norm = 0;
        for (int c = 0; c < D; ++c) {
            px[c] = static_cast<float>(src[C * x + c]);
            const float d = px[c] - m[c];
            d2 += d * d;
            dot += d * m[c];
            norm += m[c] * m[c];
        }
        const float var = g[1];
        const float wide = PickMax(var, step.along);
        bool match = d2 < step.matchScale * wide;
        if constexpr (D > 1) {
            // Along the colour in the wider variance, across it in the component's own.
            const float parallel = dot * dot / norm;
            const bool split = (d2 - parallel) / var + parallel / wide < step.matchScale;
            const bool coloured = norm >= 1.0f;
            match = (coloured & split) | (!coloured & match);
        }
        const float s = scales[x] * keep;
        const bool still = (count[x] > 0) & match & !(s < kRescaleBelow);
        const float w = g[0] + step.alpha / s;
        const float rho = PickMin(1.0f, step.alpha / (w * s));
        const float v = PickMax(step.varMin, var + rho * (d2 / D - var));
        for (int c = 0; c < D; ++c) m[c] = Pick(still, m[c] + rho * (px[c] - m[c]), m[c]);
        g[0] = Pick(still, w, g[0]);
        g[1] = Pick(still, v, var);
        scales[x] = Pick(still, s, scales[x]);
        out[x] = still ? kMaskBackground : uint8_t{1};
    }
}

// Built twice: for the baseline and for AVX2 (without FMA, so that both give the same sums).
template <int D, int C>
__attribute__((target("avx2"))) void StillRowAvx2(const uint8_t* src, const uint8_t* count,
                                                  float* scales, float* wv, float* means,
                                                  StillStep step, uint8_t* out, int width) {
    StillRowBody<D, C>(src, count, scales, wv, means, step, out, width);
}

template <int D, int C>
void StillRow(const uint8_t* src, const uint8_t* count, float* scales, float* wv, float* means,
              StillStep step, uint8_t* out, int width) {
    if (Avx2Available())
        StillRowAvx2<D, C>(src, count, scales, wv, means, step, out, width);
    else
        StillRowBody<D, C>(src, count, scales, wv, means, step, out, width);
}

} // namespace ombrix::mog
