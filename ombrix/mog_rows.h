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
// writes of values that it can tell stay as they are. FullRow then finds the first component
// that matches each pixel left, 8 pixels at a time where they are many (noise, objects),
// before the method updates their models one by one.
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/frame.h"
#include "ombrix/frozen_entries.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ombrix::mog {

constexpr float kRescaleBelow = 1e-4f; // fold the scale into the weights below this
// More than all weights together: FirstMatch tries every component.
constexpr float kAnyBefore = std::numeric_limits<float>::infinity();

constexpr int kLanes = 16;
// Groups the still pass asks for ahead of the one it takes (5 KB of a plane of colours): the
// processor's own fetching leaves it waiting on its many streams.
constexpr int kAheadGroups = 16;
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
// component's own).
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
    const float wide = std::max(var, along);
    if (D == 1 || !(norm >= 1.0f)) return d2 < matchScale * wide;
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

// The differences d of 8 pixels' colours px from their components' means m (components at
// w), summed as Match sums them: squared (d2), times the mean (dot), the mean squared (norm).
template <int D>
__attribute__((target("avx2"))) inline void Distances8(const __m256 (&px)[D], const float* w,
                                                       __m256 (&m)[D], __m256 (&d)[D], __m256& d2,
                                                       __m256& dot, __m256& norm) {
    d2 = dot = norm = _mm256_setzero_ps();
    for (int c = 0; c < D; ++c) {
        m[c] = _mm256_loadu_ps(w + MeanAt(c));
        d[c] = _mm256_sub_ps(px[c], m[c]);
        d2 = _mm256_add_ps(d2, _mm256_mul_ps(d[c], d[c]));
        dot = _mm256_add_ps(dot, _mm256_mul_ps(d[c], m[c]));
        norm = _mm256_add_ps(norm, _mm256_mul_ps(m[c], m[c]));
    }
}

// Match's last steps for 8 pixels: the lanes whose component (variance var) matches.
template <int D>
__attribute__((target("avx2"))) inline __m256 Match8(__m256 d2, __m256 dot, __m256 norm, __m256 var,
                                                     const StillStep& step) {
    const __m256 matchScale = _mm256_set1_ps(step.matchScale);
    const __m256 wide = _mm256_max_ps(_mm256_set1_ps(step.along), var);
    const __m256 near = _mm256_cmp_ps(d2, _mm256_mul_ps(matchScale, wide), _CMP_LT_OQ);
    if constexpr (D == 1) return near;
    const __m256 parallel = _mm256_div_ps(_mm256_mul_ps(dot, dot), norm);
    const __m256 split =
        _mm256_cmp_ps(_mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(d2, parallel), var),
                                    _mm256_div_ps(parallel, wide)),
                      matchScale, _CMP_LT_OQ);
    return _mm256_blendv_ps(near, split, _mm256_cmp_ps(norm, _mm256_set1_ps(1.0f), _CMP_GE_OQ));
}

