// The conversion matrix's row functions compiled for AVX2: the same plain loops, which
// the compiler vectorises 32 bytes wide. Chosen at run time when the processor has AVX2.
#include "bitmaps/quantizer.h"
#include "bitmaps/row_converters.h"

#include <cstring>
#include <immintrin.h>

#pragma GCC target("avx2")
#define VX_ROWS_AVX2 1

namespace vistrel::avx2_rows {
#include "bitmaps/row_kernels.inc"
} // namespace vistrel::avx2_rows
