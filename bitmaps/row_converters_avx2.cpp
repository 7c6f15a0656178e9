// The conversion matrix's row functions compiled for AVX2: the same plain loops, which
// the compiler vectorises 32 bytes wide. Chosen at run time when the processor has AVX2.
#include "bitmaps/quantizer.h"
#include "bitmaps/row_converters.h"

#include <cstring>
#include <immintrin.h>

// Every function defined below, and only those, is compiled for AVX2; the headers above
// keep the baseline, so no shared inline function comes out with AVX2 instructions. GCC
// takes the target pragma, clang the same target attribute pushed onto each function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#define VX_ROWS_AVX2 1

namespace vistrel::avx2_rows {
#include "bitmaps/row_kernels.inc"
} // namespace vistrel::avx2_rows

#if defined(__clang__)
#pragma clang attribute pop
#endif
