// TVXBitmap::Fill: one pattern row per fill, copied into every row.
#include "bitmaps/bitmap.h"

#include "bitmaps/color_functions.h"
#include "bitmaps/number_conversion.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vistrel {

namespace {

// Copies whole units only. A 16-byte row takes five 3-byte units, and its last byte keeps the zero
// that resize gave it, so row padding is defined. T must be trivially copyable.
template <typename T> void RepeatUnit(std::vector<uint8_t>& row, const T& unit) {
    for (size_t at = 0; at + sizeof(T) <= row.size(); at += sizeof(T))
        std::memcpy(row.data() + at, &unit, sizeof(T));
}

} // namespace

// A negative alpha leaves a separate alpha bitmap untouched; values above 255 count as 255. A
// layout the switch doesn't know returns before any pixel is written or a change is announced.
void TVXBitmap::Fill(double value, int alpha) {
    if (IsEmpty() || rowSource_) return;
    // trunc(value); values no integer holds count as 0.
    const int64_t integer = TruncatedInteger<int64_t>(value).value_or(0);
    const auto color = static_cast<TVXColor>(integer);
    const bool white = (color & 0xFFFFFF) == 0xFFFFFF;
    const int64_t bytes = rowBytes_;
    std::vector<uint8_t> pattern;
    int byteValue = -1; // the whole row is this byte: memset instead of a pattern
    bool full = false;
    switch (layout_) {
    case vx1g:
        // The truncated value decides, so 0.5 fills with 0 and -1 fills with ones.
        byteValue = integer != 0 ? 255 : 0;
        full = byteValue == 255;
        break;
    case vx8p:
    case vx8g:
        // Only the low byte counts: 256 fills with 0 and -1 with 255.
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
        // Float pixels take the value itself, not the truncated integer, and here "full" means
        // 1.0.
        const auto sample = static_cast<float>(value);
        RepeatUnit(pattern, sample);
        full = sample == 1.0f;
        break;
    }
    case vxCMYK: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXCmyk sample = ColorToCmyk(color);
        RepeatUnit(pattern, sample);
        full = sample == ColorToCmyk(kVXWhite);
        break;
    }
    case vx48RGB: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXRgb48 sample = ColorToRgb48(color);
        RepeatUnit(pattern, sample);
        full = white;
        break;
    }
    case vxCIELab: {
        pattern.resize(static_cast<size_t>(bytes));
        const TVXLab sample = ColorToLab(color);
        RepeatUnit(pattern, sample);
        full = sample == ColorToLab(kVXWhite);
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
        // The inner block closes this access before the alpha bitmap is filled and the change is
        // announced.
        TVXAccessScope write(*this, 2);
        for (int r = 0; r < height_; ++r) {
            uint8_t* row = RowPointer(r);
            if (byteValue >= 0)
                std::memset(row, byteValue, static_cast<size_t>(bytes));
            else
                std::memcpy(row, pattern.data(), static_cast<size_t>(bytes));
        }
    }
    // Replaces whatever was known about the old pixels, which the fill has made stale.
    knownFull_ = full;
    // An alpha bitmap has no alpha of its own, and AlphaChannel would throw on it. Alpha 255 on a
    // picture without alpha changes nothing visible, so no alpha bitmap is created for it; an
    // existing one is still filled with 255.
    if (alpha >= 0 && !isAlphaChannel_) {
        // In-pixel alpha already took the value with the pixels.
        if (AlphaStorage() != vxasInPixel && (alpha < 255 || HasAlpha()))
            AlphaChannel().Fill(std::min(alpha, 255));
    }
    NotifyChanged();
}

} // namespace vistrel
