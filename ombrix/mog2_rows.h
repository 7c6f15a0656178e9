// The row loops of the adaptive mixture (MOG2) that the compiler turns into vector code, and
// the frozen model in compact form.
//
// Most pixels of a camera picture are still: one mode holds them. StillRow decides those in
// one branch-free pass over a row of the float model (and, when learning, moves their mode),
// leaving the rest to the method's full test. Once the model is frozen, its compact entries
// keep what each pixel's background test needs: its first two background modes as boxes tested
// in byte operations (EncodeBox; 4 bytes each), and for a pixel whose background spans several
// modes, those after the first as entries of ombrix/frozen_entries.h (12 bytes).
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/branch_free.h"
#include "ombrix/frozen_entries.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
// The weights and mode planes start on a cache line, so the records of 8 pixels from a
// multiple of 8 fill two.
constexpr size_t kLine = 64;
// Undecided pixels of 8 that go to the AVX2 full test together; fewer go one by one.
constexpr int kDense = 3;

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

// The labels of the 8 pixels from x as one word: 0 when none is left undecided.
inline uint64_t Group8(const uint8_t* out, int x) {
    uint64_t labels;
    std::memcpy(&labels, out + x, 8);
    return labels;
}

// Whether the 8 pixels from x hold at least kDense undecided ones (1) for the vector test;
// a group with fewer gives them to `one` here.
template <class One> inline bool Dense8(const uint8_t* out, int x, One& one) {
    const uint64_t open = Group8(out, x);
    if (open == 0) return false;
    if (__builtin_popcountll(open) >= kDense) return true;
    for (int j = 0; j < 8; ++j)
        if (out[x + j] != kMaskBackground) one(x + j);
    return false;
}

// The three colour values of 8 pixels from src (C bytes a pixel) as floats: an array and a
// vector per value.
template <int C>
__attribute__((target("avx2"))) inline void Pixels8(const uint8_t* src, float (&values)[3][8],
                                                    __m256 (&px)[3]) {
    for (int j = 0; j < 8; ++j)
        for (int c = 0; c < 3; ++c) values[c][j] = src[C * j + c];
    for (int c = 0; c < 3; ++c) px[c] = _mm256_load_ps(values[c]);
}

// The 8 pixels from src (C bytes a pixel, C of 3 or 4) as a 32-bit lane each, their three
// values in its first three bytes, the fourth 0. Reads 4 bytes past the pixels when C is 3.
template <int C> __attribute__((target("avx2"))) inline __m256i Lanes8(const uint8_t* src) {
    const __m256i spread =
        C == 3 ? _mm256_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128, 0,
                                  1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128)
               : _mm256_setr_epi8(0, 1, 2, -128, 4, 5, 6, -128, 8, 9, 10, -128, 12, 13, 14, -128, 0,
                                  1, 2, -128, 4, 5, 6, -128, 8, 9, 10, -128, 12, 13, 14, -128);
    const __m128i* lo = reinterpret_cast<const __m128i*>(src);
    const __m128i* hi = reinterpret_cast<const __m128i*>(src + 4 * C);
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(lo)),
                                                       _mm_loadu_si128(hi), 1),
                               spread);
}

// Pixels a row loop of Lanes8 must leave to the portable one at the end of a row, so as not
// to read past it.
template <int C> constexpr int kLanesTail = C == 3 ? 2 : 0;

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

// Records8's inverse: writes 8 pixels' records from one vector each.
__attribute__((target("avx2"))) inline void StoreRecords8(float* at, const __m256 (&v)[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t2 = _mm256_unpackhi_ps(v[0], v[1]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 r[4] = {_mm256_shuffle_ps(t0, t1, 0x44), _mm256_shuffle_ps(t0, t1, 0xEE),
                         _mm256_shuffle_ps(t2, t3, 0x44), _mm256_shuffle_ps(t2, t3, 0xEE)};
    for (int j = 0; j < 4; ++j) {
        _mm_storeu_ps(at + 4 * j, _mm256_castps256_ps128(r[j]));
        _mm_storeu_ps(at + 4 * (j + 4), _mm256_extractf128_ps(r[j], 1));
    }
}

// The squared distance of 8 pixels px to a mode's mean (record m: variance, then means), the
// values summed in order.
__attribute__((target("avx2"))) inline __m256 Distance2(const __m256 (&px)[3],
                                                        const __m256 (&m)[4]) {
    __m256 d2 = _mm256_setzero_ps();
    for (int c = 0; c < 3; ++c) {
        const __m256 d = _mm256_sub_ps(px[c], m[1 + c]);
        d2 = _mm256_add_ps(d2, _mm256_mul_ps(d, d));
    }
    return d2;
}

// 8 bytes from `at`, one 32-bit lane each.
__attribute__((target("avx2"))) inline __m256i Bytes8(const uint8_t* at) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}

// The lanes of pixels that own their first mode: they have one (n > 0), within tg of its
// variance var (d2 their squared distance to it).
__attribute__((target("avx2"))) inline __m256 OwnsFirst8(__m256i n, __m256 d2, __m256 tg,
                                                         __m256 var) {
    return _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256())),
                         _mm256_cmp_ps(d2, _mm256_mul_ps(tg, var), _CMP_LT_OQ));
}

