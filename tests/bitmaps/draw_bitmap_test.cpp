/*
 * Checks what DrawBitmapInto paints by drawing small bitmaps with known samples into a vx24RGB
 * target and reading the bytes back. Calls name the source rectangle first and the destination
 * rectangle second, both as left, top, width and height, with the options last. The tests go from
 * colour conversion through clipping, stretching and blending to threading, filters and colour
 * profiles. One of them changes the shared global settings and restores them, and the profile test
 * is skipped when its files are absent.
 */
#include "bitmaps/draw_bitmap.h"

#include "bitmaps/bitmap.h"
#include "bitmaps/color_functions.h"
#include "bitmaps/color_transform.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace vistrel {
namespace {

// A vx24RGB destination filled with one gray.
std::unique_ptr<TVXBitmap> Target(int w, int h, uint8_t gray = 0) {
    auto b = std::make_unique<TVXBitmap>(w, h, vx24RGB);
    // Fills row by row and just the pixel bytes, because rows may be padded and need not follow
    // each other directly in memory.
    for (int y = 0; y < h; ++y) std::memset(b->RowPointer(y), gray, static_cast<size_t>(w) * 3);
    return b;
}

// Valid for vx24RGB bitmaps alone, as it steps three bytes per pixel. TRGB is filled in memory
// order, so its first member is blue and its last red. The position is not checked against the
// bitmap.
TRGB PixelAt(TVXBitmap& b, int x, int y) {
    const uint8_t* p = b.RowPointer(y) + 3 * x;
    return TRGB{p[0], p[1], p[2]};
}

// Leaves out the padding at the row ends, whose bytes are not part of the picture and could make
// equal pictures compare unequal.
std::vector<uint8_t> Rows(TVXBitmap& b) {
    std::vector<uint8_t> all;
    for (int y = 0; y < b.Height(); ++y)
        all.insert(all.end(), b.RowPointer(y), b.RowPointer(y) + 3 * b.Width());
    return all;
}

// A source of one row: fill writes the samples and may also set the palette or the display
// settings. The test reads expected by column, so it needs at least width entries.
struct FormatCase {
    const char* name;
    TVXPixelLayout layout;
    int width;
    std::function<void(TVXBitmap&)> fill;
    std::vector<TRGB> expected;
};

class DrawFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DrawFormats, OneToOneGivesTheDisplayColour) {
    const FormatCase& c = GetParam();
    TVXBitmap source(c.width, 1, c.layout);
    c.fill(source);
    // The target starts at gray 77 rather than black, so a pixel that was not drawn cannot pass
    // for an expected black one.
    auto target = Target(c.width, 1, 77);
    DrawBitmapInto(source, 0, 0, c.width, 1, *target, 0, 0, c.width, 1);
    for (int x = 0; x < c.width; ++x) EXPECT_EQ(PixelAt(*target, x, 0), c.expected[x]) << x;
}

// Views the first row as samples of type T. The caller must choose the T that matches the layout,
// because nothing checks it.
template <class T> T* Samples(TVXBitmap& b) {
    return reinterpret_cast<T*>(b.RowPointer(0));
}

const TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, DrawFormats,
    ::testing::Values(
        FormatCase{"bits",
                   vx1g,
                   3,
                   [](TVXBitmap& b) { b.RowPointer(0)[0] = 0xA0; },
                   {kWhite, kBlack, kWhite}},
        FormatCase{"palette",
                   vx8p,
                   3,
                   [](TVXBitmap& b) {
                       // With two entries, index 9 is drawn as entry 1. The row converters differ
                       // here: they read black for a missing entry.
                       b.Palette() = {TRGB{0, 0, 255}, TRGB{0, 255, 0}};
                       uint8_t* p = b.RowPointer(0);
                       p[0] = 0, p[1] = 1, p[2] = 9; // beyond the palette: its last entry
                   },
                   {TRGB{0, 0, 255}, TRGB{0, 255, 0}, TRGB{0, 255, 0}}},
        FormatCase{"gray",
                   vx8g,
                   2,
                   [](TVXBitmap& b) { b.RowPointer(0)[0] = 0, b.RowPointer(0)[1] = 200; },
                   {kBlack, TRGB{200, 200, 200}}},
        FormatCase{"gray window",
                   vx8g,
                   3,
                   [](TVXBitmap& b) {
                       // The window maps 100 to 0 and 200 to 255, and 201 is clamped. The middle
                       // is rounded: (150 - 100) * 255 / 100 = 127.5 gives 128, where the row
                       // converters truncate to 127.
                       b.Display.windowLow = 100, b.Display.windowHigh = 200;
                       uint8_t* p = b.RowPointer(0);
                       p[0] = 100, p[1] = 150, p[2] = 201;
                   },
                   {kBlack, TRGB{128, 128, 128}, kWhite}},
        FormatCase{"gray16",
                   vx16g,
                   2,
                   [](TVXBitmap& b) {
                       // The high byte is what shows: 0x1234 is drawn as 0x12.
                       Samples<uint16_t>(b)[0] = 0x1234, Samples<uint16_t>(b)[1] = 0xFFFF;
                   },
                   {TRGB{0x12, 0x12, 0x12}, kWhite}},
        FormatCase{"float",
                   vx32f,
                   3,
                   [](TVXBitmap& b) {
                       float* f = Samples<float>(b);
                       // 0.5 * 255 = 127.5 is rounded to 128, and NaN has to come out black.
                       f[0] = 0.5f, f[1] = 1.0f, f[2] = std::numeric_limits<float>::quiet_NaN();
                   },
                   {TRGB{128, 128, 128}, kWhite, kBlack}},
        FormatCase{"rgb",
                   vx24RGB,
                   1,
                   [](TVXBitmap& b) { std::memcpy(b.RowPointer(0), "\x01\x02\x03", 3); },
                   {TRGB{1, 2, 3}}},
        FormatCase{"rgb contrast",
                   vx24RGB,
                   1,
                   [](TVXBitmap& b) {
                       // Contrast spreads the values about 128 and the offset is added afterwards.
                       // Green 144 becomes 128 + 2 * 16 = 160, and red 160 becomes 128 + 2 * 32 +
                       // 10 = 202. Adding the offset first would give 212.
                       std::memcpy(b.RowPointer(0), "\x80\x90\xA0", 3);
                       b.Display.contrast = 2, b.Display.offsetRed = 10;
                   },
                   {TRGB{128, 160, 202}}},
        FormatCase{"rgb infinite contrast",
                   vx24RGB,
                   1,
                   [](TVXBitmap& b) {
                       // 112 lies below the centre and goes to 0, 144 lies above it and goes to
                       // 255. At exactly 128 the product of zero and infinity is NaN, which must
                       // end as 0.
                       std::memcpy(b.RowPointer(0), "\x70\x80\x90", 3);
                       b.Display.contrast = std::numeric_limits<double>::infinity();
                   },
                   {TRGB{0, 0, 255}}},
        FormatCase{"rgb contrast not a number",
                   vx24RGB,
                   1,
                   [](TVXBitmap& b) {
                       // NaN spreads to all three channels, and each must become 0 instead of an
                       // undefined conversion to an integer.
                       std::memcpy(b.RowPointer(0), "\x70\x80\x90", 3);
                       b.Display.contrast = std::numeric_limits<double>::quiet_NaN();
                   },
                   {kBlack}},
        FormatCase{"cmyk",
                   vxCMYK,
                   2,
                   [](TVXBitmap& b) {
                       // The stored inks are inverted, so four bytes of 255 are bare paper. A last
                       // byte of 0 is full black, whatever the other three say.
                       std::memcpy(b.RowPointer(0), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
                   },
                   {kWhite, kBlack}},
        FormatCase{"rgb48",
                   vx48RGB,
                   1,
                   [](TVXBitmap& b) {
                       // The words are ordered red, green, blue, whereas the target bytes run
                       // blue, green, red. The high bytes therefore appear in reverse.
                       Samples<TVXRgb48>(b)[0] = TVXRgb48{0xAB12, 0xCD34, 0xEF56};
                   },
                   {TRGB{0xEF, 0xCD, 0xAB}}},
        FormatCase{"lab",
                   vxCIELab,
                   1,
                   [](TVXBitmap& b) { std::memcpy(b.RowPointer(0), "\x80\x10\xF0", 3); },
                   {LabToRgb(TVXLab{0x80, 0x10, 0xF0})}},
        FormatCase{"bgra",
                   vx32RGB,
                   1,
                   [](TVXBitmap& b) { std::memcpy(b.RowPointer(0), "\x01\x02\x03\x00", 4); },
                   {TRGB{1, 2, 3}}}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a parameter name, so spaces are
        // replaced. The names must also stay distinct after that.
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST(DrawBitmapInto, RefusesADestinationThatIsNotRgb) {
    TVXBitmap source(2, 2, vx24RGB, 0), target(2, 2, vx8g, 0);
    // Caught by hand because the message text is compared as well, including its number. FAIL
    // leaves the test if nothing was thrown.
    try {
        DrawBitmapInto(source, 0, 0, 2, 2, target, 0, 0, 2, 2);
        FAIL() << "no exception";
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Pixel format not supported for operation (6060060)");
    }
}

TEST(DrawBitmapInto, DegenerateRectanglesDrawNothing) {
    TVXBitmap source(4, 4, vx8g, 1.0);
    // Two sources without pixels: a default-constructed bitmap, and one that has a size but no
    // pixel layout.
    TVXBitmap empty, none(4, 4, vxNull);
    auto target = Target(4, 4, 9);
    // The seven calls below share this target and a single comparison at the end, so a failure
    // does not tell which of them drew.
    const std::vector<uint8_t> before = Rows(*target);
    DrawBitmapInto(source, 0, 0, 0, 4, *target, 0, 0, 4, 4);
    // A negative height counts as an empty rectangle; it does not flip the picture.
    DrawBitmapInto(source, 0, 0, 4, 4, *target, 0, 0, 4, -1);
    DrawBitmapInto(source, 0, 0, 4, 4, *target, 4, 0, 4, 4);  // origin past the right edge
    DrawBitmapInto(source, 0, 0, 4, 4, *target, -4, 0, 4, 4); // clipped away
    DrawBitmapInto(source, 9, 9, 4, 4, *target, 0, 0, 4, 4);  // source outside
    DrawBitmapInto(empty, 0, 0, 4, 4, *target, 0, 0, 4, 4);
    DrawBitmapInto(none, 0, 0, 4, 4, *target, 0, 0, 4, 4);
    EXPECT_EQ(Rows(*target), before);
}

TEST(DrawBitmapInto, ClipsBothRectanglesToTheirBitmaps) {
    TVXBitmap source(4, 1, vx8g);
    // The columns hold 10, 20, 30 and 40, so the value drawn tells which source column it came
    // from.
    for (int x = 0; x < 4; ++x) source.RowPointer(0)[x] = static_cast<uint8_t>(10 * (x + 1));
    auto target = Target(4, 1);
    // Destination from -2: its first two columns (and source columns) fall away.
    DrawBitmapInto(source, 0, 0, 4, 1, *target, -2, 0, 4, 1);
    EXPECT_EQ(PixelAt(*target, 0, 0).g, 30);
    EXPECT_EQ(PixelAt(*target, 1, 0).g, 40);
    // The destination rectangle ends before column 2 after the shift, so this pixel keeps the
    // black of the target.
    EXPECT_EQ(PixelAt(*target, 2, 0).g, 0);
    // Source running past its bitmap: the destination shrinks with it.
    target = Target(4, 1);
    // Two source columns are left, 30 and 40. They must stay at their natural size and not be
    // stretched over the four columns asked for.
    DrawBitmapInto(source, 2, 0, 4, 1, *target, 0, 0, 4, 1);
    EXPECT_EQ(PixelAt(*target, 0, 0).g, 30);
    EXPECT_EQ(PixelAt(*target, 1, 0).g, 40);
    EXPECT_EQ(PixelAt(*target, 2, 0).g, 0);
}

TEST(DrawBitmapInto, StretchesByNearestAndHonoursTheClip) {
    TVXBitmap source(2, 1, vx8g);
    source.RowPointer(0)[0] = 50, source.RowPointer(0)[1] = 150;
    auto target = Target(4, 2);
    DrawBitmapInto(source, 0, 0, 2, 1, *target, 0, 0, 4, 2);
    // Target column x takes source column x * 2 / 4, which gives 0, 0, 1, 1.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(*target, x, y).r, x < 2 ? 50 : 150);
    target = Target(4, 2);
    // Right and bottom are exclusive, so columns 1 and 2 of row 1 may be painted.
    const TVXRect clip{1, 1, 3, 2};
    TVXDrawOptions o;
    // The options hold a pointer, so the rectangle has to live until the call is done.
    o.clip = &clip;
    DrawBitmapInto(source, 0, 0, 2, 1, *target, 0, 0, 4, 2, o);
    EXPECT_EQ(PixelAt(*target, 0, 1).r, 0);
    // The clip limits what is painted but does not move the mapping: column 1 still shows the
    // first source pixel and column 2 the second.
    EXPECT_EQ(PixelAt(*target, 1, 1).r, 50);
    EXPECT_EQ(PixelAt(*target, 2, 1).r, 150);
    EXPECT_EQ(PixelAt(*target, 3, 1).r, 0);
    EXPECT_EQ(PixelAt(*target, 1, 0).r, 0);
}

TEST(DrawBitmapInto, ColourPixelsMoveWholeUpToTheRowsEnd) {
    // Rows without padding (4 x 3 bytes): the last column's fourth byte would be the next
    // row's first.
    for (TVXPixelLayout layout : {vx24RGB, vx32RGB}) {
        TVXBitmap source(4, 2, layout);
        const int step = LayoutBits(layout) / 8;
        for (int y = 0; y < 2; ++y)
            for (int i = 0; i < 4 * step; ++i)
                source.RowPointer(y)[i] = static_cast<uint8_t>(1 + i + 50 * y);
        // The three widths shrink, copy one to one and enlarge a source of four columns.
        for (int width : {3, 4, 9}) {
            // One column more than is drawn. The source bytes reach at most 1 + 15 + 50 = 66, so
            // 0xEE cannot come from the picture.
            auto target = Target(width + 1, 2, 0xEE);
            DrawBitmapInto(source, 0, 0, 4, 2, *target, 0, 0, width, 2);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < width; ++x) {
                    // Integer division picks the source column: at width 9, target column 8 reads
                    // 8 * 4 / 9 = 3, the last one.
                    const uint8_t* s = source.RowPointer(y) + step * (x * 4 / width);
                    EXPECT_EQ(PixelAt(*target, x, y), (TRGB{s[0], s[1], s[2]}))
                        << width << " " << x;
                }
            // Copying a pixel as four bytes would spill into the column after the last one, and
            // this catches it.
            EXPECT_EQ(PixelAt(*target, width, 0), (TRGB{0xEE, 0xEE, 0xEE})) << width;
        }
    }
}

TEST(DrawBitmapInto, MapsOutsideTheSourceAreReplacedByProportionalOnes) {
    TVXBitmap source(2, 1, vx8g);
    source.RowPointer(0)[0] = 50, source.RowPointer(0)[1] = 150;
    // A map gives the source index for each destination column or row. Entry 7 lies outside a
    // source two pixels wide.
    const int columns[2] = {1, 7}, rows[1] = {0};
    TVXDrawOptions o;
    o.columnMap = columns;
    o.rowMap = rows;
    auto target = Target(2, 1);
    DrawBitmapInto(source, 0, 0, 2, 1, *target, 0, 0, 2, 1, o);
    // The map's first entry is valid and would give 150. Getting 50 shows that one bad entry
    // discards the whole column map, not just that entry.
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 50);
    EXPECT_EQ(PixelAt(*target, 1, 0).r, 150);
    // With both entries in range the map is followed, so the first column now shows the second
    // source pixel.
    const int good[2] = {1, 1};
    o.columnMap = good;
    DrawBitmapInto(source, 0, 0, 2, 1, *target, 0, 0, 2, 1, o);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 150);
}

