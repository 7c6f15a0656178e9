// The format guard's conversion rule: accept a bitmap's format when it is in an allowed set,
// otherwise convert it to the first of the format's preferred targets that is allowed.
#pragma once

#include "bitmaps/pixel_layout.h"

#include <cstdint>
#include <initializer_list>

namespace vistrel {

class TVXBitmap;

// A set of pixel formats, one bit per TVXPixelLayout; empty accepts every format.
using TVXLayoutSet = uint32_t;

constexpr TVXLayoutSet LayoutSet(std::initializer_list<TVXPixelLayout> layouts) {
    TVXLayoutSet set = 0;
    for (TVXPixelLayout layout : layouts) set |= TVXLayoutSet{1} << layout;
    return set;
}

constexpr bool InSet(TVXLayoutSet set, TVXPixelLayout layout) {
    return set == 0 || (set >> layout & 1u) != 0;
}

// The format `layout` converts to when it is not in `allowed`: its first preferred target
// in the set, else the highest-numbered format of the set.
TVXPixelLayout PreferredTarget(TVXPixelLayout layout, TVXLayoutSet allowed);

// True when the bitmap's format is allowed, or (with `convert`) after converting it with
// SetPixelLayout to PreferredTarget.
[[nodiscard]] bool EnsureFormat(TVXBitmap& bitmap, TVXLayoutSet allowed, bool convert);

} // namespace vistrel
