/*
 * Resamples bitmaps between many sizes and formats and checks the size, format, palette, alpha and
 * pixel bytes that come out. The caller sizes the destination first, and ResampleBitmap may then
 * change its pixel format. Helpers fill a source with one value or with seeded noise and read
 * results back through RowPointer, so the order of rows in memory plays no part. The last test
 * pins a digest of exact bytes for each filter. Two tests change the global threading settings and
 * put them back when done.
 */
#include "bitmaps/bitmap.h"
#include "bitmaps/resample.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace vistrel;

namespace vistrel {
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// TVXPixelLayout. Failures then show a layout's name.
void PrintTo(TVXPixelLayout layout, std::ostream* out) {
    *out << PixelLayoutName(layout);
}
} // namespace vistrel

namespace {

// Every pixel of `bitmap` takes the bytes of `pixel`.
void FillPixels(TVXBitmap& bitmap, const std::vector<uint8_t>& pixel) {
    if (bitmap.BitsPerPixel() < 8) {
        // Below 8 bits a pixel has no bytes of its own, so the first byte of the pattern fills the
        // whole row, padding included.
        for (int y = 0; y < bitmap.Height(); ++y)
            std::memset(bitmap.RowPointer(y), pixel[0], bitmap.RowBytes());
        return;
    }
    // The pattern's length is also the step from pixel to pixel, so it must equal the format's
    // bytes per pixel.
    for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x)
            std::memcpy(bitmap.RowPointer(y) + x * pixel.size(), pixel.data(), pixel.size());
}

// Padding bytes draw random numbers too, so the contents depend on the row length and the order of
// the loops. A change to either alters the pictures behind the pinned digests.
void Randomise(TVXBitmap& bitmap, uint32_t seed) {
    std::mt19937 random(seed);
    for (int y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.RowPointer(y);
        for (int64_t i = 0; i < bitmap.RowBytes(); ++i) row[i] = static_cast<uint8_t>(random());
    }
}

// Needs at least 8 bits per pixel; for vx1g the byte count is 0 and the result would be empty.
std::vector<uint8_t> Pixel(TVXBitmap& bitmap, int x, int y) {
    const int bytes = bitmap.BitsPerPixel() / 8;
    const uint8_t* p = bitmap.RowPointer(y) + x * bytes;
    return std::vector<uint8_t>(p, p + bytes);
}

// The pixel bytes of every row (without row padding).
std::vector<uint8_t> Bytes(TVXBitmap& bitmap) {
    std::vector<uint8_t> all;
    // Bits are rounded up to whole bytes: 29 pixels of 1 bit give 4 bytes, and the 3 unused bits
    // of the last one are part of the result.
    const int64_t used = (int64_t(bitmap.Width()) * bitmap.BitsPerPixel() + 7) / 8;
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.RowPointer(y);
        all.insert(all.end(), row, row + used);
    }
    return all;
}

// The pinned digests at the end of the file are matched to this list by position, so a filter
// added or moved here needs its digest in the same place.
constexpr TResampleFilter kAllFilters[] = {
    rfNone,      rfTriangle, rfHermite,   rfBell,       rfBSpline,
    rfLanczos3,  rfMitchell, rfNearest,   rfLinear,     rfFastLinear,
    rfBilinear,  rfBicubic,  rfProjectBW, rfProjectWB,  rfWICNearestNeighbor,
    rfWICLinear, rfWICCubic, rfWICFant,   rfWICCubicHQ,
};

} // namespace

TEST(ResampleBitmap, MissingBitmapsAndMismatchedStretch) {
    // The bitmaps differ in both size and format. rfNone stretches pixels as they are and has no
    // way to convert them, so this pair is refused.
    TVXBitmap a(4, 4, vx24RGB), b(2, 2, vx8g);
    try {
        ResampleBitmap(nullptr, &b, rfLanczos3);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Bitmap is invalid");
    }
    EXPECT_THROW(ResampleBitmap(&a, nullptr, rfNone), EVXException);
    try {
        ResampleBitmap(a, b, rfNone);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Pixel format not supported for operation (6060012)");
    }
}

