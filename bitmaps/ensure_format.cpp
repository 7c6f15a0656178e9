/*
 * Finds a replacement pixel format when a bitmap's own is not accepted. EnsureFormat checks the
 * allowed set and, if conversion is wanted, hands the choice of EnsureFormatTarget to
 * SetPixelLayout. That choice follows the kPreferred row of the current layout before it scans all
 * formats.
 */
#include "bitmaps/ensure_format.h"

#include "bitmaps/bitmap.h"

namespace vistrel {

namespace {

// Indexed by layout: formats that keep most of the picture come first.
constexpr TVXPreferredTargets kPreferred[kPixelLayoutCount] = {
    /* vxNull   */ {{vxNull}},
    /* vx1g     */ {{vx8g, vx16g, vx32f, vx24RGB}},
    /* vx8p     */ {{vx24RGB, vxCMYK, vx48RGB, vxCIELab}},
    /* vx8g     */ {{vx16g, vx32f, vx24RGB, vxCMYK, vx48RGB}},
    /* vx16g    */ {{vx32f, vx8g, vx48RGB, vx24RGB, vxCMYK}},
    /* vx24RGB  */ {{vxCMYK, vxCIELab, vx48RGB, vx8p, vx16g, vx8g}},
    /* vx32f    */ {{vx16g, vx8g, vx24RGB, vx48RGB, vxCIELab}},
    /* vxCMYK   */ {{vx24RGB, vx48RGB, vxCIELab, vx8g}},
    /* vx48RGB  */ {{vx24RGB, vxCMYK, vxCIELab, vx16g}},
    /* vxCIELab */ {{vx24RGB, vxCMYK, vx48RGB, vx8g}},
    /* vx32RGB  */ {{vx24RGB, vxCMYK, vx48RGB, vx8g}},
};

} // namespace

const TVXPreferredTargets& PreferredTargets(TVXPixelLayout layout) {
    return kPreferred[IsValidLayout(layout) ? layout : vxNull];
}

TVXPixelLayout EnsureFormatTarget(TVXPixelLayout layout, TVXLayoutSet allowed) {
    for (TVXPixelLayout t : PreferredTargets(layout).targets) {
        // Unused places in a row are zero, which is vxNull, so short rows end here.
        if (t == vxNull) break;
        if (allowed.Contains(t)) return t;
    }
    // For vx8p with only vx8g and vx16g allowed, no preferred target fits and this scan returns
    // vx16g.
    for (int l = vx32RGB; l > vxNull; --l)
        if (allowed.Contains(static_cast<TVXPixelLayout>(l))) return static_cast<TVXPixelLayout>(l);
    return vxNull;
}

bool EnsureFormat(TVXBitmap& bitmap, TVXLayoutSet allowed, bool convert) {
    const TVXPixelLayout layout = bitmap.PixelLayout();
    // An empty set must be accepted here, since EnsureFormatTarget would answer vxNull for it.
    if (allowed.Empty() || allowed.Contains(layout)) return true;
    if (!convert) return false;
    bitmap.SetPixelLayout(EnsureFormatTarget(layout, allowed));
    return true;
}

} // namespace vistrel
