// The row loops of KNN (ombrix/knn.cpp): a pixel's test against its samples, portable and for
// AVX2, the frame's colour values split into one array per value, and a learning frame's new
// samples.
//
// The model keeps colour value c of sample j of every pixel in plane j * D + c, so that a run
// of pixels' values for one sample and one colour lies in one run of bytes. A row is worked a
// stretch of kStretch pixels at a time, its colour values first split into arrays on the
// stack. The AVX2 test takes 32 pixels at a time: their first two samples decide the still
// ones, and only a run of 32 with a pixel they leave open reads the other samples; the
// shadow test of the pixels that are not background runs on 8 at a time in floats, step for
// step as the portable one, so both give the same labels.
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/frame.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ombrix::knn {

constexpr int kSamples = 8;
constexpr int kNeighbours = 2; // samples within reach that make a pixel background
constexpr float kShadowTau = 0.5f;
constexpr int kStretch = 512; // pixels of a row worked at a time, their values on the stack
// The AVX2 test sums squared distances in 16 bits: it serves reaches up to this.
constexpr int kFastReachMax = 65535;
constexpr int kAhead = 2048; // bytes of a sample plane fetched ahead of the test

// Splits pixels `from` to `n` of C interleaved channels into D arrays of colour values.
template <int D, int C>
inline void Split(const uint8_t* __restrict src, int from, int n,
                  uint8_t (*__restrict values)[kStretch]) {
    for (int k = from; k < n; ++k)
        for (int c = 0; c < D; ++c) values[c][k] = src[k * C + c];
}

// The same, 16 pixels at a time with byte shuffles, the frame's bytes asked for ahead.
template <int D, int C>
__attribute__((target("avx2"))) inline void SplitAvx2(const uint8_t* src, int n,
                                                      uint8_t (*values)[kStretch]) {
    int k = 0;
    if constexpr (D == 3 && C == 3) {
        // Byte b of 48 goes to value b % 3 at pixel b / 3; each of the three 16-byte loads
        // gives each value a part, the rest of the lanes cleared (-1).
        const __m128i pick[3][3] = {
            {_mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)},
            {_mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)},
            {_mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15)}};
        for (; k + 16 <= n; k += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src + 3 * k) +
                                                       2 * kAhead),
                         _MM_HINT_T0);
            const auto* p = reinterpret_cast<const __m128i*>(src + 3 * k);
            const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1),
                          c = _mm_loadu_si128(p + 2);
            for (int v = 0; v < 3; ++v)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(values[v] + k),
                                 _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, pick[v][0]),
                                                           _mm_shuffle_epi8(b, pick[v][1])),
                                              _mm_shuffle_epi8(c, pick[v][2])));
        }
    } else if constexpr (D == 3 && C == 4) {
        // Each 16-byte load holds 4 pixels: their values gathered into 4-byte groups.
        const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        for (; k + 16 <= n; k += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src + 4 * k) +
                                                       2 * kAhead),
                         _MM_HINT_T0);
            const auto* p = reinterpret_cast<const __m128i*>(src + 4 * k);
            __m128i q[4];
            for (int g = 0; g < 4; ++g) q[g] = _mm_shuffle_epi8(_mm_loadu_si128(p + g), group);
            // q[g] = b0..b3 g0..g3 r0..r3 x0..x3 of pixels 4g..4g+3: transpose the 4 x 4 words.
            const __m128i t0 = _mm_unpacklo_epi32(q[0], q[1]), t1 = _mm_unpacklo_epi32(q[2], q[3]);
            const __m128i t2 = _mm_unpackhi_epi32(q[0], q[1]), t3 = _mm_unpackhi_epi32(q[2], q[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values[0] + k), _mm_unpacklo_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values[1] + k), _mm_unpackhi_epi64(t0, t1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(values[2] + k), _mm_unpacklo_epi64(t2, t3));
        }
    }
    Split<D, C>(src, k, n, values);
}

// Enough samples of which the pixel (D values) is a darker copy of the same colour; `s` is
// the pixel's first sample.
template <int D> inline bool IsShadow(const int* px, const uint8_t* s, size_t plane, float reach) {
    int votes = 0;
    for (int j = 0; j < kSamples; ++j) {
        float dot = 0, norm = 0, sample[D];
        for (int c = 0; c < D; ++c) {
            sample[c] = s[(j * D + c) * plane];
            dot += static_cast<float>(px[c]) * sample[c];
            norm += sample[c] * sample[c];
        }
        if (norm <= 0) continue;
        const float a = dot / norm;
        if (a < kShadowTau || a > 1.0f) continue;
        float dist = 0;
        for (int c = 0; c < D; ++c) {
            const float d = static_cast<float>(px[c]) - a * sample[c];
            dist += d * d;
        }
        if (dist < reach * a * a && ++votes >= kNeighbours) return true;
    }
    return false;
}

