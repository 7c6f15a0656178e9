// The projection resampler (rfProjectBW, rfProjectWB): every destination sample takes the
// darkest (BW: dark lines on light ground survive a reduction) or the lightest (WB) sample of
// the source samples its footprint covers, per channel. The footprint along each axis is the
// one of the fast resampler's mean: i0 = min(trunc(i / scale), n - 1) to
// max(i0, min(ceil((i + 1) / scale - 1e-10) - 1, n - 1)).
#pragma once

#include "bitmaps/resample_rows.h"
#include "bitmaps/resample_twopass.h"

namespace vistrel {

void ResampleProject(const TVXRowPlane& source, const TVXRowPlane& destination,
                     TVXSampleShape shape, bool keepDark);

} // namespace vistrel
