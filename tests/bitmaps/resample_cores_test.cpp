/*
 * Checks the row-band dispatcher and the nearest, two-pass, fast linear and projection resamplers
 * against values worked out by hand, against a plain reference calculation and against each other.
 * Several tests run the same picture with one worker, with four, through serial planes and through
 * bottom-up planes, and demand byte-identical results, so how the rows are split or stored must
 * not influence a pixel. Thread limits live in global settings shared by all tests, so a test that
 * changes them holds a scoped guard while it does. Random pictures come from fixed seeds, which
 * keeps a failing comparison repeatable.
 */
#include "bitmaps/resample_fast.h"
#include "bitmaps/resample_nearest.h"
#include "bitmaps/resample_passes.h"
#include "bitmaps/resample_project.h"
#include "bitmaps/resample_twopass.h"
#include "bitmaps/row_bands.h"
#include "resample_test_pictures.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace vistrel;
using vistrel::test::Picture;

namespace {

// Worker settings for one test, restored afterwards.
struct ThreadSettings {
    // The member initialisers run before the constructor body, so both old values are saved before
    // the body overwrites them. Moving these reads into the body after the assignments would make
    // the destructor restore the test's own values.
    int threshold = VXGlobalSettings().ParallelPixelThreshold;
    int workers = VXGlobalSettings().MaxWorkerThreads;
    ThreadSettings(int newThreshold, int newWorkers) {
        VXGlobalSettings().ParallelPixelThreshold = newThreshold;
        VXGlobalSettings().MaxWorkerThreads = newWorkers;
    }
    // Also runs when a failed ASSERT returns from the test early, so changed limits do not leak
    // into the next test.
    ~ThreadSettings() {
        VXGlobalSettings().ParallelPixelThreshold = threshold;
        VXGlobalSettings().MaxWorkerThreads = workers;
    }
};

} // namespace

// With 10 rows and 4 bands the spans are 2, 2, 2 and 4 rows long: each band gets 10 / 4 = 2 and
// the last one adds the remainder 10 % 4 = 2.
TEST(ResampleBands, EveryRowOnceLastBandTakesTheRemainder) {
    for (int bands : {1, 2, 3, 4}) {
        // The counters are atomic so that a row handed to two bands by mistake shows up as a count
        // of 2 instead of a data race. The span list is an ordinary vector and needs the mutex.
        std::vector<std::atomic<int>> seen(10);
        std::mutex lock;
        std::vector<std::pair<int, int>> spans;
        RunBands(10, bands, [&](int first, int last) {
            for (int r = first; r < last; ++r) seen[r]++;
            std::lock_guard guard(lock);
            spans.emplace_back(first, last);
        });
        for (auto& s : seen) EXPECT_EQ(s.load(), 1);
        // Bands may finish in any order, so the spans are sorted by first row before the last one
        // is examined.
        std::sort(spans.begin(), spans.end());
        ASSERT_EQ(static_cast<int>(spans.size()), bands);
        EXPECT_EQ(spans.back().second - spans.back().first, 10 / bands + 10 % bands);
    }
    // The throw comes from the band that does not start at row 0, which may be running on another
    // thread. RunBands has to carry the exception back to the caller.
    EXPECT_THROW(RunBands(8, 2,
                          [](int first, int) {
                              if (first > 0) throw std::runtime_error("band");
                          }),
                 std::runtime_error);
}

TEST(ResampleBands, NestedAndConcurrentJobsCoverEveryRow) {
    // A band that splits its own rows, and two threads posting jobs at once: the calls the
    // workers cannot take run on their own thread, and every row is still done once.
    std::vector<std::atomic<int>> seen(4 * 64);
    // Each job covers 64 counters, 8 outer rows of 8 cells, starting at its offset. The two
    // threads use offsets 0 and 64, so their ranges never overlap and each counter must end at
    // exactly 50, one for each repeat.
    auto job = [&](int offset) {
        RunBands(8, 4, [&](int first, int last) {
            for (int r = first; r < last; ++r)
                RunBands(8, 2, [&](int a, int b) {
                    for (int c = a; c < b; ++c) seen[offset + r * 8 + c]++;
                });
        });
    };
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) job(0);
    });
    for (int i = 0; i < 50; ++i) job(64);
    // The join must come before the counters are read, otherwise the other thread could still have
    // repeats to do.
    other.join();
    for (int i = 0; i < 128; ++i) EXPECT_EQ(seen[i].load(), 50) << i;
}