// `a` in the lanes of `pick`, else `b`.
__attribute__((target("avx2"))) inline __m256 Sel(__m256 pick, __m256 a, __m256 b) {
    return _mm256_blendv_ps(b, a, pick);
}

// The mask of the lanes where the integers are equal.
__attribute__((target("avx2"))) inline __m256 Equal(__m256i a, __m256i b) {
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b));
}

// The lanes whose pixel px is a shadow of its leading mode m0 (variance, then mean; `n`
// modes): the method's shadow test step for step, darker by a factor in [tau, 1] along the
// mode's colour, within tb variances across it.
__attribute__((target("avx2"))) inline int ShadowLanes(const __m256 (&px)[3], const __m256 (&m0)[4],
                                                       __m256i n, __m256 tbV, __m256 tau,
                                                       __m256 unit) {
    const __m256 zero = _mm256_setzero_ps();
    __m256 dot = zero, norm = zero;
    for (int c = 0; c < 3; ++c) {
        dot = _mm256_add_ps(dot, _mm256_mul_ps(px[c], m0[1 + c]));
        norm = _mm256_add_ps(norm, _mm256_mul_ps(m0[1 + c], m0[1 + c]));
    }
    const __m256 a = _mm256_div_ps(dot, norm);
    __m256 dist = zero;
    for (int c = 0; c < 3; ++c) {
        const __m256 d = _mm256_sub_ps(px[c], _mm256_mul_ps(a, m0[1 + c]));
        dist = _mm256_add_ps(dist, _mm256_mul_ps(d, d));
    }
    __m256 is = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256())),
                              _mm256_cmp_ps(norm, zero, _CMP_GT_OQ));
    is = _mm256_and_ps(is, _mm256_cmp_ps(a, tau, _CMP_NLT_UQ));
    is = _mm256_and_ps(is, _mm256_cmp_ps(a, unit, _CMP_NGT_UQ));
    is = _mm256_and_ps(
        is, _mm256_cmp_ps(dist, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(tbV, m0[0]), a), a),
                          _CMP_LT_OQ));
    return _mm256_movemask_ps(is);
}

// The owned mode `v` moved towards px at rate rho (its squared distance d2): the method's
// Own step for step.
__attribute__((target("avx2"))) inline void OwnStep(__m256 (&v)[4], const __m256 (&px)[3],
                                                    __m256 d2, __m256 rho) {
    for (int c = 0; c < 3; ++c)
        v[1 + c] = _mm256_add_ps(v[1 + c], _mm256_mul_ps(rho, _mm256_sub_ps(px[c], v[1 + c])));
    const __m256 lo = _mm256_set1_ps(kVarMin), hi = _mm256_set1_ps(kVarMax);
    // std::clamp: the low end where below it, else the high end where above it.
    const __m256 var = _mm256_add_ps(v[0], _mm256_mul_ps(rho, _mm256_sub_ps(d2, v[0])));
    v[0] = Sel(_mm256_cmp_ps(var, lo, _CMP_LT_OQ), lo,
               Sel(_mm256_cmp_ps(hi, var, _CMP_LT_OQ), hi, var));
}

// StillRowBody for three values a pixel, 8 pixels at a time: the same steps in the same
// order, on the records transposed to a vector per value.
template <int C, bool Learn>
__attribute__((target("avx2"))) void StillRowThreeAvx2(const uint8_t* src, const uint8_t* count,
                                                       float* records, float limit, float rho,
                                                       uint8_t* out, int width) {
    const __m256 limitV = _mm256_set1_ps(limit), rhoV = _mm256_set1_ps(rho);
    const __m256i low = _mm256_set1_epi32(0xFF);
    int x = 0;
    for (; x + 8 + kLanesTail<C> <= width; x += 8) {
        const __m256i lanes = Lanes8<C>(src + C * x);
        __m256 px[3];
        for (int c = 0; c < 3; ++c)
            px[c] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(lanes, 8 * c), low));
        const __m256i n = Bytes8(count + x);
        float* m = records + 4 * x;
        __m256 v[4];
        Records8(m, v);
        __m256 d2 = Distance2(px, v);
        const __m256 still =
            _mm256_and_ps(Equal(n, _mm256_set1_epi32(1)),
                          _mm256_cmp_ps(d2, _mm256_mul_ps(limitV, v[0]), _CMP_LT_OQ));
        if constexpr (Learn) {
            __m256 moved[4] = {v[0], v[1], v[2], v[3]};
            OwnStep(moved, px, d2, rhoV);
            for (int j = 0; j < 4; ++j) v[j] = Sel(still, moved[j], v[j]);
            StoreRecords8(m, v);
        }
        const __m256i held = _mm256_castps_si256(still);
        const __m128i words =
            _mm_packs_epi32(_mm256_castsi256_si128(held), _mm256_extracti128_si256(held, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                         _mm_andnot_si128(_mm_packs_epi16(words, words), _mm_set1_epi8(1)));
    }
    StillRowBody<3, C, Learn>(src + C * x, count + x, records + 4 * x, limit, rho, out + x,
                              width - x);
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
    if constexpr (D == 3 && C >= 3) {
        if (Avx2Available())
            return StillRowThreeAvx2<C, Learn>(src, count, records, limit, rho, out, width);
    } else {
        if (Avx2Available())
            return StillRowAvx2<D, C, Learn>(src, count, records, limit, rho, out, width);
    }
    StillRowBody<D, C, Learn>(src, count, records, limit, rho, out, width);
}

