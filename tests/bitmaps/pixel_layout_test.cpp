/*
 * Pins the number, bit depth, channel count and name of the pixel layouts, and the row length
 * worked out from a width, a bit count and an alignment in bits. Both tests walk a table of cases
 * and share no state.
 */
#include "bitmaps/pixel_layout.h"

#include <gtest/gtest.h>

using namespace vistrel;

// Files and peers store these numbers: they must never move.
TEST(PixelLayout, EnumValuesAndTableStayFixed) {
    const struct {
        TVXPixelLayout layout;
        int value, bits, channels;
        const char* name;
    } rows[] = {
        {vxNull, 0, 0, 0, "vxNull"},     {vx1g, 1, 1, 1, "vx1g"},
        {vx8p, 2, 8, 1, "vx8p"},         {vx8g, 3, 8, 1, "vx8g"},
        {vx16g, 4, 16, 1, "vx16g"},      {vx24RGB, 5, 24, 3, "vx24RGB"},
        {vx32f, 6, 32, 1, "vx32f"},      {vxCMYK, 7, 32, 4, "vxCMYK"},
        {vx48RGB, 8, 48, 3, "vx48RGB"},  {vxCIELab, 9, 24, 3, "vxCIELab"},
        {vx32RGB, 10, 32, 4, "vx32RGB"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<int>(r.layout), r.value);
        EXPECT_EQ(LayoutBits(r.layout), r.bits) << r.name;
        EXPECT_EQ(LayoutChannels(r.layout), r.channels) << r.name;
        EXPECT_EQ(PixelLayoutName(r.layout), r.name);
    }
    // A value outside the enum gets vxNull's name.
    EXPECT_EQ(PixelLayoutName(static_cast<TVXPixelLayout>(42)), "vxNull");
}

TEST(PixelLayout, RowBytesByAlignment) {
    // Row bits are rounded up to the alignment: 13 * 24 = 312 becomes 320, so 40 bytes. Alignments
    // 0 and 12 give the 32-bit result, and a zero or negative width gives 0.
    const struct {
        int64_t width, bits;
        int alignment;
        int64_t expected;
    } cases[] = {
        {13, 24, 32, 40},
        {13, 24, 8, 39},
        {13, 1, 32, 4},
        {9, 1, 8, 2},
        {640, 24, 32, 1920},
        {13, 24, 0, 40},
        {13, 24, 12, 40},
        {13, 24, 64, 40},
        {3, 24, 64, 16},
        {0, 24, 32, 0},
        {-5, 24, 32, 0},
        // 64-bit arithmetic: no wrap for widths whose bit count passes 32 bits.
        {100000000, 48, 32, 600000000},
        {2000000000, 48, 32, 12000000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RowBytesFor(c.width, c.bits, c.alignment), c.expected)
            << c.width << "x" << c.bits << "@" << c.alignment;
}
