// Binary masks packed 64 pixels to a word (bit i of a row's word w is pixel 64 w + i; bits past
// the row's width are 0): packing from bytes of 0 or 1, the row and column passes of a 3 x 3
// erosion or dilation, and unpacking into mask bytes. Pixels beyond the edge repeat the edge,
// which for a minimum or maximum is the same as leaving them out of the window.
#pragma once

#include "ombrix/frame.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ombrix::mask_bits {

// Words in a row of `width` pixels.
constexpr int Words(int width) {
    return (width + 63) / 64;
}

// The bits of the last word of a row of `width` pixels that are pixels.
constexpr uint64_t LastWordBits(int width) {
    return width % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (width % 64)) - 1;
}

// Packs `width` bytes, each 0 or 1, into bits.
inline void Pack(const uint8_t* bytes, int width, uint64_t* bits) {
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        uint64_t word = 0;
        for (int k = 0; k < 8; ++k) {
            uint64_t eight;
            std::memcpy(&eight, bytes + x + 8 * k, 8);
            // Byte j's low bit lands on bit 56 + j, and nothing carries into the top byte.
            word |= (eight * 0x0102040810204080ull) >> 56 << (8 * k);
        }
        *bits++ = word;
    }
    if (x < width) {
        uint64_t word = 0;
        for (int i = 0; x + i < width; ++i) word |= uint64_t{bytes[x + i]} << i;
        *bits = word;
    }
}

// The row pass of a 3 x 3 erosion (Erode) or dilation: each pixel of `in` with its left and
// right neighbours, into `out`; rows of `width` pixels.
template <bool Erode> void RowPass(const uint64_t* in, uint64_t* out, int width) {
    const int n = Words(width);
    const uint64_t last = LastWordBits(width);
    const uint64_t outside = Erode ? ~uint64_t{0} : 0; // leaves a pixel as it is
    uint64_t before = outside;
    for (int w = 0; w < n; ++w) {
        // The last word's bits past the row count as outside.
        const uint64_t word = w + 1 < n ? in[w] : Erode ? in[w] | ~last : in[w];
        const uint64_t after = w + 1 < n ? in[w + 1] : outside;
        const uint64_t left = word << 1 | before >> 63, right = word >> 1 | after << 63;
        out[w] = Erode ? word & left & right : word | left | right;
        before = word;
    }
    out[n - 1] &= last;
}

// The column pass: each pixel of row `mid` with the rows `up` and `down` (the row itself at
// the picture's edge), into `out`; rows of n words.
template <bool Erode>
void ColumnPass(const uint64_t* up, const uint64_t* mid, const uint64_t* down, uint64_t* out,
                int n) {
    for (int w = 0; w < n; ++w)
        out[w] = Erode ? up[w] & mid[w] & down[w] : up[w] | mid[w] | down[w];
}

// The mask bytes of 8 pixels for each byte of bits.
inline const std::array<uint64_t, 256> kMaskBytes = [] {
    std::array<uint64_t, 256> bytes{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j)
            bytes[b] |= uint64_t{(b >> j & 1) ? kMaskForeground : kMaskBackground} << (8 * j);
    return bytes;
}();

// Writes `width` mask bytes from bits: kMaskForeground for 1, kMaskBackground for 0.
inline void Unpack(const uint64_t* bits, int width, uint8_t* out) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint64_t eight = kMaskBytes[bits[x / 64] >> (x % 64) & 0xFF];
        std::memcpy(out + x, &eight, 8);
    }
    for (; x < width; ++x)
        out[x] = bits[x / 64] >> (x % 64) & 1 ? kMaskForeground : kMaskBackground;
}

// Whether pixel x of a row is set.
inline bool Bit(const uint64_t* row, int x) {
    return (row[x / 64] >> (x % 64) & 1) != 0;
}

} // namespace ombrix::mask_bits
