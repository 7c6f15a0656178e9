#include "bitmaps/row_converters.h"

#include "bitmaps/quantizer.h"

#include <cstring>

namespace vistrel {

const uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

// ---- sample helpers -------------------------------------------------------------------

const uint16_t* Words(const uint8_t* p) {
    return reinterpret_cast<const uint16_t*>(p);
}
uint16_t* Words(uint8_t* p) {
    return reinterpret_cast<uint16_t*>(p);
}
const float* Floats(const uint8_t* p) {
    return reinterpret_cast<const float*>(p);
}
float* Floats(uint8_t* p) {
    return reinterpret_cast<float*>(p);
}

// Clamps a float sample to 0..1; NaN fails both comparisons and becomes 0.
inline double UnitSample(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0) : 0.0;
}
inline uint8_t FloatToByte(float v) {
    return static_cast<uint8_t>(UnitSample(v) * 255.0);
}
inline uint16_t FloatToWord(float v) {
    return static_cast<uint16_t>(UnitSample(v) * 65535.0);
}

// Display-range windowing: at or below `lo` black, above `hi` white, linear between.
// NaN fails both comparisons and becomes 0.
inline uint8_t Window(double v, double lo, double hi) {
    if (v > hi) return 255;
    if (v > lo) return static_cast<uint8_t>((v - lo) * 255.0 / (hi - lo));
    return 0;
}

inline int Bit(const uint8_t* s, int x) {
    return (s[x >> 3] >> (7 - (x & 7))) & 1;
}

// 16-bit luma of 8-bit samples: white gives exactly 65535.
inline uint16_t Luma16Of8(unsigned r, unsigned g, unsigned b) {
    return static_cast<uint16_t>((r * 54484u + g * 183241u + b * 19275u) / 1000u);
}
inline uint16_t Luma16Of16(unsigned r, unsigned g, unsigned b) {
    return static_cast<uint16_t>((r * 212u + g * 713u + b * 75u) / 1000u);
}
inline float LumaOf8(double r, double g, double b) {
    return static_cast<float>((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0);
}

// Weighted gray of a row of `Step`-byte pixels in blue, green, red order at `offset`
// bytes (1 for the high bytes of little-endian words). With non-negative weights of sum
// at most 257 every product and sum fits 16 bits, which vectorises twice as wide.
template <int Step, int Blue, int Green, int Red>
void WeightedGrayRow(const uint8_t* s, uint8_t* d, int width, TVXGrayWeights w) {
    if (w.red >= 0 && w.green >= 0 && w.blue >= 0 && w.red + w.green + w.blue <= 257) {
        const uint16_t wr = static_cast<uint16_t>(w.red), wg = static_cast<uint16_t>(w.green),
                       wb = static_cast<uint16_t>(w.blue);
        for (int x = 0; x < width; ++x) {
            const uint16_t sum = static_cast<uint16_t>(
                s[Step * x + Red] * wr + s[Step * x + Green] * wg + s[Step * x + Blue] * wb);
            const uint16_t g = static_cast<uint16_t>(sum / 100u);
            d[x] = static_cast<uint8_t>(g < 255 ? g : 255);
        }
    } else {
        for (int x = 0; x < width; ++x)
            d[x] = WeightedGray(s[Step * x + Red], s[Step * x + Green], s[Step * x + Blue], w);
    }
}

// ---- vx1g sources ---------------------------------------------------------------------

struct ExpandTables {
    uint8_t rgb[256][24];  // eight vx24RGB pixels per source byte
    uint8_t bgra[256][32]; // eight vx32RGB pixels, alpha 255
};

const ExpandTables& Expand() {
    static const ExpandTables tables = [] {
        ExpandTables t{};
        for (int v = 0; v < 256; ++v)
            for (int k = 0; k < 8; ++k) {
                const uint8_t c = ((v >> (7 - k)) & 1) ? 255 : 0;
                std::memset(&t.rgb[v][3 * k], c, 3);
                std::memset(&t.bgra[v][4 * k], c, 3);
                t.bgra[v][4 * k + 3] = 255;
            }
        return t;
    }();
    return tables;
}

template <int Bytes>
void Bit1ToColour(const uint8_t* s, uint8_t* d, int width, const uint8_t (*table)[Bytes * 8]) {
    const int full = width / 8, rest = width % 8;
    for (int j = 0; j < full; ++j) std::memcpy(d + j * Bytes * 8, table[s[j]], Bytes * 8);
    if (rest) std::memcpy(d + full * Bytes * 8, table[s[full]], static_cast<size_t>(rest) * Bytes);
}

void Bit1To8p(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    for (int x = 0; x < width; ++x) d[x] = static_cast<uint8_t>(Bit(s, x));
}
void Bit1To8g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    for (int x = 0; x < width; ++x) d[x] = static_cast<uint8_t>(-Bit(s, x));
}
void Bit1To16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = static_cast<uint16_t>(-Bit(s, x));
}
void Bit1To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    Bit1ToColour<3>(s, d, width, Expand().rgb);
}
void Bit1To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    float* o = Floats(d);
    for (int x = 0; x < width; ++x) o[x] = static_cast<float>(Bit(s, x));
}
void Bit1To48(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) {
        const uint16_t v = static_cast<uint16_t>(-Bit(s, x));
        o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = v;
    }
}
void Bit1To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    Bit1ToColour<4>(s, d, width, Expand().bgra);
}

