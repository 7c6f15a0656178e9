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

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
constexpr int kAhead = 2048; // bytes of the weights and mode planes fetched ahead of the full test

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

// The records (variance, then three means) of 8 pixels from `at`, one vector each: the
// pixels' 16-byte records transposed, lanes in pixel order.
__attribute__((target("avx2"))) inline void Records8(const float* at, __m256 (&v)[4]) {
    __m256 r[4];
    for (int j = 0; j < 4; ++j)
        r[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at + 4 * j)),
                                    _mm_loadu_ps(at + 4 * (j + 4)), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t2 = _mm256_unpackhi_ps(r[0], r[1]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    v[0] = _mm256_shuffle_ps(t0, t1, 0x44);
    v[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
    v[2] = _mm256_shuffle_ps(t2, t3, 0x44);
    v[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// The frozen model's full test (the method's own, step for step in floats) for the pixels of
// a three-value row that the row pass left undecided (1), 8 at a time: background when a
// mode within tb variances comes before the background share is reached, else shadow of the
// leading mode or foreground. `entries`, when given, are the compact entries whose extras hold
// a pixel too. Returns how far it labelled (a multiple of 8); the rest is left to the method.
template <int C>
__attribute__((target("avx2"))) int
FrozenFullRowAvx2(const uint8_t* src, const uint8_t* count, const float* weights,
                  const float* records, size_t plane, float tb, bool shadows,
                  const FrozenEntry* entries, const FrozenEntry* extras, float scale, uint8_t* out,
                  int width) {
    const __m256 zero = _mm256_setzero_ps(), share = _mm256_set1_ps(kBackgroundShare),
                 tbV = _mm256_set1_ps(tb), tau = _mm256_set1_ps(kShadowTau),
                 unit = _mm256_set1_ps(1.0f);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        uint64_t open;
        std::memcpy(&open, out + x, 8);
        if (open == 0) continue;
        const float* w = weights + kModes * x;
        const float* m = records + 4 * x;
        for (int line = 0; line < 128; line += 64) {
            __builtin_prefetch(reinterpret_cast<const char*>(w) + kAhead + line);
            for (int k = 0; k < kModes; ++k)
                __builtin_prefetch(reinterpret_cast<const char*>(m + k * plane) + kAhead + line);
        }
        alignas(32) float values[3][8];
        for (int j = 0; j < 8; ++j)
            for (int c = 0; c < 3; ++c) values[c][j] = src[C * (x + j) + c];
        __m256 px[3];
        for (int c = 0; c < 3; ++c) px[c] = _mm256_load_ps(values[c]);
        const __m256i n =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(count + x)));
        __m256 wk[4], mode0[4];
        Records8(w, wk); // the weights of 4 modes, like a record
        __m256 reach = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256()));
        __m256 background = zero, before = zero;
        for (int k = 0; k < kModes; ++k) {
            __m256 mk[4];
            Records8(m + k * plane, mk);
            if (k == 0)
                for (int j = 0; j < 4; ++j) mode0[j] = mk[j];
            __m256 d2 = zero;
            for (int c = 0; c < 3; ++c) {
                const __m256 d = _mm256_sub_ps(px[c], mk[1 + c]);
                d2 = _mm256_add_ps(d2, _mm256_mul_ps(d, d));
            }
            const __m256 hit =
                _mm256_and_ps(_mm256_and_ps(reach, _mm256_cmp_ps(before, share, _CMP_LT_OQ)),
                              _mm256_cmp_ps(d2, _mm256_mul_ps(tbV, mk[0]), _CMP_LT_OQ));
            background = _mm256_or_ps(background, hit);
            before = _mm256_add_ps(before, wk[k]);
            reach = _mm256_andnot_ps(_mm256_or_ps(hit, _mm256_cmp_ps(before, share, _CMP_GE_OQ)),
                                     reach);
            if (k + 1 < kModes)
                reach = _mm256_and_ps(
                    reach, _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(k + 1))));
        }
        int shadow = 0;
        if (shadows) {
            __m256 dot = zero, norm = zero;
            for (int c = 0; c < 3; ++c) {
                dot = _mm256_add_ps(dot, _mm256_mul_ps(px[c], mode0[1 + c]));
                norm = _mm256_add_ps(norm, _mm256_mul_ps(mode0[1 + c], mode0[1 + c]));
            }
            const __m256 a = _mm256_div_ps(dot, norm);
            __m256 dist = zero;
            for (int c = 0; c < 3; ++c) {
                const __m256 d = _mm256_sub_ps(px[c], _mm256_mul_ps(a, mode0[1 + c]));
                dist = _mm256_add_ps(dist, _mm256_mul_ps(d, d));
            }
            __m256 is =
                _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256())),
                              _mm256_cmp_ps(norm, zero, _CMP_GT_OQ));
            is = _mm256_and_ps(is, _mm256_cmp_ps(a, tau, _CMP_NLT_UQ));
            is = _mm256_and_ps(is, _mm256_cmp_ps(a, unit, _CMP_NGT_UQ));
            is = _mm256_and_ps(
                is, _mm256_cmp_ps(dist,
                                  _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(tbV, mode0[0]), a), a),
                                  _CMP_LT_OQ));
            shadow = _mm256_movemask_ps(is);
        }
        const int held = _mm256_movemask_ps(background);
        for (int j = 0; j < 8; ++j) {
            if (out[x + j] == kMaskBackground) continue;
            const int i = x + j;
            const float one[3] = {values[0][j], values[1][j], values[2][j]};
            if ((held >> j) & 1 ||
                (entries &&
                 ExtrasHold<3>(one, entries[i], extras + (kModes - 1) * i, kModes - 1, scale)))
                out[i] = kMaskBackground;
            else
                out[i] = (shadow >> j) & 1 ? kMaskShadow : kMaskForeground;
        }
    }
    return x;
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