// StillPixel for 8 pixels whose components start at w (8 lanes into a group or none), step
// for step, but for what it can tell without dividing. Match's value lies between
// d2 / max(variance, along) and d2 / variance, so where all 8 pixels are within half the
// match scale of variances, they match. Where every still pixel's variance is at the floor
// and its squared distance below (D - 1/2) variances, the variance stays (the update moves it
// towards d2 / D, below it, and the floor holds it); where each of them also lies on its
// mean, the mean stays and their rate (a division) is not needed. Unchanged means and
// variances are not written back.
template <int D, int C>
__attribute__((target("avx2"))) inline void StillGroup8(const uint8_t* src, float* scales, float* w,
                                                        const StillStep& step, uint8_t* out) {
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 px[D], m[D], d[D], d2, dot, norm;
    Colours8<D, C>(src, px);
    Distances8<D>(px, w, m, d, d2, dot, norm);
    const __m256 var = _mm256_loadu_ps(w + kVarAt);
    __m256 match = _mm256_cmp_ps(_mm256_add_ps(d2, d2),
                                 _mm256_mul_ps(_mm256_set1_ps(step.matchScale), var), _CMP_LT_OQ);
    if (_mm256_movemask_ps(match) != 0xFF) match = Match8<D>(d2, dot, norm, var, step);
    // A pixel without components has a zero scale (its first update sets one), so the test
    // of the scale leaves it undecided too.
    const __m256 scale = _mm256_loadu_ps(scales);
    const __m256 s = _mm256_mul_ps(scale, _mm256_set1_ps(1.0f - step.alpha));
    const __m256 still =
        _mm256_and_ps(match, _mm256_cmp_ps(s, _mm256_set1_ps(kRescaleBelow), _CMP_NLT_UQ));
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
    _mm256_storeu_ps(w, _mm256_blendv_ps(weight, moved, still));
    _mm256_storeu_ps(scales, _mm256_blendv_ps(scale, s, still));
    const __m256 varMin = _mm256_set1_ps(step.varMin);
    const __m256 held =
        _mm256_and_ps(_mm256_cmp_ps(var, varMin, _CMP_EQ_OQ),
                      _mm256_cmp_ps(d2, _mm256_mul_ps(_mm256_set1_ps(D - 0.5f), var), _CMP_LT_OQ));
    const bool varHeld = (_mm256_movemask_ps(held) & stillLanes) == stillLanes;
    __m256 atMean = held;
    for (int c = 0; c < D; ++c)
        atMean = _mm256_and_ps(atMean, _mm256_cmp_ps(d[c], _mm256_setzero_ps(), _CMP_EQ_OQ));
    if ((_mm256_movemask_ps(atMean) & stillLanes) == stillLanes) return;
    const __m256 rho = _mm256_min_ps(_mm256_div_ps(alpha, _mm256_mul_ps(moved, s)), one);
    __m256 mean[D];
    bool same = true;
    for (int c = 0; c < D; ++c) {
        mean[c] = _mm256_blendv_ps(m[c], _mm256_add_ps(m[c], _mm256_mul_ps(rho, d[c])), still);
        same = same && Same8(mean[c], m[c]);
    }
    if (!same)
        for (int c = 0; c < D; ++c) _mm256_storeu_ps(w + MeanAt(c), mean[c]);
    if (varHeld) return;
    const __m256 toward = _mm256_sub_ps(_mm256_div_ps(d2, _mm256_set1_ps(float(D))), var);
    const __m256 v = _mm256_max_ps(_mm256_add_ps(var, _mm256_mul_ps(rho, toward)), varMin);
    _mm256_storeu_ps(w + kVarAt, _mm256_blendv_ps(var, v, still));
}

// The rank of the first of a pixel's n components (the first at w, the others `plane` floats
// apart) that matches px, or -1, with its squared distance in d2; `before` sums the weights
// (W times s) of the components tried before it, and the search stops once they reach
// `share`.
template <int D>
inline int FirstMatch(const float* px, const float* w, size_t plane, int n, float s,
                      float matchScale, float along, float share, float& d2, float& before) {
    before = 0;
    for (int k = 0; k < n; ++k) {
        if (Match<D>(px, w + k * plane, matchScale, along, d2)) return k;
        before += w[k * plane] * s;
        if (before >= share) break;
    }
    return -1;
}

// FirstMatch for the 8 pixels of a run (all of their components, components at w), step for
// step; a lane's results go to match[j], d2[j] and before[j].
template <int D, int C>
__attribute__((target("avx2"))) inline void
FirstMatches8(const uint8_t* src, const uint8_t* count, const float* scales, const float* w,
              size_t plane, const StillStep& step, int (&match)[8], float (&d2s)[8],
              float (&before)[8]) {
    __m256 px[D];
    Colours8<D, C>(src, px);
    const __m256i counts =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(count)));
    const __m256 s = _mm256_loadu_ps(scales);
    __m256i rank = _mm256_set1_epi32(-1);
    __m256 open = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256 at = _mm256_setzero_ps(), sum = _mm256_setzero_ps();
    for (int k = 0;; ++k, w += plane) {
        open = _mm256_and_ps(open,
                             _mm256_castsi256_ps(_mm256_cmpgt_epi32(counts, _mm256_set1_epi32(k))));
        if (_mm256_movemask_ps(open) == 0) break;
        __m256 m[D], d[D], d2, dot, norm;
        Distances8<D>(px, w, m, d, d2, dot, norm);
        const __m256 hit =
            _mm256_and_ps(open, Match8<D>(d2, dot, norm, _mm256_loadu_ps(w + kVarAt), step));
        rank = _mm256_blendv_epi8(rank, _mm256_set1_epi32(k), _mm256_castps_si256(hit));
        at = _mm256_blendv_ps(at, d2, hit);
        open = _mm256_andnot_ps(hit, open);
        sum = _mm256_blendv_ps(sum, _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w), s)), open);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(match), rank);
    _mm256_storeu_ps(d2s, at);
    _mm256_storeu_ps(before, sum);
}

