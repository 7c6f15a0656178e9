#include "proc/merge_rows.h"

#include "bitmaps/resample_rows.h"

#include <algorithm>

namespace vistrel {
namespace {

// The mask is widened to one weight per byte in short runs on the stack, so the blend itself
// is one plain loop over bytes in 16-bit arithmetic (the largest blend, 255 * 255, fits)
// that the compiler vectorises.
inline __attribute__((always_inline)) void MergeRowBody(uint8_t* __restrict target,
                                                        const uint8_t* __restrict source,
                                                        const uint8_t* __restrict mask, int count) {
    constexpr int kRun = 512;
    uint8_t weights[kRun * 3];
    for (int start = 0; start < count; start += kRun) {
        const int n = std::min(kRun, count - start);
        const uint8_t* m = mask + start;
        for (int i = 0; i < n; ++i) {
            weights[3 * i] = m[i];
            weights[3 * i + 1] = m[i];
            weights[3 * i + 2] = m[i];
        }
        uint8_t* t = target + 3 * start;
        const uint8_t* s = source + 3 * start;
        for (int i = 0; i < 3 * n; ++i) {
            const uint16_t w = weights[i];
            const uint16_t blend = static_cast<uint16_t>((255 - w) * t[i] + w * s[i]);
            t[i] = static_cast<uint8_t>(Div255(blend));
        }
    }
}

} // namespace

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void
MergeRow(uint8_t* target, const uint8_t* source, const uint8_t* mask, int count) {
    MergeRowBody(target, source, mask, count);
}

void MergeRowPortable(uint8_t* target, const uint8_t* source, const uint8_t* mask, int count) {
    MergeRowBody(target, source, mask, count);
}

} // namespace vistrel
