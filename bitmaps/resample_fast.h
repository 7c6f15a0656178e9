// The fast separable resampler (rfFastLinear): linear interpolation along an axis that grows,
// the integer mean of the covered samples along an axis that shrinks. Intermediate rows are
// computed from each source row once and kept while destination rows still need them, so
// the work needs two rows of memory rather than a whole intermediate picture.
#pragma once

#include "bitmaps/resample_rows.h"
#include "bitmaps/resample_twopass.h"

#include <functional>
#include <optional>

namespace vistrel {

// Resamples `source` into `destination`. With `area` only that part of the destination
// (clamped to it) is computed; the rest keeps its pixels. With `alpha` (8-bit, the source's
// size) colours are weighted by alpha, so transparent pixels do not bleed into their
// neighbours.
void ResampleFastLinear(const TVXRowPlane& source, const TVXRowPlane& destination,
                        TVXSampleShape shape, const TVXRowPlane* alpha = nullptr,
                        std::optional<TVXRect> area = std::nullopt,
                        const std::function<void(int)>& progress = {});

} // namespace vistrel