// ---- vx8p sources (the palette is padded to 256 entries) ------------------------------

void Pal8To8g(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    for (int x = 0; x < width; ++x) d[x] = c.paletteGray[s[x]];
}
void Pal8To16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = c.paletteLuma16[s[x]];
}
void Pal8To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    for (int x = 0; x < width; ++x) std::memcpy(d + 3 * x, &c.palette[s[x]], 3);
}
void Pal8To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    float* o = Floats(d);
    for (int x = 0; x < width; ++x) o[x] = c.paletteLuma[s[x]];
}
void Pal8To48(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) {
        const TRGB p = c.palette[s[x]];
        o[3 * x] = static_cast<uint16_t>(p.r * 257);
        o[3 * x + 1] = static_cast<uint16_t>(p.g * 257);
        o[3 * x + 2] = static_cast<uint16_t>(p.b * 257);
    }
}
void Pal8To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    for (int x = 0; x < width; ++x) {
        const TRGB p = c.palette[s[x]];
        d[4 * x] = p.b;
        d[4 * x + 1] = p.g;
        d[4 * x + 2] = p.r;
        d[4 * x + 3] = 255;
    }
}

// ---- vx8g sources ---------------------------------------------------------------------

void Gray8Copy(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    std::memcpy(d, s, static_cast<size_t>(width));
}
void Gray8To16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = static_cast<uint16_t>(s[x] * 257);
}
void Gray8To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    float* o = Floats(d);
    for (int x = 0; x < width; ++x) o[x] = static_cast<float>(s[x]) / 255.0f;
}
void Gray8To48(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x)
        o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = static_cast<uint16_t>(s[x] * 257);
}

// Gray -> RGB bytes, each colour byte the gray (or its display-range window).
template <int Bytes, class Sample, class ToByte>
void Replicate(const Sample* s, uint8_t* d, int width, const TVXRowContext& c, ToByte toByte) {
    if (c.Windowed()) {
        for (int x = 0; x < width; ++x) {
            const uint8_t v = Window(static_cast<double>(s[x]), c.rangeLower, c.rangeUpper);
            d[Bytes * x] = d[Bytes * x + 1] = d[Bytes * x + 2] = v;
            if constexpr (Bytes == 4) d[4 * x + 3] = 255;
        }
        return;
    }
    for (int x = 0; x < width; ++x) {
        const uint8_t v = toByte(s[x]);
        d[Bytes * x] = d[Bytes * x + 1] = d[Bytes * x + 2] = v;
        if constexpr (Bytes == 4) d[4 * x + 3] = 255;
    }
}

constexpr auto kSameByte = [](uint8_t v) { return v; };
constexpr auto kHighByte = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
constexpr auto kFloatByte = [](float v) { return FloatToByte(v); };

void Gray8To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<3>(s, d, width, c, kSameByte);
}
void Gray8To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<4>(s, d, width, c, kSameByte);
}