TEST(DrawBitmapInto, BlendsWithOpacityTransparencyAndAlpha) {
    TVXBitmap source(3, 1, vx24RGB, static_cast<double>(kVXWhite));
    TVXDrawOptions o;
    // The blend weight is a fraction of 2^18: 128 * 262144 / 255 = 131586, truncated. White over
    // black then gives 255 * 131586 >> 18 = 127.
    o.opacity = 128;
    auto target = Target(3, 1);
    DrawBitmapInto(source, 0, 0, 3, 1, *target, 0, 0, 3, 1, o);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 127); // w = 131586
    o.opacity = 255;
    // A larger transparency value lets more of the source through, despite the name. The truncated
    // weight gives 255 * 104857 >> 18 = 101, one less than 102.
    o.transparency = 0.4; // Trunc(255 x 0.4) = 102, w = 104857
    target = Target(3, 1);
    DrawBitmapInto(source, 0, 0, 3, 1, *target, 0, 0, 3, 1, o);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 101);
    o.transparency = 7; // held at opaque
    // The target need not be renewed here, since an opaque draw replaces what the previous one
    // left.
    DrawBitmapInto(source, 0, 0, 3, 1, *target, 0, 0, 3, 1, o);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 255);

    TVXBitmap& alpha = source.AlphaChannel();
    // The third value is left as AlphaChannel() provides it, and the test below expects that pixel
    // to be opaque.
    alpha.RowPointer(0)[0] = 0, alpha.RowPointer(0)[1] = 128;
    target = Target(3, 1, 100);
    DrawBitmapInto(source, 0, 0, 3, 1, *target, 0, 0, 3, 1);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 100);
    // The weight acts on the difference between source and target: 255 - 100 = 155, of which 77 is
    // added, giving 177.
    EXPECT_EQ(PixelAt(*target, 1, 0).r, 100 + (155 * 131586 >> 18));
    EXPECT_EQ(PixelAt(*target, 2, 0).r, 255);
    TVXDrawOptions ignore;
    // With alpha ignored, the pixel whose alpha is 0 is painted in full.
    ignore.honourAlpha = false;
    target = Target(3, 1, 100);
    DrawBitmapInto(source, 0, 0, 3, 1, *target, 0, 0, 3, 1, ignore);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 255);

    // Alpha inside vx32RGB pixels.
    TVXBitmap bgra(1, 1, vx32RGB);
    std::memcpy(bgra.RowPointer(0), "\xFF\xFF\xFF\x80", 4);
    bgra.SetAlphaStorage(vxasInPixel);
    // Written again after the storage change, so the fourth byte is 0x80 whatever that call does
    // to the pixels.
    std::memcpy(bgra.RowPointer(0), "\xFF\xFF\xFF\x80", 4);
    target = Target(1, 1);
    DrawBitmapInto(bgra, 0, 0, 1, 1, *target, 0, 0, 1, 1);
    EXPECT_EQ(PixelAt(*target, 0, 0).r, 127);
}