TEST(ResampleBitmap, SameSizeIsAnExactCopyWithAlpha) {
    TVXBitmap source(13, 7, vx24RGB), destination(13, 7, vx8g);
    Randomise(source, 1);
    Randomise(source.AlphaChannel(), 2);
    // The noise is not full opacity, so the mark that says so has to be off.
    source.AlphaChannel().SetKnownFull(false);
    ResampleBitmap(source, destination, rfLanczos3);
    EXPECT_EQ(destination.PixelLayout(), vx24RGB);
    EXPECT_EQ(Bytes(destination), Bytes(source));
    // AlphaChannel() makes a channel when there is none, so asking for the existing one first is
    // what proves that alpha was carried over.
    ASSERT_NE(destination.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(Bytes(destination.AlphaChannel()), Bytes(source.AlphaChannel()));
}

TEST(ResampleBitmap, NearestHalvesAndDoublesWithAlphaAlongside) {
    TVXBitmap source(640, 480, vx24RGB);
    Randomise(source, 3);
    Randomise(source.AlphaChannel(), 4);
    TVXBitmap half(320, 240, vx24RGB);
    ResampleBitmap(source, half, rfNone);
    for (int y = 0; y < 240; y += 7)
        for (int x = 0; x < 320; x += 3) {
            // Halving takes the first pixel of each 2 x 2 block, with no averaging, and alpha must
            // pick the same positions as the colours.
            ASSERT_EQ(Pixel(half, x, y), Pixel(source, 2 * x, 2 * y));
            ASSERT_EQ(Pixel(half.AlphaChannel(), x, y), Pixel(source.AlphaChannel(), 2 * x, 2 * y));
        }
    TVXBitmap small(2, 2, vx8p);
    small.RowPointer(0)[0] = 1;
    small.RowPointer(0)[1] = 2;
    small.RowPointer(1)[0] = 3;
    small.RowPointer(1)[1] = 4;
    small.SetPaletteColor(3, TRGB{9, 8, 7});
    TVXBitmap big(4, 4, vx8p);
    ResampleBitmap(small, big, rfNone);
    // Each index appears twice across and twice down. Indices are repeated and not blended, and
    // the palette comes along with them.
    EXPECT_EQ(Bytes(big), (std::vector<uint8_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    EXPECT_EQ(big.PaletteColor(3), (TRGB{9, 8, 7}));
}

// A uniform picture stays uniform through every filter, and in the source's own format
// keeps its exact value.
class ResampleBitmapUniform : public ::testing::TestWithParam<TVXPixelLayout> {};

TEST_P(ResampleBitmapUniform, EveryFilter) {
    const TVXPixelLayout layout = GetParam();
    const int bytes = LayoutBits(layout) / 8;
    std::vector<uint8_t> pixel(bytes);
    // The bytes run 0x35, 0x5E, 0x87, 0xB0, 0xD9 and then wrap to 0x02, so no two are alike and
    // swapped channels would show.
    for (int i = 0; i < bytes; ++i) pixel[i] = static_cast<uint8_t>(0x35 + 0x29 * i);
    // The four size pairs enlarge, shrink, spread a single pixel and gather everything into one.
    for (auto [sw, sh, dw, dh] : {std::array{23, 17, 61, 40}, std::array{61, 40, 23, 17},
                                  std::array{1, 1, 9, 4}, std::array{7, 5, 1, 1}}) {
        TVXBitmap source(sw, sh, layout);
        FillPixels(source, pixel);
        for (TResampleFilter f : kAllFilters) {
            TVXBitmap destination(dw, dh, layout);
            ResampleBitmap(source, destination, f);
            ASSERT_EQ(destination.Width(), dw);
            ASSERT_EQ(destination.Height(), dh);
            const std::vector<uint8_t> first = Pixel(destination, 0, 0);
            // A filter that works in another format changes the destination's layout, and its
            // bytes cannot then be compared with the source pattern. The picture must still be
            // uniform, which needs weights that add up to exactly one at the edges as well.
            if (destination.PixelLayout() == layout) {
                EXPECT_EQ(first, pixel) << int(f);
            }
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x)
                    ASSERT_EQ(Pixel(destination, x, y), first)
                        << "filter " << int(f) << " " << sw << "x" << sh << "->" << dw << "x" << dh;
        }
    }
}

// The layout name becomes part of the test name, which gtest allows only with letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, ResampleBitmapUniform,
                         ::testing::Values(vx8g, vx16g, vx24RGB, vx32RGB, vx48RGB),
                         [](const auto& info) { return std::string(PixelLayoutName(info.param)); });

TEST(ResampleBitmap, FormatsTheFiltersWorkIn) {
    struct Case {
        TVXPixelLayout source;
        TResampleFilter filter;
        TVXPixelLayout result;
    };
    // A filter that cannot work in the source's format delivers vx24RGB. Of the filters tried on
    // vx1g here, only rfProjectBW keeps it.
    const Case cases[] = {
        {vx32RGB, rfBilinear, vx32RGB},   {vx48RGB, rfBicubic, vx48RGB},
        {vx16g, rfLanczos3, vx16g},       {vx8g, rfFastLinear, vx8g},
        {vx32RGB, rfWICFant, vx32RGB},    {vx32RGB, rfLanczos3, vx24RGB},
        {vx48RGB, rfFastLinear, vx24RGB}, {vx1g, rfProjectBW, vx1g},
        {vx1g, rfLanczos3, vx24RGB},      {vx1g, rfBicubic, vx24RGB},
        {vx1g, rfWICLinear, vx24RGB},
    };
    for (const Case& c : cases) {
        TVXBitmap source(10, 10, c.source), destination(4, 3, c.source);
        // vx1g has 1 / 8 = 0 whole bytes, so the maximum keeps one byte in the pattern.
        FillPixels(source, std::vector<uint8_t>(std::max(1, LayoutBits(c.source) / 8), 0xFF));
        ResampleBitmap(source, destination, c.filter);
        EXPECT_EQ(destination.PixelLayout(), c.result) << int(c.source) << " " << int(c.filter);
        EXPECT_EQ(destination.Width(), 4);
        // White stays white whatever the path.
        const int bytes = std::max(1, LayoutBits(c.result) / 8);
        // Pixel cannot read single bits. The four pixels of a 1-bit row sit in the top half of its
        // first byte, hence the mask 0xF0.
        if (c.result != vx1g)
            EXPECT_EQ(Pixel(destination, 3, 2), std::vector<uint8_t>(bytes, 0xFF)) << int(c.filter);
        else
            EXPECT_EQ(destination.RowPointer(2)[0] & 0xF0, 0xF0);
    }
}

TEST(ResampleBitmap, OnePixelSourceFillsAndOnePixelDestination) {
    // With one source pixel each filter tap beyond the edge has to fall back on that pixel, so the
    // exact colour must come out everywhere.
    TVXBitmap dot(1, 1, vx24RGB);
    FillPixels(dot, {10, 20, 30});
    for (TResampleFilter f : kAllFilters) {
        TVXBitmap destination(5, 3, vx24RGB);
        ResampleBitmap(dot, destination, f);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                ASSERT_EQ(Pixel(destination, x, y), (std::vector<uint8_t>{10, 20, 30})) << int(f);
    }
    TVXBitmap big(300, 200, vx24RGB);
    Randomise(big, 5);
    for (TResampleFilter f : kAllFilters) {
        TVXBitmap one(1, 1, vx24RGB);
        // 300 columns and 200 rows all feed one pixel. Only the kept size is checked, since the
        // value differs by filter.
        ResampleBitmap(big, one, f);
        EXPECT_EQ(one.Width(), 1) << int(f);
    }
}

TEST(ResampleBitmap, HugeUpscaleStaysInBounds) {
    TVXBitmap tiny(2, 2, vx24RGB);
    Randomise(tiny, 6);
    for (TResampleFilter f : {rfLanczos3, rfBicubic, rfFastLinear, rfNone, rfWICCubicHQ}) {
        // Each source pixel is spread over 1250 columns and 900 rows.
        TVXBitmap huge(2500, 1800, vx24RGB);
        ResampleBitmap(tiny, huge, f);
        // Corners sit on the source's corners for the interpolating filters.
        if (f == rfNone || f == rfFastLinear) {
            EXPECT_EQ(Pixel(huge, 0, 0), Pixel(tiny, 0, 0)) << int(f);
        }
    }
}

TEST(ResampleBitmap, TemporaryFileSourceMatchesMemoryAndThreads) {
    TVXBitmap memory(500, 400, vx24RGB);
    Randomise(memory, 7);
    TVXBitmap file;
    file.SetFileThreshold(0);
    // The threshold of 0 was set beforehand, so the copy lands in a temporary file.
    file.AssignFrom(&memory);
    ASSERT_EQ(file.Location(), vxTempFile);
    // No ASSERT may stand between changing this setting and restoring it: it would return early
    // and leave the low threshold for later tests.
    const int saved = VXGlobalSettings().ParallelPixelThreshold;
    VXGlobalSettings().ParallelPixelThreshold = 1;
    for (TResampleFilter f : {rfLanczos3, rfFastLinear, rfNone, rfBicubic}) {
        // The width shrinks from 500 to 333 while the height grows from 400 to 777, so one call
        // covers both directions.
        TVXBitmap a(333, 777, vx24RGB), b(333, 777, vx24RGB);
        ResampleBitmap(memory, a, f);
        ResampleBitmap(file, b, f);
        EXPECT_EQ(Bytes(a), Bytes(b)) << int(f);
    }
    VXGlobalSettings().ParallelPixelThreshold = saved;
}

TEST(ResampleBitmap, AlphaFollowsWithItsFullMark) {
    TVXBitmap source(40, 30, vx24RGB);
    Randomise(source, 8);
    TVXBitmap& alpha = source.AlphaChannel();
    FillPixels(alpha, {255});
    // Mark and pixels are set together. After resampling both must still hold: the mark is kept,
    // and the last pixel reads exactly 255.
    alpha.SetKnownFull(true);
    TVXBitmap destination(17, 11, vx24RGB);
    ResampleBitmap(source, destination, rfMitchell);
    ASSERT_NE(destination.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(destination.AlphaChannel().Width(), 17);
    EXPECT_TRUE(destination.AlphaChannel().KnownFull());
    EXPECT_EQ(Pixel(destination.AlphaChannel(), 16, 10), std::vector<uint8_t>{255});
}

namespace {

// FNV-1a over a bitmap's size, format and pixel bytes.
uint64_t Digest(TVXBitmap& bitmap, uint64_t hash) {
    auto mix = [&hash](uint8_t b) { hash = (hash ^ b) * 0x100000001b3ull; };
    // Integers go in lowest byte first by shifting, so the digest does not depend on the machine's
    // byte order.
    for (int v : {bitmap.Width(), bitmap.Height(), int(bitmap.PixelLayout())})
        for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
    for (uint8_t b : Bytes(bitmap)) mix(b);
    return hash;
}

// One digest per filter over a fixed set of random pictures in every format, resampled
// shrinking, enlarging, both at once, far down and to thin strips.
uint64_t FilterDigest(TResampleFilter filter) {
    struct Case {
        TVXPixelLayout layout;
        int sw, sh, dw, dh;
        bool alpha;
    };
    const Case cases[] = {
        {vx24RGB, 97, 61, 251, 173, false}, {vx24RGB, 97, 61, 23, 17, false},
        {vx24RGB, 97, 61, 150, 40, false},  {vx24RGB, 400, 300, 13, 9, false},
        {vx24RGB, 5, 4, 160, 90, false},    {vx24RGB, 300, 1, 70, 3, false},
        {vx24RGB, 1, 200, 3, 50, false},    {vx24RGB, 61, 47, 29, 93, true},
        {vx8g, 97, 61, 40, 90, false},      {vx32RGB, 97, 61, 131, 33, false},
        {vx16g, 61, 47, 29, 93, false},     {vx48RGB, 61, 47, 90, 20, false},
        {vx1g, 61, 47, 29, 93, false},
    };
    uint64_t hash = 0xcbf29ce484222325ull;
    uint32_t seed = 100;
    for (const Case& c : cases) {
        TVXBitmap source(c.sw, c.sh, c.layout);
        // Each noise picture gets the next seed, and the case with alpha uses two. A case inserted
        // or removed therefore changes the pictures of all cases after it.
        Randomise(source, ++seed);
        if (c.alpha) Randomise(source.AlphaChannel(), ++seed);
        TVXBitmap destination(c.dw, c.dh, c.layout);
        ResampleBitmap(source, destination, filter);
        hash = Digest(destination, hash);
        if (c.alpha) hash = Digest(destination.AlphaChannel(), hash);
    }
    return hash;
}

} // namespace

// The results of every filter are pinned to the bytes the plain arithmetic gave: faster row
// functions must give the same, on one thread and split into many bands alike.
TEST(ResampleBitmap, EveryFilterKeepsItsResults) {
    // rfTriangle and rfLinear have the same digest because they give the same bytes for every
    // case.
    const uint64_t expected[] = {
        0x557782bc348b6971ull, 0x1c98badbda8b223aull, 0x7e3e094dac776876ull, 0x564607dc3aed435ull,
        0xc0e8912ad7ec4858ull, 0x2eee557713886bd6ull, 0x281127c059df5160ull, 0xd6e9f0fbcc049544ull,
        0x1c98badbda8b223aull, 0xac7a4255c12c9408ull, 0x16c73dcb741ac55cull, 0x76ebfe64edee6b2ull,
        0x2d6bff536ad90200ull, 0x81c2e1ab548b61b5ull, 0x6ab31d2c3c6decddull, 0x206b067688cdf979ull,
        0x5309b1628de60b3aull, 0xefd07aa9f6febe3full, 0xbbac3f835e3fe83ull,
    };
    // This checks the number of entries only, not that they are in the right order.
    static_assert(std::size(expected) == std::size(kAllFilters));
    const int threshold = VXGlobalSettings().ParallelPixelThreshold;
    const int workers = VXGlobalSettings().MaxWorkerThreads;
    for (int bands : {1, 4}) {
        // The first pass keeps the usual threshold with one worker. The second lowers it to 1 and
        // allows four, so that even the small pictures are split.
        VXGlobalSettings().ParallelPixelThreshold = bands == 1 ? threshold : 1;
        VXGlobalSettings().MaxWorkerThreads = bands;
        // The digest in the message is worked out only when the comparison fails, as gtest does
        // not evaluate the streamed part otherwise.
        for (size_t i = 0; i < std::size(kAllFilters); ++i)
            EXPECT_EQ(FilterDigest(kAllFilters[i]), expected[i])
                << "filter " << int(kAllFilters[i]) << " in " << bands << " bands: 0x" << std::hex
                << FilterDigest(kAllFilters[i]);
    }
    VXGlobalSettings().ParallelPixelThreshold = threshold;
    VXGlobalSettings().MaxWorkerThreads = workers;
}
