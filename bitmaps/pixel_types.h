// Pixel sample records and GUI colour values shared by every layer.
#pragma once

#include <cstdint>

namespace vistrel {

// Blue, green, red bytes: a vx24RGB pixel and a palette entry.
struct TRGB {
    uint8_t b, g, r;
    friend bool operator==(const TRGB&, const TRGB&) = default;
};

// Blue, green, red, then alpha (or nothing): a vx32RGB pixel.
struct TVXBgra {
    uint8_t b, g, r, a;
    friend bool operator==(const TVXBgra&, const TVXBgra&) = default;
};

// Cyan, magenta, yellow, black, each stored inverted (255 = no ink).
struct TVXCmyk {
    uint8_t c, m, y, k;
    friend bool operator==(const TVXCmyk&, const TVXCmyk&) = default;
};

// Three little-endian 16-bit samples in the order red, green, blue.
struct TVXRgb48 {
    uint16_t r, g, b;
    friend bool operator==(const TVXRgb48&, const TVXRgb48&) = default;
};

// L, a, b bytes.
struct TVXLab {
    uint8_t l, a, b;
    friend bool operator==(const TVXLab&, const TVXLab&) = default;
};

static_assert(sizeof(TRGB) == 3 && sizeof(TVXBgra) == 4 && sizeof(TVXCmyk) == 4);
static_assert(sizeof(TVXRgb48) == 6 && sizeof(TVXLab) == 3);

// A GUI colour value: red in bits 0 to 7, green 8 to 15, blue 16 to 23.
using TVXColor = uint32_t;

// The GUI library's "no colour" value.
inline constexpr TVXColor kVXNoColor = 536870911;
inline constexpr TVXColor kVXWhite = 0xFFFFFF;
inline constexpr TVXColor kVXBlack = 0;

constexpr TRGB ColorToRGB(TVXColor c) {
    return TRGB{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                static_cast<uint8_t>(c)};
}

constexpr TVXBgra ColorToBgra(TVXColor c, uint8_t alpha) {
    return TVXBgra{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                   static_cast<uint8_t>(c), alpha};
}

constexpr TVXColor RGBToColor(TRGB p) {
    return static_cast<TVXColor>(p.r) | (static_cast<TVXColor>(p.g) << 8) |
           (static_cast<TVXColor>(p.b) << 16);
}

} // namespace vistrel
