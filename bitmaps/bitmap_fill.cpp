// TVXBitmap::Fill: one pattern row per fill, copied into every row.
#include "bitmaps/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vistrel {

namespace {

// The colour functions Fill needs (GUI colour to CMYK, 48-bit and Lab samples); the
// conversion module takes them over.
struct FillColors {
    static TVXCmyk Cmyk(TVXColor color) {
        const int r = color & 255, g = (color >> 8) & 255, b = (color >> 16) & 255;
        const int m = std::max({r, g, b});
        if (m == 0) return TVXCmyk{255, 255, 255, 0};
        return TVXCmyk{static_cast<uint8_t>(r * 255 / m), static_cast<uint8_t>(g * 255 / m),
                       static_cast<uint8_t>(b * 255 / m), static_cast<uint8_t>(m)};
    }

    static TVXRgb48 Rgb48(TVXColor color) {
        return TVXRgb48{static_cast<uint16_t>((color & 255) * 257),
                        static_cast<uint16_t>(((color >> 8) & 255) * 257),
                        static_cast<uint16_t>(((color >> 16) & 255) * 257)};
    }

    static TVXLab Lab(TVXColor color) {
        auto linear = [](int c) {
            const double v = c / 255.0;
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        const double r = linear(color & 255), g = linear((color >> 8) & 255),
                     b = linear((color >> 16) & 255);
        const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
        const double y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
        const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
        auto f = [](double t) { return t <= 0.008856 ? 7.787 * t + 16.0 / 116.0 : std::cbrt(t); };
        const double l = y <= 0.008856 ? 903.3 * y : 116.0 * f(y) - 16.0;
        const double a = 500.0 * (f(x) - f(y));
        const double bb = 200.0 * (f(y) - f(z));
        return TVXLab{static_cast<uint8_t>(static_cast<int>(l * 2.55)),
                      static_cast<uint8_t>(static_cast<int>(a)),
                      static_cast<uint8_t>(static_cast<int>(bb))};
    }
};

// trunc(value) as an integer; values no integer holds count as 0.
int64_t TruncatedValue(double value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return 0;
    return static_cast<int64_t>(value);
}

template <typename T> void RepeatUnit(std::vector<uint8_t>& row, const T& unit) {
    for (size_t at = 0; at + sizeof(T) <= row.size(); at += sizeof(T))
        std::memcpy(row.data() + at, &unit, sizeof(T));
}

} // namespace

void TVXBitmap::Fill(double value, int alpha) {
    if (IsEmpty() || rowSource_) return;
    const int64_t integer = TruncatedValue(value);
    const auto color = static_cast<TVXColor>(integer);
    const bool white = (color & 0xFFFFFF) == 0xFFFFFF;
    const int64_t bytes = rowBytes_;
    std::vector<uint8_t> pattern;
    int byteValue = -1; // the whole row is this byte: memset instead of a pattern
    bool full = false;
    switch (layout_) {
    case vx1g:
        byteValue = integer != 0 ? 255 : 0;
        full = byteValue == 255;
        break;
    case vx8p:
    case vx8g:
        byteValue = static_cast<int>(integer & 255);
        full = byteValue == 255;
        break;
    case vx16g: {
        pattern.resize(static_cast<size_t>(bytes));
        const auto sample = static_cast<uint16_t>(integer & 0xFFFF);
        RepeatUnit(pattern, sample);
        full = sample == 65535;
        break;
    }
    case vx24RGB:
        pattern.resize(static_cast<size_t>(bytes));
        RepeatUnit(pattern, ColorToRGB(color));
        full = white;
        break;
    case vx32f: {
        pattern.resize(static_cast<size_t>(bytes));
        const auto sample = static_cast<float>(value);
        RepeatUnit(pattern, sample);
        full = sample == 1.0f;
        break;
    }
    case vxCMYK: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXCmyk sample = FillColors::Cmyk(color);
        RepeatUnit(pattern, sample);
        full = sample == FillColors::Cmyk(kVXWhite);
        break;
    }
    case vx48RGB: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXRgb48 sample = FillColors::Rgb48(color);
        RepeatUnit(pattern, sample);
        full = white;
        break;
    }
    case vxCIELab: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXLab sample = FillColors::Lab(color);
        RepeatUnit(pattern, sample);
        full = sample == FillColors::Lab(kVXWhite);
        break;
    }
    case vx32RGB:
        // Without an alpha the fourth byte is opaque, so in-pixel alpha stays visible.
        pattern.resize(static_cast<size_t>(bytes));
        RepeatUnit(pattern, ColorToBgra(color, static_cast<uint8_t>(
                                                   alpha < 0 ? 255 : std::min(alpha, 255))));
        full = white;
        break;
    default: return;
    }
    {
        TVXAccessScope write(*this, 2);
        for (int r = 0; r < height_; ++r) {
            uint8_t* row = RowPointer(r);
            if (byteValue >= 0)
                std::memset(row, byteValue, static_cast<size_t>(bytes));
            else
                std::memcpy(row, pattern.data(), static_cast<size_t>(bytes));
        }
    }
    knownFull_ = full;
    if (alpha >= 0 && !isAlphaChannel_) {
        // In-pixel alpha already took the value with the pixels.
        if (AlphaStorage() != vxasInPixel && (alpha < 255 || HasAlpha()))
            AlphaChannel().Fill(std::min(alpha, 255));
    }
    NotifyChanged();
}

} // namespace vistrel