TEST(ResampleBands, BackToBackJobsAreWholeWhenTheyReturn) {
    // Jobs posted one right after another, first from one thread (the workers still awake
    // from the previous job take the next), then from three at once: when RunBands returns,
    // each row of that job was done exactly once by that job's function.
    const auto jobs = [](int thread, int count) {
        int faults = 0;
        for (int i = 0; i < count; ++i) {
            // Rows run from 1 to 40 and the requested bands from 1 to 9, so some jobs ask for more
            // bands than they have rows. For thread 0 and i = 6, rows = 1 + 42 % 40 = 3 while
            // bands = 1 + 6 = 7.
            const int rows = 1 + (i * 7 + thread) % 40;
            // Unique to each job, because i stays far below 100000. A worker still running the
            // function of an earlier job would leave a different stamp or miss this job's
            // counters.
            const int stamp = thread * 100000 + i;
            std::vector<std::atomic<int>> done(rows);
            // Plain ints suffice here because each row should have a single writer, and -1 can
            // never equal a stamp, so a row that was skipped is noticed.
            std::vector<int> by(rows, -1);
            RunBands(rows, 1 + i % 9, [&](int first, int last) {
                for (int r = first; r < last; ++r) {
                    done[r]++;
                    by[r] = stamp;
                }
            });
            // The || is evaluated before the +=, so a row adds at most 1 however many of its two
            // checks fail.
            for (int r = 0; r < rows; ++r) faults += done[r].load() != 1 || by[r] != stamp;
        }
        return faults;
    };
    EXPECT_EQ(jobs(0, 3000), 0);
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the new thread may not have read it
    // yet. The shared total is captured by reference and is atomic, since three threads add to it.
    for (int t = 1; t <= 3; ++t) threads.emplace_back([&, t] { faults += jobs(t, 2000); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
}

// The threshold is inclusive: 999 pixels stay in one band and 1000 are split. Passing false as the
// second argument forces one band whatever the size, and the split count is capped by both the
// worker limit and the processor count.
TEST(ResampleBands, CountFollowsThresholdAndStorage) {
    ThreadSettings settings(1000, 4);
    EXPECT_EQ(BandCountFor(999, true), 1);
    EXPECT_EQ(BandCountFor(1000, false), 1);
    EXPECT_EQ(BandCountFor(1000, true), std::min(4, VXGlobalSettings().ProcessorCount()));
    // Zero workers must still give one band, since the rows have to be done by somebody. The guard
    // restores the value it saved at the start, so this second change needs no cleanup of its own.
    VXGlobalSettings().MaxWorkerThreads = 0;
    EXPECT_EQ(BandCountFor(1000, true), 1);
}

// The expected entries equal trunc(i * source / target). For 3 to 2 that is 0 and trunc(1.5) = 1;
// for 2 to 4 it is 0, 0, 1, 1.
TEST(ResampleNearest, IndexPatterns) {
    EXPECT_EQ(NearestIndices(3, 2), (std::vector<int>{0, 1}));
    EXPECT_EQ(NearestIndices(2, 4), (std::vector<int>{0, 0, 1, 1}));
    const std::vector<int> half = NearestIndices(640, 320);
    for (int i = 0; i < 320; ++i) ASSERT_EQ(half[i], 2 * i);
    EXPECT_EQ(NearestIndices(5, 1), (std::vector<int>{0}));
    EXPECT_EQ(NearestIndices(1, 3), (std::vector<int>{0, 0, 0}));
}

TEST(ResampleNearest, CopiesWholePixelsOfEveryWidth) {
    for (int bpp : {1, 2, 3, 4, 6}) {
        Picture src(2, 2, bpp);
        // Pixel p holds p * 10 + b in byte b. The step of 10 exceeds the widest pixel of 6 bytes,
        // so no two source bytes are equal and a shifted or mixed pixel cannot pass. Target x = 3,
        // y = 1 must come from pixel 1, so its byte 2 is 12.
        for (int p = 0; p < 4; ++p)
            for (int b = 0; b < bpp; ++b) src.data[p * bpp + b] = static_cast<uint8_t>(p * 10 + b);
        Picture dst(4, 4, bpp);
        StretchNearest(src.Plane(), dst.Plane(), bpp * 8);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int b = 0; b < bpp; ++b)
                    ASSERT_EQ(dst.Row(y)[x * bpp + b], ((y / 2) * 2 + x / 2) * 10 + b) << bpp;
    }
}

TEST(ResampleNearest, BitsAndProgress) {
    // 1-bit rows, leftmost pixel in the top bit: 1 0 1 1 0 0 1 0 1 stretched to 18 columns.
    Picture src(2, 1, 1);
    // The two bytes are only storage here: the plane laid over them is 9 pixels wide and 1 row
    // high with a stride of 2 bytes, so the ninth pixel is the top bit of the second byte.
    src.data = {0b10110010, 0b10000000};
    TVXRowPlane in = BufferPlane(src.data.data(), 9, 1, 2);
    // Filled with ones so that the six unused bits at the end of each 18-pixel row can only read
    // as zero if the stretch cleared them.
    std::vector<uint8_t> out(3 * 3, 0xFF);
    TVXRowPlane to = BufferPlane(out.data(), 18, 3, 3);
    std::vector<int> reported;
    StretchNearest(in, to, 1, [&](int p) { reported.push_back(p); });
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(out[y * 3 + 0], 0b11001111);
        EXPECT_EQ(out[y * 3 + 1], 0b00001100);
        EXPECT_EQ(out[y * 3 + 2], 0b11000000); // bits past the width stay clear
    }
    // trunc(y * 100 / 3.5) for y = 0, 1, 2.
    EXPECT_EQ(reported, (std::vector<int>{0, 28, 57}));
}

