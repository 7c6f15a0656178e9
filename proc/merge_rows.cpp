#include "proc/merge_rows.h"

#include "bitmaps/resample_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vistrel {
namespace {

constexpr int kRun = 512;  // pixels whose weights are widened at a time, on the stack
constexpr int kBlock = 64; // pixels the mask is looked at in for copies

// Widening of mask bytes to one weight per colour byte, 16 pixels per three shuffles.
struct ShuffleWiden {
    __attribute__((target("ssse3"))) static int Run(const uint8_t* mask, uint8_t* weights,
                                                    int count) {
        const __m128i p0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
        const __m128i p1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
        const __m128i p2 =
            _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
        int i = 0;
        for (; i + 16 <= count; i += 16) {
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
            auto* w = reinterpret_cast<__m128i*>(weights + 3 * i);
            _mm_storeu_si128(w, _mm_shuffle_epi8(m, p0));
            _mm_storeu_si128(w + 1, _mm_shuffle_epi8(m, p1));
            _mm_storeu_si128(w + 2, _mm_shuffle_epi8(m, p2));
        }
        return i;
    }
};

// Leaves every pixel to the plain loop.
struct PlainWiden {
    static int Run(const uint8_t*, uint8_t*, int) { return 0; }
};

// What a block of kBlock mask bytes asks for.
enum class Block { Under, Over, Mixed };
template <typename = void>
inline __attribute__((always_inline)) Block Classify(const uint8_t* __restrict m, int n) {
    uint8_t any = 0, all = 255;
    for (int i = 0; i < n; ++i) {
        any |= m[i];
        all &= m[i];
    }
    return any == 0 ? Block::Under : all == 255 ? Block::Over : Block::Mixed;
}

// The blend is one plain loop over bytes in 16-bit arithmetic (the largest blend, 255 * 255,
// fits) that the compiler vectorises for the instruction set of the function it is
// inlined into. In place, the target row is read as the row under; otherwise `under` is a
// separate row, and every pointer can be taken as unaliased.
template <typename Widen, bool InPlace>
inline __attribute__((always_inline)) void
BlendRun(uint8_t* __restrict t, const uint8_t* __restrict u, const uint8_t* __restrict s,
         const uint8_t* __restrict m, int n) {
    uint8_t weights[kRun * 3];
    for (int i = Widen::Run(m, weights, n); i < n; ++i) {
        weights[3 * i] = m[i];
        weights[3 * i + 1] = m[i];
        weights[3 * i + 2] = m[i];
    }
    if (InPlace) u = t;
    for (int i = 0; i < 3 * n; ++i) {
        const uint16_t w = weights[i];
        const uint16_t blend = static_cast<uint16_t>((255 - w) * u[i] + w * s[i]);
        t[i] = static_cast<uint8_t>(Div255(blend));
    }
}

// Blocks of the mask wholly under (0) or wholly over (255) are copies, or nothing in place:
// most of a camera's picture is one or the other. Runs of like blocks go together, blended
// runs up to kRun pixels at a time.
template <typename Widen, bool InPlace>
inline __attribute__((always_inline)) void
MergeRowBody(uint8_t* __restrict target, const uint8_t* __restrict under,
             const uint8_t* __restrict source, const uint8_t* __restrict mask, int count) {
    int start = 0;
    while (start < count) {
        const Block kind = Classify(mask + start, std::min(kBlock, count - start));
        int end = std::min(start + kBlock, count);
        while (end < count && end - start < kRun &&
               Classify(mask + end, std::min(kBlock, count - end)) == kind)
            end = std::min(end + kBlock, count);
        const size_t at = 3 * static_cast<size_t>(start),
                     bytes = 3 * static_cast<size_t>(end - start);
        if (kind == Block::Mixed)
            BlendRun<Widen, InPlace>(target + at, InPlace ? nullptr : under + at, source + at,
                                     mask + start, end - start);
        else if (kind == Block::Over)
            std::memcpy(target + at, source + at, bytes);
        else if (!InPlace)
            std::memcpy(target + at, under + at, bytes);
        start = end;
    }
}

template <typename Widen>
inline __attribute__((always_inline)) void
MergeRowEither(uint8_t* t, const uint8_t* u, const uint8_t* s, const uint8_t* m, int count) {
    if (u == t)
        MergeRowBody<Widen, true>(t, nullptr, s, m, count);
    else
        MergeRowBody<Widen, false>(t, u, s, m, count);
}

__attribute__((target("arch=x86-64-v4"))) void
MergeRowV4(uint8_t* t, const uint8_t* u, const uint8_t* s, const uint8_t* m, int count) {
    MergeRowEither<ShuffleWiden>(t, u, s, m, count);
}

__attribute__((target("avx2"))) void MergeRowAvx2(uint8_t* t, const uint8_t* u, const uint8_t* s,
                                                  const uint8_t* m, int count) {
    MergeRowEither<ShuffleWiden>(t, u, s, m, count);
}

// Whether the processor runs the x86-64-v4 build. Clang's builtin knows no level names: it
// is asked for AVX-512's five subsets and the x86-64-v3 features it can name (processors
// with all five have the rest of v3 too).
bool HasX8664V4() {
#if defined(__clang__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
#else
    return __builtin_cpu_supports("x86-64-v4");
#endif
}

} // namespace

std::vector<TVXMergeRowBuild> MergeRowBuilds() {
    __builtin_cpu_init();
    std::vector<TVXMergeRowBuild> builds;
    if (HasX8664V4()) builds.push_back({"x86-64-v4", MergeRowV4});
    if (__builtin_cpu_supports("avx2")) builds.push_back({"avx2", MergeRowAvx2});
    builds.push_back({"baseline", MergeRowPortable});
    return builds;
}

void MergeRow(uint8_t* target, const uint8_t* under, const uint8_t* source, const uint8_t* mask,
              int count) {
    static const MergeRowFn chosen = MergeRowBuilds().front().merge;
    chosen(target, under, source, mask, count);
}

void MergeRowPortable(uint8_t* target, const uint8_t* under, const uint8_t* source,
                      const uint8_t* mask, int count) {
    MergeRowEither<PlainWiden>(target, under, source, mask, count);
}

} // namespace vistrel
