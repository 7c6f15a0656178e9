// Camera frames straight into vx24RGB rows: the raw formats a capture device or a decoder
// delivers (packed and planar YUV, BGRx, BGR, gray), each row converted once by a row
// function, the rows in bands over the cores. YUV is turned to RGB by the frame's own
// matrix (BT.601, BT.709, ... in limited or full range), with each chroma sample serving
// the two pixels (and, for 4:2:0, the two rows) it covers.
#pragma once

#include "bitmaps/row_converters.h"

#include <cstdint>

namespace vistrel {

class TVXBitmap;

enum class TVXCameraFormat : uint8_t {
    Unknown,
    BGRx,  // blue, green, red, unused byte
    BGR,   // blue, green, red
    GRAY8, // one luma byte
    YUY2,  // packed 4:2:2: Y0 U Y1 V
    UYVY,  // packed 4:2:2: U Y0 V Y1
    NV12,  // 4:2:0: a Y plane, then one plane of U V pairs
    I420,  // 4:2:0: Y, U and V planes
    YV12,  // 4:2:0: Y, V and U planes
};

// YUV to RGB in fixed point with kYuvFractionBits fraction bits: R = y (Y - yOffset) + rv V',
// G = y (Y - yOffset) - gu U' - gv V', B = y (Y - yOffset) + bu U', where U' and V' are the
// samples less 128, rounded to the nearest byte and clamped. Every coefficient stays below
// 4 and so fits 16 bits, which lets the vector rows multiply 16 pixels at once.
inline constexpr int kYuvFractionBits = 13;
struct TVXYuvMatrix {
    int32_t y = 0, yOffset = 0, rv = 0, gu = 0, gv = 0, bu = 0;
};
// The matrix with luma weights kr (red) and kb (blue), limited range (Y 16-235, chroma
// 16-240) or full range.
TVXYuvMatrix YuvMatrix(double kr, double kb, bool fullRange);
// BT.601 in limited range: standard definition and most webcams.
TVXYuvMatrix Bt601Limited();

// One camera frame as mapped: plane p's row r starts at data + offset[p] + r * stride[p].
struct TVXCameraFrame {
    TVXCameraFormat format = TVXCameraFormat::Unknown;
    int width = 0, height = 0;
    const uint8_t* data = nullptr;
    int64_t size = 0; // bytes readable at data
    int64_t offset[3] = {0, 0, 0};
    int64_t stride[3] = {0, 0, 0};
    TVXYuvMatrix matrix = Bt601Limited();
};

// The planes of a format (0 for Unknown).
int CameraPlaneCount(TVXCameraFormat format);
// True when the format is known, the size positive and every byte that the conversion reads
// of every plane lies inside the frame's `size` bytes: strides at least a row's bytes (odd
// widths and heights round the chroma up), no negative offset or stride.
bool CameraFrameFits(const TVXCameraFrame& frame);

// One row of pixels: planes[p] points at the row's data in plane p (for 4:2:0 the chroma
// row of its row pair). Writes width vx24RGB pixels.
using TVXCameraRowConverter = void (*)(const uint8_t* const planes[3], uint8_t* target, int width,
                                       const TVXYuvMatrix& matrix);
TVXCameraRowConverter CameraRowConverter(TVXCameraFormat format,
                                         TVXRowKernels kernels = TVXRowKernels::Best);

// Converts a frame that fits (CameraFrameFits) into `target`, which must be vx24RGB of the
// frame's size: row r into logical row r, in bands over the cores when the target's rows
// are contiguous.
void ConvertCameraFrame(const TVXCameraFrame& frame, TVXBitmap& target);

// A row context with nothing set, one per thread, for the matrix's rows that the camera
// rows reuse (BGRx and gray).
TVXRowContext& PlainRowContext();

namespace scalar_camera_rows {
TVXCameraRowConverter Converter(TVXCameraFormat format);
}
namespace avx2_camera_rows {
TVXCameraRowConverter Converter(TVXCameraFormat format);
}

} // namespace vistrel
