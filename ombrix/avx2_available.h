// Whether the processor runs the AVX2 copies of the row loops: asked once, for every loop.
#pragma once

namespace ombrix {

inline bool Avx2Available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

} // namespace ombrix
