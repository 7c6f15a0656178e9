// The two-pass resampler's row functions compiled for AVX2: the horizontal pass in
// multiply-add instructions over groups of taps, the vertical pass as the portable loops,
// which the compiler vectorises 32 bytes wide. Chosen at run time when the processor has AVX2.
#include "bitmaps/resample_passes.h"

#include <algorithm>
#include <cstdint>
#include <immintrin.h>

// Every function defined below, and only those, is compiled for AVX2 (see
// row_converters_avx2.cpp).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

namespace vistrel::avx2_passes {
#include "bitmaps/resample_passes.inc"

namespace {

// 3 or 4 samples per pixel, four taps at a time: one 16-byte load holds pixels i .. i + 3;
// the shuffle spreads pixels (i, i + 1) over the low half and (i + 2, i + 3) over the high
// half as 16-bit pairs per channel (r_i r_i+1 g_i g_i+1 ...), and a multiply-add with the
// weight pairs (w0 w1 | w2 w3) sums two taps per lane.
template <int C> void HorizontalPairs(const uint8_t* padded, const TVXRowWindows& w, uint8_t* out) {
    const __m256i spread =
        C == 3 ? _mm256_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1, 6, -1,
                                  9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1)
               : _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 8, -1, 12,
                                  -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    const __m256i pairs = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256d half = _mm256_set1_pd(0.5);
    const int K = w.taps;
    for (int x = 0; x < w.count; ++x) {
        const uint8_t* s = padded + static_cast<int64_t>(w.start[x]) * C;
        const int16_t* wt = w.weight + static_cast<int64_t>(x) * K;
        __m256i sum = _mm256_setzero_si256();
        for (int k = 0; k < K; k += 4) {
            const __m256i pixels =
                _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(
                                        reinterpret_cast<const __m128i*>(s + k * C))),
                                    spread);
            const __m256i weights = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wt + k))),
                pairs);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pixels, weights));
        }
        const __m128i total =
            _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        const TVXRowNorm& norm = w.norm[x];
        const __m128i v =
            _mm_max_epi32(_mm_add_epi32(_mm_sign_epi32(total, _mm_set1_epi32(norm.sign)),
                                        _mm_set1_epi32(norm.bias)),
                          _mm_setzero_si128());
        const __m128i q = _mm256_cvttpd_epi32(_mm256_mul_pd(
            _mm256_add_pd(_mm256_cvtepi32_pd(v), half), _mm256_set1_pd(norm.reciprocal)));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
        // Four bytes stored: with three channels the fourth is overwritten by the next pixel
        // or falls into the row's spare room.
        _mm_storeu_si32(out + static_cast<int64_t>(x) * C, bytes);
    }
}

// One sample per pixel, eight taps at a time.
void HorizontalGray(const uint8_t* padded, const TVXRowWindows& w, uint8_t* out) {
    const int K = w.taps;
    for (int x = 0; x < w.count; ++x) {
        const uint8_t* s = padded + w.start[x];
        const int16_t* wt = w.weight + static_cast<int64_t>(x) * K;
        __m128i sum = _mm_setzero_si128();
        for (int k = 0; k < K; k += 8) {
            const __m128i pixels =
                _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k)));
            sum = _mm_add_epi32(
                sum,
                _mm_madd_epi16(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + k))));
        }
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        out[x] = FinishSum(_mm_cvtsi128_si32(sum), w.norm[x]);
    }
}

} // namespace

extern const TVXResamplePasses kPasses;
const TVXResamplePasses kPasses = {
    {HorizontalGray, HorizontalPairs<3>, HorizontalPairs<4>},
    VerticalPlain,
};

} // namespace vistrel::avx2_passes

#if defined(__clang__)
#pragma clang attribute pop
#endif
