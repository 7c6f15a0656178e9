/*
 * Converts rows of source pixels to display bytes. A drawing calls Prepare first, which fills just
 * the tables its layout needs, then looks up a function pair in kRenderers by the same layout and
 * calls one function per row segment. Between the two the caller sets consecutive and wideColumns,
 * which Prepare leaves alone. The blending function runs its opaque partner into scratch and mixes
 * that over the target. Renderers take the context as const, so several threads may share one, but
 * each thread needs its own scratch.
 */
#include "bitmaps/display_renderers.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/color_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vistrel {

// With finite bounds, a value that passes both tests has low < v <= high, so the range is positive
// and the division cannot be by zero. A reversed window therefore acts as a threshold at low.
uint8_t DisplayWindowByte(double v, double low, double high) {
    if (!(v > low)) return 0; // NaN included
    if (v > high) return 255;
    const double centre = (low + high) / 2, range = high - low;
    // The added 0.5 before the floor rounds to nearest: with a window of 100 to 200, v = 150 gives
    // 0.5 x 255 + 0.5 = 128.
    const double b = std::floor(((v - centre) / range + 0.5) * 255 + 0.5);
    return static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
}

namespace {

// NaN (a contrast that is not a number) gives 0.
uint8_t ClampByte(double v) {
    // Fractions are cut, not rounded (127.9 gives 127), and the limits are applied before the cast
    // so that it stays in range.
    return v > 0 ? static_cast<uint8_t>(std::min(v, 255.0)) : 0;
}

void Put(uint8_t* d, uint8_t b, uint8_t g, uint8_t r) {
    d[0] = b, d[1] = g, d[2] = r;
}

// Writes `count` pixels, `pixel(x)` giving each as blue | green << 8 | red << 16: one 4-byte
// store per pixel, whose fourth byte the next pixel overwrites; the last one stores 3.
template <class Pixel> void StoreRow(uint8_t* target, int count, Pixel&& pixel) {
    // The last pixel is stored outside the loop, so a zero count would write in front of the row.
    if (count <= 0) return;
    for (int x = 0; x < count - 1; ++x) {
        const uint32_t v = pixel(x);
        // Blue is the low byte of the value and must land first in memory, which needs
        // little-endian byte order.
        std::memcpy(target + 3 * x, &v, 4);
    }
    const uint32_t v = pixel(count - 1);
    Put(target + 3 * (count - 1), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
        static_cast<uint8_t>(v >> 16));
}

// The multiplication copies the byte into all three channels: 0x80 becomes 0x808080, with the top
// byte zero.
uint32_t GrayPixel(uint8_t v) {
    return v * 0x010101u;
}

// ---- opaque renderers: `count` pixels into r.target --------------------------------------

void Nothing(const TVXRenderContext&, const TVXRenderRow&) {}

void Bits(const TVXRenderContext&, const TVXRenderRow& r) {
    for (int x = 0; x < r.count; ++x) {
        const int c = r.columns[x];
        // The leftmost pixel is the highest bit of a byte: column 10 is read from byte 1, shifted
        // right by 5.
        const uint8_t v = (r.source[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0;
        Put(r.target + 3 * x, v, v, v);
    }
}

void Palette(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    for (int x = 0; x < r.count; ++x) {
        const TRGB p = ctx.palette[r.source[r.columns[x]]];
        Put(r.target + 3 * x, p.b, p.g, p.r);
    }
}

void Gray8(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    const uint8_t* source = r.source;
    const int* columns = r.columns;
    const uint8_t* gray = ctx.gray.data();
    // The lambda holds its own copies of the pointers, so the byte stores in StoreRow cannot
    // appear to change them.
    StoreRow(r.target, r.count, [=](int x) { return GrayPixel(gray[source[columns[x]]]); });
}

void Gray16(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    const auto* s = reinterpret_cast<const uint16_t*>(r.source);
    // An empty table is the sign that no display window is set; the samples then keep their high
    // byte, so 40000 gives 156.
    if (!ctx.gray16.empty()) {
        for (int x = 0; x < r.count; ++x) {
            const uint8_t v = ctx.gray16[s[r.columns[x]]];
            Put(r.target + 3 * x, v, v, v);
        }
        return;
    }
    for (int x = 0; x < r.count; ++x) {
        const uint8_t v = static_cast<uint8_t>(s[r.columns[x]] >> 8);
        Put(r.target + 3 * x, v, v, v);
    }
}

void Float32(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    const auto* s = reinterpret_cast<const float*>(r.source);
    for (int x = 0; x < r.count; ++x) {
        // Floats cannot index a table, so the window is computed for each pixel.
        const uint8_t v = DisplayWindowByte(s[r.columns[x]], ctx.floatLow, ctx.floatHigh);
        Put(r.target + 3 * x, v, v, v);
    }
}

// Colour pixels of `Step` bytes in blue, green, red order (vx24RGB, vx32RGB).
template <int Step> void Colour(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    // The first column alone locates the block because the map has no gaps or repeats. Four-byte
    // pixels cannot take this path, as their fourth byte has to be dropped.
    if (Step == 3 && ctx.consecutive && !ctx.adjust) {
        std::memcpy(r.target, r.source + 3 * static_cast<int64_t>(r.columns[0]),
                    static_cast<size_t>(r.count) * 3);
        return;
    }
    if (ctx.adjust) {
        for (int x = 0; x < r.count; ++x) {
            const uint8_t* p = r.source + Step * static_cast<int64_t>(r.columns[x]);
            Put(r.target + 3 * x, ctx.channel[0][p[0]], ctx.channel[1][p[1]], ctx.channel[2][p[2]]);
        }
        return;
    }
    // One 4-byte load and store per pixel, each store's fourth byte overwritten by the
    // next pixel; the last pixel, and sources whose fourth byte would lie past the row,
    // move 3 bytes. The row's pointers are held in locals: the byte stores could alias them.
    const uint8_t* source = r.source;
    const int* columns = r.columns;
    uint8_t* target = r.target;
    const int count = r.count;
    // The count - 1 limit protects the target's end and wideColumns the source row's end. For a
    // 100-pixel vx24RGB row drawn one to one both are 99, leaving one pixel for the 3-byte loop.
    const int wide = count - 1 < ctx.wideColumns ? count - 1 : ctx.wideColumns;
    int x = 0;
    for (; x < wide; ++x) {
        uint32_t v;
        std::memcpy(&v, source + Step * static_cast<int64_t>(columns[x]), 4);
        std::memcpy(target + 3 * x, &v, 4);
    }
    for (; x < count; ++x) {
        const uint8_t* p = source + Step * static_cast<int64_t>(columns[x]);
        Put(target + 3 * x, p[0], p[1], p[2]);
    }
}

// vx24RGB through its colour profile: gather the pixels, transform the row.
void ProfiledRgb(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    // Blend points the target at the start of scratch, where the result takes 3 x count bytes, so
    // the gathered input goes into the second half to keep the two apart.
    uint8_t* gathered = r.scratch + 4 * static_cast<int64_t>(r.count);
    for (int x = 0; x < r.count; ++x)
        std::memcpy(gathered + 3 * x, r.source + 3 * static_cast<int64_t>(r.columns[x]), 3);
    ctx.transform->Apply(gathered, r.target, r.count);
}

void Rgb24(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    if (ctx.transform)
        ProfiledRgb(ctx, r);
    else
        Colour<3>(ctx, r);
}

void Cmyk(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    uint8_t* gathered = r.scratch + 4 * static_cast<int64_t>(r.count);
    const auto* s = reinterpret_cast<const uint32_t*>(r.source);
    auto* g = reinterpret_cast<uint32_t*>(gathered);
    for (int x = 0; x < r.count; ++x) g[x] = s[r.columns[x]];
    if (ctx.transform)
        ctx.transform->Apply(gathered, r.target, r.count);
    else
        CmykRowToRgb(gathered, r.target, r.count);
}

void Rgb48(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    const auto* s = reinterpret_cast<const TVXRgb48*>(r.source);
    for (int x = 0; x < r.count; ++x) {
        const TVXRgb48 p = s[r.columns[x]];
        // Samples are cut to their high byte first, because the channel tables have 256 entries.
        const uint8_t b = static_cast<uint8_t>(p.b >> 8), g = static_cast<uint8_t>(p.g >> 8),
                      rr = static_cast<uint8_t>(p.r >> 8);
        if (ctx.adjust)
            Put(r.target + 3 * x, ctx.channel[0][b], ctx.channel[1][g], ctx.channel[2][rr]);
        else
            Put(r.target + 3 * x, b, g, rr);
    }
}

void Lab(const TVXRenderContext&, const TVXRenderRow& r) {
    for (int x = 0; x < r.count; ++x) {
        const uint8_t* p = r.source + 3 * static_cast<int64_t>(r.columns[x]);
        const TRGB c = LabToRgb(TVXLab{p[0], p[1], p[2]});
        Put(r.target + 3 * x, c.b, c.g, c.r);
    }
}

// ---- blending: the opaque renderer into scratch, then each pixel over the target --------

template <TVXRowRenderer Opaque> void Blend(const TVXRenderContext& ctx, const TVXRenderRow& r) {
    // Only the target is redirected; the copied row keeps the same source and column map, so
    // scratch pixel x belongs to target pixel x.
    TVXRenderRow converted = r;
    converted.target = r.scratch;
    Opaque(ctx, converted);
    const uint8_t* s = r.scratch;
    uint8_t* d = r.target;
    // This weight serves rows without alpha. Otherwise it is replaced per pixel, and a separate
    // alpha row takes precedence over the fourth byte.
    const int64_t fixed = BlendWeight(r.weightCap, 255, r.transparency);
    for (int x = 0; x < r.count; ++x, s += 3, d += 3) {
        int64_t w = fixed;
        if (r.alpha)
            w = BlendWeight(r.weightCap, r.alpha[r.columns[x]], r.transparency);
        else if (r.alphaInPixel)
            w = BlendWeight(r.weightCap, r.source[4 * static_cast<int64_t>(r.columns[x]) + 3],
                            r.transparency);
        // 262144 is full weight and needs no mixing; zero leaves the target as it is. A cap of 128
        // with opaque alpha gives 131586, which moves a target of 100 towards 200 to 150, and one
        // of 200 towards 100 to 149, since the shift rounds down.
        if (w == 262144) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
        } else if (w != 0) {
            d[0] = BlendByte(s[0], d[0], w);
            d[1] = BlendByte(s[1], d[1], w);
            d[2] = BlendByte(s[2], d[2], w);
        }
    }
}

template <TVXRowRenderer Opaque> constexpr TVXRendererPair PairOf() {
    return TVXRendererPair{Opaque, Blend<Opaque>};
}

// Indexed by TVXPixelLayout.
constexpr TVXRendererPair kRenderers[kPixelLayoutCount] = {
    {Nothing, Nothing}, PairOf<Bits>(),  PairOf<Palette>(),   PairOf<Gray8>(),
    PairOf<Gray16>(),   PairOf<Rgb24>(), PairOf<Float32>(),   PairOf<Cmyk>(),
    PairOf<Rgb48>(),    PairOf<Lab>(),   PairOf<Colour<4>>(),
};

// One cached transform per thread and profile: drawing the same picture again does not
// rebuild it.
std::shared_ptr<const TVXColorTransform> CachedTransform(const TVXICC& profile, TVXRowKind kind) {
    thread_local std::vector<uint8_t> bytes;
    thread_local TVXRowKind cachedKind = rkBgr;
    thread_local std::shared_ptr<const TVXColorTransform> cached;
    thread_local bool valid = false;
    // The profile's bytes are compared, not its address, so an edited profile is noticed. The
    // valid flag makes the first call build even when the defaults happen to match.
    if (!valid || kind != cachedKind || bytes != profile.Raw()) {
        cached = TVXColorTransform::Create(profile, kind);
        bytes = profile.Raw();
        cachedKind = kind;
        valid = true;
    }
    // The returned shared pointer keeps the transform alive if a later call replaces the cached
    // one.
    return cached;
}

} // namespace

const TVXRendererPair& DisplayRenderers(TVXPixelLayout layout) {
    return kRenderers[IsValidLayout(layout) ? layout : vxNull];
}

bool TVXRenderContext::Prepare(TVXBitmap& source) {
    layout = source.PixelLayout();
    const TVXDisplaySettings& d = source.Display;
    // Renderers use these three members as switches, so leftovers from an earlier Prepare would
    // select the wrong path.
    transform.reset();
    gray16.clear();
    adjust = false;
    switch (layout) {
    case vxNull: return false;
    case vx8p: {
        const int n = std::min(source.PaletteLength(), 256);
        if (n <= 0) return false;
        const TRGB* entries = source.PaletteData();
        // With 16 entries, indices 16 to 255 all read entry 15.
        for (int i = 0; i < 256; ++i) palette[i] = entries[std::min(i, n - 1)];
        break;
    }
    case vx8g:
        for (int v = 0; v < 256; ++v)
            gray[v] = d.Windowed() ? DisplayWindowByte(v, d.windowLow, d.windowHigh)
                                   : static_cast<uint8_t>(v);
        break;
    case vx16g:
        if (d.Windowed()) {
            gray16.resize(65536);
            for (int v = 0; v < 65536; ++v)
                gray16[v] = DisplayWindowByte(v, d.windowLow, d.windowHigh);
        }
        break;
    case vx32f:
        floatLow = d.Windowed() ? d.windowLow : 0.0;
        floatHigh = d.Windowed() ? d.windowHigh : 1.0;
        break;
    case vx24RGB:
    case vxCMYK:
        if (source.HasColorProfile())
            transform = CachedTransform(source.ColorProfile(), layout == vxCMYK ? rkCmyk : rkBgr);
        break;
    default: break;
    }
    if ((layout == vx24RGB || layout == vx32RGB || layout == vx48RGB) && d.AdjustsColour()) {
        adjust = true;
        // The order follows the bytes of a pixel, as channel[0] is looked up with blue. With
        // contrast 2 and offset 10, a value of 100 becomes 82, and 200 would be 282 and is held at
        // 255.
        const int offsets[3] = {d.offsetBlue, d.offsetGreen, d.offsetRed};
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v)
                channel[c][v] = ClampByte((v - 128) * d.contrast + 128 + offsets[c]);
    }
    return true;
}

} // namespace vistrel