TEST(DrawBitmapInto, BandsGiveTheBytesOfOneThread) {
    TVXBitmap source(640, 480, vx24RGB);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1920; ++x)
            source.RowPointer(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
    TVXGlobalSettings& s = VXGlobalSettings();
    // The settings object is shared by the whole program, so the old threshold is kept and put
    // back before the results are compared.
    const int saved = s.ParallelPixelThreshold;
    auto banded = Target(500, 400), single = Target(500, 400);
    // A threshold of 1 lets this draw be split into bands, while the largest int further down
    // keeps it on one thread. The scale is not a whole number, so each band must work out its
    // source rows from the full rectangle.
    s.ParallelPixelThreshold = 1;
    DrawBitmapInto(source, 0, 0, 640, 480, *banded, 0, 0, 500, 400);
    s.ParallelPixelThreshold = std::numeric_limits<int>::max();
    DrawBitmapInto(source, 0, 0, 640, 480, *single, 0, 0, 500, 400);
    s.ParallelPixelThreshold = saved;
    EXPECT_EQ(Rows(*banded), Rows(*single));
}

TEST(DrawBitmapInto, FilteredPathSmoothsAndIsSkippedAtNaturalSize) {
    // A fine checkerboard: nearest keeps pure black and white, a linear filter averages.
    TVXBitmap source(64, 64, vx8g);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) source.RowPointer(y)[x] = (x + y) % 2 ? 255 : 0;
    TVXDrawOptions o;
    o.filter = rfFastLinear;
    auto same = Target(64, 64), nearest = Target(64, 64);
    DrawBitmapInto(source, 0, 0, 64, 64, *same, 0, 0, 64, 64, o);
    DrawBitmapInto(source, 0, 0, 64, 64, *nearest, 0, 0, 64, 64);
    // At natural size there is nothing to smooth, so the filter must be passed over and the pixels
    // copied unchanged.
    EXPECT_EQ(Rows(*same), Rows(*nearest));

    auto small = Target(16, 16);
    DrawBitmapInto(source, 0, 0, 64, 64, *small, 0, 0, 16, 16, o);
    const uint8_t mid = PixelAt(*small, 8, 8).g;
    // The average of 0 and 255 is about 127. Nearest sampling would give 0 or 255, both outside
    // these bounds.
    EXPECT_GT(mid, 60);
    EXPECT_LT(mid, 195);
    // A part of the source, starting inside it, is filtered the same way.
    auto part = Target(8, 8);
    DrawBitmapInto(source, 32, 32, 32, 32, *part, 0, 0, 8, 8, o);
    // 32 pixels to 8 is the same factor of 4 as 64 to 16, so the gray should agree but for small
    // differences in rounding.
    EXPECT_NEAR(PixelAt(*part, 4, 4).g, mid, 2);
}