// The first modes the learning test of 8 pixels from x needs (1 to kModes): one more than the
// most any of the `lanes` holds (for a new mode), 1 for no lanes.
inline int PlanesOf8(const uint8_t* count, int x, int lanes) {
    int most = 0;
    for (int j = 0; j < 8; ++j)
        if ((lanes >> j) & 1) most = std::max<int>(most, count[x + j]);
    return lanes ? std::min(kModes, most + 1) : 1;
}

// Asks for the cache line at p. An instruction of its own: the compiler drops
// __builtin_prefetch from some loops whose only other effect is on their own counters.
inline void Prefetch(const void* p) {
    asm volatile("prefetcht0 (%0)" : : "r"(p));
}

// Asks for the weights and the mode records 1 .. planes - 1 of the 8 pixels from x (mode 0's
// record, which the row pass has just read, is at hand).
inline void PrefetchGroup(const float* weights, const float* records, size_t plane, int x,
                          int planes) {
    const char* w = reinterpret_cast<const char*>(weights + kModes * x);
    Prefetch(w);
    Prefetch(w + 64);
    for (int k = 1; k < planes; ++k) {
        const char* m = reinterpret_cast<const char*>(records + k * plane + 4 * x);
        Prefetch(m);
        Prefetch(m + 64);
    }
}

// Walks the groups of 8 of a row that hold undecided pixels a few groups ahead of the full
// test, asking for what each will read (`fetch(x)`), so that the test of one group waits for
// memory while the next ones are already on their way.
template <class Fetch> class GroupsAhead {
public:
    GroupsAhead(const uint8_t* out, int width, Fetch fetch)
        : out_(out)
        , width_(width)
        , fetch_(fetch) {
        for (int i = 0; i < kLead; ++i) Next();
    }
    // One more group asked for: called once for every group the test reaches.
    void Next() {
        while (x_ + 8 <= width_ && Group8(out_, x_) == 0) x_ += 8;
        if (x_ + 8 > width_) return;
        fetch_(x_);
        x_ += 8;
    }

private:
    static constexpr int kLead = 6;
    const uint8_t* out_;
    int width_;
    Fetch fetch_;
    int x_ = 0;
};

// The learning frame's full test and update (the method's own, step for step in floats) of
// the undecided lanes of 8 pixels, on their first P modes (P - 1 their most, but one for a new
// mode; 1 when each undecided lane owns its first mode, which leaves the others as they
// are): the label as the frozen test gives it but searching the modes for the first one within
// tg variances, which the pixel owns; the weights decay, the owned mode moves (or a new one
// replaces the weakest), moves up past lighter modes, modes of no weight are dropped and the
// weights normalised.
struct LearnConstants {
    __m256 tbV, tgV, tau, unit, alphaV, wAlphaV, keep, prior, soleRho;
    bool shadows;
};

