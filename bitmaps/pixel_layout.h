// The eleven pixel formats as one table: storage width, channels, printable name and
// the vision plug-in's element type. Code reads the table instead of switching on the
// format in many places. The enumeration values are stable: files and peers use them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vistrel {

enum TVXPixelLayout : uint8_t {
    vxNull = 0,
    vx1g = 1,
    vx8p = 2,
    vx8g = 3,
    vx16g = 4,
    vx24RGB = 5,
    vx32f = 6,
    vxCMYK = 7,
    vx48RGB = 8,
    vxCIELab = 9,
    vx32RGB = 10,
};

inline constexpr int kPixelLayoutCount = 11;

struct TVXPixelLayoutInfo {
    TVXPixelLayout layout;
    int bitsPerPixel;
    int channels;
    std::string_view name;
    uint32_t ombrixElementType; // element type of a plug-in image holding this format
    int ombrixChannels;         // channel count of that image (0: not exchangeable)
};

// Indexed by TVXPixelLayout.
inline constexpr TVXPixelLayoutInfo kPixelLayouts[kPixelLayoutCount] = {
    {vxNull, 0, 0, "vxNull", 0, 0},    {vx1g, 1, 1, "vx1g", 0xA0000001u, 1},
    {vx8p, 8, 1, "vx8p", 0, 1},        {vx8g, 8, 1, "vx8g", 0, 1},
    {vx16g, 16, 1, "vx16g", 2, 1},     {vx24RGB, 24, 3, "vx24RGB", 0, 3},
    {vx32f, 32, 1, "vx32f", 5, 1},     {vxCMYK, 32, 4, "vxCMYK", 0, 4},
    {vx48RGB, 48, 3, "vx48RGB", 2, 3}, {vxCIELab, 24, 3, "vxCIELab", 0, 3},
    {vx32RGB, 32, 4, "vx32RGB", 0, 4},
};

constexpr bool IsValidLayout(int layout) {
    return layout >= 0 && layout < kPixelLayoutCount;
}

constexpr const TVXPixelLayoutInfo& LayoutInfo(TVXPixelLayout layout) {
    return kPixelLayouts[IsValidLayout(layout) ? layout : vxNull];
}

constexpr int LayoutBits(TVXPixelLayout layout) {
    return LayoutInfo(layout).bitsPerPixel;
}
constexpr int LayoutChannels(TVXPixelLayout layout) {
    return LayoutInfo(layout).channels;
}

// The printable name; any value outside the table prints as "vxNull".
constexpr std::string_view PixelLayoutName(TVXPixelLayout layout) {
    return LayoutInfo(layout).name;
}

// Stored length of a row of `width` pixels at `bitsPerPixel`, padded to `alignment` bits
// (not positive or not a multiple of 8: 32). 64-bit throughout, so no size overflows.
constexpr int64_t RowBytesFor(int64_t width, int64_t bitsPerPixel, int alignment = 32) {
    if (alignment <= 0 || alignment % 8 != 0) alignment = 32;
    if (width <= 0 || bitsPerPixel <= 0) return 0;
    return ((width * bitsPerPixel + alignment - 1) / alignment) * (alignment / 8);
}

} // namespace vistrel
