// The row loops of GMG (ombrix/gmg.cpp) for AVX2: a pixel's histogram lookup and update, and
// the frozen model's set test.
//
// A pixel's kFeatures entries of {colour, weight} are 32 bytes: one AVX2 register, colour in
// the low 16 bits of each 32-bit lane and weight in the high 16. The lookup is one compare,
// the decay one multiply of all eight weights, the count's trimming a bit scan, and moving a
// raised entry up past the lighter ones one permutation: the entries stay ordered by weight
// (the decay keeps the order, every raise moves the entry up past the lighter ones), so the
// entry lands after those at least as heavy as its new weight, as the portable swaps put it.
// The frozen test takes 8 pixels at a time. Both give the same bytes as the portable loops.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix::gmg {

constexpr int kFeatures = 8;     // histogram entries a pixel keeps
constexpr uint32_t kOne = 65535; // histogram weight 1.0
// A frozen colour pixel's set: the cube's bits from 0, the heaviest colour's levels from
// kBaseShift, and kBeyond when background colours lie outside the cube. kOutsideCube is
// CubeIndex's answer for a colour outside the cube.
constexpr int kBaseShift = 32;
constexpr uint32_t kOutsideCube = 27;
constexpr uint64_t kBeyond = uint64_t{1} << 63;
// A pixel's head (gmg.cpp) is its heaviest colour with kHeadKnown, or 0.
constexpr uint16_t kHeadKnown = 0x8000;
constexpr int kMostPending = 255; // initialisation frames a pixel's pending count holds

struct Feature {
    uint16_t colour, weight;
};

// Weight w raised by `add`, saturating at kOne.
inline uint16_t Raised(uint32_t w, uint64_t add) {
    return static_cast<uint16_t>(add < kOne - w ? w + add : kOne);
}

// The weight of a background pixel's entry for its own colour after one learning step:
// the decay at `step` / kOne, rounding up, then `step` added, saturating at kOne.
inline uint32_t Learnt(uint32_t w, uint32_t step) {
    const uint32_t v = w - ((w * step + 0xFFFF) >> 16) + step;
    return v < kOne ? v : kOne;
}

// The head of a pixel that learnt `colour` at `step` as its heaviest entry, which then weighs
// w, with n entries in all: known when another frame of that colour at that step would leave
// the entries as they are (one entry, as heavy as the background needs, at its fixed point),
// else 0.
inline uint16_t SteadyHead(uint32_t w, int n, uint16_t colour, uint32_t step, uint32_t limit) {
    return n == 1 && w >= limit && Learnt(w, step) == w ? static_cast<uint16_t>(colour | kHeadKnown)
                                                        : 0;
}

// 16 levels per channel for colour (12 bits), 64 grey levels for one channel.
template <int C> inline uint16_t QuantiseAs(const uint8_t* p) {
    if constexpr (C == 1)
        return static_cast<uint16_t>(p[0] >> 2);
    else
        return static_cast<uint16_t>((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4));
}

// The entry of `colour` among the first n of a pixel's entries `v`, or -1.
__attribute__((target("avx2"))) inline int FindAvx2(__m256i v, int n, uint16_t colour) {
    const __m256i colours = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
    const auto same = static_cast<uint32_t>(_mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(colours, _mm256_set1_epi32(colour)))));
    const uint32_t found = same & ((1u << n) - 1);
    return found ? __builtin_ctz(found) : -1;
}

// Whether `colour` is foreground at pixel f (n entries): its weight, 0 without an entry, below
// `limit`.
__attribute__((target("avx2"))) inline uint8_t ForegroundAvx2(const Feature* f, int n,
                                                              uint16_t colour, uint32_t limit) {
    const int k = FindAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f)), n, colour);
    return (k < 0 ? 0u : f[k].weight) < limit ? 1 : 0;
}