// ---- vx16g sources --------------------------------------------------------------------

void Gray16To8(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const uint16_t* i = Words(s);
    for (int x = 0; x < width; ++x) d[x] = static_cast<uint8_t>(i[x] >> 8);
}
void Gray16To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<3>(Words(s), d, width, c, kHighByte);
}
void Gray16To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const uint16_t* i = Words(s);
    float* o = Floats(d);
    for (int x = 0; x < width; ++x) o[x] = static_cast<float>(i[x]) / 65535.0f;
}
void Gray16To48(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const uint16_t* i = Words(s);
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = i[x];
}
void Gray16To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<4>(Words(s), d, width, c, kHighByte);
}

// ---- vx24RGB sources ------------------------------------------------------------------

void Rgb24To8g(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    WeightedGrayRow<3, 0, 1, 2>(s, d, width, c.weights);
}
void Rgb24To16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = Luma16Of8(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
}
void Rgb24To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    float* o = Floats(d);
    for (int x = 0; x < width; ++x) o[x] = LumaOf8(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
}
void Rgb24To48(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) {
        o[3 * x] = static_cast<uint16_t>(s[3 * x + 2] * 257);
        o[3 * x + 1] = static_cast<uint16_t>(s[3 * x + 1] * 257);
        o[3 * x + 2] = static_cast<uint16_t>(s[3 * x] * 257);
    }
}
void Rgb24To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    for (int x = 0; x < width; ++x) {
        d[4 * x] = s[3 * x];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x + 2];
        d[4 * x + 3] = 255;
    }
}
void Rgb24To8p(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    if (c.quantizer)
        c.quantizer->MapRow(s, d, width);
    else
        std::memset(d, 0, static_cast<size_t>(width));
}
void Rgb24ToCmyk(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    RgbRowToCmyk(s, d, width);
}
void Rgb24ToLab(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    RgbRowToLab(s, d, width);
}

// ---- vx32f sources --------------------------------------------------------------------

void FloatTo8(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const float* i = Floats(s);
    for (int x = 0; x < width; ++x) d[x] = FloatToByte(i[x]);
}
void FloatTo16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const float* i = Floats(s);
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = FloatToWord(i[x]);
}
void FloatTo24(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<3>(Floats(s), d, width, c, kFloatByte);
}
void FloatTo48(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const float* i = Floats(s);
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[3 * x] = o[3 * x + 1] = o[3 * x + 2] = FloatToWord(i[x]);
}
void FloatTo32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    Replicate<4>(Floats(s), d, width, c, kFloatByte);
}

// ---- vxCMYK and vxCIELab sources ------------------------------------------------------

void CmykTo24(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    CmykRowToRgb(s, d, width);
}
void CmykTo32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    CmykRowToBgra(s, d, width);
}
void LabTo24(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    LabRowToRgb(s, d, width);
}
void LabTo32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    LabRowToBgra(s, d, width);
}

// ---- vx48RGB sources (red, green, blue words) -----------------------------------------

void Rgb48To8g(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    // High bytes sit at odd offsets; red first.
    WeightedGrayRow<6, 5, 3, 1>(s, d, width, c.weights);
}
void Rgb48To16g(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    const uint16_t* i = Words(s);
    uint16_t* o = Words(d);
    for (int x = 0; x < width; ++x) o[x] = Luma16Of16(i[3 * x], i[3 * x + 1], i[3 * x + 2]);
}
void Rgb48To32f(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    // Each sample divided by 256 (its high byte), then the 8-bit float luma; white is 1.0.
    const uint16_t* i = Words(s);
    float* o = Floats(d);
    for (int x = 0; x < width; ++x)
        o[x] = LumaOf8(i[3 * x] >> 8, i[3 * x + 1] >> 8, i[3 * x + 2] >> 8);
}
template <int Bytes> void Rgb48ToBytes(const uint8_t* s, uint8_t* d, int width) {
    for (int x = 0; x < width; ++x) {
        d[Bytes * x] = s[6 * x + 5];
        d[Bytes * x + 1] = s[6 * x + 3];
        d[Bytes * x + 2] = s[6 * x + 1];
        if constexpr (Bytes == 4) d[4 * x + 3] = 255;
    }
}
void Rgb48To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    Rgb48ToBytes<3>(s, d, width);
}
void Rgb48To32RGB(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    Rgb48ToBytes<4>(s, d, width);
}