template <int P>
__attribute__((target("avx2"))) inline void
LearnGroup(const LearnConstants& K, const __m256 (&px)[3], __m256i n, __m256 undecided,
           __m256 (&wk)[4], const __m256 (&mode0)[4], float* w, float* m, size_t plane,
           uint8_t* count, uint8_t* out) {
    const __m256 zero = _mm256_setzero_ps(), share = _mm256_set1_ps(kBackgroundShare);
    __m256 mk[P][4];
    for (int j = 0; j < 4; ++j) mk[0][j] = mode0[j];
    for (int k = 1; k < P; ++k) Records8(m + k * plane, mk[k]);
    // The search: background, the owner (-1 when none) and its squared distance.
    __m256 reach = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256()));
    __m256 background = zero, before = zero, d2own = zero;
    __m256i owner = _mm256_set1_epi32(-1);
    for (int k = 0; k < P; ++k) {
        __m256 d2 = Distance2(px, mk[k]);
        background = _mm256_or_ps(
            background,
            _mm256_and_ps(_mm256_and_ps(reach, _mm256_cmp_ps(before, share, _CMP_LT_OQ)),
                          _mm256_cmp_ps(d2, _mm256_mul_ps(K.tbV, mk[k][0]), _CMP_LT_OQ)));
        const __m256 own =
            _mm256_and_ps(reach, _mm256_cmp_ps(d2, _mm256_mul_ps(K.tgV, mk[k][0]), _CMP_LT_OQ));
        owner = _mm256_castps_si256(
            Sel(own, _mm256_castsi256_ps(_mm256_set1_epi32(k)), _mm256_castsi256_ps(owner)));
        d2own = Sel(own, d2, d2own);
        before = _mm256_add_ps(before, wk[k]);
        reach = _mm256_andnot_ps(own, reach);
        reach = _mm256_and_ps(reach,
                              _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(k + 1))));
    }
    int shadow = 0;
    if (K.shadows) shadow = ShadowLanes(px, mk[0], n, K.tbV, K.tau, K.unit);
    const int held = _mm256_movemask_ps(background);

    // A sole mode that the pixel owns keeps weight 1: only the mode moves.
    const __m256 sole =
        _mm256_and_ps(undecided, _mm256_and_ps(Equal(n, _mm256_set1_epi32(1)),
                                               Equal(owner, _mm256_setzero_si256())));
    const __m256 full = _mm256_andnot_ps(sole, undecided);
    __m256 soleMode[4] = {mk[0][0], mk[0][1], mk[0][2], mk[0][3]};
    OwnStep(soleMode, px, d2own, K.soleRho);

    // The full update, in every lane; kept where `full`. The owner and a new mode are
    // among the first P, so later modes only decay.
    __m256 nw[4], nm[P][4];
    for (int k = 0; k < kModes; ++k) {
        const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(k)));
        nw[k] = Sel(live, _mm256_sub_ps(_mm256_mul_ps(wk[k], K.keep), K.prior), wk[k]);
    }
    for (int k = 0; k < P; ++k)
        for (int j = 0; j < 4; ++j) nm[k][j] = mk[k][j];
    const __m256 owned = _mm256_castsi256_ps(_mm256_cmpgt_epi32(owner, _mm256_set1_epi32(-1)));
    const __m256i four = _mm256_set1_epi32(kModes);
    const __m256 room = _mm256_castsi256_ps(_mm256_cmpgt_epi32(four, n));
    // The mode a new one takes: the next free one, else the last.
    const __m256i fresh = _mm256_castps_si256(
        Sel(room, _mm256_castsi256_ps(n), _mm256_castsi256_ps(_mm256_set1_epi32(kModes - 1))));
    __m256i moved =
        _mm256_castps_si256(Sel(owned, _mm256_castsi256_ps(owner), _mm256_castsi256_ps(fresh)));
    __m256i count2 = _mm256_castps_si256(Sel(
        _mm256_andnot_ps(owned, room),
        _mm256_castsi256_ps(_mm256_add_epi32(n, _mm256_set1_epi32(1))), _mm256_castsi256_ps(n)));
    const __m256 pxVar = _mm256_set1_ps(kVarInit);
    for (int k = 0; k < P; ++k) {
        const __m256 isOwner = _mm256_and_ps(owned, Equal(owner, _mm256_set1_epi32(k)));
        const __m256 grown = _mm256_add_ps(nw[k], K.wAlphaV);
        __m256 own[4] = {nm[k][0], nm[k][1], nm[k][2], nm[k][3]};
        OwnStep(own, px, d2own, _mm256_min_ps(_mm256_div_ps(K.alphaV, grown), K.unit));
        const __m256 isNew = _mm256_andnot_ps(owned, Equal(fresh, _mm256_set1_epi32(k)));
        nw[k] = Sel(isOwner, grown, Sel(isNew, K.wAlphaV, nw[k]));
        nm[k][0] = Sel(isOwner, own[0], Sel(isNew, pxVar, nm[k][0]));
        for (int c = 0; c < 3; ++c)
            nm[k][1 + c] = Sel(isOwner, own[1 + c], Sel(isNew, px[c], nm[k][1 + c]));
    }
    // The moved mode rises past lighter ones.
    for (int k = P - 1; k > 0; --k) {
        const __m256 swap = _mm256_and_ps(Equal(moved, _mm256_set1_epi32(k)),
                                          _mm256_cmp_ps(nw[k], nw[k - 1], _CMP_GT_OQ));
        const __m256 a = nw[k], b = nw[k - 1];
        nw[k] = Sel(swap, b, a);
        nw[k - 1] = Sel(swap, a, b);
        for (int j = 0; j < 4; ++j) {
            const __m256 ma = nm[k][j], mb = nm[k - 1][j];
            nm[k][j] = Sel(swap, mb, ma);
            nm[k - 1][j] = Sel(swap, ma, mb);
        }
        moved = _mm256_castps_si256(
            Sel(swap, _mm256_castsi256_ps(_mm256_set1_epi32(k - 1)), _mm256_castsi256_ps(moved)));
    }
    // Modes of no weight at the end go; the rest are normalised.
    for (int k = kModes - 1; k >= 0; --k) {
        const __m256 drop = _mm256_and_ps(Equal(count2, _mm256_set1_epi32(k + 1)),
                                          _mm256_cmp_ps(nw[k], zero, _CMP_LE_OQ));
        count2 = _mm256_castps_si256(
            Sel(drop, _mm256_castsi256_ps(_mm256_set1_epi32(k)), _mm256_castsi256_ps(count2)));
    }
    __m256 total = zero;
    __m256 kept[4];
    for (int k = 0; k < kModes; ++k) {
        kept[k] = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count2, _mm256_set1_epi32(k)));
        total = Sel(kept[k], _mm256_add_ps(total, nw[k]), total);
    }
    const __m256 scale = _mm256_div_ps(K.unit, total);
    const __m256 normalise = _mm256_cmp_ps(total, zero, _CMP_GT_OQ);
    for (int k = 0; k < kModes; ++k)
        nw[k] = Sel(_mm256_and_ps(normalise, kept[k]), _mm256_mul_ps(nw[k], scale), nw[k]);

    // Kept in the undecided lanes only.
    for (int k = 0; k < P; ++k) {
        __m256 r[4];
        for (int j = 0; j < 4; ++j)
            r[j] = Sel(full, nm[k][j], k == 0 ? Sel(sole, soleMode[j], mk[k][j]) : mk[k][j]);
        StoreRecords8(m + k * plane, r);
    }
    for (int k = 0; k < kModes; ++k) wk[k] = Sel(full, nw[k], wk[k]);
    StoreRecords8(w, wk);
    alignas(32) int32_t counts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count2);
    const int fullLanes = _mm256_movemask_ps(full);
    for (int j = 0; j < 8; ++j) {
        if ((fullLanes >> j) & 1) count[j] = static_cast<uint8_t>(counts[j]);
        if (out[j] == kMaskBackground) continue;
        out[j] = (held >> j) & 1     ? kMaskBackground
                 : (shadow >> j) & 1 ? kMaskShadow
                                     : kMaskForeground;
    }
}