// The labels of pixels `from` to `n` (value c of pixel k at values[c][k], its first sample
// at s[k]): background when kNeighbours samples lie within `reach` (squared distance), else
// shadow or foreground. The test stops as soon as enough samples are within reach, so a still
// pixel reads two.
template <int D>
inline void LabelRun(const uint8_t (*values)[kStretch], int from, int n, const uint8_t* s,
                     size_t plane, int reach, bool shadows, uint8_t* out) {
    for (int k = from; k < n; ++k) {
        int px[D];
        for (int c = 0; c < D; ++c) px[c] = values[c][k];
        int near = 0;
        for (int j = 0; j < kSamples && near < kNeighbours; ++j) {
            int d2 = 0;
            for (int c = 0; c < D; ++c) {
                const int d = px[c] - s[(j * D + c) * plane + k];
                d2 += d * d;
            }
            near += d2 < reach;
        }
        if (near >= kNeighbours)
            out[k] = kMaskBackground;
        else
            out[k] = shadows && IsShadow<D>(px, s + k, plane, static_cast<float>(reach))
                         ? kMaskShadow
                         : kMaskForeground;
    }
}

// `near`: 0xFF in the byte of each of 32 pixels whose sample `s` lies within reach: squared
// distances summed in 16 bits, saturating at 65535, which is at least the reach, and within reach
// where the sum is at most `last` (reach - 1).
template <int D>
__attribute__((target("avx2"))) inline void Near(const __m256i* px, const uint8_t* s, size_t plane,
                                                 const __m256i& last, __m256i& near) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = zero, hi = zero;
    for (int c = 0; c < D; ++c) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + c * plane));
        const __m256i d = _mm256_or_si256(_mm256_subs_epu8(px[c], v), _mm256_subs_epu8(v, px[c]));
        const __m256i dl = _mm256_unpacklo_epi8(d, zero), dh = _mm256_unpackhi_epi8(d, zero);
        lo = _mm256_adds_epu16(lo, _mm256_mullo_epi16(dl, dl));
        hi = _mm256_adds_epu16(hi, _mm256_mullo_epi16(dh, dh));
    }
    near = _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_min_epu16(lo, last), lo),
                              _mm256_cmpeq_epi16(_mm256_min_epu16(hi, last), hi));
}

// 8 bytes as floats.
__attribute__((target("avx2"))) inline void Load8(const uint8_t* p, __m256& v) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// IsShadow for 8 pixels in floats, the same operations in the same order: a bit set for each
// pixel that is a shadow.
template <int D>
__attribute__((target("avx2"))) inline int Shadows8(const uint8_t (*values)[kStretch], int k,
                                                    const uint8_t* s, size_t plane, float reach) {
    __m256 px[D];
    for (int c = 0; c < D; ++c) Load8(values[c] + k, px[c]);
    const __m256 tau = _mm256_set1_ps(kShadowTau), one = _mm256_set1_ps(1.0f),
                 zero = _mm256_setzero_ps(), reachV = _mm256_set1_ps(reach);
    __m256i votes = _mm256_setzero_si256();
    for (int j = 0; j < kSamples; ++j) {
        __m256 sample[D], dot = zero, norm = zero;
        for (int c = 0; c < D; ++c) {
            Load8(s + (j * D + c) * plane, sample[c]);
            dot = _mm256_add_ps(dot, _mm256_mul_ps(px[c], sample[c]));
            norm = _mm256_add_ps(norm, _mm256_mul_ps(sample[c], sample[c]));
        }
        const __m256 a = _mm256_div_ps(dot, norm);
        __m256 dist = zero;
        for (int c = 0; c < D; ++c) {
            const __m256 d = _mm256_sub_ps(px[c], _mm256_mul_ps(a, sample[c]));
            dist = _mm256_add_ps(dist, _mm256_mul_ps(d, d));
        }
        __m256 vote =
            _mm256_and_ps(_mm256_cmp_ps(norm, zero, _CMP_GT_OQ), _mm256_cmp_ps(a, tau, _CMP_GE_OQ));
        vote = _mm256_and_ps(vote, _mm256_cmp_ps(a, one, _CMP_LE_OQ));
        vote = _mm256_and_ps(
            vote, _mm256_cmp_ps(dist, _mm256_mul_ps(_mm256_mul_ps(reachV, a), a), _CMP_LT_OQ));
        votes = _mm256_sub_epi32(votes, _mm256_castps_si256(vote));
    }
    const __m256i shadow = _mm256_cmpgt_epi32(votes, _mm256_set1_epi32(kNeighbours - 1));
    return _mm256_movemask_ps(_mm256_castsi256_ps(shadow));
}

