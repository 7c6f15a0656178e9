// Colour formulas shared by the conversion matrix and by Fill: weighted gray, CMYK,
// CIE L*a*b* and 48-bit samples, for single GUI colours and for whole rows.
//
// GUI colour values carry red in bits 0 to 7 (TVXColor). CMYK bytes are stored inverted
// (255 = no ink). Lab bytes are L = trunc(L* x 2.55) and the low bytes of trunc(a*)
// and trunc(b*) read as signed. CMYK goes through the colour-management engine when
// CmykThroughProfiles is on and a CMYK profile is configured (bitmaps/color_profile.h),
// through the plain formulas otherwise.
#pragma once

#include "bitmaps/pixel_types.h"

#include <cstdint>

namespace vistrel {

// Integer percentages of red, green and blue in a gray level.
struct TVXGrayWeights {
    int red = 21, green = 71, blue = 8;
};

// The weights held by the global settings right now.
TVXGrayWeights CurrentGrayWeights();

// (red x wr + green x wg + blue x wb) div 100, clamped to 0..255 so that odd weights
// (a sum above 100, a negative weight) cannot wrap.
constexpr uint8_t WeightedGray(int red, int green, int blue, TVXGrayWeights w) {
    const int g = (red * w.red + green * w.green + blue * w.blue) / 100;
    return static_cast<uint8_t>(g < 0 ? 0 : (g > 255 ? 255 : g));
}

// Gray of a GUI colour with the current weights.
uint8_t GrayOf(TVXColor color);

TVXCmyk ColorToCmyk(TVXColor color);
TVXColor CmykToColor(TVXCmyk cmyk);
TVXLab ColorToLab(TVXColor color);
TVXColor LabToColor(TVXLab lab);
// Red, green, blue, each x 257.
TVXRgb48 ColorToRgb48(TVXColor color);

// Pixel forms of the same formulas.
TVXCmyk RgbToCmyk(TRGB rgb);
TRGB CmykToRgb(TVXCmyk cmyk);
TVXLab RgbToLab(TRGB rgb);
TRGB LabToRgb(TVXLab lab);

// Row forms used by the conversion matrix. Source and target rows hold `width` pixels;
// "Bgra" targets get an alpha byte of 255.
void RgbRowToCmyk(const uint8_t* bgr, uint8_t* cmyk, int width);
void CmykRowToRgb(const uint8_t* cmyk, uint8_t* bgr, int width);
void CmykRowToBgra(const uint8_t* cmyk, uint8_t* bgra, int width);
void RgbRowToLab(const uint8_t* bgr, uint8_t* lab, int width);
void LabRowToRgb(const uint8_t* lab, uint8_t* bgr, int width);
void LabRowToBgra(const uint8_t* lab, uint8_t* bgra, int width);

} // namespace vistrel