// PlanesOf8 for the undecided pixels of 8 from x that do not own their first mode, which the
// row pass has just read: the modes their learning test will read.
template <int C>
__attribute__((target("avx2"), noinline)) int ModesNeeded8(const uint8_t* src, const uint8_t* count,
                                                           const float* records, float tg,
                                                           const uint8_t* out, int x) {
    alignas(32) float values[3][8];
    __m256 px[3], mode0[4];
    Pixels8<C>(src + C * x, values, px);
    Records8(records + 4 * x, mode0);
    const __m256i n = Bytes8(count + x);
    const __m256i open32 = Bytes8(out + x);
    __m256 d2 = Distance2(px, mode0);
    const __m256 ownsFirst = OwnsFirst8(n, d2, _mm256_set1_ps(tg), mode0[0]);
    const __m256 undecided =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(open32, _mm256_setzero_si256()));
    return PlanesOf8(count, x, _mm256_movemask_ps(_mm256_andnot_ps(ownsFirst, undecided)));
}

// The learning frame's full test and update for the pixels of a three-value row that the row
// pass left undecided (1), 8 at a time (LearnGroup), reading only the modes a group can
// need. A run of 8 with fewer than kDense undecided pixels goes to `one`, the method's test
// of one pixel. Returns how far it worked (a multiple of 8); the rest is left to the method.
template <int C, class One>
__attribute__((target("avx2"))) int
LearnFullRowAvx2(const uint8_t* src, uint8_t* count, float* weights, float* records, size_t plane,
                 float tb, float tg, float alpha, float wAlpha, float soleRho, bool shadows,
                 uint8_t* out, int width, One&& one) {
    const LearnConstants K{_mm256_set1_ps(tb),
                           _mm256_set1_ps(tg),
                           _mm256_set1_ps(kShadowTau),
                           _mm256_set1_ps(1.0f),
                           _mm256_set1_ps(alpha),
                           _mm256_set1_ps(wAlpha),
                           _mm256_set1_ps(1.0f - wAlpha),
                           _mm256_set1_ps(alpha * kComplexityPrior),
                           _mm256_set1_ps(soleRho),
                           shadows};
    GroupsAhead ahead(out, width, [&](int at) {
        PrefetchGroup(weights, records, plane, at,
                      ModesNeeded8<C>(src, count, records, tg, out, at));
    });
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        if (Group8(out, x) == 0) continue;
        ahead.Next();
        if (!Dense8(out, x, one)) continue;
        float* w = weights + kModes * x;
        float* m = records + 4 * x;
        alignas(32) float values[3][8];
        __m256 px[3];
        Pixels8<C>(src + C * x, values, px);
        const __m256i n = Bytes8(count + x);
        const __m256i open32 = Bytes8(out + x);
        const __m256 undecided =
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(open32, _mm256_setzero_si256()));
        __m256 wk[4], mode0[4];
        Records8(w, wk);
        Records8(m, mode0);
        // The undecided lanes that own their first mode (they have one, within tg variances)
        // need no other.
        __m256 d2 = Distance2(px, mode0);
        const __m256 ownsFirst = OwnsFirst8(n, d2, K.tgV, mode0[0]);
        const int planes =
            PlanesOf8(count, x, _mm256_movemask_ps(_mm256_andnot_ps(ownsFirst, undecided)));
        uint8_t* c8 = count + x;
        uint8_t* o8 = out + x;
        switch (planes) {
        case 1: LearnGroup<1>(K, px, n, undecided, wk, mode0, w, m, plane, c8, o8); break;
        case 2: LearnGroup<2>(K, px, n, undecided, wk, mode0, w, m, plane, c8, o8); break;
        case 3: LearnGroup<3>(K, px, n, undecided, wk, mode0, w, m, plane, c8, o8); break;
        default: LearnGroup<4>(K, px, n, undecided, wk, mode0, w, m, plane, c8, o8); break;
        }
    }
    return x;
}

