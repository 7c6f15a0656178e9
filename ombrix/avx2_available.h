// Whether the processor runs the AVX2 copies of the row loops: asked once, for every loop.
// Tests can turn the copies off, to compare them with the portable loops.
#pragma once

#include <atomic>

namespace ombrix {

inline std::atomic<bool> avx2Allowed{true};

inline bool Avx2Available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available && avx2Allowed.load(std::memory_order_relaxed);
}

// Whether Avx2Available may say yes from now on. Meant for tests; not reachable through the
// module.
inline void AllowAvx2(bool on) {
    avx2Allowed.store(on, std::memory_order_relaxed);
}

} // namespace ombrix
