// Conversion of a bitmap's pixels to another pixel format.
//
// The matrix of row functions is bitmaps/row_converters.h. A conversion in memory or
// temporary-file storage moves the pixels into a temporary source, gives the bitmap new
// storage in the target format and converts row by row, one row of each bitmap in memory
// at a time (two worker bands when both are contiguous memory and the picture is large).
// Cells marked "via vx24RGB" convert the temporary source in place first. The alpha
// bitmap follows the pixels; in-pixel alpha becomes separate unless the target is
// vx32RGB. When the new storage cannot be obtained the bitmap is left empty in the new
// format.
//
// A bitmap in vxTBitmap storage converts itself only 1 bit -> vx8g or vx24RGB, 8 bit ->
// vx24RGB, 24 bit -> vx1g, vx8g or vx32RGB, 32 bit -> vx24RGB and an empty one -> vx1g or
// vx24RGB; other requests raise "Pixel format not supported for operation" and leave the
// bitmap unchanged.
#pragma once

#include "bitmaps/pixel_layout.h"

namespace vistrel {

class TVXBitmap;

// Converts `bitmap` in place to `target`; TVXBitmap::SetPixelLayout calls this once it
// has ruled out the trivial cases (same format, external row source). Raises "Invalid
// Size" (bitmap unchanged) for a vx24RGB -> vx8p conversion whose PaletteUsed is not
// 1..256.
void ConvertPixelLayout(TVXBitmap& bitmap, TVXPixelLayout target);

// Converts the pixels of `source` into `target`, which keeps its own pixel format and
// storage (memory the caller holds, such as a video frame's): nothing is reallocated.
// Alpha and palette are not touched. Raises
// "Invalid Size" for differing sizes and "Pixel format not supported for operation" when
// the pair has no row conversion.
void ConvertPixelsInto(TVXBitmap& source, TVXBitmap& target);

// Whether a bitmap in vxTBitmap storage can convert itself to `target`.
bool GuiBitmapConvertsTo(TVXBitmap& bitmap, TVXPixelLayout target);

} // namespace vistrel