// ---- vx32RGB sources ------------------------------------------------------------------

void Bgra32To24(const uint8_t* s, uint8_t* d, int width, TVXRowContext&) {
    for (int x = 0; x < width; ++x) {
        d[3 * x] = s[4 * x];
        d[3 * x + 1] = s[4 * x + 1];
        d[3 * x + 2] = s[4 * x + 2];
    }
}

// ---- vx1g targets ---------------------------------------------------------------------

// Packs eight decisions per byte, leftmost pixel in the top bit; padding bits are 0.
template <class White> void PackBits(uint8_t* d, int width, White white) {
    const int full = width / 8, rest = width % 8;
    for (int j = 0; j < full; ++j) {
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) byte |= static_cast<unsigned>(white(8 * j + k, k)) << (7 - k);
        d[j] = static_cast<uint8_t>(byte);
    }
    if (rest) {
        unsigned byte = 0;
        for (int k = 0; k < rest; ++k)
            byte |= static_cast<unsigned>(white(8 * full + k, k)) << (7 - k);
        d[full] = static_cast<uint8_t>(byte);
    }
}

void PackMono(const uint8_t* gray, uint8_t* d, int width, const TVXRowContext& c) {
    if (c.monoMode == vxmmOrdered) {
        uint8_t level[8];
        for (int k = 0; k < 8; ++k) level[k] = kBayer8[k][c.row & 7];
        PackBits(d, width, [&](int x, int k) { return level[k] < (gray[x] >> 2); });
    } else {
        PackBits(d, width, [&](int x, int) { return c.monoWhite[gray[x]] != 0; });
    }
}

// Any source -> vx1g: its 8-bit gray row (Gray; none when the source is one), then bits.
template <TVXRowConverter Gray>
void MonoRow(const uint8_t* s, uint8_t* d, int width, TVXRowContext& c) {
    const uint8_t* gray = s;
    if constexpr (Gray != nullptr) {
        if (c.scratch.size() < static_cast<size_t>(width)) c.SetWidth(width);
        Gray(s, c.scratch.data(), width, c);
        gray = c.scratch.data();
    }
    PackMono(gray, d, width, c);
}

// ---- the matrix -----------------------------------------------------------------------

using K = TVXCellKind;
using P = TVXTargetPalette;
constexpr TVXConversionCell S{K::Same, nullptr, P::None};
constexpr TVXConversionCell N{K::NoPixels, nullptr, P::None};
constexpr TVXConversionCell V{K::Via24, nullptr, P::None};
constexpr TVXConversionCell D(TVXRowConverter f, P palette = P::None) {
    return TVXConversionCell{K::Direct, f, palette};
}