// Adds `add` (at least 1) to entry k of the pixel's n entries `v` (weights `w`, one a lane),
// or to a new entry for `colour` when k is -1 (the lightest makes room when all are taken),
// and moves it up past the lighter entries; stores the entries at f and returns the count,
// and the heaviest colour into `first` when given.
__attribute__((target("avx2"))) inline int RaiseAvx2(__m256i v, __m256i w, int n, int k,
                                                     uint16_t colour, uint32_t add, Feature* f,
                                                     uint16_t* first = nullptr) {
    uint32_t weight = 0;
    if (k < 0)
        k = n < kFeatures ? n++ : n - 1;
    else
        weight = static_cast<uint32_t>(
            _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(w, _mm256_set1_epi32(k))));
    weight = weight + add < kOne ? weight + add : kOne;
    // The entries above k at least as heavy stay; the entry goes to the lane after them.
    const auto heavier = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpgt_epi32(w, _mm256_set1_epi32(static_cast<int>(weight) - 1)))));
    const int j = __builtin_popcount(heavier & ((1u << k) - 1));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i at = _mm256_set1_epi32(j), from = _mm256_set1_epi32(k);
    // Lanes j + 1 to k take the lane before them.
    const __m256i shifted =
        _mm256_andnot_si256(_mm256_cmpgt_epi32(lane, from), _mm256_cmpgt_epi32(lane, at));
    v = _mm256_permutevar8x32_epi32(v, _mm256_add_epi32(lane, shifted));
    v = _mm256_blendv_epi8(v, _mm256_set1_epi32(static_cast<int>(weight << 16 | colour)),
                           _mm256_cmpeq_epi32(lane, at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), v);
    if (first) *first = static_cast<uint16_t>(_mm256_cvtsi256_si32(v));
    return n;
}

// The bytes of the frame 8 pixels from `src` reach: the row loops take 8 pixels at a time
// while these lie inside the row (32 bytes loaded from 24 for three channels).
template <int C> constexpr int kReach8 = C == 3 ? 32 : 8 * C;

// The colour values of 8 pixels of three or four channels from `src`, a 32-bit lane each:
// blue in byte 0, green 1, red 2.
template <int C> __attribute__((target("avx2"))) inline __m256i Pixels8(const uint8_t* src) {
    if constexpr (C == 4) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    } else {
        const __m256i dwords =
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
                                        _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6));
        return _mm256_shuffle_epi8(dwords, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1,
                                                            9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5, -1,
                                                            6, 7, 8, -1, 9, 10, 11, -1));
    }
}

// QuantiseAs of 8 pixels from `src`, a 32-bit lane each.
template <int C> __attribute__((target("avx2"))) inline __m256i Colours8(const uint8_t* src) {
    if constexpr (C == 1) {
        return _mm256_srli_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))), 2);
    } else {
        const __m256i px = Pixels8<C>(src);
        const __m256i high = _mm256_set1_epi32(0xF0);
        return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(px, high), 4),
                                               _mm256_and_si256(_mm256_srli_epi32(px, 8), high)),
                               _mm256_and_si256(_mm256_srli_epi32(px, 20), _mm256_set1_epi32(15)));
    }
}

// Whether the 8 heads at `head` are known and hold `colours` (Colours8).
__attribute__((target("avx2"))) inline bool HeadsHold8(const uint16_t* head, __m256i colours) {
    const __m256i heads =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(head)));
    const __m256i known = _mm256_or_si256(colours, _mm256_set1_epi32(kHeadKnown));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(heads, known)) == -1;
}

