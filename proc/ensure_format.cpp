#include "proc/ensure_format.h"

#include "bitmaps/bitmap.h"

#include <array>
#include <vector>

namespace vistrel {
namespace {

// Preferred conversion targets of every format, in order (indexed by TVXPixelLayout).
const std::array<std::vector<TVXPixelLayout>, kPixelLayoutCount> kPreferred = {{
    {},
    {vx8g, vx16g, vx32f, vx24RGB},
    {vx24RGB, vxCMYK, vx48RGB, vxCIELab},
    {vx16g, vx32f, vx24RGB, vxCMYK, vx48RGB},
    {vx32f, vx8g, vx48RGB, vx24RGB, vxCMYK},
    {vxCMYK, vxCIELab, vx48RGB, vx8p, vx16g, vx8g},
    {vx16g, vx8g, vx24RGB, vx48RGB, vxCIELab},
    {vx24RGB, vx48RGB, vxCIELab, vx8g},
    {vx24RGB, vxCMYK, vxCIELab, vx16g},
    {vx24RGB, vxCMYK, vx48RGB, vx8g},
    {vx24RGB, vxCMYK, vx48RGB, vx8g},
}};

} // namespace

TVXPixelLayout PreferredTarget(TVXPixelLayout layout, TVXLayoutSet allowed) {
    if (IsValidLayout(layout))
        for (TVXPixelLayout target : kPreferred[layout])
            if (allowed >> target & 1u) return target;
    for (int l = kPixelLayoutCount - 1; l >= 0; --l)
        if (allowed >> l & 1u) return static_cast<TVXPixelLayout>(l);
    return vxNull;
}

bool EnsureFormat(TVXBitmap& bitmap, TVXLayoutSet allowed, bool convert) {
    if (InSet(allowed, bitmap.PixelLayout())) return true;
    if (!convert) return false;
    bitmap.SetPixelLayout(PreferredTarget(bitmap.PixelLayout(), allowed));
    // A conversion that could not happen leaves the format refused rather than letting the
    // operation run on a format it does not take.
    return InSet(allowed, bitmap.PixelLayout());
}

} // namespace vistrel
