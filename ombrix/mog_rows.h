// The fixed mixture's (MOG) layout of components, its match test and update of one component,
// and the learning row pass that takes the pixels their leading component matches.
//
// Components live in planes, one plane per rank. A plane keeps its pixels in groups of 16
// (pixel i in group i / 16, lane i % 16), each group as runs of 16 floats, a cache line each:
// the weights W, the variances, then the means of each colour value. A row of leading
// components thus reads and writes as whole vectors, a value that does not change leaves its
// line clean, and a pixel's component k lies within one group of plane k.
//
// Most pixels of a camera picture are still: their leading component matches them, and a
// learning frame then changes that component and the pixel's weight scale alone (the other
// components' weights decay through the scale). StillRow does those over a row, 8 pixels at a
// time with AVX2, leaving the rest to the method's full path. A still pixel's variance usually
// sits at its floor and its mean often stays put, so the AVX2 pass skips the division and the
// writes of values that it can tell stay as they are.
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/frame.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ombrix::mog {

constexpr float kRescaleBelow = 1e-4f; // fold the scale into the weights below this

constexpr int kLanes = 16;
// Floats from a component's weight to its variance, and to its mean of colour value c.
constexpr int kVarAt = kLanes;
constexpr int MeanAt(int c) {
    return kLanes * (2 + c);
}
// Floats of a plane for `pixels` pixels of `dims` colour values.
inline size_t PlaneFloats(size_t pixels, int dims) {
    return (pixels + kLanes - 1) / kLanes * kLanes * (2 + dims);
}
// Where pixel i's component sits in its plane (its weight).
inline size_t LaneOf(size_t i, int dims) {
    return i / kLanes * kLanes * (2 + dims) + i % kLanes;
}

// Whether the component whose weight is at w[0] matches px (the squared distance in d2):
// within matchScale variances (the channels' sum), the part of the distance along the
// component's colour measured in variances of at least `along` (the part across it in the
// component's own). The first and the fourth test are sure answers of the last one that need
// no division: that test's value lies between d2 / max(variance, along) and d2 / variance.
template <int D>
inline bool Match(const float* px, const float* w, float matchScale, float along, float& d2) {
    float dot = 0, norm = 0;
    d2 = 0;
    for (int c = 0; c < D; ++c) {
        const float m = w[MeanAt(c)];
        const float d = px[c] - m;
        d2 += d * d;
        dot += d * m;
        norm += m * m;
    }
    const float var = w[kVarAt];
    if (d2 + d2 < matchScale * var) return true;
    const float wide = std::max(var, along);
    if (D == 1 || !(norm >= 1.0f)) return d2 < matchScale * wide;
    if (d2 * 0.5f > matchScale * wide) return false;
    const float parallel = dot * dot / norm;
    return (d2 - parallel) / var + parallel / wide < matchScale;
}

// Moves the matched component at w (pixel colour px, squared distance d2) towards px: its
// weight by alpha in units of the pixel's new weight scale s, its mean and variance at the
// rate alpha over its weight.
template <int D>
inline void Follow(const float* px, float* w, float s, float d2, float alpha, float varMin) {
    w[0] += alpha / s;
    const float rho = std::min(1.0f, alpha / (w[0] * s));
    for (int c = 0; c < D; ++c) w[MeanAt(c)] += rho * (px[c] - w[MeanAt(c)]);
    w[kVarAt] = std::max(varMin, w[kVarAt] + rho * (d2 / D - w[kVarAt]));
}

// The constants of one learning frame's test and update.
struct StillStep {
    float alpha;      // the learning rate
    float matchScale; // a match lies within this many variances (the channels' sum)
    float along;      // the least variance along a component's colour
    float varMin;     // the least variance across it
};

// A pixel (src: its C bytes; count components, weight scale `scale`, leading component at
// w) whose leading component matches it, with the scale staying at or above kRescaleBelow, is
// background: its component follows it and its scale decays, as the method's full path does.
// Every other pixel is undecided (1, no label value) and its model left as it was.
template <int D, int C>
inline uint8_t StillPixel(const uint8_t* src, uint8_t count, float& scale, float* w,
                          const StillStep& step) {
    float px[D], d2;
    for (int c = 0; c < D; ++c) px[c] = src[c];
    if (count == 0 || !Match<D>(px, w, step.matchScale, step.along, d2)) return 1;
    const float s = scale * (1.0f - step.alpha);
    if (s < kRescaleBelow) return 1;
    Follow<D>(px, w, s, d2, step.alpha, step.varMin);
    scale = s;
    return kMaskBackground;
}

// The D colour values of 8 pixels (C bytes each) as float vectors.
template <int D, int C>
__attribute__((target("avx2"))) inline void Colours8(const uint8_t* src, __m256 (&px)[D]) {
    if constexpr (C == 1) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        px[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    } else if constexpr (C == 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        for (int c = 0; c < D; ++c)
            px[c] = _mm256_cvtepi32_ps(
                _mm256_and_si256(_mm256_srli_epi32(v, 8 * c), _mm256_set1_epi32(0xFF)));
    } else {
        // Bytes 0-15 in the low half and 8-23 in the high one: pixels 0-3 and 4-7 of a
        // channel lie in one half each, 4 + 3 j + c bytes into the high one.
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8)), 1);
        for (int c = 0; c < D; ++c) {
            const auto at = [c](int j) { return static_cast<char>(3 * j + c); };
            const __m256i pick =
                _mm256_setr_epi8(at(0), -1, -1, -1, at(1), -1, -1, -1, at(2), -1, -1, -1, at(3), -1,
                                 -1, -1, char(at(0) + 4), -1, -1, -1, char(at(1) + 4), -1, -1, -1,
                                 char(at(2) + 4), -1, -1, -1, char(at(3) + 4), -1, -1, -1);
            px[c] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, pick));
        }
    }
}