// Accumulate's step for one pixel (n entries f) and its colour, past its pending count: the
// pending steps go to its heaviest entry, `step` to the colour's; the head is known after.
__attribute__((target("avx2"))) inline void AccumulateAvx2(Feature* f, uint8_t& count,
                                                           uint16_t& head, uint8_t& pending,
                                                           uint16_t colour, uint32_t step) {
    // The entries are read once and written once (a narrow store before the wide load would
    // keep the load waiting).
    const int n = count;
    const uint16_t settled = Raised(f[0].weight, uint64_t{pending} * step);
    pending = 0;
    if (n > 0 && f[0].colour == colour) { // the heaviest entry stays first
        f[0].weight = Raised(settled, step);
        head = static_cast<uint16_t>(colour | kHeadKnown);
        return;
    }
    const __m256i v = _mm256_insert_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f)),
                                          static_cast<int16_t>(settled), 1);
    uint16_t first = 0;
    count = static_cast<uint8_t>(
        RaiseAvx2(v, _mm256_srli_epi32(v, 16), n, FindAvx2(v, n, colour), colour, step, f, &first));
    head = static_cast<uint16_t>(first | kHeadKnown);
}

// Accumulate's row: each pixel adds `step` to its entry for its colour. With Heads, a pixel
// whose colour is its head's counts the frame in `pending` instead (up to kMostPending), 8
// pixels at a time where all 8 do, and the pending steps go to its heaviest entry before any
// other change of its entries; returns how many groups of 8 did. Without, the row's pending
// counts are 0 and its heads unknown, and stay so.
template <int C, bool Heads>
__attribute__((target("avx2"))) int AccumulateRowAvx2(const uint8_t* src, int width, Feature* f,
                                                      uint8_t* count, uint16_t* head,
                                                      uint8_t* pending, uint32_t step) {
    if constexpr (!Heads) {
        for (int x = 0; x < width; ++x, f += kFeatures) {
            const uint16_t colour = QuantiseAs<C>(src + x * C);
            const int n = count[x];
            if (n > 0 && f[0].colour == colour) { // the heaviest entry stays first
                f[0].weight = Raised(f[0].weight, step);
                continue;
            }
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
            count[x] = static_cast<uint8_t>(
                RaiseAvx2(v, _mm256_srli_epi32(v, 16), n, FindAvx2(v, n, colour), colour, step, f));
        }
        return 0;
    }
    int x = 0, fast = 0;
    for (; x * C + kReach8<C> <= width * C; x += 8) {
        const __m128i counted = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pending + x));
        const bool room =
            (_mm_movemask_epi8(_mm_cmpeq_epi8(counted, _mm_set1_epi8(-1))) & 0xFF) == 0;
        if (room && HeadsHold8(head + x, Colours8<C>(src + x * C))) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pending + x),
                             _mm_sub_epi8(counted, _mm_set1_epi8(-1)));
            ++fast;
            continue;
        }
        for (int e = x; e < x + 8; ++e)
            AccumulateAvx2(f + e * kFeatures, count[e], head[e], pending[e],
                           QuantiseAs<C>(src + e * C), step);
    }
    for (; x < width; ++x) {
        const uint16_t colour = QuantiseAs<C>(src + x * C);
        if (head[x] == (colour | kHeadKnown) && pending[x] < kMostPending)
            ++pending[x];
        else
            AccumulateAvx2(f + x * kFeatures, count[x], head[x], pending[x], colour, step);
    }
    return fast;
}

