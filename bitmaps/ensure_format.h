// EnsureFormat: the format guard of processing operations and of assignment into GUI
// bitmaps. A bitmap whose format is not allowed is converted, when asked to, to the first
// of its format's preferred targets that is allowed, else to the highest-numbered allowed
// format.
#pragma once

#include "bitmaps/pixel_layout.h"

#include <cstdint>
#include <initializer_list>

namespace vistrel {

class TVXBitmap;

// A set of pixel formats.
class TVXLayoutSet {
public:
    constexpr TVXLayoutSet() = default;
    constexpr TVXLayoutSet(std::initializer_list<TVXPixelLayout> layouts) {
        for (TVXPixelLayout l : layouts) Add(l);
    }
    constexpr void Add(TVXPixelLayout l) {
        if (IsValidLayout(l)) bits_ |= static_cast<uint16_t>(1u << l);
    }
    constexpr bool Contains(TVXPixelLayout l) const {
        return IsValidLayout(l) && (bits_ & (1u << l)) != 0;
    }
    constexpr bool Empty() const { return bits_ == 0; }

private:
    uint16_t bits_ = 0;
};

// The conversion targets `layout` prefers, best first (at most six, vxNull-terminated).
struct TVXPreferredTargets {
    TVXPixelLayout targets[7];
};
const TVXPreferredTargets& PreferredTargets(TVXPixelLayout layout);

// The format EnsureFormat converts a `layout` bitmap to when `allowed` does not hold it:
// the first preferred target in `allowed`, else the highest-numbered format in it.
TVXPixelLayout EnsureFormatTarget(TVXPixelLayout layout, TVXLayoutSet allowed);

// True when the bitmap's format is in `allowed` (an empty set allows every format). When
// it is not and `convert` is set, the bitmap is converted by SetPixelLayout and accepted.
[[nodiscard]] bool EnsureFormat(TVXBitmap& bitmap, TVXLayoutSet allowed, bool convert);

} // namespace vistrel
