// Every pixel format in every storage location that can hold it: prepare, fill, read
// back, assign, copy, flips, row order and size changes keeping content.
#include "bitmaps/bitmap.h"

#include "bitmap_test_support.h"

#include <QImage>
#include <gtest/gtest.h>

#include <cstring>

using namespace vistrel;
using namespace vistrel::testing;

namespace {

struct FormatCase {
    TVXPixelLayout layout;
    TVXStorageLocation location;
};

// The suite needs valid and distinct test names. Layout plus location is enough, because AllCases
// pushes each pair once.
std::string CaseName(const ::testing::TestParamInfo<FormatCase>& info) {
    return std::string(PixelLayoutName(info.param.layout)) + "_" +
           LocationName(info.param.location);
}

// Layouts that a QImage can store directly. The others get no vxTBitmap case, since Make asserts
// that the bitmap really ends up in the requested location.
bool QImageHolds(TVXPixelLayout l) {
    return l == vx1g || l == vx8p || l == vx8g || l == vx24RGB || l == vx32RGB;
}

std::vector<FormatCase> AllCases() {
    std::vector<FormatCase> cases;
    // The loop relies on the enumerators from vx1g to vx32RGB being consecutive. A layout placed
    // outside that range gets no cases.
    for (int l = vx1g; l <= vx32RGB; ++l)
        for (TVXStorageLocation loc : {vxHeap, vxTempFile, vxTBitmap})
            if (loc != vxTBitmap || QImageHolds(static_cast<TVXPixelLayout>(l)))
                cases.push_back({static_cast<TVXPixelLayout>(l), loc});
    return cases;
}

// The bytes of pixel (r, x); a 1-bit pixel as one byte 0 or 1.
std::vector<uint8_t> PixelAt(TVXBitmap& b, int r, int x) {
    // The scope stays open while the pointer is used. Both returns copy the bytes out, so nothing
    // refers to the storage after the scope closes.
    TVXAccessScope read(b, 1);
    const uint8_t* p = b.PixelPointer(r, x);
    // Pixels are packed from the highest bit down: for x = 9 the pointer is at byte 1 and the
    // shift is 7 - 1 = 6.
    if (b.BitsPerPixel() == 1) return {static_cast<uint8_t>((*p >> (7 - x % 8)) & 1)};
    return std::vector<uint8_t>(p, p + b.BitsPerPixel() / 8);
}

// Entry r * Width() + x is pixel (r, x), counted from the top row. Padding and row order drop out,
// so bitmaps in different locations compare equal when their pictures do.
std::vector<std::vector<uint8_t>> Pixels(TVXBitmap& b) {
    std::vector<std::vector<uint8_t>> all;
    for (int r = 0; r < b.Height(); ++r)
        for (int x = 0; x < b.Width(); ++x) all.push_back(PixelAt(b, r, x));
    return all;
}

class BitmapFormats : public BitmapGlobals, public ::testing::WithParamInterface<FormatCase> {
protected:
    // An odd size that leaves padding: 13 one-bit pixels end inside the second byte, and 13 pixels
    // of 24 bits take 39 bytes in a 40-byte row. The odd height leaves a middle row that a
    // vertical flip must not move.
    static constexpr int kW = 13, kH = 7;

    // A bitmap prepared in the case's location.
    void Make(TVXBitmap& b, int w = kW, int h = kH) {
        const FormatCase c = GetParam();
        // Threshold and location have to be set before Prepare, which picks the storage. Zero
        // sends any size to a temporary file, while 2^40 bytes is far above these sizes and keeps
        // them on the heap.
        b.SetFileThreshold(c.location == vxTempFile ? 0 : int64_t{1} << 40);
        if (c.location == vxTBitmap) b.SetLocation(vxTBitmap);
        // The ASSERT macros return without a value on failure, so this helper has to be void.
        ASSERT_TRUE(b.Prepare(w, h, c.layout));
        ASSERT_EQ(b.Location(), c.location);
        ASSERT_EQ(b.PixelLayout(), c.layout);
    }
};

TEST_P(BitmapFormats, PrepareGivesTheTableGeometry) {
    TVXBitmap b;
    Make(b);
    const TVXPixelLayout l = GetParam().layout;
    EXPECT_EQ(b.Width(), kW);
    EXPECT_EQ(b.Height(), kH);
    EXPECT_EQ(b.BitsPerPixel(), LayoutBits(l));
    EXPECT_EQ(b.Channels(), LayoutChannels(l));
    EXPECT_EQ(b.RowBytes(), RowBytesFor(kW, LayoutBits(l)));
    EXPECT_FALSE(b.IsEmpty());
    EXPECT_FALSE(b.KnownFull());
    EXPECT_EQ(b.PaletteLength(), l == vx8p ? 256 : 0);
    // Row starts must be 4-byte aligned in every location, also where the pixels of a row end on
    // an odd byte.
    for (int r = 0; r < kH; ++r)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.RowPointer(r)) % 4, 0u) << "row " << r;
}

