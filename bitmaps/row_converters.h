// The conversion matrix between pixel formats as data: one cell per (source, target) pair
// with the row function that converts a row of `width` pixels. A conversion looks its cell
// up once and then calls the row function for every row; the row functions are plain
// loops over bytes.
//
// Rows are little-endian, 4-byte aligned where samples are wider than a byte (the bitmap's
// rows always are). Float samples outside 0..1 are clamped first; NaN counts as 0.
#pragma once

#include "bitmaps/color_functions.h"
#include "bitmaps/pixel_layout.h"
#include "bitmaps/pixel_types.h"
#include "bitmaps/quantizer_neural.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vistrel {

class TVXQuantizer;

// The 8 x 8 ordered-dither matrix, M[x mod 8][y mod 8].
extern const uint8_t kBayer8[8][8];

// Mono conversion modes (the target bitmap's choice).
enum TVXMonoMode : uint8_t { vxmmOrdered = 0, vxmmThreshold = 1 };

// Everything a row function may read besides its two rows. Built once per conversion.
struct TVXRowContext {
    int row = 0; // logical row of the pixels being converted (ordered dithering)
    TVXGrayWeights weights;

    // vx8p sources: the palette padded to 256 entries with black, so any index reads a
    // colour, and the gray, 16-bit luma and float luma of every entry.
    std::array<TRGB, 256> palette{};
    std::array<uint8_t, 256> paletteGray{};
    std::array<uint16_t, 256> paletteLuma16{};
    std::array<float, 256> paletteLuma{};

    // Display value range of gray sources, in source sample units; applies to the
    // "replicate" cells when upper > lower.
    double rangeLower = 0, rangeUpper = 0;

    // vx1g targets.
    TVXMonoMode monoMode = vxmmOrdered;
    std::array<uint8_t, 256> monoWhite{}; // threshold mode: 1 when a gray row value is white

    // vx24RGB -> vx8p.
    const TVXQuantizer* quantizer = nullptr;
    TVXIndexCache indexCache; // this band's memory of quantizer answers

    std::vector<uint8_t> scratch; // one row of 8-bit grays, sized by SetWidth

    // Fills the palette tables from `entries` (`count` of them; the rest stay black).
    void SetSourcePalette(const TRGB* entries, int count);
    void SetWidth(int width) { scratch.assign(static_cast<size_t>(width > 0 ? width : 0), 0); }
    bool Windowed() const { return rangeUpper > rangeLower; }
};

using TVXRowConverter = void (*)(const uint8_t* source, uint8_t* target, int width,
                                 TVXRowContext& ctx);

enum class TVXCellKind : uint8_t {
    Same,     // nothing to do
    NoPixels, // vxNull on either side: storage only
    Direct,   // one row function
    Via24,    // convert the source to vx24RGB first, then take that cell
};

// Palette a vx8p target receives before its rows are converted.
enum class TVXTargetPalette : uint8_t { None, BlackWhite, GrayRamp, Quantized };

struct TVXConversionCell {
    TVXCellKind kind = TVXCellKind::NoPixels;
    TVXRowConverter convert = nullptr;
    TVXTargetPalette palette = TVXTargetPalette::None;
};

using TVXCellTable = TVXConversionCell[kPixelLayoutCount][kPixelLayoutCount];

// Row functions exist twice: portable, and compiled for AVX2. Best takes AVX2 when the
// processor has it; both give the same bytes.
enum class TVXRowKernels : uint8_t { Best, Portable, Avx2 };
bool Avx2RowKernelsAvailable();

// The cell for (source, target); invalid layouts read as vxNull.
const TVXConversionCell& ConversionCell(TVXPixelLayout source, TVXPixelLayout target,
                                        TVXRowKernels kernels = TVXRowKernels::Best);

namespace scalar_rows {
const TVXCellTable& CellTable();
}
namespace avx2_rows {
const TVXCellTable& CellTable();
}

// Threshold mode of the mono conversion needs the picture's mean colour first. This is
// the row function that turns a source row into what the mean is taken of, and whether
// that is a row of colours (vx24RGB) or of gray levels (vx8g). None for vx1g (copied)
// and for the formats that reach vx1g through vx24RGB.
struct TVXMonoMeanSource {
    TVXRowConverter convert = nullptr; // null: the source row itself
    bool colour = false;
    bool valid = false;
};
TVXMonoMeanSource MonoMeanSource(TVXPixelLayout source);

// Accumulates the mean colour over rows (per row: channel sums div width; at the end:
// row means summed div height) and derives the threshold mode's white table.
class TVXMeanColour {
public:
    explicit TVXMeanColour(bool colour)
        : colour_(colour) {}
    void AddRow(const uint8_t* row, int width); // vx24RGB or vx8g row as said
    TRGB Mean() const;
    // monoWhite for a gray row: colour sources compare their weighted gray with the
    // threshold, gray sources the weighted gray of (v, v, v).
    void FillWhiteTable(TVXRowContext& ctx) const;

private:
    bool colour_;
    int64_t rows_ = 0;
    int64_t sum_[3] = {0, 0, 0}; // blue, green, red
};

} // namespace vistrel
