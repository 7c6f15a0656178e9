/*
 * Checks how a bitmap gains, stores, flattens and loses its alpha. Alpha lives in a separate 8-bit
 * channel bitmap, in the fourth byte of 32-bit pixels, or is ignored, and the tests move one
 * bitmap between these states and read raw bytes after each move. Most steps build on the state
 * the previous step left, so their order matters. Colours are written with red in the lowest byte,
 * while pixel bytes run blue, green, red.
 */
#include "bitmaps/bitmap.h"

#include "bitmap_test_support.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

using namespace vistrel;
using namespace vistrel::testing;

namespace {

class Alpha : public BitmapGlobals {};

bool AllBytes(TVXBitmap& b, uint8_t value) {
    for (const auto& row : ReadRows(b))
        for (uint8_t v : row)
            if (v != value) return false;
    return true;
}

TEST_F(Alpha, ChannelIsCreatedOpaqueAndDroppedWhenOpaque) {
    TVXBitmap b(9, 4, vx24RGB);
    EXPECT_FALSE(b.HasAlpha());
    TVXBitmap& a = b.AlphaChannel();
    EXPECT_TRUE(a.IsAlphaChannel());
    EXPECT_EQ(a.PixelLayout(), vx8g);
    EXPECT_EQ(a.Width(), 9);
    EXPECT_EQ(a.Height(), 4);
    EXPECT_TRUE(AllBytes(a, 255));
    EXPECT_TRUE(b.HasAlpha());
    EXPECT_TRUE(b.HasAlpha(false));
    // Asking with true drops a channel that is opaque throughout, so this call has to follow the
    // checks that still need the channel.
    EXPECT_FALSE(b.HasAlpha(true));
    EXPECT_EQ(b.ExistingAlphaChannel(), nullptr);
    // Not dropped while something is transparent.
    b.AlphaChannel().RowPointer(3)[8] = 254;
    EXPECT_TRUE(b.HasAlpha(true));
    EXPECT_FALSE(b.ExistingAlphaChannel()->KnownFull());
    // The inner catch checks the message and rethrows, because EXPECT_THROW must still see the
    // exception leave the block.
    EXPECT_THROW(
        {
            try {
                b.AlphaChannel().AlphaChannel();
            } catch (const EVXException& e) {
                EXPECT_STREQ(e.what(), "Alpha channel does not support AlphaChannel");
                throw;
            }
        },
        EVXException);
}

TEST_F(Alpha, FillTouchesTheAlphaOnlyWhenAsked) {
    TVXBitmap b(6, 3, vx24RGB);
    b.Fill(0x0000FF, 255); // opaque: no alpha is created
    EXPECT_FALSE(b.HasAlpha());
    b.Fill(0x0000FF, 100);
    ASSERT_TRUE(b.HasAlpha());
    EXPECT_TRUE(AllBytes(*b.ExistingAlphaChannel(), 100));
    b.Fill(0x00FF00, 255); // alpha present: made opaque
    EXPECT_TRUE(AllBytes(*b.ExistingAlphaChannel(), 255));
    EXPECT_TRUE(b.ExistingAlphaChannel()->KnownFull());
    // Reducing 500 to a byte without clamping would leave 244 instead of 255.
    b.Fill(0, 500); // clamped
    EXPECT_TRUE(AllBytes(*b.ExistingAlphaChannel(), 255));
}

TEST_F(Alpha, FlatteningFollowsTheIntegerFormula) {
    // The result is background + floor((pixel - background) x weight), rounded down even when
    // negative. For {10, 20, 30} at alpha 64 over 0x203040, green is 48 + floor(-28 x 0.251) = 48
    // - 8 = 40; truncating towards zero would give 41. The gray case gives 53 + floor(147 x 0.502)
    // = 126.
    const struct {
        TVXPixelLayout layout;
        TVXAlphaStorage storage;
        std::vector<uint8_t> pixel;
        // The value -1 marks the in-pixel case, whose alpha is the fourth byte of the pixel.
        int alpha;
        TVXColor background;
        std::vector<uint8_t> expected;
    } cases[] = {
        // w = 131586; 255 + floor(-255 x 131586 / 262144) = 127.
        {vx24RGB, vxasSeparate, {0, 0, 0}, 128, kVXWhite, {127, 127, 127}},
        {vx24RGB, vxasSeparate, {200, 100, 0}, 0, 0x0000FF, {0, 0, 255}},
        {vx24RGB, vxasSeparate, {200, 100, 0}, 255, 0x0000FF, {200, 100, 0}},
        {vx24RGB, vxasSeparate, {10, 20, 30}, 64, 0x203040, {26, 40, 55}},
        {vx32RGB, vxasSeparate, {0, 0, 0, 9}, 128, kVXWhite, {127, 127, 127, 9}},
        {vx32RGB, vxasInPixel, {0, 0, 0, 128}, -1, kVXWhite, {127, 127, 127, 255}},
        // Gray background: (21 x 255 + 71 x 0 + 8 x 0) div 100 = 53 for red.
        {vx8g, vxasSeparate, {200}, 128, 0x0000FF, {126}},
        // 1 bit: below 192 takes the background's top red bit.
        {vx1g, vxasSeparate, {0x00}, 191, kVXWhite, {0x80}},
        {vx1g, vxasSeparate, {0x00}, 192, kVXWhite, {0x00}},
        {vx1g, vxasSeparate, {0x80}, 0, 0x00007F, {0x00}},
        // Formats without flattening keep their pixels.
        {vx16g, vxasSeparate, {1, 2}, 0, kVXWhite, {1, 2}},
    };
    for (const auto& c : cases) {
        TVXBitmap b(1, 1, c.layout);
        std::copy(c.pixel.begin(), c.pixel.end(), b.RowPointer(0));
        if (c.storage == vxasInPixel)
            b.SetAlphaStorage(vxasInPixel);
        else
            b.AlphaChannel().RowPointer(0)[0] = static_cast<uint8_t>(c.alpha);
        // Switching to in-pixel storage without an alpha sets the fourth byte to 255, so the
        // case's own alpha is written again afterwards.
        if (c.storage == vxasInPixel) b.RowPointer(0)[3] = c.pixel[3];
        // Holds for the alpha 255 case too, since without an argument an opaque channel still
        // counts and is kept.
        ASSERT_TRUE(b.HasAlpha());
        b.RemoveAlpha(true, c.background);
        const uint8_t* p = b.RowPointer(0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.expected.size()), c.expected)
            << PixelLayoutName(c.layout) << " alpha " << c.alpha;
        EXPECT_FALSE(b.HasAlpha());
        EXPECT_EQ(b.AlphaStorage(), vxasSeparate);
    }
}

