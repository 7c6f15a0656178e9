// The row loops of the adaptive mixture (MOG2) that the compiler turns into vector code, and
// the frozen model in compact form.
//
// Most pixels of a camera picture are still: one mode holds them. StillRow decides those in
// one branch-free pass over a row of the float model (and, when learning, moves their mode),
// leaving the rest to the method's full test. Once the model is frozen, its compact entries
// (ombrix/frozen_entries.h) keep what each pixel's background test needs in 4 bytes (and 12
// more for a pixel whose background spans several modes).
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/branch_free.h"
#include "ombrix/frozen_entries.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ombrix::mog2 {

constexpr int kModes = 4;
constexpr float kBackgroundShare = 0.9f; // weight the background modes hold together
constexpr float kOwnThreshold = 9.0f;    // squared distance, in variances, that owns a mode
constexpr float kComplexityPrior = 0.05f;
// Variances are summed over the channels: the largest admits sensor noise of 10
// levels on each of three channels.
constexpr float kVarInit = 15.0f, kVarMin = 4.0f, kVarMax = 300.0f;
constexpr float kShadowTau = 0.5f;
// With the automatic rate, the weights start at 1 / (kWeightPace * frames learnt) while the
// modes' means and variances, and the prior that retires weak modes, follow 1 / frames (weak
// modes go as soon as before, so still pixels return to their one mode as often). At 1 / frames
// every learnt frame counts alike, and an object passing slowly as learning ends reaches background
// weight once it has covered the pixel for a tenth of the frames; a slower start keeps more weight
// with the earlier frames (a frame's share falls as a power of the frames after it), so such an
// object stays foreground. Much slower would let objects that crossed in the first frames pass for
// background later, as it does in noisy scenes.
constexpr double kWeightPace = 1.2;

// The common case in one branch-free pass over a row, which the compiler turns into vector
// code: a pixel with one mode (record: variance, then mean) within `limit` variances is
// background; when learning (rho > 0) that mode also moves towards it. Every other pixel is
// marked undecided (1, no label value) and its record left as it was, for the full test.
template <int D, int C, bool Learn>
inline __attribute__((always_inline)) void
StillRowBody(const uint8_t* __restrict src, const uint8_t* __restrict count,
             float* __restrict records, float limit, float rho, uint8_t* __restrict out,
             int width) {
    constexpr int R = 1 + D;
    for (int x = 0; x < width; ++x) {
        float* m = records + R * x;
        float px[D], d2 = 0;
        for (int c = 0; c < D; ++c) {
            px[c] = static_cast<float>(src[C * x + c]);
            const float d = px[c] - m[1 + c];
            d2 += d * d;
        }
        const bool still = (count[x] == 1) & (d2 < limit * m[0]);
        if constexpr (Learn) {
            // The same steps as the full path's update of a sole mode, blended in.
            const float v = PickClamp(m[0] + rho * (d2 - m[0]), kVarMin, kVarMax);
            for (int c = 0; c < D; ++c)
                m[1 + c] = Pick(still, m[1 + c] + rho * (px[c] - m[1 + c]), m[1 + c]);
            m[0] = Pick(still, v, m[0]);
        }
        out[x] = still ? kMaskBackground : uint8_t{1};
    }
}

// Built twice: for the baseline and for AVX2 (without FMA, so that both give the same sums).
template <int D, int C, bool Learn>
__attribute__((target("avx2"))) void StillRowAvx2(const uint8_t* src, const uint8_t* count,
                                                  float* records, float limit, float rho,
                                                  uint8_t* out, int width) {
    StillRowBody<D, C, Learn>(src, count, records, limit, rho, out, width);
}

template <int D, int C, bool Learn>
void StillRow(const uint8_t* src, const uint8_t* count, float* records, float limit, float rho,
              uint8_t* out, int width) {
    if (Avx2Available())
        StillRowAvx2<D, C, Learn>(src, count, records, limit, rho, out, width);
    else
        StillRowBody<D, C, Learn>(src, count, records, limit, rho, out, width);
}

// MOG2's limit for a mode is tb times its variance: the largest, tb times the largest
// variance, is 127 steps of root.
inline float FrozenScale(float tb) {
    return std::sqrt(tb * kVarMax) / 127.0f;
}

// Fills a row's entries from the float model: `count` modes a pixel, its weights in groups
// of kModes, mode k's records (variance, then mean) `plane` floats after mode 0's. The
// background modes are those the frozen test tries: a sole mode, or the first ones until
// their weights reach the background share.
template <int D>
void BuildFrozenRow(const uint8_t* count, const float* weights, const float* records, size_t plane,
                    float tb, FrozenEntry* entries, FrozenEntry* extras, int width) {
    constexpr int R = 1 + D;
    const float scale = FrozenScale(tb);
    auto encode = [&](const float* m) { return EncodeEntry<D>(m + 1, tb * m[0], scale); };
    for (int x = 0; x < width; ++x) {
        const int n = count[x];
        const float* w = weights + static_cast<size_t>(kModes) * x;
        const float* m = records + static_cast<size_t>(R) * x;
        entries[x] = n > 0 ? encode(m) : FrozenEntry{};
        float before = n > 1 ? w[0] : kBackgroundShare;
        int k = 1;
        for (; k < n && before < kBackgroundShare; ++k) {
            extras[(kModes - 1) * x + k - 1] = encode(m + k * plane);
            before += w[k];
        }
        if (k > 1) {
            entries[x].code |= kMoreModes;
            for (; k < kModes; ++k) extras[(kModes - 1) * x + k - 1] = FrozenEntry{};
        }
    }
}

} // namespace ombrix::mog2