// The frozen model's full test (the method's own, step for step in floats) of 8 pixels on
// their first P modes: background when a mode within tb variances comes before the background
// share is reached, else shadow of the leading mode or foreground. P is 1 where no undecided
// lane has background modes beyond its first (its weights are then not needed either).
template <int P>
__attribute__((target("avx2"))) inline void
FrozenGroup(const __m256 (&px)[3], __m256i n, const float* w, const float* m, size_t plane,
            float tb, bool shadows, int& held, int& shadow) {
    const __m256 zero = _mm256_setzero_ps(), share = _mm256_set1_ps(kBackgroundShare),
                 tbV = _mm256_set1_ps(tb);
    __m256 wk[4], mode0[4];
    if (P > 1) Records8(w, wk); // the weights of 4 modes, like a record
    __m256 reach = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256()));
    __m256 background = zero, before = zero;
    for (int k = 0; k < P; ++k) {
        __m256 mk[4];
        Records8(m + k * plane, mk);
        if (k == 0)
            for (int j = 0; j < 4; ++j) mode0[j] = mk[j];
        __m256 d2 = Distance2(px, mk);
        const __m256 hit =
            _mm256_and_ps(_mm256_and_ps(reach, _mm256_cmp_ps(before, share, _CMP_LT_OQ)),
                          _mm256_cmp_ps(d2, _mm256_mul_ps(tbV, mk[0]), _CMP_LT_OQ));
        background = _mm256_or_ps(background, hit);
        if (k + 1 < P) {
            before = _mm256_add_ps(before, wk[k]);
            reach = _mm256_andnot_ps(_mm256_or_ps(hit, _mm256_cmp_ps(before, share, _CMP_GE_OQ)),
                                     reach);
            reach = _mm256_and_ps(
                reach, _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_set1_epi32(k + 1))));
        }
    }
    shadow = shadows
                 ? ShadowLanes(px, mode0, n, tbV, _mm256_set1_ps(kShadowTau), _mm256_set1_ps(1.0f))
                 : 0;
    held = _mm256_movemask_ps(background);
}

// Whether an undecided pixel of the 8 from x has background modes beyond its first.
inline bool MoreModes8(const uint8_t* out, const FrozenEntry* entries, int x) {
    for (int j = 0; j < 8; ++j)
        if (out[x + j] != kMaskBackground && (entries[x + j].code & kMoreModes)) return true;
    return false;
}

