// DrawBitmapInto: draws a rectangle of a bitmap into a rectangle of a 24-bit display
// raster, by nearest-neighbour sampling (through column and row maps) or by resampling
// with a filter, opaquely or blended with opacity, transparency and the alpha channel.
// The view paints its back buffer with it; the per-format work is done by the display
// renderers (bitmaps/display_renderers.h).
#pragma once

#include "bitmaps/resample_rows.h"
#include "settings/resample_filter.h"

#include <memory>

namespace vistrel {

class TVXBitmap;

// The code appended to "Pixel format not supported for operation" when the destination
// is not vx24RGB.
inline constexpr int kDrawTargetFormatError = 6060060;

struct TVXDrawOptions {
    // Source column (row) of every destination column (row) from the destination left
    // (top), absolute in the source; at least the destination width (height) entries.
    // Absent, or holding a column outside the source: built for the call.
    const int* columnMap = nullptr;
    const int* rowMap = nullptr;
    TResampleFilter filter = rfNone;
    int opacity = 255;         // 0..255
    double transparency = 1.0; // 1 = opaque
    bool honourAlpha = true;
    // Only destination pixels inside it are written (absent: the whole destination).
    const TVXRect* clip = nullptr;
    // A destination row that samples the same source row as the one above is copied.
    bool reuseRows = true;
    // The filtered path's temporary, kept by a caller that draws again and again so that
    // its memory is reused; absent: one for the call.
    TVXBitmap* filterTemp = nullptr;
};

// Whether `source` has anything to draw: false for an empty bitmap, one without format and a
// palette bitmap whose palette is empty. DrawBitmapInto writes no pixel of such a source.
bool HasDrawablePixels(const TVXBitmap& source);

// Draws source (sx, sy, sw, sh) into destination (dx, dy, dw, dh). A destination that is
// not vx24RGB raises EVXException "Pixel format not supported for operation (6060060)".
// Nothing happens for a non-positive size, a destination origin outside the destination,
// a source without drawable pixels, or rectangles clipped away.
void DrawBitmapInto(TVXBitmap& source, int sx, int sy, int sw, int sh, TVXBitmap& destination,
                    int dx, int dy, int dw, int dh, const TVXDrawOptions& options = {});

} // namespace vistrel
