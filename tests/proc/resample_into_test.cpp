#include "bitmaps/resample.h"
#include "proc/vistrel_proc.h"
#include "proc_test_support.h"
#include "settings/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

using namespace vistrel;
using namespace vistrel::test;

TEST(ResampleSize, Rule) {
    struct Case {
        int w, h;
        bool fit;
        TVXSize expected;
    };
    const Case cases[] = {
        {-1, 240, false, {320, 240}}, {0, 0, false, {640, 480}},   {-5, 7, false, {5, 7}},
        {-1, 0, false, {1, 480}},     {-1, -1, false, {-1, -1}},   {-3, -9, true, {-3, -9}},
        {320, -1, false, {320, 240}}, {100, 100, true, {100, 75}}, {1000, 1000, true, {1000, 750}},
        {-1, 240, true, {320, 240}},  {1, 1, true, {1, 1}},        {7, 0, false, {7, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResampleSize(c.w, c.h, 640, 480, c.fit), c.expected) << c.w << "," << c.h;
    // A derived side never drops below 1, and huge requests do not overflow.
    EXPECT_EQ(ResampleSize(-1, 1, 1, 1000, false), (TVXSize{1, 1}));
    EXPECT_EQ(ResampleSize(-1, 2000000000, 2000000000, 1, false).width, 2147483647);
}

TEST(ResampleInto, BadInputAndNothingToDo) {
    TVistrelProc proc;
    try {
        proc.ResampleInto(nullptr, 10, 10);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Invalid Destination");
    }
    // An empty source leaves the destination alone.
    TVXBitmap destination(3, 2, vx8g);
    FillBytes(destination, 77);
    EXPECT_FALSE(proc.ResampleInto(&destination, 10, 10));
    EXPECT_EQ(destination.Width(), 3);
    EXPECT_EQ(Bytes(destination), std::vector<uint8_t>(6, 77));
    // (-1, -1) cannot be prepared: nothing is written.
    TVXBitmap source(4, 4, vx24RGB);
    proc.AttachBitmap(&source);
    EXPECT_FALSE(proc.ResampleInto(&destination, -1, -1));
    EXPECT_EQ(destination.Width(), 3);
    EXPECT_EQ(destination.PixelLayout(), vx8g);
    EXPECT_EQ(Bytes(destination), std::vector<uint8_t>(6, 77));
    EXPECT_EQ(proc.BusyState(), 0);
}

TEST(ResampleInto, PreparesTheSizeReportsAndFinishes) {
    TVXBitmap source(640, 480, vx24RGB);
    Randomise(source, 1);
    TVistrelProc proc;
    proc.AttachBitmap(&source);
    std::vector<int> progress;
    int finished = 0;
    std::vector<int> busy;
    proc.OnProgress = [&](TVistrelProc& p, int percent) {
        progress.push_back(percent);
        busy.push_back(p.BusyState());
    };
    proc.OnFinishWork = [&](TVistrelProc&) { ++finished; };
    TVXBitmap output(2, 2, vx8g);
    output.AlphaChannel();
    ASSERT_TRUE(proc.ResampleInto(&output, -1, 240, rfNone));
    EXPECT_EQ(output.Width(), 320);
    EXPECT_EQ(output.Height(), 240);
    EXPECT_EQ(output.PixelLayout(), vx24RGB);
    EXPECT_EQ(output.ExistingAlphaChannel(), nullptr);
    EXPECT_EQ(std::memcmp(output.RowPointer(5) + 3 * 7, source.RowPointer(10) + 3 * 14, 3), 0);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(busy.front(), 9);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(proc.BusyState(), 0);
    // Nothing of the source changed and no undo step was kept.
    EXPECT_EQ(source.Width(), 640);
    EXPECT_EQ(proc.UndoStore().Count(), 0);
}

TEST(ResampleInto, SameSizeIsExactWithAlphaAndIntoItself) {
    TVXBitmap source(31, 17, vx32RGB);
    Randomise(source, 2);
    Randomise(source.AlphaChannel(), 3);
    TVistrelProc proc;
    proc.AttachBitmap(&source);
    for (TResampleFilter f : {rfNone, rfLanczos3, rfBicubic, rfFastLinear}) {
        TVXBitmap copy;
        ASSERT_TRUE(proc.ResampleInto(&copy, 0, 0, f));
        EXPECT_EQ(Bytes(copy), Bytes(source)) << int(f);
        ASSERT_NE(copy.ExistingAlphaChannel(), nullptr);
        EXPECT_EQ(Bytes(copy.AlphaChannel()), Bytes(source.AlphaChannel()));
    }
    // Into its own bitmap: read from a copy, so the result is the plain stretch.
    TVXBitmap expected(62, 34, vx32RGB);
    ResampleBitmap(source, expected, rfNone);
    ASSERT_TRUE(proc.ResampleInto(&source, 62, 34, rfNone));
    EXPECT_EQ(Bytes(source), Bytes(expected));
}

// Extreme sizes through every filter, on uniform pictures so that the results are known:
// one pixel to a strip of 65500 and back, a factor of 1000 up and down, and sizes that
// cannot be made. The interpolating filters keep the colour; the kernel filters at 1/1000
// and below round every weight (the kernel times 256 over the stretch) to 0 and so give 0,
// by their formula. The sanitizer build checks that no row is read outside its picture.
TEST(ResampleInto, ExtremeSizesThroughEveryFilter) {
    const uint8_t colour[3] = {0x99, 0x66, 0x33};
    auto uniform = [&](TVXBitmap& b) {
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x) std::memcpy(b.RowPointer(y) + 3 * x, colour, 3);
    };
    // Every pixel of `b` is `expected`.
    auto all = [](TVXBitmap& b, const std::vector<uint8_t>& expected) {
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x)
                if (std::memcmp(b.RowPointer(y) + 3 * x, expected.data(), 3) != 0) return false;
        return true;
    };
    const std::vector<uint8_t> same(colour, colour + 3), black(3, 0);
    TVXBitmap dot(1, 1, vx24RGB), small(2, 2, vx24RGB), large(2000, 2000, vx24RGB);
    uniform(dot);
    uniform(small);
    uniform(large);
    for (int f = rfNone; f <= rfWICCubicHQ; ++f) {
        const auto filter = static_cast<TResampleFilter>(f);
        const bool kernel = filter >= rfTriangle && filter <= rfLinear;
        TVistrelProc proc;
        proc.AttachBitmap(&dot);
        TVXBitmap strip, back, up, down;
        ASSERT_TRUE(proc.ResampleInto(&strip, 65500, 1, filter)) << f;
        ASSERT_EQ(strip.Width(), 65500);
        EXPECT_TRUE(all(strip, same)) << f;
        proc.AttachBitmap(&strip);
        ASSERT_TRUE(proc.ResampleInto(&back, 1, 1, filter)) << f;
        EXPECT_TRUE(all(back, kernel ? black : same)) << f;
        proc.AttachBitmap(&small);
        ASSERT_TRUE(proc.ResampleInto(&up, 2000, 2000, filter)) << f;
        EXPECT_TRUE(all(up, same)) << f;
        proc.AttachBitmap(&large);
        ASSERT_TRUE(proc.ResampleInto(&down, 2, 2, filter)) << f;
        EXPECT_TRUE(all(down, kernel ? black : same)) << f;
        // Sizes that the size rule leaves negative are refused before anything happens; a
        // size no memory holds is refused when the destination cannot be prepared, which
        // leaves it empty (as a failed Prepare does).
        ASSERT_FALSE(proc.ResampleInto(&down, -3, -4, filter)) << f;
        EXPECT_EQ(down.Width(), 2);
        EXPECT_TRUE(all(down, kernel ? black : same)) << f;
        ASSERT_FALSE(proc.ResampleInto(&down, 2147483647, 2147483647, filter)) << f;
        EXPECT_TRUE(down.IsEmpty()) << f;
    }
}
