// Row conversion of decoded JPEG samples to blue-green-red pixels, optionally through an
// ICC colour transform (bitmaps/color_transform.h) from the image's profile to sRGB.
#pragma once

#include "bitmaps/color_transform.h"

#include <cstdint>
#include <memory>

namespace vistrel {

class TIOParams;

// The transform for `kind` from the parameters' usable profile: the input profile, or the
// default profile when the input one is absent or unusable; none when neither serves.
std::unique_ptr<TVXColorTransform> TransformForParams(TIOParams& params, TVXRowKind kind);

// Converts `count` pixels of `source` into 3-byte blue-green-red pixels. With a transform
// the colour-management engine converts; otherwise kind rkRgb swaps red and blue, rkBgr
// copies, and rkCmyk gives red = C x K div 255, green = M x K div 255, blue = Y x K div 255.
void ConvertRowToBgr(const uint8_t* source, TVXRowKind kind, uint8_t* target,
                     const TVXColorTransform* transform, int count);

} // namespace vistrel