// The learning test and update of pixel f (n entries `count`) for `colour`: 1 when it is
// foreground (weight of its colour below `limit`); a background one decays its entries at
// `step` / kOne, rounding up, drops those that reached zero, and adds `step` to its colour.
// A background one's head after (SteadyHead; 0 unless its colour was the heaviest) goes to
// `head` when given.
__attribute__((target("avx2"))) inline uint8_t LearnAvx2(Feature* f, uint8_t& count,
                                                         uint16_t colour, uint32_t step,
                                                         uint32_t limit, uint16_t* head = nullptr) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
    const int n = count;
    int k = n > 0 && f[0].colour == colour ? 0 : FindAvx2(v, n, colour);
    const uint32_t weight = k < 0 ? 0u : f[k].weight;
    if (weight < limit) return 1;
    __m256i w = _mm256_srli_epi32(v, 16);
    const __m256i decay = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(w, _mm256_set1_epi32(static_cast<int>(step))),
                         _mm256_set1_epi32(0xFFFF)),
        16);
    w = _mm256_sub_epi32(w, decay);
    v = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(w, 16));
    const uint32_t held = static_cast<uint32_t>(_mm256_movemask_ps(
                              _mm256_castsi256_ps(_mm256_cmpgt_epi32(w, _mm256_setzero_si256())))) &
                          ((1u << n) - 1);
    const int kept = held ? 32 - __builtin_clz(held) : 0;
    if (k == 0) {
        // The heaviest stays first (a weight decayed to zero comes back as the same entry):
        // its weight rises, saturating at kOne.
        v = _mm256_adds_epu16(v,
                              _mm256_setr_epi32(static_cast<int>(step << 16), 0, 0, 0, 0, 0, 0, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), v);
        count = static_cast<uint8_t>(kept > 0 ? kept : 1);
        if (head) *head = SteadyHead(Learnt(weight, step), count, colour, step, limit);
        return 0;
    }
    if (head) *head = 0;
    if (k >= kept) k = -1;
    count = static_cast<uint8_t>(RaiseAvx2(v, w, kept, k, colour, step, f));
    return 0;
}

// Classify's test and learning of one pixel (entries f) for `colour`, into b,
// and its head: known where it is steady after, kept where it learnt nothing (foreground) and
// the heads hold for this step (`steady`), else 0. A steady pixel learnt anyway keeps its
// entries and its head.
__attribute__((target("avx2"))) inline void ClassifyAvx2(Feature* f, uint8_t& count, uint16_t& head,
                                                         uint8_t& b, uint16_t colour, uint32_t step,
                                                         uint32_t limit, bool steady) {
    uint16_t learnt = 0;
    const uint8_t foreground = LearnAvx2(f, count, colour, step, limit, &learnt);
    b = foreground;
    if (!foreground)
        head = learnt;
    else if (!steady)
        head = 0;
}

// Classify's row: each pixel's test into b, the background ones learnt. With
// Heads, the heads are kept (ClassifyAvx2), and with `steady` (they hold for this step) a
// pixel whose colour is its known head is background and learning it would change nothing:
// where all 8 of a group of pixels are such, their entries are not read; returns how many
// groups were. Without Heads, the row's heads are unknown and stay so.
template <int C, bool Heads>
__attribute__((target("avx2"))) int ClassifyRowAvx2(const uint8_t* src, int width, Feature* f,
                                                    uint8_t* count, uint32_t step, uint32_t limit,
                                                    uint8_t* b, uint16_t* head, bool steady) {
    if constexpr (!Heads) {
        for (int x = 0; x < width; ++x, f += kFeatures)
            b[x] = LearnAvx2(f, count[x], QuantiseAs<C>(src + x * C), step, limit);
        return 0;
    }
    int x = 0, fast = 0;
    if (steady)
        for (; x * C + kReach8<C> <= width * C; x += 8) {
            if (HeadsHold8(head + x, Colours8<C>(src + x * C))) {
                std::memset(b + x, 0, 8);
                ++fast;
                continue;
            }
            for (int e = x; e < x + 8; ++e)
                ClassifyAvx2(f + e * kFeatures, count[e], head[e], b[e], QuantiseAs<C>(src + e * C),
                             step, limit, steady);
        }
    for (; x < width; ++x) {
        const uint16_t colour = QuantiseAs<C>(src + x * C);
        if (steady && head[x] == (colour | kHeadKnown))
            b[x] = 0;
        else
            ClassifyAvx2(f + x * kFeatures, count[x], head[x], b[x], colour, step, limit, steady);
    }
    return fast;
}