// Each table row gives the fill value, the bytes expected in every pixel and whether the bitmap
// then counts as full. Colour values hold red in the low byte, so 0x0000FF is red.
TEST_P(BitmapFormats, FillSetsEveryPixelAndKnownFull) {
    struct Expect {
        double value;
        std::vector<uint8_t> pixel;
        bool full;
    };
    auto floatBytes = [](float f) {
        std::vector<uint8_t> v(4);
        std::memcpy(v.data(), &f, 4);
        return v;
    };
    std::vector<Expect> expects;
    switch (GetParam().layout) {
    // Any non-zero value sets the bit, negative ones included.
    case vx1g: expects = {{1, {1}, true}, {0, {0}, false}, {-7, {1}, true}}; break;
    // Values wrap to the low byte: 300 - 256 = 44.
    case vx8p: expects = {{300, {44}, false}, {255, {255}, true}}; break;
    // Fractions are cut off, not rounded: 12.9 gives 12.
    case vx8g: expects = {{255, {255}, true}, {12.9, {12}, false}}; break;
    // 70000 - 65536 = 4464 = 0x1170, stored low byte first.
    case vx16g: expects = {{70000, {0x70, 0x11}, false}, {65535, {255, 255}, true}}; break;
    case vx24RGB:
        expects = {{0x0000FF, {0, 0, 255}, false}, {0xFFFFFF, {255, 255, 255}, true}};
        break;
    case vx32f: expects = {{0.25, floatBytes(0.25f), false}, {1.0, floatBytes(1.0f), true}}; break;
    // Inks are stored inverted, 255 meaning none. Red therefore has 0 in its second and third
    // bytes, and black uses only the last channel.
    case vxCMYK:
        expects = {{0x0000FF, {255, 0, 0, 255}, false},
                   {0, {255, 255, 255, 0}, false},
                   {0xFFFFFF, {255, 255, 255, 255}, true}};
        break;
    // Channels run red, green, blue here, and each 8-bit value is repeated to fill 16 bits: 0x80
    // becomes 0x8080.
    case vx48RGB: expects = {{0x0080FF, {255, 255, 0x80, 0x80, 0, 0}, false}}; break;
    // The last two channels are signed bytes, so 149 in the blue entry stands for -107. White
    // counts as full although its bytes are not all 255.
    case vxCIELab:
        expects = {{0x0000FF, {135, 80, 67}, false},
                   {0xFF0000, {82, 79, 149}, false},
                   {0xFFFFFF, {254, 0, 0}, true}};
        break;
    case vx32RGB: expects = {{0x00FF00, {0, 255, 0, 255}, false}}; break;
    // A layout without expectations fails here. With an empty table the loop below would pass
    // without checking anything.
    default: FAIL();
    }
    TVXBitmap b;
    Make(b);
    // All fills go to the same bitmap, so a later fill must also clear the flag: the 1-bit case
    // goes full, not full, full.
    for (const Expect& e : expects) {
        b.Fill(e.value);
        EXPECT_EQ(b.KnownFull(), e.full) << e.value;
        for (const auto& p : Pixels(b)) ASSERT_EQ(p, e.pixel) << e.value;
    }
}