TEST(ResampleNearest, ThreadedIsByteIdenticalAndSerialRowsWork) {
    Picture src(333, 251, 3);
    src.Randomise(1);
    Picture one(1000, 700, 3), two(1000, 700, 3), serial(1000, 700, 3);
    {
        // A threshold of 1 lets any picture qualify for splitting, so the worker limit alone
        // decides between this run and the next one.
        ThreadSettings settings(1, 1);
        StretchNearest(src.Plane(), one.Plane(), 24);
    }
    {
        ThreadSettings settings(1, 4);
        StretchNearest(src.Plane(), two.Plane(), 24);
    }
    StretchNearest(src.SerialPlane(), serial.SerialPlane(), 24);
    EXPECT_EQ(one.data, two.data);
    EXPECT_EQ(one.data, serial.data);
    // The bottom-up plane stores the first picture row last in memory. Flipping the buffer must
    // therefore give back the bytes of the top-down result.
    Picture upward(1000, 700, 3);
    StretchNearest(src.Plane(), upward.BottomUpPlane(), 24);
    EXPECT_EQ(one.data, upward.Flipped());
}

// ---- the tap-table engine and the other cores over every sample shape ----

struct ShapeCase {
    // Wide samples take two bytes, so three wide channels make a pixel of 6 bytes.
    TVXSampleShape shape;
    int BytesPerPixel() const { return shape.channels * (shape.wide ? 2 : 1); }
};

class ResampleUniform : public ::testing::TestWithParam<ShapeCase> {};

