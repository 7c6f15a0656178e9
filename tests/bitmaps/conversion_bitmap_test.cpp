// SetPixelLayout on whole bitmaps: alpha, palettes, mono modes, the quantized cell, GUI
// bitmap storage, failures and EnsureFormat.
#include "bitmap_test_support.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/ensure_format.h"
#include "bitmaps/pixel_conversion.h"
#include "bitmaps/row_converters.h"
#include "settings/errors.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vistrel {
namespace {

using vistrel::testing::BitmapGlobals;
using vistrel::testing::ReadRows;
using vistrel::testing::WritePattern;

using Conversion = BitmapGlobals;

// The length of the vector decides how many bytes are written, so it must match the pixel size of
// the layout. A longer one would run into the next pixel.
void SetPixel(TVXBitmap& b, int x, int y, const std::vector<uint8_t>& bytes) {
    TVXAccessScope both(b, 3);
    std::memcpy(b.PixelPointer(y, x), bytes.data(), bytes.size());
}
// Returns a copy, so the bytes stay usable after the access scope closes and after a later
// conversion replaces the storage.
std::vector<uint8_t> GetPixel(TVXBitmap& b, int x, int y) {
    TVXAccessScope read(b, 1);
    const uint8_t* p = b.PixelPointer(y, x);
    return std::vector<uint8_t>(p, p + b.BitsPerPixel() / 8);
}
int CountWhite(TVXBitmap& b) {
    int n = 0;
    TVXAccessScope read(b, 1);
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* row = b.RowPointer(y);
        // The leftmost pixel is the highest bit: x = 9 reads byte 1 shifted right by 6. Stopping
        // at Width keeps padding bits out of the count.
        for (int x = 0; x < b.Width(); ++x) n += (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return n;
}

TEST_F(Conversion, InPixelAlphaBecomesTheAlphaBitmap) {
    for (bool file : {false, true}) {
        TVXBitmap b;
        // A threshold of 0 sends the storage to a temporary file, so it has to be set before
        // Prepare allocates anything.
        if (file) b.SetFileThreshold(0);
        ASSERT_TRUE(b.Prepare(5, 3, vx32RGB));
        b.SetAlphaStorage(vxasInPixel);
        b.Fill(0x102030, 255);
        // One pixel gets an alpha unlike the 255 around it, which shows that the alpha values move
        // with their pixels and are not just filled in.
        SetPixel(b, 2, 1, {1, 2, 3, 77});
        b.SetPixelLayout(vx24RGB);
        EXPECT_EQ(b.AlphaStorage(), vxasSeparate);
        ASSERT_TRUE(b.HasAlpha());
        EXPECT_EQ(GetPixel(b, 2, 1), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(GetPixel(*b.ExistingAlphaChannel(), 2, 1)[0], 77);
        EXPECT_EQ(GetPixel(*b.ExistingAlphaChannel(), 0, 0)[0], 255);
    }
}

TEST_F(Conversion, SeparateAlphaFollowsEveryKindOfCell) {
    // The targets need different kinds of conversion, and the alpha bitmap has to survive each
    // one. The marked corner pixel (5, 3) would expose an alpha that was recreated, shifted or
    // flipped.
    for (TVXPixelLayout target : {vxCMYK, vx1g, vxCIELab, vx32RGB, vx8p, vx16g}) {
        TVXBitmap b(6, 4, vx48RGB);
        WritePattern(b);
        b.AlphaChannel().Fill(9);
        SetPixel(b.AlphaChannel(), 5, 3, {200});
        b.SetPixelLayout(target);
        ASSERT_TRUE(b.HasAlpha()) << PixelLayoutName(target);
        EXPECT_EQ(b.AlphaStorage(), vxasSeparate);
        EXPECT_EQ(GetPixel(*b.ExistingAlphaChannel(), 5, 3)[0], 200);
        EXPECT_EQ(GetPixel(*b.ExistingAlphaChannel(), 0, 0)[0], 9);
    }
}

TEST_F(Conversion, TopDownRowsKeepThePictureAndEndBottomUp) {
    TVXBitmap b(7, 5, vx24RGB);
    WritePattern(b, 3);
    // Copied before the row order changes, so both bitmaps start with the same picture and differ
    // only in how their rows are stored.
    TVXBitmap reference(&b);
    b.SetRowsTopDown(true);
    b.SetPixelLayout(vx48RGB);
    reference.SetPixelLayout(vx48RGB);
    EXPECT_FALSE(b.RowsTopDown());
    EXPECT_EQ(ReadRows(b), ReadRows(reference));
}

TEST_F(Conversion, OrderedMonoTurnsHalfOfAUniformMidGrayWhite) {
    // Mode 0 selects ordered dithering. The bitmap has 16 x 16 = 256 pixels, so an even split is
    // exactly 128 white ones.
    TVXBitmap b(16, 16, vx8g, double(128));
    b.MonoConversion = 0;
    b.SetPixelLayout(vx1g);
    EXPECT_EQ(CountWhite(b), 128);
    // Ordered dithering of 16-bit gray uses value div 1024: 0x8000 gives g = 32 too.
    TVXBitmap w(16, 16, vx16g, double(0x8000));
    w.MonoConversion = 0;
    w.SetPixelLayout(vx1g);
    EXPECT_EQ(CountWhite(w), 128);
}

TEST_F(Conversion, ThresholdMonoComparesWithTheMeanColour) {
    for (TVXPixelLayout layout : {vx8g, vx24RGB, vx16g, vx32f, vx48RGB, vxCMYK, vx8p}) {
        // vx32f holds gray as a fraction, hence 0.3 where the other layouts take an integer value.
        TVXBitmap b(9, 3, layout, layout == vx32f ? 0.3 : 0x405060);
        // Threshold mode is what a new bitmap starts with, and the loop relies on that without
        // setting it.
        ASSERT_EQ(b.MonoConversion, 1);
        b.SetPixelLayout(vx1g);
        // In a uniform picture each pixel equals the mean. The comparison is at or above, so all 9
        // x 3 = 27 turn white; a strict comparison would give 0.
        EXPECT_EQ(CountWhite(b), 27) << PixelLayoutName(layout); // uniform: all white
    }
    // Half dark, half light: the light half is at or above the mean.
    TVXBitmap b(8, 2, vx24RGB, double(0x101010));
    TVXAccessScope both(b, 3);
    // 24 bytes are the 8 pixels of row 1. The mean is (16 + 200) / 2 = 108, so row 0 falls below
    // it and row 1 lies above, one byte of bits each.
    std::memset(b.RowPointer(1), 200, 24);
    b.SetPixelLayout(vx1g);
    EXPECT_EQ(GetPixel(b, 0, 0).size(), 0u); // 1-bit pixels have no whole bytes
    EXPECT_EQ(b.RowPointer(0)[0], 0);
    EXPECT_EQ(b.RowPointer(1)[0], 255);
}

TEST_F(Conversion, PaletteTargetsGetTheirPalettes) {
    TVXBitmap bits(10, 1, vx1g, double(1));
    bits.SetPixelLayout(vx8p);
    // The bits become indexes 0 and 1 unchanged, so the palette must supply black and white in
    // that order.
    EXPECT_EQ(bits.PaletteColor(0), (TRGB{0, 0, 0}));
    EXPECT_EQ(bits.PaletteColor(1), (TRGB{255, 255, 255}));
    EXPECT_EQ(GetPixel(bits, 9, 0)[0], 1);

    for (TVXPixelLayout gray : {vx8g, vx16g, vx32f}) {
        // The three starting values are chosen to meet at gray 127: 0x7F00 keeps its high byte
        // 0x7F, and 0.5 x 255 = 127.5 is truncated.
        TVXBitmap b(3, 2, gray, gray == vx32f ? 0.5 : (gray == vx16g ? 0x7F00 : 127));
        b.SetPixelLayout(vx8p);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(b.PaletteColor(i), (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
        EXPECT_EQ(GetPixel(b, 2, 1)[0], 127) << PixelLayoutName(gray);
    }
}

TEST_F(Conversion, ShortPalettesReadBlackForMissingEntries) {
    TVXBitmap b(4, 1, vx8p, double(200));
    // Only indexes 0 and 1 keep an entry. Pixels 1 to 3 still hold index 200, far past the end,
    // and the conversion must not read there.
    b.Palette().resize(2);
    b.Palette()[1] = TRGB{1, 2, 3};
    SetPixel(b, 0, 0, {1});
    b.SetPixelLayout(vx24RGB);
    EXPECT_EQ(GetPixel(b, 0, 0), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(GetPixel(b, 3, 0), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(Conversion, QuantizedCellUsesPaletteUsedColours) {
    // 150 colours fit 256 entries: kept exactly.
    TVXBitmap b(15, 10, vx24RGB);
    for (int i = 0; i < 150; ++i) SetPixel(b, i % 15, i / 15, {uint8_t(i), 7, uint8_t(255 - i)});
    b.SetPixelLayout(vx8p);
    for (int i = 0; i < 150; ++i) {
        const int index = GetPixel(b, i % 15, i / 15)[0];
        // Demanding index i for colour i fixes the order of the palette as well as its colours.
        EXPECT_EQ(index, i);
        EXPECT_EQ(b.PaletteColor(index), (TRGB{uint8_t(i), 7, uint8_t(255 - i)}));
    }

    // 16 colours asked of 150: box splitting, every index below 16.
    TVXBitmap c(15, 10, vx24RGB);
    // Green wraps from i = 86 on (258 becomes 2), which scatters the colours so that they do not
    // lie on one straight line.
    for (int i = 0; i < 150; ++i)
        SetPixel(c, i % 15, i / 15, {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    c.SetPaletteUsed(16);
    c.SetPixelLayout(vx8p);
    std::set<int> used;
    for (int i = 0; i < 150; ++i) used.insert(GetPixel(c, i % 15, i / 15)[0]);
    // The last element of a sorted set is the highest index used. The lower bound on the next line
    // catches a quantizer that stays under 16 by merging nearly everything.
    EXPECT_LE(*used.rbegin(), 15);
    EXPECT_GT(used.size(), 8u);
}

TEST_F(Conversion, QuantizedCellRefusesAnImpossibleColourCount) {
    // An 8-bit index reaches at most 256 colours, and 0 leaves none to choose from. Both counts
    // must be refused before the source is touched, so layout and rows are compared afterwards.
    for (auto [layout, used] : {std::pair{vx24RGB, 0}, {vx24RGB, 257}, {vxCMYK, 0}}) {
        TVXBitmap b(5, 5, layout);
        WritePattern(b);
        const auto before = ReadRows(b);
        b.SetPaletteUsed(used);
        EXPECT_THROW(b.SetPixelLayout(vx8p), EVXException);
        EXPECT_EQ(b.PixelLayout(), layout);
        EXPECT_EQ(ReadRows(b), before);
    }
}

TEST_F(Conversion, NoStorageLeavesTheBitmapEmptyInTheNewFormat) {
    TVXBitmap b(64, 64, vx8g, double(7));
    b.AlphaChannel().Fill(3);
    // The vx24RGB storage (12288 bytes) and its segments are refused, no file instead.
    VXGlobalSettings().FileFallback = false;
    // Set only after the vx8g picture and its alpha exist, so that the limit hits the conversion
    // and not the setup.
    AllocationFaults().failAbove = 1000;
    // A lack of storage does not throw, unlike a bad colour count: the picture and its alpha are
    // gone, and the bitmap already reports the new layout.
    b.SetPixelLayout(vx24RGB);
    // Lifted before the checks, as the limit is shared and would otherwise reach later
    // allocations.
    AllocationFaults() = {};
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    EXPECT_FALSE(b.HasAlpha());
}

TEST_F(Conversion, NoStorageForTheIntermediatePictureLeavesTheBitmapEmpty) {
    // vx32RGB -> vx8g goes through vx24RGB: the target (4096 bytes) is granted, the
    // intermediate picture (12288 bytes) is not.
    TVXBitmap b(64, 64, vx32RGB, double(0x808080));
    VXGlobalSettings().FileFallback = false;
    // Without this the refused block could be pieced together from segments below the limit, and
    // the conversion would succeed.
    VXGlobalSettings().AllowSegmentedMemory = false;
    // 5000 lies between the two sizes, so the failure strikes after the target has been obtained.
    AllocationFaults().failAbove = 5000;
    b.SetPixelLayout(vx8g);
    AllocationFaults() = {};
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.PixelLayout(), vx8g);
}

TEST_F(Conversion, EmptyBitmapsOnlyTakeTheFormat) {
    TVXBitmap b;
    b.SetPixelLayout(vxCMYK);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.PixelLayout(), vxCMYK);
    b.SetPixelLayout(vx8p);
    EXPECT_EQ(b.PixelLayout(), vx8p);
    // The bad layout number is rejected even though an empty bitmap has no pixels to convert.
    EXPECT_THROW(ConvertPixelLayout(b, static_cast<TVXPixelLayout>(11)), EVXException);
}

TEST_F(Conversion, BandsGiveTheSameBytesAsOneThread) {
    auto& s = VXGlobalSettings();
    const int savedThreads = s.MaxWorkerThreads, savedThreshold = s.ParallelPixelThreshold;
    for (TVXPixelLayout target : {vx8p, vxCIELab, vxCMYK}) {
        std::vector<std::vector<uint8_t>> results;
        for (int threads : {1, 4}) {
            s.MaxWorkerThreads = threads;
            // The picture has 301 x 97 = 29197 pixels, well over this threshold, so the run with 4
            // threads may be split into bands.
            s.ParallelPixelThreshold = 1000;
            TVXBitmap b(301, 97, vx24RGB);
            WritePattern(b, 11);
            b.MonoConversion = 0;
            b.SetPixelLayout(target);
            auto rows = ReadRows(b);
            std::vector<uint8_t> flat;
            for (auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
            results.push_back(flat);
        }
        EXPECT_EQ(results[0], results[1]) << PixelLayoutName(target);
    }
    s.MaxWorkerThreads = savedThreads;
    s.ParallelPixelThreshold = savedThreshold;
}

TEST_F(Conversion, RecycledStorageIsFullyOverwrittenPaddingIncluded) {
    // An odd width leaves padding at the end of every vx8g row. A released block of the
    // target's exact size, full of 0xFF, is what the conversion gets back to write into.
    const int w = 1001, h = 1100;
    TVXBitmap dirty(w, h, vx8g);
    dirty.Fill(255);
    // Has to come before the conversion, so that the block filled with 255 is free for reuse when
    // the target is allocated.
    dirty.FreeImage();
    TVXBitmap b(w, h, vx24RGB);
    b.Fill(0); // black: every converted gray byte is 0
    b.SetPixelLayout(vx8g);
    ASSERT_EQ(b.RowBytes(), 1004);
    TVXAccessScope read(b, 1);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = b.RowPointer(y);
        // Counts over RowBytes, not the width: the 3 padding bytes after the 1001 pixels must be 0
        // too, or old contents would remain in the row.
        ASSERT_EQ(std::count(row, row + b.RowBytes(), 0), b.RowBytes()) << y;
    }
}

// --- GUI bitmap storage -------------------------------------------------------------------

struct GuiCase {
    TVXPixelLayout from, to;
    bool allowed;
};

class GuiConversion : public BitmapGlobals, public ::testing::WithParamInterface<GuiCase> {};

TEST_P(GuiConversion, ConvertsOnlyWhatTheGuiBitmapCanHold) {
    const GuiCase c = GetParam();
    TVXBitmap b;
    b.SetLocation(vxTBitmap);
    // The location is chosen before Prepare, which allocates there. The next assertion makes sure
    // the test really runs on GUI storage.
    ASSERT_TRUE(b.Prepare(11, 3, c.from));
    ASSERT_EQ(b.Location(), vxTBitmap);
    WritePattern(b, 2);
    const auto before = ReadRows(b);
    if (!c.allowed) {
        // A refusal must leave the bitmap as it was, with both layout and pixels unchanged.
        EXPECT_THROW(b.SetPixelLayout(c.to), EVXException);
        EXPECT_EQ(b.PixelLayout(), c.from);
        EXPECT_EQ(ReadRows(b), before);
        return;
    }
    TVXBitmap reference(11, 3, c.from);
    WritePattern(reference, 2);
    // The pattern gives both bitmaps the same indexes, but they only mean the same colours if the
    // palettes match too.
    if (c.from == vx8p) reference.Palette() = b.Palette();
    // The reference is converted in ordinary storage, so GUI storage has to give the same rows and
    // not merely some valid picture.
    reference.SetPixelLayout(c.to);
    b.SetPixelLayout(c.to);
    EXPECT_EQ(b.Location(), vxTBitmap);
    EXPECT_EQ(b.PixelLayout(), c.to);
    EXPECT_EQ(b.BitsPerPixel(), LayoutBits(c.to));
    EXPECT_EQ(ReadRows(b), ReadRows(reference));
}

INSTANTIATE_TEST_SUITE_P(
    Cells, GuiConversion,
    ::testing::Values(GuiCase{vx1g, vx8g, true}, GuiCase{vx1g, vx24RGB, true},
                      GuiCase{vx8g, vx24RGB, true}, GuiCase{vx8p, vx24RGB, true},
                      GuiCase{vx24RGB, vx1g, true}, GuiCase{vx24RGB, vx8g, true},
                      GuiCase{vx24RGB, vx32RGB, true}, GuiCase{vx32RGB, vx24RGB, true},
                      GuiCase{vx1g, vx8p, false}, GuiCase{vx8g, vx1g, false},
                      GuiCase{vx8p, vx8g, false}, GuiCase{vx24RGB, vx8p, false},
                      GuiCase{vx24RGB, vxCMYK, false}, GuiCase{vx32RGB, vx8g, false}),
    [](const auto& info) {
        // The test framework needs a different name for each case, which holds as long as no pair
        // of layouts is listed twice.
        return std::string(PixelLayoutName(info.param.from)) + "_to_" +
               std::string(PixelLayoutName(info.param.to));
    });

TEST_F(Conversion, EmptyGuiBitmapBecomesOneBitOrRgbOnly) {
    TVXBitmap b;
    b.SetLocation(vxTBitmap);
    b.SetPixelLayout(vx1g);
    EXPECT_EQ(b.PixelLayout(), vx1g);
    b.SetPixelLayout(vx24RGB);
    EXPECT_EQ(b.PixelLayout(), vx24RGB);
    // Refused because the bitmap is empty: with pixels in it, vx24RGB to vx8g is one of the
    // allowed GUI conversions.
    EXPECT_THROW(b.SetPixelLayout(vx8g), EVXException);
}

// --- EnsureFormat ---------------------------------------------------------------------------

TEST_F(Conversion, EnsureFormatAcceptsConvertsOrRefuses) {
    TVXBitmap b(3, 3, vx16g, double(0x4000));
    // An empty list sets no restriction, so it accepts the bitmap even with conversion switched
    // off.
    EXPECT_TRUE(EnsureFormat(b, {}, false));
    EXPECT_TRUE(EnsureFormat(b, {vx16g, vx8g}, false));
    // With conversion switched off a mismatch is only reported, and the bitmap keeps its layout.
    EXPECT_FALSE(EnsureFormat(b, {vx8g, vx24RGB}, false));
    EXPECT_EQ(b.PixelLayout(), vx16g);
    EXPECT_TRUE(EnsureFormat(b, {vx24RGB, vx8g}, true)); // vx8g comes first for vx16g
    EXPECT_EQ(b.PixelLayout(), vx8g);
    // The high byte of 0x4000 remains, so the gray level is kept.
    EXPECT_EQ(GetPixel(b, 1, 1)[0], 0x40);
}

// Tests the choice of target alone, with no bitmap or pixels involved.
TEST(EnsureFormatTarget, PreferredTargetsThenTheHighestNumbered) {
    struct Case {
        TVXPixelLayout from;
        TVXLayoutSet allowed;
        TVXPixelLayout to;
    };
    const Case cases[] = {
        {vx1g, {vx24RGB, vx32f}, vx32f},
        {vx8p, {vxCIELab, vx48RGB}, vx48RGB},
        {vx8g, {vx48RGB, vxCMYK}, vxCMYK},
        {vx16g, {vx24RGB, vx48RGB}, vx48RGB},
        {vx24RGB, {vx8g, vx8p}, vx8p},
        {vx32f, {vxCIELab, vx48RGB}, vx48RGB},
        {vxCMYK, {vx8g, vxCIELab}, vxCIELab},
        {vx48RGB, {vx16g, vxCIELab}, vxCIELab},
        {vxCIELab, {vx8g, vx48RGB}, vx48RGB},
        {vx32RGB, {vx8g, vxCMYK}, vxCMYK},
        // None preferred: the highest-numbered allowed format.
        {vx1g, {vx8p, vxCMYK}, vxCMYK},
        {vx32RGB, {vx1g, vx8p}, vx8p},
        {vx24RGB, {vx1g, vx32RGB}, vx32RGB},
        {vx8g, {vxNull}, vxNull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnsureFormatTarget(c.from, c.allowed), c.to) << PixelLayoutName(c.from);
}

} // namespace
} // namespace vistrel
