// Every cell of the conversion matrix on a 13-pixel-wide bitmap, in memory and in a
// temporary file, and the round trips that must give the picture back exactly.
#include "bitmap_test_support.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/row_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vistrel {
namespace {

using vistrel::testing::BitmapGlobals;
using vistrel::testing::PixelBytes;
using vistrel::testing::ReadRows;

constexpr int kWidth = 13, kHeight = 5;

// Deterministic content for every format; float rows carry NaN, infinity and values
// outside 0..1, and vx8p a full palette.
void WriteContent(TVXBitmap& b, int seed) {
    if (b.PixelLayout() == vx8p)
        for (int i = 0; i < 256; ++i)
            b.Palette()[i] = TRGB{uint8_t(i * 7 + seed), uint8_t(255 - i), uint8_t(i * 13)};
    const int64_t n = PixelBytes(b);
    TVXAccessScope write(b, 3);
    for (int y = 0; y < b.Height(); ++y) {
        uint8_t* row = b.RowPointer(y);
        if (b.PixelLayout() == vx32f) {
            float* f = reinterpret_cast<float*>(row);
            for (int x = 0; x < b.Width(); ++x)
                f[x] = static_cast<float>((x * 31 + y * 17 + seed) % 101) / 100.0f;
            f[1] = std::numeric_limits<float>::quiet_NaN();
            f[2] = std::numeric_limits<float>::infinity();
            f[3] = 1.5f;
            f[4] = -0.25f;
        } else {
            for (int64_t i = 0; i < n; ++i)
                row[i] = static_cast<uint8_t>(i * 37 + y * 101 + seed * 7);
        }
    }
}

// A bitmap of `layout` with content; `file` puts it in a temporary file.
void Make(TVXBitmap& b, TVXPixelLayout layout, bool file, int seed = 1) {
    if (file) b.SetFileThreshold(0);
    if (layout == vxNull) return; // an empty bitmap without a format
    ASSERT_TRUE(b.Prepare(kWidth, kHeight, layout));
    ASSERT_EQ(b.Location(), file ? vxTempFile : vxHeap);
    WriteContent(b, seed);
}

struct Cell {
    TVXPixelLayout from, to;
};

std::vector<Cell> AllCells() {
    std::vector<Cell> cells;
    for (int s = 0; s < kPixelLayoutCount; ++s)
        for (int t = 0; t < kPixelLayoutCount; ++t)
            if (s != t) cells.push_back({TVXPixelLayout(s), TVXPixelLayout(t)});
    return cells;
}

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
    return std::string(PixelLayoutName(info.param.from)) + "_to_" +
           std::string(PixelLayoutName(info.param.to));
}

class ConversionMatrix : public BitmapGlobals, public ::testing::WithParamInterface<Cell> {};

TEST_P(ConversionMatrix, ConvertsInMemoryAndInATemporaryFileAlike) {
    const Cell c = GetParam();
    TVXBitmap heap, file;
    Make(heap, c.from, false);
    Make(file, c.from, true);
    heap.SetPixelLayout(c.to);
    file.SetPixelLayout(c.to);

    EXPECT_EQ(heap.PixelLayout(), c.to);
    EXPECT_EQ(file.PixelLayout(), c.to);
    if (c.from == vxNull || c.to == vxNull) {
        EXPECT_TRUE(heap.IsEmpty());
        EXPECT_TRUE(file.IsEmpty());
        return;
    }
    ASSERT_EQ(heap.Width(), kWidth);
    ASSERT_EQ(heap.Height(), kHeight);
    EXPECT_EQ(heap.BitsPerPixel(), LayoutBits(c.to));
    EXPECT_EQ(heap.Location(), vxHeap);
    EXPECT_EQ(file.Location(), vxTempFile);
    EXPECT_EQ(ReadRows(heap), ReadRows(file));
    EXPECT_EQ(heap.Palette(), file.Palette());
    EXPECT_EQ(heap.PaletteLength(), c.to == vx8p ? 256 : 0);
    EXPECT_FALSE(heap.HasAlpha());

    // A cell through vx24RGB equals the two conversions made one after the other.
    if (ConversionCell(c.from, c.to).kind == TVXCellKind::Via24) {
        TVXBitmap twoSteps;
        Make(twoSteps, c.from, false);
        twoSteps.SetPixelLayout(vx24RGB);
        twoSteps.SetPixelLayout(c.to);
        EXPECT_EQ(ReadRows(twoSteps), ReadRows(heap));
    }
}

INSTANTIATE_TEST_SUITE_P(AllCells, ConversionMatrix, ::testing::ValuesIn(AllCells()), CellName);

// Round trips that lose nothing: each pair of formats, both storages.
class ConversionRoundTrip
    : public BitmapGlobals,
      public ::testing::WithParamInterface<std::tuple<TVXPixelLayout, TVXPixelLayout, bool>> {};

TEST_P(ConversionRoundTrip, GivesThePictureBack) {
    const auto [layout, through, file] = GetParam();
    TVXBitmap b;
    Make(b, layout, file, 5);
    const auto before = ReadRows(b);
    b.SetPixelLayout(through);
    b.SetPixelLayout(layout);
    EXPECT_EQ(ReadRows(b), before);
}

INSTANTIATE_TEST_SUITE_P(
    Exact, ConversionRoundTrip,
    ::testing::Values(std::make_tuple(vx24RGB, vx48RGB, false),
                      std::make_tuple(vx24RGB, vx48RGB, true),
                      std::make_tuple(vx24RGB, vx32RGB, false),
                      std::make_tuple(vx24RGB, vx32RGB, true),
                      std::make_tuple(vx8g, vx24RGB, false), std::make_tuple(vx8g, vx24RGB, true),
                      std::make_tuple(vx8g, vx16g, false), std::make_tuple(vx8g, vx48RGB, true),
                      std::make_tuple(vx8g, vx8p, false), std::make_tuple(vx16g, vx48RGB, false)));

} // namespace
} // namespace vistrel
