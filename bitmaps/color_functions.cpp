/*
 * Converts colours between 8-bit RGB and CMYK, CIELab, 48-bit RGB and gray, for single values and
 * for whole rows. CMYK conversions first offer the pixels to the colour profile functions and use
 * the built-in arithmetic only when those decline; Lab always uses the formulas here. In this
 * CMYK, K is the largest RGB channel and C, M and Y are fractions of it, so 255 means no ink.
 * Pixel bytes run blue, green, red. RgbToCmyk and RgbRowToCmyk each spell out the same fallback,
 * so a change to one must be made in the other.
 */
#include "bitmaps/color_functions.h"

#include "bitmaps/color_profile.h"
#include "settings/global_settings.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vistrel {

namespace {

// v x 255 div m for every max channel m and value v <= m: turns the three divisions of
// an RGB -> CMYK pixel into table reads. Row 0 (black) gives 255, "no ink".
const std::array<std::array<uint8_t, 256>, 256>& CmykScaleTable() {
    // Built once at the first call; C++ makes that initialisation thread-safe. Entries with v > m
    // can't be reached by the callers, which pass the largest channel as m. For m = 200 and v =
    // 100 the entry is 127.
    static const auto table = [] {
        std::array<std::array<uint8_t, 256>, 256> t{};
        for (int m = 0; m < 256; ++m)
            for (int v = 0; v < 256; ++v)
                t[m][v] = static_cast<uint8_t>(m == 0 ? 255 : (v <= m ? v * 255 / m : 255));
        return t;
    }();
    return table;
}

// sRGB decoding of every 8-bit sample.
const std::array<double, 256>& LinearTable() {
    static const auto table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            t[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    return table;
}

// The straight line replaces the cube root near zero, where the root is too steep. Both branches
// give about 0.2069 at the limit, so the curve has no jump.
double LabF(double t) {
    return t <= 0.008856 ? 7.787 * t + 16.0 / 116.0 : std::cbrt(t);
}

double LabFInverse(double f) {
    // The cube is compared with the same limit as in LabF, so a value returns through the branch
    // it came from. For f = 0.2 the cube is 0.008, and the line gives about 0.00797.
    const double cube = f * f * f;
    return cube <= 0.008856 ? (f - 16.0 / 116.0) / 7.787 : cube;
}

// Keeps a signed value as a two's complement byte: -3.7 becomes -3 and is stored as 253, which
// LabToRgb reads back through int8_t as -3.
uint8_t LowByteOfTrunc(double v) {
    // |a*|, |b*| stay far below 2^31 for any 8-bit colour; the cast is safe.
    return static_cast<uint8_t>(static_cast<int32_t>(std::trunc(v)) & 0xFF);
}

// Lab can describe colours outside sRGB, so linear may lie below 0 or above 1, and the result is
// clamped. Negative input takes the straight branch and never reaches pow.
uint8_t CompandToByte(double linear) {
    const double c =
        linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    const double v = std::nearbyint(c * 255.0); // default rounding: nearest, ties to even
    return static_cast<uint8_t>(v <= 0.0 ? 0 : (v >= 255.0 ? 255 : v));
}

// Source and target must not overlap: d[0] is written before s[0] is read for the red byte.
// Division floors in both directions, so a round trip can lose a step: red 200, green 100, blue 50
// becomes C 255, M 127, Y 63, K 200 and returns as 200, 99, 49.
template <int TargetBytes> void CmykRowToRgbBytes(const uint8_t* s, uint8_t* d, int width) {
    for (int x = 0; x < width; ++x, s += 4, d += TargetBytes) {
        const unsigned k = s[3];
        // C, M, Y are the red, green, blue fractions of K.
        d[0] = static_cast<uint8_t>(s[2] * k / 255);
        d[1] = static_cast<uint8_t>(s[1] * k / 255);
        d[2] = static_cast<uint8_t>(s[0] * k / 255);
        if constexpr (TargetBytes == 4) d[3] = 255;
    }
}

template <int TargetBytes> void LabRowToRgbBytes(const uint8_t* s, uint8_t* d, int width) {
    for (int x = 0; x < width; ++x, s += 3, d += TargetBytes) {
        const TRGB p = LabToRgb(TVXLab{s[0], s[1], s[2]});
        d[0] = p.b;
        d[1] = p.g;
        d[2] = p.r;
        if constexpr (TargetBytes == 4) d[3] = 255;
    }
}

} // namespace

// Reads the global settings at each call, so a changed weight takes effect with the next call.
TVXGrayWeights CurrentGrayWeights() {
    const TVXGlobalSettings& s = VXGlobalSettings();
    return TVXGrayWeights{s.GrayRedWeight, s.GrayGreenWeight, s.GrayBlueWeight};
}

uint8_t GrayOf(TVXColor color) {
    const TRGB p = ColorToRGB(color);
    return WeightedGray(p.r, p.g, p.b, CurrentGrayWeights());
}

TVXCmyk RgbToCmyk(TRGB p) {
    const uint8_t bgr[3] = {p.b, p.g, p.r};
    uint8_t cmyk[4];
    if (ProfileRgbRowToCmyk(bgr, cmyk, 1)) return TVXCmyk{cmyk[0], cmyk[1], cmyk[2], cmyk[3]};
    const uint8_t m = std::max(p.r, std::max(p.g, p.b));
    const auto& scale = CmykScaleTable()[m];
    // Black has m = 0 and picks the row of 255s, giving C, M, Y = 255 with K = 0 and no division
    // by zero.
    return TVXCmyk{scale[p.r], scale[p.g], scale[p.b], m};
}

TRGB CmykToRgb(TVXCmyk c) {
    const uint8_t cmyk[4] = {c.c, c.m, c.y, c.k};
    uint8_t bgr[3];
    // Going through the row function gives a single colour the same profile or fallback as a row
    // of pixels.
    CmykRowToRgb(cmyk, bgr, 1);
    return TRGB{bgr[0], bgr[1], bgr[2]};
}

TVXLab RgbToLab(TRGB p) {
    const auto& lin = LinearTable();
    const double r = lin[p.r], g = lin[p.g], b = lin[p.b];
    const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
    const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
    const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
    const double fx = LabF(x), fy = LabF(y), fz = LabF(z);
    const double l = y <= 0.008856 ? 903.3 * y : 116.0 * fy - 16.0;
    // Lightness 0 to 100 is spread over a byte. A luminance y of 0.2 gives l of about 51.84 and
    // the byte 132.
    const double lByte = std::trunc(l * 2.55);
    return TVXLab{static_cast<uint8_t>(lByte <= 0 ? 0 : (lByte >= 255 ? 255 : lByte)),
                  LowByteOfTrunc(500.0 * (fx - fy)), LowByteOfTrunc(200.0 * (fy - fz))};
}

TRGB LabToRgb(TVXLab lab) {
    const double l = lab.l * (100.0 / 255.0);
    const double a = static_cast<int8_t>(lab.a), b = static_cast<int8_t>(lab.b);
    // Serves dark colours too: there l is 903.3 y, and this sum turns into the straight branch of
    // LabF, which LabFInverse undoes.
    const double fy = (l + 16.0) / 116.0;
    const double x = LabFInverse(fy + a / 500.0) * 0.95047;
    const double y = LabFInverse(fy);
    const double z = LabFInverse(fy - b / 200.0) * 1.08883;
    const double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
    const double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
    const double bl = 0.0557 * x - 0.2040 * y + 1.0570 * z;
    return TRGB{CompandToByte(bl), CompandToByte(g), CompandToByte(r)};
}

TVXCmyk ColorToCmyk(TVXColor color) {
    return RgbToCmyk(ColorToRGB(color));
}
TVXColor CmykToColor(TVXCmyk cmyk) {
    return RGBToColor(CmykToRgb(cmyk));
}
TVXLab ColorToLab(TVXColor color) {
    return RgbToLab(ColorToRGB(color));
}
TVXColor LabToColor(TVXLab lab) {
    return RGBToColor(LabToRgb(lab));
}

TVXRgb48 ColorToRgb48(TVXColor color) {
    const TRGB p = ColorToRGB(color);
    // 257 repeats the byte in both halves of the sample, so 255 becomes 65535 exactly and 128
    // becomes 0x8080.
    return TVXRgb48{static_cast<uint16_t>(p.r * 257), static_cast<uint16_t>(p.g * 257),
                    static_cast<uint16_t>(p.b * 257)};
}

void RgbRowToCmyk(const uint8_t* s, uint8_t* d, int width) {
    // When the profile has converted the row, nothing is left to do. Otherwise the loop writes 4
    // bytes for each 3 it reads, so the buffers must not overlap.
    if (ProfileRgbRowToCmyk(s, d, width)) return;
    const auto& table = CmykScaleTable();
    for (int x = 0; x < width; ++x, s += 3, d += 4) {
        const uint8_t b = s[0], g = s[1], r = s[2];
        const uint8_t m = std::max(r, std::max(g, b));
        const auto& scale = table[m];
        d[0] = scale[r];
        d[1] = scale[g];
        d[2] = scale[b];
        d[3] = m;
    }
}

void CmykRowToRgb(const uint8_t* cmyk, uint8_t* bgr, int width) {
    if (!ProfileCmykRowToRgb(cmyk, bgr, width, 3)) CmykRowToRgbBytes<3>(cmyk, bgr, width);
}
void CmykRowToBgra(const uint8_t* cmyk, uint8_t* bgra, int width) {
    // The last argument is the target's pixel size; in the fallback the template sets the fourth
    // byte to 255.
    if (!ProfileCmykRowToRgb(cmyk, bgra, width, 4)) CmykRowToRgbBytes<4>(cmyk, bgra, width);
}

void RgbRowToLab(const uint8_t* s, uint8_t* d, int width) {
    for (int x = 0; x < width; ++x, s += 3, d += 3) {
        // The pixel is read in full before its three bytes are written, so a row can be converted
        // in place.
        const TVXLab lab = RgbToLab(TRGB{s[0], s[1], s[2]});
        d[0] = lab.l;
        d[1] = lab.a;
        d[2] = lab.b;
    }
}

void LabRowToRgb(const uint8_t* lab, uint8_t* bgr, int width) {
    LabRowToRgbBytes<3>(lab, bgr, width);
}
void LabRowToBgra(const uint8_t* lab, uint8_t* bgra, int width) {
    LabRowToRgbBytes<4>(lab, bgra, width);
}

} // namespace vistrel