// Rows: source; columns: target, both in layout order
// (vxNull, 1g, 8p, 8g, 16g, 24RGB, 32f, CMYK, 48RGB, CIELab, 32RGB).
const TVXConversionCell kCells[kPixelLayoutCount][kPixelLayoutCount] = {
    /* vxNull  */ {S, N, N, N, N, N, N, N, N, N, N},
    /* vx1g    */
    {N, S, D(Bit1To8p, P::BlackWhite), D(Bit1To8g), D(Bit1To16g), D(Bit1To24), D(Bit1To32f), V,
     D(Bit1To48), V, D(Bit1To32RGB)},
    /* vx8p    */
    {N, D(MonoRow<Pal8To8g>), S, D(Pal8To8g), D(Pal8To16g), D(Pal8To24), D(Pal8To32f), V,
     D(Pal8To48), V, D(Pal8To32RGB)},
    /* vx8g    */
    {N, D(MonoRow<nullptr>), D(Gray8Copy, P::GrayRamp), S, D(Gray8To16g), D(Gray8To24),
     D(Gray8To32f), V, D(Gray8To48), V, D(Gray8To32RGB)},
    /* vx16g   */
    {N, D(MonoRow<Gray16To8>), D(Gray16To8, P::GrayRamp), D(Gray16To8), S, D(Gray16To24),
     D(Gray16To32f), V, D(Gray16To48), V, D(Gray16To32RGB)},
    /* vx24RGB */
    {N, D(MonoRow<Rgb24To8g>), D(Rgb24To8p, P::Quantized), D(Rgb24To8g), D(Rgb24To16g), S,
     D(Rgb24To32f), D(Rgb24ToCmyk), D(Rgb24To48), D(Rgb24ToLab), D(Rgb24To32RGB)},
    /* vx32f   */
    {N, D(MonoRow<FloatTo8>), D(FloatTo8, P::GrayRamp), D(FloatTo8), D(FloatTo16g), D(FloatTo24), S,
     V, D(FloatTo48), V, D(FloatTo32RGB)},
    /* vxCMYK  */ {N, V, V, V, V, D(CmykTo24), V, S, V, V, D(CmykTo32RGB)},
    /* vx48RGB */
    {N, D(MonoRow<Rgb48To8g>), V, D(Rgb48To8g), D(Rgb48To16g), D(Rgb48To24), D(Rgb48To32f), V, S, V,
     D(Rgb48To32RGB)},
    /* vxCIELab*/ {N, V, V, V, V, D(LabTo24), V, V, V, S, D(LabTo32RGB)},
    /* vx32RGB */ {N, V, V, V, V, D(Bgra32To24), V, V, V, V, S},
};

} // namespace

void TVXRowContext::SetSourcePalette(const TRGB* entries, int count) {
    palette.fill(TRGB{0, 0, 0});
    if (entries && count > 0)
        std::memcpy(palette.data(), entries, sizeof(TRGB) * std::min(count, 256));
    for (int i = 0; i < 256; ++i) {
        const TRGB p = palette[i];
        paletteGray[i] = WeightedGray(p.r, p.g, p.b, weights);
        paletteLuma16[i] = Luma16Of8(p.r, p.g, p.b);
        paletteLuma[i] = LumaOf8(p.r, p.g, p.b);
    }
}

const TVXConversionCell& ConversionCell(TVXPixelLayout source, TVXPixelLayout target) {
    const int s = IsValidLayout(source) ? source : vxNull;
    const int t = IsValidLayout(target) ? target : vxNull;
    return kCells[s][t];
}

TVXMonoMeanSource MonoMeanSource(TVXPixelLayout source) {
    switch (source) {
    case vx8p: return {Pal8To24, true, true};
    case vx8g: return {nullptr, false, true};
    case vx16g: return {Gray16To8, false, true};
    case vx24RGB: return {nullptr, true, true};
    case vx32f: return {FloatTo8, false, true};
    case vx48RGB: return {Rgb48To24, true, true};
    default: return {};
    }
}

void TVXMeanColour::AddRow(const uint8_t* row, int width) {
    ++rows_;
    if (width <= 0) return;
    int64_t s[3] = {0, 0, 0};
    if (colour_) {
        for (int x = 0; x < width; ++x) {
            s[0] += row[3 * x];
            s[1] += row[3 * x + 1];
            s[2] += row[3 * x + 2];
        }
    } else {
        for (int x = 0; x < width; ++x) s[0] += row[x];
        s[1] = s[2] = s[0];
    }
    for (int c = 0; c < 3; ++c) sum_[c] += s[c] / width;
}

TRGB TVXMeanColour::Mean() const {
    if (rows_ == 0) return TRGB{0, 0, 0};
    return TRGB{static_cast<uint8_t>(sum_[0] / rows_), static_cast<uint8_t>(sum_[1] / rows_),
                static_cast<uint8_t>(sum_[2] / rows_)};
}

void TVXMeanColour::FillWhiteTable(TVXRowContext& ctx) const {
    const TRGB m = Mean();
    const int threshold = WeightedGray(m.r, m.g, m.b, ctx.weights);
    for (int v = 0; v < 256; ++v) {
        const int gray = colour_ ? v : WeightedGray(v, v, v, ctx.weights);
        ctx.monoWhite[v] = gray >= threshold ? 1 : 0;
    }
}

} // namespace vistrel
