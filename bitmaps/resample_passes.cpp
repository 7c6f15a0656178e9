/*
 * Wraps the portable build of the row functions in a table and returns either that table or the
 * AVX2 one, asking the processor only once, on the first call.
 */
#include "bitmaps/resample_passes.h"

#include <algorithm>
#include <cstdint>

namespace vistrel {

namespace portable_passes {
#include "bitmaps/resample_passes.inc"

const TVXResamplePasses kPasses = {
    {HorizontalPlain<1>, HorizontalPlain<3>, HorizontalPlain<4>},
    VerticalPlain,
};
} // namespace portable_passes

namespace avx2_passes {
extern const TVXResamplePasses kPasses;
} // namespace avx2_passes

const TVXResamplePasses& ResamplePasses(bool portable) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !portable ? avx2_passes::kPasses : portable_passes::kPasses;
}

} // namespace vistrel
