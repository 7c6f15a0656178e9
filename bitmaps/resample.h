// The resampling engine: fills `destination` from `source` with `filter`. The caller sets
// the destination's size (and normally its format to the source's); the engine may change
// the destination's format where a filter works in another one:
//   - same size: the destination becomes a copy of the source (alpha included);
//   - rfNone: nearest-neighbour stretch; both formats must be equal ("Pixel format not
//     supported for operation (6060012)");
//   - 1-bit sources: vx1g for rfProjectBW/rfProjectWB, vx24RGB for every other filter;
//   - rfBilinear/rfBicubic on vx8g, vx24RGB, vx32RGB, vx16g or vx48RGB (both the same)
//     interpolate in that format, elsewhere DefaultResampleFilter stands in;
//   - the five platform filters scale vx8g, vx16g, vx24RGB, vx32RGB, vx48RGB and vxCMYK in
//     place of format; both vx8g or both vx16g: the gray resamplers;
//   - everything else is resampled in vx24RGB and the destination becomes vx24RGB.
// A source alpha channel is resampled alongside into the destination's alpha channel.
// Large pictures in memory are split over worker threads (ParallelPixelThreshold,
// MaxWorkerThreads); temporary-file storage is worked one row at a time.
#pragma once

#include "settings/resample_filter.h"

#include <functional>

namespace vistrel {

class TVXBitmap;

// Progress in percent, 0 to 100, reported only when it changes.
using TVXProgressFn = std::function<void(int percent)>;

void ResampleBitmap(TVXBitmap& source, TVXBitmap& destination, TResampleFilter filter,
                    const TVXProgressFn& progress = {});

// As above; a null source or destination raises "Bitmap is invalid".
void ResampleBitmap(TVXBitmap* source, TVXBitmap* destination, TResampleFilter filter,
                    const TVXProgressFn& progress = {});

// The code appended to "Pixel format not supported for operation" when the nearest-neighbour
// stretch is given two different formats.
inline constexpr int kStretchFormatMismatch = 6060012;

} // namespace vistrel
