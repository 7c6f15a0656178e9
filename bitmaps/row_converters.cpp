/*
 * Picks the conversion cell for a pair of pixel layouts from the portable or the AVX2 table, and
 * fills the context tables that row functions read: the palette lookups and the threshold mode's
 * white table. For the latter, rows pass through AddRow first, and FillWhiteTable then turns their
 * mean into the threshold. The portable row functions are compiled here too, by an include inside
 * their own namespace.
 */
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

namespace scalar_rows {
#include "bitmaps/row_kernels.inc"
} // namespace scalar_rows

namespace {

bool UseAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

const TVXCellTable& Table(TVXRowKernels kernels) {
    // Asking for Avx2 by name skips the processor check, so the caller needs
    // Avx2RowKernelsAvailable() to be true before running those rows.
    if (kernels == TVXRowKernels::Avx2 || (kernels == TVXRowKernels::Best && UseAvx2()))
        return avx2_rows::CellTable();
    return scalar_rows::CellTable();
}

} // namespace

bool Avx2RowKernelsAvailable() {
    return UseAvx2();
}

// The gray table is computed with `weights`, so they must be set before this call.
void TVXRowContext::SetSourcePalette(const TRGB* entries, int count) {
    palette.fill(TRGB{0, 0, 0});
    if (entries && count > 0)
        std::memcpy(palette.data(), entries, sizeof(TRGB) * std::min(count, 256));
    for (int i = 0; i < 256; ++i) {
        const TRGB p = palette[i];
        paletteGray[i] = WeightedGray(p.r, p.g, p.b, weights);
        paletteLuma16[i] = scalar_rows::Luma16Of8(p.r, p.g, p.b);
        paletteLuma[i] = scalar_rows::LumaOf8(p.r, p.g, p.b);
    }
}

const TVXConversionCell& ConversionCell(TVXPixelLayout source, TVXPixelLayout target,
                                        TVXRowKernels kernels) {
    const int s = IsValidLayout(source) ? source : vxNull;
    const int t = IsValidLayout(target) ? target : vxNull;
    return Table(kernels)[s][t];
}

TVXMonoMeanSource MonoMeanSource(TVXPixelLayout source) {
    return scalar_rows::MeanSource(source);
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
    // Integer division drops the fraction row by row: levels 1 and 2 over width 2 add 3 / 2 = 1.
    for (int c = 0; c < 3; ++c) sum_[c] += s[c] / width;
}

TRGB TVXMeanColour::Mean() const {
    // Without rows the divisor below would be zero; black stands for the mean then.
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