// Undecided pixels of a run of 8 that go to FirstMatches8 together; fewer go one by one.
constexpr int kDense = 2;

// The pixels a row pass left undecided (label 1) from pixel x = from on, each handed to
// finish(x, match, d2, before) with FirstMatch's answers (all components tried); pixel `first`
// of the model is the row's first, `modes` is plane 0.
template <int D, int C, class Finish>
inline void FullRowPortable(const uint8_t* src, const uint8_t* count, const float* scales,
                            const float* modes, size_t plane, size_t first, const StillStep& step,
                            const uint8_t* out, int from, int width, Finish& finish) {
    for (int x = NextUndecided(out, from, width); x < width; x = NextUndecided(out, x + 1, width)) {
        float px[D], d2 = 0, before;
        for (int c = 0; c < D; ++c) px[c] = src[C * x + c];
        const int match =
            FirstMatch<D>(px, modes + LaneOf(first + x, D), plane, count[x], scales[x],
                          step.matchScale, step.along, kAnyBefore, d2, before);
        finish(x, match, d2, before);
    }
}

// The same, with the runs of 8 that hold kDense undecided pixels or more in AVX2.
template <int D, int C, class Finish>
__attribute__((target("avx2"))) void
FullRowAvx2(const uint8_t* src, const uint8_t* count, const float* scales, const float* modes,
            size_t plane, size_t first, const StillStep& step, const uint8_t* out, int from,
            int width, Finish& finish) {
    for (int x = from; x < width;) {
        const int run = x - static_cast<int>((first + x) % 8);
        uint64_t labels = 0;
        if (run >= 0 && run + 8 <= width) std::memcpy(&labels, out + run, 8);
        // Bytes of 1: undecided (the ones before x are decided: 0 or 255).
        const uint64_t open = labels & ~(labels >> 1) & 0x0101010101010101ull;
        if (__builtin_popcountll(open) >= kDense) {
            int match[8];
            float d2[8], before[8];
            FirstMatches8<D, C>(src + C * run, count + run, scales + run,
                                modes + LaneOf(first + run, D), plane, step, match, d2, before);
            for (int j = 0; j < 8; ++j)
                if (open >> (8 * j) & 1) finish(run + j, match[j], d2[j], before[j]);
            x = run + 8;
        } else {
            FullRowPortable<D, C>(src, count, scales, modes, plane, first, step, out, x, x + 1,
                                  finish);
            ++x;
        }
        x = NextUndecided(out, x, width);
    }
}

template <int D, int C, class Finish>
void FullRow(const uint8_t* src, const uint8_t* count, const float* scales, const float* modes,
             size_t plane, size_t first, const StillStep& step, const uint8_t* out, int from,
             int width, Finish&& finish) {
    if (Avx2Available())
        FullRowAvx2<D, C>(src, count, scales, modes, plane, first, step, out, from, width, finish);
    else
        FullRowPortable<D, C>(src, count, scales, modes, plane, first, step, out, from, width,
                              finish);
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
    for (; x + 8 <= width; x += 8) {
        if ((first + x) % kLanes == 0) {
            const float* ahead = modes + LaneOf(first + x, D) + kAheadGroups * kLanes * (2 + D);
            for (int f = 0; f < 2 + D; ++f) __builtin_prefetch(ahead + f * kLanes);
            __builtin_prefetch(scales + x + kAheadGroups * kLanes);
        }
        StillGroup8<D, C>(src + C * x, scales + x, modes + LaneOf(first + x, D), step, out + x);
    }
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
