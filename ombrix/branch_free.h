// Selections for row loops that the compiler turns into vector code. A conditional
// expression on floats (`c ? a : b`, std::min, std::clamp) can come out of the optimiser as
// a branch with part of the arithmetic moved into it, and a loop with a branch is left
// scalar; these select bit patterns instead, so every value is computed on every pixel and
// blended, with the same result as the conditional expression.
#pragma once

#include <bit>
#include <cstdint>

namespace ombrix {

// `a` when `pick`, else `b`.
inline float Pick(bool pick, float a, float b) {
    const uint32_t keep = 0u - static_cast<uint32_t>(pick);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & keep) |
                                (std::bit_cast<uint32_t>(b) & ~keep));
}

// std::min(a, b) and std::max(a, b) (the first argument where neither is smaller or larger).
inline float PickMin(float a, float b) {
    return Pick(b < a, b, a);
}
inline float PickMax(float a, float b) {
    return Pick(a < b, b, a);
}

// std::clamp(v, lo, hi).
inline float PickClamp(float v, float lo, float hi) {
    return Pick(v < lo, lo, Pick(hi < v, hi, v));
}

} // namespace ombrix