TEST(DrawBitmapInto, WideOneBitPictureDrawsFilteredAndNearest) {
    TVXBitmap source(30000, 20, vx1g, 1.0);
    // The source is white throughout, so any filter has to return pure white. Lost weights or an
    // overflow in the long sums of a reduction from 30000 to 162 columns would darken it.
    for (TResampleFilter f : {rfNone, rfFastLinear, rfLanczos3, rfProjectBW}) {
        TVXDrawOptions o;
        o.filter = f;
        auto target = Target(162, 133);
        DrawBitmapInto(source, 0, 0, 30000, 20, *target, 0, 0, 162, 1, o);
        // Column 13 lies inside a byte of the one-bit row, so the reader must start in mid-byte.
        // Vertically, 17 rows are enlarged to 130 in the same draw that shrinks the width.
        DrawBitmapInto(source, 13, 3, 29000, 17, *target, 0, 2, 162, 130, o);
        EXPECT_EQ(PixelAt(*target, 80, 0), kWhite) << int(f);
        EXPECT_EQ(PixelAt(*target, 80, 60), kWhite) << int(f);
    }
}

} // namespace
} // namespace vistrel

namespace vistrel {
namespace {

// A profile of the fetched test files; empty when they were not fetched.
TVXICC FetchedProfile(const char* name) {
    TVXICC icc;
    (void)icc.LoadFromFile(std::string(MATTECAST_TESTDATA) + "/usr/share/color/icc/ghostscript/" +
                           name);
    return icc;
}

TEST(DrawBitmapInto, ColourBitmapsWithAProfileAreDrawnThroughIt) {
    struct Case {
        const char* profile;
        TVXPixelLayout layout;
        TVXRowKind kind;
        std::vector<uint8_t> pixel;
        TRGB plain; // what the plain formulas give
    };
    // The row kind must match the layout, as it decides how many bytes the transform reads per
    // pixel. The CMYK pixel is full cyan, because its inverted first byte is 0; the plain formula
    // turns that into blue 255, green 255, red 0.
    for (const Case& c :
         {Case{"default_cmyk.icc", vxCMYK, rkCmyk, {0, 255, 255, 255}, TRGB{255, 255, 0}},
          Case{"a98.icc", vx24RGB, rkBgr, {40, 200, 30}, TRGB{40, 200, 30}}}) {
        const TVXICC icc = FetchedProfile(c.profile);
        // Skipping leaves the whole test, so a missing first profile also passes over the second.
        if (icc.IsEmpty()) GTEST_SKIP() << "colour profiles not fetched";
        TVXBitmap source(1, 1, c.layout);
        std::memcpy(source.RowPointer(0), c.pixel.data(), c.pixel.size());
        auto target = Target(1, 1);
        DrawBitmapInto(source, 0, 0, 1, 1, *target, 0, 0, 1, 1);
        EXPECT_EQ(PixelAt(*target, 0, 0), c.plain) << c.profile;

        // Assigned after a draw without a profile, so the next draw must notice the change on the
        // same bitmap.
        source.ColorProfile().Assign(icc);
        DrawBitmapInto(source, 0, 0, 1, 1, *target, 0, 0, 1, 1);
        uint8_t expected[3];
        // The expected colour comes from a transform built here from the same profile, so the test
        // does not rely on fixed numbers from the colour library.
        TVXColorTransform::Create(icc, c.kind)->Apply(c.pixel.data(), expected, 1);
        EXPECT_EQ(PixelAt(*target, 0, 0), (TRGB{expected[0], expected[1], expected[2]}))
            << c.profile;
        // Without this check the test would also pass if the profile changed nothing and the plain
        // colour came back.
        EXPECT_NE(PixelAt(*target, 0, 0), c.plain) << c.profile;
    }
}

} // namespace
} // namespace vistrel
