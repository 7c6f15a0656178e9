// The row loops of the adaptive mixture (MOG2) that the compiler turns into vector code, and
// the frozen model in compact form.
//
// Most pixels of a camera picture are still: one mode holds them. StillRow decides those in
// one branch-free pass over a row of the float model (and, when learning, moves their mode),
// leaving the rest to the method's full test. Once the model is frozen, FrozenEntry keeps
// what the background test of each pixel needs in 4 bytes (and 12 more for a pixel whose
// background spans several modes), so a frozen frame reads a quarter of the bytes.
#pragma once

#include "ombrix/frame.h"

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
            // The same steps as the full path's update of a sole mode.
            const float v = std::clamp(m[0] + rho * (d2 - m[0]), kVarMin, kVarMax);
            for (int c = 0; c < D; ++c) {
                const float moved = m[1 + c] + rho * (px[c] - m[1 + c]);
                m[1 + c] = still ? moved : m[1 + c];
            }
            m[0] = still ? v : m[0];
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
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        StillRowAvx2<D, C, Learn>(src, count, records, limit, rho, out, width);
    else
        StillRowBody<D, C, Learn>(src, count, records, limit, rho, out, width);
}

// A frozen pixel's background mode in 4 bytes: the mean rounded to whole levels and a code
// for a lower bound of the squared distance within which the pixel is background by that
// mode, ((code & 127) * scale) squared; 0 when no mode of the pixel can be tested so. In a
// pixel's first entry, kMoreModes says that further background modes follow in its row of
// extras (kModes - 1 entries a pixel, code 0 where none).
struct FrozenEntry {
    uint8_t mean[3];
    uint8_t code;
};
inline constexpr uint8_t kMoreModes = 0x80;

// The code's step: the largest limit, tb times the largest variance, is 127 steps of root.
inline float FrozenScale(float tb) {
    return std::sqrt(tb * kVarMax) / 127.0f;
}
inline float FrozenLimit(uint8_t code, float scale) {
    const float root = static_cast<float>(code & 0x7F) * scale;
    return root * root;
}

// The entry of one mode (record: variance, then mean).
template <int D> FrozenEntry EncodeMode(const float* m, float tb, float scale) {
    const float limit = tb * m[0];
    int code = std::min(127, static_cast<int>(std::sqrt(limit) / scale));
    while (code > 0 && FrozenLimit(static_cast<uint8_t>(code), scale) > limit) --code;
    FrozenEntry e{};
    for (int c = 0; c < D; ++c) {
        const float rounded = std::clamp(std::nearbyint(m[1 + c]), 0.0f, 255.0f);
        e.mean[c] = static_cast<uint8_t>(rounded);
        if (!(std::fabs(m[1 + c] - rounded) <= 0.5f)) code = 0;
    }
    e.code = static_cast<uint8_t>(code);
    return e;
}

// Fills a row's entries from the float model: `count` modes a pixel, its weights in groups
// of kModes, mode k's records `plane` floats after mode 0's. The background modes are those
// the frozen test tries: a sole mode, or the first ones until their weights reach the
// background share.
template <int D>
void BuildFrozenRow(const uint8_t* count, const float* weights, const float* records, size_t plane,
                    float tb, FrozenEntry* entries, FrozenEntry* extras, int width) {
    constexpr int R = 1 + D;
    const float scale = FrozenScale(tb);
    for (int x = 0; x < width; ++x) {
        const int n = count[x];
        const float* w = weights + static_cast<size_t>(kModes) * x;
        const float* m = records + static_cast<size_t>(R) * x;
        entries[x] = n > 0 ? EncodeMode<D>(m, tb, scale) : FrozenEntry{};
        float before = n > 1 ? w[0] : kBackgroundShare;
        int k = 1;
        for (; k < n && before < kBackgroundShare; ++k) {
            extras[(kModes - 1) * x + k - 1] = EncodeMode<D>(m + k * plane, tb, scale);
            before += w[k];
        }
        if (k > 1) {
            entries[x].code |= kMoreModes;
            for (; k < kModes; ++k) extras[(kModes - 1) * x + k - 1] = FrozenEntry{};
        }
    }
}

// Whether pixel `px` is within an entry's limit even at the farthest the float mean can be
// (half a level further on every channel, and a little more to cover rounding); the float
// model's own test then says background too.
template <int D> inline bool Within(const float* px, const FrozenEntry& e, float scale) {
    float far2 = 0;
    for (int c = 0; c < D; ++c) {
        const float d = std::fabs(px[c] - static_cast<float>(e.mean[c])) + 0.51f;
        far2 += d * d;
    }
    return far2 < FrozenLimit(e.code, scale);
}

// A row of a frozen frame against the first entries: background where one holds the pixel,
// otherwise undecided (1) for the extras or the full test.
template <int D, int C>
inline __attribute__((always_inline)) void
FrozenRowBody(const uint8_t* __restrict src, const FrozenEntry* __restrict entries, float scale,
              uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        float px[D];
        for (int c = 0; c < D; ++c) px[c] = static_cast<float>(src[C * x + c]);
        out[x] = Within<D>(px, entries[x], scale) ? kMaskBackground : uint8_t{1};
    }
}

template <int D, int C>
__attribute__((target("avx2"))) void FrozenRowAvx2(const uint8_t* src, const FrozenEntry* entries,
                                                   float scale, uint8_t* out, int width) {
    FrozenRowBody<D, C>(src, entries, scale, out, width);
}

template <int D, int C>
void FrozenRow(const uint8_t* src, const FrozenEntry* entries, float scale, uint8_t* out,
               int width) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        FrozenRowAvx2<D, C>(src, entries, scale, out, width);
    else
        FrozenRowBody<D, C>(src, entries, scale, out, width);
}

// An undecided pixel's further background modes: true when one holds it.
template <int D>
inline bool ExtrasHold(const float* px, const FrozenEntry& first, const FrozenEntry* extras,
                       float scale) {
    if (!(first.code & kMoreModes)) return false;
    for (int k = 0; k < kModes - 1; ++k)
        if (Within<D>(px, extras[k], scale)) return true;
    return false;
}

} // namespace ombrix::mog2
