// The camera frames' row functions compiled for AVX2, with the YUV rows sixteen pixels at
// a time in AVX2 intrinsics. Chosen at run time when the processor has AVX2.
#include "bitmaps/camera_rows.h"

#include <cstring>
#include <immintrin.h>

// Every function defined below, and only those, is compiled for AVX2 (see
// row_converters_avx2.cpp).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#define VX_CAMERA_ROWS_AVX2 1

namespace vistrel::avx2_camera_rows {
namespace {
const TVXCellTable& RowCells() {
    return avx2_rows::CellTable();
}
} // namespace
#include "bitmaps/camera_kernels.inc"
} // namespace vistrel::avx2_camera_rows

#if defined(__clang__)
#pragma clang attribute pop
#endif