TEST_F(Alpha, RemoveAlphaWithoutFlatteningKeepsPixels) {
    TVXBitmap b(2, 2, vx24RGB, 0x102030, 10);
    b.RemoveAlpha(false, kVXWhite);
    EXPECT_FALSE(b.HasAlpha());
    // Flattening at alpha 10 over white would have turned this 16 into 245.
    EXPECT_EQ(b.RowPointer(1)[0], 0x10); // blue byte of 0x102030
}

TEST_F(Alpha, StorageMovesBetweenSeparateInPixelAndIgnored) {
    TVXBitmap b(5, 3, vx32RGB, 0x00FF00);
    b.AlphaChannel().Fill(77);
    b.SetAlphaStorage(vxasInPixel);
    EXPECT_EQ(b.AlphaStorage(), vxasInPixel);
    EXPECT_EQ(b.ExistingAlphaChannel(), nullptr);
    EXPECT_TRUE(b.HasAlpha());
    // PixelPointer takes the row first, so this is the last pixel of the 5 x 3 bitmap.
    EXPECT_EQ(b.PixelPointer(2, 4)[3], 77);
    EXPECT_EQ(b.PixelPointer(2, 4)[1], 255);
    // Changing one pixel's byte shows that the move back reads the pixels and doesn't restore the
    // earlier channel.
    b.PixelPointer(0, 0)[3] = 5;
    b.SetAlphaStorage(vxasSeparate);
    ASSERT_NE(b.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(0)[0], 5);
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(2)[4], 77);
    EXPECT_FALSE(b.ExistingAlphaChannel()->KnownFull());
    b.SetAlphaStorage(vxasIgnored);
    EXPECT_FALSE(b.HasAlpha());
    EXPECT_EQ(b.ExistingAlphaChannel(), nullptr);
    // Without an alpha, in-pixel alpha starts opaque whatever the fourth bytes held.
    TVXBitmap c(2, 2, vx32RGB);
    for (int r = 0; r < 2; ++r) std::memset(c.RowPointer(r), 0, 8);
    c.SetAlphaStorage(vxasInPixel);
    EXPECT_EQ(c.PixelPointer(1, 1)[3], 255);
    // In-pixel alpha means nothing for other formats.
    TVXBitmap d;
    d.SetAlphaStorage(vxasInPixel);
    EXPECT_EQ(d.AlphaStorage(), vxasSeparate);
}

TEST_F(Alpha, AlphaFollowsSizeFlipsAndRowOrder) {
    TVXBitmap b(4, 3, vx24RGB, 0.0);
    TVXBitmap& a = b.AlphaChannel();
    // Each value names its place, row x 10 + column. The flips turn the top row into 23 22 21 20
    // and the next into 13 12 11 10, which is why column 3 of row 1 holds 10 after the resize.
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 4; ++x) a.RowPointer(r)[x] = static_cast<uint8_t>(r * 10 + x);
    b.FlipVertical();
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(0)[1], 21);
    b.FlipHorizontal();
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(0)[0], 23);
    b.SetRowsTopDown(true);
    // Row 0 stays the same picture row when the storage order changes.
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(0)[0], 23);
    b.SetWidth(6);
    b.SetHeight(2);
    EXPECT_EQ(b.ExistingAlphaChannel()->Width(), 6);
    EXPECT_EQ(b.ExistingAlphaChannel()->Height(), 2);
    EXPECT_EQ(b.ExistingAlphaChannel()->RowPointer(1)[3], 10);
    TVXBitmap copy(&b);
    ASSERT_NE(copy.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(copy.ExistingAlphaChannel()->RowPointer(1)[3], 10);
    b.SetAlphaStorage(vxasIgnored);
    TVXBitmap noAlpha(&b);
    EXPECT_FALSE(noAlpha.HasAlpha());
}

} // namespace
