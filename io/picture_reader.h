// The readers of PNG, WebP, BMP, TIFF and GIF (its first frame), registered as the read
// routines of those formats' registry rows. They decode through Qt's image reading (QtGui's
// own PNG, BMP and GIF handlers; the WebP and TIFF image-format plug-ins over Debian's
// libwebp and libtiff), so every caller of the registry gets them.
//
// What a file holds comes in as the nearest bitmap format: gray as vx8g (16-bit gray as
// vx16g), colour palettes as vx8p, colour as vx24RGB, 8-bit colour with alpha as vx32RGB
// with the alpha in the pixel, 16-bit colour as vx48RGB (with its alpha, if any, as the
// separate alpha bitmap).
//
// The header is read first: a picture whose area passes IOSettings().MaxPicturePixels is
// refused before anything is decoded; StoredWidth and StoredHeight of the parameters then
// tell what it declared. Failures set the abort flag of the progress record; nothing raises.
#pragma once

#include <string>

#include "io/format_registry.h"

namespace vistrel {

// The read routine of a format id, or none for a format these readers do not serve.
TVXReadFunction PictureReaderFor(int formatId);

// Why the last read into `params` of `fileName` failed, for people: an empty file, an area
// above the limit, no recognised format, or damaged or unsupported data.
std::string DescribeReadFailure(const std::string& fileName, const class TIOParams& params);

} // namespace vistrel