// LabelRun for reaches up to kFastReachMax, 32 pixels at a time; returns how many pixels it
// labelled (a multiple of 32), the rest are left to LabelRun.
template <int D>
__attribute__((target("avx2"))) inline int LabelRunAvx2(const uint8_t (*values)[kStretch], int n,
                                                        const uint8_t* s, size_t plane, int reach,
                                                        bool shadows, uint8_t* out) {
    const __m256i last = _mm256_set1_epi16(static_cast<short>(reach - 1));
    const __m256i enough = _mm256_set1_epi8(kNeighbours - 1);
    int k = 0;
    for (; k + 32 <= n; k += 32) {
        const uint8_t* at = s + k;
        // The first two samples' bytes a little ahead are asked for now: the processor's own
        // prefetching keeps up with fewer streams than the 2 x D this reads.
        for (int j = 0; j < kNeighbours; ++j)
            for (int c = 0; c < D; ++c)
                _mm_prefetch(reinterpret_cast<const char*>(
                                 reinterpret_cast<uintptr_t>(at + (j * D + c) * plane) + kAhead),
                             _MM_HINT_T0);
        __m256i px[D];
        for (int c = 0; c < D; ++c)
            px[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values[c] + k));
        // Counts up by one for each sample within reach (a mask is -1 there); the first two
        // samples decide a still run.
        __m256i count = _mm256_setzero_si256(), near;
        uint32_t still = 0;
        for (int j = 0; j < kSamples && still != 0xFFFFFFFFu; ++j) {
            Near<D>(px, at + j * D * plane, plane, last, near);
            count = _mm256_sub_epi8(count, near);
            if (j > 0)
                still =
                    static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(count, enough)));
        }
        if (still == 0xFFFFFFFFu) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_setzero_si256());
            continue;
        }
        uint32_t shadow = 0;
        if (shadows)
            for (int g = 0; g < 4; ++g)
                if (((still >> (8 * g)) & 0xFF) != 0xFF)
                    shadow |= static_cast<uint32_t>(Shadows8<D>(values, k + 8 * g, at + 8 * g,
                                                                plane, static_cast<float>(reach)))
                              << (8 * g);
        for (int p = 0; p < 32; ++p)
            out[k + p] = (still >> p) & 1    ? kMaskBackground
                         : (shadow >> p) & 1 ? kMaskShadow
                                             : kMaskForeground;
    }
    return k;
}

// A learning frame's new samples for `n` pixels: pixel k takes its values into `to` (the
// plane of sample j, value c at to[c * plane + k]) when `all` or its random value is below
// `limit`; `random` holds the pixels' random values. Selected with byte masks, so that the
// loops come out as vector code.
template <int D>
inline __attribute__((always_inline)) void
TakeBody(const uint8_t (*__restrict values)[kStretch], int n, const uint16_t* __restrict random,
         bool all, uint16_t limit, uint8_t* __restrict to, size_t plane) {
    uint8_t take[kStretch];
    for (int k = 0; k < n; ++k) take[k] = static_cast<uint8_t>(0 - (all | (random[k] < limit)));
    for (int c = 0; c < D; ++c) {
        uint8_t* __restrict t = to + c * plane;
        for (int k = 0; k < n; ++k)
            t[k] = static_cast<uint8_t>((values[c][k] & take[k]) | (t[k] & ~take[k]));
    }
}

template <int D>
__attribute__((target("avx2"))) void TakeAvx2(const uint8_t (*values)[kStretch], int n,
                                              const uint16_t* random, bool all, uint16_t limit,
                                              uint8_t* to, size_t plane) {
    TakeBody<D>(values, n, random, all, limit, to, plane);
}

} // namespace ombrix::knn