// The frozen test of 8 pixels from `src` against their sets: 8 bytes of 1 for foreground by the
// set and 0 for background into b; returns a bit for each foreground pixel with background
// colours beyond its cube too.
template <int C>
__attribute__((target("avx2"))) inline uint32_t FrozenTest8(const uint8_t* src,
                                                            const uint64_t* sets, uint8_t* b) {
    const __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets));
    const __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets + 4));
    const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i in;
    uint32_t beyond = 0;
    if constexpr (C == 1) {
        // The bit of each pixel's level in its 64-bit set, 4 pixels at a time.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        const __m256i q0 = _mm256_srli_epi64(_mm256_cvtepu8_epi64(bytes), 2);
        const __m256i q1 = _mm256_srli_epi64(_mm256_cvtepu8_epi64(_mm_srli_si128(bytes, 4)), 2);
        const __m256i i0 = _mm256_permutevar8x32_epi32(_mm256_srlv_epi64(s0, q0), pack);
        const __m256i i1 = _mm256_permutevar8x32_epi32(_mm256_srlv_epi64(s1, q1), pack);
        in = _mm256_permute2x128_si256(i0, i1, 0x20);
    } else {
        const __m256i px = Pixels8<C>(src);
        // The sets' low halves (the cube's bits) and high ones (the heaviest colour, kBeyond).
        const __m256i h0 = _mm256_permutevar8x32_epi32(s0, pack);
        const __m256i h1 = _mm256_permutevar8x32_epi32(s1, pack);
        const __m256i bits = _mm256_permute2x128_si256(h0, h1, 0x20);
        const __m256i base = _mm256_permute2x128_si256(h0, h1, 0x31);
        const __m256i fifteen = _mm256_set1_epi32(15), two = _mm256_set1_epi32(2);
        // Level less the heaviest colour's plus 1 per value: 0 to 2 inside the cube (levels
        // below wrap round to large numbers).
        const __m256i d0 = _mm256_add_epi32(
            _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 4), fifteen),
                             _mm256_and_si256(_mm256_srli_epi32(base, 8), fifteen)),
            one);
        const __m256i d1 = _mm256_add_epi32(
            _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 12), fifteen),
                             _mm256_and_si256(_mm256_srli_epi32(base, 4), fifteen)),
            one);
        const __m256i d2 =
            _mm256_add_epi32(_mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(px, 20), fifteen),
                                              _mm256_and_si256(base, fifteen)),
                             one);
        const __m256i cube =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(d0, two), d0),
                                              _mm256_cmpeq_epi32(_mm256_min_epu32(d1, two), d1)),
                             _mm256_cmpeq_epi32(_mm256_min_epu32(d2, two), d2));
        const __m256i index =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(d0, 3), d0),
                                              _mm256_add_epi32(_mm256_slli_epi32(d1, 1), d1)),
                             d2);
        in = _mm256_and_si256(cube, _mm256_srlv_epi32(bits, index));
        beyond = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(base)));
    }
    const __m256i foreground = _mm256_andnot_si256(in, one);
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(foreground, foreground), _mm256_setzero_si256());
    const uint64_t eight =
        static_cast<uint32_t>(_mm256_cvtsi256_si32(bytes)) |
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4))) << 32;
    __builtin_memcpy(b, &eight, 8);
    const auto background =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(in, 31))));
    return beyond & ~background & 0xFF;
}

// ClassifyFrozen's first pass over the pixels of a row up to the returned count (a multiple of
// 8; the rest are left to the portable pass): 1 in b for each pixel foreground by its set.
// Sets `beyond` when one of them has background colours beyond its cube.
template <int C>
__attribute__((target("avx2"))) int FrozenRowAvx2(const uint8_t* src, const uint64_t* sets,
                                                  int width, uint8_t* b, bool& beyond) {
    int x = 0;
    uint32_t any = 0;
    for (; x * C + kReach8<C> <= width * C; x += 8)
        any |= FrozenTest8<C>(src + x * C, sets + x, b + x);
    beyond = beyond || any != 0;
    return x;
}

} // namespace ombrix::gmg
