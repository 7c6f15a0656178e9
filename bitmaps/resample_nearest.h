// The nearest-neighbour stretch (rfNone): every destination pixel copies the whole source
// pixel at sx = min(sw - 1, trunc(x * (sw / dw))), sy = min(sh - 1, trunc(y * (sh / dh))).
#pragma once

#include "bitmaps/resample_rows.h"

#include <functional>
#include <vector>

namespace vistrel {

// Source index of every destination index along one axis.
std::vector<int> NearestIndices(int sourceCount, int destCount);

// Stretches `source` into `destination`, both `bitsPerPixel` (1, 8, 16, 24, 32 or 48; 1-bit
// rows hold the leftmost pixel in the top bit). After each row the percentage
// trunc(y * 100 / (dh + 0.5)) is reported when it changed; without a progress function,
// large pictures are split over worker threads.
void StretchNearest(const TVXRowPlane& source, const TVXRowPlane& destination, int bitsPerPixel,
                    const std::function<void(int)>& progress = {});

} // namespace vistrel
