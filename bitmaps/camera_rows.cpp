/*
 * Turns raw camera frames into vx24RGB bitmap rows. A caller first passes the frame to
 * CameraFrameFits, since ConvertCameraFrame follows the frame's offsets and strides unchecked. The
 * conversion then picks one row function for the format and calls it for each row, in bands, with
 * pointers into the planes and the frame's fixed-point YUV matrix. The row functions come from a
 * kernel source included under a namespace here, with the scalar cell table behind it.
 */
#include "bitmaps/camera_rows.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/row_bands.h"

#include <cmath>
#include <cstring>

namespace vistrel {

namespace scalar_camera_rows {
namespace {
// Has to be defined before the include below, in the same namespace. The AVX2 unit defines its own
// function of this name, so the one kernel source serves both.
const TVXCellTable& RowCells() {
    return scalar_rows::CellTable();
}
} // namespace
#include "bitmaps/camera_kernels.inc"
} // namespace scalar_camera_rows

// Built at a thread's first call and destroyed with the thread, so the reference must not outlive
// it or be passed to another thread.
TVXRowContext& PlainRowContext() {
    thread_local TVXRowContext context;
    return context;
}

// The three luma weights sum to 1, which yields green; kr + kb must stay below 1 because kg is a
// divisor. For BT.601 limited, y = 255 / 219 x 8192 rounds to 9539 and rv to 13075. gu and gv are
// stored positive and subtracted by the row functions.
TVXYuvMatrix YuvMatrix(double kr, double kb, bool fullRange) {
    const double kg = 1.0 - kr - kb;
    const double ys = fullRange ? 1.0 : 255.0 / 219.0, cs = fullRange ? 1.0 : 255.0 / 224.0;
    const auto fixed = [](double v) {
        return static_cast<int32_t>(std::lround(v * (1 << kYuvFractionBits)));
    };
    TVXYuvMatrix m;
    m.y = fixed(ys);
    m.yOffset = fullRange ? 0 : 16;
    m.rv = fixed(cs * 2.0 * (1.0 - kr));
    m.gu = fixed(cs * 2.0 * (1.0 - kb) * kb / kg);
    m.gv = fixed(cs * 2.0 * (1.0 - kr) * kr / kg);
    m.bu = fixed(cs * 2.0 * (1.0 - kb));
    return m;
}

TVXYuvMatrix Bt601Limited() {
    return YuvMatrix(0.299, 0.114, false);
}

namespace {

// Bytes a row of plane p reads and the rows plane p has, for a frame of width x height.
struct TPlaneExtent {
    int64_t rowBytes = 0;
    int64_t rows = 0;
};

TPlaneExtent PlaneExtent(TVXCameraFormat format, int plane, int width, int height) {
    // Chroma counts round up, so an odd last column or row still has its sample. A 5 x 3 I420
    // frame has chroma planes of 3 bytes by 2 rows; a YUY2 row of 5 pixels reads 12 bytes. The
    // 64-bit type keeps 4 * w from overflowing.
    const int64_t w = width, h = height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
    case TVXCameraFormat::BGRx: return {4 * w, h};
    case TVXCameraFormat::BGR: return {3 * w, h};
    case TVXCameraFormat::GRAY8: return {w, h};
    case TVXCameraFormat::YUY2:
    case TVXCameraFormat::UYVY: return {4 * cw, h};
    case TVXCameraFormat::NV12: return plane == 0 ? TPlaneExtent{w, h} : TPlaneExtent{2 * cw, ch};
    case TVXCameraFormat::I420:
    case TVXCameraFormat::YV12: return plane == 0 ? TPlaneExtent{w, h} : TPlaneExtent{cw, ch};
    case TVXCameraFormat::Unknown: break;
    }
    return {};
}

bool Subsampled420(TVXCameraFormat format) {
    return format == TVXCameraFormat::NV12 || format == TVXCameraFormat::I420 ||
           format == TVXCameraFormat::YV12;
}

} // namespace

int CameraPlaneCount(TVXCameraFormat format) {
    switch (format) {
    case TVXCameraFormat::Unknown: return 0;
    case TVXCameraFormat::NV12: return 2;
    case TVXCameraFormat::I420:
    case TVXCameraFormat::YV12: return 3;
    default: return 1;
    }
}

bool CameraFrameFits(const TVXCameraFrame& frame) {
    const int planes = CameraPlaneCount(frame.format);
    if (planes == 0 || frame.width <= 0 || frame.height <= 0 || !frame.data || frame.size <= 0)
        return false;
    for (int p = 0; p < planes; ++p) {
        const TPlaneExtent e = PlaneExtent(frame.format, p, frame.width, frame.height);
        const int64_t offset = frame.offset[p], stride = frame.stride[p];
        if (offset < 0 || stride < e.rowBytes) return false;
        // offset + stride * (rows - 1) + rowBytes <= size, without overflow.
        if (offset > frame.size || e.rowBytes > frame.size - offset) return false;
        // The last row needs only its own bytes, not a full stride: GRAY8 of 4 x 3 with stride 8
        // fits in 20 bytes. The test on rows also keeps the divisor from being zero.
        if (e.rows > 1 && stride > (frame.size - offset - e.rowBytes) / (e.rows - 1)) return false;
    }
    return true;
}

// Asking for Avx2 outright skips the processor test, so do it only where AVX2 is known to be
// present; Best tests first and falls back to the scalar rows.
TVXCameraRowConverter CameraRowConverter(TVXCameraFormat format, TVXRowKernels kernels) {
    if (kernels == TVXRowKernels::Avx2 ||
        (kernels == TVXRowKernels::Best && Avx2RowKernelsAvailable()))
        return avx2_camera_rows::Converter(format);
    return scalar_camera_rows::Converter(format);
}

void ConvertCameraFrame(const TVXCameraFrame& frame, TVXBitmap& target) {
    const TVXCameraRowConverter convert = CameraRowConverter(frame.format);
    if (!convert) return;
    const int planes = CameraPlaneCount(frame.format);
    const bool halfRows = Subsampled420(frame.format);
    const int64_t used = int64_t{3} * frame.width;
    // The target's rows must hold at least 3 x width bytes, or this difference would wrap to a
    // huge size.
    const auto padding = static_cast<size_t>(target.RowBytes() - used);
    TVXAccessScope write(target, 2);
    // Rows in the frame's memory order: reading the frame forwards lets the processor fetch
    // ahead, which measured faster than writing a bottom-up target forwards while the
    // frame's rows step back (BGRx and YUY2 alike).
    RunBands(frame.height,
             BalancedBandCount(int64_t{frame.width} * frame.height, target.IsContiguous()),
             [&](int first, int last) {
                 // Entries for planes the format lacks keep pointing at the start of the data.
                 const uint8_t* rows[3] = {frame.data, frame.data, frame.data};
                 for (int r = first; r < last; ++r) {
                     for (int p = 0; p < planes; ++p) {
                         // Rows 0 and 1 share chroma row 0. In a frame of 5 rows the last one, row
                         // 4, reads chroma row 2, which exists because the count rounds up.
                         const int64_t row = p > 0 && halfRows ? r / 2 : r;
                         rows[p] = frame.data + frame.offset[p] + row * frame.stride[p];
                     }
                     uint8_t* t = target.RowPointer(r);
                     convert(rows, t, frame.width, frame.matrix);
                     if (padding > 0) std::memset(t + used, 0, padding);
                 }
             });
}

} // namespace vistrel
