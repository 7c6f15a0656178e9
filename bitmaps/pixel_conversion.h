// Conversion of a bitmap's pixels to another pixel format.
#pragma once

#include "bitmaps/pixel_layout.h"

namespace vistrel {

class TVXBitmap;

// Converts `bitmap` in place to `target`; TVXBitmap::SetPixelLayout calls this once it
// has ruled out the trivial cases (same format, external row source).
void ConvertPixelLayout(TVXBitmap& bitmap, TVXPixelLayout target);

} // namespace vistrel
