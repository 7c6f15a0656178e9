// Moving pictures across the vision plug-in's border: sharing a bitmap's pixels with the
// plug-in as a TOmbrixImage, and copying a plug-in image back into a bitmap.
#pragma once

#include "bitmaps/pixel_layout.h"
#include "settings/ombrix_interfaces.h"
#include "settings/ombrix_ptr.h"

namespace vistrel {

class TVXBitmap;

// The pixel format a plug-in image of (elementType, channels) comes back as; vxNull for a
// combination no format holds.
TVXPixelLayout LayoutFromOmbrix(uint32_t elementType, int channels);

// An image over `bitmap`'s pixels (copyPixels false: wrapped, no copy; the bitmap must then
// not be reallocated, converted or freed until the image is released) or a new plug-in
// image filled from them (copyPixels true). Null for an empty or vxNull bitmap. Raises
// EVXException when the vision plug-in is not active, when a row is shorter than its
// pixels ("Invalid Source"), or when a plug-in call fails. Sharing leaves the bitmap
// top-down in memory (the picture is unchanged) and converts vx8p to vx24RGB.
[[nodiscard]] TOmbrixPtr<ombrix::TOmbrixImage> ShareAsOmbrixImage(TVXBitmap& bitmap,
                                                                  bool copyPixels);

// Makes `bitmap` a copy of `image`: size, format, pixels and alpha image. An image of no
// known format, or one whose storage cannot be had, leaves the bitmap empty.
void CopyFromOmbrixImage(TVXBitmap& bitmap, ombrix::TOmbrixImage* image);

} // namespace vistrel