// The frozen model's full test for the pixels of a three-value row that the row pass left
// undecided (1), 8 at a time (FrozenGroup). `entries`, when given, are the compact entries,
// whose extras hold a pixel too and which tell the groups that need only their first modes.
// A run of 8 with fewer than kDense undecided pixels goes to `one`, the method's test of one
// pixel. Returns how far it labelled (a multiple of 8); the rest is left to the method.
template <int C, class One>
__attribute__((target("avx2"))) int
FrozenFullRowAvx2(const uint8_t* src, const uint8_t* count, const float* weights,
                  const float* records, size_t plane, float tb, bool shadows,
                  const FrozenEntry* entries, const FrozenEntry* extras, float scale, uint8_t* out,
                  int width, One&& one) {
    const auto firstOnly = [&](int at) { return entries && !MoreModes8(out, entries, at); };
    // Asks for what a group's test reads first: the extras of its pixels that have some,
    // else the first modes.
    GroupsAhead ahead(out, width, [&](int at) {
        Prefetch(count + at);
        const char* m = reinterpret_cast<const char*>(records + 4 * at);
        if (firstOnly(at)) {
            Prefetch(m);
            Prefetch(m + 64);
        } else if (entries) {
            const char* e = reinterpret_cast<const char*>(extras + (kModes - 1) * at);
            Prefetch(e);
            Prefetch(e + 64);
        } else {
            PrefetchGroup(weights, records, plane, at, kModes);
        }
    });
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        if (Group8(out, x) == 0) continue;
        ahead.Next();
        // The extras first: a pixel they hold is background, as the float test says too.
        if (entries) {
            for (int j = 0; j < 8; ++j) {
                const int i = x + j;
                if (out[i] == kMaskBackground || !(entries[i].code & kMoreModes)) continue;
                float one[3];
                for (int c = 0; c < 3; ++c) one[c] = src[C * i + c];
                if (ExtrasHold<3>(one, entries[i], extras + (kModes - 1) * i, kModes - 1, scale))
                    out[i] = kMaskBackground;
            }
        }
        if (!Dense8(out, x, one)) continue;
        alignas(32) float values[3][8];
        __m256 px[3];
        Pixels8<C>(src + C * x, values, px);
        const __m256i n = Bytes8(count + x);
        const float* w = weights + kModes * x;
        const float* m = records + 4 * x;
        int held, shadow;
        if (firstOnly(x))
            FrozenGroup<1>(px, n, w, m, plane, tb, shadows, held, shadow);
        else
            FrozenGroup<kModes>(px, n, w, m, plane, tb, shadows, held, shadow);
        for (int j = 0; j < 8; ++j) {
            if (out[x + j] == kMaskBackground) continue;
            out[x + j] = (held >> j) & 1     ? kMaskBackground
                         : (shadow >> j) & 1 ? kMaskShadow
                                             : kMaskForeground;
        }
    }
    return x;
}

// MOG2's limit for a mode is tb times its variance: the largest, tb times the largest
// variance, is 127 steps of root.
inline float FrozenScale(float tb) {
    return std::sqrt(tb * kVarMax) / 127.0f;
}

// A frozen pixel's first entry holds its leading mode as a box: the pixel is background where
// each value is less than `code & 127` levels from the rounded mean (0: nowhere). The box's
// corners pass Within's test of the mode's limit, which holds the pixel for the float model
// at the farthest its mean can be, so every pixel in the box passes too; its test is a few
// byte operations on the pixel's values. A box is narrower than the ball of Within's test,
// by the root of 3 for three values, but sensor noise rarely reaches its corners.
template <int D> FrozenEntry EncodeBox(const float* mean, float limit) {
    FrozenEntry e{};
    for (int c = 0; c < D; ++c) {
        const float rounded = std::clamp(std::nearbyint(mean[c]), 0.0f, 255.0f);
        if (!(std::fabs(mean[c] - rounded) <= 0.5f)) return e; // not a level, or NaN: no box
        e.mean[c] = static_cast<uint8_t>(rounded);
    }
    // Within's sum at a corner `levels` from the mean on every value.
    auto corner = [](int levels) {
        float far2 = 0;
        for (int c = 0; c < D; ++c) {
            const float d = static_cast<float>(levels) + 0.51f;
            far2 += d * d;
        }
        return far2;
    };
    int reach = 0; // the corners at reach - 1 levels pass
    if (limit > 0) reach = std::clamp(static_cast<int>(std::sqrt(limit / D)), 0, 127);
    while (reach > 0 && !(corner(reach - 1) < limit)) --reach;
    while (reach < 127 && corner(reach) < limit) ++reach;
    e.code = static_cast<uint8_t>(reach);
    return e;
}

// Whether a pixel's values are in its first entry's box.
template <int D> inline bool InBox(const uint8_t* px, const FrozenEntry& e) {
    bool in = true;
    for (int c = 0; c < D; ++c) in &= std::abs(int{px[c]} - int{e.mean[c]}) < (e.code & 0x7F);
    return in;
}

// A row of a frozen frame against the boxes of the first two background modes (`first`,
// `second`; the second's code 0 where there is none): background where one holds the pixel,
// otherwise undecided (1, no label value).
template <int D, int C>
inline __attribute__((always_inline)) void
BoxRowBody(const uint8_t* __restrict src, const FrozenEntry* __restrict first,
           const FrozenEntry* __restrict second, uint8_t* __restrict out, int from, int width) {
    for (int x = from; x < width; ++x) {
        const uint8_t* px = src + C * x;
        out[x] = InBox<D>(px, first[x]) || InBox<D>(px, second[x]) ? kMaskBackground : uint8_t{1};
    }
}

