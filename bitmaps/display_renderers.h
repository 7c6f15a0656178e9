// The display renderers behind DrawBitmapInto: one pair per pixel format, each turning a
// row of source pixels, picked through a column map, into 24-bit blue-green-red pixels of
// a display raster. The first of a pair writes opaquely; the second blends with opacity,
// transparency and alpha. Everything a renderer reads besides its rows is prepared once
// per drawing in a TVXRenderContext, so the row loops only look up tables.
#pragma once

#include "bitmaps/color_transform.h"
#include "bitmaps/display_settings.h"
#include "bitmaps/pixel_layout.h"
#include "bitmaps/pixel_types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vistrel {

class TVXBitmap;

// Per drawing: the source's format and how its samples become screen colours.
struct TVXRenderContext {
    TVXPixelLayout layout = vxNull;
    // vx1g, vx8g, and vx16g without a display window: gray (or bit) -> byte.
    std::array<uint8_t, 256> gray{};
    // vx16g with a display window: every 16-bit value -> byte.
    std::vector<uint8_t> gray16;
    // vx32f: the display window (0..1 when the bitmap has none).
    double floatLow = 0, floatHigh = 1;
    // vx8p: the palette padded with its last entry, so every index reads a colour.
    std::array<TRGB, 256> palette{};
    // vx24RGB, vx48RGB, vx32RGB: contrast and offsets per channel (blue, green, red).
    bool adjust = false;
    std::array<std::array<uint8_t, 256>, 3> channel{};
    // vx24RGB and vxCMYK with a usable colour profile.
    std::shared_ptr<const TVXColorTransform> transform;
    // Columns are consecutive (cols[x] = cols[0] + x): vx24RGB rows move in one piece.
    bool consecutive = false;
    // Leading destination pixels whose source pixel has a fourth byte inside its row
    // (vx24RGB: not the row's last column), which lets colour pixels move 4 bytes at once.
    int wideColumns = 0;

    // Prepares the tables for `source`; false when nothing can be drawn (no format, or
    // an empty palette).
    bool Prepare(TVXBitmap& source);
};

// One destination row segment.
struct TVXRenderRow {
    const uint8_t* source = nullptr; // the source row
    const int* columns = nullptr;    // source column of every destination pixel
    int count = 0;                   // destination pixels
    uint8_t* target = nullptr;       // first destination pixel (3 bytes each)
    // Blending only.
    const uint8_t* alpha = nullptr; // the source's separate alpha row (null: none)
    bool alphaInPixel = false;      // vx32RGB: the fourth byte is the alpha
    int weightCap = 255;            // min(opacity, alpha) is taken against this
    double transparency = 1.0;
    uint8_t* scratch = nullptr; // 8 x count bytes of working memory
};

using TVXRowRenderer = void (*)(const TVXRenderContext&, const TVXRenderRow&);

struct TVXRendererPair {
    TVXRowRenderer opaque;
    TVXRowRenderer blend;
};

// The pair for a format (vxNull and unknown values draw nothing).
const TVXRendererPair& DisplayRenderers(TVXPixelLayout layout);

// The display-window mapping of one sample: 0 at or below low, 255 above high, else
// Floor(((v - centre) / range + 0.5) x 255 + 0.5). NaN maps to 0.
uint8_t DisplayWindowByte(double v, double low, double high);

// The blending weight of a pixel: Trunc(min(cap, alpha) x transparency) x 262144 div 255,
// the product held to 0..255 so that a transparency above 1 cannot overshoot.
inline int64_t BlendWeight(int cap, int alpha, double transparency) {
    const double a = (alpha < cap ? alpha : cap) * transparency;
    const int64_t t = a > 0 ? (a < 255 ? static_cast<int64_t>(a) : 255) : 0;
    return t * 262144 / 255;
}

// d + floor((s - d) x w / 262144).
inline uint8_t BlendByte(int s, int d, int64_t w) {
    return static_cast<uint8_t>(d + ((static_cast<int64_t>(s - d) * w) >> 18));
}

} // namespace vistrel
