/*
 * Checks ApplyExifOrientation on a small picture whose bytes encode where they were stored, so a
 * wrong turn or mirror shows up as a wrong number. Sample fills the picture and At reads the first
 * byte of a pixel back. One test compares whole display pictures for codes 1 to 8; the other
 * applies a code and its inverse, then tries input that must be refused.
 */
#include "io/orientation.h"

#include <gtest/gtest.h>

#include "bitmaps/bitmap.h"

namespace vistrel {
namespace {

// A 3 x 2 picture whose pixel values name their stored position.
void Sample(TVXBitmap& b, TVXPixelLayout layout) {
    ASSERT_TRUE(b.Prepare(3, 2, layout));
    const int bytes = b.BitsPerPixel() / 8;
    // The largest value is 10 + 2 + 50 * 3 = 162, in the fourth CMYK byte, so no sum wraps.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < bytes; ++c)
                b.RowPointer(y)[x * bytes + c] = static_cast<uint8_t>(10 * y + x + 50 * c);
}

int At(TVXBitmap& b, int x, int y) {
    return b.RowPointer(y)[x * (b.BitsPerPixel() / 8)];
}

TEST(Orientation, EachCodeShowsTheStoredPictureUpright) {
    // For each code: the display picture, row by row, as stored positions 10 * y + x.
    struct {
        // Code 6 swaps the sides: its top left pixel is 10, stored at x 0, y 1.
        int code, width, height;
        std::vector<int> display;
    } cases[] = {
        {1, 3, 2, {0, 1, 2, 10, 11, 12}}, {2, 3, 2, {2, 1, 0, 12, 11, 10}},
        {3, 3, 2, {12, 11, 10, 2, 1, 0}}, {4, 3, 2, {10, 11, 12, 0, 1, 2}},
        {5, 2, 3, {0, 10, 1, 11, 2, 12}}, {6, 2, 3, {10, 0, 11, 1, 12, 2}},
        {7, 2, 3, {12, 2, 11, 1, 10, 0}}, {8, 2, 3, {2, 12, 1, 11, 0, 10}},
    };
    for (TVXPixelLayout layout : {vx8g, vx24RGB, vxCMYK}) {
        for (const auto& c : cases) {
            TVXBitmap b;
            Sample(b, layout);
            // The result tells whether the picture was changed, so code 1 gives false.
            EXPECT_EQ(ApplyExifOrientation(b, c.code), c.code != 1);
            ASSERT_EQ(b.Width(), c.width) << c.code;
            ASSERT_EQ(b.Height(), c.height) << c.code;
            std::vector<int> shown;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) shown.push_back(At(b, x, y));
            EXPECT_EQ(shown, c.display) << "code " << c.code << " " << PixelLayoutName(layout);
            if (layout == vxCMYK) {
                // At sees byte 0 only; byte 3 was filled 50 * 3 higher.
                EXPECT_EQ(b.RowPointer(0)[3] - b.RowPointer(0)[0],
                          150); // all channels move together
            }
        }
    }
}

TEST(Orientation, InversePairsGiveTheInputBack) {
    // Codes 6 and 8 undo each other; the others listed undo themselves.
    for (auto [a, b] : {std::pair{2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 8}, {8, 6}, {7, 7}}) {
        TVXBitmap bmp, original;
        Sample(bmp, vx24RGB), Sample(original, vx24RGB);
        ApplyExifOrientation(bmp, a);
        ApplyExifOrientation(bmp, b);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 9; ++x)
                ASSERT_EQ(bmp.RowPointer(y)[x], original.RowPointer(y)[x]) << a << b;
    }
    TVXBitmap empty;
    EXPECT_FALSE(ApplyExifOrientation(empty, 6));
    TVXBitmap mono(8, 2, vx1g);
    EXPECT_FALSE(ApplyExifOrientation(mono, 6));
    TVXBitmap s;
    Sample(s, vx8g);
    EXPECT_FALSE(ApplyExifOrientation(s, 9));
}

} // namespace
} // namespace vistrel
