// The resampling engine: fills `destination` (size and format set by the caller) from
// `source` with `filter`.
#pragma once

#include "settings/resample_filter.h"

#include <functional>

namespace vistrel {

class TVXBitmap;

// Progress in percent, 0 to 100, reported only when it changes.
using TVXProgressFn = std::function<void(int percent)>;

void ResampleBitmap(TVXBitmap& source, TVXBitmap& destination, TResampleFilter filter,
                    const TVXProgressFn& progress = {});

} // namespace vistrel