TEST_P(BitmapFormats, AssignAndCopyReproduceThePixels) {
    TVXBitmap src;
    Make(src);
    WritePattern(src, 3);
    src.SetKnownFull(false);
    const auto pixels = Pixels(src);
    // The first pass copies through the heap, the second through a temporary file, so each case's
    // location is paired with both as source and as target.
    for (int64_t threshold : {int64_t{1} << 40, int64_t{0}}) {
        TVXBitmap heapOrFile;
        heapOrFile.SetFileThreshold(threshold);
        heapOrFile.AssignFrom(&src);
        EXPECT_EQ(heapOrFile.PixelLayout(), GetParam().layout);
        // The target's own threshold decides where the pixels go, not the location of the source.
        EXPECT_EQ(heapOrFile.Location(), threshold == 0 ? vxTempFile : vxHeap);
        EXPECT_EQ(Pixels(heapOrFile), pixels);
        TVXBitmap copy;
        copy.SetFileThreshold(threshold);
        copy.CopyPixelsFrom(&src);
        EXPECT_EQ(Pixels(copy), pixels);
        // And back the other way, into the case's location.
        TVXBitmap back;
        // Starting at 2 x 2 puts the bitmap into the case's location first. The assignment must
        // then grow it to 13 x 7 without moving it elsewhere.
        Make(back, 2, 2);
        back.AssignFrom(&heapOrFile);
        EXPECT_EQ(back.Location(), GetParam().location);
        EXPECT_EQ(Pixels(back), pixels);
    }
}

TEST_P(BitmapFormats, FlipsMirrorAndTwoFlipsAreIdentity) {
    TVXBitmap b;
    Make(b);
    WritePattern(b, 5);
    const auto before = Pixels(b);
    auto at = [&](const std::vector<std::vector<uint8_t>>& p, int r, int x) {
        return p[static_cast<size_t>(r * kW + x)];
    };
    b.FlipVertical();
    auto v = Pixels(b);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(at(v, r, x), at(before, kH - 1 - r, x));
    b.FlipVertical();
    EXPECT_EQ(Pixels(b), before);
    // For 1-bit rows the mirror has to move single bits: pixel 0, bit 7 of the first byte, comes
    // from pixel 12, bit 3 of the second. The three unused bits must not shift into the picture.
    b.FlipHorizontal();
    auto h = Pixels(b);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(at(h, r, x), at(before, r, kW - 1 - x));
    b.FlipHorizontal();
    EXPECT_EQ(Pixels(b), before);
}

TEST_P(BitmapFormats, RowOrderChangeKeepsThePicture) {
    TVXBitmap b;
    Make(b);
    WritePattern(b, 6);
    const auto before = Pixels(b);
    // Row 0 is the top of the picture in either order, so reading by logical row must give the
    // same pixels before and after.
    b.SetRowsTopDown(true);
    EXPECT_TRUE(b.RowsTopDown());
    EXPECT_EQ(Pixels(b), before);
    b.SetRowsTopDown(false);
    EXPECT_EQ(Pixels(b), before);
}

TEST_P(BitmapFormats, SizeChangesKeepTheOverlappingPixels) {
    TVXBitmap b;
    Make(b);
    b.SetRowsTopDown(GetParam().location == vxHeap); // both row orders are kept
    WritePattern(b, 7);
    const auto before = Pixels(b);
    b.SetWidth(20);
    EXPECT_EQ(b.Width(), 20);
    EXPECT_EQ(b.RowBytes(), RowBytesFor(20, LayoutBits(GetParam().layout)));
    // Rows 0 to 3 must survive. With bottom-up rows these lie last in memory, so simply cutting
    // off the end of the storage would lose them.
    b.SetHeight(4);
    EXPECT_EQ(b.Height(), 4);
    EXPECT_EQ(b.Location(), GetParam().location);
    EXPECT_EQ(b.RowsTopDown(), GetParam().location == vxHeap);
    // The saved pixels are still indexed with the old width of 13. Columns 13 to 19 are new, and
    // nothing is expected of their content.
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < kW; ++x)
            ASSERT_EQ(PixelAt(b, r, x), before[static_cast<size_t>(r * kW + x)]) << r << "," << x;
    b.SetWidth(5);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(PixelAt(b, r, x), before[static_cast<size_t>(r * kW + x)]);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, BitmapFormats, ::testing::ValuesIn(AllCases()), CaseName);

} // namespace