// Whether two vectors hold the same bits.
__attribute__((target("avx2"))) inline bool Same8(__m256 a, __m256 b) {
    return _mm256_movemask_epi8(
               _mm256_cmpeq_epi32(_mm256_castps_si256(a), _mm256_castps_si256(b))) == -1;
}

// StillPixel for 8 pixels whose components start at w (8 lanes into a group or none), step
// for step. Where all 8
// are surely within a match, the exact test is skipped; where every still pixel's variance
// is at the floor and its squared distance below (D - 1/2) variances, the variance stays (the
// update moves it towards d2 / D below it, and the floor holds it); unchanged means and
// variances are not written back.
template <int D, int C>
__attribute__((target("avx2"))) inline void StillGroup8(const uint8_t* src, const uint8_t* count,
                                                        float* scales, float* w,
                                                        const StillStep& step, uint8_t* out) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 matchScale = _mm256_set1_ps(step.matchScale);
    __m256 px[D], m[D], d[D];
    Colours8<D, C>(src, px);
    __m256 d2 = zero, dot = zero, norm = zero;
    for (int c = 0; c < D; ++c) {
        m[c] = _mm256_loadu_ps(w + MeanAt(c));
        d[c] = _mm256_sub_ps(px[c], m[c]);
        d2 = _mm256_add_ps(d2, _mm256_mul_ps(d[c], d[c]));
        dot = _mm256_add_ps(dot, _mm256_mul_ps(d[c], m[c]));
        norm = _mm256_add_ps(norm, _mm256_mul_ps(m[c], m[c]));
    }
    const __m256 var = _mm256_loadu_ps(w + kVarAt);
    __m256 match = _mm256_cmp_ps(_mm256_add_ps(d2, d2), _mm256_mul_ps(matchScale, var), _CMP_LT_OQ);
    if (_mm256_movemask_ps(match) != 0xFF) {
        const __m256 wide = _mm256_max_ps(_mm256_set1_ps(step.along), var);
        match = _mm256_cmp_ps(d2, _mm256_mul_ps(matchScale, wide), _CMP_LT_OQ);
        if constexpr (D > 1) {
            const __m256 parallel = _mm256_div_ps(_mm256_mul_ps(dot, dot), norm);
            const __m256 split =
                _mm256_cmp_ps(_mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(d2, parallel), var),
                                            _mm256_div_ps(parallel, wide)),
                              matchScale, _CMP_LT_OQ);
            match = _mm256_blendv_ps(match, split, _mm256_cmp_ps(norm, one, _CMP_GE_OQ));
        }
    }
    const __m256 scale = _mm256_loadu_ps(scales);
    const __m256 s = _mm256_mul_ps(scale, _mm256_set1_ps(1.0f - step.alpha));
    const __m256i counts =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(count)));
    const __m256 counted = _mm256_castsi256_ps(_mm256_cmpgt_epi32(counts, _mm256_setzero_si256()));
    const __m256 still =
        _mm256_and_ps(_mm256_and_ps(counted, match),
                      _mm256_cmp_ps(s, _mm256_set1_ps(kRescaleBelow), _CMP_NLT_UQ));
    // Labels: 0 where still, else 1.
    const __m256i label = _mm256_andnot_si256(_mm256_castps_si256(still), _mm256_set1_epi32(1));
    const __m128i label16 =
        _mm_packs_epi32(_mm256_castsi256_si128(label), _mm256_extracti128_si256(label, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(label16, label16));
    const int stillLanes = _mm256_movemask_ps(still);
    if (stillLanes == 0) return;

    const __m256 alpha = _mm256_set1_ps(step.alpha);
    const __m256 weight = _mm256_loadu_ps(w);
    const __m256 moved = _mm256_add_ps(weight, _mm256_div_ps(alpha, s));
    const __m256 rho = _mm256_min_ps(_mm256_div_ps(alpha, _mm256_mul_ps(moved, s)), one);
    _mm256_storeu_ps(w, _mm256_blendv_ps(weight, moved, still));
    _mm256_storeu_ps(scales, _mm256_blendv_ps(scale, s, still));
    __m256 mean[D];
    bool same = true;
    for (int c = 0; c < D; ++c) {
        mean[c] = _mm256_blendv_ps(m[c], _mm256_add_ps(m[c], _mm256_mul_ps(rho, d[c])), still);
        same = same && Same8(mean[c], m[c]);
    }
    if (!same)
        for (int c = 0; c < D; ++c) _mm256_storeu_ps(w + MeanAt(c), mean[c]);
    const __m256 varMin = _mm256_set1_ps(step.varMin);
    const __m256 held =
        _mm256_and_ps(_mm256_cmp_ps(var, varMin, _CMP_EQ_OQ),
                      _mm256_cmp_ps(d2, _mm256_mul_ps(_mm256_set1_ps(D - 0.5f), var), _CMP_LT_OQ));
    if ((_mm256_movemask_ps(held) & stillLanes) == stillLanes) return;
    const __m256 toward = _mm256_sub_ps(_mm256_div_ps(d2, _mm256_set1_ps(float(D))), var);
    const __m256 v = _mm256_max_ps(_mm256_add_ps(var, _mm256_mul_ps(rho, toward)), varMin);
    _mm256_storeu_ps(w + kVarAt, _mm256_blendv_ps(var, v, still));
}

