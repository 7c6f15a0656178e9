// The separable two-pass resampler over tap tables: a horizontal pass over source rows into
// rows of destination width (samples clamped to the sample type), then a vertical pass from
// those rows into the destination rows. 8-bit samples make each horizontal row when a
// destination row first needs it and keep it in a ring of as many rows as one destination
// row reads; bands of destination rows run on worker threads, each with its own ring, when
// the planes allow it. 16-bit samples go through a work buffer of all horizontal rows.
#pragma once

#include "bitmaps/resample_rows.h"
#include "bitmaps/resample_taps.h"

#include <functional>

namespace vistrel {

// Interleaved integer samples of one row: `channels` samples of 8 or 16 bits per pixel.
struct TVXSampleShape {
    int channels = 3;  // 1, 3 or 4
    bool wide = false; // 16-bit samples
};

// `xTaps` maps source.width to destination.width, `yTaps` source.height to
// destination.height. Progress comes from the horizontal pass when it runs as one band;
// `oneBandWithProgress` keeps the work in one band when there is progress to report.
void ResampleTwoPass(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, const TVXTaps& xTaps, const TVXTaps& yTaps,
                     const std::function<void(int)>& progress = {},
                     bool oneBandWithProgress = false);

} // namespace vistrel