// The lanes (32 bits each) of 8 pixels (as Lanes8 gives them) that their boxes `e` hold.
__attribute__((target("avx2"))) inline __m256i InBox8(__m256i px, const FrozenEntry* e) {
    // The code to the first three bytes of its lane.
    const __m256i codes =
        _mm256_setr_epi8(3, 3, 3, -128, 7, 7, 7, -128, 11, 11, 11, -128, 15, 15, 15, -128, 3, 3, 3,
                         -128, 7, 7, 7, -128, 11, 11, 11, -128, 15, 15, 15, -128);
    const __m256i entry = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e));
    const __m256i apart = _mm256_sub_epi8(_mm256_max_epu8(px, entry), _mm256_min_epu8(px, entry));
    const __m256i reach =
        _mm256_and_si256(_mm256_shuffle_epi8(entry, codes), _mm256_set1_epi8(0x7F));
    // Above 0 in every byte where the value is inside the box; the fourth byte set.
    const __m256i room = _mm256_or_si256(_mm256_subs_epu8(reach, apart),
                                         _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_cmpeq_epi32(_mm256_cmpeq_epi8(room, zero), zero);
}

// BoxRowBody for three values a pixel, 32 pixels at a time in byte operations.
template <int C>
__attribute__((target("avx2"))) void BoxRowAvx2(const uint8_t* src, const FrozenEntry* first,
                                                const FrozenEntry* second, uint8_t* out,
                                                int width) {
    int x = 0;
    for (; x + 32 + kLanesTail<C> <= width; x += 32) {
        __m256i held[4];
        for (int j = 0; j < 4; ++j) {
            const int at = x + 8 * j;
            const __m256i px = Lanes8<C>(src + C * at);
            held[j] = _mm256_or_si256(InBox8(px, first + at), InBox8(px, second + at));
        }
        // Lanes to bytes in pixel order.
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(_mm256_packs_epi32(held[0], held[1]),
                                                           _mm256_packs_epi32(held[2], held[3])),
                                        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_andnot_si256(bytes, _mm256_set1_epi8(1)));
    }
    BoxRowBody<3, C>(src, first, second, out, x, width);
}

template <int D, int C>
__attribute__((target("avx2"))) void
BoxRowAvx2Compiled(const uint8_t* src, const FrozenEntry* first, const FrozenEntry* second,
                   uint8_t* out, int width) {
    BoxRowBody<D, C>(src, first, second, out, 0, width);
}

template <int D, int C>
void BoxRow(const uint8_t* src, const FrozenEntry* first, const FrozenEntry* second, uint8_t* out,
            int width) {
    if constexpr (D == 3 && C >= 3) {
        if (Avx2Available()) return BoxRowAvx2<C>(src, first, second, out, width);
    } else {
        if (Avx2Available()) return BoxRowAvx2Compiled<D, C>(src, first, second, out, width);
    }
    BoxRowBody<D, C>(src, first, second, out, 0, width);
}

// Fills a row's entries from the float model: `count` modes a pixel, its weights in groups
// of kModes, mode k's records (variance, then mean) `plane` floats after mode 0's. The
// background modes are those the frozen test tries: a sole mode, or the first ones until
// their weights reach the background share; the first is a box (EncodeBox), the further ones
// entries of FrozenScale(tb), and the second a box too in `second` (code 0 where there is none).
template <int D>
void BuildFrozenRow(const uint8_t* count, const float* weights, const float* records, size_t plane,
                    float tb, FrozenEntry* entries, FrozenEntry* second, FrozenEntry* extras,
                    int width) {
    constexpr int R = 1 + D;
    const float scale = FrozenScale(tb);
    auto encode = [&](const float* m) { return EncodeEntry<D>(m + 1, tb * m[0], scale); };
    for (int x = 0; x < width; ++x) {
        const int n = count[x];
        const float* w = weights + static_cast<size_t>(kModes) * x;
        const float* m = records + static_cast<size_t>(R) * x;
        entries[x] = n > 0 ? EncodeBox<D>(m + 1, tb * m[0]) : FrozenEntry{};
        second[x] = FrozenEntry{};
        float before = n > 1 ? w[0] : kBackgroundShare;
        int k = 1;
        for (; k < n && before < kBackgroundShare; ++k) {
            extras[(kModes - 1) * x + k - 1] = encode(m + k * plane);
            if (k == 1) second[x] = EncodeBox<D>(m + plane + 1, tb * m[plane]);
            before += w[k];
        }
        if (k > 1) {
            entries[x].code |= kMoreModes;
            for (; k < kModes; ++k) extras[(kModes - 1) * x + k - 1] = FrozenEntry{};
        }
    }
}

} // namespace ombrix::mog2
