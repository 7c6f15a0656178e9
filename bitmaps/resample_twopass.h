// The separable two-pass resampler over tap tables: a horizontal pass from every source row
// into a work buffer of destination width and source height (samples clamped to the sample
// type), then a vertical pass from the work buffer into the destination rows. Both passes
// split their rows into bands over worker threads when the planes allow it.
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
// destination.height. Progress comes from the horizontal pass when it runs as one band.
void ResampleTwoPass(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, const TVXTaps& xTaps, const TVXTaps& yTaps,
                     const std::function<void(int)>& progress = {});

} // namespace vistrel