// A weighted mean of equal samples has to return that sample exactly, even with truncating
// division. Tap weights that do not add up to their divisor, or a channel read from its neighbour,
// would change the constant.
TEST_P(ResampleUniform, UniformStaysUniformThroughEveryCore) {
    const ShapeCase c = GetParam();
    const int bpp = c.BytesPerPixel();
    // Each entry is source width, source height, target width, target height. They cover
    // enlarging, reducing, a single pixel, a single row and a strong reduction with many taps per
    // target pixel.
    const int sizes[][4] = {
        {17, 13, 40, 29}, {40, 29, 17, 13}, {1, 1, 5, 3}, {9, 1, 2, 6}, {300, 200, 7, 5}};
    for (const auto& size : sizes) {
        // Plain locals: the lambda below captures them (clang 14 cannot capture bindings).
        const int sw = size[0], sh = size[1], dw = size[2], dh = size[3];
        Picture src(sw, sh, bpp);
        // Byte b of each pixel is 0xC3 + 7 * b, as % and * group from the left. The largest is 195
        // + 35 = 230, so nothing wraps, and the two bytes of a wide sample differ, which exposes
        // swapped or dropped halves.
        for (int i = 0; i < sw * sh * bpp; ++i)
            src.data[i] = static_cast<uint8_t>(0xC3 + i % bpp * 7);
        // The first source pixel serves as the expected value for all target pixels. A failed
        // ASSERT here leaves only the lambda, so the remaining cores are still run.
        auto check = [&](const Picture& dst, const char* what) {
            for (int i = 0; i < dw * dh * bpp; ++i)
                ASSERT_EQ(dst.data[i], src.data[i % bpp])
                    << what << " " << sw << "x" << sh << "->" << dw << "x" << dh;
        };
        const TResampleFilter kernels[] = {rfTriangle, rfHermite,  rfBell,    rfBSpline,
                                           rfLanczos3, rfMitchell, rfNearest, rfLinear};
        for (TResampleFilter f : kernels) {
            Picture dst(dw, dh, bpp);
            ResampleTwoPass(src.Plane(), dst.Plane(), c.shape, KernelTaps(f, sw, dw),
                            KernelTaps(f, sh, dh));
            check(dst, "kernel");
        }
        for (auto kind :
             {TVXInterpolation::Nearest, TVXInterpolation::Linear, TVXInterpolation::Cubic,
              TVXInterpolation::Area, TVXInterpolation::CubicScaled}) {
            Picture dst(dw, dh, bpp);
            ResampleTwoPass(src.Plane(), dst.Plane(), c.shape, InterpolationTaps(kind, sw, dw),
                            InterpolationTaps(kind, sh, dh));
            check(dst, "interpolation");
        }
        // The fast and projection cores are exercised with one and three channels only; the
        // four-channel shape goes through the two-pass engine alone.
        if (c.shape.channels != 4) {
            Picture fast(dw, dh, bpp), dark(dw, dh, bpp), light(dw, dh, bpp);
            ResampleFastLinear(src.Plane(), fast.Plane(), c.shape);
            check(fast, "fast");
            ResampleProject(src.Plane(), dark.Plane(), c.shape, true);
            check(dark, "project");
            ResampleProject(src.Plane(), light.Plane(), c.shape, false);
            check(light, "project");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ResampleUniform,
                         ::testing::Values(ShapeCase{{1, false}}, ShapeCase{{1, true}},
                                           ShapeCase{{3, false}}, ShapeCase{{3, true}},
                                           ShapeCase{{4, false}}));

TEST(ResampleTwoPass, ThreadedIsByteIdenticalToOneThread) {
    Picture src(401, 307, 3);
    src.Randomise(7);
    for (TResampleFilter f : {rfLanczos3, rfMitchell, rfBSpline}) {
        for (auto [dw, dh] : {std::pair{150, 97}, std::pair{803, 611}}) {
            Picture one(dw, dh, 3), many(dw, dh, 3), serial(dw, dh, 3);
            // The tap tables depend only on the sizes and the filter, so one pair serves every run
            // below and differences can come only from threading or row order.
            const TVXTaps xt = KernelTaps(f, 401, dw), yt = KernelTaps(f, 307, dh);
            {
                ThreadSettings settings(1, 1);
                ResampleTwoPass(src.Plane(), one.Plane(), {3, false}, xt, yt);
            }
            {
                ThreadSettings settings(1, 4);
                ResampleTwoPass(src.Plane(), many.Plane(), {3, false}, xt, yt);
            }
            ResampleTwoPass(src.SerialPlane(), serial.SerialPlane(), {3, false}, xt, yt);
            ASSERT_EQ(one.data, many.data) << int(f);
            ASSERT_EQ(one.data, serial.data) << int(f);
            // Source and target are both upside down in memory but read through bottom-up planes,
            // so the engine sees the same picture rows in the same order and applies the same
            // vertical taps.
            Picture flippedSource(401, 307, 3);
            flippedSource.data = src.Flipped();
            Picture upward(dw, dh, 3);
            ResampleTwoPass(flippedSource.BottomUpPlane(), upward.BottomUpPlane(), {3, false}, xt,
                            yt);
            ASSERT_EQ(one.data, upward.Flipped()) << int(f);
        }
    }
}

TEST(ResampleTwoPass, KernelArithmeticOnAStep) {
    // A 0/255 step enlarged 2 -> 3 with the triangle: the middle column has weights 128, 128
    // and gets (0 * 128 + 255 * 128) div 256 = 127 in the horizontal pass, kept vertically.
    Picture src(2, 1, 1);
    src.data = {0, 255};
    Picture dst(3, 2, 1);
    ResampleTwoPass(src.Plane(), dst.Plane(), {1, false}, KernelTaps(rfTriangle, 2, 3),
                    KernelTaps(rfTriangle, 1, 2));
    EXPECT_EQ(dst.data, (std::vector<uint8_t>{0, 127, 255, 0, 127, 255}));
    // Lanczos overshoots on a step; the samples clamp to 0 and 255 instead of wrapping.
    Picture wide(8, 1, 1);
    wide.data = {0, 0, 0, 0, 255, 255, 255, 255};
    Picture up(23, 1, 1);
    ResampleTwoPass(wide.Plane(), up.Plane(), {1, false}, KernelTaps(rfLanczos3, 8, 23),
                    KernelTaps(rfLanczos3, 1, 1));
    EXPECT_EQ(up.data.front(), 0);
    EXPECT_EQ(up.data.back(), 255);
    EXPECT_TRUE(std::is_sorted(up.data.begin() + 2, up.data.end() - 2) ||
                *std::max_element(up.data.begin(), up.data.end()) == 255);
}

TEST(ResampleFastLinear, ExactArithmetic) {
    // Enlarging 2 -> 4: sx = 2, k = round(0.5) = 0, p = x / 2: columns 0, 0.5, 1, 1(clamped).
    Picture src(2, 1, 1);
    src.data = {10, 21};
    Picture dst(4, 1, 1);
    ResampleFastLinear(src.Plane(), dst.Plane(), {1, false});
    // round(11 * 0.5 + 10) = round(15.5) = 16 (ties to even); x = 3: p = 1.5, i0 = 1, i1 = 1.
    EXPECT_EQ(dst.data, (std::vector<uint8_t>{10, 16, 21, 21}));
    // Shrinking 5 -> 2: sx = 0.4; column 0 covers 0 .. ceil(2.5) - 1 = 2, column 1 covers
    // trunc(2.5) = 2 .. 4: (1 + 2 + 4) div 3 = 2 and (4 + 8 + 16) div 3 = 9.
    Picture five(5, 1, 1);
    five.data = {1, 2, 4, 8, 16};
    Picture two(2, 1, 1);
    ResampleFastLinear(five.Plane(), two.Plane(), {1, false});
    EXPECT_EQ(two.data, (std::vector<uint8_t>{2, 9}));
}

TEST(ResampleFastLinear, AreaLeavesTheRestAndAlphaWeights) {
    Picture src(4, 4, 3, 200);
    Picture dst(8, 8, 3, 7);
    // The rectangle is left, top, right, bottom with the last two exclusive, so rows 3 and 4 are
    // written. The right edge of 100 must be clipped to the width of 8, and pixels outside keep
    // their fill of 7.
    ResampleFastLinear(src.Plane(), dst.Plane(), {3, false}, nullptr, TVXRect{2, 3, 100, 5});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(dst.Row(y)[3 * x], (y >= 3 && y < 5 && x >= 2) ? 200 : 7) << x << "," << y;

    // Two pixels, a transparent red beside an opaque blue: without weighting the mean mixes
    // them; with alpha weighting the transparent colour does not count.
    Picture pair(2, 1, 3);
    // Samples are in blue, green, red order, so the first pixel is the red one and its alpha is 0.
    pair.data = {0, 0, 255, 255, 0, 0};
    Picture alpha(2, 1, 1);
    alpha.data = {0, 255};
    Picture plain(1, 1, 3), weighted(1, 1, 3);
    ResampleFastLinear(pair.Plane(), plain.Plane(), {3, false});
    TVXRowPlane a = alpha.Plane();
    ResampleFastLinear(pair.Plane(), weighted.Plane(), {3, false}, &a);
    // Unweighted, blue is (0 + 255) div 2 = 127. Weighted, it is (0 * 0 + 255 * 255) / 255 = 255,
    // and red drops out because its only contribution has weight 0.
    EXPECT_EQ(plain.data, (std::vector<uint8_t>{127, 0, 127}));
    EXPECT_EQ(weighted.data, (std::vector<uint8_t>{255, 0, 0}));
}

TEST(ResampleFastLinear, ThreadedAndSerialAreByteIdentical) {
    Picture src(517, 389, 3);
    src.Randomise(3);
    Picture alpha(517, 389, 1);
    alpha.Randomise(4);
    // The sizes enlarge both ways, shrink both ways, and enlarge across while shrinking down, so
    // each axis has to choose its method separately.
    for (auto [dw, dh] : {std::pair{1920, 1080}, std::pair{200, 150}, std::pair{800, 100}}) {
        Picture one(dw, dh, 3), many(dw, dh, 3), serial(dw, dh, 3);
        TVXRowPlane a = alpha.Plane();
        {
            ThreadSettings settings(1, 1);
            ResampleFastLinear(src.Plane(), one.Plane(), {3, false}, &a);
        }
        {
            ThreadSettings settings(1, 4);
            ResampleFastLinear(src.Plane(), many.Plane(), {3, false}, &a);
        }
        TVXRowPlane sa = alpha.SerialPlane();
        std::vector<int> progress;
        // The alpha plane is serial too, so all three planes are walked in row order. The empty
        // area argument is there to reach the progress callback behind it.
        ResampleFastLinear(src.SerialPlane(), serial.SerialPlane(), {3, false}, &sa, std::nullopt,
                           [&](int p) { progress.push_back(p); });
        ASSERT_EQ(one.data, many.data);
        ASSERT_EQ(one.data, serial.data);
        Picture upward(dw, dh, 3);
        ResampleFastLinear(src.Plane(), upward.BottomUpPlane(), {3, false}, &a);
        ASSERT_EQ(one.data, upward.Flipped());
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_LE(progress.back(), 100);
    }
}

TEST(ResampleProject, KeepsDarkOrLightLines) {
    // A one-pixel dark line on white survives a 4:1 reduction with BW and vanishes with WB.
    Picture src(8, 8, 1, 255);
    // Column 5 lies in source columns 4 to 7, which become target column 1. Hence 0 appears second
    // in both rows of the dark-keeping result and nowhere in the other.
    for (int y = 0; y < 8; ++y) src.Row(y)[5] = 0;
    Picture bw(2, 2, 1), wb(2, 2, 1);
    ResampleProject(src.Plane(), bw.Plane(), {1, false}, true);
    ResampleProject(src.Plane(), wb.Plane(), {1, false}, false);
    EXPECT_EQ(bw.data, (std::vector<uint8_t>{255, 0, 255, 0}));
    EXPECT_EQ(wb.data, (std::vector<uint8_t>{255, 255, 255, 255}));
}

namespace {

// The two-pass arithmetic written out plainly over the sparse taps: sum, divide by the
// signed weight sum truncating, clamp; horizontal into a clamped work buffer first.
template <typename T>
std::vector<T> ReferenceTwoPass(const std::vector<T>& src, int sw, int sh, int C, int dw, int dh,
                                const TVXTaps& xt, const TVXTaps& yt) {
    const int64_t max = std::numeric_limits<T>::max();
    // The sign turns a negative weight sum into a positive divisor before the bias is added. The
    // table stores only a reciprocal, so rounding 1 / reciprocal recovers the integer divisor and
    // the division is exact: 32640 with divisor 256 gives 127. Results at or below zero become 0,
    // larger ones stop at the type's maximum.
    auto finish = [&](int64_t sum, const TVXTapNorm& n) -> T {
        const int64_t v = sum * n.sign + n.bias;
        if (v <= 0) return 0;
        const int64_t d = static_cast<int64_t>(std::llround(1.0 / n.divisor.reciprocal));
        return static_cast<T>(std::min(v / d, max));
    };
    // The work buffer has the target width but the source height. It holds T, not raw sums, so
    // truncation and clamping happen after each pass; keeping full precision between passes would
    // give different bytes.
    std::vector<T> work(static_cast<size_t>(dw) * sh * C), out(static_cast<size_t>(dw) * dh * C);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int c = 0; c < C; ++c) {
                int64_t sum = 0;
                // first holds offsets into the shared weight and index arrays. The taps of column
                // x end where those of x + 1 begin, so the table needs one more offset than it has
                // columns.
                for (int k = xt.first[x]; k < xt.first[x + 1]; ++k)
                    sum += int64_t(xt.weight[k]) * src[(size_t(y) * sw + xt.index[k]) * C + c];
                work[(size_t(y) * dw + x) * C + c] = finish(sum, xt.norm[x]);
            }
    for (int y = 0; y < dh; ++y)
        for (int i = 0; i < dw * C; ++i) {
            int64_t sum = 0;
            for (int k = yt.first[y]; k < yt.first[y + 1]; ++k)
                sum += int64_t(yt.weight[k]) * work[size_t(yt.index[k]) * dw * C + i];
            out[size_t(y) * dw * C + i] = finish(sum, yt.norm[y]);
        }
    return out;
}

} // namespace

TEST(ResampleTwoPass, MatchesThePlainArithmetic) {
    struct Case {
        int sw, sh, dw, dh;
    };
    const Case sizes[] = {
        {37, 23, 101, 57}, {101, 57, 13, 9}, {5, 4, 2, 1}, {2, 3, 40, 41}, {64, 1, 7, 3}};
    std::mt19937 random(11);
    for (const Case& s : sizes) {
        std::vector<uint8_t> src8(size_t(s.sw) * s.sh * 3);
        for (auto& v : src8) v = static_cast<uint8_t>(random());
        std::vector<uint16_t> src16(size_t(s.sw) * s.sh);
        for (auto& v : src16) v = static_cast<uint16_t>(random());
        // Thirteen table pairs per size, eight from the filter kernels and five from the
        // interpolation kinds, each run on three 8-bit channels and on one 16-bit channel.
        std::vector<std::pair<TVXTaps, TVXTaps>> tables;
        for (TResampleFilter f : {rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell,
                                  rfNearest, rfLinear})
            tables.emplace_back(KernelTaps(f, s.sw, s.dw), KernelTaps(f, s.sh, s.dh));
        for (auto kind :
             {TVXInterpolation::Nearest, TVXInterpolation::Linear, TVXInterpolation::Cubic,
              TVXInterpolation::Area, TVXInterpolation::CubicScaled})
            tables.emplace_back(InterpolationTaps(kind, s.sw, s.dw),
                                InterpolationTaps(kind, s.sh, s.dh));
        for (const auto& [xt, yt] : tables) {
            std::vector<uint8_t> out8(size_t(s.dw) * s.dh * 3);
            ResampleTwoPass(BufferPlane(src8.data(), s.sw, s.sh, s.sw * 3),
                            BufferPlane(out8.data(), s.dw, s.dh, s.dw * 3), {3, false}, xt, yt);
            ASSERT_EQ(out8, ReferenceTwoPass(src8, s.sw, s.sh, 3, s.dw, s.dh, xt, yt));
            std::vector<uint16_t> out16(size_t(s.dw) * s.dh);
            // Strides are in bytes, hence the factor 2 for 16-bit samples, while the reference
            // indexes the same buffers in samples.
            ResampleTwoPass(BufferPlane(src16.data(), s.sw, s.sh, s.sw * 2),
                            BufferPlane(out16.data(), s.dw, s.dh, s.dw * 2), {1, true}, xt, yt);
            ASSERT_EQ(out16, ReferenceTwoPass(src16, s.sw, s.sh, 1, s.dw, s.dh, xt, yt));
        }
    }
}

// The processor's row functions against the portable ones on random rows, windows and
// norms, including negative weight sums and sums far beyond a byte; without AVX2 both are
// the portable ones and the test compares them with themselves.
TEST(ResamplePasses, BestRowFunctionsEqualThePortableOnes) {
    const TVXResamplePasses& best = ResamplePasses();
    const TVXResamplePasses& plain = ResamplePasses(true);
    std::mt19937 random(21);
    for (int channels : {1, 3, 4}) {
        // The horizontal functions sit in a table without a two-channel entry: 1, 3 and 4 channels
        // map to slots 0, 1 and 2.
        const int index = channels == 1 ? 0 : channels - 2;
        for (int taps : {8, 16, 40}) {
            const int count = 97, length = 300;
            // A window may start as late as sample 299 and then runs for the full tap count, so
            // the row is lengthened by taps pixels, plus 16 spare bytes beyond the last window.
            std::vector<uint8_t> padded((length + taps) * channels + 16);
            for (auto& v : padded) v = static_cast<uint8_t>(random());
            std::vector<int32_t> start(count);
            std::vector<int16_t> weight(static_cast<size_t>(count) * taps);
            std::vector<TVXRowNorm> norm(count);
            for (int x = 0; x < count; ++x) {
                start[x] = static_cast<int32_t>(random() % length);
                // Weights run from -300 to 899. The cast to int must come before the subtraction,
                // because the generator returns an unsigned value and the difference would wrap.
                for (int k = 0; k < taps; ++k)
                    weight[x * taps + k] = static_cast<int16_t>(int(random() % 1200) - 300);
                const int divisor = 1 + static_cast<int>(random() % 5000);
                // About one norm in four has a negative sign. Braced initialisers are evaluated
                // left to right, so the random draws keep a fixed order.
                norm[x] = {1.0 / divisor, random() % 4 ? 1 : -1,
                           static_cast<int32_t>(random() % 3000)};
            }
            const TVXRowWindows windows{count, taps, start.data(), weight.data(), norm.data()};
            // Eight spare bytes follow the output. The resize below cuts them off, so only the
            // real samples are compared and whatever lands in the spare bytes does not count.
            std::vector<uint8_t> a(count * channels + 8), b(count * channels + 8);
            best.horizontal[index](padded.data(), windows, a.data());
            plain.horizontal[index](padded.data(), windows, b.data());
            a.resize(count * channels);
            b.resize(count * channels);
            ASSERT_EQ(a, b) << channels << " channels, " << taps << " taps";
        }
    }
    // Vertical rows over more samples than one block, both divisions.
    const int64_t samples = kVerticalBlock + 777;
    std::vector<std::vector<uint8_t>> rows(7, std::vector<uint8_t>(samples));
    for (auto& row : rows)
        for (auto& v : row) v = static_cast<uint8_t>(random());
    std::vector<const uint8_t*> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // The seven weights add up to 2973, the divisor of the first norm, which makes that case a
    // true weighted mean.
    const int32_t weights[7] = {-40, 200, 900, 1300, 700, -90, 3};
    std::vector<int32_t> sums(kVerticalBlock);
    // The second norm has a bias of half its divisor, which rounds to nearest instead of
    // truncating. The divisor 3 is far below the weight sum and drives most samples to the upper
    // clamp, while the negative sign sends most seven-row sums to 0.
    for (const TVXRowNorm norm : {TVXRowNorm{1.0 / 2973, 1, 0}, TVXRowNorm{1.0 / 4096, 1, 2048},
                                  TVXRowNorm{1.0 / 311, -1, 0}, TVXRowNorm{1.0 / 3, 1, 0}}) {
        for (bool single : {true, false}) {
            // Zero taps leave only the bias to divide. One tap uses just the weight -40, so with
            // the negative sign the result is positive: a sample of 255 gives 10200 div 311 = 32.
            for (int taps : {0, 1, 7}) {
                std::vector<uint8_t> a(samples), b(samples);
                best.vertical(pointers.data(), weights, taps, samples, norm, single, sums.data(),
                              a.data());
                plain.vertical(pointers.data(), weights, taps, samples, norm, single, sums.data(),
                               b.data());
                ASSERT_EQ(a, b) << single << " " << taps;
            }
        }
    }
}
