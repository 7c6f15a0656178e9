#include "bitmaps/draw_bitmap.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/display_renderers.h"
#include "bitmaps/resample.h"
#include "bitmaps/row_bands.h"
#include "settings/errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vistrel {
namespace {

// Source and destination rectangles of one drawing, clipped step by step.
struct Geometry {
    int sx, sy, sw, sh;
    int dx, dy, dw, dh;
    int shiftX = 0, shiftY = 0; // how far the destination origin moved (map offsets)
};

// Round with halves to even.
int RoundEven(double v) {
    return static_cast<int>(std::nearbyint(v));
}

// One axis of the clipping: s, ss in a source of S pixels; d, ds in a destination of D.
void ClipAxis(int& s, int& ss, int S, int& d, int& ds, int D, int& shift) {
    const double r = static_cast<double>(ss) / ds;
    if (d < 0) {
        const int a = -d, sa = RoundEven(a * r);
        d = 0, ds -= a, shift += a;
        s += sa, ss -= sa;
    }
    if (static_cast<int64_t>(d) + ds > D) {
        const int over = static_cast<int>(static_cast<int64_t>(d) + ds - D);
        ds -= over;
        ss -= static_cast<int>(over * r);
    }
    if (s < 0) {
        const int a = -s, da = RoundEven(a / r);
        s = 0, ss -= a;
        d += da, ds -= da, shift += da;
    }
    if (static_cast<int64_t>(s) + ss > S) {
        const int over = static_cast<int>(static_cast<int64_t>(s) + ss - S);
        ss -= over;
        ds -= static_cast<int>(over / r);
    }
    s = std::clamp(s, 0, S), ss = std::clamp(ss, 0, S - s);
    d = std::clamp(d, 0, D), ds = std::clamp(ds, 0, D - d);
}

// Whether alpha takes part: the flag is set and the bitmap has embedded alpha or a
// separate alpha channel of its own size that is not entirely 255.
struct AlphaSource {
    TVXBitmap* separate = nullptr;
    bool inPixel = false;
};

AlphaSource AlphaOf(TVXBitmap& source, bool honour) {
    AlphaSource a;
    if (!honour || !source.HasAlpha()) return a;
    if (source.AlphaStorage() == vxasInPixel) {
        a.inPixel = true;
        return a;
    }
    TVXBitmap* alpha = source.ExistingAlphaChannel();
    if (alpha && alpha->Width() == source.Width() && alpha->Height() == source.Height() &&
        alpha->PixelLayout() == vx8g && !alpha->AlphaIsOpaque())
        a.separate = alpha;
    return a;
}

// A map given by the caller serves when every entry it is read at lies in the source.
bool MapServes(const int* map, int first, int count, int limit) {
    if (!map) return false;
    const auto [lo, hi] = std::minmax_element(map + first, map + first + count);
    return *lo >= 0 && *hi < limit;
}

// The proportional map of one axis: destination i (from the origin) samples
// clamp(Trunc(i x ss / ds + s), 0, S - 1).
void BuildMap(std::vector<int>& map, int s, int ss, int ds, int S) {
    map.resize(static_cast<size_t>(ds));
    for (int i = 0; i < ds; ++i) {
        const int64_t v = static_cast<int64_t>(i) * ss / ds + s;
        map[i] = static_cast<int>(std::clamp<int64_t>(v, 0, S - 1));
    }
}

void DrawNearest(TVXBitmap& source, TVXBitmap& dest, const Geometry& g, const TVXDrawOptions& o,
                 const AlphaSource& alpha) {
    // The destination pixels written: the rectangle, cut by the clip.
    int x0 = g.dx, x1 = g.dx + g.dw, y0 = g.dy, y1 = g.dy + g.dh;
    if (o.clip) {
        x0 = std::max(x0, o.clip->left), x1 = std::min(x1, o.clip->right);
        y0 = std::max(y0, o.clip->top), y1 = std::min(y1, o.clip->bottom);
    }
    if (x0 >= x1 || y0 >= y1) return;

    thread_local std::vector<int> builtColumns, builtRows;
    const int* columns = o.columnMap ? o.columnMap + g.shiftX : nullptr;
    const int* rows = o.rowMap ? o.rowMap + g.shiftY : nullptr;
    if (!MapServes(columns, x0 - g.dx, x1 - x0, source.Width())) {
        BuildMap(builtColumns, g.sx, g.sw, g.dw, source.Width());
        columns = builtColumns.data();
    }
    if (!MapServes(rows, y0 - g.dy, y1 - y0, source.Height())) {
        BuildMap(builtRows, g.sy, g.sh, g.dh, source.Height());
        rows = builtRows.data();
    }
    columns += x0 - g.dx;
    rows += y0 - g.dy;
    const int count = x1 - x0;

    TVXRenderContext ctx;
    if (!ctx.Prepare(source)) return;
    ctx.consecutive = columns[count - 1] - columns[0] == count - 1 &&
                      std::adjacent_find(columns, columns + count, [](int a, int b) {
                          return b != a + 1;
                      }) == columns + count;
    // Colour pixels move 4 bytes at a time while the fourth byte is one of the row's pixels.
    const int64_t step = LayoutInfo(ctx.layout).bitsPerPixel / 8;
    const int64_t rowEnd = step * source.Width();
    ctx.wideColumns = static_cast<int>(
        std::find_if(columns, columns + count, [&](int c) { return step * c + 4 > rowEnd; }) -
        columns);
    const bool opaque =
        o.opacity >= 255 && o.transparency == 1.0 && !alpha.separate && !alpha.inPixel;
    const TVXRendererPair& pair = DisplayRenderers(ctx.layout);
    const TVXRowRenderer render = opaque ? pair.opaque : pair.blend;

    // Rows of memory storage may be reached from several threads; other storage hands
    // out one row at a time.
    auto inMemory = [](TVXBitmap& b) { return b.IsContiguous() && b.Location() != vxTempFile; };
    const bool concurrent =
        inMemory(source) && inMemory(dest) && (!alpha.separate || inMemory(*alpha.separate));
    const bool reuse = o.reuseRows && opaque && concurrent;
    TVXAccessScope readSource(source, 1);
    TVXAccessScope writeDest(dest, 3);

    RunBands(y1 - y0, BandCountFor(static_cast<int64_t>(count) * (y1 - y0), concurrent),
             [&](int first, int last) {
                 thread_local std::vector<uint8_t> scratch;
                 if (scratch.size() < static_cast<size_t>(count) * 8)
                     scratch.resize(static_cast<size_t>(count) * 8);
                 TVXRenderRow row;
                 row.columns = columns;
                 row.count = count;
                 row.scratch = scratch.data();
                 row.alphaInPixel = alpha.inPixel;
                 row.weightCap = std::clamp(o.opacity, 0, 255);
                 row.transparency = o.transparency;
                 const uint8_t* previous = nullptr;
                 for (int y = first; y < last; ++y) {
                     uint8_t* target = dest.PixelPointer(y0 + y, x0);
                     if (reuse && previous && rows[y] == rows[y - 1]) {
                         std::memcpy(target, previous, static_cast<size_t>(count) * 3);
                     } else {
                         row.source = source.RowPointer(rows[y]);
                         row.alpha = alpha.separate ? alpha.separate->RowPointer(rows[y]) : nullptr;
                         row.target = target;
                         render(ctx, row);
                     }
                     previous = target;
                 }
             });
    dest.NotifyChanged();
}

// A bitmap reading its rows from a rectangle of `source` (whole bytes: not for vx1g).
void ViewOver(TVXBitmap& view, TVXBitmap& source, int sx, int sy, int sw, int sh) {
    view.SetRowSource(
        [&source, sx, sy](int row, int) { return source.PixelPointer(sy + row, sx); });
    (void)view.Prepare(sw, sh, source.PixelLayout());
    source.CopyPaletteTo(&view);
}

void DrawFiltered(TVXBitmap& source, TVXBitmap& dest, const Geometry& g, const TVXDrawOptions& o,
                  const AlphaSource& alpha) {
    TVXBitmap localTemp;
    TVXBitmap& temp = o.filterTemp ? *o.filterTemp : localTemp;
    const bool whole = g.sx == 0 && g.sy == 0 && g.sw == source.Width() && g.sh == source.Height();
    const TVXPixelLayout layout = source.PixelLayout();

    // The part of the source that is needed: the source itself, a view over its rows, or,
    // for 1-bit pixels that do not start on a byte, a copy.
    TVXBitmap part;
    TVXBitmap* from = &source;
    if (!whole) {
        if (layout == vx1g && g.sx % 8 != 0) {
            if (!part.Prepare(g.sw, g.sh, vx1g)) return;
            TVXAccessScope read(source, 1);
            for (int y = 0; y < g.sh; ++y) {
                const uint8_t* s = source.RowPointer(g.sy + y);
                uint8_t* d = part.RowPointer(y);
                std::memset(d, 0, static_cast<size_t>(part.RowBytes()));
                for (int x = 0; x < g.sw; ++x)
                    if ((s[(g.sx + x) >> 3] >> (7 - ((g.sx + x) & 7))) & 1)
                        d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else {
            ViewOver(part, source, g.sx, g.sy, g.sw, g.sh);
        }
        from = &part;
    }

    TResampleFilter filter = o.filter;
    if (alpha.inPixel) filter = rfWICFant;
    (void)temp.PrepareForOverwrite(g.dw, g.dh, layout);
    if (temp.IsEmpty()) return;
    ResampleBitmap(*from, temp, filter);
    // The engine resamples a whole source's alpha channel alongside; a part's is done here.
    if (alpha.separate && !whole) {
        TVXBitmap alphaPart;
        ViewOver(alphaPart, *alpha.separate, g.sx, g.sy, g.sw, g.sh);
        TVXBitmap& tempAlpha = temp.AlphaChannel();
        (void)tempAlpha.PrepareForOverwrite(g.dw, g.dh, vx8g);
        ResampleBitmap(alphaPart, tempAlpha, filter);
    }
    temp.Display = source.Display;
    if (source.HasColorProfile())
        temp.ColorProfile().Assign(source.ColorProfile());
    else
        temp.ColorProfile().Clear();

    AlphaSource tempAlpha;
    tempAlpha.inPixel = alpha.inPixel && temp.PixelLayout() == vx32RGB;
    TVXBitmap* resampled = temp.ExistingAlphaChannel();
    if (alpha.separate && resampled && resampled->Width() == g.dw && resampled->Height() == g.dh)
        tempAlpha.separate = resampled;
    const Geometry one{0, 0, g.dw, g.dh, g.dx, g.dy, g.dw, g.dh};
    TVXDrawOptions nearest = o;
    nearest.columnMap = nearest.rowMap = nullptr;
    nearest.filter = rfNone;
    DrawNearest(temp, dest, one, nearest, tempAlpha);
}

} // namespace

bool HasDrawablePixels(const TVXBitmap& source) {
    if (source.IsEmpty() || source.PixelLayout() == vxNull) return false;
    return source.PixelLayout() != vx8p || source.PaletteLength() > 0;
}

void DrawBitmapInto(TVXBitmap& source, int sx, int sy, int sw, int sh, TVXBitmap& destination,
                    int dx, int dy, int dw, int dh, const TVXDrawOptions& options) {
    if (destination.PixelLayout() != vx24RGB)
        throw EVXException(
            WithCode(VXMessage(vxmFormatNotSupportedForOperation), kDrawTargetFormatError));
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    if (dx >= destination.Width() || dy >= destination.Height()) return;
    if (!HasDrawablePixels(source) || destination.IsEmpty()) return;

    Geometry g{sx, sy, sw, sh, dx, dy, dw, dh};
    ClipAxis(g.sx, g.sw, source.Width(), g.dx, g.dw, destination.Width(), g.shiftX);
    ClipAxis(g.sy, g.sh, source.Height(), g.dy, g.dh, destination.Height(), g.shiftY);
    if (g.sw <= 0 || g.sh <= 0 || g.dw <= 0 || g.dh <= 0) return;

    const AlphaSource alpha = AlphaOf(source, options.honourAlpha);
    // A 1-bit picture enlarged vertically is stretched bit by bit: the nearest path gives
    // exactly the black and white pixels a stretch into a 24-bit temporary would.
    const bool bitStretch = source.PixelLayout() == vx1g && g.dh > g.sh && !alpha.separate &&
                            options.filter != rfProjectBW && options.filter != rfProjectWB;
    if (options.filter == rfNone || (g.dw == g.sw && g.dh == g.sh) || bitStretch)
        DrawNearest(source, destination, g, options, alpha);
    else
        DrawFiltered(source, destination, g, options, alpha);
}

} // namespace vistrel