// StillPixel over a row: pixel `first` of the model is the row's first; `modes` is plane 0.
template <int D, int C>
inline void StillRowPortable(const uint8_t* src, const uint8_t* count, float* scales, float* modes,
                             size_t first, StillStep step, uint8_t* out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] =
            StillPixel<D, C>(src + C * x, count[x], scales[x], modes + LaneOf(first + x, D), step);
}

// The same with the runs of 8 pixels a row holds in AVX2 (without FMA, so that both give the
// same sums).
template <int D, int C>
__attribute__((target("avx2"))) void StillRowAvx2(const uint8_t* src, const uint8_t* count,
                                                  float* scales, float* modes, size_t first,
                                                  StillStep step, uint8_t* out, int width) {
    int x = 0;
    const auto one = [&](int x) {
        out[x] =
            StillPixel<D, C>(src + C * x, count[x], scales[x], modes + LaneOf(first + x, D), step);
    };
    for (; x < width && (first + x) % 8 != 0; ++x) one(x);
    for (; x + 8 <= width; x += 8)
        StillGroup8<D, C>(src + C * x, count + x, scales + x, modes + LaneOf(first + x, D), step,
                          out + x);
    for (; x < width; ++x) one(x);
}

template <int D, int C>
void StillRow(const uint8_t* src, const uint8_t* count, float* scales, float* modes, size_t first,
              StillStep step, uint8_t* out, int width) {
    if (Avx2Available())
        StillRowAvx2<D, C>(src, count, scales, modes, first, step, out, width);
    else
        StillRowPortable<D, C>(src, count, scales, modes, first, step, out, width);
}

} // namespace ombrix::mog
