// A frozen background model in compact form, for methods whose background test holds at
// least the pixels "within a squared distance of a mean": each pixel's first background component
// in 4 bytes (its mean rounded to whole levels, and a code for a lower bound of that squared
// distance), so that a frozen frame reads a few bytes a pixel instead of the float model. A pixel
// the entries cannot decide is left to the method's own test, which gives the same answer wherever
// the entries give one.
#pragma once

#include "ombrix/avx2_available.h"
#include "ombrix/frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ombrix {

// A component's entry: the limit is ((code & 127) * scale) squared, 0 when the component
// cannot be tested so. In a pixel's first entry, kMoreModes says that further background
// components follow in the pixel's extras (code 0 where none).
struct FrozenEntry {
    uint8_t mean[3];
    uint8_t code;
};
inline constexpr uint8_t kMoreModes = 0x80;

inline float FrozenLimit(uint8_t code, float scale) {
    const float root = static_cast<float>(code & 0x7F) * scale;
    return root * root;
}

// The entry of a component with `D` means and squared-distance `limit`: the code is the
// largest whose limit does not exceed it (larger limits than 127 steps keep 127).
template <int D> FrozenEntry EncodeEntry(const float* mean, float limit, float scale) {
    int code = std::min(127, static_cast<int>(std::sqrt(std::max(limit, 0.0f)) / scale));
    while (code > 0 && FrozenLimit(static_cast<uint8_t>(code), scale) > limit) --code;
    FrozenEntry e{};
    for (int c = 0; c < D; ++c) {
        const float rounded = std::clamp(std::nearbyint(mean[c]), 0.0f, 255.0f);
        e.mean[c] = static_cast<uint8_t>(rounded);
        if (!(std::fabs(mean[c] - rounded) <= 0.5f)) code = 0;
    }
    e.code = static_cast<uint8_t>(code);
    return e;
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
// otherwise undecided (1, no label value).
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

// Built twice: for the baseline and for AVX2 (without FMA, so that both give the same sums).
template <int D, int C>
__attribute__((target("avx2"))) void FrozenRowAvx2(const uint8_t* src, const FrozenEntry* entries,
                                                   float scale, uint8_t* out, int width) {
    FrozenRowBody<D, C>(src, entries, scale, out, width);
}

template <int D, int C>
void FrozenRow(const uint8_t* src, const FrozenEntry* entries, float scale, uint8_t* out,
               int width) {
    if (Avx2Available())
        FrozenRowAvx2<D, C>(src, entries, scale, out, width);
    else
        FrozenRowBody<D, C>(src, entries, scale, out, width);
}

// An undecided pixel's further background components (`count` extras): true when one holds
// it.
template <int D>
inline bool ExtrasHold(const float* px, const FrozenEntry& first, const FrozenEntry* extras,
                       int count, float scale) {
    if (!(first.code & kMoreModes)) return false;
    for (int k = 0; k < count; ++k)
        if (Within<D>(px, extras[k], scale)) return true;
    return false;
}

// The first pixel at or after x that a row pass left undecided (or width): decided ones
// are passed over eight at a time.
inline int NextUndecided(const uint8_t* out, int x, int width) {
    uint64_t eight;
    while (x + 8 <= width && (std::memcpy(&eight, out + x, 8), eight == 0)) x += 8;
    while (x < width && out[x] == kMaskBackground) ++x;
    return x;
}

} // namespace ombrix
